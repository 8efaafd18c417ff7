// The GUI heartbeat of the stall tests: a GUI thread that waits (a join) or
// computes for long shows a stall whatever else the machine does, and one
// that was only kept from a CPU by busy threads beside it, or waited on a
// server that was, does not.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GuiHeartbeat.h"
#include "ServeEvents.h"
#include "Wait.h"

namespace {

using namespace std::chrono;
using testsupport::kStallLimitMs;

// The first CPU the calling thread may use, alone in a set.
cpu_set_t FirstCpuOnly() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &set))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return one;
}

// Busy threads that share one CPU with the calling thread while the object
// lives: the calling thread and each loop are pinned to the first CPU the
// calling thread may use, so the loops take that CPU from it; its own CPU
// set comes back afterwards.
class CoreHog {
public:
    explicit CoreHog(int loops) {
        CPU_ZERO(&saved_);
        EXPECT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
        const cpu_set_t one = FirstCpuOnly();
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
    static int64_t GapAround(const std::function<void()>& step,
                             const std::string& serverSchedstat = testsupport::DisplayServerSchedstat()) {
        testsupport::GuiHeartbeat beat(serverSchedstat);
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

// A server the GUI thread waits on, as it waits on the X server: a thread
// of its own, pinned to the CPU the CoreHog shares out, that computes what
// it is asked while the asking thread sleeps until it is done.
class BusyServer {
public:
    BusyServer() : thread_([this] { Run(); }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return tid_ != 0; });
    }
    ~BusyServer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    std::string Schedstat() const { return "/proc/self/task/" + std::to_string(tid_) + "/schedstat"; }
    // Gives the thread the name of Qt's reader of the X connection.
    void NameAsXcbReader() { pthread_setname_np(thread_.native_handle(), "QXcbEventQueue"); }
    // Has the server compute for `cpu` of its own CPU time, and waits.
    void Serve(nanoseconds cpu) {
        std::unique_lock<std::mutex> lock(mutex_);
        work_ = cpu;
        changed_.notify_all();
        changed_.wait(lock, [this] { return work_ == nanoseconds(0); });
    }

private:
    void Run() {
        const cpu_set_t one = FirstCpuOnly();
        sched_setaffinity(0, sizeof one, &one);
        std::unique_lock<std::mutex> lock(mutex_);
        tid_ = gettid();
        changed_.notify_all();
        for (;;) {
            changed_.wait(lock, [this] { return stop_ || work_ != nanoseconds(0); });
            if (stop_)
                return;
            const nanoseconds work = work_;
            lock.unlock();
            ComputeFor(work);
            lock.lock();
            work_ = nanoseconds(0);
            changed_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t tid_ = 0;
    nanoseconds work_{0};
    bool stop_ = false;
    std::thread thread_;
};

TEST_F(GuiHeartbeatTest, TimeTheServerItWaitsOnWaitedForACpuIsNoStall) {
    if (!testsupport::QueueFreeClock().SubtractsQueueWaits())
        GTEST_SKIP() << "this kernel keeps no run-queue figures per thread";
    BusyServer server;
    CoreHog hog(kHogs);
    // The server needs 150 ms of CPU and gets about a thirteenth of its
    // CPU: the GUI thread sleeps on it for about 2 s of wall time.
    const auto step = [&] { server.Serve(milliseconds(150)); };
    EXPECT_GE(GapAround(step, ""), kStallLimitMs) << "the server's waits not left out";
    EXPECT_LT(GapAround(step, server.Schedstat()), kStallLimitMs);
    // A reply from the X server reaches the GUI thread through Qt's reader
    // of the connection, a thread of the program's own: its waits for a CPU
    // are the machine's as the server's are.
    server.NameAsXcbReader();
    EXPECT_LT(GapAround(step, ""), kStallLimitMs) << "the X reader's waits not left out";
}

// A server that waits for a CPU while the GUI thread computes, as the X
// server does on a loaded machine whatever the GUI thread is doing, excuses
// none of the computing: the GUI thread did not wait on it.
TEST_F(GuiHeartbeatTest, AServerWaitingForACpuWhileTheGuiThreadComputesExcusesNothing) {
    if (!testsupport::QueueFreeClock().SubtractsQueueWaits())
        GTEST_SKIP() << "this kernel keeps no run-queue figures per thread";
    BusyServer server;
    // The GUI thread on the server's CPU, and the server asked by a thread
    // of its own: the two take turns, so the server waits for the CPU about
    // as long as the GUI thread computes.
    CoreHog hog(0);
    std::thread asker([&] { server.Serve(milliseconds(kStallLimitMs + 500)); });
    EXPECT_GE(GapAround([] { ComputeFor(milliseconds(kStallLimitMs + 500)); }, server.Schedstat()),
              kStallLimitMs);
    asker.join();
}

}  // namespace
