#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "CppTime.h"
#include "Wait.h"

using namespace std::chrono;
using CppTime::Timer;

namespace {

TEST(TimerTest, IdsAndRemove) {
    Timer timer;
    std::atomic<int> fired{0};
    const auto first = timer.add(milliseconds(5), [&](CppTime::timer_id) { ++fired; });
    const auto second = timer.add(hours(1), [](CppTime::timer_id) {});
    EXPECT_EQ(0u, first);
    EXPECT_EQ(1u, second);
    ASSERT_TRUE(testsupport::WaitFor([&] { return fired == 1; }));
    EXPECT_TRUE(timer.remove(first)) << "a fired one-shot id still belongs to the timer";
    EXPECT_TRUE(timer.remove(second));
    EXPECT_FALSE(timer.remove(CppTime::kNoTimer));
    EXPECT_FALSE(timer.remove(77));
    EXPECT_EQ(2u, timer.add(hours(1), [](CppTime::timer_id) {})) << "ids are not reused";
    // A one-shot due now: had the first fired event been armed again, it
    // would have been due before this one and fired first.
    std::atomic<bool> later{false};
    timer.add(milliseconds(1), [&](CppTime::timer_id) { later = true; });
    ASSERT_TRUE(testsupport::WaitFor([&] { return later.load(); }));
    EXPECT_EQ(1, fired);
}

TEST(TimerTest, EventsDueTogetherFireInEntryOrder) {
    Timer timer;
    std::mutex mutex;
    std::vector<CppTime::timer_id> order;
    // Hold the worker busy until all events are due, so that it finds them
    // all due when it looks again.
    std::atomic<bool> busy{false};
    std::atomic<bool> release{false};
    timer.add(milliseconds(0), [&](CppTime::timer_id) {
        busy = true;
        testsupport::WaitFor([&] { return release.load(); });
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return busy.load(); }));
    std::vector<CppTime::timer_id> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(timer.add(milliseconds(1), [&](CppTime::timer_id id) {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(id);
        }));
    }
    const auto added = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return std::chrono::steady_clock::now() >= added + milliseconds(2); }));
    release = true;
    ASSERT_TRUE(testsupport::WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 5;
    }));
    EXPECT_EQ(ids, order);
}

TEST(TimerTest, PeriodicEventRearmsUntilItsHandlerRemovesIt) {
    Timer timer;
    std::atomic<int> count{0};
    timer.add(
        milliseconds(1),
        [&](CppTime::timer_id id) {
            if (++count == 3) {
                EXPECT_TRUE(timer.remove(id));
            }
        },
        milliseconds(3));
    ASSERT_TRUE(testsupport::WaitFor([&] { return count == 3; }));
    // Due after the next period would have been: once it fired, a rearmed
    // event would have fired before it.
    std::atomic<bool> later{false};
    timer.add(milliseconds(10), [&](CppTime::timer_id) { later = true; });
    ASSERT_TRUE(testsupport::WaitFor([&] { return later.load(); }));
    EXPECT_EQ(3, count);
}

TEST(TimerTest, RemovedEventNeverFires) {
    Timer timer;
    // A handler that holds the worker keeps the removed event from firing
    // between add and remove, however late this thread runs.
    std::mutex gate_mutex;
    std::condition_variable gate_cond;
    bool blocker_running = false, release = false;
    timer.add(milliseconds(0), [&](CppTime::timer_id) {
        std::unique_lock<std::mutex> lock(gate_mutex);
        blocker_running = true;
        gate_cond.notify_all();
        gate_cond.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lock(gate_mutex);
        ASSERT_TRUE(gate_cond.wait_for(lock, seconds(10), [&] { return blocker_running; }));
    }
    std::atomic<bool> fired{false}, later_fired{false};
    const auto id = timer.add(milliseconds(1), [&](CppTime::timer_id) { fired = true; });
    EXPECT_TRUE(timer.remove(id));
    // Due after the removed one: once it ran, the removed one had its turn.
    timer.add(milliseconds(2), [&](CppTime::timer_id) { later_fired = true; });
    std::this_thread::sleep_for(milliseconds(5));
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        release = true;
    }
    gate_cond.notify_all();
    ASSERT_TRUE(testsupport::WaitFor([&] { return later_fired.load(); }));
    EXPECT_FALSE(fired);
}

TEST(TimerTest, DestroyingWithAPendingEventJoinsWithoutFiring) {
    std::atomic<bool> fired{false};
    const auto start = steady_clock::now();
    {
        Timer timer;
        timer.add(hours(1), [&](CppTime::timer_id) { fired = true; });
        timer.add(uint64_t{7200}, [&](CppTime::timer_id) { fired = true; });
    }
    // Far below the first event's delay: the destructor did not wait for it.
    // The worker is joined, so no handler can run after this point.
    EXPECT_LT(steady_clock::now() - start, testsupport::kWaitLimit);
    EXPECT_FALSE(fired);
}

}  // namespace
