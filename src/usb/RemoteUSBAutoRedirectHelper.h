#pragma once
// The per-session worker that attaches auto-redirect devices one by one. For
// now its thread only waits for its stop: the attach loop comes with the USB
// redirection client. It holds the session weakly and locks it per action.
#include <QThread>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class Session;

class RemoteUSBAutoRedirectHelper : public QThread {
    Q_OBJECT
public:
    explicit RemoteUSBAutoRedirectHelper(std::weak_ptr<Session> session);
    // Stops and waits for the thread.
    ~RemoteUSBAutoRedirectHelper() override;

    // Asks the thread to end and waits for it; logs
    // "RemoteUSBAutoRedirectHelper stopped".
    void stop();

    // Tests: runs on the helper's thread each turn with the locked session,
    // as the attach loop will use it.
    static void SetTurnHookForTest(std::function<void(const std::shared_ptr<Session>&)> hook);

protected:
    void run() override;

private:
    std::weak_ptr<Session> session_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
};
