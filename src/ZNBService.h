#pragma once
// The cloud service client: the one client of the service's REST interface.
// One object, owned by the main window. Requests run one at a time under the
// request mutex on worker threads; reply handlers run there too and reach
// the main window only by invoking its slots by name.
//
// The bodies sit in one source file per concern: ZNBService.cpp (object,
// main-window calls), ZNBService_Headers.cpp, ZNBService_Replies.cpp,
// ZNBService_Readers.cpp, ZNBService_State.cpp, ZNBService_Params.cpp,
// ZNBService_List.cpp, ZNBService_Detail.cpp, ZNBService_Team.cpp.
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TeamList.h"
#include "cloud/ConnectionInfo.h"
#include "cloud/CurlClient.h"
#include "cloud/QxsDetailInfo.h"
#include "cloud/QxsListInfo.h"
#include "cloud/ServerRecords.h"
#include "cloud/ServiceRecords.h"

class ZNBService;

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

class ZNBService : public QObject {
    Q_OBJECT
public:
    explicit ZNBService(QObject* parent = nullptr);
    ~ZNBService() override;

    // Group name of every account-scoped settings key; empty when signed out.
    QString account_name_;

    // ---- Main window ----
    // Receiver of the slot calls by name, and the answer to "is the main
    // window signed in?". Both may be left unset (then nothing is invoked
    // and the answer is false).
    void SetMainWindow(QObject* window, std::function<bool()> signedIn);
    QObject* MainWindow() const { return main_window_; }
    bool IsMainWindowSignedIn() const;

    // ---- Headers and authorization ----
    void SetHeaders(int kind, const std::string& contentSubtype);
    void AddBasicAuthorization();
    void AddE1Authorization();
    void AddT1Authorization();
    void AddBearerAuthorization();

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
    void SetServerUrl(const std::string& address);
    static std::string GetCapabilityHex();
    void ReleaseServerList();
    QTimer& IdleTimer() { return idle_timer_; }
    IdleDetecter& Detecter() { return idle_detecter_; }
    // Waits (at most timeoutMs) until CancelLogin or a sign-in result wakes
    // it; true when it was cancelled. Resets the cancel and rejected flags.
    bool WaitLoginCancelled(int timeoutMs);

    // ---- Request parameters ----
    // The joined key=value text of the current request kind.
    std::string BuildRequestParams();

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

    // ---- State that the Parts above read or write ----
    CurlClient curl_;
    std::string account_email_;
    std::string password_;
    std::string auth_token_;
    std::string access_token_;
    std::string refresh_token_;
    std::string t1_cache_;
    std::string device_id_;
    std::string device_name_;
    std::string host_name_;
    std::string mac_address_;
    std::string os_name_;
    std::string two_sv_code_;
    bool trust_flag_ = false;
    int32_t two_sv_method_ = 0;
    std::string two_sv_message_;
    bool signed_in_ = false;
    std::mutex request_mutex_;
    std::string base_url_;
    int32_t infra_gen_[4] = {3, 2, 0, 2};
    // Single sign-on.
    std::string xauth_session_id_;
    std::string xauth_token_;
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
    std::string upload_reason_;
    std::string upload_comment_;
    std::string upload_session_code_;
    int32_t upload_result_ = 0;
    std::string force_disconnect_uuid_;
    std::string favourite_uuid_;

Q_SIGNALS:
    void onQAPInvitationGetFinished(int code, QJsonObject jsonObj);
    void onQAPInvitationCreateFinished(int code, QJsonObject jsonObj);
    void onQAPInvitationUpdateFinished(int code, QJsonObject jsonObj);
    void onQAPInvitationDeleteFinished(int code);

public Q_SLOTS:
    // Shows the two-step dialog through the main window and waits for it;
    // never call it on the main window's thread.
    void Show2SV_slot();

private:
    // Calls a main-window slot by name; nothing without a main window.
    void InvokeMainWindow(const char* member, Qt::ConnectionType type,
                          QGenericArgument arg = QGenericArgument()) const;
    // The summary goes to the list being built, else to a private copy of
    // the published list that then replaces it (never into a published one).
    void AppendSummary(const QxsInstanceInfo& summary);
    void PublishList(std::shared_ptr<const QxsListInfo> list);

    QObject* main_window_ = nullptr;
    std::function<bool()> signed_in_query_;
    std::mutex login_mutex_;
    std::condition_variable login_cv_;
    bool two_sv_rejected_ = false;
    bool login_cancel_ = false;
    QTimer idle_timer_;
    IdleDetecter idle_detecter_{this};
    // The list a list reply is filling; null outside one.
    std::shared_ptr<QxsListInfo> building_list_;
    mutable std::mutex list_mutex_;
    std::shared_ptr<const QxsListInfo> server_list_;
    ST_QXSDETAILINFO detail_;
};
