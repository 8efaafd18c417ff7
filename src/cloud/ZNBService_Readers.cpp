// Readers of the nested objects of the larger replies, the action code text
// and the policy request body.
#include <QJsonDocument>
#include <cmath>

#include "cloud/ZNBService.h"
#include "cloud/JsonReply.h"
#include "common/JsonParserHelper.h"

namespace {

// Reads a text key into the field when present.
void ReadText(const QJsonObject& object, const char* key, std::string& out) {
    if (JsonParserHelper::GetValue(object, key))
        out = JsonText(object.value(key));
}

// An absent key leaves the field as the caller had it, while a key that is present but holds no
// number sets it to 0.
void ReadInt(const QJsonObject& object, const char* key, int32_t& out) {
    if (JsonParserHelper::GetValue(object, key))
        out = object.value(key).toInt();
}

// A decimal text as a 64-bit number; numbers and other forms read as 0.
int64_t DecimalText64(const QJsonValue& value) {
    bool ok = false;
    // QJsonValue::toString does not convert numbers but gives an empty text, which fails to parse.
    // So the text "1920" reads as 1920 and the bare number 1920 as 0.
    const qlonglong n = value.toString().toLongLong(&ok, 10);
    return ok ? n : 0;
}

}  // namespace

// Fills the record from two levels: the token's own keys first, then the nested "info" object.
// Fields whose keys are absent keep their earlier values, so a reused record can mix old and new.
void ZNBService::ReadServiceToken(const QJsonObject& object, ServiceTokenInfo& out) {
    ReadText(object, "token", out.token);
    ReadInt(object, "category", out.category);
    // Only a JSON true gives 1; a number or a text, even 1 or "true", gives 0.
    if (JsonParserHelper::GetValue(object, "status"))
        out.status = object.value("status").toBool() ? 1 : 0;
    ReadInt(object, "kind", out.kind);
    if (!JsonParserHelper::GetValue(object, "info"))
        return;
    const QJsonObject info = object.value("info").toObject();
    ReadText(info, "name", out.name);
    ReadText(info, "desc", out.description);
    ReadText(info, "start_time", out.start_time);
    ReadInt(info, "duration", out.duration);
    ReadText(info, "host_name", out.host_name);
    ReadText(info, "credential", out.credential);
}

// An empty object changes nothing. The texts are copied as they come, while the two sizes are
// expected as decimal texts and go through DecimalText64.
void ZNBService::ReadHardwareInfo(const QJsonObject& object, HardwareInfo& out) {
    if (object.isEmpty())
        return;
    ReadText(object, "manufacturer", out.manufacturer);
    ReadText(object, "brand", out.brand);
    ReadText(object, "model", out.model);
    ReadText(object, "device", out.device);
    ReadText(object, "product", out.product);
    ReadText(object, "board", out.board);
    ReadText(object, "hardware", out.hardware);
    if (JsonParserHelper::GetValue(object, "res_w"))
        out.res_w = DecimalText64(object.value("res_w"));
    if (JsonParserHelper::GetValue(object, "res_h"))
        out.res_h = DecimalText64(object.value("res_h"));
}

// The numeric fields are zeroed before the empty check, so a reused record never keeps an old
// privilege or session count. The text fields are not reset. False means the object was empty;
// true does not promise that a known key was found.
bool ZNBService::ReadTeamFeatures(const QJsonObject& object, TeamInfo& out) {
    out.privilege = 0;
    out.team_type = 0;
    out.team_id = 0;
    out.qap_sessions = 0;
    if (object.isEmpty())
        return false;
    ReadText(object, "team_name", out.name);
    ReadText(object, "owner_email", out.owner_email);
    ReadText(object, "role", out.role);
    if (JsonParserHelper::GetValue(object, "privilege")) {
        // The number printed without decimals and read back: fractions are
        // dropped, negatives and non-numbers give 0.
        const QJsonValue v = object.value("privilege");
        // Anything that is not a number becomes -1 and so ends as 0 below. Flooring turns 7.9 into
        // 7, and -0.5 into -1, which also ends as 0.
        const double d = v.isDouble() ? std::floor(v.toDouble()) : -1;
        // The bound is 2 to the power 64. Converting a double outside the range of uint64_t is
        // undefined in C++, so the range is tested before the cast.
        out.privilege = d >= 0 && d < 18446744073709551616.0 ? static_cast<uint64_t>(d) : 0;
    }
    ReadInt(object, "team_type", out.team_type);
    ReadInt(object, "team_id", out.team_id);
    if (JsonParserHelper::GetValue(object, "feature_set")) {
        const QJsonObject features = object.value("feature_set").toObject();
        // The whole set is kept as text, so features with no field of their own here survive for
        // later readers. A feature_set that is not an object is stored as an empty one, and
        // qap_sessions then stays 0.
        out.feature_json = QJsonDocument(features).toJson(QJsonDocument::Indented).toStdString();
        if (JsonParserHelper::GetValue(features, "qap_sessions"))
            out.qap_sessions = features.value("qap_sessions").toInt();
    }
    return true;
}

// Fills the same record as ReadTeamFeatures from a reply with other key names: "name" for
// "team_name", "owner" for "owner_email". The id goes into id_text, not team_id, and the numeric
// fields are left alone. The result is always true, so it says nothing about what was found.
bool ZNBService::ReadTeamInfo(const QJsonObject& object, TeamInfo& out) {
    if (JsonParserHelper::GetValue(object, "id"))
        out.id_text = std::to_string(object.value("id").toInt());
    ReadText(object, "name", out.name);
    ReadText(object, "owner", out.owner_email);
    // The role sits one level down here, under "user", and keeps its old value when that object is
    // absent.
    if (JsonParserHelper::GetValue(object, "user"))
        ReadText(object.value("user").toObject(), "role", out.role);
    return true;
}

// Every value is taken as text, the font size included, so whoever draws the watermark has to
// convert it. Absent keys leave the earlier setting in place.
void ZNBService::ReadWatermark(const QJsonObject& object, WatermarkInfo& out) {
    ReadText(object, "text", out.text);
    ReadText(object, "qxc_name", out.qxc_name);
    ReadText(object, "qxc_public_ip", out.qxc_public_ip);
    ReadText(object, "qxc_user", out.qxc_user);
    ReadText(object, "qxs_name", out.qxs_name);
    ReadText(object, "qxs_public_ip", out.qxs_public_ip);
    ReadText(object, "font_size", out.font_size);
    ReadText(object, "font_color", out.font_color);
    ReadText(object, "font_border_color", out.font_border_color);
    ReadText(object, "layout_density", out.layout_density);
}

void ZNBService::ReadSessionNotification(const QJsonObject& object, SessionNotificationInfo& out) {
    if (JsonParserHelper::GetValue(object, "mode")) {
        bool ok = false;
        // The mode is expected as a decimal text, so "2" gives 2, while a bare number or an
        // unreadable text gives 0.
        const int mode = object.value("mode").toString().toInt(&ok, 10);
        out.mode = ok ? mode : 0;
    }
    if (JsonParserHelper::GetValue(object, "allow_close_banner"))
        out.allow_close = object.value("allow_close_banner").toBool();
    ReadText(object, "qxc_public_ip", out.qxc_public_ip);
}

// An action without a case here gives an empty text, so a caller has to check for that before it
// uses the code in a request. A new action needs its own case.
std::string ZNBService::ActionCodeText(QXC_ACTION_DEF action) {
    switch (action) {
        case kQxcActionRename:
            return "rename_qxs";
        case kQxcActionNote:
            return "note_qxs";
        case kQxcActionDisconnect:
            return "disconn_qxs";
        case kQxcActionWakeup:
            return "wakeup_qxs";
        case kQxcActionReboot:
            return "reboot_qxs";
        case kQxcActionDelete:
            return "delete_qxs";
        case kQxcActionUpgrade:
            return "upgrade_qxs";
        default:
            return std::string();
    }
}

// Builds the tree that goes up with the policy request. The "websocket" part uses the same key
// names that HandlePolicyQxcAPIResult reads from the reply, so the two must change together.
std::string ZNBService::BuildPolicyQxcBody(bool readonly) const {
    QJsonObject feature;
    feature["share_screen"] = true;
    feature["qap_share_screen"] = true;
    feature["remote_stylus"] = true;
    // An explicit null keeps the key in the JSON text; assigning an undefined value would remove
    // it.
    feature["notification"] = QJsonValue::Null;
    QJsonObject bubble;
    bubble["show_remote_bubble"] = true;
    bubble["show_file_bubble"] = true;
    bubble["show_cmpt_bubble"] = true;
    QJsonObject ui;
    ui["show_os_logon"] = true;
    // QJsonObject is stored by value, so each inner object has to be complete before it is
    // assigned to its parent. A key added to bubble after this line would not reach the body.
    ui["conn_bubble"] = bubble;
    QJsonObject security;
    security["save_credential"] = false;
    security["save_security_code"] = false;
    security["anti_screen_capture"] = false;
    QJsonObject websocket;
    websocket["api_gateway"] = QJsonValue::Null;
    websocket["ping_pong"] = 0;
    QJsonObject policy;
    policy["feature_control"] = feature;
    policy["ui_control"] = ui;
    policy["security_control"] = security;
    policy["websocket"] = websocket;
    QJsonObject body;
    body["dev_uuid"] = QString::fromStdString(device_id_);
    body["readonly"] = readonly;
    body["policy"] = policy;
    return QJsonDocument(body).toJson(QJsonDocument::Indented).toStdString();
}

// The invitation handlers pass the code on without CheckResult, so an error code throws nothing
// here and reaches the receivers of the signal, who must test it themselves.
void ZNBService::HandleQAPInvitationGetResult(const QJsonObject& reply, int code) {
    Q_EMIT onQAPInvitationGetFinished(code, reply);
}

void ZNBService::HandleQAPInvitationCreateResult(const QJsonObject& reply, int code) {
    Q_EMIT onQAPInvitationCreateFinished(code, reply);
}

void ZNBService::HandleQAPInvitationUpdateResult(const QJsonObject& reply, int code) {
    Q_EMIT onQAPInvitationUpdateFinished(code, reply);
}

// The reply body is dropped, so receivers learn the outcome from the code alone.
void ZNBService::HandleQAPInvitationDeleteResult(const QJsonObject&, int code) {
    Q_EMIT onQAPInvitationDeleteFinished(code);
}
