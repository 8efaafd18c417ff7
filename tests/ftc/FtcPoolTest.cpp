// The pool of two FTC sessions against ftc_peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "FtcTestSupport.h"
#include "ftc/FTCSession.h"
#include "ftc/FTCSessionMgr.h"
#include "Wait.h"

using namespace ftctest;

namespace {

std::atomic<int> g_destroyed{0};

class CountedSession : public FTCSession {
public:
    using FTCSession::FTCSession;
    ~CountedSession() override { ++g_destroyed; }
};

auto* const kTask1 = reinterpret_cast<FTCTaskBase*>(0x1000);
auto* const kTask2 = reinterpret_cast<FTCTaskBase*>(0x2000);
auto* const kTask3 = reinterpret_cast<FTCTaskBase*>(0x3000);
const std::string kPoolJson = "{\"request\":\"downloadFile\"}";

class FtcPoolTest : public ::testing::Test {
protected:
    FtcPoolTest() {
        g_destroyed = 0;
        pool.SetSessionInfoProvider(&provider);
        pool.SetDataListener(&listener);
    }
    ~FtcPoolTest() override {
        pool.StopManager();
        pool.Destroy();
    }
    bool Send(FTCTaskBase* owner) {
        return pool.SendRequest(kPoolJson.size(), kPoolJson.c_str(), 0, nullptr, owner);
    }
    bool SendWhenReady(FTCTaskBase* owner) {
        return testsupport::WaitFor([&] { return Send(owner); });
    }
    // The session the pool made for entry `index` (it lives as long as the
    // pool does).
    FTCSession* Made(int index) {
        std::lock_guard<std::mutex> lock(madeMutex);
        return made.at(index);
    }
    std::mutex madeMutex;
    std::map<int, FTCSession*> made;
    LogCapture log;
    FtcPeer peer;
    FakeProvider provider{peer.port};
    RecordingListener listener;
    // Destroy's watcher waits a minute for the manager thread before it
    // gives up on being woken: a Destroy that leaves it unwoken takes that
    // minute, which no loaded machine's slowness explains.
    FTCSessionMgr pool{"F-1", "K-1", std::chrono::minutes(1),
                       [this](const std::string& id, const std::string& key, int index) {
                           auto* s = new CountedSession(id, key, index, DirectFactory());
                           std::lock_guard<std::mutex> lock(madeMutex);
                           made[index] = s;
                           return s;
                       }};
};

}  // namespace

TEST_F(FtcPoolTest, SessionsStartOnlyWhenRequestsWait) {
    EXPECT_FALSE(Send(kTask1));  // no sessions yet
    ASSERT_TRUE(pool.Start());
    ASSERT_TRUE(SendWhenReady(kTask1));
    ASSERT_TRUE(listener.WaitReceived(1));
    EXPECT_EQ(peer.Counters()["connections"], 1);
    EXPECT_EQ(pool.GetStartedSessionCount(), 1);
    // The session empties its slot right after the listener returns.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !Made(0)->HasRequest(); }));

    // Both slots free: entry 0 again; a second connection only for overlap.
    peer.Control({{"cmd", "default"}, {"mode", "hold"}});
    ASSERT_TRUE(Send(kTask1));
    ASSERT_TRUE(peer.WaitCounter("requests", 2));
    EXPECT_EQ(peer.Counters()["connections"], 1);
    // This one names its file, as transfer requests do: given up while its
    // sender is still marking it sent, its slot still frees once the send ends.
    const std::string named = "{\"request\":\"downloadFile\",\"fileID\":\"2\"}";
    ASSERT_TRUE(pool.SendRequest(named.size(), named.c_str(), 0, nullptr, kTask2));
    ASSERT_TRUE(peer.WaitCounter("requests", 3));
    EXPECT_EQ(peer.Counters()["connections"], 2);
    EXPECT_EQ(pool.GetStartedSessionCount(), 2);
    EXPECT_FALSE(Send(kTask3));  // both slots taken
    EXPECT_EQ(peer.Counters()["overlaps"], 0);

    pool.ReleaseTask(kTask3);  // holds nothing: nothing changes
    EXPECT_FALSE(Send(kTask3));
    // Sent, waiting: the slot empties. The peer counts the request as its
    // last byte arrives, which can be before the sender has marked it sent.
    pool.ReleaseTask(kTask2);
    EXPECT_TRUE(testsupport::WaitFor([&] { return Send(kTask3); }));
    EXPECT_TRUE(pool.IsAvailable());
}

TEST_F(FtcPoolTest, LostConnectionsEndThePool) {
    peer.Control({{"cmd", "default"}, {"mode", "hold"}});
    ASSERT_TRUE(pool.Start());
    ASSERT_TRUE(SendWhenReady(kTask1));
    ASSERT_TRUE(peer.WaitCounter("requests", 1));
    peer.Control({{"cmd", "closeAll"}});
    ASSERT_TRUE(listener.WaitFailed(1, testsupport::kWaitLimitMs));
    EXPECT_TRUE(pool.IsAvailable());  // the other session is still unused
    // The dead session refuses; the request goes to the other one.
    ASSERT_TRUE(Send(kTask2));
    ASSERT_TRUE(peer.WaitCounter("requests", 2));
    EXPECT_EQ(peer.Counters()["connections"], 2);
    peer.Control({{"cmd", "closeAll"}});
    ASSERT_TRUE(listener.WaitFailed(2, testsupport::kWaitLimitMs));
    EXPECT_FALSE(Send(kTask3));
    EXPECT_FALSE(pool.IsAvailable());
    EXPECT_TRUE(log.Contains("[IsAvailable] FTCSessionMgr has error"));
}

TEST_F(FtcPoolTest, ListenerMayCallBackIntoThePool) {
    peer.Control({{"cmd", "default"}, {"mode", "hold"}});
    std::atomic<int> callbacks{0};
    listener.onFailed = [&](const RecordingListener::Record&) {
        pool.SendRequest(kPoolJson.size(), kPoolJson.c_str(), 0, nullptr, kTask3);
        pool.ReleaseTask(kTask3);
        pool.IsAvailable();
        ++callbacks;
    };
    ASSERT_TRUE(pool.Start());
    ASSERT_TRUE(SendWhenReady(kTask1));
    ASSERT_TRUE(peer.WaitCounter("requests", 1));
    ASSERT_TRUE(Send(kTask2));
    ASSERT_TRUE(peer.WaitCounter("requests", 2));
    pool.StopManager();
    EXPECT_EQ(callbacks, 2);
    EXPECT_FALSE(pool.IsAvailable());
    EXPECT_TRUE(log.Contains("[IsAvailable] FTCSessionMgr stopped"));
    pool.Destroy();
    EXPECT_EQ(g_destroyed, 2);
}

TEST_F(FtcPoolTest, ParametersTextsAndDestroy) {
    ConnParam p;
    p.relayHost = "relay.example";
    p.relayKey = "k";
    p.quicWaitMs = 5;
    p.deviceId = "dev-1";
    pool.SetConnectParam(&p);
    EXPECT_EQ(pool.GetConnectParam().deviceId, "dev-1");
    pool.SetConnectParam(nullptr);
    const ConnParam reset = pool.GetConnectParam();
    EXPECT_EQ(reset.relayHost, "");
    EXPECT_EQ(reset.quicWaitMs, ConnParam().quicWaitMs);
    EXPECT_EQ(reset.deviceId, "");
    EXPECT_EQ(pool.GetSessionCount(), 2);

    const std::string text = "{\"request\":\"closeFile\",\"fileID\":\"7\"}";
    pool.SendThroughSession(static_cast<int>(text.size()), text.c_str());
    EXPECT_EQ(provider.Events().back(), "text:" + text + "|" + std::to_string(text.size()));

    ASSERT_TRUE(pool.Start());
    ASSERT_TRUE(testsupport::WaitFor([&] { return log.Contains("FTCSessionMgr run++"); }));
    pool.StopManager();
    const auto t0 = std::chrono::steady_clock::now();
    pool.Destroy();
    // Far below the minute after which a watcher left unwoken ends.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::kWaitLimit);
    EXPECT_EQ(g_destroyed, 2);
}
