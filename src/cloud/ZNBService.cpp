#include "cloud/ZNBService.h"

#include <QMetaObject>
#include <QThread>

#include "common/CrossThread.h"
#include "common/Logger.h"
#include "core/Globals.h"
#include "core/IMainWindowHost.h"

ZNBService* GetMainWindowService() {
    IMainWindowHost* window = GetMainWindow();
    return window ? window->Service() : nullptr;
}

ZNBService::ZNBService(QObject* parent) : QObject(parent) {
    // Signals that reach the main window from worker threads carry these.
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<std::shared_ptr<const QxsListInfo>>("std::shared_ptr<const QxsListInfo>");
    qRegisterMetaType<FavoriteSet>("std::unordered_set<std::string>");
}

ZNBService::~ZNBService() {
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
    crossthread::StartOnPool([name, request = std::move(request)] {
        try {
            request();
        } catch (const std::string& text) {
            LOG_ERROR("[{}] {}", name, text);
        } catch (const std::exception& e) {
            LOG_ERROR("[{}] {}", name, e.what());
        }
    });
}
