#pragma once
// The per-session worker that attaches the devices marked for automatic
// redirection, one per raise of the session's pending flag. It keeps no
// bookkeeping of its own: the session's device list picks the next device
// and the session sends the request. It holds the session weakly and only
// for one pass at a time.
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "usb/IRemoteUSBSessionOps.h"


class RemoteUSBAutoRedirectHelper : public QThread {
    Q_OBJECT
public:
    // Any session that offers the operations; `pass` is the wait between
    // passes (one second in the program).
    explicit RemoteUSBAutoRedirectHelper(RemoteUSBSessionLock lock,
                                         std::chrono::milliseconds pass = kDefaultPass);
    // Stops and waits for the thread.
    ~RemoteUSBAutoRedirectHelper() override;

    // Asks the thread to end and waits for it.
    void stop();

    static constexpr std::chrono::milliseconds kDefaultPass{1000};

protected:
    void run() override;

private:
    // One pass; false when the session has gone.
    bool Pass();

    RemoteUSBSessionLock lock_;
    const std::chrono::milliseconds pass_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
};
