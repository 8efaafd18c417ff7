// A connection's controller is its session's and its windows' host: the
// session's prompts and notices reach the connection's own window with no
// main window in between, and closing the connection frees its session and
// window.
#include <gtest/gtest.h>

#include <QPointer>
#include <atomic>
#include <thread>

#include "MainWindowTestSupport.h"
#include "OffGui.h"
#include "SessionMgrDoubles.h"
#include "Wait.h"
#include "mainwindow/ISessionMgrHost.h"
#include "session/SessionReaper.h"

using smtest::CallLog;
using smtest::Computer;
using smtest::FakePresenter;
using smtest::FakeSession;

namespace controllertest {

// The main window as the manager and its connections see it. Its USB
// listener registry and the sign-out notice belong on a connect's way; a
// prompt, notice or message box that reached for the main window fails the
// test.
class StrictMainWindow : public ISessionMgrHost {
public:
    void RegisterRemoteUSBListener(const std::string&, std::weak_ptr<Session>) override {}
    void UnRegisterRemoteUSBListener(const std::string&, std::weak_ptr<Session>) override {}
    // ADD_FAILURE records the failure without leaving the function, so the test runs on and
    // reports every stray call, and a value still has to be returned.
    QWidget* DialogParent() override {
        ADD_FAILURE() << "a session's message box went to the main window";
        return nullptr;
    }
    // An empty connection: the sign-out callback is dropped and never runs in these tests.
    QMetaObject::Connection OnLogout(QObject*, std::function<void()>) override { return {}; }
    IMainWindowHost* MainWindowHost() override { return nullptr; }
    void ShowErrorDialog(const std::string errMsg) override {
        ADD_FAILURE() << "an error went to the main window: " << errMsg;
    }
    void StopFTC_slot(std::string) override { ADD_FAILURE() << "file notice to the main window"; }
    void CloseFTC_slot(std::string) override { ADD_FAILURE() << "file notice to the main window"; }
    void OpenPrintDialog_slot(std::string) override {
        ADD_FAILURE() << "printing reached the main window";
    }
    void UpdateSessionLog() override {}
};

// Runs a real SessionMgr over doubles: the makers passed in SetUp build fake sessions and windows
// and note the host each was given, which lets a test compare the two and look at what each window
// recorded.
class SessionControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mwtest::App();
        SessionMgr::Makers makers;
        makers.session = [this](const ConnectionInfo& info, ISessionHost* host) {
            auto s = FakeSession::Make(info, host, &log_);
            // Each session prompts through the host it was made with, as the
            // real session does from its connect thread.
            const std::string id = info.server.dev_uuid;
            // The callbacks below are stored in the session itself, so they hold it weakly. A
            // shared_ptr captured here would form a cycle, and the session would never expire when
            // its connection closes.
            std::weak_ptr<Session> self = s;
            s->onRequestPassword = [host, self] {
                host->RenderWindow_ShowSecurityCodeDialog(self, false);
                std::string code;
                bool accepted = false, answered = false;
                host->GetSecurityCodeDialogResult(self, code, accepted, answered);
                return 0;  // the window double does not answer; go on
            };
            // The error text carries the computer's id, so a message that lands in the wrong
            // window can be told apart by its content and not just by the count.
            s->onAuthCheck = [host, self, id] {
                std::string line = "connecting " + id;
                host->RenderWindow_UpdateUI(self, UI_Type(0), line);
                host->ErrorRenderWindow_slot(self, "error of " + id);
            };
            // MadeAt reads this list under the same lock, since StartSession runs on a worker
            // thread while the test runs on the GUI thread.
            std::lock_guard<std::mutex> lock(mutex_);
            made_.push_back({s, host});
            return std::shared_ptr<Session>(s);
        };
        makers.window = [this](const QxsInstanceInfo* computer,
                               ISessionWindowHost* host) -> VideoPresenter* {
            auto* w = new FakePresenter(computer, host);
            windows_.push_back(w);
            windowHosts_.push_back(host);
            return w;
        };
        // The session maker above reads this id back as info.server.dev_uuid to label its
        // messages.
        makers.connectionInfo = [](const QxsInstanceInfo* computer, ConnectionInfo& out) {
            out.server.dev_uuid = computer->dev_uuid;
        };
        // Waits asked of the sleeper return at once, so they add no time to a test.
        makers.sleeper = [](std::chrono::milliseconds) {};
        makers.lastReply = [](int& result, int& http) { result = 0, http = 200; };
        mgr_ = std::make_unique<SessionMgr>(&mainWindow_, nullptr, std::move(makers));
    }
    // The sessions are closed and the reaper is idle before the manager goes, and the manager goes
    // before the reaper is shut down.
    void TearDown() override {
        mgr_->CloseAllSessions();
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
        mgr_.reset();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            made_.clear();
        }
        testsupport::OffGui([] { SessionReaper::Shutdown(); });
    }

    // Runs one connect on its own thread while the GUI thread serves events.
    void Connect(const QxsInstanceInfo& computer, const std::string& id) {
        // A failed ASSERT leaves only this helper, not the calling test, so the tests check
        // Window() and MadeAt() again after connecting.
        ASSERT_EQ(mgr_->CreateRenderWindow(&computer, id), 2);
        std::atomic<bool> done{false};
        std::thread worker([&] {
            try {
                // A std::string thrown here must be caught on this thread: an exception that
                // leaves a thread's function ends the whole program.
                mgr_->StartSession(&computer, id);
            } catch (const std::string& text) {
                ADD_FAILURE() << "connect " << id << " failed: " << text;
            }
            done = true;
        });
        // EXPECT rather than ASSERT, because join must still be reached after a timeout:
        // destroying a joinable std::thread calls std::terminate.
        EXPECT_TRUE(mwtest::WaitFor([&] { return done.load(); }));
        worker.join();
    }

    // Holds the session weakly, so that the fixture's own list does not keep a closed session
    // alive.
    struct Made {
        std::weak_ptr<Session> session;
        ISessionHost* host;
    };
    // Returns a copy taken under the lock; an index past the end gives an expired session and a
    // null host.
    Made MadeAt(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return i < made_.size() ? made_[i] : Made{{}, nullptr};
    }
    // Null for an index past the end and also for a window already deleted, as the QPointer clears
    // itself.
    FakePresenter* Window(size_t i) {
        return i < windows_.size() ? qobject_cast<FakePresenter*>(windows_[i].data()) : nullptr;
    }

    // Members are destroyed in reverse order, so the log and the main window double, which are
    // handed out by pointer, outlive the manager.
    CallLog log_;
    StrictMainWindow mainWindow_;
    std::unique_ptr<SessionMgr> mgr_;
    std::mutex mutex_;
    std::vector<Made> made_;
    std::vector<QPointer<VideoPresenter>> windows_;
    std::vector<ISessionWindowHost*> windowHosts_;
};

TEST_F(SessionControllerTest, EachSessionsPromptNoticesAndErrorsReachItsOwnWindowOnly) {
    const QxsInstanceInfo a = Computer("SC-A"), b = Computer("SC-B");
    Connect(a, "ca");
    Connect(b, "cb");
    ASSERT_TRUE(Window(0) && Window(1));
    const Made madeA = MadeAt(0), madeB = MadeAt(1);
    ASSERT_TRUE(madeA.host && madeB.host);
    EXPECT_NE(madeA.host, madeB.host);
    // Each window reports to the object its session reports to.
    ASSERT_EQ(windowHosts_.size(), 2u);
    // A cross-cast between two interfaces: it gives the window's host only if one object
    // implements both, and null otherwise.
    EXPECT_EQ(windowHosts_[0], dynamic_cast<ISessionWindowHost*>(madeA.host));
    EXPECT_EQ(windowHosts_[1], dynamic_cast<ISessionWindowHost*>(madeB.host));

    // The started sessions' notices, from a session thread.
    std::thread([&] {
        // The GUI thread sits in join while these three calls run, so they must return without
        // waiting for it; the windows' records are awaited afterwards.
        madeA.host->RenderWindow_ShowUI(madeA.session, SESSION_NOTIFY_UI_LOGIN_NOTICE, 1);
        madeB.host->PoorConnection_slot(madeB.session, true);
        madeB.host->ErrorRenderWindow_slot(madeB.session, "lost B");
    }).join();
    // Window 1 needs two errors: "error of SC-B" from its connect and then "lost B" from the
    // thread above.
    ASSERT_TRUE(mwtest::WaitFor([&] {
        return Window(0)->Count("ShowUI") == 1 && Window(1)->Count("ShowErrorDialog") == 2;
    }));

    // The zero rows matter as much as the others: only A was sent ShowUI and only B the poor
    // connection notice, so a count of 1 there would mean a notice crossed over.
    struct Expected {
        size_t window;
        const char* call;
        size_t count;
    } rows[] = {
        {0, "ShowSecurityCode", 1}, {1, "ShowSecurityCode", 1},
        {0, "ShowErrorDialog", 1},  {1, "ShowErrorDialog", 2},
        {0, "ShowUI", 1},           {1, "ShowUI", 0},
        {0, "ShowSQIAction", 0},    {1, "ShowSQIAction", 1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Window(row.window)->Count(row.call), row.count)
            << "window " << row.window << " " << row.call;
    // The connect's error came before the later notices, so it must be first: window 1 holds
    // "error of SC-B", then "lost B".
    for (size_t i = 0; i < 2; ++i) {
        std::vector<std::string> errors;
        for (const auto& call : Window(i)->Calls())
            if (call.name == "ShowErrorDialog")
                errors.push_back(call.arg);
        const std::string own = i == 0 ? "error of SC-A" : "error of SC-B";
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), own);
    }
}

TEST_F(SessionControllerTest, ClosingTheConnectionFreesItsSessionAndWindow) {
    const QxsInstanceInfo a = Computer("SC-C");
    Connect(a, "cc");
    // Neither this pointer nor the weak one below owns anything, so both can show the release.
    QPointer<VideoPresenter> window = Window(0);
    std::weak_ptr<Session> session = MadeAt(0).session;
    ISessionHost* host = MadeAt(0).host;
    ASSERT_TRUE(window && !session.expired() && host);

    // Closing only starts the teardown; the wait serves events until both the window and the
    // session are gone.
    window->close();
    EXPECT_TRUE(mwtest::WaitFor([&] { return window.isNull() && session.expired(); }));
    // The manager must have forgotten the connection too, whether asked by computer id, by its
    // windows or by open requests.
    EXPECT_FALSE(mgr_->IsSessionActive("SC-C"));
    EXPECT_FALSE(mgr_->FindSessionWindows(&a));
    EXPECT_EQ(mgr_->RequestCount(), 0u);
}

}  // namespace controllertest
