#pragma once
// The session manager: the list of connections (one SessionController per
// connect request, found by connect id, computer or session). It turns a
// request into a running Session shown in its window(s) and closes
// sessions. A session's prompts and notices do not pass through here: the
// session calls its own controller, which shows them in its windows.
//
// Threads: the connect loop (StartSession and what it calls) runs on the
// connect request's own thread; window creation, closing and the monitor
// layout run on the GUI thread; the controllers are called from session
// threads. One mutex guards the list and every controller's
// tables; it is never held while a blocking prompt runs or while a session
// is stopped or released.
//
// Windows are held by WindowHandle: the last release never deletes the
// window directly but schedules its deletion on the GUI thread, so a handle
// may be dropped on any thread.
//
// A controller stays listed while its request runs or it holds a session or
// a window, so two connects started together each get their own window.
// The computer pointers handed in stay the caller's: the manager keeps its
// own copies.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ConnectionInfo.h"
#include "cloud/QxsListInfo.h"
#include "mainwindow/SessionController.h"
#include "session/SessionListeners.h"

class ISessionHost;
class ISessionMgrHost;
class QObject;
class ISessionWindow;
class ISessionWindowHost;
class Session;
class VideoPresenter;
class ZNBService;

class SessionMgr {
public:
    using SessionPtr = SessionController::SessionPtr;
    using WindowHandle = SessionController::WindowHandle;
    using DisplayMap = SessionController::DisplayMap;

    // Makes a session from the connection record; `host` (its connection's
    // controller) receives its prompts and notices.
    using SessionMaker = std::function<SessionPtr(const ConnectionInfo&, ISessionHost* host)>;
    // Makes a session window (no parent) that reports to `host` (its
    // connection's controller); called on the GUI thread.
    using WindowMaker =
        std::function<VideoPresenter*(const QxsInstanceInfo* computer, ISessionWindowHost* host)>;
    // Fills the connection record (the service token); throws a std::string
    // user text on failure.
    using ConnectionInfoGetter = std::function<void(const QxsInstanceInfo*, ConnectionInfo&)>;
    // One pause of the retry wait.
    using Sleeper = std::function<void(std::chrono::milliseconds)>;
    // The service's last reply "result" and the HTTP status of its last
    // request, read after a failed step.
    using LastReplyReader = std::function<void(int& result, int& httpStatus)>;

    // What the manager makes sessions and windows with, how it fills the
    // connection record, waits and reads the service's last reply. An empty
    // member stands for the program's own (tests pass stand-ins).
    struct Makers {
        SessionMaker session;
        WindowMaker window;
        ConnectionInfoGetter connectionInfo;
        Sleeper sleeper;
        LastReplyReader lastReply;
    };

    SessionMgr(ISessionMgrHost* host, ZNBService* service, Makers makers = Makers());
    ~SessionMgr();
    SessionMgr(const SessionMgr&) = delete;
    SessionMgr& operator=(const SessionMgr&) = delete;

    // Immediate new attempts after a code that neither waits nor ends the
    // connect; past this the failure text ends it.
    static constexpr int kMaxImmediateRetries = 3;

    // A session for the connection record, made by the session maker; its
    // prompts and notices go to `host`.
    SessionPtr MakeSession(const ConnectionInfo& info, ISessionHost* host) const;
    // A session window (no parent) made by the window maker, reporting to
    // `host`; GUI thread.
    VideoPresenter* MakeWindow(const QxsInstanceInfo* computer, ISessionWindowHost* host) const;

    // Wraps a window so that its last release schedules deleteLater on the
    // window's thread.
    static WindowHandle MakeWindowHandle(VideoPresenter* window);

    // ---- Connect requests ----
    // A new request: listed until its thread ended and, when it made a
    // window of its own, that window closed.
    void OpenRequest(const std::string& connectId);
    // The request's thread returned (or never started: `started` false).
    void RequestEnded(const std::string& connectId, bool started = true);
    // Whether the request was cancelled (false for an unknown id), how many
    // requests are open and their ids.
    bool IsConnectCancelled(const std::string& connectId);
    size_t RequestCount();
    std::vector<std::string> RequestIds();
    // Every open request is cancelled and its window counted closed; then
    // every session closes (so a loop inside an attempt ends).
    void CancelAllRequests();
    // The request's record, kept with it for its window.
    void KeepRecord(const std::string& connectId, std::shared_ptr<QxsInstanceInfo> record);
    // The window step's result for the request; 1 when the request was
    // cancelled meanwhile. The request's record comes back through `record`.
    void SetWindowStep(const std::string& connectId, int result,
                       std::shared_ptr<QxsInstanceInfo>& record);
    // 2 when the request made a new window; 1 otherwise (also when it is
    // gone, which means nothing more to do).
    int WindowStep(const std::string& connectId);
    // A record carried by a queued error notice is kept until the notice
    // ran: HandOver before it is queued, HandedOverDone when it ran.
    void HandOver(const std::string& connectId, std::shared_ptr<QxsInstanceInfo> record);
    void HandedOverDone(const QxsInstanceInfo* computer);
    // A session window is about to close: its request is cancelled and a
    // window still waiting for its session is let go now.
    void WindowClosing(const std::string& connectId);
    // A session window closed (`connectId` empty for a monitor window): its
    // request is cancelled and closed, and its session closes.
    void WindowClosed(std::weak_ptr<Session> session, const std::string& connectId);

    // ---- Connect and lifetime ----
    // 1: an existing session's window was raised; 2: a new pending window.
    int CreateRenderWindow(const QxsInstanceInfo* computer, std::string connectId);
    // Throws a std::string user text on failure; returns quietly otherwise.
    void StartSession(const QxsInstanceInfo* computer, const std::string& connectId);
    void GetConnectionInfo(const QxsInstanceInfo* computer, ConnectionInfo& out);
    bool CreateSession(std::weak_ptr<Session>& slot, ConnectionInfo& info,
                       const QxsInstanceInfo* computer, const std::string& connectId = {});
    // Caller holds the mutex.
    void AttachSessionToWindows(const SessionPtr& session, ConnectionInfo& info);
    void CommitSessionWindows(const SessionPtr& session);
    // True: wait, then retry.
    bool HandleConnectResult(const std::weak_ptr<Session>& session, int code);
    static bool IsNonRetryableError(int code);
    // The text that ends a connect that failed for no reason of its own:
    // network or agent ("Cannot connect. ...", with the product word).
    static std::string ConnectFailureText(const QxsInstanceInfo* computer);
    // 0 waited, -1 no waits left.
    int ReconnectIdle(int& attempt, const std::string& connectId);
    void ErrorRenderWindow(const QxsInstanceInfo* computer, const std::string& errMsg);
    WindowHandle FindSessionWindows(const QxsInstanceInfo* computer);
    // connectId names the window's connect request; it lets a window closed
    // before its session existed release its own pending slot, and a window
    // that showed a connect error go.
    void CloseSession(std::weak_ptr<Session> session, const std::string& connectId = {});
    // The window of connect request `connectId` is closing: when it still
    // waits for its session (none was made yet), it is let go now, so no
    // session is made for it and its close does not wait.
    void ReleasePendingWindow(const std::string& connectId);
    void CloseAllSessions();
    void CloseSessions(const std::string& deviceUuid);
    bool IsSessionActive(const std::string& deviceUuid);
    void BringSessionToFront(const std::string& deviceUuid);
    bool IsSessionWindowActive(const std::weak_ptr<Session>& session);

    // ---- Window layout (GUI thread) ----
    bool DoTMMMode(const std::weak_ptr<Session>& session, uint32_t displayCount);
    // Caller holds the mutex.
    void CreateMonitorWindows(const SessionPtr& session, DisplayMap& windows);
    void CloseMonitorWindows(const SessionPtr& session);
    void UpdateActiveDispID(const std::weak_ptr<Session>& session, uint32_t activeDisplayId);

    // ---- Reading the tables (the main window) ----
    // The window of connect request `connectId` still waiting for its
    // session; none once the session was made or the window let go.
    WindowHandle PendingWindow(const std::string& connectId);

private:
    using ControllerPtr = std::shared_ptr<SessionController>;

    // Under the mutex.
    ControllerPtr FindController(const std::string& connectId);
    ControllerPtr FindOrAddController(const std::string& connectId);
    SessionController* FindBySession(const Session* session);
    // The controller whose window waits for its session: by connect id, or
    // by the request's record when the id is unknown.
    SessionController* FindPending(const std::string& connectId, const QxsInstanceInfo* computer);
    static WindowHandle TakePending(SessionController& c);
    std::vector<WindowHandle> StartedWindowList(const Session* session);
    // The controller holding the session (takes the mutex).
    ControllerPtr ControllerOf(const std::weak_ptr<Session>& session);
    // Takes the controllers that hold nothing any more off the list (under
    // the mutex); each is freed once its session and windows have ended.
    void PruneControllers();
    // A new window of controller `c` (under the mutex): the controller lives
    // until the window is deleted.
    void AddMadeWindow(SessionController& c, VideoPresenter* window);
    // Asks for FreeEndedControllers on the GUI thread (any thread).
    void CheckRetiredLater();
    // Frees the retired controllers whose session and windows have ended
    // (GUI thread).
    void FreeEndedControllers();
    // The request's controller is closed when its thread has returned.
    void CloseRequestIfFinished(const std::string& connectId);
    static void ReleaseWindow(WindowHandle& window);
    static WindowHandle NewWindowHandle(VideoPresenter* window);
    // The request was cancelled (its window closed, sign-out, closing).
    bool Cancelled(const std::string& connectId);

    // The controllers are the sessions' hosts: they share the manager's
    // mutex, its host and its anchor.
    friend class SessionController;

    ISessionMgrHost* host_;
    ZNBService* service_;
    Makers makers_;
    std::mutex mutex_;
    // One controller per connection, in the order they were made.
    std::vector<ControllerPtr> controllers_;
    // Emptied controllers whose session still lives (and may call them).
    std::vector<ControllerPtr> retired_;
    // The controllers' host object: the queued calls of their sessions run
    // on its (the GUI) thread, and the sessions stop calling once it is gone.
    std::unique_ptr<QObject> anchor_;
    // The anchor as the session reaper's thread reaches it: cleared before
    // the anchor goes.
    struct AnchorRef {
        std::mutex mutex;
        QObject* anchor = nullptr;
    };
    std::shared_ptr<AnchorRef> anchorRef_;
};
