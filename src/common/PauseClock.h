#pragma once
// The clock of the pauses between attempts (the push channel's connect
// retries and its restart wait): a pause ends when its length has passed, or
// at once when what it waits for holds, so a stop never waits a pause out.
// The program's pauses run on the steady clock; a test hands in a clock of
// its own and decides when each pause ends, so no test races the length of
// a pause on a slow machine.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class IPauseClock {
public:
    virtual ~IPauseClock() = default;
    // Waits on cv (lock held) until done() holds or ms have passed on this
    // clock; returns done(). Whoever makes done() true notifies cv after
    // taking the lock's mutex.
    virtual bool Pause(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int ms,
                       const std::function<bool()>& done) = 0;
};

// The condition variable's own timed wait on the steady clock.
std::shared_ptr<IPauseClock> SteadyPauseClock();
