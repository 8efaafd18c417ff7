#pragma once
// The cloud service client: the one client of the service's REST interface.
// One object, owned by the main window. Requests run one at a time under the
// request mutex on worker threads; reply handlers run there too and reach
// the main window only through its IServiceHost interface, on its thread.
//
// The bodies sit in one source file per concern: ZNBService.cpp (object,
// main-window calls), ZNBService_Headers.cpp, ZNBService_Replies.cpp,
// ZNBService_Readers.cpp, ZNBService_State.cpp, ZNBService_Params.cpp,
// ZNBService_List.cpp, ZNBService_Detail.cpp, ZNBService_Team.cpp,
// ZNBService_Dispatch.cpp (set-up, request kinds, reply and transport
// classification), ZNBService_Login.cpp (sign-in, two-step, tokens, idle
// sign-out), ZNBService_Region.cpp (region lookup and generation probes),
// ZNBService_Token.cpp (service token, computer details, token list),
// ZNBService_Logs.cpp (session log, log upload, update check, teams),
// ZNBService_Actions.cpp (computer actions, favourites, password reset),
// ZNBService_Invitations.cpp (attended-support invitation templates),
// ZNBService_SingleSignOn.cpp (single sign-on through the browser).
#include <QJsonArray>
#include <QJsonObject>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/AbortSignal.h"
#include "common/ConnectionInfo.h"
#include "common/IoMutex.h"
#include "cloud/CurlClient.h"
#include "cloud/IServiceHost.h"
#include "common/QxsDetailInfo.h"
#include "cloud/QxsListInfo.h"
#include "common/ServerRecords.h"
#include "cloud/ServiceRecords.h"
#include "common/LockedValue.h"
#include "core/TeamList.h"

class ZNBService;

// Every REST operation of the service client, numbered as the request kind
// member stores it.
enum class RequestKind : int {
    kSignIn = 0,
    kInitQxc = 1,
    kFeatures = 2,
    kQxsList = 3,
    kQxsDetail = 4,
    kTokenInfo = 5,
    kAllTokens = 6,
    kGLAllRegionFQDNs = 7,
    kGLLookupRegion = 8,
    kSessionLog = 9,
    kRefreshToken = 10,
    kQxcAction = 11,
    kUnlinkQxc = 12,
    kUploadLogRequest = 13,
    kUploadLog = 14,
    kReportUploadLogResult = 15,
    kSendKibana = 16,
    kReProbe = 17,
    kCheckUpdate = 18,
    kPolicyQxc = 19,
    kTeam = 20,
    kXAuth = 21,
    kXAuthResult = 22,
    kXAuthRevoke = 23,
    kResetPassword = 24,
    kForceDisconnectQxc = 25,
    kQAPInvitationGet = 26,
    kQAPInvitationCreate = 27,
    kQAPInvitationUpdate = 28,
    kQAPInvitationDelete = 29,
    kUserPreference = 30,
    kAddFavorite = 31,
    kRemoveFavorite = 32,
};

// Which region lookup service the client uses, stored as "CloudServerID":
// the standard lookup, the alternative lookup, or a self-hosted server.
enum GloabalLookupServertype : unsigned {
    kLookupStandard = 240,
    kLookupAlternative = 241,
    kSelfHostedServer = 245,
};
Q_DECLARE_METATYPE(GloabalLookupServertype)

// The two-step prompt's state as it travels in queued calls.
struct TwoSVInfo {
    int32_t method = 0;
    std::string message;
    bool trust = false;
};
Q_DECLARE_METATYPE(TwoSVInfo)
// The favourite computers (device UUIDs) handed to the main window.
using FavoriteSet = std::unordered_set<std::string>;
Q_DECLARE_METATYPE(FavoriteSet)

// The account's teams as the team lookups hold them.
using TeamInfo = TeamRecord;

// Which Authorization line a request carries (see SetHeaders).
enum AuthorizationKind : int {
    kAuthNone = 0,
    kAuthBasic = 1,
    kAuthE1 = 2,
    kAuthT1 = 4,
    kAuthBearer = 5,
};

// The application-wide event filter that keeps the idle-logout timer from
// firing while the user works: mouse presses, mouse moves and key presses
// restart an active timer. Never consumes an event.
class IdleDetecter : public QObject {
    Q_OBJECT
public:
    explicit IdleDetecter(ZNBService* owner) : owner_(owner) {}
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ZNBService* owner_;
};

// The sign-in's wait for its worker thread.
struct ServiceLoginWait {
    // How long the wait lasts before the sign-in is a time-out.
    int limitMs = 30000;
    // Runs between the worker's start and the wait; nothing when empty.
    std::function<void()> before;
};

class ZNBService : public QObject {
    Q_OBJECT
public:
    using LoginWait = ServiceLoginWait;

    // `idleTimer` counts down to the idle sign-out (null: a plain timer); it
    // lives on this object's thread.
    explicit ZNBService(QObject* parent = nullptr, std::unique_ptr<QTimer> idleTimer = nullptr,
                        LoginWait loginWait = LoginWait());
    ~ZNBService() override;

    // Set-up from the user settings: device identity, runner callbacks,
    // server type, base URLs and the accepted-key lookup. The owner calls it
    // once, after SetMainWindow.
    void Init();

    // ---- Requests ----
    // One request of a kind whose URL the dispatcher builds, as every entry
    // runs it: request mutex, log line, common headers, dispatch. Reply
    // texts and transport failures leave as std::string.
    // The outcome is taken while the request mutex is still held: the
    // shared fields belong to whichever request runs next, and a reply's
    // handler may already have started one on the pool.
    struct RequestOutcome {
        bool transportFailed = false;
        int result = 0;
    };
    RequestOutcome RunRequest(RequestKind kind);
    // Builds and runs the request of one kind; the request mutex is held.
    void DispatchRequest(RequestKind kind);
    // The runner's reply and failure callbacks.
    void HandleResult(const std::string& reply);
    void HandleCurlResult(int curlExitCode);

    // The outcome of the last sign-in request it ran.
    RequestOutcome SignInAPI();
    void InitQxcAPI() { RunRequest(RequestKind::kInitQxc); }
    void FeatureAPI() { RunRequest(RequestKind::kFeatures); }
    void QxsListAPI() { QxsListAPI(SignInSerial()); }
    // The list request of one sign-in: not sent when that sign-in has ended
    // meanwhile, and its reply is dropped when it ends before the reply.
    void QxsListAPI(uint64_t signIn);
    // Changes at every sign-out (ClearCredentials).
    uint64_t SignInSerial() const { return sign_in_serial_.load(); }
    void RefreshTokenAPI() { RunRequest(RequestKind::kRefreshToken); }
    void UnlinkQxcAPI() { RunRequest(RequestKind::kUnlinkQxc); }
    // The unlink with an Authorization line taken earlier (HeldBearerAuthorization),
    // so that it runs on a worker after the credentials are cleared.
    void UnlinkQxcAPI(const std::string& authorization);
    void TeamAPI() { RunRequest(RequestKind::kTeam); }
    void GL_AllRegionFQDNsAPI() { RunRequest(RequestKind::kGLAllRegionFQDNs); }
    void GL_LookupRegionAPI() { RunRequest(RequestKind::kGLLookupRegion); }
    // The log-file upload of the stored code, URL and file: no log line and
    // no common headers.
    void UploadLog();

    // ---- Session log, log upload, update check, teams ----
    // Tells the service that a session ended; waits at most 3 s for the
    // reply before it logs a time-out, but returns only after the request.
    void UpdateSessionLog();
    void SessionLogAPI() { RunRequest(RequestKind::kSessionLog); }
    // Asks for an upload slot (reason 1 from the user, 2 asked by the
    // service); other reasons are refused without a request.
    void UploadLogRequest(unsigned reason, const std::string& comment, std::string& sessionCode,
                          std::string& uploadUrl);
    // Uploads one file to the slot; false after a logged error.
    bool UploadLog(const std::string& sessionCode, const std::string& uploadUrl,
                   const std::string& path);
    void ReportUploadLogResult(const std::string& sessionCode, int result);
    // The update check; a failure is shown (showError) or logged; false then.
    bool CheckUpdate(bool showError);
    void CheckUpdateAPI() { RunRequest(RequestKind::kCheckUpdate); }
    bool GetTeamsInfo();

    // ---- Team policy ----
    // Asks for the account's policy; the reply merges it, stores the push
    // gateway and acts on its commands. PolicyQxc logs a failure (the stored
    // policy stays) and answers false.
    RequestOutcome PolicyQxcAPI();
    bool PolicyQxc();
    void HandlePolicyQxcAPIResult(const QJsonObject& reply, int& code);
    void HandleSessionLogAPIResult(const QJsonObject& reply, int& code);
    void HandleUploadLogRequestAPIResult(const QJsonObject& reply, int& code);
    void HandleUploadLogAPIResult(const QJsonObject& reply, int& code);
    void HandleReportUploadLogResultAPIResult(const QJsonObject& reply, int& code);
    void HandleCheckUpdateAPIResult(const QJsonObject& reply, int& code);

    // ---- Service token, details, token list ----
    // Fills `out` (and the state store's current connection) for a session
    // to `computer`; every failure is a thrown user text.
    bool GetServiceToken(const QxsInstanceInfo* computer, ConnectionInfo& out);
    void TokenInfoAPI(const QxsInstanceInfo* computer);
    void HandleTokenInfoAPIResult(const QJsonObject& reply, int& code);
    bool GetQxsDetail(const QxsInstanceInfo* computer, ST_QXSDETAILINFO& out);
    void QxsDetailAPI(const QxsInstanceInfo* computer);
    bool GetAllServiceTokens(const std::string& uuid, ConnectionInfo& out);
    void AllTokensAPI(const std::string& uuid);
    void HandleAllTokensAPIResult(const QJsonObject& reply, int& code);
    bool GatewayRelay() const { return gateway_relay_; }

    // ---- Computer actions, unlink, forced disconnect, password reset ----
    void QxcActionAPI(const std::string& deviceUuid, int action, const std::string& text,
                      int rebootMode);
    void QxcAction(const std::string& deviceUuid, QXC_ACTION_DEF action, const std::string& text);
    void QxcAction(const std::string& deviceUuid, QXC_ACTION_DEF action, REBOOT_MODE_DEF mode);
    void ForceDisconnectQxcAPI() { RunRequest(RequestKind::kForceDisconnectQxc); }
    // Sends the force-disconnect of the chosen target and forgets the
    // target either way; shows a failure and returns false.
    bool ForceDisconnectQxc();
    void ResetPasswordAPI(const std::string& account);
    bool ResetPassword(const std::string& account);
    void HandleQxcActionAPIResult(const QJsonObject& reply, int& code);
    void HandleUnlinkQxcAPIResult(const QJsonObject& reply, int& code);
    void HandleForceDisconnectAPIResult(const QJsonObject& reply, int& code);
    void HandleResetPasswordAPIResult(const QJsonObject& reply, int& code);
    void HandleUserPreferenceAPIResult(const QJsonObject& reply, int& code);
    void HandleUpdateUserPreferenceAPIResult(const QJsonObject& reply, int& code);

    // ---- Single sign-on ----
    // The longest pause between two polls, whatever the service asks for.
    static constexpr int32_t kMaxXAuthPollSeconds = 60;
    // The longest idle time before the sign-out, whatever the service asks
    // for: 24 days, the longest a timer holds in milliseconds.
    static constexpr int kMaxIdleLogoutSeconds = 24 * 24 * 3600;
    // Starts single sign-on in the browser and polls for its token; false
    // after an error it has shown.
    bool StartSingleSignOn();
    void WaitForSingleSignOn();
    void XAuthAPI();
    void XAuthResultAPI(bool revoke);
    // Ends a pending single sign-on: stops the polling, then sends the
    // revoke request; never throws. Blocks for the request: not on the GUI
    // thread.
    void XAuthRevoke();
    // The first half of XAuthRevoke: the polling sign-on stops waiting and
    // ends; no request (callable on the GUI thread).
    void StopSingleSignOnWait();
    void HandleXAuthResultAPIResult(const QJsonObject& reply, int& code);
    void HandleXAuthRevokeAPIResult(const QJsonObject& reply, int& code);

    // ---- Sign-in (runs on worker threads) ----
    // Sets the typed account and password.
    void SetAccount(const std::string& email, const std::string& password);
    // True when signed in and the follow-up requests succeeded; false when
    // it ended without a text (cancel, rejected prompt, certificate, time-out).
    bool Login(bool sso);
    RequestOutcome SignInWithTwoSV();
    // The two-step dialog's verify request (a worker thread).
    bool VerifyTwoSV(const std::string& code, std::string& message, bool trust);
    void HandleSignInAPIResult(const QJsonObject& reply, int code);
    void HandleFeatureAPIResult(const QJsonObject& reply, int code);
    void OnIdleTimeout(int seconds);
    int LastResult() const { return last_result_; }
    // The HTTP status of the last reply (0 when none came).
    int LastHttpStatus() const { return curl_.LastHttpStatus(); }

    // ---- Region lookup and generations ----
    bool ResolveRegionUrl();
    void HandleGLAllRegionFQDNsAPIResult(const QJsonObject& reply, int& code);
    void HandleGLLookupRegionAPIResult(const QJsonObject& reply, int& code);
    bool UpdateInfraGenStatus(int status);
    // Probes the lookup generations from the latest down and returns the
    // base URL of the first that answers (the floor's when none does).
    std::string VerifyLookUpUrl(GloabalLookupServertype type);
    // Returns once the start-up probe of the alternative lookup (server type
    // 241) has ended and its URL is the lookup base URL; at once when none
    // runs. Every sign-in waits here, so its region lookup uses what the
    // probe found. It waits for the network: never on the GUI thread.
    void WaitForLookupProbe();
    // The four generation numbers: latest, default, minimum, in use.
    void SetInfraGen(int index, int32_t value);
    // One probe of a lookup base URL; throws the text when it does not answer.
    void Probe(const std::string& url);
    void HandleReProbeResult(const QJsonObject& reply, int code);
    // A copy: the address field sets it on the GUI thread while a request
    // on a worker reads it.
    std::string RestBaseUrl() const;
    std::string LookupBaseUrl() const;
    // Carries one usage-statistics line to the statistics URL; false in the
    // self-hosted edition, true otherwise (a failed request is only logged).
    bool SendKibanaAPI(int sendKind, const std::string& text);

    // ---- Account and device ----
    // The account as typed: the sign-in sends the name, the rest of the
    // client reads the e-mail text. The GUI thread sets them on every
    // keystroke while request threads read them.
    void SetAccountEmail(const std::string& email) { account_email_ = email; }
    void SetAccountName(const QString& name) { account_name_ = name; }
    // Group name of every account-scoped settings key; empty when signed out.
    QString AccountName() const { return account_name_; }
    // The typed password; set empty at a sign-out that does not keep it.
    void SetPassword(const std::string& password) { password_ = password; }
    // The name this computer shows to the remote agent's user.
    std::string DeviceName() const { return device_name_; }
    // The Authorization line of the push channel's handshake: the access
    // token as held now (an empty token when there is none).
    std::string PushAuthorization() const { return "Authorization: Bearer " + access_token_.Get(); }
    // The automated transfer test's headless run: statistics go to the test
    // endpoint. Set before Init.
    void SetHeadless(bool headless) { headless_ = headless; }
    // The client a force-disconnect asks the service to end; empty for none.
    void SetForceDisconnectTarget(const std::string& uuid) { force_disconnect_uuid_ = uuid; }

    // ---- Main window ----
    // The window the client reports to, and the answer to "is the main
    // window signed in?". Both may be left unset (then nothing is called
    // and the answer is false).
    void SetMainWindow(IServiceHost* window, std::function<bool()> signedIn);
    IServiceHost* MainWindow() const { return main_window_; }
    bool IsMainWindowSignedIn() const;

    // ---- Headers and authorization ----
    void SetHeaders(int kind, const std::string& contentSubtype);
    void AddBasicAuthorization();
    void AddE1Authorization();
    void AddT1Authorization();
    void AddBearerAuthorization();
    // The Authorization line a bearer request would carry now.
    std::string HeldBearerAuthorization() const;

    // ---- Reply checks and small readers ----
    // Throw the user text as std::string, or return normally.
    void HandleErrorResult(const QJsonObject& reply, int& code);
    void CheckResult(const QJsonObject& reply, int& code);
    void RequireSuccess(int& code);
    void HandleRefreshTokenResult(const QJsonObject& reply, int& code);
    void HandleXAuthResult(const QJsonObject& reply, int& code);
    void HandleInitQxcResult(const QJsonObject& reply, int& code);
    uint32_t GetInfraGenStatus() const;
    bool IsRegionCacheOutdated() const;
    bool CheckUuidReset();
    void ReadNetworkInterface(const QJsonObject& object, NetInterfaceInfo& out, bool relayInterface,
                              bool gatewayRelay);
    bool ApplyGatewayRelay(bool gatewayRelay, std::string& ipAddress, NetInterfaceInfo& out);

    // ---- Device, permission and feature readers ----
    static void ReadServiceToken(const QJsonObject& object, ServiceTokenInfo& out);
    static void ReadHardwareInfo(const QJsonObject& object, HardwareInfo& out);
    static bool ReadTeamFeatures(const QJsonObject& object, TeamInfo& out);
    static bool ReadTeamInfo(const QJsonObject& object, TeamInfo& out);
    static void ReadWatermark(const QJsonObject& object, WatermarkInfo& out);
    static void ReadSessionNotification(const QJsonObject& object, SessionNotificationInfo& out);
    static std::string ActionCodeText(QXC_ACTION_DEF action);
    static int GetRebootMode(REBOOT_MODE_DEF mode) { return static_cast<int>(mode); }
    std::string BuildPolicyQxcBody(bool readonly) const;
    void HandleQAPInvitationGetResult(const QJsonObject& reply, int code);
    void HandleQAPInvitationCreateResult(const QJsonObject& reply, int code);
    void HandleQAPInvitationUpdateResult(const QJsonObject& reply, int code);
    void HandleQAPInvitationDeleteResult(const QJsonObject& reply, int code);

    // ---- Small service state ----
    void UpdateDeviceInfo();
    bool ShowTwoSV();
    int GetTwoSVState() const;
    void ResetTwoSVInfo();
    void ClearCredentials();
    bool CancelTwoSV();
    void CancelLogin();
    // The program's close gives up on the service: the curl of every request
    // under way is killed and every later request fails at once. Any thread;
    // never undone.
    void AbandonRequests();
    void SetServerUrl(const std::string& address);
    void ReleaseServerList();
    QTimer& IdleTimer() { return *idle_timer_; }
    // Set while a file transfer has stopped the idle-logout timer: nothing
    // starts it again until the transfer gives it back (a sign-out in the
    // middle of a long transfer would cut it off).
    bool IdleTransferPause() const { return idle_transfer_pause_; }
    void SetIdleTransferPause(bool paused) { idle_transfer_pause_ = paused; }

    // ---- Request parameters ----
    // The joined key=value text of a request of `kind`, from the state held
    // now. A sign-in's trust flag is sent once, and a token request takes
    // the file-only marker: building is part of sending.
    std::string BuildRequestParams(RequestKind kind);

    // ---- Computer list, detail and team replies ----
    void HandleQxsListAPIResult(const QJsonObject& reply, int code);
    bool ParseServerArray(const QJsonArray& array, int listKind);
    void ParseServerEntry(const QJsonObject& entry, ST_SERVERBASE& record, int listEntry,
                          bool gatewayRelay);
    // The published list (none before the first list reply with "data").
    std::shared_ptr<const QxsListInfo> GetServerList() const;
    void HandleQxsDetailAPIResult(const QJsonObject& reply, int code);
    // A copy of the last detail record.
    ST_QXSDETAILINFO GetQxsDetailCopy() const;
    void HandleTeamAPIResult(const QJsonObject& reply, int code);

Q_SIGNALS:
    // Favourites arrived while the main window already held some.
    void onUserPreferenceRetrieved();
    void onQAPInvitationGetFinished(int code, QJsonObject jsonObj);
    void onQAPInvitationCreateFinished(int code, QJsonObject jsonObj);
    void onQAPInvitationUpdateFinished(int code, QJsonObject jsonObj);
    void onQAPInvitationDeleteFinished(int code);
    // The desktop opened no browser for the single sign-on page.
    void singleSignOnPageNotOpened(QString address);

public Q_SLOTS:
    // Shows the two-step dialog through the main window and waits for it;
    // never call it on the main window's thread.
    void Show2SV_slot();
    void ReProbe(GloabalLookupServertype type);
    void ReinitQxc();
    // Slots throw their user texts when called directly; invoked queued, the
    // text is logged (see event()).
    void UserPreferenceAPI() { RunRequest(RequestKind::kUserPreference); }
    void UpdateUserPreferenceAPI(std::string uuid, bool update);
    void QAPInvitationGetAPI();
    void QAPInvitationCreateAPI(std::string name, std::string subject, std::string body);
    void QAPInvitationUpdateAPI(std::string name, std::string subject, std::string body, int id);
    void QAPInvitationDeleteAPI(int id);

protected:
    // Queued slot calls: a thrown user text is logged here rather than
    // unwinding into the event loop.
    bool event(QEvent* event) override;

private:
    // ---- Request state, read and written by the request code ----
    // Guards the sign-in fields and tokens below: the GUI thread writes them
    // on every keystroke and at sign-out while request threads read them.
    // A leaf lock, taken after request_mutex_ when both are held.
    mutable std::mutex credentials_mutex_;
    LockedValue<QString> account_name_{credentials_mutex_};
    // Fired by AbandonRequests; every client of the service honours it.
    const std::shared_ptr<AbortSignal> abandon_ = std::make_shared<AbortSignal>();
    CurlClient curl_;
    LockedValue<std::string> account_email_{credentials_mutex_};
    LockedValue<std::string> password_{credentials_mutex_};
    LockedValue<std::string> auth_token_{credentials_mutex_};
    LockedValue<std::string> access_token_{credentials_mutex_};
    LockedValue<std::string> refresh_token_{credentials_mutex_};
    LockedValue<std::string> t1_cache_{credentials_mutex_};
    std::string device_id_;
    std::string device_name_;
    std::string host_name_;
    std::string mac_address_;
    std::string os_name_;
    // The two-step state: a sign-in request on a worker reads and writes it
    // while the GUI thread resets it on a page change. A leaf lock of its own,
    // so that the reset never waits for a whole request.
    mutable std::mutex two_sv_mutex_;
    LockedValue<std::string> two_sv_code_{two_sv_mutex_};
    LockedValue<bool> trust_flag_{two_sv_mutex_};
    LockedValue<int32_t> two_sv_method_{two_sv_mutex_};
    LockedValue<bool> signed_in_{two_sv_mutex_};
    // The last sign-in reply asked for a two-step code.
    bool two_sv_asked_ = false;
    std::string two_sv_message_;
    // Held around one whole request: building it, the curl run, its reply.
    // Lock order: request_mutex_, then credentials_mutex_ or lookup_mutex_.
    IoMutex request_mutex_{"I/O lock: the cloud service's request"};
    // Guards base_url_ alone (a leaf lock): the address field writes it on
    // the GUI thread, which must never wait for a whole request.
    mutable std::mutex base_url_mutex_;
    std::string base_url_;
    void SetBaseUrl(std::string url);
    // Single sign-on.
    std::string xauth_session_id_;
    LockedValue<std::string> xauth_token_{credentials_mutex_};
    std::string xauth_url_;
    std::string xauth_text_;
    int32_t xauth_polling_interval_ = 0;
    bool relogin_pending_ = false;
    int request_kind_ = 0;
    ConnectionInfo token_record_;
    ServiceTokenInfo service_token_;
    WatermarkInfo watermark_;
    SessionNotificationInfo session_notification_;
    // Pending computer action.
    QXC_ACTION_DEF action_code_ = kQxcActionNone;
    std::string action_text_;
    REBOOT_MODE_DEF reboot_mode_ = kRebootModeNone;
    std::string action_target_uuid_;
    // Log upload.
    std::string upload_reason_ = "1";
    std::string upload_comment_;
    std::string upload_session_code_;
    int32_t upload_result_ = 1;
    std::string force_disconnect_uuid_;
    std::string favourite_uuid_;
    // Log upload target (kind 14).
    std::string upload_url_;
    std::string upload_file_;
    bool headless_ = false;

    // Takes the request mutex and runs one request whose URL its entry
    // builds: log line under `name`, kind, common headers, then `run`.
    void RunOwnRequest(RequestKind kind, const char* name, AuthorizationKind auth,
                       const std::function<void()>& run);
    // The part of RunOwnRequest that needs the request mutex already held.
    void PrepareRequest(RequestKind kind, const char* name, AuthorizationKind auth);
    // Copies the token record and credential to `out` and the state store;
    // the request mutex is held.
    void CopyTokenRecord(ConnectionInfo& out);
    // The bodies of the three token and detail requests, mutex held.
    void TokenInfoRequest(const QxsInstanceInfo* computer);
    void QxsDetailRequest(const QxsInstanceInfo* computer);
    void AllTokensRequest(const std::string& uuid);
    // Hands the main window a favourites set on its own thread.
    void ApplyFavorites(const FavoriteSet& set, bool add, bool clearFirst, bool notify);
    // The reply's "data" object when the code is a success; otherwise the
    // code goes through CheckResult. Empty also when a success holds no data.
    std::optional<QJsonObject> SuccessData(const QJsonObject& reply, int& code);
    // The "teamline_team" and "support_team" entries of a reply's data, each
    // read by `read` and kept when it returns true.
    static std::vector<TeamInfo> ReadTeams(const QJsonObject& data,
                                           bool (*read)(const QJsonObject&, TeamInfo&));
    // The sign-in worker: registration, teams, preferences.
    bool LoginWorker();
    // True once Login gave up on the worker (cancel or time-out).
    bool LoginStopped();
    // Queued to the GUI thread by a sign-in reply with an idle limit.
    void ArmIdleLogout(int seconds);
    // A request a reply asks for (a favourites refetch, a re-probe, a
    // re-initialisation) runs on the global pool, never on the thread this
    // object lives on, which is the GUI thread: the handler that asks holds
    // the request mutex, and the GUI thread must not wait for the network.
    // The destructor drops the follow-ups that have not begun and waits for
    // the running ones (follow_ups_). A user text one throws is logged, as it
    // has no caller to take it.
    void RunFollowUpRequest(const char* name, std::function<void()> request);
    std::string ProbeTemplate(GloabalLookupServertype type) const;
    // What a walk down the lookup generations probes: the URLs from the
    // latest generation to the floor, each with its generation, and the
    // floor's URL for when none answers. Made from the generation numbers
    // as they are when it is made (the stored status applied first).
    struct LookupProbePlan {
        std::vector<std::pair<int, std::string>> urls;
        std::string fallback;
    };
    LookupProbePlan PlanLookupProbe(GloabalLookupServertype type);
    // Probes the plan's URLs in order: the first that answers sets the
    // generation in use and is returned; else the fallback.
    std::string RunLookupProbe(const LookupProbePlan& plan);
    // A lookup template filled with one generation.
    static std::string GenerationUrl(const std::string& tmpl, GloabalLookupServertype type,
                                      int generation, int defaultGeneration);

    // The forced sign-out, then a box with the reply's first message
    // (none when "messages" is null).
    void ForceLogoffWithMessage(const QJsonObject& reply);
    // Runs `call` with the main window: queued to its thread, blocking
    // queued (the caller waits until it has run), or for
    // Qt::AutoConnection directly when already on its thread. Nothing
    // without a main window.
    void CallMainWindow(Qt::ConnectionType type, std::function<void(IServiceHost&)> call) const;
    // The summary goes to the list being built, else to a private copy of
    // the published list that then replaces it (never into a published one).
    void AppendSummary(const QxsInstanceInfo& summary);
    // Publishes the list of sign-in `signIn` when that sign-in still lasts,
    // checked and published in one step under list_mutex_ (the step
    // ClearCredentials takes); false when it has ended.
    bool PublishListOf(uint64_t signIn, std::shared_ptr<const QxsListInfo> list);

    std::string E1AuthorizationLine() const;
    // Set by UnlinkQxcAPI(authorization) for its own request; under the
    // request mutex.
    const std::string* held_authorization_ = nullptr;

    IServiceHost* main_window_ = nullptr;
    QObject* main_window_object_ = nullptr;
    std::function<bool()> signed_in_query_;
    std::mutex login_mutex_;
    std::condition_variable login_cv_;
    bool two_sv_rejected_ = false;
    bool login_cancel_ = false;
    bool login_abandoned_ = false;
    bool worker_done_ = false;
    const LoginWait login_wait_;
    // Read after the request that set them, possibly on another thread.
    std::atomic<bool> transport_failed_{false};
    std::atomic<int> last_result_{0};
    // Set by a refused refresh token: SignInAPI signs in once more with the
    // account after the first request has let go of the request mutex.
    std::atomic<bool> retry_sign_in_{false};
    // The raw text of the reply being handled, for the few values JSON
    // numbers cannot carry exactly; empty outside HandleResult.
    std::string_view reply_in_dispatch_;
    // The lookup base URL, the generation numbers and the state of the
    // start-up probe. Lock order: request_mutex_, then lookup_mutex_; no
    // request and no other lock is taken while it is held.
    mutable std::mutex lookup_mutex_;
    std::condition_variable lookup_probe_done_;
    bool lookup_probe_running_ = false;
    std::string lookup_base_url_;
    int32_t infra_gen_[4] = {3, 2, 0, 2};
    std::string statistics_url_;
    std::string api_host_;
    unsigned server_type_ = kLookupStandard;
    GloabalLookupServertype lookup_server_type_ = kLookupStandard;
    int idle_seconds_ = 0;
    QMetaObject::Connection idle_connection_;
    const std::unique_ptr<QTimer> idle_timer_;
    bool idle_transfer_pause_ = false;
    IdleDetecter idle_detecter_{this};
    // The list a list reply is filling; null outside one.
    std::shared_ptr<QxsListInfo> building_list_;
    std::atomic<uint64_t> sign_in_serial_{0};
    // The sign-in of the list request being run (request mutex held).
    uint64_t list_sign_in_ = 0;
    // Guards the published list; sign_in_serial_ moves only under it.
    mutable std::mutex list_mutex_;
    std::shared_ptr<const QxsListInfo> server_list_;
    ST_QXSDETAILINFO detail_;
    // "commands"."gateway_relay" of the last token reply.
    bool gateway_relay_ = false;
    // The service's version of the user's preference record.
    std::atomic<uint64_t> preference_version_{0};
    // Single sign-on: set on the GUI thread, read by the polling thread,
    // whose pause between polls the revoke wakes.
    std::atomic<bool> xauth_revoked_{false};
    std::mutex xauth_wait_mutex_;
    std::condition_variable xauth_wait_cv_;
    // Woken when a session-log request has ended (waits use login_mutex_).
    std::condition_variable session_log_cv_;

    // The follow-up requests of RunFollowUpRequest: how many run now, and
    // whether this object is going. Shared with the pool tasks, so a task
    // that begins once the destructor has started touches only this record
    // and skips its request. A standard lock, so that the thread sanitizer
    // sees the destructor's wait as well.
    struct FollowUps {
        std::mutex lock;
        std::condition_variable idle;
        int running = 0;
        bool closing = false;
    };
    const std::shared_ptr<FollowUps> follow_ups_ = std::make_shared<FollowUps>();
};
