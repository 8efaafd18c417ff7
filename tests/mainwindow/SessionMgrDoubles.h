#pragma once
// Doubles for the session manager's tests: a scripted session, a recording
// session window and a recording host. The window is the real session
// window with the session-window interface's members overridden; the host
// stands in through the interfaces the main window implements. They share
// one ordered call log, so a test can check the order of calls across the
// three.
#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Wait.h"
#include "filemanager/ProgramFileTransfer.h"
#include "mainwindow/ISessionMgrHost.h"
#include "mainwindow/SessionMgr.h"
#include "session/MultiMonitorInfo.h"
#include "session/Session.h"
#include "window/ISessionWindow.h"
#include "window/ISessionWindowHost.h"
#include "window/VideoPresenter.h"

namespace smtest {

// An online computer of the list.
inline QxsInstanceInfo Computer(const std::string& uuid, bool support = false) {
    QxsInstanceInfo c;
    c.name = "Computer " + uuid;
    c.dev_uuid = uuid;
    c.online = true;
    c.support_target = support;
    return c;
}

// The ordered log of calls of every double.
class CallLog {
public:
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    size_t Count(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (auto& c : calls_)
            n += c == call;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class FakeSession : public Session {
public:
    static std::shared_ptr<FakeSession> Make(const ConnectionInfo& info, ISessionHost* window,
                                             CallLog* log) {
        auto s = Adopt(new FakeSession(info, window));
        s->log = log;
        return s;
    }

    CallLog* log = nullptr;
    // The host the session was made with: its connection's controller.
    ISessionHost* Host() const { return host; }
    // StartStreaming was called: the manager put the session in its window.
    std::atomic<int> streamingStarts{0};
    // A reading of the manager's tables, made from another thread in the
    // calls that must run with the manager's lock free: one that cannot get
    // its turn while the call runs counts it.
    std::function<void()> readManager;
    std::atomic<int> callsWithMutexHeld{0};

    // Script.
    std::mutex scriptMutex;
    std::deque<int> probeResults;  // 0 when empty
    std::deque<int> authResults;   // 0 when empty
    int passwordResult = 0;
    int streamingResult = 0;
    std::string authMessage;
    std::string throwIn;  // the step that throws std::runtime_error
    std::function<int()> onRequestPassword;
    std::function<void()> onAuthCheck;
    std::vector<ST_MONITOR_INFO> monitors;
    std::atomic<int> activeDisplay{0};
    std::vector<std::pair<uint32_t, uint32_t>> connectResults;
    std::function<void()> onProbe;

    bool Init() override { return Note("Init"), true; }
    int RequestPassword(int retry) override {
        Note("RequestPassword");
        Throw("RequestPassword");
        if (onRequestPassword)
            return onRequestPassword();
        return passwordResult;
    }
    int ProbeRelayServer() override {
        Note("ProbeRelayServer");
        if (onProbe)
            onProbe();
        Throw("ProbeRelayServer");
        std::lock_guard<std::mutex> lock(scriptMutex);
        if (probeResults.empty())
            return 0;
        int r = probeResults.front();
        probeResults.pop_front();
        return r;
    }
    int AuthCheck(unsigned) override {
        Note("AuthCheck");
        if (onAuthCheck)
            onAuthCheck();
        std::lock_guard<std::mutex> lock(scriptMutex);
        if (authResults.empty())
            return 0;
        int r = authResults.front();
        authResults.pop_front();
        return r;
    }
    int StartStreaming() override {
        Note("StartStreaming");
        ++streamingStarts;
        if (onStartStreaming)
            onStartStreaming();
        return streamingResult;
    }
    // Runs inside StartStreaming (on the connect thread).
    std::function<void()> onStartStreaming;
    void InitFileMgrByPolicy() override { Note("InitFileMgrByPolicy"); }
    // As the remote computer's command that forbids pasting as keystrokes.
    void ForbidPasteAsKeystrokes() { pasteAsKeystrokes.store(false); }
    void UpdateConnectionInfo(const ConnectionInfo&) override { Note("UpdateConnectionInfo"); }
    void SendSessionDisconnectNotify() override { CheckFree(), Note("SendSessionDisconnectNotify"); }
    void StopComsumeDataPacketThread() override { CheckFree(), Note("StopComsumeDataPacketThread"); }
    void Stop() override {
        CheckFree(), Note("Stop");
        if (onStop)
            onStop();
    }
    // Runs inside Stop: a stop that waits, as one whose package handler sits
    // in a write to a stalled link does.
    std::function<void()> onStop;
    void SetKibanaConnectResult(uint32_t a, uint32_t b) override {
        std::lock_guard<std::mutex> lock(scriptMutex);
        connectResults.emplace_back(a, b);
    }
    std::string LastAuthMessage() const override { return authMessage; }
    int GetActiveDisplayID() override { return activeDisplay.load(); }
    uint32_t GetMonitorList(std::vector<ST_MONITOR_INFO>& out) override {
        std::lock_guard<std::mutex> lock(scriptMutex);
        out = monitors;
        return static_cast<uint32_t>(out.size());
    }

private:
    FakeSession(const ConnectionInfo& info, ISessionHost* window)
        : Session(info, window, ProgramSessionParts()) {}
    void Note(const char* call) {
        if (log)
            log->Add(std::string("session.") + call);
    }
    void Throw(const char* step) {
        if (throwIn == step)
            throw std::runtime_error(std::string("scripted failure in ") + step);
    }
    void CheckFree() {
        if (!readManager)
            return;
        // A reader blocked by a lock held across this call gets its turn
        // only after the call returns: it is kept, not waited for, then.
        auto reading = std::async(std::launch::async, readManager).share();
        if (reading.wait_for(testsupport::kWaitLimit) != std::future_status::ready)
            ++callsWithMutexHeld;
        std::lock_guard<std::mutex> lock(scriptMutex);
        readings_.push_back(std::move(reading));
    }
    std::vector<std::shared_future<void>> readings_;
};

// A session window that records the calls the manager makes through the
// session-window interface, with the thread each ran on; its prompts wait
// until answered or closed.
class FakePresenter : public VideoPresenter {
    Q_OBJECT
public:
    FakePresenter(const QxsInstanceInfo* computer, ISessionWindowHost* host)
        : VideoPresenter(computer, nullptr, host) {
        // The connecting page, so that its two lines can be read.
        auto* central = new QWidget(this);
        setCentralWidget(central);
        BuildLoadingPage(central, central);
    }

    struct Call {
        std::string name;
        std::string arg;
        bool onGuiThread;
    };
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    size_t Count(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (auto& c : calls_)
            n += c.name == name;
        return n;
    }
    // Answers a prompt: true answers it, false leaves it open (the test
    // closes the window instead).
    std::function<bool(FakePresenter*)> promptAnswer = [](FakePresenter*) { return true; };
    std::atomic<bool> promptOpen{false};

    // ---- ISessionWindow ----
    void ShowErrorDialog(std::string errMsg) override { Record("ShowErrorDialog", errMsg); }
    void ShowSQIAction(bool show, bool recover) override {
        Record("ShowSQIAction", std::to_string(show) + "," + std::to_string(recover));
    }
    void ShowUI(SESSION_NOTIFY_UI_WPARAM uiType, uint32_t value) override {
        Record("ShowUI", std::to_string(static_cast<int>(uiType)) + "," + std::to_string(value));
    }
    void ShowCustomCursor(QCursor) override { Record("ShowCustomCursor", ""); }
    void UpdateMultiMonitorUI() override { Record("UpdateMultiMonitorUI", ""); }
    void UpdateTerminalSessionUI() override { Record("UpdateTerminalSessionUI", ""); }
    void UpdateStreamerSettings() override { Record("UpdateStreamerSettings", ""); }
    void StartVideoThreads() override { Record("StartVideoThreads", ""); }
    void ShowSecurityCode(bool wrong) override {
        Record("ShowSecurityCode", std::to_string(wrong));
        RunPrompt();
    }
    void ShowOSCDialog(bool wrong, std::string errMsg, std::string details) override {
        Record("ShowOSCDialog", std::to_string(wrong) + "," + errMsg + "," + details);
        RunPrompt();
    }
    void ShowPSCDialog(bool& ok, std::string& code, bool showErr) override {
        Record("ShowPSCDialog", std::to_string(showErr));
        if (RunPrompt()) {
            ok = true;
            code = "PSC-1";
        }
    }

private:
    void Record(const std::string& name, const std::string& arg) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({name, arg, QThread::currentThread() == qApp->thread()});
    }
    // A modal prompt: its own event loop until answered or the window hides.
    bool RunPrompt() {
        promptOpen = true;
        bool answered = false;
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!isVisible()) {
                loop.quit();
                return;
            }
            if (promptAnswer && promptAnswer(this)) {
                answered = true;
                loop.quit();
            }
        });
        poll.start(10);
        loop.exec();
        promptOpen = false;
        return answered;
    }

    std::mutex mutex_;
    std::vector<Call> calls_;
};

// The window side of the manager: cancels, the USB registry, and the close
// of a session window, through the two interfaces the main window
// implements for them.
class RecordingHost : public QObject, public ISessionMgrHost, public ISessionWindowHost {
    Q_OBJECT
public:
    explicit RecordingHost(CallLog* log) : log_(log) {}
    SessionMgr* mgr = nullptr;

    // The request's cancel, as the closing window's would be.
    void Cancel(const std::string& connectId) {
        if (mgr)
            mgr->WindowClosing(connectId);
    }
    void RegisterRemoteUSBListener(const std::string& id, std::weak_ptr<Session>) override {
        log_->Add("host.Register " + id);
    }
    void UnRegisterRemoteUSBListener(const std::string& id, std::weak_ptr<Session>) override {
        log_->Add("host.UnRegister " + id);
    }
    QWidget* DialogParent() override { return nullptr; }
    // What the sessions hand on to the main window.
    void ShowErrorDialog(const std::string errMsg) override { log_->Add("host.Error " + errMsg); }
    void StopFTC_slot(std::string uuid) override { log_->Add("host.StopFTC " + uuid); }
    void CloseFTC_slot(std::string uuid) override { log_->Add("host.CloseFTC " + uuid); }
    void OpenPrintDialog_slot(std::string path) override { log_->Add("host.Print " + path); }
    void UpdateSessionLog() override { log_->Add("host.SessionLog"); }

    // ---- ISessionWindowHost ----
    QObject* HostObject() override { return this; }
    // A closing session window cancels its connect first, as the main
    // window does.
    void SessionWindowClosing(const std::string& connectId) override {
        if (mgr)
            mgr->WindowClosing(connectId);
    }
    // A closed session window closes its session.
    void PresenterWindowClose_slot(std::weak_ptr<Session> session,
                                   const std::string& connectId) override {
        log_->Add("host.WindowClosed " + connectId);
        if (mgr)
            mgr->WindowClosed(session, connectId);
    }
    bool IsSessionWindowActive(std::weak_ptr<Session> session) override {
        return mgr && mgr->IsSessionWindowActive(session);
    }
    QMetaObject::Connection OnLogout(QObject*, std::function<void()>) override { return {}; }
    IMainWindowHost* MainWindowHost() override { return nullptr; }

private:
    CallLog* log_;
};

}  // namespace smtest
