#pragma once
// Base of the transport tests: a private data folder, debug logging into it,
// the installed lib/ (legacy provider) and the test CA trusted.
#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "TransportFixtures.h"
#include "common/Logger.h"
#include "transport/SslClient.h"

// The text thrown by Connect, or "" when it connected.
inline std::string TryConnect(SslClient& client, int port, const char* host = "127.0.0.1") {
    try {
        client.Connect(host, static_cast<uint16_t>(port));
    } catch (const std::string& text) {
        return text;
    }
    return std::string();
}

// A proxy's answer to CONNECT.
inline constexpr char kProxyConnected[] = "HTTP/1.1 200 Connection established\r\n\r\n";

class TransportTest : public AppDirTest {
protected:
    void SetUp() override {
        AppDirTest::SetUp();
        SetExeDir(testsupport::BinDir());
        GetLogger().SetLoggerLevel(1);
        transporttest::TrustTestCa();
    }
    std::string Log() { return testsupport::ReadFile(GetLogFilePath()); }
    void Set(const char* key, const QVariant& value) {
        GetUserSettings().lock()->SetValue(key, value);
    }
};
