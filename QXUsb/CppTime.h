#pragma once
// Delayed and periodic callbacks on one worker thread of the timer's own.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace CppTime {

using timer_id = std::size_t;
using clock = std::chrono::steady_clock;
using timestamp = std::chrono::time_point<clock, std::chrono::nanoseconds>;
using duration = std::chrono::microseconds;
using handler_t = std::function<void(timer_id)>;

// Never handed out: callers use it for "no timer".
constexpr timer_id kNoTimer = static_cast<timer_id>(-1);

namespace detail {

struct Event {
    timer_id id = 0;
    timestamp start;
    duration period{0};
    handler_t handler;
    bool valid = false;
};

struct Time_event {
    timestamp next;
    timer_id ref;
};

inline bool operator<(const Time_event& l, const Time_event& r) {
    return l.next < r.next;
}

}  // namespace detail

class Timer {
public:
    Timer();
    // Stops and joins the worker; pending events never fire. Must not run on
    // the worker thread.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Runs handler after when, then every period when period is not zero.
    timer_id add(duration when, handler_t handler, duration period = duration::zero());
    // The same with the delay in whole seconds.
    timer_id add(std::uint64_t when_seconds, handler_t handler, duration period = duration::zero());

    // Cancels the event's pending firing. True for any id this timer gave
    // (pending or not); false for ids it does not hold and for kNoTimer.
    bool remove(timer_id id);

private:
    void run();

    std::mutex m;
    std::condition_variable cond;
    std::thread worker;
    bool done = false;
    std::map<timer_id, detail::Event> events;
    std::multiset<detail::Time_event> time_events;
    timer_id id_allocated = 0;
    bool any_allocated = false;
};

}  // namespace CppTime
