// The computer-detail reply.
#include "cloud/ZNBService.h"
#include "cloud/JsonReply.h"
#include "common/Formatting.h"
#include "cloud/ZNBServiceShared.h"
#include "common/JsonParserHelper.h"

namespace {

using znbshared::Has;

// Takes any JSON value: the text JsonText gives for it is what gets formatted, so callers pass the
// raw field and need no type check first.
std::string LocalTime(const QJsonValue& value) {
    return FormatDateTimeText(JsonText(value));
}

struct SessionKind {
    const char* key;
    // Or-ed into session_kinds when the reply has the key. With 0, as for "fileop", session_kinds
    // stays unchanged and the kind shows only through its list.
    int bit;
};

// Order of the session lists and last-session records.
const SessionKind kSessionKinds[kQxsSessionKindCount] = {
    {"remote", 1},     {"file", 2},   {"chat", 4},          {"cmpt", 8},
    {"diagnosis", 16}, {"fileop", 0}, {"premium_tool", 64}, {"ssh", 32}};

// Position is the action code less one: "rename" is code 1 and "upgrade" code 7. Reordering the
// names changes the code each action is stored under.
const char* const kActionNames[] = {"rename", "note",   "disconnect", "wakeup",
                                    "reboot", "delete", "upgrade"};

}  // namespace

// Returned by value, so a later reply that replaces detail_ does not alter what the caller holds.
ST_QXSDETAILINFO ZNBService::GetQxsDetailCopy() const {
    return detail_;
}

void ZNBService::HandleQxsDetailAPIResult(const QJsonObject& reply, int code) {
    // A failed reply leaves the last good record; a good one replaces it whole.
    const std::optional<QJsonObject> data = SuccessData(reply, code);
    if (!data)
        return;
    // Filled apart from detail_ and moved there at the end. Fields the reply leaves out therefore
    // show their defaults, not the values of the computer asked about before.
    ST_QXSDETAILINFO d;
    if (Has(*data, "info")) {
        const QJsonObject info = data->value("info").toObject();
        // An absent key leaves the field as the record was constructed.
        auto text = [&](const char* key, std::string& out) {
            if (Has(info, key))
                out = JsonText(info.value(key));
        };
        text("name", d.name);
        text("host_name", d.host_name);
        text("version", d.version);
        text("os", d.os);
        text("os_version", d.os_version);
        text("spid", d.spid);
        if (Has(info, "online"))
            d.online = info.value("online").toBool();
        if (Has(info, "shared"))
            d.shared = info.value("shared").toBool();
        if (Has(info, "sessions")) {
            const QJsonObject sessions = info.value("sessions").toObject();
            // The index k ties three things together: the key in the reply, the list in d.sessions
            // and the slot in d.last_sessions.
            for (int k = 0; k < kQxsSessionKindCount; ++k) {
                if (!sessions.contains(kSessionKinds[k].key))
                    continue;
                for (const auto& v : sessions.value(kSessionKinds[k].key).toArray()) {
                    const QJsonObject s = v.toObject();
                    // One of the two keys is enough to keep an entry; with neither there is
                    // nothing to show.
                    if (!s.contains("connected_by") && !s.contains("connected_at"))
                        continue;
                    d.sessions[k].push_back(
                        {JsonText(s.value("connected_by")), LocalTime(s.value("connected_at"))});
                }
                // The bit follows the key, not the entries: an empty "ssh" array still sets 32. A
                // reply with "remote" and "chat" gives 1 | 4 = 5.
                d.session_kinds |= kSessionKinds[k].bit;
            }
        }
        text("ip_addr", d.ip_addr);
        text("private_ip_addr", d.private_ip_addr);
        if (Has(info, "last_session_at"))
            d.last_session_at = LocalTime(info.value("last_session_at"));
        if (Has(info, "last_activity_at"))
            d.last_activity_at = LocalTime(info.value("last_activity_at"));
        if (Has(info, "last_sessions")) {
            const QJsonObject last = info.value("last_sessions").toObject();
            for (int k = 0; k < kQxsSessionKindCount; ++k) {
                // A missing kind reads as an empty object, which the next test skips, so its slot
                // keeps the defaults.
                const QJsonObject s = last.value(kSessionKinds[k].key).toObject();
                if (!s.contains("connected_by") && !s.contains("connected_at"))
                    continue;
                LastSessionInfo& out = d.last_sessions[k];
                out.connected_by = JsonText(s.value("connected_by"));
                out.connected_at = LocalTime(s.value("connected_at"));
                if (s.contains("duration"))
                    out.duration = s.value("duration").toInt();
            }
        }
        if (Has(info, "online_since"))
            d.online_since = LocalTime(info.value("online_since"));
        text("admin_note", d.admin_note);
        // Accepted as a number or as decimal text: "15" gives 15, while text that does not parse,
        // such as "15m", gives 0.
        if (Has(info, "idle_time")) {
            const QJsonValue idle = info.value("idle_time");
            if (idle.isString()) {
                bool ok = false;
                const int n = idle.toString().toInt(&ok, 10);
                d.idle_time = ok ? n : 0;
            } else {
                d.idle_time = idle.toInt();
            }
        }
        text("update_requested_at", d.update_requested_at);
        // An explicit null counts like a missing key here and for the failure code below; toInt()
        // would otherwise turn a null code into 0.
        if (Has(info, "last_update_failed_at") && !info.value("last_update_failed_at").isNull())
            d.last_update_failed_at = JsonText(info.value("last_update_failed_at"));
        if (Has(info, "last_update_failure_code") &&
            !info.value("last_update_failure_code").isNull())
            d.last_update_failure_code = info.value("last_update_failure_code").toInt();
        if (Has(info, "os_logon_info")) {
            const QJsonObject logon = info.value("os_logon_info").toObject();
            d.logon_domain = JsonText(logon.value("domain"));
            d.logon_user = JsonText(logon.value("user"));
            d.logon_now = logon.value("logon_now").toBool() ? 1 : 0;
        } else {
            // Tells "no logon information in the reply" (-2) from "nobody logged on now" (0) and
            // "logged on" (1).
            d.logon_now = -2;
        }
    }
    if (Has(*data, "action")) {
        const QJsonObject actions = data->value("action").toObject();
        // Walks the codes, not the reply's keys, so d.actions is in ascending code order whatever
        // order the service used. This code hides the parameter of the same name.
        for (int code = 1; code <= 7; ++code) {
            const QJsonObject a = actions.value(kActionNames[code - 1]).toObject();
            if (a.isEmpty())
                continue;
            ActionInfo info;
            info.code = code;
            // A missing "readonly" reads as false, which leaves the action enabled.
            info.enabled = !a.value("readonly").toBool();
            info.name = JsonText(a.value("name"));
            for (const auto& v : a.value("options").toArray()) {
                const QJsonObject o = v.toObject();
                // An option needs both its label and its mode; one with only half of that is
                // dropped.
                if (o.contains("name") && o.contains("mode"))
                    info.options.push_back({o.value("mode").toInt(), JsonText(o.value("name"))});
            }
            d.actions.push_back(info);
        }
    }
    detail_ = std::move(d);
}
