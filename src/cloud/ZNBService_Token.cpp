// The service token that opens a session (with the computer's record, its
// watermark and session notice), the computer-detail request and the list
// of a computer's service tokens.
#include <QJsonArray>

#include "cloud/JsonReply.h"
#include "cloud/ZNBService.h"
#include "common/Formatting.h"
#include "cloud/ZNBServiceShared.h"
#include "common/JsonParserHelper.h"
#include "common/Logger.h"
#include "constants/ServiceConstants.h"
#include "constants/SessionMgrTexts.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"

namespace {

using znbshared::kUnexpectedError;
using znbshared::Has;

// The values are matched by position, so this order must follow that of ServerTokenTexts.
ServerTokenTexts WatermarkTexts(const WatermarkInfo& w) {
    return {w.text,     w.qxc_name,  w.qxc_public_ip, w.qxc_user,          w.qxs_name,
            w.qxs_public_ip, w.font_size, w.font_color,    w.font_border_color, w.layout_density};
}

}  // namespace

// ---- Service token ----

bool ZNBService::GetServiceToken(const QxsInstanceInfo* computer, ConnectionInfo& out) {
    // The copy happens under the request mutex, so a token request for
    // another computer cannot replace the record in between.
    RunOwnRequest(RequestKind::kTokenInfo, "TokenInfoAPI", kAuthBearer, [&] {
        // The request has run its reply handler by the time it returns, so the record and
        // credential copied next are this computer's.
        TokenInfoRequest(computer);
        CopyTokenRecord(out);
    });
    return true;
}

void ZNBService::TokenInfoAPI(const QxsInstanceInfo* computer) {
    RunOwnRequest(RequestKind::kTokenInfo, "TokenInfoAPI", kAuthBearer,
                  [&] { TokenInfoRequest(computer); });
}

// Leaves out.number as the caller set it; the client data then receives the whole of out, that
// number included.
void ZNBService::CopyTokenRecord(ConnectionInfo& out) {
    out.server = token_record_.server;
    out.credential = service_token_.credential;
    if (auto data = GetClientData().lock())
        data->SetCurrentConnection(out);
}

// Chooses the identifier for the URL and resets the record to the matching kind before sending,
// because the reply handler fills that same record and reads its kind. A null computer leaves the
// identifier empty and the record untouched.
void ZNBService::TokenInfoRequest(const QxsInstanceInfo* computer) {
    // A one-time credential belongs to one computer: a reply that brings none
    // must not leave the previous computer's in place.
    service_token_.credential.clear();
    std::string identifier;
    if (computer) {
        // Tested before list_kind: a support target goes by its share token whatever list it came
        // from.
        if (computer->support_target) {
            identifier = computer->share_token;
            token_record_.server.Reset(kServerKindSupport);
            token_record_.server.share_token = computer->share_token;
        } else if (computer->list_kind != 0) {
            token_record_.server.Reset(kServerKindShared);
            // The literal "faked" counts as no share token. With "abc" the request names "abc" and
            // the record keeps it; with "faked" or an empty token the request names dev_uuid and
            // the record gets no share token here.
            if (!computer->share_token.empty() && computer->share_token != "faked") {
                identifier = computer->share_token;
                token_record_.server.share_token = computer->share_token;
            } else {
                identifier = computer->dev_uuid;
            }
        } else {
            identifier = computer->dev_uuid;
            token_record_.server.Reset(kServerKindOwn);
        }
    }
    const std::string params = BuildRequestParams(RequestKind::kTokenInfo);
    curl_.Get(RestBaseUrl() + kApiService + "/" + PercentEncode(identifier) + "?" + params);
    // A reply that never reached its handler (not JSON) carries no token.
    if (last_result_ == 0)
        throw std::string(kUnexpectedError);
}

// Runs inside the request that TokenInfoRequest sends and completes the record reset there.
// Failures leave by exception with the text to report. On success the order matters: the relay
// flag comes first, then the credential, then the server entry, and last the parts stored under
// the record's keys.
void ZNBService::HandleTokenInfoAPIResult(const QJsonObject& reply, int& code) {
    LOG_INFO("HandleTokenInfoAPIResult");
    ST_SERVERBASE& record = token_record_.server;
    // Cleared before the code is looked at, so a refused request does not leave the previous
    // computer's interfaces in the record.
    record.interfaces.clear();
    if (code != 20200) {
        if (code == 40416)
            throw std::string(kMsgIncorrectSessionCode);
        if (code == 43409) {
            // Qt returns an undefined value for an index past the end, so a reply without messages
            // gets as far as the "data" check.
            const std::string message = JsonText(reply.value("messages").toArray().at(0));
            if (!Has(reply, "data"))
                throw std::string(kUnexpectedError);
            // Queued, so the window runs this later; message and data are captured by value
            // because the reply may be gone by then.
            CallMainWindow(Qt::QueuedConnection,
                           [message, a1 = reply.value("data").toObject()](IServiceHost& w) {
                               w.ShowDisconnectSession(message, a1);
                           });
            // The text is empty because the message already travels to the window with
            // ShowDisconnectSession; the throw only ends the request.
            throw std::string();
        }
        // Every other code goes to CheckResult. If that returns, nothing further is read from the
        // reply, and the credential stays empty as the request left it.
        CheckResult(reply, code);
        return;
    }

    // Reset on each success, so a reply that does not mention the relay turns it off. It must be
    // settled before ParseServerEntry, which takes it as an argument.
    gateway_relay_ = false;
    if (Has(reply, "commands")) {
        const QJsonObject commands = reply.value("commands").toObject();
        // Only arms the sign-out timer: nothing waits for it.
        if (Has(commands, "force_logoff"))
            CallMainWindow(Qt::QueuedConnection, [](IServiceHost& w) { w.ForceLogoff_slot(); });
        if (Has(commands, "gateway_relay"))
            gateway_relay_ = commands.value("gateway_relay").toBool();
    }
    // A success that names no credential cannot start a session.
    if (!Has(reply, "data"))
        throw std::string(kUnexpectedError);
    const QJsonObject data = reply.value("data").toObject();
    if (!Has(data, "service_token"))
        throw std::string(kUnexpectedError);
    const QJsonObject token = data.value("service_token").toObject();
    // Read into a local first: service_token_ is replaced only once the credential is known not to
    // be empty.
    ServiceTokenInfo info;
    ReadServiceToken(token, info);
    if (info.credential.empty())
        throw std::string(kUnexpectedError);
    service_token_ = info;

    if (Has(token, "aggregate_permission"))
        record.aggregate_permission = JsonText(token.value("aggregate_permission"));
    if (Has(token, "relay_control")) {
        const QJsonObject relay = token.value("relay_control").toObject();
        if (Has(relay, "enforce_qxc_relay_url"))
            record.enforce_relay_url = JsonText(relay.value("enforce_qxc_relay_url"));
    }
    // May be null when the client data is gone. The members of this service are still updated
    // then; only the copies in the store are skipped.
    auto store = GetClientData().lock();
    if (Has(token, "server")) {
        // Comes before the watermark and the notification, since both are stored under keys taken
        // from this record.
        ParseServerEntry(token.value("server").toObject(), record, 0, gateway_relay_);
        if (store)
            store->AddOrUpdateServer(record);
    }
    if (Has(token, "watermark")) {
        WatermarkInfo watermark;
        ReadWatermark(token.value("watermark").toObject(), watermark);
        watermark_ = watermark;
        // A support record is keyed by the share token the request put in it, any other kind by
        // its dev_uuid.
        const std::string& key =
            record.kind == kServerKindSupport ? record.share_token : record.dev_uuid;
        if (store)
            store->SetServerTokenInfo(key, WatermarkTexts(watermark));
    }
    if (Has(token, "session_notification")) {
        SessionNotificationInfo notification;
        ReadSessionNotification(token.value("session_notification").toObject(), notification);
        session_notification_ = notification;
        ServerTokenFlags flags;
        flags.options = static_cast<uint32_t>(notification.mode);
        flags.flag1 = notification.allow_close ? 1 : 0;
        flags.text = notification.qxc_public_ip;
        if (store)
            store->SetServerTokenFlags(record.dev_uuid, flags);
    }
}

// ---- Computer details ----

bool ZNBService::GetQxsDetail(const QxsInstanceInfo* computer, ST_QXSDETAILINFO& out) {
    // The details are copied before the request ends, so another detail request cannot overwrite
    // detail_ first.
    RunOwnRequest(RequestKind::kQxsDetail, "QxsDetailAPI", kAuthBearer, [&] {
        QxsDetailRequest(computer);
        out = detail_;
    });
    return true;
}

void ZNBService::QxsDetailAPI(const QxsInstanceInfo* computer) {
    RunOwnRequest(RequestKind::kQxsDetail, "QxsDetailAPI", kAuthBearer,
                  [&] { QxsDetailRequest(computer); });
}

void ZNBService::QxsDetailRequest(const QxsInstanceInfo* computer) {
    // A null computer gives an empty uuid, and the URL then ends in a slash.
    const std::string uuid = computer ? computer->dev_uuid : std::string();
    curl_.Get(RestBaseUrl() + kApiServerDetail + "/" + PercentEncode(uuid));
    // Zero means that no handler has recorded a result, so detail_ holds nothing from this
    // request.
    if (last_result_ == 0)
        throw std::string(kUnexpectedError);
}

// ---- Service-token list ----

bool ZNBService::GetAllServiceTokens(const std::string& uuid, ConnectionInfo& out) {
    // The handler leaves the token it finds in the record's share_token, and CopyTokenRecord
    // carries it to out.
    RunOwnRequest(RequestKind::kAllTokens, "AllTokensAPI", kAuthBearer, [&] {
        AllTokensRequest(uuid);
        CopyTokenRecord(out);
    });
    return true;
}

void ZNBService::AllTokensAPI(const std::string& uuid) {
    RunOwnRequest(RequestKind::kAllTokens, "AllTokensAPI", kAuthBearer,
                  [&] { AllTokensRequest(uuid); });
}

void ZNBService::AllTokensRequest(const std::string& uuid) {
    // Set before the parameters are built: BuildRequestParams is given only the request kind, and
    // the uuid is not put into the URL here.
    token_record_.server.dev_uuid = uuid;
    const std::string params = BuildRequestParams(RequestKind::kAllTokens);
    curl_.Get(RestBaseUrl() + kApiServices + "?" + params);
}

void ZNBService::HandleAllTokensAPIResult(const QJsonObject& reply, int& code) {
    LOG_INFO("HandleAllTokensAPIResult");
    // Without success data or a "service_tokens" entry the record keeps the share token it had.
    const std::optional<QJsonObject> data = SuccessData(reply, code);
    if (!data || !Has(*data, "service_tokens"))
        return;
    // The last active token wins: with A active, B inactive and C active, share_token ends as C. A
    // missing status counts as inactive, and if none is active share_token does not change.
    for (const QJsonValue& v : data->value("service_tokens").toArray()) {
        const QJsonObject token = v.toObject();
        if (token.value("status").toBool(false))
            token_record_.server.share_token = JsonText(token.value("token"));
    }
}
