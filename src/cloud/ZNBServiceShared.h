#pragma once
// What the parts of the service client (ZNBService_*.cpp) share, kept once.
#include <QJsonObject>

#include "common/JsonParserHelper.h"

namespace znbshared {

// The text a caller shows when a reply names no error of its own.
inline constexpr char kUnexpectedError[] = "Unexpected error";
// The version the service is told this client has.
inline constexpr char kClientVersion[] = TEAMLINE_VERSION;

// Whether the reply object has the key with a usable value.
inline bool Has(const QJsonObject& object, const char* key) {
    return JsonParserHelper::GetValue(object, key);
}

}  // namespace znbshared
