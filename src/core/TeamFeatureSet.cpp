/*
 * Answers questions about single features from a JSON text that the caller passes in with each
 * call. The numeric id picks a key from the table, LookUp parses the text and hands back its
 * top-level object with that key, and the three queries differ only in what they read from it.
 * Nothing is cached, so each query that reaches LookUp with a valid id parses the whole text
 * again. A failed lookup is not reported as an error: the caller gets false or 0, the same as for
 * a feature that is switched off.
 */
#include "core/TeamFeatureSet.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <climits>

// The position is the feature's id, so id 2 reads "chat". Inserting, removing or reordering an
// entry would silently give later ids another key.
const std::array<const char*, kTeamFeatureCount> kTeamFeatureKeys = {
    "file_transfer",                  // 0
    "remote_print",                   // 1
    "chat",                           // 2
    "wake_on_lan",                    // 3
    "remote_reboot",                  // 4
    "audio",                          // 5
    "terminal_session",               // 6
    "multi_monitor",                  // 7
    "share_screen",                   // 8
    "off_session_chat",               // 9
    "command_prompt",                 // 10
    "off_session_file",               // 11
    "true_multi_monitor",             // 12
    "premier_pack",                   // 13
    "session_recording",              // 14
    "multi_session",                  // 15
    "access_schedule",                // 16
    "remote_mic",                     // 17
    "device_redirect",                // 18
    "viewonly",                       // 19
    "customized_token_access",        // 20
    "session_note",                   // 21
    "conn_fps",                       // 22
    "video_profile",                  // 23
    "video_codec",                    // 24
    "performance_relay",              // 25
    "performance_stun",               // 26
    "annotation",                     // 27
    "watermark",                      // 28
    "rdp_computer",                   // 29
    "voice_call",                     // 30
    "audio_quality",                  // 31
    "performance_profile",            // 32
    "performance_h265",               // 33
    "performance_fps",                // 34
    "wacom_bridge",                   // 35
    "update_service",                 // 36
    "ssh_computer",                   // 37
    "qap_multi_monitor",              // 38
    "qap_share_screen",               // 39
    "qap_mobile_device",              // 40
    "qap_reboot",                     // 41
    "qap_true_multi_monitor",         // 42
    "qap_session_recording",          // 43
    "qap_multi_session",              // 44
    "qap_viewonly",                   // 45
    "qap_session_note",               // 46
    "qap_annotation",                 // 47
    "qap_watermark",                  // 48
    "qap_service_desk",               // 49
    "qap_conn_fps",                   // 50
    "qap_video_profile",              // 51
    "qap_video_codec",                // 52
    "qap_performance_relay",          // 53
    "qap_performance_stun",           // 54
    "qap_voice_call",                 // 55
    "qap_audio_quality",              // 56
    "qap_performance_profile",        // 57
    "qap_performance_h265",           // 58
    "qap_performance_fps",            // 59
    "qap_service_desk_premium_tool",  // 60
};

namespace {

// The feature's value; false when the id names no key or the text holds no
// non-empty JSON object. The text's bytes are taken as Latin-1 and parsed in
// their UTF-8 form: keys, numbers and booleans are ASCII, so only other text
// values change.
bool LookUp(int id, const std::string& featureJson, QJsonObject& object, QLatin1String& key) {
    // Must come before the table is indexed below; negative ids from all three queries are stopped
    // here.
    if (id < 0 || id >= kTeamFeatureCount)
        return false;
    // QString::fromLatin1 takes an int length, and a larger size would not survive the cast.
    if (featureJson.size() > static_cast<size_t>(INT_MAX))
        return false;
    QJsonParseError error{};
    // The parser expects UTF-8, where a lone byte such as 0xE9 is invalid; converted, it becomes
    // the two bytes C3 A9 and the rest of the object stays readable.
    const QJsonDocument doc = QJsonDocument::fromJson(
        QString::fromLatin1(featureJson.data(), static_cast<int>(featureJson.size())).toUtf8(),
        &error);
    // Empty text ends here as a parse error, and a valid array such as [1] because it is not an
    // object.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    object = doc.object();
    if (object.isEmpty())
        return false;
    // Refers to the table's string literal without copying it, so the key stays valid after the
    // return.
    key = QLatin1String(kTeamFeatureKeys[static_cast<size_t>(id)]);
    return true;
}

}  // namespace

bool TeamFeatureSet::GetFeatureBool(int id, const std::string& featureJson) const {
    QJsonObject object;
    QLatin1String key("");
    if (!LookUp(id, featureJson, object, key))
        return false;
    // Only a JSON true counts: a missing key, the number 1 or the string "true" all give false.
    return object.value(key).toBool(false);
}

int TeamFeatureSet::GetFeatureInt(int id, const std::string& featureJson) const {
    QJsonObject object;
    QLatin1String key("");
    if (!LookUp(id, featureJson, object, key))
        return 0;
    // A value that is not a whole number in int range gives 0, so 30 is returned as 30 but 2.5 or
    // "30" as 0.
    return object.value(key).toInt(0);
}

bool TeamFeatureSet::HasFeature(int id, const std::string& featureJson) const {
    // Ids past the table count as present whatever the text holds, even when it is empty. This has
    // to precede LookUp, which would turn them down.
    if (id >= kTeamFeatureCount)
        return true;
    QJsonObject object;
    QLatin1String key("");
    if (!LookUp(id, featureJson, object, key))
        return false;
    // Tests for the key alone: a feature listed with the value false is still present here, while
    // GetFeatureBool gives false for it.
    return object.contains(key);
}
