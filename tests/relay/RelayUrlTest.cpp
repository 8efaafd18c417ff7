// Relay and push-channel URL splitting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "transport/WebSocket.h"
#include "common/Logger.h"
#include "transport/WebSocketClient.h"

namespace {

// Level 0 lets the failure lines reach the log file, which the first table compares.
class RelayUrl : public AppDirTest {
protected:
    void SetUp() override {
        AppDirTest::SetUp();
        GetLogger().SetLoggerLevel(0);
    }
};

TEST_F(RelayUrl, CrackRelayUrlTable) {
    struct Case {
        std::string url;
        bool ok;
        std::string protocol, host;
        // 0 stands for a URL that names no port; an explicit ":0" is refused, so the two cannot be
        // confused.
        uint32_t port;
        std::string path;
        std::string logLine;  // expected failure line, empty for none
    };
    // The scheme is matched in lower case only, and a missing path stays empty. Ports 1 to 65535
    // are the range: 65535 passes, 70000 does not, and a number too long for any integer type
    // still counts as out of range, not as invalid. "8a" is invalid because the whole port must be
    // digits.
    const std::vector<Case> cases = {
        {"wss://relay1:8443/relay/websocket", true, "wss", "relay1", 8443, "/relay/websocket", ""},
        {"https://relay1", true, "https", "relay1", 0, "", ""},
        {"wss://relay1/p/q", true, "wss", "relay1", 0, "/p/q", ""},
        {"wss://relay1:65535", true, "wss", "relay1", 65535, "", ""},
        {"ftp://relay1", false, "", "", 0, "", "Unsupported protocol: ftp"},
        {"WSS://relay1", false, "", "", 0, "", "Unsupported protocol: WSS"},
        {"wss://relay1:0/x", false, "", "", 0, "", "Port out of range in relay URL"},
        {"wss://relay1:70000", false, "", "", 0, "", "Port out of range in relay URL"},
        {"wss://relay1:99999999999999999999999", false, "", "", 0, "", "Port out of range"},
        {"wss://relay1:", false, "", "", 0, "", "Invalid port in relay URL"},
        {"wss://relay1:8a/x", false, "", "", 0, "", "Invalid port in relay URL"},
        {"wss://:443", false, "", "", 0, "", "Invalid host in relay URL"},
        {"w ss://relay1", false, "", "", 0, "", "Invalid protocol in relay URL"},
        {"relay1:443", false, "", "", 0, "", "Invalid relay URL"},
        {"wss://", false, "", "", 0, "", "Invalid relay URL"},
        {"", false, "", "", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string protocol, host, path;
        // A start value other than 0, so that the 0 expected for a URL without a port must have
        // been written by the call.
        uint32_t port = 12345;
        const std::string before = testsupport::ReadFile(GetLogFilePath());
        EXPECT_EQ(CrackRelayUrl(c.url, protocol, host, port, path), c.ok);
        // Cuts off the lines of earlier rows, since one log file serves the whole table.
        const std::string added = testsupport::ReadFile(GetLogFilePath()).substr(before.size());
        // The outputs are compared on success alone; for a refused URL this table makes no demand
        // on them.
        if (c.ok) {
            EXPECT_EQ(protocol, c.protocol);
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(path, c.path);
        }
        // Covers the accepted URLs and the empty one, which is refused without a log line.
        if (c.logLine.empty())
            EXPECT_EQ(added.find("CrackRelayUrl"), std::string::npos) << added;
        else
            EXPECT_NE(added.find(c.logLine), std::string::npos) << added;
    }
}

TEST_F(RelayUrl, ParseWebsocketUrlTable) {
    // A refused URL still leaves what was read in the outputs.
    constexpr int kOutOfRange = -1;  // any port above 65535
    struct Case {
        std::string url;
        bool ok;
        std::string host, path;
        int port;
        bool secure;
    };
    const std::vector<Case> cases = {
        {"wss://h:8443/ws/a", true, "h", "/ws/a", 8443, true},
        {"ws://h", true, "h", "/", 80, false},
        {"wss://gw.example/push", true, "gw.example", "/push", 443, true},
        {"gw.example:9000", true, "gw.example", "/", 9000, false},
        {"wss://h:1", true, "h", "/", 1, true},
        {"wss://h:65535/x", true, "h", "/x", 65535, true},
        // Leading digits are the port, as before.
        {"ws://h:8080abc/p", true, "h", "/p", 8080, false},
        // Port 0 or no digits at all: nothing to connect to.
        {"h:abc", false, "h", "/", 0, false},
        {"wss://h:0/x", false, "h", "/x", 0, true},
        {"wss://h:/x", false, "h", "/x", 0, true},
        // A sign is no digit: -5 used to come out as port -5.
        {"ws://h:-5", false, "h", "/", 0, false},
        {"ws://h:+5", false, "h", "/", 0, false},
        // Too large: never wrapped into range (99999999999 used to wrap).
        {"ws://h:65536", false, "h", "/", kOutOfRange, false},
        {"ws://h:99999999999", false, "h", "/", kOutOfRange, false},
        {"ws://h:4294967376", false, "h", "/", kOutOfRange, false},
        // The scheme counts only at the start.
        {"ws://h/next?u=wss://evil:1", true, "h", "/next?u=wss://evil:1", 80, false},
        {"wss://h/x?back=ws://other", true, "h", "/x?back=ws://other", 443, true},
        {"xwss://h", false, "xwss", "//h", 0, false},
        {"https://h", false, "https", "//h", 0, false},
        {"WSS://h", false, "WSS", "//h", 0, false},
        // No host.
        {"", false, "", "/", 80, false},
        {"wss://", false, "", "/", 443, true},
        {"wss://:443/x", false, "", "/x", 443, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The start values here and in the next two lines match no expected result, so an output
        // the call leaves untouched fails the row.
        std::string host = "x", path = "x";
        int port = -1;
        // Starts as the opposite of the expected value; a fixed start would hide a missing write
        // in half of the cases.
        bool secure = !c.secure;
        EXPECT_EQ(ParseWebsocketUrlText(c.url, host, path, port, secure), c.ok);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(path, c.path);
        // The exact number reported for an oversized port is left open; it just must not look like
        // a usable one.
        if (c.port == kOutOfRange)
            EXPECT_GT(port, 65535);
        else
            EXPECT_EQ(port, c.port);
        EXPECT_EQ(secure, c.secure);
    }
}

}  // namespace
