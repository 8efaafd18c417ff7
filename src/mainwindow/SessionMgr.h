#pragma once
// The session manager: turns a connect request into a running Session shown
// in its window(s), keeps every session with its windows, routes the
// sessions' notices to the right windows and closes sessions.
//
// Threads: the connect loop (StartSession and what it calls) runs on the
// connect request's own thread; window creation, closing and the monitor
// layout run on the GUI thread; the forwarding operations are called from
// session threads. One mutex guards the tables; it is never held while a
// blocking prompt runs or while a session is stopped or released.
//
// Windows are held by WindowHandle: the last release never deletes the
// window directly but schedules its deletion on the GUI thread, so a handle
// may be dropped on any thread.
//
// Pending windows are kept per connect id, so two connects started together
// each get their own window. The computer pointers handed in stay the
// caller's: the manager keeps its own copies.
#include <QImage>
#include <QPoint>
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
#include "session/SessionListeners.h"

class ISessionHost;
class ISessionMgrHost;
class ISessionWindow;
class Session;
class VideoPresenter;
class ZNBService;

class SessionMgr {
public:
    using SessionPtr = std::shared_ptr<Session>;
    using WindowHandle = std::shared_ptr<VideoPresenter>;
    using DisplayMap = std::map<uint32_t, WindowHandle>;

    // Makes a session from the connection record; the receiver of its
    // notices is the host's window.
    using SessionMaker = std::function<SessionPtr(const ConnectionInfo&, ISessionHost* mainWindow)>;
    // Makes a session window (no parent) that reports to the host; called
    // on the GUI thread.
    using WindowMaker = std::function<VideoPresenter*(const QxsInstanceInfo* computer)>;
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
    // notices go to `mainWindow`.
    SessionPtr MakeSession(const ConnectionInfo& info, ISessionHost* mainWindow) const;
    // A session window (no parent) made by the window maker; GUI thread.
    VideoPresenter* MakeWindow(const QxsInstanceInfo* computer) const;

    // Wraps a window so that its last release schedules deleteLater on the
    // window's thread.
    static WindowHandle MakeWindowHandle(VideoPresenter* window);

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

    // ---- Notice forwarding (session threads) ----
    void ShowSQIAction(const std::weak_ptr<Session>& session, bool enable);
    void ShowUI(const std::weak_ptr<Session>& session, SESSION_NOTIFY_UI_WPARAM uiType,
                uint32_t value);
    void ShowCustomCursor(const std::weak_ptr<Session>& session, const QImage& image,
                          QPoint hotSpot);
    void UpdateMultiMonitorUI(const std::weak_ptr<Session>& session);
    void UpdateTerminalSessionUI(const std::weak_ptr<Session>& session);
    void UpdateStreamerSettings(const std::weak_ptr<Session>& session);
    void StartVideoThreads(const std::weak_ptr<Session>& session);
    void ShowErrorDialog(const std::weak_ptr<Session>& session, const std::string& errMsg);
    void UpdateUI(const std::weak_ptr<Session>& session, int line, const std::string& text);
    void ShowSecurityCode(const std::weak_ptr<Session>& session, bool wrongSecurityCode);
    void ShowOSCDialog(const std::weak_ptr<Session>& session, bool wrongNameOrPwd,
                       const std::string& errMsg, const std::string& errMsgDetails);
    void ShowPSCDialog(const std::weak_ptr<Session>& session, bool& ok, std::string& personalCode,
                       bool showErr);
    void GetSecurityCodeDialogResult(const std::weak_ptr<Session>& session, std::string& code,
                                     bool& accepted, bool& answered);
    void GetOSCDialogResult(const std::weak_ptr<Session>& session, std::string& account,
                            std::string& password, std::string& domain, bool& accepted,
                            bool& answered);

    // ---- Reading the tables (tests, the main window) ----
    size_t PendingWindowCount();
    size_t ConnectingCount();
    size_t StartedCount();
    size_t SessionEntryCount();
    WindowHandle PendingWindow(const std::string& connectId);
    DisplayMap StartedWindows(const std::weak_ptr<Session>& session);

private:
    struct SessionEntry {
        const QxsInstanceInfo* key = nullptr;  // identity of the connect request's record
        QxsInstanceInfo computer;
        std::string connectId;
        ConnectionInfo connection;
        SessionPtr session;
    };
    struct StartedEntry {
        SessionPtr session;
        DisplayMap windows;
    };
    struct ConnectingEntry {
        SessionPtr session;
        WindowHandle window;
    };
    struct PendingEntry {
        std::string connectId;
        const QxsInstanceInfo* computer = nullptr;
        WindowHandle window;
    };

    // Under the mutex.
    std::vector<SessionEntry>::iterator FindEntryBySession(const Session* session);
    std::vector<PendingEntry>::iterator FindPending(const std::string& connectId,
                                                    const QxsInstanceInfo* computer);
    WindowHandle TakePending(std::vector<PendingEntry>::iterator it);
    std::vector<WindowHandle> StartedWindowList(const Session* session);
    WindowHandle PromptTarget(const Session* session);
    std::vector<WindowHandle> StartedOrConnecting(const Session* session);
    static void ReleaseWindow(WindowHandle& window);
    static WindowHandle NewWindowHandle(VideoPresenter* window);
    // Runs a prompt on the window's thread and waits for it; skipped when
    // the window is gone or the connect was cancelled.
    void RunBlockingPrompt(const WindowHandle& window, const Session* session,
                           const std::function<void(ISessionWindow&)>& call);
    // The request was cancelled (its window closed, sign-out, closing).
    bool Cancelled(const std::string& connectId);
    std::string ConnectIdOf(const Session* session);
    // Which of a session's windows a notice goes to: its started windows, or
    // those and, while none started, its connecting window.
    enum class WindowSet { kStarted, kStartedOrConnecting };
    // The windows of `session`, copied under the mutex.
    std::vector<WindowHandle> WindowsOf(const Session* session, WindowSet set);
    // The one body of the notice forwarders: nothing when the session is
    // gone; otherwise `call` runs for each window of the set, on the
    // window's thread (directly when already there, queued otherwise), with
    // the mutex free. A notice with a `merge` kind carries a state the agent
    // may resend at any rate: per window at most one of its kind waits in
    // the queue, the newest (0: every call is queued).
    void ForwardToWindows(const std::weak_ptr<Session>& weak, WindowSet set,
                          const std::function<void(ISessionWindow&)>& call, uint64_t merge = 0);

    ISessionMgrHost* host_;
    ZNBService* service_;
    Makers makers_;
    std::mutex mutex_;
    std::vector<SessionEntry> sessions_;
    std::map<const Session*, StartedEntry> started_;
    std::map<const Session*, ConnectingEntry> connecting_;
    std::vector<PendingEntry> pending_;
    // Windows that show a connect error after their session entries were
    // removed; each is released when it closes.
    std::vector<WindowHandle> errorWindows_;
};
