/*
 * Tests whether a JSON object holds a key and logs a miss when trace logging is on.
 */
#include "common/JsonParserHelper.h"

#include "common/Logger.h"

bool JsonParserHelper::GetValue(const QJsonObject& object, const std::string& key) {
    if (object.contains(QString::fromStdString(key)))
        return true;
    // Without a logger the miss stays silent.
    if (auto logger = GetLogger().Get(); logger && logger->should_log(spdlog::level::trace))
        logger->trace("[{}:{}] Failed to find {}", "src/common/JsonParserHelper", __LINE__, key);
    return false;
}
