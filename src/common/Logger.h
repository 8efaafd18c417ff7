#pragma once
// The program's one "ZNB" logger: a console sink and a private rotating file
// under <app dir>/log/. Every message begins "[{}] " with the logging
// function's name; the LOG_* macros below do that and test the level before
// any argument is formatted.
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AppLogger {
public:
    // The sinks the logger was built with: console, then the rotating file
    // (the file is missing when it could not be opened).
    std::vector<spdlog::sink_ptr> sinks;
    // The value last passed to SetLoggerLevel, unmapped; 2 after creation.
    std::atomic<int> level{2};
    // Output installed: 0 while building, 1 console + rotating file, else the
    // kind last passed to SetLoggerTarget.
    std::atomic<int> target{0};

    // A copy of the current logger (empty only while it is being built).
    // Costs one atomic load and one shared_ptr copy: every installed logger
    // stays in its own slot for the life of the process, so a slot never
    // changes once it is published.
    std::shared_ptr<spdlog::logger> Get() const {
        const auto* slot = current_.load(std::memory_order_acquire);
        return slot ? *slot : nullptr;
    }
    // The current logger without a copy (null only while it is being built).
    // Safe to keep for the life of the process for the same reason; the LOG_*
    // macros use it so that a call whose level is off changes no reference
    // count, a cache line every logging thread would otherwise share.
    spdlog::logger* Peek() const {
        const auto* slot = current_.load(std::memory_order_acquire);
        return slot ? slot->get() : nullptr;
    }

    // 0 trace .. 5 critical keep their level (and flush level); 6 silences the
    // log and keeps the flush level; anything else means info.
    void SetLoggerLevel(int requested);
    // 0 plain file, 1 rotating file, 2 daily file, 3 colour console, other
    // values a plain file; each alone, with spdlog's registry defaults.
    void SetLoggerTarget(int kind);

    // Publishes a new logger; the previous one stays valid for callers that
    // still hold it.
    void Install(std::shared_ptr<spdlog::logger> next);

private:
    std::atomic<const std::shared_ptr<spdlog::logger>*> current_{nullptr};
    std::mutex changeMutex_;  // serialises level and target changes
    std::vector<std::unique_ptr<const std::shared_ptr<spdlog::logger>>> slots_;
};

// Built on first use; never destroyed, so threads that outlive main can still
// log. A log file that cannot be opened leaves a console-only logger and one
// note on standard error.
AppLogger& GetLogger();
// "corvantis-hostline.log" in the self-hosted edition, else
// "corvantis-teamline.log".
std::string GetLogFileName();
// Path of the log file the logger was built with.
std::string GetLogFilePath();

#define ZNB_LOG_AT(lvl, fmtstr, ...)                                       \
    do {                                                                   \
        spdlog::logger* zl_logger_ = GetLogger().Peek();                   \
        if (zl_logger_ && zl_logger_->should_log(lvl))                     \
            zl_logger_->log(lvl, "[{}] " fmtstr, __func__, ##__VA_ARGS__); \
    } while (0)

// Lines under the name of the operation they belong to, also from helpers
// and lambdas (whose own function names say nothing).
#define NAMED_LOG(lvl, name, fmtstr, ...)                                  \
    do {                                                                   \
        spdlog::logger* named_logger_ = GetLogger().Peek();                \
        if (named_logger_ && named_logger_->should_log(lvl))               \
            named_logger_->log(lvl, "[{}] " fmtstr, name, ##__VA_ARGS__);  \
    } while (0)

#define LOG_TRACE(fmtstr, ...) ZNB_LOG_AT(spdlog::level::trace, fmtstr, ##__VA_ARGS__)
#define LOG_DEBUG(fmtstr, ...) ZNB_LOG_AT(spdlog::level::debug, fmtstr, ##__VA_ARGS__)
#define LOG_INFO(fmtstr, ...) ZNB_LOG_AT(spdlog::level::info, fmtstr, ##__VA_ARGS__)
#define LOG_WARN(fmtstr, ...) ZNB_LOG_AT(spdlog::level::warn, fmtstr, ##__VA_ARGS__)
#define LOG_ERROR(fmtstr, ...) ZNB_LOG_AT(spdlog::level::err, fmtstr, ##__VA_ARGS__)
