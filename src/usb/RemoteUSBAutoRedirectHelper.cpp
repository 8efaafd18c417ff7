#include "usb/RemoteUSBAutoRedirectHelper.h"

#include <atomic>

#include "common/Logger.h"
#include "session/PendingCalls.h"
#include "usb/SessionRemoteUSBOps.h"

namespace {
std::atomic<int64_t> g_passMs{1000};
std::mutex g_hookMutex;
std::function<void(const std::shared_ptr<Session>&)> g_turnHook;
}  // namespace

RemoteUSBAutoRedirectHelper::RemoteUSBAutoRedirectHelper(std::weak_ptr<Session> session)
    : session_(session), lock_(SessionRemoteUSBOps::MakeLock(session)) {
    RecordPendingCall("RemoteUSBAutoRedirectHelper::RemoteUSBAutoRedirectHelper");
}

RemoteUSBAutoRedirectHelper::RemoteUSBAutoRedirectHelper(RemoteUSBSessionLock lock)
    : lock_(std::move(lock)) {}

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

void RemoteUSBAutoRedirectHelper::SetPassIntervalForTest(std::chrono::milliseconds interval) {
    g_passMs.store(interval.count());
}

void RemoteUSBAutoRedirectHelper::SetTurnHookForTest(
    std::function<void(const std::shared_ptr<Session>&)> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_turnHook = std::move(hook);
}

bool RemoteUSBAutoRedirectHelper::Pass() {
    std::shared_ptr<IRemoteUSBSessionOps> ops = lock_ ? lock_() : nullptr;
    if (!ops) {
        LOG_DEBUG("Session is no longer valid, stopping");
        return false;
    }
    if (auto* sessionOps = dynamic_cast<SessionRemoteUSBOps*>(ops.get())) {
        std::function<void(const std::shared_ptr<Session>&)> hook;
        {
            std::lock_guard<std::mutex> hookLock(g_hookMutex);
            hook = g_turnHook;
        }
        if (hook)
            hook(sessionOps->HeldSession());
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
    RecordPendingCall("RemoteUSBAutoRedirectHelper::run");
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
        wake_.wait_for(lock, std::chrono::milliseconds(g_passMs.load()),
                       [this] { return stopRequested_ || isInterruptionRequested(); });
    }
}
