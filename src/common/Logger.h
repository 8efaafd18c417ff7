#pragma once
// The program's one "ZNB" logger: a console sink and a private rotating file
// under <app dir>/log/. Every message begins "[{}] " with the logging
// function's name; the LOG_* macros below do that and test the level before
// any argument is formatted.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

struct AppLogger {
    std::shared_ptr<spdlog::logger> logger;
    std::vector<spdlog::sink_ptr> sinks;
    int level = 2;
    int target = 0;

    // A copy of the current logger, safe against a concurrent SetLoggerTarget.
    std::shared_ptr<spdlog::logger> Get() const;
    void SetLoggerLevel(int level);
    void SetLoggerTarget(int kind);
};

// Built on first use; never destroyed, so threads that outlive main can still
// log. A log file that cannot be opened leaves a console-only logger.
AppLogger& GetLogger();
std::string GetLogFileName();
// Path of the log file the logger was built with.
std::string GetLogFilePath();

#define ZNB_LOG_AT(lvl, fmtstr, ...)                                         \
    do {                                                                     \
        auto zl_logger_ = GetLogger().Get();                                 \
        if (zl_logger_ && zl_logger_->should_log(lvl))                       \
            zl_logger_->log(lvl, "[{}] " fmtstr, __func__, ##__VA_ARGS__);   \
    } while (0)

#define LOG_TRACE(fmtstr, ...) ZNB_LOG_AT(spdlog::level::trace, fmtstr, ##__VA_ARGS__)
#define LOG_DEBUG(fmtstr, ...) ZNB_LOG_AT(spdlog::level::debug, fmtstr, ##__VA_ARGS__)
#define LOG_INFO(fmtstr, ...) ZNB_LOG_AT(spdlog::level::info, fmtstr, ##__VA_ARGS__)
#define LOG_WARN(fmtstr, ...) ZNB_LOG_AT(spdlog::level::warn, fmtstr, ##__VA_ARGS__)
#define LOG_ERROR(fmtstr, ...) ZNB_LOG_AT(spdlog::level::err, fmtstr, ##__VA_ARGS__)
