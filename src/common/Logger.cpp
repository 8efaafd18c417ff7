#include "common/Logger.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>

#include <cstdio>

#include "Common/FileMode.h"
#include "common/AppDir.h"
#include "common/Constants.h"

namespace {

constexpr size_t kMaxFileSize = 1048576;
constexpr size_t kMaxFiles = 100;
const char kPattern[] = "[%x %T] [%n.%L]:%v";

std::mutex g_pathMutex;
std::string g_logFilePath;

// Log files may hold account names and host names: private to the user,
// without touching the process's file-creation mask (it is process-wide and
// other threads may be creating files meanwhile).
spdlog::file_event_handlers PrivateFileHandlers() {
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        if (file)
            fchmod(fileno(file), 0600);
    };
    return handlers;
}

// The console and the file get the same bytes for a line, but spdlog has
// each sink format the line itself. The console's formatter keeps the line
// it made, on the logging thread, and the file's formatter, called next for
// the same message, copies it instead of formatting it again. A message the
// console did not format (another logger, a sink of its own) is formatted
// as usual.
//
// A thread may still log after its thread-local objects are gone: the main
// thread's exit handlers run after them (the session reaper's shutdown logs
// its joins), so the kept line says when it has gone and is never touched
// after that; such lines are formatted by each sink.
thread_local bool t_keptLineGone = false;
struct KeptLine {
    ~KeptLine() { t_keptLineGone = true; }
    const spdlog::details::log_msg* msg = nullptr;
    spdlog::log_clock::time_point time;
    const char* payload = nullptr;
    size_t payloadSize = 0;
    spdlog::memory_buf_t bytes;
};
thread_local KeptLine t_keptLine;

class SharedLineFormatter final : public spdlog::formatter {
public:
    explicit SharedLineFormatter(bool keeps)
        : keeps_(keeps), pattern_(kPattern, spdlog::pattern_time_type::local) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        if (t_keptLineGone) {
            pattern_.format(msg, dest);
            return;
        }
        KeptLine& kept = t_keptLine;
        if (!keeps_) {
            if (kept.msg == &msg && kept.time == msg.time && kept.payload == msg.payload.data() &&
                kept.payloadSize == msg.payload.size()) {
                kept.msg = nullptr;
                dest.append(kept.bytes.data(), kept.bytes.data() + kept.bytes.size());
                return;
            }
            pattern_.format(msg, dest);
            return;
        }
        const size_t start = dest.size();
        pattern_.format(msg, dest);
        kept.bytes.clear();
        kept.bytes.append(dest.data() + start, dest.data() + dest.size());
        kept.msg = &msg;
        kept.time = msg.time;
        kept.payload = msg.payload.data();
        kept.payloadSize = msg.payload.size();
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<SharedLineFormatter>(keeps_);
    }

private:
    const bool keeps_;
    spdlog::pattern_formatter pattern_;
};

// Gives the console and file sinks of the holder, when they are the first
// two of the logger, the pattern through formatters that share each line.
void ShareLineFormatting(const AppLogger& holder, spdlog::logger& logger) {
    const auto& sinks = logger.sinks();
    if (holder.sinks.size() != 2 || sinks.size() < 2 || sinks[0] != holder.sinks[0] ||
        sinks[1] != holder.sinks[1])
        return;
    sinks[0]->set_formatter(std::make_unique<SharedLineFormatter>(true));
    sinks[1]->set_formatter(std::make_unique<SharedLineFormatter>(false));
}

std::string LogDirOf(const std::string& path) {
    return path.substr(0, path.find_last_of('/'));
}

void CreateLogger(AppLogger& holder) {
    holder.level = 2;
    holder.target = 0;
    holder.sinks.clear();

    // Before the start-up sets the folder (tests, early callers) the folder
    // decision gives the same place the settings use.
    std::string appDir = GetAppDir();
    if (appDir.empty())
        appDir = DefaultAppDir();
    const std::string dir = appDir + "/log";
    const std::string path = dir + "/" + GetLogFileName();
    {
        std::lock_guard<std::mutex> lock(g_pathMutex);
        g_logFilePath = path;
    }

    // The locking sink keeps concurrent console lines whole.
    holder.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    try {
        if (!qxcommon::EnsurePrivateDir(dir))
            throw spdlog::spdlog_ex("cannot make the private log folder " + dir);
        holder.sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            path, kMaxFileSize, kMaxFiles, false, PrivateFileHandlers()));
    } catch (const std::exception& e) {
        // Logging must never stop the program: keep the console alone.
        std::fprintf(stderr, "ZNB logger: log file unavailable, logging to the console only: %s\n",
                     e.what());
    }

    holder.target = 1;
    holder.level = 2;
    auto logger =
        std::make_shared<spdlog::logger>(kLoggerName, holder.sinks.begin(), holder.sinks.end());
    logger->set_pattern(kPattern, spdlog::pattern_time_type::local);
    ShareLineFormatting(holder, *logger);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    spdlog::drop(kLoggerName);
    spdlog::register_logger(logger);
    holder.Install(std::move(logger));
}

}  // namespace

void AppLogger::Install(std::shared_ptr<spdlog::logger> next) {
    std::lock_guard<std::mutex> lock(changeMutex_);
    slots_.push_back(std::make_unique<const std::shared_ptr<spdlog::logger>>(std::move(next)));
    current_.store(slots_.back().get(), std::memory_order_release);
}

void AppLogger::SetLoggerLevel(int requested) {
    auto current = Get();
    if (!current)
        return;
    std::lock_guard<std::mutex> lock(changeMutex_);
    if (current->should_log(spdlog::level::debug))
        current->debug("SetLoggerLevel:{}", requested);
    if (requested == 6) {
        current->set_level(spdlog::level::off);
    } else {
        const bool kept =
            requested == 0 || requested == 1 || requested == 3 || requested == 4 || requested == 5;
        const auto lvl = static_cast<spdlog::level::level_enum>(kept ? requested : 2);
        current->set_level(lvl);
        current->flush_on(lvl);
    }
    current->set_pattern(kPattern, spdlog::pattern_time_type::local);
    ShareLineFormatting(*this, *current);
    level = requested;
}

void AppLogger::SetLoggerTarget(int kind) {
    if (kind == target)
        return;
    if (auto current = Get(); current && current->should_log(spdlog::level::debug))
        current->debug("SetLoggerTarget:{}", kind);
    const std::string path = GetLogFilePath();
    std::shared_ptr<spdlog::logger> next;
    try {
        if (kind != 3 && !qxcommon::EnsurePrivateDir(LogDirOf(path)))
            throw spdlog::spdlog_ex("cannot make the private log folder " + LogDirOf(path));
        spdlog::sink_ptr sink;
        switch (kind) {
            case 1:
                sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                    path, kMaxFileSize, kMaxFiles, false, PrivateFileHandlers());
                break;
            case 2:
                sink = std::make_shared<spdlog::sinks::daily_file_sink_mt>(path, 0, 0, false, 0,
                                                                           PrivateFileHandlers());
                break;
            case 3:
                sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
                break;
            default:
                sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false,
                                                                           PrivateFileHandlers());
                break;
        }
        next = std::make_shared<spdlog::logger>(kLoggerName, std::move(sink));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ZNB logger: cannot switch to output %d: %s\n", kind, e.what());
        return;
    }
    spdlog::drop_all();
    spdlog::initialize_logger(next);  // the registry's pattern and levels; registers it
    Install(std::move(next));
    target = kind;
}

AppLogger& GetLogger() {
    // Made once and never destroyed: detached or late threads may still log
    // while the process exits; main() flushes with spdlog::shutdown().
    static AppLogger* holder = [] {
        auto* h = new AppLogger();
        CreateLogger(*h);
        return h;
    }();
    return *holder;
}

std::string GetLogFileName() {
    return IsHostline() ? "corvantis-hostline.log" : "corvantis-teamline.log";
}

std::string GetLogFilePath() {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    return g_logFilePath;
}
