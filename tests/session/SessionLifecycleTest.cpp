// The session's life: streaming start and its threads, the feature set, the
// ticker's failure, the auto-redirect helper, and teardown from every
// thread that may let the last reference go.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "SessionTestSupport.h"
#include "session/Benchmark.h"
#include "session/ConnectionMgr.h"
#include "usb/RemoteUSBAutoRedirectHelper.h"

using namespace sessiontest;

namespace {

class FailingBenchmark : public Benchmark {
public:
    using Benchmark::Benchmark;

protected:
    bool StartTicker() override { return false; }
};

std::function<std::unique_ptr<Benchmark>(bool)> FastBenchmark(int periodMs) {
    return [periodMs](bool probing) {
        auto b = std::make_unique<Benchmark>(probing);
        b->SetPeriodForTest(std::chrono::milliseconds(periodMs));
        return b;
    };
}

}  // namespace

class SessionLifecycle : public SessionTest {};

TEST_F(SessionLifecycle, FeatureSetBounds) {
    auto s = MakeSession();
    EXPECT_FALSE(s->IsFeatureSupported(74));
    EXPECT_FALSE(s->IsFeatureSupported(-1));
    s->SetFeature(74, true);
    s->SetFeature(-1, true);
    for (int bit = 0; bit < 74; ++bit)
        EXPECT_FALSE(s->IsFeatureSupported(bit)) << bit;
    s->SetFeature(73, true);
    EXPECT_TRUE(s->IsFeatureSupported(73));
    EXPECT_FALSE(s->IsFeatureSupported(72));
    s->SetFeature(73, false);
    EXPECT_FALSE(s->IsFeatureSupported(73));
}

TEST_F(SessionLifecycle, NeverInitialisedSessionClosesCleanly) {
    MakeSession().reset();
    SessionReaper::WaitIdle();
    EXPECT_TRUE(WaitLog("[~Session] [pc-1(dev-1)] Close session"));
    EXPECT_TRUE(WaitLog("[~Session] [pc-1(dev-1)] Close session done"));
}

TEST_F(SessionLifecycle, BenchmarkThatCannotStartIsReported) {
    auto s = MakeSession(std::make_shared<CaptureClient>());
    s->SetBenchmarkMakerForTest(
        [](bool probing) { return std::make_unique<FailingBenchmark>(probing); });
    EXPECT_EQ(s->InitBenchmark(1), kSessionBenchmarkFailed);
    EXPECT_TRUE(WaitLog("[InitBenchmark] Benchmark Init failed"));
    ASSERT_TRUE(ProcessUntil(
        [&] { return window_->Count("ShowErrorDialog(Benchmark Init failed)") == 1; }));
    s->SetFeature(1, true);  // the agent takes the start-up commands
    EXPECT_EQ(s->StartStreaming(), kSessionBenchmarkFailed);
    EXPECT_FALSE(s->WatchThreadRunning());  // no thread after a failure
    EXPECT_FALSE(s->ReceiveThreadRunning(false));
}

TEST_F(SessionLifecycle, StreamingStartsItsThreadsAndStopEndsTheWatchOnce) {
    auto client = std::make_shared<CaptureClient>();
    auto s = MakeSession(client);
    s->SetBenchmarkMakerForTest(FastBenchmark(5));
    s->SetFeature(1, true);  // the agent takes the start-up commands
    ASSERT_EQ(s->StartStreaming(), 0);
    EXPECT_TRUE(s->ReceiveThreadRunning(false));
    EXPECT_FALSE(s->ReceiveThreadRunning(true));  // no QUIC path: one receive thread
    EXPECT_TRUE(s->WatchThreadRunning());
    EXPECT_TRUE(s->HeartbeatThreadRunning());

    // Pings go out; echoed replies give the average.
    ASSERT_TRUE(client->WaitSent(3));
    for (const std::string& frame : client->Sent()) {
        sessionwire::CommandMsg msg;
        sessionwire::DecodeCommand(reinterpret_cast<const uint8_t*>(frame.data()) + 4,
                                   frame.size() - 4, msg);
        client->Feed(Frame(38, Command(1, msg.param1 - 3)));
    }
    ASSERT_TRUE(ProcessUntil([&] { return s->GetBenchmark()->PingCount() >= 3; }));
    EXPECT_GE(s->GetAveragePing(), 3u);

    s->Stop();
    EXPECT_FALSE(s->WatchThreadRunning());
    EXPECT_FALSE(s->HeartbeatThreadRunning());
    s->Stop();  // joins nothing the second time
    EXPECT_TRUE(s->ReceiveThreadRunning(false));  // receiving goes on until the end
}

TEST_F(SessionLifecycle, FileOnlySessionStartsNoHeartbeat) {
    auto s = MakeSession(std::make_shared<CaptureClient>());
    s->sessionType = 2;
    s->StartKibanaSessionHeartbeat();
    EXPECT_FALSE(s->HeartbeatThreadRunning());
}

TEST_F(SessionLifecycle, SecondReceiveThreadOnlyWhileQuicCarriesTheSession) {
    for (bool quicActive : {false, true}) {
        SCOPED_TRACE(quicActive);
        auto relay = std::make_shared<FakePath>();
        auto quic = std::make_shared<FakePath>();
        ConnectionMgr::PathOps ops;
        ops.makeRelay = [&](const ConnParam&) -> std::shared_ptr<ConnInterface> { return relay; };
        ops.makeQuic = [&](const ConnParam&, IUdpP2PEvent* l) -> std::shared_ptr<ConnInterface> {
            quic->connectResult = 1;
            quic->onConnect = [l, quicActive] {
                if (quicActive) {
                    l->OnUdpP2PServerConnected();
                    l->OnUdpP2PPeerConnTypeChanged(2);
                    l->OnUdpP2PPeerConnected();
                }
            };
            return quic;
        };
        ops.connectPeer = [](ConnInterface&, const ConnParam&) { return 0; };
        ConnParam param;
        param.enableQuic = true;
        param.quicWaitMs = 50;
        auto mgr = std::make_shared<ConnectionMgr>(param, ops);
        mgr->Connect(param);
        auto s = MakeSession(std::make_shared<CaptureClient>());
        s->SetConnectionMgrForTest(mgr);
        s->StartTLVHandleThread(true);
        EXPECT_TRUE(s->ReceiveThreadRunning(false));
        EXPECT_EQ(s->ReceiveThreadRunning(true), quicActive);
    }
}

TEST_F(SessionLifecycle, AutoRedirectHelperIsMadeOnceAndNotWhileClosing) {
    auto s = MakeSession(std::make_shared<CaptureClient>());
    s->CreateAutoRedirectHelper();
    RemoteUSBAutoRedirectHelper* first = s->AutoRedirectHelper();
    ASSERT_NE(first, nullptr);
    s->CreateAutoRedirectHelper();
    EXPECT_EQ(s->AutoRedirectHelper(), first);
    EXPECT_EQ(CountPending("RemoteUSBAutoRedirectHelper::RemoteUSBAutoRedirectHelper"), 1u);

    auto closing = MakeSession(std::make_shared<CaptureClient>());
    closing->SetFeature(39, true);
    closing->closingFlag = true;
    closing->CreateAutoRedirectHelperWhenDialogReady();
    EXPECT_EQ(closing->AutoRedirectHelper(), nullptr);
    EXPECT_TRUE(WaitLog(
        "[pc-1(dev-1)] Session is being destroyed, skipping auto redirect helper creation"));
}

// A receive thread blocked on a silent agent does not keep the session
// from ending: the transport stop ends the read.
TEST_F(SessionLifecycle, SilentAgentDoesNotBlockTeardown) {
    auto client = std::make_shared<CaptureClient>();
    auto s = MakeSession(client);
    s->SetBenchmarkMakerForTest(FastBenchmark(5));
    s->SetFeature(1, true);  // the agent takes the start-up commands
    ASSERT_EQ(s->StartStreaming(), 0);
    s.reset();
    SessionReaper::WaitIdle();
    EXPECT_TRUE(WaitLog("Close session done"));
    EXPECT_GE(client->stops.load(), 1);
    // The disconnect command went out before the transport stopped.
    bool disconnect = false;
    for (const std::string& f : client->Sent())
        disconnect |= f.size() == 68 && f[4 + 2] == 7 && f[4 + 4] == 2;
    EXPECT_TRUE(disconnect);
}

// The last reference dropped on the session's own data-record thread, on
// the auto-redirect helper's thread and on the GUI thread: the object ends
// on the reaper thread, without abort or deadlock.
TEST_F(SessionLifecycle, LastReferenceOnAnyThreadEndsOnTheReaper) {
    // Data-record thread.
    {
        auto s = MakeSession(std::make_shared<CaptureClient>());
        std::weak_ptr<Session> weak = s;
        std::mutex gate;
        gate.lock();
        std::atomic<bool> held{false};
        s->SetDataPacketHookForTest([&](const uint8_t*) {
            std::shared_ptr<Session> owner = weak.lock();
            held = true;
            std::lock_guard<std::mutex> wait(gate);  // until the test dropped its own
        });
        s->StartComsumeDataPacketThread();
        const std::string record(kDataRecordSize, 'd');
        s->DispatchRecvTLV(sessionwire::MakeHeader(40, kDataRecordSize),
                           reinterpret_cast<const uint8_t*>(record.data()), kDataRecordSize,
                           false);
        ASSERT_TRUE(ProcessUntil([&] { return held.load(); }));
        s.reset();
        gate.unlock();
        ASSERT_TRUE(ProcessUntil([&] { return weak.expired(); }));
        SessionReaper::WaitIdle();
    }
    // Auto-redirect helper thread.
    {
        auto s = MakeSession(std::make_shared<CaptureClient>());
        std::weak_ptr<Session> weak = s;
        std::mutex gate;
        gate.lock();
        std::atomic<bool> held{false};
        RemoteUSBAutoRedirectHelper::SetTurnHookForTest([&](const std::shared_ptr<Session>&) {
            if (held.exchange(true))
                return;
            std::lock_guard<std::mutex> wait(gate);
        });
        s->CreateAutoRedirectHelper();
        ASSERT_TRUE(ProcessUntil([&] { return held.load(); }));
        s.reset();
        gate.unlock();
        ASSERT_TRUE(ProcessUntil([&] { return weak.expired(); }));
        SessionReaper::WaitIdle();
        RemoteUSBAutoRedirectHelper::SetTurnHookForTest(nullptr);
    }
    // GUI thread: letting go does not wait for the teardown.
    {
        auto client = std::make_shared<CaptureClient>();
        auto s = MakeSession(client);
        s->SetBenchmarkMakerForTest(FastBenchmark(5));
        s->SetFeature(1, true);  // the agent takes the start-up commands
        ASSERT_EQ(s->StartStreaming(), 0);
        std::mutex gate;
        gate.lock();
        SessionReaper::Post([&gate] { std::lock_guard<std::mutex> wait(gate); });
        const auto start = std::chrono::steady_clock::now();
        s.reset();  // queued behind the gate: returns at once
        // The teardown waits for the gate, which opens only below: a reset
        // that waited for it would never return.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        gate.unlock();
        SessionReaper::WaitIdle();
    }
    EXPECT_EQ(testsupport::SplitLines(Log()).size() > 0, true);
    size_t done = 0;
    for (const auto& line : testsupport::SplitLines(Log()))
        done += line.find("Close session done") != std::string::npos ? 1 : 0;
    EXPECT_EQ(done, 3u);
}

// A session still ending on the reaper when the process exits: the exit
// waits for the reaper, and what the ending session calls must still be
// there then, also what was first made on the reaper thread itself (after
// the exit's wait was arranged, so torn down before it).
TEST_F(SessionLifecycle, SessionEndingAsTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process
    EXPECT_EXIT(
        {
            // The first session's end makes what ending a session uses.
            MakeSession().reset();
            SessionReaper::WaitIdle();
            // The second ends only once the exit has begun.
            auto s = MakeSession();
            SessionReaper::Post([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
            s.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Teardown while the ticker pings and another thread sends.
TEST_F(SessionLifecycle, TeardownWhileTickingAndSending) {
    for (int round = 0; round < 5; ++round) {
        auto client = std::make_shared<CaptureClient>();
        auto s = MakeSession(client);
        s->SetBenchmarkMakerForTest(FastBenchmark(1));
        s->SetFeature(1, true);  // the agent takes the start-up commands
        ASSERT_EQ(s->StartStreaming(), 0);
        std::weak_ptr<Session> weak = s;
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            while (!stop) {
                if (auto owner = weak.lock())
                    owner->SendCommandMsg(3, 1, 0);
                else
                    break;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s.reset();
        ASSERT_TRUE(ProcessUntil([&] { return weak.expired(); }));
        stop = true;
        sender.join();
        SessionReaper::WaitIdle();
    }
}
