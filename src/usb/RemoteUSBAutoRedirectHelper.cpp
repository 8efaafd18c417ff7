#include "usb/RemoteUSBAutoRedirectHelper.h"

#include "common/Logger.h"
#include "session/PendingCalls.h"

RemoteUSBAutoRedirectHelper::RemoteUSBAutoRedirectHelper(std::weak_ptr<Session> session)
    : session_(std::move(session)) {
    RecordPendingCall("RemoteUSBAutoRedirectHelper::RemoteUSBAutoRedirectHelper");
}

RemoteUSBAutoRedirectHelper::~RemoteUSBAutoRedirectHelper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    // Never on its own thread: the session deletes it on the reaper thread.
    if (QThread::currentThread() != this)
        wait();
}

void RemoteUSBAutoRedirectHelper::stop() {
    RecordPendingCall("RemoteUSBAutoRedirectHelper::stop");
    requestInterruption();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    if (QThread::currentThread() != this)
        wait();
    LOG_INFO("RemoteUSBAutoRedirectHelper stopped");
}

namespace {
std::mutex g_hookMutex;
std::function<void(const std::shared_ptr<Session>&)> g_turnHook;
}  // namespace

void RemoteUSBAutoRedirectHelper::SetTurnHookForTest(
    std::function<void(const std::shared_ptr<Session>&)> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_turnHook = std::move(hook);
}

void RemoteUSBAutoRedirectHelper::run() {
    RecordPendingCall("RemoteUSBAutoRedirectHelper::run");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopRequested_ && !isInterruptionRequested()) {
        lock.unlock();
        {
            // The session is held only for one turn; when this was its last
            // owner, the session's maker hands it to the reaper thread.
            std::shared_ptr<Session> session = session_.lock();
            if (!session)
                break;
            std::function<void(const std::shared_ptr<Session>&)> hook;
            {
                std::lock_guard<std::mutex> hookLock(g_hookMutex);
                hook = g_turnHook;
            }
            if (hook)
                hook(session);
        }
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(100),
                       [this] { return stopRequested_ || isInterruptionRequested(); });
    }
}
