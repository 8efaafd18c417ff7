// The pool with the program's own stream (a connection manager over the
// relay) through tests/peers/relay_double.py, which joins each relay stream
// to ftc_peer on plain TCP after the token exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FtcTestSupport.h"
#include "TestSupport.h"
#include "ftc/FTCSessionMgr.h"
#include "transport/ConnParam.h"

using namespace ftctest;

namespace {

// Sends one request through a pool whose streams cross a relay process, and checks what arrives at
// both ends. The provider lets its base fill in the session info, then adds the relay's details to
// the same block. The start order matters: the relay gets the peer's port on its command line, and
// the provider needs the port the relay prints. Provider and listener are declared outside the
// pool's block, so they outlive it.
struct RelayProvider : FakeProvider {
    explicit RelayProvider(int relayPort) : FakeProvider(relayPort) {}
    int RequestSessionInfo(const int& kind, const char* data, const int& code) override {
        const int r = FakeProvider::RequestSessionInfo(kind, data, code);
        if (kind == 0 && r == 0) {
            // The answer goes back through the data pointer itself, so the cast drops const to
            // fill the ConnParam in place.
            auto* param = reinterpret_cast<ConnParam*>(const_cast<char*>(data));
            param->relayKey = "RelayKey-0123456789abcdef";
            param->deviceId = "dev-1";
            param->relayPause = [](int) {};  // the schedule's pauses pass at once
        }
        return r;
    }
};

}  // namespace

TEST(FtcRelayEndToEnd, RequestsTravelThroughTheRelay) {
    LogCapture log;
    FtcPeer peer(true);
    ASSERT_GT(peer.port, 0);
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "script.json", R"([{}, {"after": "forward"}])");
    transporttest::Process relay({"/usr/bin/python3", RELAY_DOUBLE_SCRIPT, "--mode", "tls", "--cert",
                                  transporttest::Cert("relay_ca.pem"), "--key",
                                  transporttest::Cert("leaf.key"), "--script", dir / "script.json",
                                  "--record", dir / "record.txt", "--forward",
                                  "127.0.0.1:" + std::to_string(peer.port)});
    const std::string line = relay.WaitLine("PORT ");
    ASSERT_FALSE(line.empty());
    const int relayPort = std::stoi(line.substr(line.find("PORT ") + 5));

    RelayProvider provider(relayPort);
    RecordingListener listener;
    {
        FTCSessionMgr pool("F-relay", "K-relay");
        pool.SetSessionInfoProvider(&provider);
        pool.SetDataListener(&listener);
        ASSERT_TRUE(pool.Start());
        const std::string json = "{\"request\":\"downloadFile\"}";
        const std::string data(9000, 'r');
        const auto end = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
        // A refusal is no failure here: the request is offered again every 5 ms until the pool
        // takes it or the limit passes.
        while (!pool.SendRequest(json.size(), json.c_str(), data.size(), data.data(), nullptr) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(listener.WaitReceived(1)) << log.All();
        EXPECT_EQ(listener.Received()[0].json, "{\"reply\":\"ok\",\"seq\":\"1\"}");
        auto requests = peer.EventsOf("request");
        ASSERT_EQ(requests.size(), 1u);
        // The header takes 8 bytes and the JSON 26; the 9000 data bytes are cut at 2000, giving
        // four full frames and one of 1000.
        EXPECT_EQ(requests[0]["frames"].get<std::vector<int>>(),
                  (std::vector<int>{8, 26, 2000, 2000, 2000, 2000, 1000}));
        // One handshake means the retries above opened no second session at the peer.
        EXPECT_EQ(peer.EventsOf("handshake").size(), 1u);
        pool.StopManager();
        pool.Destroy();
    }
    // The relay key reaches the log only masked.
    EXPECT_EQ(log.All().find("RelayKey-0123456789abcdef"), std::string::npos);
}
