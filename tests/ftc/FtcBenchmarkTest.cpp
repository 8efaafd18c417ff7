// The ping ticker on an injected clock: a minute of ticks in milliseconds.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "FtcTestSupport.h"
#include "ftc/FTCSessionBenchmark.h"
#include "ftc/IFTCSessionBenchmarkListener.h"
#include "Wait.h"

using namespace ftctest;

namespace {

// Fake time starts at 5000 and moves only when something sleeps through it or a test adds to now,
// so gaps between pings don't depend on machine speed.
struct FakeClock {
    std::atomic<uint32_t> now{5000};
    // Both lambdas capture this, so the FakeClock must stay in place and outlive whatever holds
    // the returned clock.
    FTCClock Clock() {
        return {[this] { return now.load(); },
                [this](int ms) {
                    now += static_cast<uint32_t>(ms);
                    // A short real pause per fake sleep yields the CPU, so the ticker's loop
                    // doesn't spin while the test thread polls.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }};
    }
};

struct PingRecorder : IFTCSessionBenchmarkListener {
    std::mutex mutex;
    std::vector<std::pair<int, int>> pings;  // (now, last round trip)
    std::atomic<bool> fail{false};
    std::function<void(int)> onPing;
    bool OnSendPing(const int& now, const int& rtt) override {
        // A refused ping returns before it is recorded, so Count() stays 0 for it.
        if (fail)
            return false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pings.emplace_back(now, rtt);
        }
        // Called after the lock is released, so the callback may use Count() without deadlocking
        // on the non-recursive mutex.
        if (onPing)
            onPing(now);
        return true;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return pings.size();
    }
};

bool WaitFor(const std::function<bool()>& f, int ms = testsupport::kWaitLimitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // limit of 0.
    while (!f()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST(FtcBenchmark, TicksAndMissedReplies) {
    LogCapture log;
    FakeClock clock;
    PingRecorder rec;
    FTCSessionBenchmark b(1, clock.Clock());
    b.SetListener(&rec);
    b.Run();
    // 31 pings reach past both expected timeout lines, 15 and 30. More may arrive before the
    // listener is removed, so the send lines are checked with a lower bound.
    ASSERT_TRUE(WaitFor([&] { return rec.Count() >= 31; }));
    b.RemoveListener(&rec);
    b.JoinThread();
    std::vector<std::pair<int, int>> pings;
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        pings = rec.pings;
    }
    for (size_t i = 1; i < pings.size(); ++i) {
        // Unsigned, so a clock reading that went backwards wraps to a huge gap and fails the upper
        // bound.
        const uint32_t gap = static_cast<uint32_t>(pings[i].first - pings[i - 1].first);
        EXPECT_GE(gap, 1000u);
        EXPECT_LE(gap, 1100u);
        EXPECT_EQ(pings[i].second, 0);
    }
    // Every ping without any reply logs the command line.
    EXPECT_GE(log.Count("[operator()] [1] FTC send ping command, (1) to("), 31);
    EXPECT_EQ(log.Count("[operator()] [1] FTC ping timeout (15)."), 1);
    EXPECT_EQ(log.Count("[operator()] [1] FTC ping timeout (30)."), 1);
    EXPECT_EQ(log.Count("FTC ping timeout (16)."), 0);
}

TEST(FtcBenchmark, ReplyGivesRoundTripInTheNextPing) {
    FakeClock clock;
    PingRecorder rec;
    FTCSessionBenchmark b(0, clock.Clock());
    std::atomic<int> answered{0};
    rec.onPing = [&](int now) {
        // Only the first ping is answered, which keeps Replies() at 1 however many pings follow.
        if (answered++ == 0) {
            // For a ping sent at 5000, the clock reads 5037 when the reply is handled, and the
            // second ping reports 37.
            clock.now += 37;  // the reply comes 37 ms later
            b.OnPingReply(static_cast<uint32_t>(now));
        }
    };
    b.SetListener(&rec);
    b.Run();
    ASSERT_TRUE(WaitFor([&] { return rec.Count() >= 2; }));
    b.JoinThread();
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.pings[0].second, 0);
    EXPECT_EQ(rec.pings[1].second, 37);
    EXPECT_EQ(b.Replies(), 1u);
}

TEST(FtcBenchmark, RemovedListenerOrFailedPingEndsTheTicker) {
    for (bool remove : {true, false}) {
        SCOPED_TRACE(remove);
        LogCapture log;
        FakeClock clock;
        PingRecorder rec;
        FTCSessionBenchmark b(2, clock.Clock());
        b.SetListener(&rec);
        // Either the ticker starts with no listener or its listener refuses the ping; both must
        // log the same failure and end the thread unasked.
        if (remove)
            b.RemoveListener(&rec);
        else
            rec.fail = true;
        b.Run();
        ASSERT_TRUE(WaitFor([&] { return !b.IsRunning(); }));
        EXPECT_TRUE(log.WaitFor("[operator()] [2] FTC send ping failed"));
        b.JoinThread();
        EXPECT_EQ(rec.Count(), 0u);
    }
    // A ticker never started only takes the stop.
    FTCSessionBenchmark idle(3);
    idle.JoinThread();
    EXPECT_FALSE(idle.IsRunning());
}
