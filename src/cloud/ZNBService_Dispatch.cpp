// Set-up from the settings, the request kinds with their method, URL and
// Authorization, the classification of replies and of transport failures.
#include <QCoreApplication>
#include <QEvent>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QThread>

#include "core/ClientData.h"
#include "cloud/ZNBService.h"
#include "cloud/RestLogMask.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "common/Logger.h"
#include "common/UserSettings.h"
#include "constants/LookupConstants.h"
#include "constants/ServiceConstants.h"

namespace {

const char kFormContent[] = "x-www-form-urlencoded";

// curl's exit codes for a peer certificate that failed verification, and for
// a public key that is not the one the user accepted.
bool IsCertificateFailure(int code) {
    // 51 and 60 stand for failed verification, 90 for the pinned key that did not match.
    return code == 51 || code == 60 || code == 90;
}

struct KindRoute {
    RequestKind kind;
    const char* name;
    AuthorizationKind auth;
};

// Log name and Authorization of the kinds the dispatcher runs.
const KindRoute kRoutes[] = {
    {RequestKind::kSignIn, "SignInAPI", kAuthNone},
    {RequestKind::kInitQxc, "InitQxcAPI", kAuthBearer},
    {RequestKind::kFeatures, "FeatureAPI", kAuthBearer},
    {RequestKind::kQxsList, "QxsListAPI", kAuthBearer},
    {RequestKind::kGLAllRegionFQDNs, "GL_AllRegionFQDNsAPI", kAuthNone},
    {RequestKind::kGLLookupRegion, "GL_LookupRegionAPI", kAuthNone},
    {RequestKind::kSessionLog, "SessionLogAPI", kAuthNone},
    {RequestKind::kRefreshToken, "RefreshTokenAPI", kAuthBearer},
    {RequestKind::kQxcAction, "QxcActionAPI", kAuthBearer},
    {RequestKind::kUnlinkQxc, "UnlinkQxcAPI", kAuthBearer},
    {RequestKind::kUploadLogRequest, "UploadLogRequestAPI", kAuthBearer},
    {RequestKind::kReportUploadLogResult, "ReportUploadLogResultAPI", kAuthBearer},
    {RequestKind::kCheckUpdate, "CheckUpdateAPI", kAuthBearer},
    {RequestKind::kTeam, "TeamAPI", kAuthBearer},
    {RequestKind::kXAuth, "XAuthAPI", kAuthBearer},
    {RequestKind::kXAuthResult, "XAuthResultAPI", kAuthBearer},
    {RequestKind::kXAuthRevoke, "XAuthRevokeAPI", kAuthBearer},
    {RequestKind::kForceDisconnectQxc, "ForceDisconnectQxcAPI", kAuthBearer},
    {RequestKind::kQAPInvitationGet, "QAPInvitationGetAPI", kAuthBearer},
    {RequestKind::kUserPreference, "UserPreferenceAPI", kAuthBearer},
    {RequestKind::kAddFavorite, "UpdateUserPreferenceAPI", kAuthBearer},
    {RequestKind::kRemoveFavorite, "UpdateUserPreferenceAPI", kAuthBearer},
};

// Returns a pointer into the static table, so it stays valid for the whole run. Kinds without a
// row, such as kUploadLog or kResetPassword, give nullptr; they go out through entries of their
// own.
const KindRoute* RouteOf(RequestKind kind) {
    for (const auto& route : kRoutes)
        if (route.kind == kind)
            return &route;
    return nullptr;
}

// The fallback covers settings that are already gone and a key that was never stored. A key stored
// with an empty value returns that empty value, so callers test for it themselves, as Init does
// with "Url".
std::string Setting(const char* key, const std::string& fallback = std::string()) {
    auto settings = GetUserSettings().lock();
    if (!settings || !settings->Contains(QString::fromLatin1(key)))
        return fallback;
    return settings->Value(QString::fromLatin1(key)).toString().toStdString();
}

}  // namespace

void ZNBService::SetAccount(const std::string& email, const std::string& password) {
    account_email_ = email;
    account_name_ = QString::fromStdString(email);
    password_ = password;
}

// Must run before the first request: it connects the two curl callbacks through which replies and
// failures come back. It then settles the server type, from that the lookup type, and from both
// the URLs. Three cases follow: the alternative lookup probes in the background, the self-hosted
// server takes its URL from the settings, and the rest compute the lookup URL at once.
void ZNBService::Init() {
    // Qt can carry these types through queued signals and slots by name only once they are
    // registered.
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<TwoSVInfo>("TwoSVInfo");
    qRegisterMetaType<GloabalLookupServertype>("GloabalLookupServertype");
    UpdateDeviceInfo();
    // RunRequest reads the outcome members as soon as DispatchRequest returns, so it counts on one
    // of these callbacks having run by then.
    curl_.SetSuccessCallback([this](const std::string& reply) { HandleResult(reply); });
    curl_.SetFailureCallback([this](int code) { HandleCurlResult(code); });
    // Only a certificate the user accepted in the prompt relaxes checking,
    // and then only to that certificate's key for that host.
    curl_.SetPinnedKeyLookup([](const std::string& host) {
        auto settings = GetUserSettings().lock();
        // An empty string means that no key was accepted for the host.
        if (!settings || host.empty())
            return std::string();
        return settings->Value(QStringLiteral("AcceptedKeySha256/") + QString::fromStdString(host))
            .toString()
            .toStdString();
    });

    auto settings = GetUserSettings().lock();
    if (settings) {
        // A stored choice wins over the edition. Without one, the self-hosted edition picks its
        // own server type and another keeps the type the member already has; either is written
        // back, so the next start finds it stored.
        if (settings->Contains(QStringLiteral("CloudServerID"))) {
            server_type_ = settings->Value(QStringLiteral("CloudServerID")).toUInt();
        } else {
            if (IsHostline())
                server_type_ = kSelfHostedServer;
            settings->SetValue(QStringLiteral("CloudServerID"), server_type_);
        }
    }
    // Only two lookup types exist here, so a self-hosted server type also maps to the standard
    // one.
    lookup_server_type_ = server_type_ == kLookupAlternative ? kLookupAlternative : kLookupStandard;

    if (server_type_ == kLookupAlternative) {
        // The probe is a walk of requests: it runs on the pool, from a plan
        // made here, so that what the window sets up after this (a launch
        // link's floor) does not change what it probes. Until it ends the
        // floor's URL stands, and a sign-in waits for its result.
        const LookupProbePlan plan = PlanLookupProbe(kLookupAlternative);
        {
            // The fallback URL and the flag change under one lock, so whoever takes lookup_mutex_
            // sees both or neither. This has to come before the walk is started: a walk that ended
            // first would clear the flag, and setting it afterwards would leave sign-ins waiting
            // for an end that had already passed.
            std::lock_guard<std::mutex> lock(lookup_mutex_);
            lookup_base_url_ = plan.fallback;
            lookup_probe_running_ = true;
        }
        RunFollowUpRequest("VerifyLookUpUrl", [this, plan] {
            // Ends the wait whatever happens to the walk.
            struct Done {
                ZNBService* service;
                std::string url;
                // Runs on a normal end and when RunLookupProbe throws. In the second case url is
                // still empty, so the fallback stands, but the flag is cleared all the same.
                ~Done() {
                    {
                        std::lock_guard<std::mutex> lock(service->lookup_mutex_);
                        if (!url.empty())
                            service->lookup_base_url_ = url;
                        service->lookup_probe_running_ = false;
                    }
                    // Notified after the inner block has released lookup_mutex_, so a woken waiter
                    // does not run straight into a lock still held here.
                    service->lookup_probe_done_.notify_all();
                }
            } done{this, std::string()};
            done.url = RunLookupProbe(plan);
        });
    } else if (server_type_ == kSelfHostedServer) {
        const std::string url = Setting("Url");
        // Without a stored URL neither this object nor the client data is touched, and both keep
        // the address they had.
        if (!url.empty()) {
            SetServerUrl(url);
            if (auto data = GetClientData().lock())
                data->SetHostlineServerUrl(url);
        }
        statistics_url_ = "https://" +
                          GetDeploymentAddress(DeploymentAddress::kStatisticsHost).toStdString() +
                          "/survey";
    } else {
        // No probe is needed here: the URL follows from the template and the generation number.
        // The lock is still taken, since lookup_base_url_ is shared with the threads that wait for
        // a probe.
        std::lock_guard<std::mutex> lock(lookup_mutex_);
        lookup_base_url_ = GenerationUrl(ProbeTemplate(kLookupStandard), kLookupStandard,
                                          infra_gen_[1], infra_gen_[1]);
    }
    // Comes after the branches because the self-hosted one replaces statistics_url_.
    curl_.SetStatisticsUrl(statistics_url_);
}

// Runs one request from the route table and returns how it ended. The lock spans preparation,
// sending and the reading of the outcome, because kind, headers and result are members shared by
// all requests; letting go earlier could return another request's result. A user text thrown while
// the reply is handled leaves through here in place of an outcome.
ZNBService::RequestOutcome ZNBService::RunRequest(RequestKind kind) {
    const KindRoute* route = RouteOf(kind);
    if (!route) {
        LOG_ERROR("request kind {} has an entry of its own", static_cast<int>(kind));
        // Nothing was sent, so it reads as a failed transport with result 0, not as an answer from
        // the service.
        return RequestOutcome{true, 0};
    }
    std::lock_guard<IoMutex> lock(request_mutex_);
    PrepareRequest(kind, route->name, route->auth);
    DispatchRequest(kind);
    return RequestOutcome{transport_failed_, last_result_};
}

// Unlinks with an authorization the caller hands in. The lookup result is used unchecked, so the
// kUnlinkQxc row has to stay in kRoutes.
void ZNBService::UnlinkQxcAPI(const std::string& authorization) {
    const KindRoute* route = RouteOf(RequestKind::kUnlinkQxc);
    std::lock_guard<IoMutex> lock(request_mutex_);
    // held_authorization_ points at the caller's string, which need not outlive this call. The
    // destructor resets it on a throw too, and as it was declared after the lock, it does so while
    // request_mutex_ is still held.
    struct Held {
        const std::string*& slot;
        ~Held() { slot = nullptr; }
    } held{held_authorization_};
    // Set ahead of PrepareRequest, so that it is in place when the headers are built.
    held_authorization_ = &authorization;
    PrepareRequest(RequestKind::kUnlinkQxc, route->name, route->auth);
    DispatchRequest(RequestKind::kUnlinkQxc);
}

// Call it with request_mutex_ held: it overwrites the state of the current request. The kind
// stored here is what HandleResult later uses to pick the handler, and the two outcome members are
// cleared so that an earlier request's result cannot be taken for this one's. Members that belong
// to a single request, such as action_code_, are the caller's to fill.
void ZNBService::PrepareRequest(RequestKind kind, const char* name, AuthorizationKind auth) {
    // Logged under the operation's own name, as its entry would.
    if (auto logger = GetLogger().Get())
        logger->info("[{}] {}", name, name);
    request_kind_ = static_cast<int>(kind);
    transport_failed_ = false;
    last_result_ = 0;
    SetHeaders(auth, kFormContent);
}

// For kinds whose URL DispatchRequest does not build: run makes the curl call itself, as
// ResetPasswordAPI does. It executes under the lock and after the headers are set, and the reply
// still reaches HandleResult under the given kind.
void ZNBService::RunOwnRequest(RequestKind kind, const char* name, AuthorizationKind auth,
                               const std::function<void()>& run) {
    std::lock_guard<IoMutex> lock(request_mutex_);
    PrepareRequest(kind, name, auth);
    run();
}

// DispatchRequest records the kind and clears the outcome itself, so the reply is routed correctly
// without PrepareRequest.
void ZNBService::UploadLog() {
    std::lock_guard<IoMutex> lock(request_mutex_);
    DispatchRequest(RequestKind::kUploadLog);
}

// Guards queued calls only; other events take the normal path. Handlers report errors by throwing
// a std::string, and a direct caller can catch it, but here it would run into Qt's event loop,
// which does not support exceptions passing through it. So the text is logged and the event counts
// as handled. Exceptions of other types still pass.
bool ZNBService::event(QEvent* event) {
    if (event->type() != QEvent::MetaCall)
        return QObject::event(event);
    // A queued slot call has no caller to take its user text.
    try {
        return QObject::event(event);
    } catch (const std::string& text) {
        LOG_ERROR("{}", PeerLogText(text));
    } catch (const std::exception& e) {
        LOG_ERROR("{}", e.what());
    }
    return true;
}

// Sends one request; the caller holds request_mutex_. Callers fill the members a kind needs before
// this call, as QxcActionAPI does with its target and action, because the parameters are built
// right at the start. In the cases below, GET and PUT carry them in the query and POST in the
// body. The reply then arrives in HandleResult, a transport failure in HandleCurlResult.
void ZNBService::DispatchRequest(RequestKind kind) {
    request_kind_ = static_cast<int>(kind);
    transport_failed_ = false;
    last_result_ = 0;
    const std::string params = BuildRequestParams(kind);
    const std::string base = RestBaseUrl();
    const std::string query = "?" + params;

    switch (kind) {
        case RequestKind::kSignIn:
            curl_.Put(base + kApiUserVerify + query);
            break;
        case RequestKind::kInitQxc:
            curl_.Post(base + kApiClient, params);
            break;
        case RequestKind::kFeatures:
            curl_.Get(base + kApiFeatures + query);
            break;
        case RequestKind::kQxsList:
            curl_.Get(base + kApiServers + query);
            break;
        // The two lookup kinds ask the lookup server, whose URL comes from Init or its probe, and
        // not the REST base.
        case RequestKind::kGLAllRegionFQDNs:
            curl_.Get(LookupBaseUrl() + kApiV1Regions + query);
            break;
        case RequestKind::kGLLookupRegion:
            curl_.Get(LookupBaseUrl() + kApiV1Lookup + query);
            break;
        case RequestKind::kSessionLog:
            curl_.Post(base + kApiSession, params);
            break;
        case RequestKind::kRefreshToken:
            curl_.Post(base + kApiRefreshToken, params);
            break;
        case RequestKind::kQxcAction:
            curl_.Put(base + kApiQxcAction + query);
            break;
        case RequestKind::kUnlinkQxc:
            // The computer is named in the path, so the built parameters are not sent.
            curl_.Delete(base + kApiUnlinkQxc + "/" + device_id_);
            break;
        case RequestKind::kUploadLogRequest:
            curl_.Post(base + kApiUploadLog, params);
            break;
        case RequestKind::kUploadLog: {
            // The service's session code goes as a plain string: in a file
            // form field a leading "@" or "<" would attach a local file. The
            // file name is quoted, so ";" or "," in it is no form option;
            // inside the quotes '"' and '\\' need a backslash.
            std::string quoted;
            // A file named a"b;c.log becomes a\"b;c.log, and the field reads
            // logfiles[]=@"a\"b;c.log". Without the backslash the quote in the name would end the
            // quoted part early, and ";c.log" would be read as a form option.
            for (char c : upload_file_) {
                if (c == '"' || c == '\\')
                    quoted += '\\';
                quoted += c;
            }
            // Goes to upload_url_ instead of the REST base. The body is empty, because the session
            // code and the file travel as form fields.
            curl_.Post(upload_url_, std::string(),
                       {{"form-string", "session_code=" + upload_session_code_},
                        {"form", "logfiles[]=@\"" + quoted + "\""}});
            break;
        }
        case RequestKind::kReportUploadLogResult:
            curl_.Put(base + kApiUploadLog + query);
            break;
        case RequestKind::kCheckUpdate:
            curl_.Get(base + kApiCheckUpdate + query);
            break;
        case RequestKind::kTeam:
            curl_.Get(base + kApiTeam + query);
            break;
        case RequestKind::kXAuth:
            curl_.Post(base + kApiUserXauth, params);
            break;
        case RequestKind::kXAuthResult:
            curl_.Get(base + kApiUserXauth + query);
            break;
        case RequestKind::kXAuthRevoke:
            curl_.Delete(base + kApiUserXauth + query);
            break;
        case RequestKind::kForceDisconnectQxc:
            curl_.Post(base + kApiForceDisconnQxc, params);
            break;
        case RequestKind::kQAPInvitationGet:
            curl_.Get(base + kApiQapInvitation);
            break;
        case RequestKind::kUserPreference:
            curl_.Get(base + kApiUserPreference);
            break;
        case RequestKind::kAddFavorite:
        case RequestKind::kRemoveFavorite:
            // Both kinds use the same method and URL; what sets them apart is the kind given to
            // BuildRequestParams.
            curl_.Put(base + kApiUserPreference + query);
            break;
        // Nothing is sent, and the outcome stays as cleared above.
        default:
            // Kinds whose entries build their own URL.
            break;
    }
}

// Receives the body of each request that got through, parses it and passes it to the handler for
// request_kind_. That member must therefore still name the request this reply belongs to, which is
// why requests hold request_mutex_ from preparation to the end. A handler may throw a user text,
// and it passes through here to whoever made the request.
void ZNBService::HandleResult(const std::string& reply) {
    LOG_DEBUG("{}", MaskJsonText(reply));
    QJsonParseError error{};
    // Parsed where it lies: a reply may be many megabytes.
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(reply.data(), static_cast<int>(reply.size())), &error);
    // Text that is not JSON, or JSON whose top level is no object, is logged and dropped. No
    // handler runs and last_result_ keeps the 0 set at dispatch.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        LOG_ERROR("{}", error.errorString().toStdString());
        return;
    }
    // Only a view of the reply, so it must not outlive this call. The guard below empties it even
    // when a handler throws; otherwise it would point at freed text.
    reply_in_dispatch_ = reply;
    struct ForgetReply {
        std::string_view& text;
        ~ForgetReply() { text = {}; }
    } forget{reply_in_dispatch_};
    const QJsonObject object = document.object();
    // A missing or non-numeric "result" gives 0, which the handlers do not take for success, as
    // that is 20200.
    int code = object.value("result").toInt(0);
    // Stored before the switch: many handlers take code by reference and may change it, while
    // RunRequest should return the number the service sent. It is also set already if a handler
    // throws.
    last_result_ = code;

    switch (static_cast<RequestKind>(request_kind_)) {
        case RequestKind::kSignIn:
            HandleSignInAPIResult(object, code);
            break;
        case RequestKind::kInitQxc:
            HandleInitQxcResult(object, code);
            break;
        case RequestKind::kFeatures:
            HandleFeatureAPIResult(object, code);
            break;
        case RequestKind::kQxsList:
            HandleQxsListAPIResult(object, code);
            break;
        case RequestKind::kQxsDetail:
            HandleQxsDetailAPIResult(object, code);
            break;
        case RequestKind::kGLAllRegionFQDNs:
            HandleGLAllRegionFQDNsAPIResult(object, code);
            break;
        case RequestKind::kGLLookupRegion:
            HandleGLLookupRegionAPIResult(object, code);
            break;
        case RequestKind::kRefreshToken:
            HandleRefreshTokenResult(object, code);
            break;
        case RequestKind::kReProbe:
            HandleReProbeResult(object, code);
            break;
        case RequestKind::kTeam:
            HandleTeamAPIResult(object, code);
            break;
        case RequestKind::kXAuth:
            HandleXAuthResult(object, code);
            break;
        case RequestKind::kQAPInvitationGet:
            HandleQAPInvitationGetResult(object, code);
            break;
        case RequestKind::kQAPInvitationCreate:
            HandleQAPInvitationCreateResult(object, code);
            break;
        case RequestKind::kQAPInvitationUpdate:
            HandleQAPInvitationUpdateResult(object, code);
            break;
        case RequestKind::kQAPInvitationDelete:
            HandleQAPInvitationDeleteResult(object, code);
            break;
        case RequestKind::kUserPreference:
            HandleUserPreferenceAPIResult(object, code);
            break;
        case RequestKind::kAddFavorite:
        case RequestKind::kRemoveFavorite:
            // One handler serves both kinds; it tells adding from removing by the "action" in the
            // reply, not by the kind.
            HandleUpdateUserPreferenceAPIResult(object, code);
            break;
        case RequestKind::kTokenInfo:
            HandleTokenInfoAPIResult(object, code);
            break;
        case RequestKind::kAllTokens:
            HandleAllTokensAPIResult(object, code);
            break;
        case RequestKind::kSessionLog:
            HandleSessionLogAPIResult(object, code);
            break;
        case RequestKind::kUploadLogRequest:
            HandleUploadLogRequestAPIResult(object, code);
            break;
        case RequestKind::kUploadLog:
            HandleUploadLogAPIResult(object, code);
            break;
        case RequestKind::kReportUploadLogResult:
            HandleReportUploadLogResultAPIResult(object, code);
            break;
        case RequestKind::kCheckUpdate:
            HandleCheckUpdateAPIResult(object, code);
            break;
        case RequestKind::kPolicyQxc:
            HandlePolicyQxcAPIResult(object, code);
            break;
        case RequestKind::kQxcAction:
            HandleQxcActionAPIResult(object, code);
            break;
        case RequestKind::kUnlinkQxc:
            HandleUnlinkQxcAPIResult(object, code);
            break;
        case RequestKind::kForceDisconnectQxc:
            HandleForceDisconnectAPIResult(object, code);
            break;
        case RequestKind::kResetPassword:
            HandleResetPasswordAPIResult(object, code);
            break;
        case RequestKind::kXAuthResult:
            HandleXAuthResultAPIResult(object, code);
            break;
        case RequestKind::kXAuthRevoke:
            HandleXAuthRevokeAPIResult(object, code);
            break;
        case RequestKind::kSendKibana:
            // The reply is ignored whatever its result, so an error code here does not reach
            // CheckResult.
            break;
        default:
            // A kind without a case of its own gets the common result check only within this
            // range; outside it the reply has no effect beyond last_result_.
            if (request_kind_ >= 0 && request_kind_ <= 32)
                CheckResult(object, code);
            break;
    }
}

// Called when the transfer itself failed, so there is no result code and last_result_ stays 0. The
// flag is set before either exit, so it holds both after the quiet return and after the throw.
void ZNBService::HandleCurlResult(int curlExitCode) {
    transport_failed_ = true;
    LOG_DEBUG("curl result: {}", curlExitCode);
    // Both conditions count: exit code 60 during a sign-in returns quietly, while the same 60
    // during a team request throws like any other failure.
    if (IsCertificateFailure(curlExitCode) &&
        static_cast<RequestKind>(request_kind_) == RequestKind::kSignIn) {
        // The sign-in ends quietly; in the self-hosted edition the user may
        // accept this server's certificate and sign in again.
        if (IsHostline())
            CallMainWindow(Qt::QueuedConnection, [](IServiceHost& w) { w.ShowIgnoreCert(); });
        // RunRequest then returns normally, and its caller learns of the failure from the
        // outcome's transport flag alone.
        return;
    }
    // Thrown as std::string, the type that callers such as ForceDisconnectQxc catch to show a
    // dialog. For a queued call, event() catches and logs it.
    throw std::string(kCurlGenericFailure);
}
