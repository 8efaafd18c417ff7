// The cloud service's reply readers: the first byte picks the reader, the
// rest is the reply text, parsed the way the service parses a reply before
// it hands the object and its "result" code to the request's handler.
// Failures are thrown texts; any other exception or a crash is a finding.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZNBService.h"
#include "cloud/PolicyQxcInfo.h"
#include "cloud/RestLogMask.h"

namespace {

using ReplyReader = void (*)(ZNBService&, const QJsonObject&, int);

void SignIn(ZNBService& service, const QJsonObject& reply, int code) {
    int c = code;
    service.HandleRefreshTokenResult(reply, c);
    c = code;
    service.HandleXAuthResult(reply, c);
}

void Tokens(ZNBService&, const QJsonObject& reply, int) {
    const QJsonObject data = reply.value("data").toObject();
    ServiceTokenInfo token;
    ZNBService::ReadServiceToken(data, token);
    WatermarkInfo watermark;
    ZNBService::ReadWatermark(data.value("watermark").toObject(), watermark);
    SessionNotificationInfo notification;
    ZNBService::ReadSessionNotification(data.value("session_notification").toObject(),
                                        notification);
}

void List(ZNBService& service, const QJsonObject& reply, int code) {
    service.HandleQxsListAPIResult(reply, code);
}

void Details(ZNBService& service, const QJsonObject& reply, int code) {
    service.HandleQxsDetailAPIResult(reply, code);
}

void Team(ZNBService& service, const QJsonObject& reply, int code) {
    service.HandleTeamAPIResult(reply, code);
}

void Features(ZNBService&, const QJsonObject& reply, int) {
    const QJsonObject data = reply.value("data").toObject();
    TeamInfo team;
    (void)ZNBService::ReadTeamFeatures(data, team);
    (void)ZNBService::ReadTeamInfo(data, team);
    HardwareInfo hardware;
    ZNBService::ReadHardwareInfo(data.value("hw_info").toObject(), hardware);
}

// The token reply's "server" object: one computer entry with the fields
// only that reply carries, and its relay interface through the gateway.
void ServerEntry(ZNBService& service, const QJsonObject& reply, int code) {
    const QJsonObject server = reply.value("data").toObject().value("server").toObject();
    ST_SERVERBASE record(kServerKindOwn);
    service.ParseServerEntry(server, record, 0, (code & 1) != 0);
}

void ErrorPath(ZNBService& service, const QJsonObject& reply, int code) {
    int c = code;
    service.CheckResult(reply, c);
}

void Policy(ZNBService&, const QJsonObject& reply, int code) {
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

const ReplyReader kReaders[] = {SignIn,   Tokens,      List,      Details, Team,
                                Features, ServerEntry, ErrorPath, Policy};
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
    // One service object per input, as every reply reaches a fresh state
    // only after sign-in; the high bit says whether the main window counts
    // as signed in (which opens the token-refusal path).
    ZNBService service;
    const bool signedIn = (selector & 0x80) != 0;
    service.SetMainWindow(nullptr, [signedIn] { return signedIn; });
    try {
        kReaders[(selector & 0x7f) % kReaderCount](service, reply, code);
    } catch (const std::string&) {
        // The user text of a refused or failed reply.
    }
    return 0;
}
