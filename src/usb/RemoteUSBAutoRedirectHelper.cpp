#include "usb/RemoteUSBAutoRedirectHelper.h"

#include "common/Logger.h"

RemoteUSBAutoRedirectHelper::RemoteUSBAutoRedirectHelper(RemoteUSBSessionLock lock,
                                                         std::chrono::milliseconds pass)
    : lock_(std::move(lock)), pass_(pass) {}

RemoteUSBAutoRedirectHelper::~RemoteUSBAutoRedirectHelper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    // Never on its own thread: when a pass held the last reference, the
    // session is handed to the reaper thread, which deletes this worker.
    if (QThread::currentThread() != this)
        wait();
}

void RemoteUSBAutoRedirectHelper::stop() {
    if (!isRunning())
        return;
    requestInterruption();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    if (QThread::currentThread() != this)
        wait();
    LOG_DEBUG("RemoteUSBAutoRedirectHelper stopped");
}

bool RemoteUSBAutoRedirectHelper::Pass() {
    std::shared_ptr<IRemoteUSBSessionOps> ops = lock_ ? lock_() : nullptr;
    if (!ops) {
        LOG_DEBUG("Session is no longer valid, stopping");
        return false;
    }
    if (!ops->IsAutoRedirectPending())
        return true;
    const std::string id = ops->GetRequestAutoRedirectID();
    if (id.empty())
        return true;
    if (ops->IsRemoteUSBSessionReady()) {
        // The remote computer takes devices only above status 4; below it
        // the flag stays raised so the device goes out once it rises.
        if (ops->DeviceRedirectionStatus() > 4 && ops->IsAutoRedirectPending()) {
            ops->ClearAutoRedirectPending();
            const int ret = ops->AttachRemoteUSB(id, false);
            LOG_INFO("[AutoRedirect] Try to attach device [{}] ret: {}...", id, ret);
        }
    } else if (!ops->IsRemoteUSBSessionStarting()) {
        ops->StartRemoteUSBSession();
    }
    return true;
}

void RemoteUSBAutoRedirectHelper::run() {
    LOG_DEBUG("RemoteUSBAutoRedirectHelper started");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopRequested_ && !isInterruptionRequested()) {
        lock.unlock();
        // The session reference of a pass is released before the wait; when
        // it was the last one, the session's deleter takes it off this thread.
        const bool alive = Pass();
        lock.lock();
        if (!alive)
            break;
        wake_.wait_for(lock, pass_,
                       [this] { return stopRequested_ || isInterruptionRequested(); });
    }
}
