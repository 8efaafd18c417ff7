/*
 * Grants up to burst_ calls per interval and counts the refusals, under one mutex so that threads
 * share the same tally.
 */
#include "Common/LogLimiter.h"

LogLimiter::LogLimiter(size_t burst, std::chrono::milliseconds interval, Clock clock)
    : burst_(burst),
      interval_(interval),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool LogLimiter::Allow(uint64_t& leftOut) {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || now - start_ >= interval_) {
        started_ = true;
        start_ = now;
        written_ = 0;
    }
    if (written_ >= burst_) {
        ++leftOut_;
        leftOut = 0;
        return false;
    }
    ++written_;
    // The count survives a new interval; only a granted call hands it over and clears it.
    leftOut = leftOut_;
    leftOut_ = 0;
    return true;
}
