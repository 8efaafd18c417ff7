// Result checks, the common error path and the small replies: token
// refresh, single-sign-on start, client registration; the region-cache and
// device-id checks; one network or relay interface.
#include <QJsonDocument>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <limits>

#include "core/ClientData.h"
#include "cloud/ZNBService.h"
#include "cloud/JsonReply.h"
#include "core/GlobalObjects.h"
#include "cloud/ZNBServiceShared.h"
#include "common/JsonParserHelper.h"
#include "common/Logger.h"
#include "common/UserSettings.h"

namespace {

using znbshared::kUnexpectedError;
using znbshared::kClientVersion;

// Replaces the service's own text for codes 41403 and 41404 while the user is signed in.
const char kVerifyAccountText[] = "Please contact your admin to verify account status.";

}  // namespace

// Either throws the text to show or, for 41405 and 41406 without a message, returns quietly after
// dealing with the session. A normal return therefore does not mean success.
void ZNBService::HandleErrorResult(const QJsonObject& reply, int& code) {
    // An error reply without "messages" is still an error: it is handled as
    // if the key held null, so it never reaches the caller as a success.
    QJsonValue messages = QJsonValue::Null;
    if (JsonParserHelper::GetValue(reply, "messages"))
        messages = reply.value("messages");
    else
        LOG_WARN("error reply {} without \"messages\"", code);

    if (!messages.isNull()) {
        // The first message with the code appended: "Denied" with code 40300 becomes
        // "Denied(40300)".
        const std::string text = JsonText(messages.toArray().at(0)) + "(" + std::to_string(code) + ")";
        if ((code == 41403 || code == 41404) && IsMainWindowSignedIn()) {
            CallMainWindow(Qt::QueuedConnection, [](IServiceHost& w) { w.ForceLogoff_slot(); });
            throw std::string(kVerifyAccountText);
        }
        throw text;
    }
    // Reached only when the reply carries no message. These two codes are answered with a token
    // refresh or a log-off instead of an error, and with nothing at all when nobody is signed in.
    if (code == 41405 || code == 41406) {
        if (!IsMainWindowSignedIn())
            return;
        bool keepLogin = false;
        if (auto settings = GetUserSettings().lock())
            keepLogin = settings->Value(QStringLiteral("KeepLogin"), false).toBool();
        if (keepLogin) {
            // The old token is dropped and the pending mark set before the refresh is queued, so
            // both are in place when the window handles it.
            access_token_.clear();
            relogin_pending_ = true;
            CallMainWindow(Qt::QueuedConnection,
                           [](IServiceHost& w) { w.UpdateRefreshToken_slot(0); });
        } else {
            CallMainWindow(Qt::QueuedConnection, [](IServiceHost& w) { w.ForceLogoff_slot(true); });
        }
        return;
    }
    throw std::string(kUnexpectedError) + " (" + std::to_string(code) + ")";
}

// Codes below 40000 other than 20200 throw, including 0. Because HandleErrorResult can return for
// an expired session, callers leave right after this call instead of reading the reply as a
// success.
void ZNBService::CheckResult(const QJsonObject& reply, int& code) {
    if (code == 20200)
        return;
    if (code >= 40000) {
        HandleErrorResult(reply, code);
        return;
    }
    throw std::string(kUnexpectedError);
}

void ZNBService::RequireSuccess(int& code) {
    if (code != 20200)
        throw std::string(kUnexpectedError);
}

// An empty result covers two cases the caller cannot tell apart: an error that CheckResult let
// pass, and a success without "data". A "data" that is not an object comes back as an empty
// object.
std::optional<QJsonObject> ZNBService::SuccessData(const QJsonObject& reply, int& code) {
    if (code != 20200) {
        CheckResult(reply, code);
        return std::nullopt;
    }
    if (!JsonParserHelper::GetValue(reply, "data"))
        return std::nullopt;
    return reply.value("data").toObject();
}

void ZNBService::HandleRefreshTokenResult(const QJsonObject& reply, int& code) {
    const std::optional<QJsonObject> data = SuccessData(reply, code);
    if (!data || !JsonParserHelper::GetValue(*data, "access_token"))
        return;
    // The token is taken over before the lifetime is checked, so it is used even when the timer is
    // left alone.
    access_token_ = JsonText(data->value("access_token"));
    const int64_t ttl = JsonIntegerOr<int64_t>(data->value("access_token_ttl"), 0);
    if (ttl <= 0) {
        // A 0 ms timer would refresh again at once, for ever.
        LOG_WARN("refresh reply without a positive access_token_ttl; timer left as it is");
        return;
    }
    // Nine tenths of the lifetime, in milliseconds, kept within a timer's range
    // (and within 64 bits before the multiplication).
    const int64_t max = std::numeric_limits<int32_t>::max();
    // 900 is 1000 ms times nine tenths: 3600 s gives 3240000 ms. From 2386092 s upwards the result
    // is held at the largest 32-bit value, so the cast to int below cannot overflow.
    const int64_t ms = ttl >= max / 900 ? max : ttl * 900;
    // With an automatic connection Qt calls directly when the receiver lives in the calling thread
    // and queues otherwise.
    CallMainWindow(Qt::AutoConnection, [value = static_cast<int>(ms)](IServiceHost& w) {
        w.UpdateAccessToken_slot(value);
    });
}

void ZNBService::HandleXAuthResult(const QJsonObject& reply, int& code) {
    if (code == 20200) {
        if (!JsonParserHelper::GetValue(reply, "data"))
            return;
        const QJsonObject data = reply.value("data").toObject();
        // Everything from the previous sign-on is cleared first, so a reply with missing keys
        // cannot mix two sessions. A token left over would also make WaitForSingleSignOn return at
        // once.
        xauth_session_id_.clear();
        xauth_token_.clear();
        xauth_url_.clear();
        xauth_text_.clear();
        xauth_polling_interval_ = 0;
        if (JsonParserHelper::GetValue(data, "xauth_session_id"))
            xauth_session_id_ = JsonText(data.value("xauth_session_id"));
        if (JsonParserHelper::GetValue(data, "xauth_url"))
            xauth_url_ = JsonText(data.value("xauth_url"));
        if (JsonParserHelper::GetValue(data, "polling_interval"))
            xauth_polling_interval_ = JsonIntegerOr<int32_t>(data.value("polling_interval"), 0);
        return;
    }
    if (code == 41416) {
        // Queued before HandleErrorResult, which always throws for this code. The email is copied
        // into the call, so a later change does not affect it.
        CallMainWindow(Qt::QueuedConnection,
                       [value = account_email_.Get()](IServiceHost& w) { w.SwitchLoginPage(value); });
        HandleErrorResult(reply, code);
        return;
    }
    CheckResult(reply, code);
}

void ZNBService::HandleInitQxcResult(const QJsonObject& reply, int& code) {
    if (code == 20200) {
        // PlanLookupProbe reads this value back, so a later lookup starts from the generations
        // known at the last successful registration.
        if (auto settings = GetUserSettings().lock())
            settings->SetValue(QStringLiteral("InfraGenStatus"), GetInfraGenStatus());
        return;
    }
    CheckResult(reply, code);
}

// The counterpart of UpdateInfraGenStatus, with the generation in use in the lowest byte: 5, 4, 3,
// 4 gives 0x05040304. Each value must fit in 8 bits, or the sum would carry into its neighbour.
uint32_t ZNBService::GetInfraGenStatus() const {
    std::lock_guard<std::mutex> lock(lookup_mutex_);
    return (static_cast<uint32_t>(infra_gen_[0]) << 24) +
           (static_cast<uint32_t>(infra_gen_[1]) << 16) +
           (static_cast<uint32_t>(infra_gen_[2]) << 8) + static_cast<uint32_t>(infra_gen_[3]);
}

bool ZNBService::IsRegionCacheOutdated() const {
    auto settings = GetUserSettings().lock();
    if (!settings)
        return true;
    // No stored list counts as not outdated; ResolveRegionUrl tests for a missing list itself.
    if (!settings->Contains(QStringLiteral("GlobalRegion")))
        return false;
    const QByteArray text = settings->Value(QStringLiteral("GlobalRegion")).toString().toUtf8();
    const QJsonObject cached = QJsonDocument::fromJson(text).object();
    // Text that does not parse gives an empty object without a version, so a damaged list is
    // reported as outdated and fetched again.
    if (cached.contains("version") && cached.value("version").toString() == kClientVersion)
        return false;
    return true;
}

// True when the settings hold a device id that is not empty and differs from the one in memory.
// Without settings, or before this client has an id, there is nothing to compare and the answer is
// false.
bool ZNBService::CheckUuidReset() {
    auto settings = GetUserSettings().lock();
    if (!settings || device_id_.empty())
        return false;
    settings->Sync();
    const std::string stored =
        settings->Value(QStringLiteral("Uuid"), QString()).toString().toStdString();
    return !stored.empty() && stored != device_id_;
}

// A relay interface gets the fixed kind 3, a host name and a relay key; any other brings its own
// kind and hardware address. The address and port are read for both.
void ZNBService::ReadNetworkInterface(const QJsonObject& object, NetInterfaceInfo& out,
                                      bool relayInterface, bool gatewayRelay) {
    if (relayInterface) {
        out.kind = 3;
        if (JsonParserHelper::GetValue(object, "fqdn"))
            out.fqdn = JsonText(object.value("fqdn"));
        if (JsonParserHelper::GetValue(object, "relay_key_qxc"))
            out.relay_key_qxc = JsonText(object.value("relay_key_qxc"));
    } else {
        if (JsonParserHelper::GetValue(object, "kind")) {
            // Sent as a decimal text; any other form reads as 0.
            bool ok = false;
            const unsigned kind = object.value("kind").toString().toUInt(&ok, 10);
            out.kind = static_cast<uint8_t>(ok ? kind : 0);
        }
        if (JsonParserHelper::GetValue(object, "mac_addr"))
            out.mac_addr = JsonText(object.value("mac_addr"));
        // Depends on the kind read just above, so the order matters; other kinds leave the key
        // field untouched.
        if (out.kind == 4 && JsonParserHelper::GetValue(object, "key"))
            out.key = JsonText(object.value("key"));
    }
    if (JsonParserHelper::GetValue(object, "ip_addr"))
        out.ip_addr = JsonText(object.value("ip_addr"));
    if (JsonParserHelper::GetValue(object, "port"))
        out.port = JsonIntegerOr<uint16_t>(object.value("port"), 0);
    // Comes last because it may overwrite the address and port just read and needs out.fqdn
    // already filled.
    out.gateway_relay = ApplyGatewayRelay(gatewayRelay, out.ip_addr, out) ? 1 : 0;
}

// The address is chosen by rank: the interface's own fqdn, then the host from the login data, then
// what the caller passed in. The port comes from the login data even when the fqdn replaces the
// host. The return value only repeats whether a gateway relay was asked for.
bool ZNBService::ApplyGatewayRelay(bool gatewayRelay, std::string& ipAddress,
                                   NetInterfaceInfo& out) {
    if (!gatewayRelay)
        return false;
    if (auto data = GetClientData().lock()) {
        const LoginInfo login = data->GetLoginInfo();
        ipAddress = login.hostline_host;
        out.port = login.hostline_port;
    }
    if (!out.fqdn.empty())
        ipAddress = out.fqdn;
    return true;
}
