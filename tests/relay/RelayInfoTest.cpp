// The relay description of an extra connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "common/Logger.h"
#include "transport/RelayInfo.h"

namespace {

// Builds RelayInfo objects from raw reply bytes and checks what the getters return. Parsing takes
// place in construction, and the getters then answer from the result, giving an empty string or 0
// where a value is missing, has the wrong type or could not be parsed. The last test also reads
// the log file, to see that the relay key is kept out of it.
RelayInfo Make(const std::string& text) {
    return RelayInfo(std::vector<uint8_t>(text.begin(), text.end()));
}

TEST(RelayInfoTable, Getters) {
    const RelayInfo full = Make(
        R"({"relay_info":{"type":"qxc","fqdn":"relay.example","ip_addr":"10.0.0.1","port":443,)"
        R"("relay_key_qxc":"K1","enforce_qxc_relay_url":"wss://r:1/x"},)"
        R"("quic_info":{"version":3,"server_host":"q.example","server_port":3478},"premiumRelay":2})");
    EXPECT_EQ(full.GetType(), "qxc");
    EXPECT_EQ(full.GetFqdn(), "relay.example");
    EXPECT_EQ(full.GetIpAddr(), "10.0.0.1");
    // With both a name and an IP address present, the name wins.
    EXPECT_EQ(full.GetAddress(), "relay.example");
    EXPECT_EQ(full.GetPort(), 443);
    EXPECT_EQ(full.GetRelayKey(), "K1");
    EXPECT_EQ(full.GetEnforceRelayUrl(), "wss://r:1/x");
    EXPECT_EQ(full.GetQuicVersion(), 3);
    EXPECT_EQ(full.GetQuicServerHost(), "q.example");
    EXPECT_EQ(full.GetQuicServerPort(), 3478);
    EXPECT_EQ(full.GetPremiumRelay(), 2);

    struct Case {
        const char* name;
        std::string text;
        std::string address;
        int port;
    };
    // A null or missing fqdn falls back to ip_addr, but an empty one counts as given and stays.
    // The text ends at the first NUL: after a complete object the rest is ignored, while a cut
    // inside it leaves braces open and nothing is parsed. A port in quotes is not converted and
    // gives 0.
    const std::vector<Case> cases = {
        {"fqdn null falls back", R"({"relay_info":{"fqdn":null,"ip_addr":"10.0.0.2","port":1}})",
         "10.0.0.2", 1},
        {"fqdn missing falls back", R"({"relay_info":{"ip_addr":"10.0.0.3"}})", "10.0.0.3", 0},
        {"fqdn empty stays empty", R"({"relay_info":{"fqdn":"","ip_addr":"10.0.0.4"}})", "", 0},
        {"port as string", R"({"relay_info":{"fqdn":"a","port":"443"}})", "a", 0},
        {"NUL ends the text", std::string(R"({"relay_info":{"fqdn":"b"}})") + '\0' + "garbage", "b",
         0},
        {"NUL inside the JSON", std::string(R"({"relay_info":{"fqdn":"b")") + '\0' + "}}", "", 0},
        {"array", R"([{"relay_info":{"fqdn":"c"}}])", "", 0},
        {"not JSON", "relay", "", 0},
        {"relay_info not an object", R"({"relay_info":"x"})", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RelayInfo info = Make(c.text);
        EXPECT_EQ(info.GetAddress(), c.address);
        EXPECT_EQ(info.GetPort(), c.port);
        EXPECT_EQ(info.GetType(), "");
        EXPECT_EQ(info.GetQuicServerPort(), 0);
    }
    const RelayInfo empty;
    EXPECT_EQ(empty.GetAddress(), "");
    EXPECT_EQ(empty.GetPremiumRelay(), 0);
}

TEST(RelayInfoTable, Latin1BecomesUtf8) {
    // A lone 0xE9 byte is Latin-1 for an accented e and not valid UTF-8; it must come out as the
    // two bytes C3 A9.
    const RelayInfo info = Make("{\"relay_info\":{\"fqdn\":\"caf\xE9\"}}");
    EXPECT_EQ(info.GetFqdn(), "caf\xC3\xA9");
}

class RelayInfoLog : public AppDirTest {};

TEST_F(RelayInfoLog, RelayKeyIsMasked) {
    // Set before Make, so that what is logged while the reply is parsed reaches the file.
    GetLogger().SetLoggerLevel(0);
    const std::string key = "sEsSzWmEvZzFnD3532020912jhvojx";
    const RelayInfo info = Make(R"({"relay_info":{"fqdn":"r","relay_key_qxc":")" + key + "\"}}");
    EXPECT_EQ(info.GetRelayKey(), key);
    const std::string log = testsupport::ReadFile(GetLogFilePath());
    // Shows that the line was written at all; without this, the key check below would pass on an
    // empty log.
    EXPECT_NE(log.find("Relay session info ["), std::string::npos);
    EXPECT_EQ(log.find(key), std::string::npos);
}

}  // namespace
