#include "cloud/ZNBService.h"

#include <QMetaObject>
#include <QThread>

#include "common/Logger.h"

ZNBService::ZNBService(QObject* parent) : QObject(parent) {
    // Slots of the main window are called by name with these argument types,
    // queued from worker threads.
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<std::shared_ptr<const QxsListInfo>>("std::shared_ptr<const QxsListInfo>");
    qRegisterMetaType<FavoriteSet>("std::unordered_set<std::string>");
}

ZNBService::~ZNBService() {
    ReleaseServerList();
}

void ZNBService::SetMainWindow(QObject* window, std::function<bool()> signedIn) {
    main_window_ = window;
    signed_in_query_ = std::move(signedIn);
}

bool ZNBService::IsMainWindowSignedIn() const {
    return signed_in_query_ ? signed_in_query_() : false;
}

void ZNBService::InvokeMainWindow(const char* member, Qt::ConnectionType type,
                                  QGenericArgument arg, QGenericArgument arg2,
                                  QGenericArgument arg3) const {
    if (!main_window_)
        return;
    if (type == Qt::BlockingQueuedConnection &&
        main_window_->thread() == QThread::currentThread()) {
        // Blocking on one's own thread would never return.
        LOG_ERROR("{} asked to block on the main window's own thread", member);
        type = Qt::DirectConnection;
    }
    if (!QMetaObject::invokeMethod(main_window_, member, type, arg, arg2, arg3))
        LOG_WARN("main window has no slot {}", member);
}
