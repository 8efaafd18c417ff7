// The session manager against a scripted session, recording windows and a
// recording host: the connect loop's results, waits and failures, the
// window tables, forwarding, closing and the monitor windows.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPointer>
#include <condition_variable>
#include <set>
#include <thread>

#include "OffGui.h"
#include "common/CrossThread.h"
#include "GuiHeartbeat.h"
#include "MainWindowTestSupport.h"
#include "SessionMgrDoubles.h"
#include "session/SessionReaper.h"
#include "Wait.h"
#include "SessionWindowParts.h"

using smtest::CallLog;
using smtest::Computer;
using smtest::FakePresenter;
using smtest::FakeSession;
using smtest::RecordingHost;

namespace {

const std::string kFailStreamer =
    "Cannot connect. \n\nPlease make sure network is available and Corvantis Streamer is running.";
const std::string kFailQap =
    "Cannot connect. \n\nPlease make sure network is available and QAP agent is running.";

class SessionMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        mwtest::App();
        host_ = std::make_unique<RecordingHost>(&log_);
        SessionMgr::Makers makers;
        makers.session = [this](const ConnectionInfo& info, ISessionHost* window) {
            auto s = FakeSession::Make(info, window, &log_);
            s->readManager = [this] { mgr_->IsSessionActive(""); };
            if (script_)
                script_(*s);
            std::lock_guard<std::mutex> lock(made_mutex_);
            sessions_.push_back(s);
            return std::shared_ptr<Session>(s);
        };
        makers.window = [this](const QxsInstanceInfo* computer,
                               ISessionWindowHost*) -> VideoPresenter* {
            auto* w = new FakePresenter(computer, host_.get());
            windows_.push_back(w);
            return w;
        };
        makers.connectionInfo = [this](const QxsInstanceInfo* computer, ConnectionInfo& out) {
            if (tokenStep_) {
                tokenStep_(computer, out);
                return;
            }
            log_.Add("token");
            if (tokenThrows_)
                throw std::runtime_error("token step failed");
            out.server.dev_uuid = computer->dev_uuid;
        };
        makers.sleeper = [this](std::chrono::milliseconds ms) {
            sleeps_ += static_cast<int>(ms.count() / 1000);
            if (onSleep_)
                onSleep_(sleeps_);
        };
        makers.lastReply = [this](int& result, int& http) {
            result = replyResult_;
            http = httpStatus_;
        };
        mgr_ = std::make_unique<SessionMgr>(host_.get(), nullptr, std::move(makers));
        host_->mgr = mgr_.get();
    }
    void TearDown() override {
        mgr_->CloseAllSessions();
        // The close's goodbye and stop run on the reaper thread, where the
        // sessions check the manager's mutex: they end before it goes.
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
        host_->mgr = nullptr;
        mgr_.reset();
        mwtest::WaitFor([] { return false; }, 50);
        host_.reset();
        // Sessions end on the reaper's thread: let the last ones end now, so
        // none is still being destroyed while the process exits.
        {
            std::lock_guard<std::mutex> lock(made_mutex_);
            sessions_.clear();
        }
        testsupport::OffGui([] { SessionReaper::Shutdown(); });
    }

    std::shared_ptr<FakeSession> LastSession() {
        std::lock_guard<std::mutex> lock(made_mutex_);
        return sessions_.empty() ? nullptr : sessions_.back();
    }
    FakePresenter* Window(size_t i) {
        return i < windows_.size() ? qobject_cast<FakePresenter*>(windows_[i].data()) : nullptr;
    }
    // What the user sees of a session: the windows made that still exist
    // and show it, by the display each shows.
    std::map<int32_t, FakePresenter*> WindowsOf(const std::shared_ptr<FakeSession>& session) {
        std::map<int32_t, FakePresenter*> shown;
        for (auto& w : windows_)
            if (auto* fake = qobject_cast<FakePresenter*>(w.data()))
                if (fake->SessionRef().lock() == session)
                    shown[fake->displayId.load()] = fake;
        return shown;
    }
    // Whether the manager still holds a session for the computer: one it
    // counts as active, or one whose window an error would go to.
    bool HoldsSession(const QxsInstanceInfo& computer) {
        return mgr_->IsSessionActive(computer.dev_uuid) || mgr_->FindSessionWindows(&computer);
    }

    // Runs one connect on its own thread while the GUI thread serves
    // events; the thrown text, empty when it returned.
    std::string Connect(const QxsInstanceInfo& computer, const std::string& id, bool* threw = nullptr) {
        EXPECT_EQ(mgr_->CreateRenderWindow(&computer, id), 2);
        std::string text;
        bool failed = false;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            try {
                mgr_->StartSession(&computer, id);
            } catch (const std::string& t) {
                text = t;
                failed = true;
            }
            done = true;
        });
        EXPECT_TRUE(mwtest::WaitFor([&] { return done.load(); }, testsupport::kWaitLimitMs));
        worker.join();
        mwtest::WaitFor([] { return false; }, 20);
        if (threw)
            *threw = failed;
        return text;
    }

    CallLog log_;
    std::unique_ptr<RecordingHost> host_;
    std::unique_ptr<SessionMgr> mgr_;
    std::function<void(FakeSession&)> script_;
    std::mutex made_mutex_;
    std::vector<std::shared_ptr<FakeSession>> sessions_;
    std::vector<QPointer<VideoPresenter>> windows_;
    std::atomic<int> sleeps_{0};
    std::function<void(int)> onSleep_;
    bool tokenThrows_ = false;
    // Replaces the token step when set (before the connect starts).
    std::function<void(const QxsInstanceInfo*, ConnectionInfo&)> tokenStep_;
    int replyResult_ = 0;
    int httpStatus_ = 0;
};

// ---- The connect loop ----

TEST_F(SessionMgrTest, RelayBusyWaitsTenThirtySixtyThenFailsWithTheProductWord) {
    for (bool support : {false, true}) {
        SCOPED_TRACE(support);
        sleeps_ = 0;
        std::vector<int> sleepsAtProbe;
        script_ = [&](FakeSession& s) {
            s.probeResults = {1410, 1410, 1410, 1410};
            s.onProbe = [&] { sleepsAtProbe.push_back(sleeps_.load()); };
        };
        QxsInstanceInfo c = Computer(support ? "Q-1" : "S-1", support);
        bool threw = false;
        std::string text = Connect(c, support ? "q" : "s", &threw);
        EXPECT_TRUE(threw);
        EXPECT_EQ(text, support ? kFailQap : kFailStreamer);
        // The waits before each new attempt: 10, 30 and 60 seconds.
        EXPECT_EQ(sleepsAtProbe, (std::vector<int>{0, 10, 40, 100}));
        // The connecting window is still there to show the text.
        auto window = mgr_->FindSessionWindows(&c);
        ASSERT_TRUE(window);
        mgr_->ErrorRenderWindow(&c, text);
        mwtest::WaitFor([] { return false; }, 20);
        auto* fake = qobject_cast<FakePresenter*>(window.get());
        ASSERT_TRUE(fake);
        ASSERT_EQ(fake->Count("ShowErrorDialog"), 1u);
        EXPECT_EQ(fake->Calls().back().arg, text);
        mgr_->CloseAllSessions();
    }
}

TEST_F(SessionMgrTest, AdminPromptThenRelayBusyShareOneWaitCounter) {
    std::vector<int> sleepsAtProbe;
    script_ = [&](FakeSession& s) {
        s.authResults = {371};
        s.probeResults = {0, 1410, 0};
        s.onProbe = [&] { sleepsAtProbe.push_back(sleeps_.load()); };
    };
    QxsInstanceInfo c = Computer("A-1");
    EXPECT_EQ(Connect(c, "a"), "");
    EXPECT_EQ(sleepsAtProbe, (std::vector<int>{0, 10, 40}));
    auto session = LastSession();
    ASSERT_TRUE(session);
    // Both lines of the connecting page were set on the window.
    auto windows = WindowsOf(session);
    ASSERT_EQ(windows.size(), 1u);
    VideoPresenter* w = windows.begin()->second;
    ASSERT_TRUE(windowparts::ConnectingLabel(w) && windowparts::ConnectingDetailLabel(w));
    EXPECT_EQ(windowparts::ConnectingLabel(w)->text().toStdString(),
              "Connecting with admin privilege");
    EXPECT_EQ(windowparts::ConnectingDetailLabel(w)->text().toStdString(),
              "Ask user to accept the User Account Control pop-up");
    EXPECT_EQ(log_.Count("session.StartStreaming"), 1u);
}

TEST_F(SessionMgrTest, ResultCodesShowTheirTextAndEndTheConnect) {
    struct Row {
        int code;
        std::string authMessage;
        std::string shown;  // empty: nothing shown
        bool threw;
    };
    const std::vector<Row> rows = {
        {367, "", "Your computer is currently in another Corvantis session.", false},
        {368, "", "Connection failed. The user at the computer refused the connection.", false},
        {369, "",
         "Connection failed. The user at the computer did not respond to your connection request.", false},
        {370, "", "Can not connect!", false},
        {378, "", "Can not connect!", false},
        {373, "", "Please update your app or talk to your admin to turn on the required feature.", false},
        {374, "", "Please make sure network is available and streamer is running.", false},
        {374, "Agent says no", "Agent says no", false},
        // No prompt: three immediate new attempts, then the failure text.
        {372, "", "", true},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        log_.Clear();
        script_ = [&](FakeSession& s) {
            s.authResults = {row.code, row.code, row.code, row.code, row.code, row.code};
            s.authMessage = row.authMessage;
        };
        QxsInstanceInfo c = Computer("R-" + std::to_string(n));
        const std::string id = "r" + std::to_string(n++);
        bool threw = false;
        std::string text = Connect(c, id, &threw);
        EXPECT_EQ(threw, row.threw);
        auto window = mgr_->FindSessionWindows(&c);
        ASSERT_TRUE(window);
        auto* fake = qobject_cast<FakePresenter*>(window.get());
        if (row.shown.empty()) {
            EXPECT_EQ(fake->Count("ShowErrorDialog"), 0u);
            EXPECT_EQ(text, kFailStreamer);
            EXPECT_EQ(log_.Count("session.AuthCheck"), 4u);
        } else {
            ASSERT_EQ(fake->Count("ShowErrorDialog"), 1u);
            EXPECT_EQ(fake->Calls().back().arg, row.shown);
            EXPECT_EQ(log_.Count("session.AuthCheck"), 1u);
        }
        EXPECT_EQ(log_.Count("session.StartStreaming"), 0u);
        mgr_->CloseAllSessions();
    }
}

TEST_F(SessionMgrTest, ACredentialRefusedAtEveryAttemptEndsWithItsOwnText) {
    const std::vector<std::pair<int, std::string>> rows = {
        {361, "Your user name or password is incorrect. Please try again."},
        {362, "Your security code is incorrect. Please try again."},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        log_.Clear();
        script_ = [&](FakeSession& s) {
            s.authResults = {row.first, row.first, row.first, row.first, row.first};
        };
        QxsInstanceInfo c = Computer("W-" + std::to_string(n));
        bool threw = false;
        const std::string text = Connect(c, "w" + std::to_string(n++), &threw);
        EXPECT_TRUE(threw);
        EXPECT_EQ(text, row.second);
        EXPECT_EQ(log_.Count("session.AuthCheck"), 4u);
        mgr_->CloseAllSessions();
    }
}

TEST_F(SessionMgrTest, QuietEndsAndProbeFailures) {
    // A cancelled credential prompt ends without a text.
    script_ = [](FakeSession& s) { s.passwordResult = 1; };
    QxsInstanceInfo a = Computer("P-1");
    bool threw = true;
    EXPECT_EQ(Connect(a, "p1", &threw), "");
    EXPECT_FALSE(threw);
    EXPECT_EQ(log_.Count("session.ProbeRelayServer"), 0u);

    // Relay probe 1409: recorded as (302, -404), then the failure text.
    script_ = [](FakeSession& s) { s.probeResults = {1409}; };
    QxsInstanceInfo b = Computer("P-2");
    EXPECT_EQ(Connect(b, "p2"), kFailStreamer);
    auto session = LastSession();
    ASSERT_EQ(session->connectResults.size(), 1u);
    EXPECT_EQ(session->connectResults[0], std::make_pair(302u, static_cast<uint32_t>(-404)));

    // Any other probe failure: the failure text alone.
    script_ = [](FakeSession& s) { s.probeResults = {5}; };
    QxsInstanceInfo c = Computer("P-3");
    EXPECT_EQ(Connect(c, "p3"), kFailStreamer);
    EXPECT_TRUE(LastSession()->connectResults.empty());

    // Streaming that does not start.
    script_ = [](FakeSession& s) { s.streamingResult = 9; };
    QxsInstanceInfo d = Computer("P-4");
    EXPECT_EQ(Connect(d, "p4"), kFailStreamer);
}

TEST_F(SessionMgrTest, ExceptionsInTheFirstStepsRecordTheServiceStateAndFail) {
    struct Row {
        int result;
        int http;
        std::vector<std::pair<uint32_t, uint32_t>> recorded;
    };
    const std::vector<Row> rows = {
        {41404, 200, {{300u, 41404u}}},
        {0, 500, {{301u, 500u}}},
        {20200, 403, {}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.http);
        replyResult_ = row.result;
        httpStatus_ = row.http;
        script_ = [](FakeSession& s) { s.throwIn = "ProbeRelayServer"; };
        QxsInstanceInfo c = Computer("E-" + std::to_string(n));
        EXPECT_EQ(Connect(c, "e" + std::to_string(n++)), kFailStreamer);
        EXPECT_EQ(LastSession()->connectResults, row.recorded);
        mgr_->CloseAllSessions();
    }
    // Before any session exists the failure text alone.
    tokenThrows_ = true;
    QxsInstanceInfo c = Computer("E-x");
    const size_t made = sessions_.size();
    EXPECT_EQ(Connect(c, "ex"), kFailStreamer);
    EXPECT_EQ(sessions_.size(), made);
}

TEST_F(SessionMgrTest, CancelDuringTheLongWaitReturnsWithinOneTick) {
    script_ = [](FakeSession& s) { s.probeResults = {1410, 1410, 1410, 1410}; };
    onSleep_ = [this](int slept) {
        // Cancel a few seconds into the 60 s wait.
        if (slept == 45)
            host_->Cancel("c");
    };
    QxsInstanceInfo c = Computer("C-1");
    bool threw = true;
    EXPECT_EQ(Connect(c, "c", &threw), "");
    EXPECT_FALSE(threw);
    EXPECT_EQ(sleeps_.load(), 45);
    auto window = qobject_cast<FakePresenter*>(mgr_->FindSessionWindows(&c).get());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->Count("ShowErrorDialog"), 0u);
}

// ---- Windows ----

TEST_F(SessionMgrTest, TwoConnectsAtOnceEachGetTheirOwnWindow) {
    QxsInstanceInfo a = Computer("W-A");
    QxsInstanceInfo b = Computer("W-B");
    ASSERT_EQ(mgr_->CreateRenderWindow(&a, "ca"), 2);
    ASSERT_EQ(mgr_->CreateRenderWindow(&b, "cb"), 2);
    const auto pendingA = mgr_->PendingWindow("ca");
    ASSERT_TRUE(pendingA);
    EXPECT_TRUE(mgr_->PendingWindow("cb"));
    EXPECT_NE(mgr_->PendingWindow("cb"), pendingA);
    std::atomic<int> done{0};
    std::vector<std::string> errors(2);
    std::thread ta([&] {
        try {
            mgr_->StartSession(&a, "ca");
        } catch (const std::string& t) {
            errors[0] = t;
        }
        ++done;
    });
    std::thread tb([&] {
        try {
            mgr_->StartSession(&b, "cb");
        } catch (const std::string& t) {
            errors[1] = t;
        }
        ++done;
    });
    ASSERT_TRUE(mwtest::WaitFor([&] { return done.load() == 2; }, testsupport::kWaitLimitMs));
    ta.join();
    tb.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    EXPECT_FALSE(mgr_->PendingWindow("ca"));
    EXPECT_FALSE(mgr_->PendingWindow("cb"));
    ASSERT_EQ(sessions_.size(), 2u);
    EXPECT_EQ(sessions_[0]->streamingStarts.load(), 1);
    EXPECT_EQ(sessions_[1]->streamingStarts.load(), 1);
    std::set<std::string> ids;
    for (auto& s : sessions_) {
        auto windows = WindowsOf(s);
        ASSERT_EQ(windows.size(), 1u);
        ids.insert(windows.begin()->second->connectionId);
    }
    // Each session sits in the window made for its own request.
    EXPECT_EQ(ids, (std::set<std::string>{"ca", "cb"}));
    EXPECT_NE(WindowsOf(sessions_[0]).begin()->second, WindowsOf(sessions_[1]).begin()->second);
    EXPECT_TRUE(mgr_->IsSessionActive("W-A"));
    EXPECT_TRUE(mgr_->IsSessionActive("W-B"));

    // Asking again for a computer with a started session raises its window.
    EXPECT_EQ(mgr_->CreateRenderWindow(&a, "ca2"), 1);
    EXPECT_FALSE(mgr_->PendingWindow("ca2"));
    EXPECT_EQ(windows_.size(), 2u);
}

TEST_F(SessionMgrTest, AConnectWhoseWindowClosedFirstEndsQuietly) {
    QxsInstanceInfo a = Computer("X-1");
    ASSERT_EQ(mgr_->CreateRenderWindow(&a, "x"), 2);
    QPointer<VideoPresenter> window = mgr_->PendingWindow("x").get();
    ASSERT_TRUE(window);
    window->close();
    ASSERT_TRUE(mwtest::WaitFor([&] { return window.isNull(); }, testsupport::kWaitLimitMs));
    EXPECT_FALSE(mgr_->PendingWindow("x"));
    std::string text = "unset";
    try {
        mgr_->StartSession(&a, "x");
        text.clear();
    } catch (const std::string& t) {
        text = t;
    }
    EXPECT_EQ(text, "");
    EXPECT_TRUE(sessions_.empty());
}

// The service is slow to hand out the connection's token: closing the
// loading window returns at once, and the late reply makes no session.
TEST_F(SessionMgrTest, ClosingALoadingWindowOnASlowServiceNeverStallsTheGuiThread) {
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    std::atomic<bool> asked{false};
    tokenStep_ = [&](const QxsInstanceInfo* computer, ConnectionInfo& out) {
        asked = true;
        std::unique_lock<std::mutex> hold(gateMutex);
        gateChanged.wait(hold, [&] { return open; });
        out.server.dev_uuid = computer->dev_uuid;
    };
    QxsInstanceInfo a = Computer("SLOW-1");
    ASSERT_EQ(mgr_->CreateRenderWindow(&a, "slow"), 2);
    QPointer<VideoPresenter> window = mgr_->PendingWindow("slow").get();
    ASSERT_TRUE(window);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        mgr_->StartSession(&a, "slow");
        done = true;
    });
    ASSERT_TRUE(mwtest::WaitFor([&] { return asked.load(); }, testsupport::kWaitLimitMs));

    testsupport::GuiHeartbeat beat;
    window->close();
    ASSERT_TRUE(mwtest::WaitFor([&] { return window.isNull(); }, testsupport::kWaitLimitMs));
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();

    {
        std::lock_guard<std::mutex> hold(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    ASSERT_TRUE(mwtest::WaitFor([&] { return done.load(); }, testsupport::kWaitLimitMs));
    worker.join();
    EXPECT_TRUE(sessions_.empty());
    EXPECT_FALSE(mgr_->PendingWindow("slow"));
}

// The close of a loading window and the attach of its session, at the same
// moment, over and over: neither waits for the other's lock, and either the
// session never exists or the close ends it.
TEST_F(SessionMgrTest, ClosingALoadingWindowWhileItsSessionAttachesNeverDeadlocks) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        QxsInstanceInfo a = Computer("RACE-" + std::to_string(round));
        const std::string id = "race" + std::to_string(round);
        ASSERT_EQ(mgr_->CreateRenderWindow(&a, id), 2);
        QPointer<VideoPresenter> window = mgr_->PendingWindow(id).get();
        ASSERT_TRUE(window);
        std::atomic<bool> go{false};
        std::atomic<bool> done{false};
        std::thread worker([&] {
            while (!go)
                std::this_thread::yield();
            mgr_->StartSession(&a, id);
            done = true;
        });
        go = true;
        window->close();
        ASSERT_TRUE(mwtest::WaitFor([&] { return done.load() && window.isNull(); },
                                    testsupport::kWaitLimitMs));
        worker.join();
        EXPECT_FALSE(mgr_->PendingWindow(id));
        EXPECT_FALSE(HoldsSession(a));
    }
}

TEST_F(SessionMgrTest, ErrorRenderWindowWithAndWithoutAWindow) {
    // With a session window: the text goes there and the entries go.
    script_ = [](FakeSession& s) { s.probeResults = {5}; };
    QxsInstanceInfo a = Computer("ER-1");
    const std::string text = Connect(a, "er1");
    auto window = mgr_->FindSessionWindows(&a);
    ASSERT_TRUE(window);
    mgr_->ErrorRenderWindow(&a, text);
    mwtest::WaitFor([] { return false; }, 20);
    EXPECT_EQ(qobject_cast<FakePresenter*>(window.get())->Count("ShowErrorDialog"), 1u);
    EXPECT_FALSE(HoldsSession(a));

    // Without one: the pending window closes and a box titled "Error" shows.
    QxsInstanceInfo b = Computer("ER-2");
    ASSERT_EQ(mgr_->CreateRenderWindow(&b, "er2"), 2);
    QPointer<VideoPresenter> pending = mgr_->PendingWindow("er2").get();
    std::string title, shown;
    auto ran = mwtest::OnModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box) {
            title = box->windowTitle().toStdString();
            shown = box->text().toStdString();
        }
        modal->close();
    });
    mgr_->ErrorRenderWindow(&b, "Some failure");
    EXPECT_TRUE(*ran);
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(shown, "Some failure");
    EXPECT_TRUE(mwtest::WaitFor([&] { return pending.isNull(); }, testsupport::kWaitLimitMs));

    // An empty text shows nothing but still releases the pending window.
    QxsInstanceInfo c = Computer("ER-3");
    ASSERT_EQ(mgr_->CreateRenderWindow(&c, "er3"), 2);
    QPointer<VideoPresenter> third = mgr_->PendingWindow("er3").get();
    mgr_->ErrorRenderWindow(&c, "");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(mwtest::WaitFor([&] { return third.isNull(); }, testsupport::kWaitLimitMs));
}

// Streaming fails after the session's window was committed: the error
// shows in that window, the session is stopped (and its computer's USB
// listener and in-session mark go) at once, and dismissing the error frees
// the window; no window and no session are left.
TEST_F(SessionMgrTest, AFailedStartStopsItsSessionAndFreesItsWindowOnceDismissed) {
    script_ = [](FakeSession& s) { s.streamingResult = 1; };
    QxsInstanceInfo a = Computer("FS-1");
    bool threw = false;
    const std::string text = Connect(a, "fs", &threw);
    ASSERT_TRUE(threw);
    QPointer<VideoPresenter> window = mgr_->FindSessionWindows(&a).get();
    ASSERT_TRUE(window);
    std::weak_ptr<FakeSession> session = LastSession();
    log_.Clear();
    mgr_->ErrorRenderWindow(&a, text);
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    EXPECT_EQ(log_.Count("host.UnRegister FS-1"), 1u);
    EXPECT_EQ(log_.Count("session.Stop"), 1u);
    EXPECT_FALSE(HoldsSession(a));
    ASSERT_TRUE(mwtest::WaitFor([&] { return window && qobject_cast<FakePresenter*>(window.data())->Count("ShowErrorDialog") == 1; }));
    // The user dismisses the error: its window closes.
    window->close();
    EXPECT_TRUE(mwtest::WaitFor([&] { return window.isNull(); }, testsupport::kWaitLimitMs));
    {
        std::lock_guard<std::mutex> lock(made_mutex_);
        sessions_.clear();
    }
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    EXPECT_TRUE(mwtest::WaitFor([&] { return session.expired(); }, testsupport::kWaitLimitMs));
}

// The user closes the window once its session was committed to it, before
// it streams: a connect the user cancelled ends without an error.
TEST_F(SessionMgrTest, ClosingTheWindowJustBeforeItStreamsShowsNoError) {
    script_ = [this](FakeSession& s) {
        s.streamingResult = 1;
        s.onStartStreaming = [this] {
            crossthread::PostAndWait(qApp, [this] {
                if (FakePresenter* w = Window(0))
                    w->close();
            });
        };
    };
    QxsInstanceInfo a = Computer("CW-1");
    bool threw = true;
    EXPECT_EQ(Connect(a, "cw", &threw), "");
    EXPECT_FALSE(threw);
    EXPECT_TRUE(mwtest::WaitFor([&] { return Window(0) == nullptr; }, testsupport::kWaitLimitMs));
    EXPECT_FALSE(HoldsSession(a));
}

// ---- Forwarding ----

TEST_F(SessionMgrTest, NoticesReachStartedOrConnectingWindowsAsTheirRowSays) {
    // A connecting session: its AuthCheck runs the notices.
    QxsInstanceInfo a = Computer("F-1");
    std::vector<std::string> duringConnect;
    script_ = [&](FakeSession& s) {
        s.onAuthCheck = [&] {
            auto self = LastSession();
            ISessionHost* host = self->Host();
            host->ErrorRenderWindow_slot(self, "connecting text");
            host->ErrorRenderWindow_slot(self, "");
            // Started windows only: none yet.
            host->RenderWindow_ShowUI(self, SESSION_NOTIFY_UI_LOGIN_NOTICE, 2);
            std::string line = "line zero";
            host->RenderWindow_UpdateUI(self, UI_TYPE_CONNECTING, line);
        };
    };
    EXPECT_EQ(Connect(a, "f1"), "");
    auto session = LastSession();
    auto windows = WindowsOf(session);
    ASSERT_EQ(windows.size(), 1u);
    FakePresenter* w = windows.begin()->second;
    EXPECT_EQ(w->Count("ShowErrorDialog"), 1u);
    EXPECT_EQ(w->Count("ShowUI"), 0u);
    EXPECT_EQ(windowparts::ConnectingLabel(w)->text().toStdString(), "line zero");

    // A started session with two monitor windows.
    session->monitors = {{0, "one", true, true}, {1, "two", false, false}};
    ASSERT_TRUE(mgr_->DoTMMMode(session, 2));
    ASSERT_TRUE(mwtest::WaitFor([&] { return WindowsOf(session).size() == 2; }));
    windows = WindowsOf(session);
    ISessionHost* host = session->Host();
    QImage arrow(8, 8, QImage::Format_ARGB32);
    arrow.fill(Qt::black);
    struct Row {
        std::string slot;
        std::function<void()> call;
        bool firstOnly;
    };
    const std::vector<Row> rows = {
        {"ShowSQIAction", [&] { host->PoorConnection_slot(session, true); }, false},
        {"ShowUI", [&] { host->RenderWindow_ShowUI(session, SESSION_NOTIFY_UI_UAC_STATUS, 4); },
         false},
        {"ShowCustomCursor",
         [&] { host->RenderWindow_ShowCustomCursor(session, arrow, QPoint(1, 1)); }, false},
        {"UpdateMultiMonitorUI", [&] { host->RenderWindow_UpdateMultiMonitorUI(session); }, false},
        {"UpdateTerminalSessionUI", [&] { host->RenderWindow_UpdateTerminalSessionUI(session); },
         false},
        {"UpdateStreamerSettings", [&] { host->RenderWindow_UpdateStreamerSettings(session); },
         false},
        {"ShowErrorDialog", [&] { host->ErrorRenderWindow_slot(session, "started text"); }, false},
        {"StartVideoThreads", [&] { host->RenderWindow_StartFetchVideo(session); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.slot);
        std::vector<size_t> before;
        for (auto& [id, fake] : windows)
            before.push_back(fake->Count(row.slot));
        // From a session thread: queued to the GUI thread.
        std::thread t(row.call);
        t.join();
        mwtest::WaitFor([] { return false; }, 30);
        size_t i = 0;
        for (auto& [id, fake] : windows) {
            const size_t expected = before[i] + ((row.firstOnly && i > 0) ? 0 : 1);
            EXPECT_EQ(fake->Count(row.slot), expected) << "window " << id;
            EXPECT_TRUE(fake->Calls().back().onGuiThread);
            ++i;
        }
    }
    // An expired session reaches nothing.
    std::weak_ptr<Session> gone;
    {
        auto temp = FakeSession::Make(ConnectionInfo{}, nullptr, &log_);
        gone = temp;
    }
    std::vector<size_t> errorsBefore, startsBefore;
    for (auto& [id, fake] : windows) {
        errorsBefore.push_back(fake->Count("ShowErrorDialog"));
        startsBefore.push_back(fake->Count("StartVideoThreads"));
    }
    host->ErrorRenderWindow_slot(gone, "nobody");
    host->RenderWindow_StartFetchVideo(gone);
    mwtest::WaitFor([] { return false; }, 30);
    size_t k = 0;
    for (auto& [id, fake] : windows) {
        EXPECT_EQ(fake->Count("ShowErrorDialog"), errorsBefore[k]) << "window " << id;
        EXPECT_EQ(fake->Count("StartVideoThreads"), startsBefore[k]) << "window " << id;
        ++k;
    }
    EXPECT_FALSE(mgr_->HandleConnectResult(gone, 367));
}

// Counts the queued calls that reach an object.
class MetaCallCounter : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        calls += event->type() == QEvent::MetaCall;
        return false;
    }
    int calls = 0;
};

// The agent may resend a notice as fast as its link allows: while the GUI
// thread is busy, each window keeps one waiting call per kind of notice,
// and that call shows the newest state. 100,000 login notices once queued
// 100,000 calls per window.
TEST_F(SessionMgrTest, AFloodOfNoticesLeavesOneWaitingCallPerWindowAndKind) {
    QxsInstanceInfo a = Computer("FL-1");
    EXPECT_EQ(Connect(a, "fl"), "");
    auto session = LastSession();
    session->monitors = {{0, "one", true, true}, {1, "two", false, false}};
    ASSERT_TRUE(mgr_->DoTMMMode(session, 2));
    ASSERT_TRUE(mwtest::WaitFor([&] { return WindowsOf(session).size() == 2; }));
    mwtest::WaitFor([] { return false; }, 30);
    const auto windows = WindowsOf(session);
    ISessionHost* host = session->Host();
    std::vector<std::unique_ptr<MetaCallCounter>> counters;
    for (auto& [id, h] : windows) {
        counters.push_back(std::make_unique<MetaCallCounter>());
        h->installEventFilter(counters.back().get());
    }
    QImage picture(8, 8, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    // The session's thread sends; this (the GUI) thread serves nothing
    // meanwhile.
    std::thread agent([&] {
        for (uint32_t i = 0; i < 100000; ++i) {
            host->RenderWindow_ShowUI(session, SESSION_NOTIFY_UI_LOGIN_NOTICE, i);
            host->RenderWindow_ShowUI(session, SESSION_NOTIFY_UI_UAC_STATUS, i);
            if (i % 100 == 0)
                host->RenderWindow_ShowCustomCursor(session, picture, QPoint(i / 100, 0));
        }
    });
    agent.join();
    testsupport::GuiHeartbeat beat;
    for (auto& [id, fake] : windows) {
        EXPECT_TRUE(mwtest::WaitFor([&] {
            return fake->Count("ShowUI") == 2 && fake->Count("ShowCustomCursor") == 1;
        })) << "window " << id;
    }
    mwtest::WaitFor([] { return false; }, 50);
    EXPECT_LE(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    for (size_t i = 0; i < windows.size(); ++i)
        EXPECT_EQ(counters[i]->calls, 3) << "one call per kind of notice";
    for (auto& [id, fake] : windows) {
        std::set<std::string> shown;
        for (const auto& call : fake->Calls())
            if (call.name == "ShowUI")
                shown.insert(call.arg);
        EXPECT_EQ(shown, (std::set<std::string>{"2,99999", "3,99999"})) << "the newest state";
    }
    size_t i = 0;
    for (auto& [id, h] : windows)
        h->removeEventFilter(counters[i++].get());
}

// A merged call whose object goes before it runs is dropped with it, and a
// later object gets its own call (the place of the first is free again).
TEST(PostMerged, ACallDroppedWithItsObjectFreesItsPlace) {
    mwtest::App();
    int ran = 0;
    auto first = std::make_unique<QObject>();
    std::thread([&] {
        crossthread::PostMerged(first.get(), 7, [&] { ran += 1; });
        crossthread::PostMerged(first.get(), 7, [&] { ran += 10; });
    }).join();
    first.reset();
    mwtest::WaitFor([] { return false; }, 30);
    EXPECT_EQ(ran, 0);
    // Whatever address the next object gets, its call is queued and runs.
    auto second = std::make_unique<QObject>();
    std::thread([&] { crossthread::PostMerged(second.get(), 7, [&] { ran += 100; }); }).join();
    EXPECT_TRUE(mwtest::WaitFor([&] { return ran == 100; }));
    std::thread([&] { crossthread::PostMerged(second.get(), 7, [&] { ran += 1000; }); }).join();
    EXPECT_TRUE(mwtest::WaitFor([&] { return ran == 1100; }));
}

TEST_F(SessionMgrTest, APromptWhoseWindowClosesReturnsUnansweredWithoutAHang) {
    QxsInstanceInfo a = Computer("PR-1");
    std::atomic<bool> answered{true};
    script_ = [&](FakeSession& s) {
        s.onRequestPassword = [&] {
            auto self = LastSession();
            ISessionHost* host = self->Host();
            host->RenderWindow_ShowSecurityCodeDialog(self, false);
            std::string code;
            bool accepted = false, gotAnswer = false;
            host->GetSecurityCodeDialogResult(self, code, accepted, gotAnswer);
            bool ok = false;
            std::string psc;
            host->RenderWindow_ShowPSCDialog(self, ok, psc, false);
            answered = ok;
            return ok ? 0 : 1;
        };
    };
    ASSERT_EQ(mgr_->CreateRenderWindow(&a, "pr"), 2);
    QPointer<FakePresenter> window = qobject_cast<FakePresenter*>(mgr_->PendingWindow("pr").get());
    // Never answered: the window is closed while the prompt is open.
    window->promptAnswer = [](FakePresenter* w) {
        if (!w->property("closing").toBool()) {
            w->setProperty("closing", true);
            QTimer::singleShot(20, w, [w] { w->close(); });
        }
        return false;
    };
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            mgr_->StartSession(&a, "pr");
        } catch (const std::string&) {
        }
        done = true;
    });
    ASSERT_TRUE(mwtest::WaitFor([&] { return done.load(); }, testsupport::kWaitLimitMs));
    worker.join();
    EXPECT_FALSE(answered.load());
    // The second prompt was never opened on the closed window.
    if (window) {
        EXPECT_EQ(window->Count("ShowPSCDialog"), 0u);
    }
    EXPECT_EQ(log_.Count("session.ProbeRelayServer"), 0u);
    EXPECT_FALSE(mgr_->IsSessionActive("PR-1"));
}

// ---- Closing ----

TEST_F(SessionMgrTest, ClosingAStartedSessionRunsItsStepsInOrderWithTheMutexFree) {
    QxsInstanceInfo a = Computer("CL-1");
    EXPECT_EQ(Connect(a, "cl"), "");
    auto session = LastSession();
    log_.Clear();
    mgr_->CloseSession(session);
    // The goodbye and the stop run on the reaper thread.
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    const auto calls = log_.Calls();
    const std::vector<std::string> expected = {"host.UnRegister CL-1", "session.SendSessionDisconnectNotify",
                                               "session.Stop"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(session->callsWithMutexHeld.load(), 0);
    EXPECT_FALSE(HoldsSession(a));
}

// A started session whose stop waits (its package handler sits in a write
// to a stalled link): closing its window returns at once, and the session
// is stopped once the write gives up.
TEST_F(SessionMgrTest, ClosingAStartedSessionWhoseStopWaitsNeverStallsTheGuiThread) {
    QxsInstanceInfo a = Computer("CL-SLOW");
    EXPECT_EQ(Connect(a, "clslow"), "");
    auto session = LastSession();
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    std::atomic<bool> stopping{false};
    session->onStop = [&] {
        stopping = true;
        std::unique_lock<std::mutex> hold(gateMutex);
        gateChanged.wait(hold, [&] { return open; });
    };
    {
        testsupport::GuiHeartbeat beat;
        mgr_->CloseSession(session);
        ASSERT_TRUE(mwtest::WaitFor([&] { return stopping.load(); }, testsupport::kWaitLimitMs));
        EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    }
    EXPECT_FALSE(HoldsSession(a));
    {
        std::lock_guard<std::mutex> hold(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    EXPECT_EQ(log_.Count("session.Stop"), 1u);
}

TEST_F(SessionMgrTest, ClosingAConnectingSessionStopsItsLoop) {
    QxsInstanceInfo a = Computer("CC-1");
    std::atomic<bool> inAuth{false};
    std::atomic<bool> release{false};
    script_ = [&](FakeSession& s) {
        s.onAuthCheck = [&] {
            inAuth = true;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
    };
    ASSERT_EQ(mgr_->CreateRenderWindow(&a, "cc"), 2);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        mgr_->StartSession(&a, "cc");
        done = true;
    });
    ASSERT_TRUE(mwtest::WaitFor([&] { return inAuth.load(); }, testsupport::kWaitLimitMs));
    auto session = LastSession();
    // Still connecting: active, but nothing to raise.
    EXPECT_TRUE(mgr_->IsSessionActive("CC-1"));
    mgr_->BringSessionToFront("CC-1");
    mgr_->CloseSession(session);
    EXPECT_TRUE(session->closingFlag.load());
    EXPECT_TRUE(session->stopFlag.load());
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    EXPECT_EQ(log_.Count("session.StopComsumeDataPacketThread"), 1u);
    release = true;
    ASSERT_TRUE(mwtest::WaitFor([&] { return done.load(); }, testsupport::kWaitLimitMs));
    worker.join();
    EXPECT_EQ(log_.Count("session.StartStreaming"), 0u);
    EXPECT_FALSE(HoldsSession(a));
}

TEST_F(SessionMgrTest, CloseSessionsAndCloseAllSessions) {
    QxsInstanceInfo a1 = Computer("SAME");
    QxsInstanceInfo a2 = Computer("SAME");
    QxsInstanceInfo b = Computer("OTHER");
    // Two sessions to the same computer: both windows are made before
    // either session has started.
    ASSERT_EQ(mgr_->CreateRenderWindow(&a1, "s1"), 2);
    ASSERT_EQ(mgr_->CreateRenderWindow(&a2, "s2"), 2);
    for (auto [computer, id] : {std::make_pair(&a1, "s1"), std::make_pair(&a2, "s2")}) {
        std::atomic<bool> done{false};
        std::thread t([&, computer = computer, id = std::string(id)] {
            mgr_->StartSession(computer, id);
            done = true;
        });
        ASSERT_TRUE(mwtest::WaitFor([&] { return done.load(); }, testsupport::kWaitLimitMs));
        t.join();
    }
    EXPECT_EQ(Connect(b, "s3"), "");
    ASSERT_EQ(sessions_.size(), 3u);
    for (auto& s : sessions_)
        ASSERT_EQ(WindowsOf(s).size(), 1u);
    mgr_->CloseSessions("SAME");
    EXPECT_FALSE(HoldsSession(a1));
    EXPECT_FALSE(HoldsSession(a2));
    EXPECT_FALSE(mgr_->IsSessionActive("SAME"));
    EXPECT_TRUE(mgr_->IsSessionActive("OTHER"));

    // Sign-out closes started and connecting sessions and pending windows.
    QxsInstanceInfo c = Computer("PEND");
    ASSERT_EQ(mgr_->CreateRenderWindow(&c, "pend"), 2);
    QPointer<VideoPresenter> pending = mgr_->PendingWindow("pend").get();
    mgr_->CloseAllSessions();
    EXPECT_FALSE(HoldsSession(b));
    EXPECT_FALSE(mgr_->PendingWindow("pend"));
    EXPECT_TRUE(mwtest::WaitFor([&] { return pending.isNull(); }, testsupport::kWaitLimitMs));
}

// ---- Monitor windows ----

TEST_F(SessionMgrTest, MonitorWindowsFollowTheDisplayCount) {
    QxsInstanceInfo a = Computer("M-1");
    EXPECT_EQ(Connect(a, "m"), "");
    auto session = LastSession();
    session->monitors = {{0, "a", true, true}, {1, "b", false, false}, {2, "c", false, false}};
    ASSERT_TRUE(mgr_->DoTMMMode(session, 3));
    ASSERT_TRUE(mwtest::WaitFor([&] { return WindowsOf(session).size() == 3; }));
    mwtest::WaitFor([] { return false; }, 30);
    auto windows = WindowsOf(session);
    EXPECT_EQ(windows.begin()->first, 0);
    EXPECT_EQ(windows.rbegin()->first, 2);
    for (auto& [id, fake] : windows) {
        if (id != 0) {
            EXPECT_EQ(fake->Count("StartVideoThreads"), 1u);
        }
    }
    // Back to one window: only the active display's stays.
    session->activeDisplay = 1;
    ASSERT_TRUE(mgr_->DoTMMMode(session, 1));
    ASSERT_TRUE(mwtest::WaitFor([&] { return WindowsOf(session).size() == 1; }));
    EXPECT_EQ(WindowsOf(session).begin()->first, 1);

    // Three again, then monitor 2 disappears: only its window closes.
    ASSERT_TRUE(mgr_->DoTMMMode(session, 3));
    ASSERT_TRUE(mwtest::WaitFor([&] { return WindowsOf(session).size() == 3; }));
    session->monitors = {{0, "a", false, true}, {1, "b", true, false}};
    ASSERT_TRUE(mgr_->DoTMMMode(session, 2));
    ASSERT_TRUE(mwtest::WaitFor([&] { return WindowsOf(session).size() == 2; }));
    EXPECT_EQ(WindowsOf(session).count(2), 0u);

    // With two windows a new active display changes nothing.
    mgr_->UpdateActiveDispID(session, 7);
    EXPECT_EQ(WindowsOf(session).count(7), 0u);
    // With one window it is re-keyed: the window shows display 7, and the
    // manager finds it as the active display's.
    ASSERT_TRUE(mgr_->DoTMMMode(session, 1));
    ASSERT_TRUE(mwtest::WaitFor([&] { return WindowsOf(session).size() == 1; }));
    mgr_->UpdateActiveDispID(session, 7);
    windows = WindowsOf(session);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows.begin()->first, 7);
    session->activeDisplay = 7;
    EXPECT_EQ(mgr_->FindSessionWindows(&a).get(), windows.begin()->second);
}

TEST_F(SessionMgrTest, WindowsReleasedOnAWorkerThreadAreDeletedOnTheGuiThread) {
    QxsInstanceInfo a = Computer("D-1");
    ASSERT_EQ(mgr_->CreateRenderWindow(&a, "d"), 2);
    QPointer<VideoPresenter> window = mgr_->PendingWindow("d").get();
    SessionMgr::WindowHandle handle = mgr_->PendingWindow("d");
    mgr_->CloseAllSessions();  // the manager lets go; the test still holds one
    EXPECT_FALSE(window.isNull());
    std::thread t([h = std::move(handle)]() mutable { h.reset(); });
    t.join();
    // Not deleted on the worker thread: only once the GUI loop runs.
    EXPECT_FALSE(window.isNull());
    EXPECT_TRUE(mwtest::WaitFor([&] { return window.isNull(); }, testsupport::kWaitLimitMs));
}

}  // namespace
