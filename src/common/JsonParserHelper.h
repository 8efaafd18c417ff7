#pragma once
// The presence test every JSON reader runs before it reads a key.
#include <QJsonObject>
#include <string>

class JsonParserHelper {
public:
    // True when the object holds the key (a null value counts). A missing key
    // is logged at trace level and gives false.
    static bool GetValue(const QJsonObject& object, const std::string& key);
};
