// The GUI heartbeat of the stall tests: a GUI thread that waits (a join) or
// computes for long shows a stall whatever else the machine does, and one
// that was only kept from a CPU by busy threads beside it does not.
#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "GuiHeartbeat.h"
#include "ServeEvents.h"
#include "Wait.h"

namespace {

using namespace std::chrono;
using testsupport::kStallLimitMs;

// Busy threads that share one CPU with the calling thread while the object
// lives: the calling thread and each loop are pinned to the first CPU the
// calling thread may use, so the loops take that CPU from it; its own CPU
// set comes back afterwards.
class CoreHog {
public:
    explicit CoreHog(int loops) {
        CPU_ZERO(&saved_);
        EXPECT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved_))
            ++cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        for (int i = 0; i < loops; ++i) {
            loops_.emplace_back([this, one] {
                sched_setaffinity(0, sizeof one, &one);
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~CoreHog() {
        stop_ = true;
        for (std::thread& t : loops_)
            t.join();
        sched_setaffinity(0, sizeof saved_, &saved_);
    }

private:
    cpu_set_t saved_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> loops_;
};

// Twelve loops leave the GUI thread about a thirteenth of its CPU.
constexpr int kHogs = 12;

class GuiHeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "heartbeat_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

    // Runs `step` as an event of the GUI thread, with the heartbeat beating
    // before and after it, and returns the heartbeat's longest gap.
    static int64_t GapAround(const std::function<void()>& step) {
        testsupport::GuiHeartbeat beat;
        bool done = false;
        QTimer::singleShot(20, [&] {
            step();
            done = true;
        });
        EXPECT_TRUE(testsupport::WaitFor([&] { return done; }, testsupport::kWaitLimit,
                                         testsupport::ServeEventsBriefly));
        return beat.LongestGapMs();
    }

    std::unique_ptr<QCoreApplication> app_;
};

void JoinAThreadThatTakesThreeSeconds() {
    std::thread slow([] { std::this_thread::sleep_for(seconds(3)); });
    slow.join();
}

// Computes until the thread has had `cpu` of CPU time itself.
void ComputeFor(nanoseconds cpu) {
    const auto used = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
    };
    const nanoseconds start = used();
    volatile uint64_t sink = 0;
    while (used() - start < cpu)
        sink = sink + 1;
}

TEST_F(GuiHeartbeatTest, AGuiThreadThatWaitsOrComputesStalls) {
    struct Case {
        const char* what;
        int hogs;
        std::function<void()> step;
    };
    const Case cases[] = {
        {"joins a thread for 3 s", 0, JoinAThreadThatTakesThreeSeconds},
        // Waits for a CPU before and after the join are left out; the join
        // itself is not.
        {"joins a thread for 3 s beside busy loops", kHogs, JoinAThreadThatTakesThreeSeconds},
        {"computes for 1.5 s", 0, [] { ComputeFor(milliseconds(kStallLimitMs + 500)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CoreHog hog(c.hogs);
        EXPECT_GE(GapAround(c.step), kStallLimitMs);
    }
}

TEST_F(GuiHeartbeatTest, TimeAGuiThreadWaitedForACpuIsNoStall) {
    if (!testsupport::QueueFreeClock().SubtractsQueueWaits())
        GTEST_SKIP() << "this kernel keeps no run-queue figures per thread";
    CoreHog hog(kHogs);
    // The step is ready to run for 1.5 s of wall time, and gets about a
    // thirteenth of it on the shared CPU: a plain gap of 1.5 s, of which
    // it computed about 120 ms.
    const int64_t gap = GapAround([] {
        const auto end = steady_clock::now() + milliseconds(kStallLimitMs + 500);
        volatile uint64_t sink = 0;
        while (steady_clock::now() < end)
            sink = sink + 1;
    });
    EXPECT_LT(gap, kStallLimitMs);
}

}  // namespace
