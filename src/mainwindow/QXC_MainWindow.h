#pragma once
// The program's one top-level window: the sign-in pages, the computer list
// and the support page, the menus, the token timers and the sign-out.
// Every other part reaches it through one of the interfaces it implements
// (IMainWindowHost for the lower parts, IServiceHost for the service
// client, ISessionMgrHost for the session manager and its connections, which
// are the sessions' and the session windows' hosts); worker threads only
// through queued calls and the few mutex-guarded operations marked below.
#include <QAbstractItemDelegate>
#include <QCursor>
#include <QDialog>
#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/IoMutex.h"
#include "cloud/IServiceHost.h"
#include "cloud/QxsListInfo.h"
#include "common/PauseClock.h"
#include "core/IMainWindowHost.h"
#include "mainwindow/DefaultSortModel.h"
#include "mainwindow/ISessionMgrHost.h"
#include "mainwindow/SessionMgr.h"
#include "mainwindow/WorkerRegistry.h"
#include "session/SessionListeners.h"
#include "transport/WebSocket.h"

class ComputerListSearch;
class FileSessionHost;
class ZNBService;
class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStandardItemModel;
struct ConnectionInfo;
class RemoteUSBMgr;
class SessionMgr;
class Session;
class FileTransferWindow;
class QStandardItem;
namespace Ui {
class QXC_MainWindow;
}

// How long the close gives the work under way. At abandonRequestsMs the
// service's requests still running are killed; at giveUpMs the close gives
// up on whatever has not ended and the program ends without it.
struct MainWindowCloseTimings {
    int abandonRequestsMs = 5000;
    int giveUpMs = 8000;
    // The push websocket's stop and the statistics queue's drain.
    int webSocketStopMs = 2000;
    int statisticsDrainMs = 2000;
};

// The clocks and waits of the main window's timers and close, and how it
// learns which process owns the active window; the defaults are the
// program's own.
struct MainWindowClocks {
    MainWindowCloseTimings close;
    // Milliseconds since 1970 of the refresh deadline (empty: the system
    // clock); a clock that jumps stands for a machine that slept.
    std::function<int64_t()> epochMs;
    // Whole hours since 1970 that the start-up update check compares
    // (empty: the system clock's).
    std::function<uint64_t()> hours;
    // The owner process of the active X window, 0 when there is none, -1
    // when the display cannot be opened (empty: libxdo's answer).
    std::function<int64_t()> activeWindowPid;
    // The wait before a lost push connection is started again.
    int restartWaitMs = 60000;
    // The interval of the policy request (12 h).
    int policyIntervalMs = 43200000;
};

class QXC_MainWindow : public QMainWindow,
                       public IWebsocketListener,
                       public ISessionMgrHost,
                       public IMainWindowHost,
                       public IServiceHost {
    Q_OBJECT
public:
    // `sessionMakers` go to the session manager (empty: the program's own).
    // `pauses` times the push channel's pauses: the wait before a lost
    // connection is started again and the pauses between connect attempts
    // (null: the steady clock). `clocks` times the window's timers and its
    // close.
    explicit QXC_MainWindow(QWidget* parent = nullptr, bool headless = false,
                            SessionMgr::Makers sessionMakers = SessionMgr::Makers(),
                            std::shared_ptr<IPauseClock> pauses = nullptr,
                            MainWindowClocks clocks = MainWindowClocks());
    ~QXC_MainWindow() override;
    // The process's main window (null before one is made and after it is
    // gone).
    static QXC_MainWindow* Current();

    // ---- IMainWindowHost, IServiceHost, ISessionMgrHost ----
    QObject* HostObject() override { return this; }
    QWidget* Widget() override { return this; }
    ISessionHost* SessionHost() override;
    QMetaObject::Connection OnLogout(QObject* context, std::function<void()> onLogout) override;
    void OnFileSessionNotices(QObject* context, std::function<void(const std::string&)> stop,
                              std::function<void(const std::string&)> close) override;
    void ShowErrorBox(const QString& title, const std::string& text) override;

    Ui::QXC_MainWindow* Form() const { return ui_; }
    ZNBService* Service() const override { return service_; }
    // Signed in or signing in; read from any thread.
    bool IsSignedIn() const override { return signed_in_.load(); }
    bool IsHeadless() const override { return headless_; }
    bool IsClosing() const { return closing_.load(); }
    // The program's close (closing this window, File -> Exit, a signal, the
    // desktop session's end): see IMainWindowHost.
    void Quit() override;
    // The close has waited for the service's work (or given up what did not
    // end in its time) and gone through.
    bool CloseEnded() const override;
    using CloseTimings = MainWindowCloseTimings;
    WorkerRegistry& Workers() { return workers_; }

    QTimer& AccessTokenTimer() { return access_timer_; }
    QTimer& DeadlineTimer() { return deadline_timer_; }
    QTimer& LoginSpinnerTimer() { return login_spinner_timer_; }
    QTimer& RefreshSpinnerTimer() { return refresh_spinner_timer_; }

    // The launch-link parameters the window copied at start.
    std::string LaunchParam(const std::string& key) const;
    bool HasLaunchParam(const std::string& key) const;
    // A launch link received while running: copies its parameters again and
    // acts on them; always 1.
    int ReloadUriLaunch() override;

    // ---- Sign-in pages ----
    QAbstractButton* CurrentLoginButton() const;
    QCheckBox* CurrentKeepLoginBox() const;
    QLineEdit* CurrentAccountEdit() const;
    QLabel* CurrentLoadingLabel() const;
    void ShowAccountLoginPage(int page, const std::string& account);
    void ShowSingleLoginPage(int page, const std::string& account);
    void ShowDefaultLoginPage();
    void InitHostlineLoginPages();
    void RestoreKeepLogin();
    void SetSingleLoginButtonState(bool busy);
    QString GetServiceRegionName() const;
    static QString GetWindowTitle();

    // ---- Sign-in ----
    void Login();
    void SSOLogin();
    // The automated transfer test's sign-in, on the caller's thread.
    bool HeadlessLogin() override;
    void BeginLogin();
    void FinishLogin();
    void OnLoginSucceeded();

    // ---- Sign-out ----
    void Logout(bool keepPwd);

    // ---- Small operations other parts call ----
    void ShrinkPageSpacers();
    void RestorePageSpacers();
    void EnableQapActions(bool on);
    void ResetPageState();
    void DetachListModel();
    void StopTimers();
    void ShowRefreshLoading(bool on);
    void UpdateListMenuCounts();

    // ---- View options ----
    bool ViewCompact() const { return view_compact_; }
    bool ViewDeviceName() const { return view_device_name_; }
    int ViewUserDisplayMode() const { return view_user_display_mode_; }
    bool ViewNotes() const { return view_notes_; }
    bool ViewFavorites() const { return view_favorites_; }
    const std::unordered_set<std::string>& Favorites() const { return favorites_; }
    QAction* UserDisplayAction(int mode) const;
    // Mutex-guarded; any thread.
    void RegisterRemoteUSBListener(const std::string& id, std::weak_ptr<Session> session) override;
    FileTransferWindow* FindFileTransferWindow(const std::string& deviceUuid);
    void RegisterFileTransferWindow(const std::string& deviceUuid, FileTransferWindow* window);
    void UnregisterFileTransferWindow(const std::string& deviceUuid);
    // The registered file windows, copied under the registry mutex.
    std::vector<QPointer<FileTransferWindow>> OpenFileWindows();
    std::shared_ptr<RemoteUSBMgr> UsbManager();
    void StopRemoteUSBMgr() override;

    // ---- Policy, push channel, housekeeping and support page ----
    // (QXC_MainWindow_Policy.cpp, QXC_MainWindow_Push.cpp,
    // QXC_MainWindow_Qap.cpp)
    // Push websocket listener; every call comes on the websocket thread.
    // ---- Connecting, launch links, USB control, printing ----
    // Connects to a listed computer on a thread of its own; takes over the
    // record (a heap copy). A computer with a started session is raised.
    void ConnectToQxs(const QxsInstanceInfo* computer) override;
    SessionMgr* Sessions() const { return session_mgr_.get(); }
    // The connect registry: whether the request was cancelled (false for an
    // unknown id), how many requests it holds and their ids.
    bool IsConnectCancelled(const std::string& connectId);
    size_t ConnectEntryCount();
    std::vector<std::string> ConnectIds();
    IMainWindowHost* MainWindowHost() override { return this; }
    QWidget* DialogParent() override { return this; }
    static void FillQxsFromConnectionInfo(QxsInstanceInfo& computer, const ConnectionInfo& info);
    // Launch links: the first that applies of a support code, a listed
    // device UUID and a listed computer's MAC address.
    void CheckUriLaunch();
    // False for a device UUID that is not in the current list; otherwise the
    // service fills `out` for that computer (any thread but the GUI thread:
    // it waits for the service's reply).
    bool GetServiceTokenByUuid(const std::string& uuid, ConnectionInfo& out);
    // Stores the client that has held its session longest as the service's
    // force-disconnect target.
    void ParseDisconnectQxc(const QJsonObject& jsonObj);
    // libxdo's answer: the owner process of the active X window, 0 when
    // there is none, -1 when the display cannot be opened.
    static int64_t ActiveWindowPid();

    // ---- Push websocket listener (filled with the push channel) ----
    void onWsConnected() override {}
    void onWsDisconnected() override;
    void onWsWriteable() override {}
    void onWsError(const int& code) override;
    void onWsReceiveData(const void* data, const uint64_t& length) override;
    void OnFillConnectInfo(lws_client_connect_info& info, lws_protocols* protocols,
                           std::string& protocolName, std::string& host,
                           std::string& path) override;
    void onWsRequestContextInfo(lws_context_creation_info& info,
                                lws_protocols* protocols) override;
    // The log upload the service asks for (reason 2); any thread.
    void UploadLogs();
    void ShowQapDialog();
    void OpenQapPage();
    void UpdateQapPage();
    void StyleInviteButton();
    void UpdateQapAvailability();
    void LoadQapAdminChoice();
    void HideEmptyGroupsForMember();

    // ---- Computer list (QXC_MainWindow_List.cpp) ----
    // Saves the view state, starts the refresh look and asks for a new list.
    void RefreshQxsList();
    // Fetches the list on a registered worker thread.
    void RequestNewQxsList();
    void EmitRefreshQxsListDone(std::shared_ptr<const QxsListInfo> list) override;
    void ShowListPage();
    void ShowQxsList();
    void InitComputerList();
    void SaveListViewState();
    void RestoreListViewState();
    void ReapplySearchText();
    void ShowEmptyListPage();
    void CreateAddComputerButton();
    QStandardItemModel* ListSourceModel() const { return source_model_; }
    // The newest rebuild has finished (sorted, view state restored).
    bool ListShown() const { return list_done_; }

Q_SIGNALS:
    void ShowMainPage_signal();
    void SetLoginState_signal(bool busy);
    void CreateRenderWindow_signal(const QxsInstanceInfo* computer, std::string connectId);
    void ErrorRenderWindow_signal(const QxsInstanceInfo* computer, std::string errMsg);
    void RefreshQxsListDone_signal(std::shared_ptr<const QxsListInfo> list);
    void ShowQAPPage_signal();
    void DisconnectSignal(std::string uuid);
    void CloseFTCSignal(std::string uuid);
    void checkUpdateSignal();
    void policyQxcSignal();
    void LogoutSignal();

public Q_SLOTS:
    // Service client and session entries.
    void Show2SV_slot(const std::string message) override;
    void ShowErrorDialog(const std::string errMsg) override;
    void ShowIgnoreCert() override;
    void UpdateAccessToken_slot(int ms) override;
    void UpdateRefreshToken_slot(int ms) override;
    void AccessTokenUpdate();
    void RefreshTokenUpdate();
    void DeadlineCheck();
    void StartIdleTimer_slot() override;
    void ForceLogoff_slot() override;
    void ForceLogoff_slot(bool KeepPwd) override;
    void SwitchLoginPage(std::string account = std::string()) override;
    void CheckUuidReset() override;
    void SetLoginState_slot(bool busy);
    void CancelLogin();
    void XAuthRevoke();
    void AccountChanged(const QString& text);
    void RAZUVLoginInfoChanged(const QString& text);

    // The computer list (QXC_MainWindow_List.cpp).
    void RefreshQxsList_slot() override;
    // Adds one computer row to the list being built; the feed calls it one
    // computer at a time.
    void PopulateQxsList(std::string group, QxsInstanceInfo qxsInstanceInfo, bool isLast = false);
    // Sorts the finished list and brings the view state back.
    void ShowQxsListDone_slot();
    // The window step of a connect request (1 raised, 2 new window); the
    // connect thread reads its result from the registry.
    int CreateRenderWindow_slot(const QxsInstanceInfo* computer, std::string connectId);
    // True while the manager thread runs; starts it when the USB service's
    // unit is active, stops it otherwise.
    bool StartRemoteUSBMgr();
    // StartRemoteUSBMgr on a worker, as each new session window asks.
    void StartRemoteUSBMgrForWindow();
    void UnRegisterRemoteUSBListener(const std::string& id, std::weak_ptr<Session> session) override;
    // An attended-support target by its session code (digits only).
    void ConnectToAqxs(std::string code) override;
    void ShowDisconnectSession(std::string msg, QJsonObject jsonObj) override;
    void OpenPrintDialog_slot(std::string path) override;
    void StopFTC_slot(std::string uuid) override;
    void CloseFTC_slot(std::string uuid) override;
    void UpdateSessionLog() override;
    void OnQapConnectClicked();
    // Takes over the record the connect thread handed over.
    void ErrorRenderWindow_slot(const QxsInstanceInfo* computer, const std::string& errMsg);
    void PresentersClose_slot(std::string uuid) override;
    void ClearSearchBar();

    // Policy, push channel, housekeeping and support page.
    int ConnectWebsocket() override;
    void CheckRestartWebSocket();
    void UploadLogs_slot() override;
    void PolicyQxc() override;
    void StartUpdatePolicyTimer_slot();
    void PolicyTimerTimeout_slot();
    void OnPolicyInfoUpdated() override;
    void CheckAutoUpdate();
    void AutoUpdate_slot(const QJsonObject& info) override;
    void ShowQAPPage_slot();
    void OnCheckForUpdateTriggered();
    void OnAboutTriggered();
    void OnOptionTriggered();
    void OnAccountInformationTriggered();
    void OnSendDebugLogTriggered();
    void OnExpandAllGroupsTriggered();
    void OnCollapseAllGroupsTriggered();
    void OnAdminRequiredStateChanged(int state);
    void OnTechnicianToggled(bool checked);
    void OnRemoteUserToggled(bool checked);
    void OnQapCodeTextChanged(const QString& text);
    void OnQapClicked();
    void OnConnectToUsersDeviceTriggered();
    void OnInviteUserTriggered();
    void OnSendEmailClicked();
    void OnLearnMoreAboutQapTriggered();
    void OnCopyLinkClicked();

    // Favourites from the service's preference replies and the rows' stars.
    void UpdateFavoriteComputers(std::unordered_set<std::string> uuids, bool add,
                                 bool clearFirst) override;
    bool HasFavoriteComputers() override { return !favorites_.empty(); }

    // Form slots, bound by name.
    void OnCorvantisLoginChoiceClicked();
    void OnCorvantisLoginChoiceRazuvClicked();
    void OnSingleLoginChoiceClicked();
    void OnSingleLoginChoiceRazuvClicked();
    void OnAccountTextChanged(const QString& text);
    void OnAccountRazuvTextChanged(const QString& text);
    void OnAccountSingleLoginTextChanged(const QString& text);
    void OnAccountSingleLoginRazuvTextChanged(const QString& text);
    void OnPasswordTextChanged(const QString& text);
    void OnPasswordRazuvTextChanged(const QString& text);
    void OnUrlRazuvTextChanged(const QString& text);
    void OnUrlSingleLoginTextChanged(const QString& text);
    void OnKeepLoginStateChanged(int state);
    void OnKeepLoginRazuvStateChanged(int state);
    void OnKeepLoginSingleStateChanged(int state);
    void OnKeepLoginSingleRazuvStateChanged(int state);
    void OnLoginClicked();
    void OnLoginRazuvClicked();
    void OnSingleLoginClicked();
    void OnSingleLoginRazuvClicked();
    void OnForgetPasswordClicked();
    void OnForgetPasswordRazuvClicked();
    void OnSignupClicked();
    void OnLogOutTriggered();
    void OnShowCompactViewTriggered();
    void OnShowDeviceNameTriggered();
    void OnShowNotesTriggered();
    void OnShowFavoritesTriggered();
    void OnShowLoggedInUserTriggered();
    void userDisplayDontShow_triggered();
    void userDisplayUsernameOnly_triggered();
    void userDisplayDomainAndUsername_triggered();
    void on_computerListAction();
    void on_favoriteListAction();
    void OnExitTriggered();
    void OnRefreshClicked();
    void OnRefreshComputerListTriggered();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    // Sign-out steps that the list, session, dialog and launch-link parts
    // fill; protected so their order can be observed.
    virtual void CloseChildDialogs();
    // Sign-out: every settings window goes (once its job has ended).
    void ReleaseSettingWindows();
    virtual void CloseAllSessions();
    virtual void DeleteQapDialog();
    virtual void RemoveEmptyListPage();
    virtual void ClearSavedCredentials(bool keepPwd);
    virtual void UnlinkQxc();
    virtual void ResetWebSocketStep();
    virtual void ClearListRecord();

private Q_SLOTS:
    void ShowMainPage_slot();
    void RefreshQxsListDone_slot(std::shared_ptr<const QxsListInfo> list);
    void onAddRemtote();
    void DrawLoadingIcon();
    void DrawRefreshLoadingIcon();

private:
    void Init();
    // Connects the form's buttons, fields and menu actions to their slots.
    void ConnectForm();
    void LoadUriLaunchParams();
    void InitService();
    void ApplyUriInfraGen();
    void InitUi();
    void InitTokenTimers();
    void CreateRemoteUSBMgr();
    void LoadStyleSheet();
    void InitLearnMoreLink();
    void InitListModeButton();
    void InitLoadingIcon();
    void SetAccount();
    void InitPasswordEdits();
    void InitRefreshButton();
    void LoadViewOptions();
    void InitUserDisplayMenu();
    // The View flags under the account the service holds now (the top
    // level without one).
    QString ViewKey(const char* key) const;
    void WriteViewSetting(const char* key, const QVariant& value);
    void RepaintList(bool relayout);
    void SetUserDisplayMode(int mode);
    // store: the mode is written to the settings (not when it was read from them).
    void ApplyListMode(bool favoritesOnly, bool store);
    void HideQapButton();

    int AccountPage() const;
    int SinglePage() const;
    bool OnSinglePage() const;
    void SetLoginButtonEnabled(bool enabled);
    void UpdateLoginButton();
    // The single sign-on page's address, when no browser could show it.
    void ShowSingleSignOnAddress(const QString& address);
    void SetServiceAccount(const QString& text);
    void PasswordEdited(const QString& text, QCheckBox* box);
    void AccountKeepLoginChanged(int state, QLineEdit* password);
    void SingleKeepLoginChanged(int state);
    QString AdvanceSpinner();
    void ShowCertificatePrompt(const std::string& host, const std::string& fingerprint,
                               const std::string& keyHash, const std::string& error);
    // The saved password may only go to the server it was typed for.
    bool SavedPasswordAllowed(std::string& savedFor) const;
    QString PasswordServer(const QString& password) const;
    void SetSignedInActions(bool on);
    // One wait of the close: true when its work ended before the deadline.
    struct CloseWait {
        std::string what;
        std::function<bool(std::chrono::steady_clock::time_point deadline)> wait;
    };
    // The program's close: hides every window, ends the sessions and the
    // service's work and waits for them on a helper thread (the workers may
    // still post calls to this thread, which keeps serving events); the
    // helper reports to FinishClose here.
    void BeginClose();
    void StartCloseWaits(std::vector<CloseWait> waits);
    // What the helper found not ended at its deadline; empty when all ended.
    // Joins the close's helper, which has reported back.
    void CollectCloseWaiter();
    void FinishClose(std::vector<std::string> unfinished);
    // The same steps, waited for in place and without a limit: a window
    // deleted without a close first (its workers must not wait for this
    // thread then).
    void EndServiceWork();
    // Stops the workers and returns every wait the close must make, in order.
    std::vector<CloseWait> StopServiceWork();
    // Takes the push websocket out of use and ends it on a helper, waiting
    // at most the close's websocket time; `ended` runs here afterwards with
    // whether its thread ended.
    void EndPushWebSocket(std::function<void(bool ended)> ended);
    // Wakes a pending push restart wait (closing).
    void WakeRestartWait();

    Ui::QXC_MainWindow* ui_ = nullptr;
    ZNBService* service_ = nullptr;
    // The list on screen; the service publishes each list once and never
    // changes it, so holding it keeps it whole while the GUI reads it.
    std::shared_ptr<const QxsListInfo> list_record_;
    // Held by the worker that chooses a forced disconnect's client and sends
    // it (a request).
    IoMutex disconnect_mutex_{"I/O lock: forced disconnect"};
    std::atomic<bool> closing_{false};
    // The close's waits run on this thread; the work they waited for has
    // ended (or was given up) once service_work_ended_ is set.
    std::thread close_waiter_;
    bool close_started_ = false;
    bool service_work_ended_ = false;
    CloseTimings close_timings_;
    std::chrono::steady_clock::time_point close_deadline_{};
    QTimer close_abandon_timer_;
    // Push websocket ends handed to the pool (sign-out, restart, close) and
    // not yet reported back; a connect waits for them, since the TLS context
    // the old connection borrowed is freed by the next one (GUI thread).
    int push_ends_pending_ = 0;
    bool push_connect_after_end_ = false;
    QTimer login_spinner_timer_;
    QTimer refresh_spinner_timer_;
    int spinner_frame_ = 0;
    int window_step_result_ = 0;
    std::atomic<bool> signed_in_{false};
    std::unordered_map<std::string, std::string> launch_params_;
    QTimer access_timer_;
    QTimer refresh_timer_;
    QTimer deadline_timer_;
    int64_t refresh_deadline_ = 0;
    std::function<int64_t()> clock_;
    int admin_choice_ = 0;
    std::string typed_session_code_;
    bool headless_ = false;
    // Handed to the session manager when it is made.
    SessionMgr::Makers sessionMakers_;
    std::vector<std::string> saved_expanded_groups_;
    int saved_scroll_position_ = 0;
    QTimer policy_timer_;
    // Policy, push channel, housekeeping and support page.
    std::atomic<int> websocket_connect_count_{0};
    QPointer<class AutoUpdater> updater_;
    QPointer<class QapDialog> qap_dialog_;
    QPointer<class SendDebugLogDialog> debug_log_dialog_;
    QPointer<class AccountInformationDialog> account_info_dialog_;
    std::function<uint64_t()> hour_clock_;
    std::atomic<int> restart_wait_ms_{60000};
    int policy_interval_ms_ = 43200000;
    // The clock of the restart wait and of the push connection's pauses.
    const std::shared_ptr<IPauseClock> pauses_;
    // Wakes a pending restart wait when the window closes.
    std::mutex restart_mutex_;
    std::condition_variable restart_cv_;
    std::mutex usb_mutex_;
    // One start or stop of the manager at a time, whichever worker asks;
    // held across the service check (systemctl).
    IoMutex usb_start_mutex_{"I/O lock: USB manager start"};
    std::shared_ptr<RemoteUSBMgr> usb_manager_;
    std::mutex file_window_mutex_;
    std::unordered_map<std::string, FileTransferWindow*> file_windows_;
    bool view_compact_ = false;
    bool view_device_name_ = false;
    int view_user_display_mode_ = 0;
    bool view_notes_ = false;
    bool view_favorites_ = false;
    std::unordered_set<std::string> favorites_;
    std::unordered_map<int, QAction*> user_display_actions_;
    // The list mode until the list's filter model holds it.
    bool favorites_list_mode_ = false;
    bool launch_check_pending_ = true;
    // ---- Computer list: the newest rebuild's models and its feed ----
    QStandardItemModel* source_model_ = nullptr;  // child of treeView
    QPointer<DefaultSortModel> proxy_model_;  // no parent: released here
    QPointer<QAbstractItemDelegate> list_delegate_;
    QMetaObject::Connection search_connection_;
    ComputerListSearch* list_search_ = nullptr;  // child of the window
    // Group rows of the newest source model by their group key.
    std::unordered_map<std::string, QStandardItem*> group_rows_;
    // The feed task waits while a computer it handed over is not yet added;
    // a new rebuild (or sign-out, or closing) raises the generation, which
    // stops an older feed.
    std::mutex feed_mutex_;
    std::condition_variable feed_cv_;
    bool feed_busy_ = false;
    uint64_t feed_generation_ = 0;
    bool list_done_ = false;  // the newest rebuild has finished
    bool feed_hook_added_ = false;
    // List requests started and not yet ended (GUI thread).
    int list_requests_in_flight_ = 0;
    // A list was shown while a later request was still out.
    bool stop_loading_when_idle_ = false;
    void StopRefreshLoadingIfCurrent();
    void ListRequestEnded(bool failed);
    // Raises the feed generation (an older feed stops), clears the group
    // rows and disconnects the search box from the outgoing filter model.
    void StopListFeed();
    // Drops the list's models (now: deleted at once, for the destructor).
    void ReleaseListModels(bool now = false);
    // Frees a replaced rebuild's models without holding the window up.
    void DisposeListModels(DefaultSortModel* proxy, QStandardItemModel* source);
    void StartFeed(uint64_t generation, std::vector<QxsInstanceInfo> computers,
                   std::multimap<uint32_t, TagInfo> tags);
    void FeedComputers(uint64_t generation, const std::vector<QxsInstanceInfo>& computers,
                       const std::multimap<uint32_t, TagInfo>& tags);
    void PopulateFromFeed(uint64_t generation, std::string group, QxsInstanceInfo computer,
                          bool isLast);
    void ListDoneFromFeed(uint64_t generation);
    // The server address the restored saved password belongs to; empty
    // when no saved password is in the fields.
    std::string restored_password_server_;
    QString restored_password_text_;
    // A renewal failure is shown once per outage, then only logged.
    bool renewal_error_shown_ = false;
    // Renewals and the single sign-on revoke run on workers; each is not
    // started again while it still waits for the service (GUI thread only).
    bool access_renewal_running_ = false;
    bool refresh_renewal_running_ = false;
    bool xauth_revoke_running_ = false;
    // Runs one token renewal on a worker; its failure text comes back to
    // the GUI thread and is shown once per outage.
    void StartRenewal(const char* name, bool& running, void (*request)(ZNBService&));
    std::atomic<bool> sso_running_{false};
    WorkerRegistry workers_;

    // ---- Connecting, launch links, USB control, printing ----
    void InitConnecting();
    static std::string NewConnectId();
    bool StartConnectThread(const std::string& connectId, std::function<void()> body);
    void CancelAllConnects();
    int WindowStep(const QxsInstanceInfo* computer, const std::string& connectId);
    void RunConnectRequest(std::shared_ptr<QxsInstanceInfo> record, const std::string& connectId);
    void KeepRecord(const std::string& connectId, std::shared_ptr<QxsInstanceInfo> record);
    // Emits ErrorRenderWindow_signal, keeping the record alive until the
    // slot has run.
    void HandOverError(const std::string& connectId, std::shared_ptr<QxsInstanceInfo> record,
                       const std::string& text);
    std::unique_ptr<SessionMgr> session_mgr_;
    // What the file-transfer-only sessions report to.
    std::unique_ptr<FileSessionHost> file_session_host_;
    bool account_edits_connected_ = false;
    std::function<int64_t()> active_window_pid_;
};
