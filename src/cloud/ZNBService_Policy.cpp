// The team policy request and its reply: the items this client understands
// go up, the account's policy and a few commands come back.
#include "cloud/JsonReply.h"
#include "cloud/ZNBService.h"
#include "common/Logger.h"
#include "constants/ServiceConstants.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"


namespace {

const char kJsonContent[] = "json";

// A command key counts when it is present and not switched off.
bool CommandSet(const QJsonObject& commands, const char* key) {
    if (!commands.contains(QLatin1String(key)))
        return false;
    const QJsonValue value = commands.value(QLatin1String(key));
    // A missing key, null and false mean off. Any other value counts as set, so 0, an empty text
    // or an empty object still triggers the command.
    return !(value.isBool() && !value.toBool()) && !value.isNull();
}

}  // namespace

// The request kind and the result fields are members that Probe uses as well, so one hold of the
// request lock covers the setup, the transfer and the copy of the outcome. PolicyQxc then judges
// that copy after the lock is released.
ZNBService::RequestOutcome ZNBService::PolicyQxcAPI() {
    std::lock_guard<IoMutex> lock(request_mutex_);
    if (auto logger = GetLogger().Get())
        logger->info("[{}] PolicyQxcAPI", "PolicyQxcAPI");
    request_kind_ = static_cast<int>(RequestKind::kPolicyQxc);
    transport_failed_ = false;
    // Reset to 0 so that a transfer which sets no result fails the 20200 test instead of passing
    // on the code of an earlier request.
    last_result_ = 0;
    SetHeaders(kAuthBearer, kJsonContent);
    curl_.SetBody(BuildPolicyQxcBody(false));
    curl_.Put(RestBaseUrl() + kApiPolicyQxc);
    return RequestOutcome{transport_failed_, last_result_};
}

// Turns every failure it catches into false. The result checks throw plain std::string, which does
// not derive from std::exception, so both catch blocks are needed.
bool ZNBService::PolicyQxc() {
    try {
        const RequestOutcome outcome = PolicyQxcAPI();
        return !outcome.transportFailed && outcome.result == 20200;
    } catch (const std::string& text) {
        if (auto logger = GetLogger().Get())
            logger->error("[{}] {}", "PolicyQxc", text);
    } catch (const std::exception& e) {
        if (auto logger = GetLogger().Get())
            logger->error("[{}] {}", "PolicyQxc", e.what());
    }
    return false;
}

// Serves the log-off codes and the force_logoff command alike. The log-off is requested before the
// message is looked at, so it happens even when no box is wanted.
void ZNBService::ForceLogoffWithMessage(const QJsonObject& reply) {
    CallMainWindow(Qt::QueuedConnection, [](IServiceHost& w) { w.ForceLogoff_slot(); });
    const QJsonValue messages = reply.value(QStringLiteral("messages"));
    // An explicit null means the service wants no box at all.
    if (reply.contains(QStringLiteral("messages")) && messages.isNull())
        return;
    const std::string text = JsonText(messages.toArray().at(0));
    CallMainWindow(Qt::QueuedConnection, [text](IServiceHost& w) { w.ShowErrorDialog(text); });
}

void ZNBService::HandlePolicyQxcAPIResult(const QJsonObject& reply, int& code) {
    // Taken out before CheckResult, which would throw for both codes; here they end in a log-off
    // and a normal return.
    if (code == 41401 || code == 41404) {
        ForceLogoffWithMessage(reply);
        return;
    }
    if (code != 20200) {
        CheckResult(reply, code);
        return;
    }
    NAMED_LOG(spdlog::level::debug, "HandlePolicyQxcAPIResult", "HandlePolicyQxcAPIResult Success");

    const QJsonValue commandsValue = reply.value(QStringLiteral("commands"));
    if (commandsValue.isObject()) {
        const QJsonObject commands = commandsValue.toObject();
        if (commands.contains(QStringLiteral("update_infra_gen"))) {
            const int status = commands.value(QStringLiteral("update_infra_gen")).toInt();
            // True means the client should move to another generation, so the lookup servers are
            // probed again. False keeps the server in use and only registers the client again.
            if (UpdateInfraGenStatus(status))
                RunFollowUpRequest("ReProbe",
                                   [this, type = lookup_server_type_] { ReProbe(type); });
            else
                RunFollowUpRequest("ReinitQxc", [this] { ReinitQxc(); });
        }
        // A forced log-off does not end the handling: upload_log and the policy data below are
        // still processed.
        if (CommandSet(commands, "force_logoff"))
            ForceLogoffWithMessage(reply);
        if (CommandSet(commands, "upload_log"))
            CallMainWindow(Qt::QueuedConnection, [](IServiceHost& w) { w.UploadLogs_slot(); });
    }

    const QJsonValue dataValue = reply.value(QStringLiteral("data"));
    if (dataValue.isObject() && dataValue.toObject().value(QStringLiteral("policy")).isObject()) {
        const QJsonObject policy = dataValue.toObject().value(QStringLiteral("policy")).toObject();
        if (auto store = GetClientData().lock()) {
            // Merged into a copy; readers keep the object they hold.
            store->ReplacePolicy(
                PolicyQxcInfo::Merged(store->GetPolicyInfo()->Policy(), policy));
            if (policy.contains(QStringLiteral("websocket")) && !IsHostline()) {
                const QJsonObject ws = policy.value(QStringLiteral("websocket")).toObject();
                const std::string gateway = JsonText(ws.value(QStringLiteral("api_gateway")));
                // The low 16 bits are kept: 30 stays 30, 65566 also gives 30, and a missing or
                // non-numeric value gives 0.
                const auto ping = static_cast<uint16_t>(
                    static_cast<uint32_t>(ws.value(QStringLiteral("ping_pong")).toInt()) & 0xFFFFu);
                // Stored before the connect call is queued, so the new gateway and ping values are
                // in place when the window acts on it.
                store->SetPolicyInfo(gateway, ping, 60, false);
                CallMainWindow(Qt::QueuedConnection, [](IServiceHost& w) { w.ConnectWebsocket(); });
            }
        }
    }
    // Sent after any 20200 reply that gets this far, even one that carried no policy.
    CallMainWindow(Qt::QueuedConnection, [](IServiceHost& w) { w.OnPolicyInfoUpdated(); });
}
