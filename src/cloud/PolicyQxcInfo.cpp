/*
 * Looks up single settings in the policy JSON and lays a policy update over a stored policy. Each
 * Parse method turns an item number into a key of its own group object, and the numbers overlap
 * between groups: 4 is "save_credential" in one and "audio_quality" in another. False means an
 * unknown number or a missing group, and leaves the caller's value untouched; true with null means
 * the key is absent or itself null.
 */
#include "cloud/PolicyQxcInfo.h"

#include <QString>

namespace {

// A missing name reads as undefined, which fails the object test just as a wrong type does; the
// output is written only on success.
bool GroupOf(const QJsonObject& policy, const char* name, QJsonObject& group) {
    const QJsonValue v = policy.value(QLatin1String(name));
    if (!v.isObject())
        return false;
    group = v.toObject();
    return true;
}

}  // namespace

// Objects present on both sides are merged key by key, at every depth. Stored {"a":{"x":1,"y":2}}
// with update {"a":{"y":3}} gives {"a":{"x":1,"y":3}}.
QJsonObject PolicyQxcInfo::Merged(const QJsonObject& stored, const QJsonObject& update) {
    QJsonObject out = stored;
    for (auto it = update.constBegin(); it != update.constEnd(); ++it) {
        const QJsonValue old = out.value(it.key());
        if (old.isObject() && it.value().isObject()) {
            out.insert(it.key(), Merged(old.toObject(), it.value().toObject()));
        } else {
            // Everything else is replaced whole, arrays included. A null in the update overwrites
            // the stored value but the key stays, so a merge never removes keys.
            out.insert(it.key(), it.value());
        }
    }
    return out;
}

bool PolicyQxcInfo::ParseUiControl(int item, QJsonValue& value) const {
    QJsonObject group;
    if (!GroupOf(policy_, "ui_control", group))
        return false;
    const char* key = nullptr;
    bool bubble = false;
    switch (item) {
        case 0:
            key = "show_os_logon";
            break;
        case 1:
            key = "show_remote_bubble";
            bubble = true;
            break;
        case 2:
            key = "show_file_bubble";
            bubble = true;
            break;
        case 3:
            key = "show_cmpt_bubble";
            bubble = true;
            break;
        case 7:
            key = "access_computer_notes";
            break;
        case 11:
            key = "qap_invitation_link";
            break;
        default:
            return false;
    }
    // The bubble keys sit one level deeper, in "conn_bubble" inside the group. If that object is
    // missing the result is false, not true with null.
    if (bubble) {
        QJsonObject connBubble;
        if (!GroupOf(group, "conn_bubble", connBubble))
            return false;
        value = connBubble.value(QLatin1String(key));
    } else {
        value = group.value(QLatin1String(key));
    }
    // A missing key reads as undefined; callers see it as null.
    if (value.isUndefined())
        value = QJsonValue(QJsonValue::Null);
    return true;
}

bool PolicyQxcInfo::ParseSecurityControl(int item, QJsonValue& value) const {
    QJsonObject group;
    if (!GroupOf(policy_, "security_control", group))
        return false;
    const char* key = nullptr;
    switch (item) {
        case 4:
            key = "save_credential";
            break;
        case 5:
            key = "save_security_code";
            break;
        case 6:
            key = "anti_screen_capture";
            break;
        default:
            return false;
    }
    value = group.value(QLatin1String(key));
    if (value.isUndefined())
        value = QJsonValue(QJsonValue::Null);
    return true;
}

bool PolicyQxcInfo::ParseFeatureControl(int item, QJsonValue& value) const {
    QJsonObject group;
    if (!GroupOf(policy_, "feature_control", group))
        return false;
    const char* key = nullptr;
    switch (item) {
        case 0:
            key = "share_screen";
            break;
        case 4:
            key = "audio_quality";
            break;
        case 6:
            key = "quic";
            break;
        case 7:
            key = "qap_quic";
            break;
        default:
            return false;
    }
    value = group.value(QLatin1String(key));
    if (value.isUndefined())
        value = QJsonValue(QJsonValue::Null);
    return true;
}
