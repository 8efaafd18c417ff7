#pragma once
// One connection: a connect request to one computer, the session it makes
// and the windows that show it. Everything the program knows about one
// connect lives here, from the request's cancel flag to the windows of its
// monitors, so a close or a sign-out ends it in one place.
//
// The controller is its session's host and its windows' host: the session's
// prompts and notices come here and go straight to the controller's own
// windows, and the windows report their close here; only what is the main
// window's (its file transfer, printing, the session log, its own message
// box, the sign-out) goes on to the main window.
//
// The session manager keeps the list of these and the one mutex that guards
// every controller's tables (the members below marked so); the manager takes
// it, the controller's members only read and write under it.
//
// Lifetime: a session calls its host from its own threads for as long as it
// lives, and a window until it is deleted, so the manager keeps a controller
// (emptied, off its list) until its session has ended and every window made
// for it is gone, and frees it on the GUI thread after the calls they had
// queued there.
#include <QImage>
#include <QPoint>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ConnectionInfo.h"
#include "cloud/QxsListInfo.h"
#include "session/ISessionHost.h"
#include "window/ISessionWindowHost.h"

class ISessionMgrHost;
class ISessionWindow;
class Session;
class SessionMgr;
class VideoPresenter;

class SessionController : public ISessionHost, public ISessionWindowHost {
public:
    using SessionPtr = std::shared_ptr<Session>;
    // A window's last release schedules its deletion on the window's thread.
    using WindowHandle = std::shared_ptr<VideoPresenter>;
    using DisplayMap = std::map<uint32_t, WindowHandle>;

    SessionController(std::string connectId, SessionMgr& mgr)
        : connectId_(std::move(connectId)), mgr_(mgr) {}
    ~SessionController() = default;
    SessionController(const SessionController&) = delete;
    SessionController& operator=(const SessionController&) = delete;

    const std::string& ConnectId() const { return connectId_; }

    // ---- The connect request (guarded) ----
    // The request's thread runs or its window is still open: it stays
    // listed and answers whether it was cancelled.
    bool requestOpen = false;
    bool cancelled = false;
    bool finished = false;  // the request's thread returned
    bool closed = false;    // its window closed (or sign-out)
    // 1: an existing session was raised (or nothing to do); 2: a new window.
    int windowStep = 0;
    // The request's record: the window made for it reads it until it is
    // gone, and the session's tables know the request by its address.
    std::shared_ptr<QxsInstanceInfo> record;
    // Connect loops running for the request (StartSession).
    int loops = 0;
    // Records carried by queued error notices, kept until the notice ran.
    std::vector<std::shared_ptr<QxsInstanceInfo>> handedOver;

    // ---- The window waiting for its session (guarded) ----
    WindowHandle pendingWindow;
    const QxsInstanceInfo* pendingComputer = nullptr;

    // ---- The session (guarded) ----
    bool hasSession = false;
    const QxsInstanceInfo* key = nullptr;  // identity of the request's record
    QxsInstanceInfo computer;
    ConnectionInfo connection;
    SessionPtr session;
    // The session made with this controller as its host, kept after the
    // tables let it go: the controller lives until it has ended.
    std::weak_ptr<Session> hosted;
    // Every window made with this controller as its host: the controller
    // lives until each is deleted.
    std::vector<QPointer<VideoPresenter>> madeWindows;
    // Retired: the reaper has been asked once to look again after the
    // session's own end (GUI thread).
    bool reaperChecked = false;

    // ---- Its windows (guarded) ----
    // Connecting: the one window the session was attached to, until the
    // session authenticated.
    SessionPtr connectingSession;
    WindowHandle connectingWindow;
    // Started: one window per shown monitor, by display id.
    bool started = false;
    SessionPtr startedSession;
    DisplayMap windows;
    // Windows that show a connect error after the session was let go; each
    // is released when it closes.
    std::vector<WindowHandle> errorWindows;

    bool IsConnecting() const { return connectingSession != nullptr; }
    // Nothing left: no request, session, window or record in flight.
    bool Empty() const {
        return !requestOpen && loops == 0 && !pendingWindow && !hasSession && !connectingSession &&
               !connectingWindow && !started && errorWindows.empty() && handedOver.empty();
    }

    // Whether `session` is this controller's (guarded).
    bool Holds(const Session* session) const;

    // ---- ISessionHost and ISessionWindowHost ----
    QObject* HostObject() override;
    // The session ended itself, or one of its windows closed: the
    // connection's close.
    void PresenterWindowClose_slot(std::weak_ptr<Session> session,
                                   const std::string& uuid) override;

    // ---- ISessionHost ----
    void RenderWindow_ShowSecurityCodeDialog(std::weak_ptr<Session> session,
                                             bool wrongSecurityCode) override;
    void RenderWindow_ShowOSCDialog(std::weak_ptr<Session> session, bool wrongNameOrPwd,
                                    std::string errMsg, std::string errMsgDetails) override;
    void RenderWindow_ShowPSCDialog(std::weak_ptr<Session> session, bool& ok,
                                    std::string& personalCode, bool showErr) override;
    void GetSecurityCodeDialogResult(std::weak_ptr<Session> session, std::string& code,
                                     bool& accepted, bool& answered) override;
    void GetOSCDialogResult(std::weak_ptr<Session> session, std::string& account,
                            std::string& password, std::string& domain, bool& accepted,
                            bool& answered) override;
    void RenderWindow_UpdateUI(std::weak_ptr<Session> session, UI_Type uiType,
                               std::string& msg) override;
    void RenderWindow_ShowUI(std::weak_ptr<Session> session, SESSION_NOTIFY_UI_WPARAM uiType,
                             uint32_t value) override;
    void RenderWindow_ShowCustomCursor(std::weak_ptr<Session> session, QImage image,
                                       QPoint hotSpot) override;
    void RenderWindow_UpdateMultiMonitorUI(std::weak_ptr<Session> session) override;
    void RenderWindow_UpdateTerminalSessionUI(std::weak_ptr<Session> session) override;
    void RenderWindow_UpdateStreamerSettings(std::weak_ptr<Session> session) override;
    void RenderWindow_StartFetchVideo(std::weak_ptr<Session> session) override;
    void RenderWindow_UpdateActiveDispID(std::weak_ptr<Session> session, int activeID) override;
    void PoorConnection_slot(std::weak_ptr<Session> session, bool enable) override;
    void ErrorRenderWindow_slot(std::weak_ptr<Session> session, std::string errMsg) override;
    void DoTMMMode_slot(std::weak_ptr<Session> session, int displayCount) override;
    void ShowErrorDialog(const std::string errMsg) override;
    void StopFTC_slot(std::string uuid) override;
    void CloseFTC_slot(std::string uuid) override;
    void OpenPrintDialog_slot(std::string path) override;
    void UpdateSessionLog() override;

    // ---- ISessionWindowHost ----
    void SessionWindowClosing(const std::string& connectId) override;
    bool IsSessionWindowActive(std::weak_ptr<Session> session) override;
    QMetaObject::Connection OnLogout(QObject* context, std::function<void()> onLogout) override;
    IMainWindowHost* MainWindowHost() override;

private:
    // Which of the windows a notice goes to: the started ones, or those
    // and, while none started, the connecting one.
    enum class WindowSet { kStarted, kStartedOrConnecting };
    // The windows of the set, copied under the manager's mutex; none when
    // `session` is not (or no longer) this controller's.
    std::vector<WindowHandle> WindowsOf(const Session* session, WindowSet set);
    // The window a prompt opens in: the first started one, else the
    // connecting one.
    WindowHandle PromptTarget(const Session* session);
    // Nothing when the session is gone; otherwise `call` runs for each
    // window of the set on the window's thread (directly when already
    // there, queued otherwise), with the mutex free. A notice with a
    // `merge` kind carries a state the agent may resend at any rate: per
    // window at most one of its kind waits in the queue, the newest.
    void ForwardToWindows(const std::weak_ptr<Session>& weak, WindowSet set,
                          const std::function<void(ISessionWindow&)>& call, uint64_t merge = 0);
    // Runs a prompt on the window's thread and waits for it; skipped when
    // the window is gone or the connect was cancelled.
    void RunBlockingPrompt(const std::weak_ptr<Session>& weak,
                           const std::function<void(ISessionWindow&)>& call);
    // The main window, for what is not the session's windows'; null when
    // there is none.
    ISessionMgrHost* MainWindow();

    const std::string connectId_;
    SessionMgr& mgr_;
};
