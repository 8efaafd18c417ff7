// The keep-alive rule as a table, then the watch thread of a session on an
// injected clock.
#include <gtest/gtest.h>

#include "OffGui.h"
#include "SessionTestSupport.h"
#include "Wait.h"
#include "session/KeepAliveWatch.h"

using namespace sessiontest;

TEST(KeepAliveWatchRule, IndicatorAndNoticeThresholds) {
    struct Row {
        const char* what;
        std::vector<uint64_t> gaps;  // all but the last only fill the window
        bool poorShown, lostShown;
        bool poorOn, poorOff, lost;
    };
    const std::vector<Row> rows = {
        {"9 samples never switch on", std::vector<uint64_t>(9, 50000), false, false, false, false,
         false},
        {"10 samples averaging 2000", std::vector<uint64_t>(10, 2000), false, false, true, false,
         false},
        {"1999 leaves it", std::vector<uint64_t>(10, 1999), true, false, false, false, false},
        {"500 switches off", std::vector<uint64_t>(10, 500), true, false, false, true, false},
        {"501 leaves it on", std::vector<uint64_t>(10, 501), true, false, false, false, false},
        {"500 with the indicator off", std::vector<uint64_t>(10, 500), false, false, false, false,
         false},
        {"a minute's gap", {60000}, false, false, false, false, true},
        {"a minute's gap, notice shown", {60000}, false, true, false, false, false},
        {"just under a minute", {59999}, false, false, false, false, false},
        {"only the last 10 count", {90000, 90000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, true,
         false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        KeepAliveWatch watch;
        KeepAliveWatch::Actions a;
        for (uint64_t gap : row.gaps)
            a = watch.Step(gap, row.poorShown, row.lostShown);
        EXPECT_EQ(a.poorOn, row.poorOn);
        EXPECT_EQ(a.poorOff, row.poorOff);
        EXPECT_EQ(a.lost, row.lost);
        EXPECT_LE(watch.Samples(), 10u);
    }
}

class KeepAliveWatchThread : public SessionTest {};

TEST_F(KeepAliveWatchThread, LostNoticeOncePerSilenceOnTheWatchThread) {
    std::atomic<int64_t> now{1000000};
    // The watch reads the clock on every turn: the reads count its turns.
    std::atomic<int> reads{0};
    SessionParts parts;
    parts.timing.nowMs = [&] {
        ++reads;
        return now.load();
    };
    parts.timing.watchWait = std::chrono::milliseconds(1);
    auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
    s->StartPingTimerThread();

    auto notices = [&] { return window_->Count("ErrorRenderWindow_slot(live,Disconnect)"); };
    const std::string lostLine = "nothing from the agent for 60000 ms: the session is lost";
    auto lostLines = [&] {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(lostLine); at != std::string::npos; at = log.find(lostLine, at + 1))
            ++n;
        return n;
    };
    now += 60000;
    ASSERT_TRUE(ProcessUntil([&] { return notices() == 1; }));
    EXPECT_TRUE(WaitLog(lostLine));  // the user sees "Disconnect", the log says why
    const int readsAtNotice = reads.load();
    ASSERT_TRUE(ProcessUntil([&] { return reads.load() >= readsAtNotice + 20; }));
    EXPECT_EQ(notices(), 1u);  // once per silence, however many turns see it
    EXPECT_EQ(lostLines(), 1u);
    for (const auto& call : window_->Calls())
        EXPECT_NE(call.thread, QThread::currentThread());  // called on the watch thread

    // A reply clears the notice; another minute gives it again.
    const std::string reply = Command(1, 5);
    s->DispatchRecvTLV(sessionwire::MakeHeader(38, 64),
                       reinterpret_cast<const uint8_t*>(reply.data()), 64, false);
    EXPECT_FALSE(s->keepAliveLostShown.load());
    now += 60000;
    ASSERT_TRUE(ProcessUntil([&] { return notices() == 2; }));
    // Ten slow turns switch the poor-connection indicator on as well (the
    // two notices are separate calls; either may come first).
    EXPECT_TRUE(ProcessUntil([&] { return window_->Count("PoorConnection_slot(live,true)") >= 1; }));
    OffGui([&] { s->Stop(); });
    EXPECT_FALSE(s->WatchThreadRunning());
}

TEST_F(KeepAliveWatchThread, CallsAreSkippedOnceNoOwnerIsLeft) {
    std::atomic<int64_t> now{1000000};
    std::atomic<int> reads{0};
    SessionParts parts;
    parts.timing.nowMs = [&] {
        ++reads;
        return now.load();
    };
    parts.timing.watchWait = std::chrono::milliseconds(1);
    auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
    // Hold the raw object alive past its last owner: the reaper waits for
    // this test's go-ahead before it deletes it.
    std::mutex gate;
    gate.lock();
    SessionReaper::Post([&gate] { std::lock_guard<std::mutex> wait(gate); });
    s->StartPingTimerThread();
    s.reset();  // queued behind the gate: alive, but owned by nobody
    now += 60000;
    // The watch goes on turning (it reads the clock each turn) past the
    // minute of silence, and never calls anyone.
    const int readsAfterSilence = reads.load();
    ASSERT_TRUE(testsupport::WaitFor([&] { return reads.load() >= readsAfterSilence + 20; }));
    EXPECT_EQ(window_->Count("ErrorRenderWindow_slot(live,Disconnect)"), 0u);
    EXPECT_EQ(window_->Count("ErrorRenderWindow_slot(expired,Disconnect)"), 0u);
    gate.unlock();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    EXPECT_TRUE(WaitLog("Close session done"));
}
