// The keep-alive rule as a table, then the watch thread of a session on an
// injected clock.
#include <gtest/gtest.h>

#include <limits>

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
        uint64_t quietMs = std::numeric_limits<uint64_t>::max();  // since the last record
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
        {"a minute without a reply while records arrive", {90000}, false, false, false, false,
         false, 59999},
        {"a minute without a reply or a record", {90000}, false, false, false, false, true, 60000},
        {"only the last 10 count", {90000, 90000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, true,
         false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        KeepAliveWatch watch;
        KeepAliveWatch::Actions a;
        for (uint64_t gap : row.gaps)
            a = watch.Step(gap, row.poorShown, row.lostShown, row.quietMs);
        EXPECT_EQ(a.poorOn, row.poorOn);
        EXPECT_EQ(a.poorOff, row.poorOff);
        EXPECT_EQ(a.lost, row.lost);
        EXPECT_LE(watch.Samples(), 10u);
    }
}

class KeepAliveWatchThread : public SessionTest {
protected:
    // A session whose watch turns every millisecond on the clock below. The
    // watch reads the clock on every turn: the reads count its turns.
    std::shared_ptr<TestSession> MakeWatched() {
        SessionParts parts;
        parts.timing.nowMs = [this] {
            ++reads;
            return now.load();
        };
        parts.timing.watchWait = std::chrono::milliseconds(1);
        return MakeSession(std::make_shared<CaptureClient>(), parts);
    }
    size_t Notices() { return window_->Count("ErrorRenderWindow_slot(live,Disconnect)"); }

    std::atomic<int64_t> now{1000000};
    std::atomic<int> reads{0};
};

TEST_F(KeepAliveWatchThread, LostNoticeOncePerSilenceOnTheWatchThread) {
    auto s = MakeWatched();
    s->StartPingTimerThread();

    auto notices = [&] { return Notices(); };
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

// A reply waits behind every record the agent sent before it: while the
// session is still working through them, the link is not lost.
TEST_F(KeepAliveWatchThread, RecordsStillArrivingKeepTheSessionWithoutReplies) {
    auto s = MakeWatched();
    s->StartPingTimerThread();
    // A command of a type the session leaves alone: a record, not a reply.
    const std::string other = Command(120, 0);
    auto record = [&] {
        s->DispatchRecvTLV(sessionwire::MakeHeader(38, 64),
                           reinterpret_cast<const uint8_t*>(other.data()), 64, false);
    };
    for (int i = 0; i < 3; ++i) {
        now += 59000;
        record();
        const int readsNow = reads.load();
        ASSERT_TRUE(ProcessUntil([&] { return reads.load() >= readsNow + 20; }));
        EXPECT_EQ(Notices(), 0u) << "after " << (i + 1) * 59 << " s without a reply";
    }
    // Then nothing at all for a minute.
    now += 60000;
    ASSERT_TRUE(ProcessUntil([&] { return Notices() == 1; }));
    EXPECT_TRUE(WaitLog("nothing from the agent for 60000 ms: the session is lost"));
    OffGui([&] { s->Stop(); });
}

TEST_F(KeepAliveWatchThread, CallsAreSkippedOnceNoOwnerIsLeft) {
    auto s = MakeWatched();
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
    EXPECT_EQ(Notices(), 0u);
    EXPECT_EQ(window_->Count("ErrorRenderWindow_slot(expired,Disconnect)"), 0u);
    gate.unlock();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    EXPECT_TRUE(WaitLog("Close session done"));
}
