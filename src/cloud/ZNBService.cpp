#include "cloud/ZNBService.h"

#include <QMetaObject>
#include <QThread>

#include "common/CrossThread.h"
#include "common/Logger.h"
#include "cloud/RestLogMask.h"

ZNBService::ZNBService(QObject* parent, std::unique_ptr<QTimer> idleTimer, LoginWait loginWait)
    : QObject(parent),
      login_wait_(std::move(loginWait)),
      idle_timer_(idleTimer ? std::move(idleTimer) : std::make_unique<QTimer>()) {
    // Signals that reach the main window from worker threads carry these.
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<std::shared_ptr<const QxsListInfo>>("std::shared_ptr<const QxsListInfo>");
    qRegisterMetaType<FavoriteSet>("std::unordered_set<std::string>");
    curl_.SetAbortSignal(abandon_);
}

void ZNBService::AbandonRequests() {
    if (!abandon_->Fired())
        LOG_INFO("the service's requests are abandoned");
    abandon_->Fire();
}


ZNBService::~ZNBService() {
    // A follow-up request uses this object: one still queued on the pool is
    // dropped, one already running ends before the object goes. Follow-ups
    // reach the main window only by queued calls, so this wait never waits
    // for the thread it blocks.
    {
        std::unique_lock<std::mutex> lock(follow_ups_->lock);
        follow_ups_->closing = true;
        follow_ups_->idle.wait(lock, [this] { return follow_ups_->running == 0; });
    }
    ReleaseServerList();
}

void ZNBService::SetMainWindow(IServiceHost* window, std::function<bool()> signedIn) {
    main_window_ = window;
    // Asked once, here on the window's thread: a worker asking the window
    // itself would make a virtual call on an object whose destructor may
    // have begun.
    main_window_object_ = window ? window->HostObject() : nullptr;
    signed_in_query_ = std::move(signedIn);
}

bool ZNBService::IsMainWindowSignedIn() const {
    return signed_in_query_ ? signed_in_query_() : false;
}

void ZNBService::CallMainWindow(Qt::ConnectionType type,
                                std::function<void(IServiceHost&)> call) const {
    IServiceHost* window = main_window_;
    QObject* object = main_window_object_;
    if (!object || !call)
        return;
    const bool here = object->thread() == QThread::currentThread();
    if (type == Qt::BlockingQueuedConnection && here) {
        // Blocking on one's own thread would never return.
        LOG_ERROR("asked to block on the main window's own thread");
        type = Qt::DirectConnection;
    }
    if (type == Qt::DirectConnection || (type == Qt::AutoConnection && here)) {
        call(*window);
        return;
    }
    // The window object is the context: a call still queued when it goes
    // is dropped with it.
    if (type == Qt::BlockingQueuedConnection)
        crossthread::PostAndWait(object, [window, call = std::move(call)] { call(*window); });
    else
        crossthread::Post(object, [window, call = std::move(call)] { call(*window); });
}

void ZNBService::RunFollowUpRequest(const char* name, std::function<void()> request) {
    std::shared_ptr<FollowUps> state = follow_ups_;
    {
        std::lock_guard<std::mutex> lock(state->lock);
        if (state->closing)
            return;
    }
    crossthread::StartOnPool([state, name, request = std::move(request)] {
        {
            std::lock_guard<std::mutex> lock(state->lock);
            if (state->closing) {
                LOG_INFO("[{}] dropped: the service is closing", name);
                return;
            }
            ++state->running;
        }
        try {
            request();
        } catch (const std::string& text) {
            LOG_ERROR("[{}] {}", name, PeerLogText(text));
        } catch (const std::exception& e) {
            LOG_ERROR("[{}] {}", name, e.what());
        } catch (...) {
            LOG_ERROR("[{}] failed", name);
        }
        std::lock_guard<std::mutex> lock(state->lock);
        --state->running;
        state->idle.notify_all();
    });
}
