/*
 * Keeps one spdlog logger in the spdlog registry and finds it there by name on each call, so no
 * pointer to it is stored here. SetSink() has to run first; until it succeeds Get() gives null and
 * SetLevel() does nothing. Failures inside spdlog end up in ErrHandler(), which writes to standard
 * error and, where it can, to the logger.
 */
#include "Common/Logger.h"

#include <execinfo.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr const char* kLoggerNames[] = {"OBJ"};
constexpr const char* kPattern = "[%x %T] [%n.%L]:%v";
constexpr size_t kRotateBytes = 1048576;
constexpr size_t kRotateFiles = 100;

const char* NameOf(Logger::ID id) {
    return kLoggerNames[id == Logger::OBJ ? 0 : 0];
}

}  // namespace

const char* const Logger::SINK_NAMES[3] = {"ROTATING", "SYSLOG", "STDOUT"};

spdlog::logger* Logger::Get(ID id) {
    return spdlog::get(NameOf(id)).get();
}

void Logger::SetSink(ID id, SINK sink, const std::string& log_path) {
    const char* name = NameOf(id);
    if (auto old = spdlog::get(name)) {
        const int index = sink == SYSLOG ? 1 : sink == STDOUT ? 2 : 0;
        old->critical("Logger {} SetSink to {}", old->name(), SINK_NAMES[index]);
        // The name must be free before the new logger is made: spdlog throws when a name is
        // registered twice. If making the new one fails, no logger is left.
        spdlog::drop(name);
    }
    std::shared_ptr<spdlog::logger> logger;
    try {
        if (sink == SYSLOG) {
            logger = spdlog::syslog_logger_mt(name, "", 0, LOG_USER);
        } else if (sink == STDOUT) {
            logger = spdlog::stdout_color_mt(name, spdlog::color_mode::automatic);
        } else {
            // One current file plus up to 100 rotated ones of 1 MiB each, so about 101 MiB at
            // most; false keeps appending to the existing file at start.
            logger = spdlog::rotating_logger_mt(name, log_path, kRotateBytes, kRotateFiles, false);
        }
    } catch (const spdlog::spdlog_ex& ex) {
        // A log file that cannot be opened leaves the service without a log;
        // it must not end the process.
        ErrHandler(ex.what());
        return;
    }
    logger->set_pattern(kPattern);
    // Flush level equals log level, so each message that passes the filter is flushed at once.
    logger->flush_on(logger->level());
    logger->set_error_handler([](const std::string& msg) { Logger::ErrHandler(msg); });
}

void Logger::SetLevel(ID id, unsigned level) {
    auto logger = spdlog::get(NameOf(id));
    if (!logger || level > 6)
        return;
    const auto new_level = static_cast<spdlog::level::level_enum>(level);
    const auto old_level = logger->level();
    if (new_level == old_level)
        return;
    // Written under the old level: going from 2 to 6 (off) still leaves this line, going from 6 to
    // 2 does not.
    logger->critical("Logger {} set level from {} to {}", logger->name(),
                     spdlog::level::to_string_view(old_level),
                     spdlog::level::to_string_view(new_level));
    logger->set_level(new_level);
    logger->flush_on(new_level);
}

void Logger::ErrHandler(const std::string& err_msg) {
    std::fprintf(stderr, "SPDLOG ERR: \"%s\"\n", err_msg.c_str());
    // A logger that keeps failing would call this handler again from the
    // lines below; inside the handler only standard error is written.
    static thread_local bool in_handler = false;
    const bool nested = in_handler;
    spdlog::logger* logger = nested ? nullptr : Get(OBJ);
    in_handler = true;
    // Only the outermost call clears the flag, on the early return below as well.
    struct Reset {
        bool nested;
        ~Reset() {
            if (!nested)
                in_handler = false;
        }
    } reset{nested};
    if (logger)
        logger->error("[{}] SPDLOG ERR: {}", "ErrHandler", err_msg);
    void* frames[100];
    const int count = backtrace(frames, 100);
    char** symbols = backtrace_symbols(frames, count);
    if (!symbols)
        return;
    for (int i = 0; i < count; ++i) {
        std::fprintf(stderr, "  [%d] %s\n", i, symbols[i]);
        if (logger)
            logger->error("[{}]   [{}] {}", "ErrHandler", i, symbols[i]);
    }
    // The strings lie in the same block as the array, so one free() releases all.
    std::free(symbols);
}
