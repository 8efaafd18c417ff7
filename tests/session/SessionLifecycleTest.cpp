// The session's life: streaming start and its threads, the feature set, the
// ticker's failure, the auto-redirect helper, and teardown from every
// thread that may let the last reference go.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "OffGui.h"
#include "SessionTestSupport.h"
#include "session/Benchmark.h"
#include "p2p/ConnectionMgr.h"
#include "usb/RemoteUSBAutoRedirectHelper.h"

using namespace sessiontest;

namespace {

class FailingBenchmark : public Benchmark {
public:
    using Benchmark::Benchmark;

protected:
    bool StartTicker() override { return false; }
};

// A gate a stand-in waits at the first time it is called, holding its
// session, until the test opens it.
class Gate {
public:
    void Wait() {
        if (held.exchange(true))
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    std::atomic<bool> held{false};

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

class GatedDataChannel : public ISessionDataChannel, public Gate {
public:
    int RecvHandler(DATAPACKET&, std::string& fileName) override {
        std::shared_ptr<Session> owner = session.lock();
        Wait();
        fileName.clear();
        return 0;
    }
    uint32_t GetFileType(const std::string&) override { return 0; }
    std::string ReceiveFolder() override { return std::string(); }
    void PushFile(uint32_t, const std::string&, int) override {}
    void RemoveItem(const uint32_t&, int, int) override {}
    void OfferFile(const std::string&, bool) override {}
    std::weak_ptr<Session> session;
};

class GatedRemoteOP : public ISessionRemoteOP, public Gate {
public:
    bool IsReady() override {
        Wait();
        return false;
    }
    bool IsStarting() override { return true; }
    void Start() override {}
    void Stop() override {}
    int SendFTCData(const std::string&, const void*, uint64_t) override { return 0; }
};

std::function<std::unique_ptr<Benchmark>(bool)> FastBenchmark(int periodMs) {
    return [periodMs](bool probing) {
        return std::make_unique<Benchmark>(probing, Benchmark::Clock(), std::chrono::milliseconds(periodMs));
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
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    EXPECT_TRUE(WaitLog("[~Session] [pc-1(dev-1)] Close session"));
    EXPECT_TRUE(WaitLog("[~Session] [pc-1(dev-1)] Close session done"));
}

TEST_F(SessionLifecycle, BenchmarkThatCannotStartIsReported) {
    SessionParts parts;
    parts.benchmarkMaker =
        [](bool probing) { return std::make_unique<FailingBenchmark>(probing); };
    auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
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
    SessionParts parts;
    parts.benchmarkMaker = FastBenchmark(5);
    auto s = MakeSession(client, parts);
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

    OffGui([&] { s->Stop(); });
    EXPECT_FALSE(s->WatchThreadRunning());
    EXPECT_FALSE(s->HeartbeatThreadRunning());
    OffGui([&] { s->Stop(); });  // joins nothing the second time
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
        // A path that comes up is taken at once; one that never does is
        // given up when the wait runs out, which only that case waits for.
        param.quicWaitMs = quicActive ? testsupport::kWaitLimitMs : 50;
        SessionParts parts;
        parts.connectionMgr = std::make_shared<ConnectionMgr>(param, ops);
        OffGui([&] { return parts.connectionMgr->Connect(param); });
        auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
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
    SessionParts parts;
    parts.benchmarkMaker = FastBenchmark(5);
    auto s = MakeSession(client, parts);
    s->SetFeature(1, true);  // the agent takes the start-up commands
    ASSERT_EQ(s->StartStreaming(), 0);
    s.reset();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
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
    // Data-record thread: the data channel holds the session while it
    // handles a record, until the test has dropped its own reference.
    {
        auto channel = std::make_shared<GatedDataChannel>();
        SessionParts parts;
        parts.dataChannel = channel;
        auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
        channel->session = s;
        std::weak_ptr<Session> weak = s;
        s->StartComsumeDataPacketThread();
        const std::string record(kDataRecordSize, '\0');  // a data-channel record
        s->DispatchRecvTLV(sessionwire::MakeHeader(40, kDataRecordSize),
                           reinterpret_cast<const uint8_t*>(record.data()), kDataRecordSize,
                           false);
        ASSERT_TRUE(ProcessUntil([&] { return channel->held.load(); }));
        s.reset();
        channel->Open();
        ASSERT_TRUE(ProcessUntil([&] { return weak.expired(); }));
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    }
    // Auto-redirect helper thread: a pass asks the RemoteOP connection
    // whether it is ready while it holds the session, for a device marked
    // for automatic redirection.
    {
        auto op = std::make_shared<GatedRemoteOP>();
        SessionParts parts;
        parts.remoteOP = op;
        parts.timing.autoRedirectPass = std::chrono::milliseconds(10);
        auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
        std::weak_ptr<Session> weak = s;
        s->OnUpdateUSBList(
            R"({"device_array":[{"hardware_id":"0001000200030004","support":true}]})", "");
        s->SwitchAutoRedirect("0001000200030004");
        s->CreateAutoRedirectHelper();
        ASSERT_TRUE(ProcessUntil([&] { return op->held.load(); }));
        s.reset();
        op->Open();
        ASSERT_TRUE(ProcessUntil([&] { return weak.expired(); }));
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    }
    // GUI thread: letting go does not wait for the teardown.
    {
        auto client = std::make_shared<CaptureClient>();
        SessionParts parts;
        parts.benchmarkMaker = FastBenchmark(5);
        auto s = MakeSession(client, parts);
        s->SetFeature(1, true);  // the agent takes the start-up commands
        ASSERT_EQ(s->StartStreaming(), 0);
        std::mutex gate;
        gate.lock();
        SessionReaper::Post([&gate] { std::lock_guard<std::mutex> wait(gate); });
        const auto start = std::chrono::steady_clock::now();
        s.reset();  // queued behind the gate: returns at once
        // The teardown waits for the gate, which opens only below: a reset
        // that waited for it would never return.
        EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kWaitLimit);
        gate.unlock();
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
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
            testsupport::OffGui([] { SessionReaper::WaitIdle(); });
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
        SessionParts parts;
        parts.benchmarkMaker = FastBenchmark(1);
        auto s = MakeSession(client, parts);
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
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    }
}
