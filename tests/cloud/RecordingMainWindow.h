/*
 * Turns calls on the window interfaces into text entries, method name plus arguments, so that
 * tests can compare plain strings. Entries go in through Record and come back as copies through
 * Calls, Names and Count. The credential dialogs work the other way round: a test stores an answer
 * first, and the session's request copies it out. One mutex covers entries, answers and
 * favourites, while the optional hooks run on the calling thread after the entry is made.
 * ConnectingMainWindow adds the interface used by dialogs and the updater, and keeps what it
 * receives in plain fields beside the call list.
 */
#pragma once
// A main window for tests: it stands in through the two interfaces the
// real main window implements for the cloud service client (IServiceHost)
// and the sessions (ISessionHost), records every call with its thread, and
// answers "signed in?" as the test sets it.
#include <QCursor>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QPixmap>
#include <QThread>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "cloud/IServiceHost.h"
#include "cloud/QxsListInfo.h"
#include "cloud/ZNBService.h"
#include "core/IMainWindowHost.h"
#include "session/ISessionHost.h"
#include "session/Session.h"

// QObject has to stay the first base, as Qt's meta-object compiler requires. The mutex is not
// recursive and Record locks it, so a method that needs the lock for its own data must release it
// before recording.
class RecordingMainWindow : public QObject, public IServiceHost, public ISessionHost {
    Q_OBJECT
public:
    // Gives the QObject behind the interfaces, the target on whose thread queued calls run.
    QObject* HostObject() override { return this; }

    struct Call {
        std::string name;  // slot and argument, e.g. "ForceLogoff_slot(true)"
        // Only an identity to compare with; the entry does not keep the thread object alive.
        QThread* thread;
    };

    // Atomic, so a test can change it while another thread asks.
    std::atomic<bool> signedIn{false};

    // Returns a copy made under the lock, so the caller can walk through it while other threads go
    // on recording.
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Keeps the order of recording and works on the snapshot from Calls, so it needs no lock of
    // its own.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const auto& c : Calls())
            names.push_back(c.name);
        return names;
    }
    // Forgets the calls only; favourites, the kept list and the dialog answers stay as they are.
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    std::shared_ptr<const QxsListInfo> list;
    // The favourites UpdateFavoriteComputers keeps (under the call mutex).
    std::unordered_set<std::string> favorites;
    // The service whose idle timer StartIdleTimer_slot starts, as the real
    // window does; none: the call is only recorded.
    ZNBService* service = nullptr;
    // Runs inside Show2SV_slot on the window's thread, where the real window
    // runs its modal two-step dialog (which verifies or cancels).
    std::function<void(const std::string&)> onShow2SV;
    // Runs inside RenderWindow_UpdateTerminalSessionUI, on the caller's
    // thread (the real window reads the list back there).
    std::function<void(std::weak_ptr<Session>)> onTerminalSessionUI;
    // What the credential dialogs answer (set by the test before the
    // session asks; read on the session's connect thread). By default every
    // dialog is cancelled.
    struct SecurityCodeAnswer {
        std::string code;
        bool save = false;
        bool cancelled = true;
    };
    struct OsAnswer {
        std::string user, password, domain;
        bool save = false;
        bool cancelled = true;
    };
    // Has no cancelled flag: the default ok = false plays that part.
    struct PersonalCodeAnswer {
        bool ok = false;
        std::string code;
    };
    // The answer is replaced as a whole under the lock, so a session asking at the same time gets
    // either the old one or the new one, not a mix.
    void SetSecurityCodeAnswer(SecurityCodeAnswer a) {
        std::lock_guard<std::mutex> lock(mutex_);
        securityCodeAnswer = std::move(a);
    }
    void SetOsAnswer(OsAnswer a) {
        std::lock_guard<std::mutex> lock(mutex_);
        osAnswer = std::move(a);
    }
    void SetPersonalCodeAnswer(PersonalCodeAnswer a) {
        std::lock_guard<std::mutex> lock(mutex_);
        personalCodeAnswer = std::move(a);
    }
    // Matches the whole entry including its arguments: "ForceLogoff_slot(true)" is not counted
    // when asked for "ForceLogoff_slot()".
    size_t Count(const std::string& name) {
        size_t n = 0;
        for (const auto& c : Calls())
            n += c.name == name ? 1 : 0;
        return n;
    }

Q_SIGNALS:
    void RefreshQxsListDone_signal(std::shared_ptr<const QxsListInfo> list);

public:
    // ---- IServiceHost ----
    void EmitRefreshQxsListDone(std::shared_ptr<const QxsListInfo> list) override {
        // Emitted on the caller's thread and not recorded, so a test has to connect to the signal
        // to notice it.
        emit RefreshQxsListDone_signal(std::move(list));
    }
    // The two overloads leave different entries, "ForceLogoff_slot()" here and
    // "ForceLogoff_slot(true)" or "(false)" below, so a test can tell which one was called.
    void ForceLogoff_slot() override { Record("ForceLogoff_slot()"); }
    void ForceLogoff_slot(bool value) override {
        Record(std::string("ForceLogoff_slot(") + (value ? "true" : "false") + ")");
    }
    // Only the delay in milliseconds is noted, as in "UpdateAccessToken_slot(3240000)"; no timer
    // is started.
    void UpdateAccessToken_slot(int ms) override {
        Record("UpdateAccessToken_slot(" + std::to_string(ms) + ")");
    }
    void UpdateRefreshToken_slot(int ms) override {
        Record("UpdateRefreshToken_slot(" + std::to_string(ms) + ")");
    }
    void SwitchLoginPage(std::string email) override { Record("SwitchLoginPage(" + email + ")"); }
    void Show2SV_slot(const std::string message) override {
        // Recorded before the hook runs, so entries the hook causes come after this one. The lock
        // is free again by then, which lets the hook call back into the window.
        Record("Show2SV_slot(" + message + ")");
        if (onShow2SV)
            onShow2SV(message);
    }
    void PolicyQxc() override { Record("PolicyQxc()"); }
    // Opens no connection; the caller gets a fixed 0.
    int ConnectWebsocket() override {
        Record("ConnectWebsocket()");
        return 0;
    }
    void UploadLogs_slot() override { Record("UploadLogs_slot()"); }
    void OnPolicyInfoUpdated() override { Record("OnPolicyInfoUpdated()"); }
    void StartIdleTimer_slot() override {
        Record("StartIdleTimer_slot()");
        if (service) {
            // Set before the start so that the timer fires once. start() without an argument uses
            // the interval the timer already has, and Qt requires it to be called on the timer's
            // own thread.
            service->IdleTimer().setSingleShot(true);
            service->IdleTimer().start();
        }
    }
    void RefreshQxsList_slot() override { Record("RefreshQxsList_slot()"); }
    void ShowIgnoreCert() override { Record("ShowIgnoreCert()"); }
    void ShowErrorDialog(const std::string message) override {
        Record("ShowErrorDialog(" + message + ")");
    }
    // Stores the list first and records afterwards, so a "KeepList()" entry means the list is
    // already in place.
    void KeepList(std::shared_ptr<const QxsListInfo> next) {
        list = std::move(next);
        Record("KeepList()");
    }
    // Service requests: token, actions, update check, favourites.
    void ShowDisconnectSession(std::string message, QJsonObject data) override {
        // Compact JSON keeps the entry on one line, and QJsonObject holds its keys sorted, so the
        // expected text does not depend on the order of insertion.
        Record("ShowDisconnectSession(" + message + "," +
               QJsonDocument(data).toJson(QJsonDocument::Compact).toStdString() + ")");
    }
    void PresentersClose_slot(std::string uuid) override {
        Record("PresentersClose_slot(" + uuid + ")");
    }
    void AutoUpdate_slot(const QJsonObject& data) override {
        Record("AutoUpdate_slot(" + QJsonDocument(data).toJson(QJsonDocument::Compact).toStdString() +
               ")");
    }
    // Clears first if asked, then adds or removes each id. With {a,b} kept and {c} given, add
    // leaves {a,b,c}, add with clearFirst leaves {c}, and removal with clearFirst leaves nothing.
    // Adding a known id or removing an unknown one changes nothing.
    void UpdateFavoriteComputers(std::unordered_set<std::string> set, bool add,
                                 bool clearFirst) override {
        {
            // The inner block ends the lock before Record takes the same mutex; holding it any
            // longer would block this thread on itself.
            std::lock_guard<std::mutex> lock(mutex_);
            if (clearFirst)
                favorites.clear();
            for (const auto& uuid : set) {
                if (add)
                    favorites.insert(uuid);
                else
                    favorites.erase(uuid);
            }
        }
        // The entry tells the mode only, such as "UpdateFavoriteComputers(add,clear)". The ids
        // come from an unordered set, so a test checks them through favorites.
        Record(std::string("UpdateFavoriteComputers(") + (add ? "add" : "remove") +
               (clearFirst ? ",clear" : "") + ")");
    }
    // A plain query that leaves no entry, so asking does not disturb the expected call lists.
    bool HasFavoriteComputers() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return !favorites.empty();
    }
public Q_SLOTS:
    // Stands in for the desktop's browser: QDesktopServices::setUrlHandler
    // takes its handler by slot name.
    void OpenUrl(const QUrl& url) { Record("OpenUrl(" + url.toString().toStdString() + ")"); }

public:
    // ---- ISessionHost (direct or queued, as the session calls them) ----
    // Each records its arguments; "live" or "expired" tells whether the weak
    // session could still be locked when the call came.
    void PoorConnection_slot(std::weak_ptr<Session> session, bool enable) override {
        Record("PoorConnection_slot(" + Live(session) + "," + (enable ? "true" : "false") + ")");
    }
    void ErrorRenderWindow_slot(std::weak_ptr<Session> session, std::string errMsg) override {
        Record("ErrorRenderWindow_slot(" + Live(session) + "," + errMsg + ")");
    }
    void RenderWindow_StartFetchVideo(std::weak_ptr<Session> session) override {
        Record("RenderWindow_StartFetchVideo(" + Live(session) + ")");
    }
    // These two calls carry only an id and no session, so their entries have no "live" or
    // "expired" part.
    void StopFTC_slot(std::string uuid) override { Record("StopFTC_slot(" + uuid + ")"); }
    void CloseFTC_slot(std::string uuid) override { Record("CloseFTC_slot(" + uuid + ")"); }
    void PresenterWindowClose_slot(std::weak_ptr<Session> session,
                                   const std::string& uuid) override {
        Record("PresenterWindowClose_slot(" + Live(session) + "," + uuid + ")");
    }
    void UpdateSessionLog() override { Record("UpdateSessionLog()"); }
    void RenderWindow_UpdateActiveDispID(std::weak_ptr<Session> session, int displayId) override {
        Record("RenderWindow_UpdateActiveDispID(" + Live(session) + "," +
               std::to_string(displayId) + ")");
    }
    void RenderWindow_ShowUI(std::weak_ptr<Session> session, SESSION_NOTIFY_UI_WPARAM kind,
                             uint32_t value) override {
        // The kind appears as the number of its enum value, so renumbering the enum changes the
        // expected texts.
        Record("RenderWindow_ShowUI(" + Live(session) + "," +
               std::to_string(static_cast<int>(kind)) + "," + std::to_string(value) + ")");
    }
    void DoTMMMode_slot(std::weak_ptr<Session> session, int displayCount) override {
        Record("DoTMMMode_slot(" + Live(session) + "," + std::to_string(displayCount) + ")");
    }
    void RenderWindow_UpdateStreamerSettings(std::weak_ptr<Session> session) override {
        Record("RenderWindow_UpdateStreamerSettings(" + Live(session) + ")");
    }
    void RenderWindow_UpdateTerminalSessionUI(std::weak_ptr<Session> session) override {
        Record("RenderWindow_UpdateTerminalSessionUI(" + Live(session) + ")");
        // An empty std::function would throw when called, hence the test. The entry already exists
        // when the hook starts.
        if (onTerminalSessionUI)
            onTerminalSessionUI(session);
    }
    void RenderWindow_ShowCustomCursor(std::weak_ptr<Session> session, QImage image,
                                       QPoint hotSpot) override {
        // Holds the hot spot and the image width: a 32 pixel wide image with its hot spot at 3,4
        // gives "(live,3,4,32)". The height is not part of the entry.
        Record("RenderWindow_ShowCustomCursor(" + Live(session) + "," +
               std::to_string(hotSpot.x()) + "," + std::to_string(hotSpot.y()) + "," +
               std::to_string(image.width()) + ")");
    }
    void RenderWindow_UpdateMultiMonitorUI(std::weak_ptr<Session> session) override {
        Record("RenderWindow_UpdateMultiMonitorUI(" + Live(session) + ")");
    }
    void OpenPrintDialog_slot(std::string path) override {
        Record("OpenPrintDialog_slot(" + path + ")");
    }
    void RenderWindow_ShowSecurityCodeDialog(std::weak_ptr<Session> session,
                                             bool wrongCode) override {
        Record("RenderWindow_ShowSecurityCodeDialog(" + Live(session) + "," +
               (wrongCode ? "true" : "false") + ")");
    }
    // Copies the three values in one locked step, so they belong to the same stored answer. The
    // entry names the session state only, so the code is not in it.
    void GetSecurityCodeDialogResult(std::weak_ptr<Session> session, std::string& code, bool& save,
                                     bool& cancelled) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            code = securityCodeAnswer.code;
            save = securityCodeAnswer.save;
            cancelled = securityCodeAnswer.cancelled;
        }
        Record("GetSecurityCodeDialogResult(" + Live(session) + ")");
    }
    void RenderWindow_ShowOSCDialog(std::weak_ptr<Session> session, bool wrongNameOrPwd,
                                    std::string errMsg, std::string errMsgDetails) override {
        Record("RenderWindow_ShowOSCDialog(" + Live(session) + "," +
               (wrongNameOrPwd ? "true" : "false") + "," + errMsg + "," + errMsgDetails + ")");
    }
    // Works as the security code request does, with all five values from one stored answer. User,
    // password and domain stay out of the entry.
    void GetOSCDialogResult(std::weak_ptr<Session> session, std::string& user,
                            std::string& password, std::string& domain, bool& save,
                            bool& cancelled) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            user = osAnswer.user;
            password = osAnswer.password;
            domain = osAnswer.domain;
            save = osAnswer.save;
            cancelled = osAnswer.cancelled;
        }
        Record("GetOSCDialogResult(" + Live(session) + ")");
    }
    // Unlike the other two dialogs, which are shown by one call and asked by another, this one
    // hands back its answer in the same call.
    void RenderWindow_ShowPSCDialog(std::weak_ptr<Session> session, bool& ok,
                                    std::string& personalCode, bool showErr) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ok = personalCodeAnswer.ok;
            personalCode = personalCodeAnswer.code;
        }
        Record("RenderWindow_ShowPSCDialog(" + Live(session) + "," + (showErr ? "true" : "false") +
               ")");
    }
    // The message arrives by non-const reference but is only read here, so the caller's string
    // stays unchanged.
    void RenderWindow_UpdateUI(std::weak_ptr<Session> session, UI_Type uiType,
                               std::string& msg) override {
        Record("RenderWindow_UpdateUI(" + Live(session) + "," + std::to_string(uiType) + "," +
               msg + ")");
    }

private:
    // A snapshot: the last owner may let go of the session right after the check. It takes no
    // ownership, so recording does not lengthen a session's life.
    static std::string Live(const std::weak_ptr<Session>& session) {
        return session.expired() ? "expired" : "live";
    }

    // Must be called without mutex_ held. The thread noted is the one running the call: the
    // window's own for a queued call, the caller's for a direct one.
    void Record(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({name, QThread::currentThread()});
    }
    // Guards calls_, favorites and the three answers. The list, the service pointer and the hooks
    // are outside it.
    std::mutex mutex_;
    std::vector<Call> calls_;
    SecurityCodeAnswer securityCodeAnswer;
    OsAnswer osAnswer;
    PersonalCodeAnswer personalCodeAnswer;
};

// The main window as the dialogs and the updater reach it (IMainWindowHost,
// besides the service client's and the sessions' interfaces): records the
// attended-support connections, the USB client stops and the error boxes
// they ask for.
class ConnectingMainWindow : public RecordingMainWindow, public IMainWindowHost {
    Q_OBJECT
public:
    // Codes in the order of the requests, repeats included. The mutex does not cover this vector,
    // so fill and read it on one thread.
    std::vector<std::string> codes;
    std::atomic<int> stops{0};  // the stop comes from a worker
    bool quits = false;
    // A separate member that hides the one in RecordingMainWindow: Service() returns this pointer,
    // while StartIdleTimer_slot uses the base's. A test that needs both has to set both.
    ZNBService* service = nullptr;

    // There is no real widget behind this window, so callers get null.
    QWidget* Widget() override { return nullptr; }
    bool IsHeadless() const override { return false; }
    bool IsSignedIn() const override { return signedIn.load(); }
    ZNBService* Service() const override { return service; }
    ISessionHost* SessionHost() override { return this; }
    // Takes ownership of the instance and frees it at once without connecting. The caller must
    // pass an object made with new and not touch it afterwards.
    void ConnectToQxs(const QxsInstanceInfo* computer) override { delete computer; }
    void ConnectToAqxs(std::string code) override { codes.push_back(code); }
    // Ends nothing; it only sets the flag that CloseEnded returns, so closing counts as finished
    // straight away.
    void Quit() override { quits = true; }
    bool CloseEnded() const override { return quits; }
    void StopRemoteUSBMgr() override { ++stops; }
    void CheckUuidReset() override {}
    int ReloadUriLaunch() override { return 1; }
    bool HeadlessLogin() override { return false; }
    // The context ties the callback to a lifetime: Qt drops the connection when the context is
    // destroyed and runs the callback on the context's thread. The returned handle allows
    // disconnecting earlier.
    QMetaObject::Connection OnLogout(QObject* context, std::function<void()> onLogout) override {
        return connect(this, &ConnectingMainWindow::LogoutSignal, context, std::move(onLogout));
    }
    // Drops both callbacks, so no file session notice reaches the caller.
    void OnFileSessionNotices(QObject*, std::function<void(const std::string&)>,
                              std::function<void(const std::string&)>) override {}
    // Kept as pairs of title and text in errorBoxes, not in the call list.
    void ShowErrorBox(const QString& title, const std::string& text) override {
        errorBoxes.emplace_back(title.toStdString(), text);
    }
    std::vector<std::pair<std::string, std::string>> errorBoxes;

Q_SIGNALS:
    // No method of this class emits it; a test does so to run the callbacks registered through
    // OnLogout.
    void LogoutSignal();
};
