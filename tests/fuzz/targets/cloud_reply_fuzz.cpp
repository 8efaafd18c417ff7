// The cloud service's reply readers: the first byte picks the reader, the
// rest is the reply text, parsed the way the service parses a reply before
// it hands the object and its "result" code to the request's handler. The
// sign-in and region replies go through the service's own reply entry after
// a request of their kind, as the transport hands them over (the sign-in
// reader scans that raw text for the 64-bit capability number).
// Failures are thrown texts; any other exception or a crash is a finding.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/ZNBService.h"
#include "common/PolicyQxcInfo.h"
#include "cloud/RestLogMask.h"
#include "common/UserSettings.h"

namespace {

struct Reply {
    const QJsonObject& object;
    int code;
    const std::string& text;
};
using ReplyReader = void (*)(ZNBService&, const Reply&);

void SignIn(ZNBService& service, const Reply& r) {
    const QJsonObject& reply = r.object;
    const int code = r.code;
    int c = code;
    service.HandleRefreshTokenResult(reply, c);
    c = code;
    service.HandleXAuthResult(reply, c);
}

void Tokens(ZNBService&, const Reply& r) {
    const QJsonObject& reply = r.object;
    const QJsonObject data = reply.value("data").toObject();
    ServiceTokenInfo token;
    ZNBService::ReadServiceToken(data, token);
    WatermarkInfo watermark;
    ZNBService::ReadWatermark(data.value("watermark").toObject(), watermark);
    SessionNotificationInfo notification;
    ZNBService::ReadSessionNotification(data.value("session_notification").toObject(),
                                        notification);
}

void List(ZNBService& service, const Reply& r) {
    const QJsonObject& reply = r.object;
    const int code = r.code;
    service.HandleQxsListAPIResult(reply, code);
}

void Details(ZNBService& service, const Reply& r) {
    const QJsonObject& reply = r.object;
    const int code = r.code;
    service.HandleQxsDetailAPIResult(reply, code);
}

void Team(ZNBService& service, const Reply& r) {
    const QJsonObject& reply = r.object;
    const int code = r.code;
    service.HandleTeamAPIResult(reply, code);
}

void Features(ZNBService&, const Reply& r) {
    const QJsonObject& reply = r.object;
    const QJsonObject data = reply.value("data").toObject();
    TeamInfo team;
    (void)ZNBService::ReadTeamFeatures(data, team);
    (void)ZNBService::ReadTeamInfo(data, team);
    HardwareInfo hardware;
    ZNBService::ReadHardwareInfo(data.value("hw_info").toObject(), hardware);
}

// The token reply's "server" object: one computer entry with the fields
// only that reply carries, and its relay interface through the gateway.
void ServerEntry(ZNBService& service, const Reply& r) {
    const QJsonObject& reply = r.object;
    const int code = r.code;
    const QJsonObject server = reply.value("data").toObject().value("server").toObject();
    ST_SERVERBASE record(kServerKindOwn);
    service.ParseServerEntry(server, record, 0, (code & 1) != 0);
}

void ErrorPath(ZNBService& service, const Reply& r) {
    const QJsonObject& reply = r.object;
    const int code = r.code;
    int c = code;
    service.CheckResult(reply, c);
}

void Policy(ZNBService&, const Reply& r) {
    const QJsonObject& reply = r.object;
    const int code = r.code;
    const QJsonObject policy = reply.value("data").toObject().value("policy").toObject();
    const PolicyQxcInfo info(PolicyQxcInfo::Merged(policy, reply.value("policy").toObject()));
    for (int item = -1; item <= 12; ++item) {
        QJsonValue value;
        (void)info.ParseUiControl(item, value);
        (void)info.ParseSecurityControl(item, value);
        (void)info.ParseFeatureControl(item, value);
    }
    (void)code;
}

// The reply to a request of this kind, through the service's reply entry.
void Dispatched(ZNBService& service, RequestKind kind, const std::string& text) {
    service.RunRequest(kind);
    service.HandleResult(text);
}

void SignInReply(ZNBService& service, const Reply& r) {
    Dispatched(service, RequestKind::kSignIn, r.text);
}

void RegionLookup(ZNBService& service, const Reply& r) {
    Dispatched(service, RequestKind::kGLLookupRegion, r.text);
}

// The regions list as stored, then read back to find the API host of the
// region in use.
void RegionList(ZNBService& service, const Reply& r) {
    Dispatched(service, RequestKind::kGLAllRegionFQDNs, r.text);
    auto settings = GetUserSettings().lock();
    if (settings && settings->Contains(QStringLiteral("GlobalRegion")))
        (void)service.ResolveRegionUrl();
}

void RefreshTokenReply(ZNBService& service, const Reply& r) {
    Dispatched(service, RequestKind::kRefreshToken, r.text);
}

// The request of an entry over the transport that answers nothing (the
// entry may throw for the missing answer), then the reply as the transport
// would have handed it over.
template <typename F>
void AfterEntry(ZNBService& service, F entry, const std::string& text) {
    try {
        entry();
    } catch (const std::string&) {
    }
    service.HandleResult(text);
}

// The service token of each kind of computer, chosen by the reply's length.
void TokenInfo(ZNBService& service, const Reply& r) {
    QxsInstanceInfo computer;
    computer.dev_uuid = "D-0001";
    computer.share_token = "SH-1";
    computer.list_kind = static_cast<int32_t>(r.text.size() % 3);
    computer.support_target = r.text.size() % 5 == 0;
    ConnectionInfo out;
    AfterEntry(service, [&] { service.GetServiceToken(&computer, out); }, r.text);
}

void AllTokens(ZNBService& service, const Reply& r) {
    ConnectionInfo out;
    AfterEntry(service, [&] { service.GetAllServiceTokens("D-0001", out); }, r.text);
}

void SessionLog(ZNBService& service, const Reply& r) {
    AfterEntry(service, [&] { service.SessionLogAPI(); }, r.text);
}

void UploadSlot(ZNBService& service, const Reply& r) {
    std::string code, url;
    AfterEntry(service, [&] { service.UploadLogRequest(2, "comment", code, url); }, r.text);
}

void UploadAndReport(ZNBService& service, const Reply& r) {
    AfterEntry(service, [&] { service.UploadLog("SC-1", "https://upload.invalid/u", "/nonexistent"); },
               r.text);
    AfterEntry(service, [&] { service.ReportUploadLogResult("SC-1", 2); }, r.text);
}

void CheckUpdate(ZNBService& service, const Reply& r) {
    AfterEntry(service, [&] { service.CheckUpdateAPI(); }, r.text);
}

void Actions(ZNBService& service, const Reply& r) {
    const int action = static_cast<int>(r.text.size() % 9);
    AfterEntry(service, [&] { service.QxcActionAPI("D-0001", action, "text", action % 4); }, r.text);
}

void Unlink(ZNBService& service, const Reply& r) {
    AfterEntry(service, [&] { service.UnlinkQxcAPI(); }, r.text);
}

void ForceDisconnect(ZNBService& service, const Reply& r) {
    service.SetForceDisconnectTarget("CLIENT-B");
    AfterEntry(service, [&] { service.ForceDisconnectQxcAPI(); }, r.text);
}

void Preference(ZNBService& service, const Reply& r) {
    AfterEntry(service, [&] { service.UserPreferenceAPI(); }, r.text);
}

void PreferenceUpdate(ZNBService& service, const Reply& r) {
    const bool add = r.text.size() % 2 == 0;
    AfterEntry(service, [&] { service.UpdateUserPreferenceAPI("D-0001", add); }, r.text);
}

void XAuthResult(ZNBService& service, const Reply& r) {
    AfterEntry(service, [&] { service.XAuthResultAPI(false); }, r.text);
}

void XAuthRevoke(ZNBService& service, const Reply& r) {
    AfterEntry(service, [&] { service.XAuthResultAPI(true); }, r.text);
}

void ResetPassword(ZNBService& service, const Reply& r) {
    AfterEntry(service, [&] { service.ResetPasswordAPI("user@example.com"); }, r.text);
}

// The policy reply after a policy request: merge, push gateway, commands.
void PolicyReply(ZNBService& service, const Reply& r) {
    AfterEntry(service, [&] { service.PolicyQxcAPI(); }, r.text);
}

const ReplyReader kReaders[] = {
    SignIn,          Tokens,      List,        Details,      Team,          Features,
    ServerEntry,     ErrorPath,   Policy,      SignInReply,  RegionLookup,  RegionList,
    RefreshTokenReply, TokenInfo, AllTokens,   SessionLog,   UploadSlot,    UploadAndReport,
    CheckUpdate,     Actions,     Unlink,      ForceDisconnect, Preference, PreferenceUpdate,
    XAuthResult,     XAuthRevoke, ResetPassword, PolicyReply};
constexpr size_t kReaderCount = sizeof(kReaders) / sizeof(kReaders[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t selector = data[0];
    const QByteArray text(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    if (selector == 0xff) {
        // The log copy of a reply, secrets masked, for every text.
        (void)MaskJsonText(text.toStdString());
        return 0;
    }
    const QJsonObject reply = QJsonDocument::fromJson(text).object();
    const int code = reply.value("result").toInt();
    const std::string raw = text.toStdString();
    // The region readers store what they read: every input starts without.
    if (auto settings = GetUserSettings().lock()) {
        for (const QString& key : {QStringLiteral("GlobalRegion"), QStringLiteral("CloudRegion")})
            if (settings->Contains(key))
                settings->Remove(key);
    }
    // One service object per input, as every reply reaches a fresh state
    // only after sign-in; the high bit says whether the main window counts
    // as signed in (which opens the token-refusal path).
    ZNBService service;
    const bool signedIn = (selector & 0x80) != 0;
    service.SetMainWindow(nullptr, [signedIn] { return signedIn; });
    try {
        kReaders[(selector & 0x7f) % kReaderCount](service, Reply{reply, code, raw});
    } catch (const std::string&) {
        // The user text of a refused or failed reply.
    }
    // A follow-up request a reply started on the pool ends (or is dropped)
    // before the service goes: its destructor waits for it.
    return 0;
}
