#pragma once
// The program's LOG_* lines that a peer's records trigger, each limited at
// its call site (Common/LogLimiter.h says how).
#include "Common/LogLimiter.h"
#include "common/Logger.h"

#define LOG_LIMITED(lvl, fmtstr, ...) \
    LOG_LIMITED_WITH(GetLogger().Peek(), lvl, __func__, fmtstr, ##__VA_ARGS__)

#define LOG_LIMITED_INFO(fmtstr, ...) LOG_LIMITED(spdlog::level::info, fmtstr, ##__VA_ARGS__)
#define LOG_LIMITED_WARN(fmtstr, ...) LOG_LIMITED(spdlog::level::warn, fmtstr, ##__VA_ARGS__)
#define LOG_LIMITED_ERROR(fmtstr, ...) LOG_LIMITED(spdlog::level::err, fmtstr, ##__VA_ARGS__)
