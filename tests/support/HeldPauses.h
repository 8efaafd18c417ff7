#pragma once
// A pause clock whose pauses end when the test says: each pause waits until
// the test releases it or what it waits for holds (a stop), however long it
// was asked to be. A test that hands it to the code under test never races
// the length of a pause, and it records the length each pause asked for.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <vector>

#include "Wait.h"
#include "common/PauseClock.h"

namespace testsupport {

class HeldPauses : public IPauseClock {
public:
    bool Pause(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int ms,
               const std::function<bool()>& done) override {
        // The caller's mutex is never held together with this clock's own
        // here, so Release may take the caller's mutex under its own.
        lock.unlock();
        size_t index = 0;
        std::list<Waiter>::iterator me;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            index = lengths_.size();
            lengths_.push_back(ms);
            me = waiters_.insert(waiters_.end(), Waiter{lock.mutex(), &cv});
        }
        began_.notify_all();
        lock.lock();
        cv.wait(lock, [&] { return done() || index < released_.load(); });
        lock.unlock();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            waiters_.erase(me);
        }
        lock.lock();
        return done();
    }

    // Waits (the shared limit) until `count` pauses have begun. It serves no
    // events: a thread whose events lead to the pause waits with Lengths.
    bool WaitForPauses(size_t count) {
        std::unique_lock<std::mutex> guard(mutex_);
        return began_.wait_for(guard, kWaitLimit, [&] { return lengths_.size() >= count; });
    }
    // The first `count` pauses end, those begun and those still to come;
    // later ones wait. Without a count every pause ends at once.
    void Release(size_t count = std::numeric_limits<size_t>::max()) {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = count;
        for (const Waiter& w : waiters_) {
            // Taken so that a pause between its check and its wait is not
            // missed.
            { std::lock_guard<std::mutex> caller(*w.mutex); }
            w.cv->notify_all();
        }
    }
    // The length each pause asked for, in order.
    std::vector<int> Lengths() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lengths_;
    }

private:
    struct Waiter {
        std::mutex* mutex;
        std::condition_variable* cv;
    };
    std::mutex mutex_;
    std::condition_variable began_;
    std::vector<int> lengths_;
    std::list<Waiter> waiters_;
    std::atomic<size_t> released_{0};
};

}  // namespace testsupport
