#pragma once
// Logging façade of the USB service (and of the shared socket code): one
// spdlog logger registered as "OBJ". Components fetch it for every message
// and write nothing while it does not exist.
#include <spdlog/spdlog.h>

#include <string>

#include "Common/LogLimiter.h"

class Logger {
public:
    enum ID { OBJ = 0 };
    enum SINK { ROTATING = 0, SYSLOG = 1, STDOUT = 2 };
    static const char* const SINK_NAMES[3];

    // Non-owning: the spdlog registry keeps the logger alive. Null when no
    // logger is registered.
    static spdlog::logger* Get(ID id);

    // Replaces the logger by a new one on the given target. Runs during
    // start-up only, before other threads hold the old pointer.
    static void SetSink(ID id, SINK sink, const std::string& log_path);

    // Changes level and flush level; levels above 6 and the level already in
    // force change nothing.
    static void SetLevel(ID id, unsigned level);

    // Installed on every logger made here; spdlog calls it when formatting or
    // writing a message fails.
    static void ErrHandler(const std::string& err_msg);
};

// Every message begins with "[<tag>] ". QXLOG_* use the calling function's
// name as the tag (do not use them inside lambdas); QXLOG_TAG_* take it.
#define QXLOG_TAG_AT(lvl, tag, fmtstr, ...)                               \
    do {                                                                  \
        if (spdlog::logger* qxlog_logger_ = ::Logger::Get(::Logger::OBJ)) \
            qxlog_logger_->log(lvl, "[{}] " fmtstr, tag, ##__VA_ARGS__);  \
    } while (0)

#define QXLOG_TRACE(fmtstr, ...) QXLOG_TAG_AT(spdlog::level::trace, __func__, fmtstr, ##__VA_ARGS__)
#define QXLOG_DEBUG(fmtstr, ...) QXLOG_TAG_AT(spdlog::level::debug, __func__, fmtstr, ##__VA_ARGS__)
#define QXLOG_INFO(fmtstr, ...) QXLOG_TAG_AT(spdlog::level::info, __func__, fmtstr, ##__VA_ARGS__)
#define QXLOG_WARN(fmtstr, ...) QXLOG_TAG_AT(spdlog::level::warn, __func__, fmtstr, ##__VA_ARGS__)
#define QXLOG_ERROR(fmtstr, ...) QXLOG_TAG_AT(spdlog::level::err, __func__, fmtstr, ##__VA_ARGS__)

#define QXLOG_TAG_DEBUG(tag, fmtstr, ...) \
    QXLOG_TAG_AT(spdlog::level::debug, tag, fmtstr, ##__VA_ARGS__)
#define QXLOG_TAG_INFO(tag, fmtstr, ...) \
    QXLOG_TAG_AT(spdlog::level::info, tag, fmtstr, ##__VA_ARGS__)
#define QXLOG_TAG_WARN(tag, fmtstr, ...) \
    QXLOG_TAG_AT(spdlog::level::warn, tag, fmtstr, ##__VA_ARGS__)
#define QXLOG_TAG_ERROR(tag, fmtstr, ...) \
    QXLOG_TAG_AT(spdlog::level::err, tag, fmtstr, ##__VA_ARGS__)

// The service's lines that a client's packets trigger, each limited at its
// call site.
#define QXLOG_LIMITED_TAG_DEBUG(tag, fmtstr, ...) \
    LOG_LIMITED_WITH(::Logger::Get(::Logger::OBJ), spdlog::level::debug, tag, fmtstr, ##__VA_ARGS__)
#define QXLOG_LIMITED_TAG_INFO(tag, fmtstr, ...) \
    LOG_LIMITED_WITH(::Logger::Get(::Logger::OBJ), spdlog::level::info, tag, fmtstr, ##__VA_ARGS__)
#define QXLOG_LIMITED_TAG_WARN(tag, fmtstr, ...) \
    LOG_LIMITED_WITH(::Logger::Get(::Logger::OBJ), spdlog::level::warn, tag, fmtstr, ##__VA_ARGS__)
#define QXLOG_LIMITED_TAG_ERROR(tag, fmtstr, ...) \
    LOG_LIMITED_WITH(::Logger::Get(::Logger::OBJ), spdlog::level::err, tag, fmtstr, ##__VA_ARGS__)

