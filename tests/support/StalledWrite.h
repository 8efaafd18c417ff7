#pragma once
// A write to a party that has stopped reading, for a double to make: Hold
// waits until the test lets it go. As a stalled peer gives up only after
// seconds, it waits three seconds at most, so a step that waits for the
// write shows as a gap of that length in the GUI heartbeat rather than
// hanging the test.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Wait.h"

namespace testsupport {

class StalledWrite {
public:
    // The double's write: returns once released (or after three seconds).
    void Hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(3), [this] { return released_; });
    }
    // Waits (the shared limit) until a write is held.
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [this] { return held_; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

}  // namespace testsupport
