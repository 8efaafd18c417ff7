#pragma once
// The one way tests wait for a condition, with the one limit every suite
// shares. The limit is generous on purpose: a loaded two-core machine or a
// sanitizer build runs many times slower than a developer's desk, and a test
// that passes never waits it out, so a generous limit costs nothing.
#include <chrono>
#include <cstdint>
#include <functional>

namespace testsupport {

constexpr int kWaitLimitMs = 30000;
constexpr std::chrono::milliseconds kWaitLimit{kWaitLimitMs};

// Checks `done` until it holds or `limit` has passed; returns whether it held.
// Between checks it runs `between` (pumping an event loop, say) or, without
// one, sleeps a millisecond.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit,
             const std::function<void()>& between = {});

inline bool WaitFor(const std::function<bool()>& done, int limitMs,
                    const std::function<void()>& between = {}) {
    return WaitFor(done, std::chrono::milliseconds(limitMs), between);
}

// For a condition a long flow reaches step by step (a flood's
// acknowledgements, say): waits while `progress`, a figure each step makes
// grow, keeps moving, and gives up only after `limit` without a step. A slow
// machine that still moves is waited for; a stuck flow fails as soon as
// with WaitFor.
bool WaitWhileMoving(const std::function<bool()>& done, const std::function<int64_t()>& progress,
                     std::chrono::milliseconds limit = kWaitLimit, const std::function<void()>& between = {});

}  // namespace testsupport
