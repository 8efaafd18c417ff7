#pragma once
// Base of the transport tests: a private data folder, debug logging into it,
// the installed lib/ (legacy provider) and the test CA trusted.
#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "TransportFixtures.h"
#include "common/Logger.h"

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
