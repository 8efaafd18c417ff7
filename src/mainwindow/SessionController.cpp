// One connection as its session's host: the session's prompts and notices
// reach the controller's own windows here.
#include "mainwindow/SessionController.h"

#include <QCursor>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QThread>

#include "common/CrossThread.h"
#include "mainwindow/ISessionMgrHost.h"
#include "mainwindow/SessionMgr.h"
#include "session/Session.h"
#include "window/ISessionWindow.h"
#include "window/VideoPresenter.h"

namespace {

// Passes a session's calls on to the windows that show it, and hands layout, close and main-window
// requests to the manager or its host. Each session call locks the weak session, picks target
// windows under the manager's mutex, then calls them with the mutex free. Notices run directly on
// the window's thread or are queued there, while prompts block the calling thread until answered.
// Their answers are then fetched by separate result calls that choose the window by the same rule.
// The window tables read here are filled and emptied by the manager.
bool OnWindowThread(const QObject* object) {
    return object && QThread::currentThread() == object->thread();
}

// The notices that carry a state: a newer one replaces the one still
// waiting for its window. The agent sends them whenever it likes, so a
// flood of them must not grow the GUI thread's queue.
enum NoticeKind : uint64_t {
    // Kinds start at 1 because ForwardToWindows takes a merge value of 0 to mean that every call
    // is queued separately.
    kNoticeQualityAction = 1,
    kNoticeCursor,
    kNoticeMonitors,
    kNoticeTerminalSessions,
    kNoticeStreamerSettings,
    kNoticeShowUI,  // one kind per notice type: the high half holds it
};

// The type goes in the upper 32 bits and kNoticeShowUI, which is 6, in the lower ones: type 3
// gives 0x300000006. The other kinds have an empty upper half and a different lower one, so they
// cannot collide with it.
uint64_t ShowUIKind(SESSION_NOTIFY_UI_WPARAM uiType) {
    return kNoticeShowUI | (static_cast<uint64_t>(uiType) << 32);
}

}  // namespace

// The manager's mutex must be held. A session sits in connectingSession first and in
// startedSession once its window is committed, so each place is compared. The null test comes
// first because a null pointer would otherwise match any empty member.
bool SessionController::Holds(const Session* s) const {
    return s && (session.get() == s || startedSession.get() == s || connectingSession.get() == s);
}

// Null once the manager's destructor has reset the anchor, which happens before it lets go of the
// sessions and windows.
QObject* SessionController::HostObject() { return mgr_.anchor_.get(); }

ISessionMgrHost* SessionController::MainWindow() { return mgr_.host_; }

// Takes the manager's mutex, which is not recursive, so a caller must not hold it. The returned
// handles share ownership and keep the windows alive after the lock is released, even if the
// tables are emptied meanwhile.
std::vector<SessionController::WindowHandle> SessionController::WindowsOf(const Session* s,
                                                                           WindowSet set) {
    std::lock_guard<std::mutex> lock(mgr_.mutex_);
    std::vector<WindowHandle> out;
    if (!Holds(s))
        return out;
    if (started)
        for (auto& [id, window] : windows)
            if (window)
                out.push_back(window);
    // The connecting window is only a fallback: with one started window in the list it is not
    // added.
    if (out.empty() && set == WindowSet::kStartedOrConnecting && IsConnecting() && connectingWindow)
        out.push_back(connectingWindow);
    return out;
}

SessionController::WindowHandle SessionController::PromptTarget(const Session* s) {
    std::lock_guard<std::mutex> lock(mgr_.mutex_);
    if (!Holds(s))
        return {};
    // The map is ordered by display id, so with windows for displays 2 and 5 the prompt opens in
    // the one for display 2.
    if (started && !windows.empty())
        return windows.begin()->second;
    if (IsConnecting())
        return connectingWindow;
    return {};
}

void SessionController::ForwardToWindows(const std::weak_ptr<Session>& weak, WindowSet set,
                                         const std::function<void(ISessionWindow&)>& call,
                                         uint64_t merge) {
    // The session stays alive until every window has been reached.
    SessionPtr s = weak.lock();
    if (!s)
        return;
    for (const auto& handle : WindowsOf(s.get(), set)) {
        // The handle in this loop is gone by the time a queued call runs, so the call checks a
        // QPointer, which turns null when the window is deleted. Capturing the handle instead
        // would prolong the window's life.
        QPointer<VideoPresenter> target(handle.get());
        // The function is copied into the closure because the caller's object may be destroyed
        // before a queued call runs.
        auto run = [target, call] {
            if (target)
                call(static_cast<ISessionWindow&>(*target));
        };
        if (OnWindowThread(handle.get()))
            run();
        else if (merge == 0)
            crossthread::Post(handle.get(), std::move(run));
        else
            crossthread::PostMerged(handle.get(), merge, std::move(run));
    }
}

void SessionController::RunBlockingPrompt(const std::weak_ptr<Session>& weak,
                                          const std::function<void(ISessionWindow&)>& call) {
    SessionPtr s = weak.lock();
    if (!s)
        return;
    // This handle and the session pointer stay on the stack during the wait, so a close from
    // elsewhere cannot drop the last reference to either while the prompt is up.
    const WindowHandle window = PromptTarget(s.get());
    if (!window)
        return;
    QPointer<VideoPresenter> target(window.get());
    // Capturing call by reference works only because this function does not return before run has
    // finished; a plain queued post would need a copy.
    auto run = [this, target, &call] {
        // A window already closing, or a connect already cancelled, gets no
        // prompt: the caller sees it unanswered.
        if (!target || !target->isVisible())
            return;
        {
            // The flag is read on the window's thread just before the prompt, so a cancel that
            // came while the request was queued still counts. The lock ends before the call, since
            // closing a window takes the same mutex and would block on it.
            std::lock_guard<std::mutex> lock(mgr_.mutex_);
            if (cancelled)
                return;
        }
        call(static_cast<ISessionWindow&>(*target));
    };
    // Already on the window's thread the prompt runs directly, as waiting there for a queued call
    // would block the thread that has to run it.
    if (OnWindowThread(window.get()))
        run();
    else
        // The connect thread waits here until the prompt is answered. The GUI
        // thread never waits for a connect thread (closing a window only
        // marks its request cancelled), so this cannot deadlock.
        crossthread::PostAndWait(window.get(), run);
}

// ---- Prompts (the connect thread) ----

void SessionController::RenderWindow_ShowSecurityCodeDialog(std::weak_ptr<Session> session,
                                                            bool wrongSecurityCode) {
    RunBlockingPrompt(session, [wrongSecurityCode](ISessionWindow& w) {
        w.ShowSecurityCode(wrongSecurityCode);
    });
}

void SessionController::RenderWindow_ShowOSCDialog(std::weak_ptr<Session> session,
                                                   bool wrongNameOrPwd, std::string errMsg,
                                                   std::string errMsgDetails) {
    // Capturing the strings by reference is enough here because RunBlockingPrompt returns only
    // after the prompt is done or skipped.
    RunBlockingPrompt(session, [&](ISessionWindow& w) {
        w.ShowOSCDialog(wrongNameOrPwd, errMsg, errMsgDetails);
    });
}

void SessionController::RenderWindow_ShowPSCDialog(std::weak_ptr<Session> session, bool& ok,
                                                   std::string& personalCode, bool showErr) {
    // The prompt writes into copies that come back only when it ran.
    bool okCopy = ok;
    std::string codeCopy = personalCode;
    bool ran = false;
    RunBlockingPrompt(session, [&](ISessionWindow& w) {
        w.ShowPSCDialog(okCopy, codeCopy, showErr);
        ran = true;
    });
    // When the prompt was skipped, the caller finds ok and personalCode exactly as it passed them
    // in.
    if (ran) {
        ok = okCopy;
        personalCode = codeCopy;
    }
}

// Reads the answer on the calling thread, without queueing. With no session or window the three
// outputs are left untouched, so the caller has to set them beforehand.
void SessionController::GetSecurityCodeDialogResult(std::weak_ptr<Session> session,
                                                    std::string& code, bool& accepted,
                                                    bool& answered) {
    SessionPtr s = session.lock();
    if (WindowHandle target = s ? PromptTarget(s.get()) : WindowHandle())
        static_cast<ISessionWindow&>(*target).GetSecurityCodeResult(code, accepted, answered);
}

void SessionController::GetOSCDialogResult(std::weak_ptr<Session> session, std::string& account,
                                           std::string& password, std::string& domain,
                                           bool& accepted, bool& answered) {
    SessionPtr s = session.lock();
    // The window is looked up again rather than remembered from the prompt; if the session has
    // been closed since, nothing is written to the outputs.
    if (WindowHandle target = s ? PromptTarget(s.get()) : WindowHandle())
        static_cast<ISessionWindow&>(*target).GetOSCredentialResult(account, password, domain,
                                                                    accepted, answered);
}

void SessionController::RenderWindow_UpdateUI(std::weak_ptr<Session> session, UI_Type uiType,
                                              std::string& msg) {
    SessionPtr s = session.lock();
    if (!s)
        return;
    // UpdateConnectingText itself carries the change to the GUI thread.
    for (auto& window : WindowsOf(s.get(), WindowSet::kStartedOrConnecting))
        static_cast<ISessionWindow&>(*window).UpdateConnectingText(uiType, msg);
}

// ---- Notices for the windows (session threads) ----

void SessionController::RenderWindow_ShowUI(std::weak_ptr<Session> session,
                                            SESSION_NOTIFY_UI_WPARAM uiType, uint32_t value) {
    // Merging is per type: two waiting notices of type 1 leave only the later value, while one of
    // type 1 and one of type 2 both run.
    ForwardToWindows(
        session, WindowSet::kStarted,
        [uiType, value](ISessionWindow& w) { w.ShowUI(uiType, value); }, ShowUIKind(uiType));
}

void SessionController::RenderWindow_ShowCustomCursor(std::weak_ptr<Session> session,
                                                      QImage image, QPoint hotSpot) {
    // The pixmap is made here, on the window's (GUI) thread.
    ForwardToWindows(
        session, WindowSet::kStarted,
        [image, hotSpot](ISessionWindow& w) {
            // QPixmap belongs to the GUI thread, whereas QImage can be created and passed on by a
            // session thread, so the conversion waits until the call reaches the window.
            w.ShowCustomCursor(QCursor(QPixmap::fromImage(image), hotSpot.x(), hotSpot.y()));
        },
        kNoticeCursor);
}

void SessionController::RenderWindow_UpdateMultiMonitorUI(std::weak_ptr<Session> session) {
    // The call carries no arguments, so running one for several waiting notices does the same work
    // once.
    ForwardToWindows(
        session, WindowSet::kStarted, [](ISessionWindow& w) { w.UpdateMultiMonitorUI(); },
        kNoticeMonitors);
}

void SessionController::RenderWindow_UpdateTerminalSessionUI(std::weak_ptr<Session> session) {
    ForwardToWindows(
        session, WindowSet::kStarted, [](ISessionWindow& w) { w.UpdateTerminalSessionUI(); },
        kNoticeTerminalSessions);
}

void SessionController::RenderWindow_UpdateStreamerSettings(std::weak_ptr<Session> session) {
    ForwardToWindows(
        session, WindowSet::kStarted, [](ISessionWindow& w) { w.UpdateStreamerSettings(); },
        kNoticeStreamerSettings);
}

void SessionController::RenderWindow_StartFetchVideo(std::weak_ptr<Session> session) {
    SessionPtr s = session.lock();
    if (!s)
        return;
    // This local list hides the member flag of the same name. It also holds the window until the
    // call is queued, which the raw pointer below relies on.
    const auto started = WindowsOf(s.get(), WindowSet::kStarted);
    if (started.empty() || !started.front())
        return;
    // Queued to the window's thread; dropped when the window goes first.
    VideoPresenter* window = started.front().get();
    crossthread::Post(
        window, [window] { static_cast<ISessionWindow*>(window)->StartVideoThreads(); });
}

void SessionController::PoorConnection_slot(std::weak_ptr<Session> session, bool enable) {
    // If enable arrives as true and then false before the window's thread gets to it, only the
    // false is shown.
    ForwardToWindows(
        session, WindowSet::kStarted,
        [enable](ISessionWindow& w) { w.ShowSQIAction(enable, true); }, kNoticeQualityAction);
}

void SessionController::ErrorRenderWindow_slot(std::weak_ptr<Session> session,
                                               std::string errMsg) {
    if (errMsg.empty())
        return;
    // No merge kind is given, so each message is shown in its turn instead of being replaced by a
    // later one. The connecting window is included because a refused connect reports its error
    // before any window has started.
    ForwardToWindows(session, WindowSet::kStartedOrConnecting,
                     [errMsg](ISessionWindow& w) { w.ShowErrorDialog(errMsg); });
}

// ---- The window layout and the close (queued to the GUI thread) ----

void SessionController::RenderWindow_UpdateActiveDispID(std::weak_ptr<Session> session,
                                                        int activeID) {
    // The manager moves the window to the new display id only when the session has exactly one;
    // with several, the call changes nothing.
    mgr_.UpdateActiveDispID(session, static_cast<uint32_t>(activeID));
}

void SessionController::DoTMMMode_slot(std::weak_ptr<Session> session, int displayCount) {
    // A count below 2 closes all windows but the active display's. Otherwise the count is compared
    // with the open windows: with 2 open, 3 adds windows for monitors lacking one, while with 3
    // open, 2 removes those whose monitor is no longer listed.
    mgr_.DoTMMMode(session, static_cast<uint32_t>(displayCount));
}

void SessionController::PresenterWindowClose_slot(std::weak_ptr<Session> session,
                                                  const std::string& uuid) {
    // This may empty the controller and take it off the manager's list, but it is then kept as
    // retired and freed from a later GUI event, so this call can still return through it.
    mgr_.WindowClosed(session, uuid);
}

// ---- The main window's own ----

void SessionController::ShowErrorDialog(const std::string errMsg) {
    // Goes to the main window's box, unlike ErrorRenderWindow_slot, which uses the session's
    // windows; without a main window the message is dropped.
    if (ISessionMgrHost* main = MainWindow())
        main->ShowErrorDialog(errMsg);
}

void SessionController::StopFTC_slot(std::string uuid) {
    if (ISessionMgrHost* main = MainWindow())
        main->StopFTC_slot(uuid);
}

void SessionController::CloseFTC_slot(std::string uuid) {
    if (ISessionMgrHost* main = MainWindow())
        main->CloseFTC_slot(uuid);
}

void SessionController::OpenPrintDialog_slot(std::string path) {
    if (ISessionMgrHost* main = MainWindow())
        main->OpenPrintDialog_slot(path);
}

void SessionController::UpdateSessionLog() {
    if (ISessionMgrHost* main = MainWindow())
        main->UpdateSessionLog();
}

// ---- The windows' reports (GUI thread) ----

void SessionController::SessionWindowClosing(const std::string& connectId) {
    // Marks the connect cancelled and releases a window still waiting for its session. An attached
    // session is not closed until PresenterWindowClose_slot.
    mgr_.WindowClosing(connectId);
}

bool SessionController::IsSessionWindowActive(std::weak_ptr<Session> session) {
    // Only started windows are checked, so a session that is still connecting reports false.
    return mgr_.IsSessionWindowActive(session);
}

QMetaObject::Connection SessionController::OnLogout(QObject* context,
                                                    std::function<void()> onLogout) {
    if (ISessionMgrHost* main = MainWindow())
        return main->OnLogout(context, std::move(onLogout));
    // A default Connection tests as false, which tells the caller that no sign-out will be
    // reported.
    return {};
}

IMainWindowHost* SessionController::MainWindowHost() {
    ISessionMgrHost* main = MainWindow();
    return main ? main->MainWindowHost() : nullptr;
}
