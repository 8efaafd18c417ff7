// The session manager: connect loop, window tables, notice forwarding and
// closing. See SessionMgr.h for the threading rules.
#include "mainwindow/SessionMgr.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "cloud/KibanaConnect.h"
#include "cloud/ZNBService.h"
#include "common/CrossThread.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "filemanager/ProgramFileTransfer.h"
#include "mainwindow/ISessionMgrHost.h"
#include "mainwindow/SessionStatsSender.h"
#include "media/MediaPlayer.h"
#include "session/Benchmark.h"
#include "session/MultiMonitorInfo.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "window/ISessionWindow.h"
#include "window/OpenglVideoPresenter.h"
#include "window/VideoPresenter.h"

namespace {

const char kFailureText[] =
    "Cannot connect. \n\nPlease make sure network is available and %1 is running.";

std::string FailureText(const QxsInstanceInfo* computer) {
    const std::string product =
        computer && computer->support_target ? "QAP agent" : "Corvantis Streamer";
    std::string text = kFailureText;
    text.replace(text.find("%1"), 2, product);
    return text;
}

// The end of a connect whose last immediate attempts the agent refused: a
// credential it kept refusing is named, not the network.
std::string RefusedAttemptsText(int code, const std::string& failure) {
    switch (code) {
    case 361:
        return "Your user name or password is incorrect. Please try again.";
    case 362:
        return "Your security code is incorrect. Please try again.";
    default:
        return failure;
    }
}

bool OnGuiThread(const QObject* object) {
    return object && QThread::currentThread() == object->thread();
}

// Keeps the window's computer record alive exactly as long as the window:
// the window reads it until its destructor has run.
class ComputerHolder : public QObject {
public:
    ComputerHolder(std::shared_ptr<const QxsInstanceInfo> record, QObject* parent)
        : QObject(parent), computer(std::move(record)) {}
    std::shared_ptr<const QxsInstanceInfo> computer;
};

// Queued to the window's thread; dropped when the window goes first.
void StartVideoThreadsLater(VideoPresenter* window) {
    crossthread::Post(
        window, [window] { static_cast<ISessionWindow*>(window)->StartVideoThreads(); });
}

void RaiseWindow(VideoPresenter* window) {
    if (!window)
        return;
    window->raise();
    window->show();
    window->activateWindow();
}

}  // namespace

SessionMgr::SessionMgr(ISessionMgrHost* host, ZNBService* service, Makers makers)
    : host_(host),
      service_(service),
      makers_(std::move(makers)),
      anchor_(new QObject),
      anchorRef_(std::make_shared<AnchorRef>()) {
    anchorRef_->anchor = anchor_.get();
    if (!makers_.session) {
        makers_.session = [](const ConnectionInfo& info, ISessionHost* host) {
            SessionPtr session = Session::Create(info, host, ProgramSessionParts());
            if (session)
                session->SetStatsSender(std::make_shared<SessionStatsSender>(info.server));
            return session;
        };
    }
    if (!makers_.window) {
        makers_.window = [](const QxsInstanceInfo* computer,
                            ISessionWindowHost* host) -> VideoPresenter* {
            return new OpenglVideoPresenter(computer, nullptr, host);
        };
    }
    if (!makers_.connectionInfo) {
        makers_.connectionInfo = [this](const QxsInstanceInfo* computer, ConnectionInfo& out) {
            if (!service_)
                throw std::string("Unexpected error");
            service_->GetServiceToken(computer, out);
        };
    }
    if (!makers_.sleeper)
        makers_.sleeper = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    if (!makers_.lastReply) {
        makers_.lastReply = [this](int& result, int& httpStatus) {
            result = service_ ? service_->LastResult() : 0;
            httpStatus = service_ ? service_->LastHttpStatus() : 0;
        };
    }
}

SessionMgr::SessionPtr SessionMgr::MakeSession(const ConnectionInfo& info,
                                               ISessionHost* host) const {
    return makers_.session(info, host);
}

VideoPresenter* SessionMgr::MakeWindow(const QxsInstanceInfo* computer,
                                       ISessionWindowHost* host) const {
    return makers_.window(computer, host);
}

SessionMgr::~SessionMgr() {
    // The sessions and windows stop calling their controllers once the host
    // object is gone.
    {
        std::lock_guard<std::mutex> lock(anchorRef_->mutex);
        anchorRef_->anchor = nullptr;
    }
    anchor_.reset();
    // Taken out under the lock, released outside it: releasing a session
    // may run its teardown.
    std::vector<ControllerPtr> controllers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        controllers.swap(controllers_);
        controllers.insert(controllers.end(), retired_.begin(), retired_.end());
        retired_.clear();
    }
    for (auto& c : controllers) {
        c->errorWindows.clear();
        c->windows.clear();
        c->startedSession.reset();
        ReleaseWindow(c->pendingWindow);
        c->connectingWindow.reset();
        c->connectingSession.reset();
        c->session.reset();
    }
    controllers.clear();
}

SessionMgr::WindowHandle SessionMgr::MakeWindowHandle(VideoPresenter* window) {
    return NewWindowHandle(window);
}

SessionMgr::WindowHandle SessionMgr::NewWindowHandle(VideoPresenter* window) {
    if (!window)
        return {};
    QPointer<VideoPresenter> guard(window);
    return WindowHandle(window, [guard](VideoPresenter* w) {
        (void)w;
        // The window may be released on a connect or session thread; its
        // deletion always happens on the thread it lives on.
        if (!guard)
            return;
        if (OnGuiThread(guard.data()))
            guard->deleteLater();
        else
            crossthread::Post(
                guard.data(), [target = guard.data()] { target->deleteLater(); });
    });
}

void SessionMgr::ReleaseWindow(WindowHandle& window) {
    if (!window)
        return;
    window.reset();
}

// ---- Controller look-ups (mutex held) ----

SessionMgr::ControllerPtr SessionMgr::FindController(const std::string& connectId) {
    for (auto& c : controllers_)
        if (c->ConnectId() == connectId)
            return c;
    return {};
}

SessionMgr::ControllerPtr SessionMgr::FindOrAddController(const std::string& connectId) {
    if (ControllerPtr c = FindController(connectId))
        return c;
    controllers_.push_back(std::make_shared<SessionController>(connectId, *this));
    return controllers_.back();
}

SessionController* SessionMgr::FindBySession(const Session* session) {
    if (!session)
        return nullptr;
    for (auto& c : controllers_)
        if (c->session.get() == session || c->startedSession.get() == session ||
            c->connectingSession.get() == session)
            return c.get();
    return nullptr;
}

SessionController* SessionMgr::FindPending(const std::string& connectId,
                                           const QxsInstanceInfo* computer) {
    if (!connectId.empty()) {
        ControllerPtr c = FindController(connectId);
        if (c && c->pendingWindow)
            return c.get();
    }
    if (computer) {
        for (auto& c : controllers_)
            if (c->pendingWindow && c->pendingComputer == computer)
                return c.get();
    }
    return nullptr;
}

SessionMgr::WindowHandle SessionMgr::TakePending(SessionController& c) {
    WindowHandle window = std::move(c.pendingWindow);
    c.pendingWindow.reset();
    c.pendingComputer = nullptr;
    return window;
}

std::vector<SessionMgr::WindowHandle> SessionMgr::StartedWindowList(const Session* session) {
    std::vector<WindowHandle> out;
    SessionController* c = FindBySession(session);
    if (c && c->started)
        for (auto& [id, window] : c->windows)
            if (window)
                out.push_back(window);
    return out;
}

void SessionMgr::PruneControllers() {
    // An emptied controller stays the host of its session and windows (the
    // session may call it from its threads, a window until it is deleted)
    // until they have ended.
    const auto first = std::stable_partition(controllers_.begin(), controllers_.end(),
                                             [](const ControllerPtr& c) { return !c->Empty(); });
    std::move(first, controllers_.end(), std::back_inserter(retired_));
    controllers_.erase(first, controllers_.end());
    // Whatever let go of a session may have ended a retired one's.
    if (!retired_.empty())
        CheckRetiredLater();
}

void SessionMgr::AddMadeWindow(SessionController& c, VideoPresenter* window) {
    auto& made = c.madeWindows;
    made.erase(std::remove_if(made.begin(), made.end(),
                              [](const QPointer<VideoPresenter>& w) { return w.isNull(); }),
               made.end());
    made.emplace_back(window);
    // Its deletion may be what a retired controller still waits for.
    QObject::connect(window, &QObject::destroyed, anchor_.get(), [this] { CheckRetiredLater(); });
}

void SessionMgr::CheckRetiredLater() {
    // Never from within the call stack of a controller that may be freed.
    static constexpr uint64_t kFreeCheck = 1;
    if (anchor_)
        crossthread::PostMerged(anchor_.get(), kFreeCheck, [this] { FreeEndedControllers(); });
}

void SessionMgr::FreeEndedControllers() {
    std::vector<ControllerPtr> ended;
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto windowsGone = [](const SessionController& c) {
            return std::all_of(c.madeWindows.begin(), c.madeWindows.end(),
                               [](const QPointer<VideoPresenter>& w) { return w.isNull(); });
        };
        for (auto it = retired_.begin(); it != retired_.end();) {
            SessionController& c = **it;
            if (!windowsGone(c)) {
                ++it;
            } else if (c.hosted.expired()) {
                ended.push_back(std::move(*it));
                it = retired_.erase(it);
            } else {
                // The session is still held (its last stop may be queued on
                // the reaper): look again once the reaper got past it.
                again = again || !c.reaperChecked;
                c.reaperChecked = true;
                ++it;
            }
        }
    }
    if (ended.empty() && !again)
        return;
    // A session's destructor (on the reaper thread) may still call its host,
    // and the calls it queued wait on the GUI thread: the controller is freed
    // there once the reaper has got past the destructor.
    std::shared_ptr<AnchorRef> ref = anchorRef_;
    SessionReaper::Post([this, ref, ended = std::move(ended), again]() mutable {
        std::lock_guard<std::mutex> lock(ref->mutex);
        if (!ref->anchor)
            return;
        crossthread::Post(ref->anchor, [this, ended = std::move(ended), again]() mutable {
            ended.clear();
            if (again)
                FreeEndedControllers();
        });
    });
}

// ---- Connect requests ----
//
// The GUI thread never waits for a connect thread: closing the request's
// window only marks it cancelled and closed, and whichever comes last (the
// thread's end or the close) closes the request.

void SessionMgr::OpenRequest(const std::string& connectId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ControllerPtr c = FindOrAddController(connectId);
    c->requestOpen = true;
    c->cancelled = false;
    c->finished = false;
    c->closed = false;
    c->windowStep = 0;
}

void SessionMgr::RequestEnded(const std::string& connectId, bool started) {
    std::lock_guard<std::mutex> lock(mutex_);
    ControllerPtr c = FindController(connectId);
    if (!c || !c->requestOpen)
        return;
    c->finished = true;
    // A window that closed while the thread still ran left the request for
    // us; a request that made no window of its own (an existing session was
    // raised, or it failed first) has no close to wait for.
    if (!started || c->closed || c->windowStep != 2)
        c->requestOpen = false;
    PruneControllers();
}

bool SessionMgr::IsConnectCancelled(const std::string& connectId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ControllerPtr c = FindController(connectId);
    return c && c->cancelled;
}

size_t SessionMgr::RequestCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(controllers_.begin(), controllers_.end(),
                                             [](const ControllerPtr& c) { return c->requestOpen; }));
}

std::vector<std::string> SessionMgr::RequestIds() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    for (auto& c : controllers_)
        if (c->requestOpen)
            ids.push_back(c->ConnectId());
    return ids;
}

void SessionMgr::CancelAllRequests() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : controllers_) {
            if (!c->requestOpen)
                continue;
            c->cancelled = true;
            c->closed = true;
            if (c->finished)
                c->requestOpen = false;
        }
        PruneControllers();
    }
    // Connecting sessions are closed too, so a loop inside an attempt ends.
    CloseAllSessions();
}

void SessionMgr::KeepRecord(const std::string& connectId,
                            std::shared_ptr<QxsInstanceInfo> record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ControllerPtr c = FindController(connectId))
        c->record = std::move(record);
}

void SessionMgr::SetWindowStep(const std::string& connectId, int result,
                               std::shared_ptr<QxsInstanceInfo>& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    ControllerPtr c = FindController(connectId);
    if (!c || !c->requestOpen)
        return;
    c->windowStep = c->cancelled ? 1 : result;
    record = c->record;
}

int SessionMgr::WindowStep(const std::string& connectId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ControllerPtr c = FindController(connectId);
    // No request (already cancelled and gone) means nothing more to do.
    if (!c || !c->requestOpen)
        return 1;
    return c->windowStep == 2 ? 2 : 1;
}

void SessionMgr::HandOver(const std::string& connectId, std::shared_ptr<QxsInstanceInfo> record) {
    std::lock_guard<std::mutex> lock(mutex_);
    FindOrAddController(connectId)->handedOver.push_back(std::move(record));
}

void SessionMgr::HandedOverDone(const QxsInstanceInfo* computer) {
    // Released outside the mutex.
    std::shared_ptr<QxsInstanceInfo> done;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : controllers_) {
        auto& records = c->handedOver;
        auto it = std::find_if(records.begin(), records.end(),
                               [computer](const auto& r) { return r.get() == computer; });
        if (it == records.end())
            continue;
        done = std::move(*it);
        records.erase(it);
        break;
    }
    PruneControllers();
}

void SessionMgr::WindowClosing(const std::string& connectId) {
    if (connectId.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ControllerPtr c = FindController(connectId))
            c->cancelled = true;
    }
    // A window still waiting for its session is let go now: a service reply
    // that comes later makes no session for it.
    ReleasePendingWindow(connectId);
}

void SessionMgr::WindowClosed(std::weak_ptr<Session> session, const std::string& connectId) {
    if (!connectId.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ControllerPtr c = FindController(connectId)) {
            c->cancelled = true;
            c->closed = true;
        }
    }
    // Closing the session also makes a prompt of that window return, so a
    // connect thread waiting in it goes on to notice the cancel. The connect
    // id lets a window that never got its session, or showed a connect
    // error, go with its controller's entries.
    CloseSession(session, connectId);
    if (connectId.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (ControllerPtr c = FindController(connectId); c && c->requestOpen && c->finished)
        c->requestOpen = false;
    PruneControllers();
}

// ---- Connect and lifetime ----

int SessionMgr::CreateRenderWindow(const QxsInstanceInfo* computer, std::string connectId) {
    if (!computer)
        return 0;
    WindowHandle replaced;
    WindowHandle window;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : controllers_) {
            if (!c->hasSession || c->computer.dev_uuid != computer->dev_uuid || !c->session)
                continue;
            if (!c->started || c->windows.empty())
                continue;
            const auto active = static_cast<uint32_t>(c->session->GetActiveDisplayID());
            auto w = c->windows.find(active);
            RaiseWindow(w != c->windows.end() ? w->second.get() : c->windows.begin()->second.get());
            return 1;
        }
        // The request's controller is the window's host.
        ControllerPtr c = FindOrAddController(connectId);
        auto record = std::make_shared<const QxsInstanceInfo>(*computer);
        VideoPresenter* made = MakeWindow(record.get(), c.get());
        if (!made) {
            PruneControllers();
            return 0;
        }
        AddMadeWindow(*c, made);
        new ComputerHolder(record, made);
        window = NewWindowHandle(made);
        window->connectionId = connectId;
        // The same connect id asking again replaces its own window only.
        if (c->pendingWindow)
            replaced = TakePending(*c);
        c->pendingWindow = window;
        c->pendingComputer = computer;
    }
    ReleaseWindow(replaced);
    window->show();
    return 2;
}

void SessionMgr::GetConnectionInfo(const QxsInstanceInfo* computer, ConnectionInfo& out) {
    makers_.connectionInfo(computer, out);
}

bool SessionMgr::CreateSession(std::weak_ptr<Session>& slot, ConnectionInfo& info,
                               const QxsInstanceInfo* computer, const std::string& connectId) {
    std::unique_lock<std::mutex> lock(mutex_);
    SessionPtr session = slot.lock();
    if (session) {
        // A later attempt of the same connect keeps its session.
        session->UpdateConnectionInfo(info);
        if (auto sender = std::dynamic_pointer_cast<SessionStatsSender>(session->GetStatsSender()))
            sender->SetComputer(info.server);
        SessionController* c = FindBySession(session.get());
        if (c && c->hasSession)
            c->connection = info;
    } else {
        SessionController* c = FindPending(connectId, computer);
        if (!c) {
            // The window of this request is gone (closed before the session
            // existed): nothing to show a session in.
            return false;
        }
        // The controller is the session's host: its prompts and notices go
        // to the controller's own windows.
        session = MakeSession(info, c);
        if (!session)
            return false;
        c->hosted = session;
        slot = session;
        WindowHandle window = TakePending(*c);
        c->connectingSession = session;
        c->connectingWindow = window;
        AttachSessionToWindows(session, info);
        if (!(c->hasSession && c->key == computer && c->session == session)) {
            c->hasSession = true;
            c->key = computer;
            if (computer)
                c->computer = *computer;
            c->connection = info;
            c->session = session;
        }
        if (host_)
            host_->RegisterRemoteUSBListener(info.server.dev_uuid, session);
    }
    // Init takes the session's frame-write lock, which a reused session's
    // writer holds across a write to a stalled link; the GUI thread takes
    // this manager's lock, so it is let go first.
    lock.unlock();
    return session->Init();
}

void SessionMgr::AttachSessionToWindows(const SessionPtr& session, ConnectionInfo& info) {
    SessionController* c = FindBySession(session.get());
    if (!c || !c->IsConnecting() || !c->connectingWindow)
        return;
    c->connectingWindow->AttachSession(session, session.get(), info);
}

void SessionMgr::CommitSessionWindows(const SessionPtr& session) {
    if (!session)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    SessionController* c = FindBySession(session.get());
    if (!c || !c->IsConnecting())
        return;
    const auto active = static_cast<uint32_t>(session->GetActiveDisplayID());
    WindowHandle window = std::move(c->connectingWindow);
    c->connectingWindow.reset();
    c->connectingSession.reset();
    if (!window)
        return;
    window->displayId = static_cast<int32_t>(active);
    c->started = true;
    c->startedSession = session;
    c->windows[active] = window;
}

std::string SessionMgr::ConnectFailureText(const QxsInstanceInfo* computer) {
    return FailureText(computer);
}

bool SessionMgr::IsNonRetryableError(int code) {
    return code == 367 || code == 368 || code == 369 || code == 370 || code == 378;
}

bool SessionMgr::HandleConnectResult(const std::weak_ptr<Session>& weak, int code) {
    SessionPtr session = weak.lock();
    if (!session)
        return false;
    // The texts go to the session's own windows, through its controller.
    ControllerPtr c = ControllerOf(weak);
    auto showError = [&](std::string text) {
        if (c)
            c->ErrorRenderWindow_slot(weak, std::move(text));
    };
    auto setLine = [&](UI_Type line, std::string text) {
        if (c)
            c->RenderWindow_UpdateUI(weak, line, text);
    };
    switch (code) {
    case 367:
        showError("Your computer is currently in another Corvantis session.");
        return false;
    case 368:
        showError("Connection failed. The user at the computer refused the connection.");
        return false;
    case 369:
        showError("Connection failed. The user at the computer did not respond to your "
                  "connection request.");
        return false;
    case 370:
    case 378:
        showError("Can not connect!");
        return false;
    case 371:
        setLine(UI_TYPE_CONNECTING, "Connecting with admin privilege");
        setLine(UI_TYPE_CONNECTING_DETAIL, "Ask user to accept the User Account Control pop-up");
        return true;
    case 373:
        showError("Please update your app or talk to your admin to turn on the required feature.");
        return false;
    case 374: {
        std::string text = session->LastAuthMessage();
        if (text.empty())
            text = "Please make sure network is available and streamer is running.";
        showError(text);
        return false;
    }
    case 1410:
        return true;
    default:
        return false;
    }
}

int SessionMgr::ReconnectIdle(int& attempt, const std::string& connectId) {
    static const int kWaits[] = {10, 30, 60};
    if (attempt > 2) {
        ++attempt;
        return -1;
    }
    const int seconds = kWaits[attempt];
    LOG_INFO("wait for {} secs", seconds);
    for (int i = 0; i < seconds; ++i) {
        if (IsConnectCancelled(connectId))
            break;
        makers_.sleeper(std::chrono::milliseconds(1000));
    }
    ++attempt;
    return 0;
}

void SessionMgr::StartSession(const QxsInstanceInfo* computer, const std::string& connectId) {
    // The request's controller stays listed while its loop runs, so that a
    // cancel reaches it even when its window is already gone.
    ControllerPtr controller;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        controller = FindOrAddController(connectId);
        ++controller->loops;
    }
    struct LoopEnded {
        SessionMgr* mgr;
        SessionController* controller;
        ~LoopEnded() {
            std::lock_guard<std::mutex> lock(mgr->mutex_);
            --controller->loops;
            mgr->PruneControllers();
        }
    } loopEnded{this, controller.get()};
    const std::string failure = FailureText(computer);
    ConnectionInfo info;
    std::weak_ptr<Session> slot;
    bool authTried = false;
    int waits = 0;
    int lastCode = 0;
    int immediateRetries = 0;

    for (;;) {
        // Step 1: what the last attempt's code asks for.
        if (HandleConnectResult(slot, lastCode)) {
            if (ReconnectIdle(waits, connectId) == -1)
                throw failure;
        } else if (IsNonRetryableError(lastCode)) {
            return;
        } else if (lastCode == 373 || lastCode == 374) {
            // The text has been shown; starting again would only stack
            // another box on it.
            return;
        } else if (lastCode != 0) {
            // A code without a wait retries at once, but not without bound.
            if (++immediateRetries > kMaxImmediateRetries)
                throw RefusedAttemptsText(lastCode, failure);
        }

        if (Cancelled(connectId))
            return;

        try {
            const auto t0 = static_cast<uint64_t>(GetEpochMs());
            GetConnectionInfo(computer, info);
            const auto t1 = static_cast<uint64_t>(GetEpochMs());
            // The window may have closed while the service answered: a late
            // reply makes no session.
            if (Cancelled(connectId))
                return;
            if (!CreateSession(slot, info, computer, connectId)) {
                LOG_INFO("Failed to create session for device UUID: {}, session may already be active",
                         computer ? computer->dev_uuid : std::string());
                return;
            }
            SessionPtr session = slot.lock();
            if (!session)
                return;
            if (auto record = session->GetKibanaConnect()) {
                record->SetValue(0, static_cast<int64_t>(t0));
                record->SetValue(1, static_cast<int64_t>(t1));
            }
            if (session->RequestPassword(authTried ? 1 : 0) != 0)
                return;
            const int probe = session->ProbeRelayServer();
            if (probe == 1410) {
                lastCode = 1410;
                continue;
            }
            if (probe == 1409) {
                session->SetKibanaConnectResult(302, static_cast<uint32_t>(-404));
                throw failure;
            }
            if (probe != 0)
                throw failure;
        } catch (const std::exception& e) {
            LOG_ERROR("{}", e.what());
            int result = 0;
            int httpStatus = 0;
            makers_.lastReply(result, httpStatus);
            if (SessionPtr session = slot.lock()) {
                if (result != 0 && result != 20200)
                    session->SetKibanaConnectResult(300, static_cast<uint32_t>(result));
                else if (httpStatus != 0 && httpStatus != 200 && httpStatus != 403)
                    session->SetKibanaConnectResult(301, static_cast<uint32_t>(httpStatus));
            }
            throw failure;
        }

        authTried = true;
        // Closed during the prompts or the probe: its close took the session
        // with it; it does not authenticate.
        if (Cancelled(connectId))
            return;
        {
            SessionPtr session = slot.lock();
            if (!session)
                return;
            lastCode = session->AuthCheck(1);
        }
        SessionPtr session = slot.lock();
        // Closed while authenticating: the window is gone, nothing to show.
        if (!session || session->closingFlag.load())
            return;
        if (lastCode != 0)
            continue;

        CommitSessionWindows(session);
        session->InitFileMgrByPolicy();
        // The user closed the window meanwhile: a cancelled connect, no
        // error to show (its close took the session with it).
        if (session->closingFlag.load())
            return;
        if (session->StartStreaming() != 0) {
            if (session->closingFlag.load() || Cancelled(connectId))
                return;
            throw failure;
        }
        return;
    }
}

bool SessionMgr::Cancelled(const std::string& connectId) {
    return IsConnectCancelled(connectId);
}

SessionMgr::WindowHandle SessionMgr::FindSessionWindows(const QxsInstanceInfo* computer) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : controllers_) {
        if (!c->hasSession || c->key != computer || !c->session)
            continue;
        if (c->started && !c->windows.empty()) {
            const auto active = static_cast<uint32_t>(c->session->GetActiveDisplayID());
            auto w = c->windows.find(active);
            if (w != c->windows.end())
                return w->second;
        }
        if (c->IsConnecting())
            return c->connectingWindow;
    }
    return {};
}

void SessionMgr::ErrorRenderWindow(const QxsInstanceInfo* computer, const std::string& errMsg) {
    WindowHandle window = FindSessionWindows(computer);
    if (window) {
        SessionPtr released;
        SessionPtr connectingSession;
        WindowHandle connectingWindow;
        SessionPtr startedSession;
        DisplayMap startedWindows;
        bool wasStarted = false;
        std::string deviceUuid;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = std::find_if(controllers_.begin(), controllers_.end(),
                                   [&](const ControllerPtr& c) {
                                       return c->hasSession && c->key == computer;
                                   });
            if (it != controllers_.end()) {
                SessionController& c = **it;
                c.errorWindows.push_back(window);
                released = c.session;
                connectingSession = std::move(c.connectingSession);
                connectingWindow = std::move(c.connectingWindow);
                c.connectingSession.reset();
                c.connectingWindow.reset();
                // Its windows were committed but it never streamed: it ends
                // here, as a closed session does, while the error window
                // alone stays for the user to dismiss.
                if (c.started) {
                    startedSession = std::move(c.startedSession);
                    startedWindows = std::move(c.windows);
                    c.startedSession.reset();
                    c.windows.clear();
                    c.started = false;
                    wasStarted = true;
                }
                deviceUuid = c.computer.dev_uuid;
                c.hasSession = false;
                c.key = nullptr;
                c.session.reset();
            } else if (ControllerPtr c = FindController(window->connectionId)) {
                c->errorWindows.push_back(window);
            } else {
                FindOrAddController(window->connectionId)->errorWindows.push_back(window);
            }
        }
        if (wasStarted && released) {
            if (auto data = GetClientData().lock())
                data->UpdateServerStatusBits(deviceUuid, false, 1u);
            if (host_)
                host_->UnRegisterRemoteUSBListener(deviceUuid, released);
            SessionReaper::Post([released] {
                released->SendSessionDisconnectNotify();
                released->Stop();
            });
        }
        // The window stays until the user dismisses the error; its close
        // then runs CloseSession, which frees it. The error is asked from
        // the event loop, after the tables say so and with no handle of the
        // window held here: a sign-out while it is open (it runs inside the
        // question) then finds the window among the error windows and frees
        // it, which ends the question.
        if (!errMsg.empty()) {
            QPointer<VideoPresenter> target(window.get());
            crossthread::Post(window.get(), [target, errMsg] {
                if (target)
                    static_cast<ISessionWindow&>(*target).ShowErrorDialog(errMsg);
            });
        }
        return;
    }
    WindowHandle pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : controllers_) {
            if (c->pendingWindow && c->pendingComputer == computer) {
                pending = TakePending(*c);
                break;
            }
        }
        PruneControllers();
    }
    ReleaseWindow(pending);
    if (errMsg.empty())
        return;
    QWidget* parent = host_ ? host_->DialogParent() : nullptr;
    Question::Message(parent, QMessageBox::Information, QStringLiteral("Error"),
                      QString::fromStdString(errMsg), QMessageBox::Ok);
}

void SessionMgr::CloseSession(std::weak_ptr<Session> weak, const std::string& connectId) {
    LOG_INFO("CloseSession");
    SessionPtr session = weak.lock();
    bool started = false;
    bool hadConnecting = false;
    DisplayMap startedWindows;
    SessionPtr startedSession;
    SessionPtr entrySession;
    std::string deviceUuid;
    bool hasEntry = false;
    SessionPtr connectingSession;
    WindowHandle connectingWindow;
    WindowHandle pending;
    std::vector<WindowHandle> closedError;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Session* key = session.get();
        SessionController* c = FindBySession(key);
        if (c && c->started && c->startedSession.get() == key) {
            started = true;
            startedSession = std::move(c->startedSession);
            startedWindows = std::move(c->windows);
            c->startedSession.reset();
            c->windows.clear();
            c->started = false;
        }
        if (c && c->hasSession && c->session.get() == key) {
            entrySession = std::move(c->session);
            deviceUuid = c->computer.dev_uuid;
            c->session.reset();
            c->hasSession = false;
            c->key = nullptr;
            hasEntry = true;
        }
        if (!started && c && c->connectingSession.get() == key) {
            connectingSession = std::move(c->connectingSession);
            connectingWindow = std::move(c->connectingWindow);
            c->connectingSession.reset();
            c->connectingWindow.reset();
            hadConnecting = true;
        }
    }

    if (started) {
        if (hasEntry) {
            if (auto data = GetClientData().lock())
                data->UpdateServerStatusBits(deviceUuid, false, 1u);
            if (host_)
                host_->UnRegisterRemoteUSBListener(deviceUuid, session);
        }
        if (session) {
            // The goodbye is a write and the stop joins the thread that runs
            // the package handlers, which may sit in a write to a stalled
            // link: both run on the reaper thread, so the close returns at
            // once. The session lives until they are done.
            const bool stop = hasEntry;
            SessionReaper::Post([session, stop] {
                session->SendSessionDisconnectNotify();
                if (stop)
                    session->Stop();
            });
        }
    } else {
        if (hasEntry && session) {
            if (host_)
                host_->UnRegisterRemoteUSBListener(deviceUuid, session);
            // The connect loop sees these at its next check and ends.
            session->closingFlag = true;
            session->stopFlag = true;
            // Its package handler may sit in a write: joined off this thread.
            SessionReaper::Post([session] { session->StopComsumeDataPacketThread(); });
        }
        if (!hadConnecting && !connectId.empty()) {
            // The window was closed before any session was attached to it:
            // release that request's own pending window, no other.
            std::lock_guard<std::mutex> lock(mutex_);
            if (ControllerPtr c = FindController(connectId); c && c->pendingWindow)
                pending = TakePending(*c);
        }
    }
    // A window that showed an error goes when it is dismissed, whichever
    // way its session ended.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connectId.empty()) {
            for (auto& c : controllers_) {
                auto& windows = c->errorWindows;
                for (auto it = windows.begin(); it != windows.end();) {
                    if ((*it)->connectionId == connectId) {
                        closedError.push_back(std::move(*it));
                        it = windows.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
        PruneControllers();
    }
    // Released here, outside the mutex: the last reference may run the
    // session's teardown and the windows' deferred deletion.
    startedWindows.clear();
    startedSession.reset();
    connectingWindow.reset();
    connectingSession.reset();
    // Not ReleaseWindow: this close may come from the window's own close
    // handler, which holds the window's mutex while it reports the close.
    pending.reset();
    entrySession.reset();
    session.reset();
    LOG_INFO("CloseSession done");
}

void SessionMgr::ReleasePendingWindow(const std::string& connectId) {
    if (connectId.empty())
        return;
    WindowHandle pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ControllerPtr c = FindController(connectId); c && c->pendingWindow)
            pending = TakePending(*c);
        PruneControllers();
    }
    ReleaseWindow(pending);
}

void SessionMgr::CloseAllSessions() {
    LOG_INFO("CloseAllSessions");
    for (;;) {
        std::weak_ptr<Session> next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto pick = [&](auto has) {
                for (auto& c : controllers_)
                    if (SessionPtr s = has(*c))
                        return s;
                return SessionPtr();
            };
            SessionPtr found = pick([](SessionController& c) {
                return c.started ? c.startedSession : SessionPtr();
            });
            if (!found)
                found = pick([](SessionController& c) { return c.connectingSession; });
            if (!found)
                found = pick([](SessionController& c) {
                    return c.hasSession ? c.session : SessionPtr();
                });
            if (!found)
                break;
            next = found;
        }
        if (next.expired()) {
            // Cannot happen while the controllers own their sessions; guard
            // against an endless loop all the same.
            break;
        }
        CloseSession(next);
    }
    // A connect that has no session yet must not open one for an account
    // that has signed out.
    std::vector<WindowHandle> pending;
    std::vector<WindowHandle> errorWindows;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : controllers_) {
            if (c->pendingWindow)
                pending.push_back(TakePending(*c));
            for (auto& w : c->errorWindows)
                errorWindows.push_back(std::move(w));
            c->errorWindows.clear();
        }
        PruneControllers();
    }
    for (auto& p : pending)
        ReleaseWindow(p);
    errorWindows.clear();
}

void SessionMgr::CloseSessions(const std::string& deviceUuid) {
    LOG_INFO("CloseSessions");
    std::vector<std::weak_ptr<Session>> matches;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : controllers_) {
            if (!c->started || !c->startedSession)
                continue;
            const std::string uuid =
                c->hasSession ? c->computer.dev_uuid : c->startedSession->DeviceId();
            if (uuid == deviceUuid)
                matches.push_back(c->startedSession);
        }
    }
    for (auto& weak : matches)
        CloseSession(weak);
}

bool SessionMgr::IsSessionActive(const std::string& deviceUuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(controllers_.begin(), controllers_.end(), [&](const ControllerPtr& c) {
        return c->hasSession && c->computer.dev_uuid == deviceUuid && c->session &&
               !c->session->closingFlag.load();
    });
}

void SessionMgr::BringSessionToFront(const std::string& deviceUuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : controllers_) {
        if (!c->hasSession || c->computer.dev_uuid != deviceUuid || !c->session ||
            c->session->closingFlag.load())
            continue;
        for (auto& window : StartedWindowList(c->session.get()))
            RaiseWindow(window.get());
        return;
    }
}

bool SessionMgr::IsSessionWindowActive(const std::weak_ptr<Session>& weak) {
    SessionPtr session = weak.lock();
    if (!session)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& window : StartedWindowList(session.get()))
        if (window->isActiveWindow())
            return true;
    return false;
}

// ---- Window layout ----

bool SessionMgr::DoTMMMode(const std::weak_ptr<Session>& weak, uint32_t displayCount) {
    SessionPtr session = weak.lock();
    std::vector<WindowHandle> closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool anyStarted = std::any_of(controllers_.begin(), controllers_.end(),
                                            [](const ControllerPtr& c) { return c->started; });
        if (!anyStarted)
            return false;
        if (!session)
            return false;
        SessionController* c = FindBySession(session.get());
        const bool started = c && c->started && c->startedSession == session;
        if (displayCount < 2) {
            // CloseMonitorWindows takes the lock itself.
        } else if (started) {
            auto& windows = c->windows;
            if (windows.size() < displayCount) {
                CreateMonitorWindows(session, windows);
            } else if (windows.size() > displayCount) {
                std::vector<ST_MONITOR_INFO> monitors;
                session->GetMonitorList(monitors);
                auto player = session->GetMediaPlayer();
                for (auto w = windows.begin(); w != windows.end();) {
                    const bool present = std::any_of(monitors.begin(), monitors.end(),
                        [&](const ST_MONITOR_INFO& m) { return static_cast<uint32_t>(m.id) == w->first; });
                    if (present) {
                        ++w;
                        continue;
                    }
                    if (w->second)
                        w->second->StopResizeTimer();
                    if (player)
                        player->RemoveVideoStream(static_cast<int32_t>(w->first));
                    closed.push_back(std::move(w->second));
                    w = windows.erase(w);
                }
            }
            return true;
        } else {
            return true;
        }
    }
    CloseMonitorWindows(session);
    if (Benchmark* benchmark = session->GetBenchmark())
        benchmark->Reset();
    return true;
}

void SessionMgr::CreateMonitorWindows(const SessionPtr& session, DisplayMap& windows) {
    if (!session || windows.empty())
        return;
    // The computer record and the connection are the ones the first window
    // got; the session's controller keeps copies of both.
    std::vector<ST_MONITOR_INFO> monitors;
    session->GetMonitorList(monitors);
    auto computer = std::make_shared<QxsInstanceInfo>();
    ConnectionInfo connection;
    SessionController* c = FindBySession(session.get());
    if (c && c->hasSession) {
        *computer = c->computer;
        connection = c->connection;
    }
    for (const auto& monitor : monitors) {
        const auto id = static_cast<uint32_t>(monitor.id);
        if (id >= kMonitorAllWindows || windows.count(id))
            continue;
        VideoPresenter* made = MakeWindow(computer.get(), c);
        if (!made)
            continue;
        if (c)
            AddMadeWindow(*c, made);
        new ComputerHolder(computer, made);
        WindowHandle window = NewWindowHandle(made);
        window->AttachSession(session, session.get(), connection);
        window->show();
        window->displayId = static_cast<int32_t>(id);
        windows[id] = window;
        StartVideoThreadsLater(window.get());
    }
}

void SessionMgr::CloseMonitorWindows(const SessionPtr& session) {
    if (!session)
        return;
    std::vector<WindowHandle> closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SessionController* c = FindBySession(session.get());
        if (!c || !c->started || c->windows.size() < 2)
            return;
        const auto active = static_cast<uint32_t>(session->GetActiveDisplayID());
        auto player = session->GetMediaPlayer();
        auto& windows = c->windows;
        for (auto w = windows.begin(); w != windows.end();) {
            if (w->first == active) {
                ++w;
                continue;
            }
            if (w->second)
                w->second->StopResizeTimer();
            if (player)
                player->RemoveVideoStream(static_cast<int32_t>(w->first));
            closed.push_back(std::move(w->second));
            w = windows.erase(w);
        }
    }
}

void SessionMgr::UpdateActiveDispID(const std::weak_ptr<Session>& weak, uint32_t activeDisplayId) {
    SessionPtr session = weak.lock();
    if (!session)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    SessionController* c = FindBySession(session.get());
    if (!c || !c->started || c->windows.size() != 1)
        return;
    auto& windows = c->windows;
    if (windows.begin()->first == activeDisplayId)
        return;
    WindowHandle window = windows.begin()->second;
    windows.clear();
    if (window)
        window->displayId = static_cast<int32_t>(activeDisplayId);
    windows[activeDisplayId] = window;
}

SessionMgr::ControllerPtr SessionMgr::ControllerOf(const std::weak_ptr<Session>& weak) {
    SessionPtr session = weak.lock();
    if (!session)
        return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : controllers_)
        if (c->Holds(session.get()))
            return c;
    return nullptr;
}

// ---- Reading the tables ----

SessionMgr::WindowHandle SessionMgr::PendingWindow(const std::string& connectId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ControllerPtr c = FindController(connectId);
    return c ? c->pendingWindow : WindowHandle();
}
