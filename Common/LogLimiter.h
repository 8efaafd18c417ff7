#pragma once
// Lines about what a peer does, which it may do at any rate: of each line
// the first few of an interval are written and the rest counted; the first
// line written after them says how many were left out. A flood of records
// then costs the log a few lines a second, not its whole rotation. Used by
// the program and the USB service alike.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

class LogLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr size_t kBurst = 20;
    static constexpr std::chrono::milliseconds kInterval{10000};

    explicit LogLimiter(size_t burst = kBurst, std::chrono::milliseconds interval = kInterval,
                        Clock clock = nullptr);

    // Whether this occurrence is written; `leftOut` then holds how many were
    // left out since the last one written.
    bool Allow(uint64_t& leftOut);

private:
    const size_t burst_;
    const std::chrono::milliseconds interval_;
    const Clock clock_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point start_{};
    bool started_ = false;
    size_t written_ = 0;
    uint64_t leftOut_ = 0;
};

// A line through `source` (a spdlog::logger*, null for none) limited at its
// call site, starting "[tag] " as the loggers' own macros do. The includer
// brings spdlog.
#define LOG_LIMITED_WITH(source, lvl, tag, fmtstr, ...)                                     \
    do {                                                                                    \
        spdlog::logger* ll_logger_ = (source);                                              \
        if (ll_logger_ && ll_logger_->should_log(lvl)) {                                    \
            static LogLimiter ll_limiter_;                                                  \
            uint64_t ll_left_ = 0;                                                          \
            if (ll_limiter_.Allow(ll_left_)) {                                              \
                if (ll_left_ == 0)                                                          \
                    ll_logger_->log(lvl, "[{}] " fmtstr, tag, ##__VA_ARGS__);               \
                else                                                                        \
                    ll_logger_->log(lvl, "[{}] " fmtstr " ({} more like it left out)", tag, \
                                    ##__VA_ARGS__, ll_left_);                               \
            }                                                                               \
        }                                                                                   \
    } while (0)
