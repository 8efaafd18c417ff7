#pragma once
// The per-session worker that attaches the devices marked for automatic
// redirection, one per raise of the session's pending flag. It keeps no
// bookkeeping of its own: the session's device list picks the next device
// and the session sends the request. It holds the session weakly and only
// for one pass at a time.
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "usb/IRemoteUSBSessionOps.h"

class Session;

class RemoteUSBAutoRedirectHelper : public QThread {
    Q_OBJECT
public:
    explicit RemoteUSBAutoRedirectHelper(std::weak_ptr<Session> session);
    // Any session that offers the operations (tests use stand-ins).
    explicit RemoteUSBAutoRedirectHelper(RemoteUSBSessionLock lock);
    // Stops and waits for the thread.
    ~RemoteUSBAutoRedirectHelper() override;

    // Asks the thread to end and waits for it.
    void stop();

    // Tests: the wait between passes (one second in use).
    static void SetPassIntervalForTest(std::chrono::milliseconds interval);
    // Tests: runs on the worker's thread at the start of each pass with the
    // locked session (only for a worker made from a Session).
    static void SetTurnHookForTest(std::function<void(const std::shared_ptr<Session>&)> hook);

protected:
    void run() override;

private:
    // One pass; false when the session has gone.
    bool Pass();

    std::weak_ptr<Session> session_;  // set when made from a Session
    RemoteUSBSessionLock lock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
};
