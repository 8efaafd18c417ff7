/*
 * Answers policy questions by item number. The three Parse methods differ only in group name and
 * table; LookUp finds the group, maps the number to a key and reads the value. Merged stands
 * apart: it is static and builds a new object from two policies.
 */
#include "common/PolicyQxcInfo.h"

#include <QString>

namespace {

bool GroupOf(const QJsonObject& policy, const char* name, QJsonObject& group) {
    // A missing key reads as undefined, so an absent group and one that is not an object fail
    // alike.
    const QJsonValue v = policy.value(QLatin1String(name));
    if (!v.isObject())
        return false;
    group = v.toObject();
    return true;
}

// One item of a group: its number, its key, and whether it sits in the
// group's "conn_bubble" object.
struct Item {
    int number;
    const char* key;
    bool inBubble;
};

// Numbers count only within their own table: 4 is "save_credential" under security but
// "audio_quality" under features.
const Item kUiItems[] = {{0, "show_os_logon", false},         {1, "show_remote_bubble", true},
                         {2, "show_file_bubble", true},       {3, "show_cmpt_bubble", true},
                         {7, "access_computer_notes", false}, {11, "qap_invitation_link", false}};
const Item kSecurityItems[] = {{4, "save_credential", false},
                               {5, "save_security_code", false},
                               {6, "anti_screen_capture", false}};
const Item kFeatureItems[] = {{0, "share_screen", false},
                              {4, "audio_quality", false},
                              {6, "quic", false},
                              {7, "qap_quic", false}};

template <size_t N>
bool LookUp(const QJsonObject& policy, const char* groupName, const Item (&items)[N], int number,
            QJsonValue& value) {
    QJsonObject group;
    if (!GroupOf(policy, groupName, group))
        return false;
    const Item* item = nullptr;
    for (const Item& candidate : items)
        if (candidate.number == number)
            item = &candidate;
    if (!item)
        return false;
    // Source and target are the same object; GroupOf copies the inner value out before assigning,
    // so the group is replaced by its "conn_bubble".
    if (item->inBubble && !GroupOf(group, "conn_bubble", group))
        return false;
    value = group.value(QLatin1String(item->key));
    // A missing key reads as undefined; callers see it as null.
    if (value.isUndefined())
        value = QJsonValue(QJsonValue::Null);
    return true;
}

}  // namespace

QJsonObject PolicyQxcInfo::Merged(const QJsonObject& stored, const QJsonObject& update) {
    QJsonObject out = stored;
    for (auto it = update.constBegin(); it != update.constEnd(); ++it) {
        const QJsonValue old = out.value(it.key());
        if (old.isObject() && it.value().isObject()) {
            // Stored {"a":{"x":1,"y":2}} with update {"a":{"x":3}} gives {"a":{"x":3,"y":2}}.
            out.insert(it.key(), Merged(old.toObject(), it.value().toObject()));
        } else {
            // Arrays are replaced whole, and a null in the update is stored as null rather than
            // removing the key.
            out.insert(it.key(), it.value());
        }
    }
    return out;
}

bool PolicyQxcInfo::ParseUiControl(int item, QJsonValue& value) const {
    return LookUp(policy_, "ui_control", kUiItems, item, value);
}

bool PolicyQxcInfo::ParseSecurityControl(int item, QJsonValue& value) const {
    return LookUp(policy_, "security_control", kSecurityItems, item, value);
}

bool PolicyQxcInfo::ParseFeatureControl(int item, QJsonValue& value) const {
    return LookUp(policy_, "feature_control", kFeatureItems, item, value);
}
