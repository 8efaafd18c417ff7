/*
 * Polls a condition on the calling thread against a steady-clock deadline, so a change of the wall
 * clock cannot shorten or stretch a wait. Both loops test the condition before they look at the
 * time, so even a zero limit checks it.
 */
#include "Wait.h"

#include <thread>

namespace testsupport {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
             const std::function<void()>& between) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return done();
        if (between)
            between();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool WaitWhileMoving(const std::function<bool()>& done, const std::function<int64_t()>& progress,
                     std::chrono::milliseconds limit, const std::function<void()>& between) {
    int64_t last = progress();
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        const auto now = std::chrono::steady_clock::now();
        const int64_t seen = progress();
        if (seen != last) {
            last = seen;
            // Each step restarts the full limit: with 100 ms, steps seen at 80 and 160 move the
            // end to 180 and then 260.
            end = now + limit;
        } else if (now >= end) {
            return done();
        }
        if (between)
            between();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace testsupport
