// The relay path's own rules: client kind, missing client, abort, exact counts.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CoreTestSupport.h"
#include "common/Logger.h"
#include "transport/RelayConnection.h"
#include "transport/SslClient.h"
#include "transport/WebSocketClient.h"

namespace {

// Exercises RelayConnection without a relay server, both before Init, when it holds no client, and
// after Init, when the maker callback has supplied one. By swapping that callback the tests watch
// the real client's lifetime or put in a client that falls one byte short. Results are read from
// return codes and from the log file.
class RelayConnectionTest : public AppDirTest {
protected:
    void SetUp() override {
        AppDirTest::SetUp();
        GetLogger().SetLoggerLevel(0);
    }
    std::string Log() { return testsupport::ReadFile(GetLogFilePath()); }
};

// Returns fewer bytes than asked.
class ShortClient : public RelayClient {
public:
    void Connect(const char*, uint16_t) override {}
    // A request for 8 bytes reports 7 and a request for 1 reports 0, so no transfer through this
    // client is complete.
    int Send(const void*, int len) override { return len - 1; }
    int Recv(void*, int len) override { return len - 1; }
    void Stop() override { ++stops; }
    int stops = 0;
};

TEST_F(RelayConnectionTest, WithoutClient) {
    ConnParam param;
    param.relayHost = "127.0.0.1";
    param.relayPort = 1;
    RelayConnection conn(param);
    char b[4] = {};
    // Init has not run, so there is no client: transfers give the short-transfer codes and
    // StopClient must simply return.
    EXPECT_EQ(conn.Send(b, 4), kRelayShortSend);
    EXPECT_EQ(conn.Recv(b, 4), kRelayShortRecv);
    conn.StopClient();
    EXPECT_EQ(conn.Connect(param), 1402);
    EXPECT_NE(Log().find("ConnectToNewRelayServer failed!"), std::string::npos);
}

TEST_F(RelayConnectionTest, KindAbortAndShortTransfers) {
    ConnParam param;
    param.relayHost = "127.0.0.1";
    param.relayPort = 1;
    EXPECT_NE(dynamic_cast<SslClient*>(RelayConnection::MakeClient(param).get()), nullptr);
    // Each Init makes a fresh client; the earlier one is gone first.
    std::vector<std::weak_ptr<RelayClient>> made;
    RelayConnection tls(param, [&made](const ConnParam& p) {
        auto client = RelayConnection::MakeClient(p);
        // Kept as a weak_ptr, so the connection stays the sole owner; a shared_ptr here would keep
        // the first client alive and made[0] could not expire.
        made.push_back(client);
        return client;
    });
    ASSERT_TRUE(tls.Init());
    ASSERT_TRUE(tls.Init());
    ASSERT_EQ(made.size(), 2u);
    EXPECT_TRUE(made[0].expired());
    EXPECT_FALSE(made[1].expired());

    // Raised after Init, so a client exists and the abort, not a missing client, is what this
    // Connect meets.
    tls.abortFlag = true;
    EXPECT_EQ(tls.Connect(param), 1402);
    EXPECT_NE(Log().find("ConnectToNewRelayServer failed!"), std::string::npos);

    param.useWebsocket = true;
    EXPECT_NE(dynamic_cast<WebSocketClient*>(RelayConnection::MakeClient(param).get()), nullptr);

    auto shortClient = std::make_shared<ShortClient>();
    RelayConnection ws(param, [shortClient](const ConnParam&) { return shortClient; });
    ASSERT_TRUE(ws.Init());
    char b[8] = {};
    EXPECT_EQ(ws.Send(b, 8), kRelayShortSend);
    EXPECT_EQ(ws.Recv(b, 8), kRelayShortRecv);
    EXPECT_EQ(ws.Send(b, 1), kRelayShortSend);  // 0 written
    ws.StopClient();
    EXPECT_EQ(shortClient->stops, 1);
}

}  // namespace
