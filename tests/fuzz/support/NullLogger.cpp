// The program's logger for fuzz targets: built but without sinks, so a
// parser's log calls format every message (at trace) without pulling in the
// settings and the GUI.
#include "common/Logger.h"

void AppLogger::SetLoggerLevel(int) {}
void AppLogger::SetLoggerTarget(int) {}

void AppLogger::Install(std::shared_ptr<spdlog::logger> next) {
    std::lock_guard<std::mutex> lock(changeMutex_);
    slots_.push_back(std::make_unique<const std::shared_ptr<spdlog::logger>>(std::move(next)));
    current_.store(slots_.back().get(), std::memory_order_release);
}

AppLogger& GetLogger() {
    static AppLogger* holder = [] {
        auto* h = new AppLogger();
        auto logger = std::make_shared<spdlog::logger>("ZNB");
        logger->set_level(spdlog::level::trace);
        h->Install(logger);
        return h;
    }();
    return *holder;
}

std::string GetLogFileName() {
    return "fuzz.log";
}
std::string GetLogFilePath() {
    return {};
}
