// Connect requests from the main window with the real session manager: the
// window step through the blocking queued signal, support codes, closing a
// connecting window, a failed connect and the next one, the file window's
// remote-session button, sign-out and destruction while requests run, and
// closing the main window with a file window open. The service token comes
// from the cloud stand-in; session windows are plain session windows, and
// sessions are made only where a test asks (scripted sessions).
#include <sys/stat.h>

#include <QPointer>
#include <QStandardItemModel>
#include <QToolButton>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "GuiHeartbeat.h"
#include "MainWindowTestSupport.h"
#include "SessionMgrDoubles.h"
#include "TestSupport.h"
#include "common/ConnectionInfo.h"
#include "cloud/QxsListInfo.h"
#include "cloud/ZNBService.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "filemanager/FileTransferWindow.h"
#include "../filemanager/ScriptedOffSession.h"
#include "mainwindow/ComputerItemActions.h"
#include "mainwindow/QxsDelegate.h"
#include "mainwindow/SessionMgr.h"
#include "window/VideoPresenter.h"
#include "Wait.h"

using namespace mwtest;

namespace {

using testsupport::ReadFile;

class ConnectRequests : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        setenv("PATH", (testsupport::SourceDir() + "/tests/fakebin:" + old_path_).c_str(), 1);
        args_ = dir_.path() + "/systemctl-args";
        setenv("FAKE_ARGS_FILE", args_.c_str(), 1);
        setenv("FAKE_OUTPUT", "inactive", 1);
        Hostline();
        SessionMgr::Makers makers;
        makers.window = [this](const QxsInstanceInfo* computer,
                               ISessionWindowHost* host) -> VideoPresenter* {
            auto* window = new VideoPresenter(computer, nullptr, host);
            windows_.push_back(window);
            if (computer)
                seen_.push_back(*computer);
            return window;
        };
        makers.session = [this](const ConnectionInfo& info,
                                ISessionHost* host) -> SessionMgr::SessionPtr {
            ++sessions_made_;
            if (!make_sessions_)
                return nullptr;
            auto session = smtest::FakeSession::Make(info, host, nullptr);
            {
                // Made on the connect request's thread.
                std::lock_guard<std::mutex> lock(made_mutex_);
                made_.push_back(session);
            }
            if (script_)
                script_(*session);
            return session;
        };
        makers.connectionInfo = [this](const QxsInstanceInfo* computer, ConnectionInfo& out) {
            if (lookup_)
                lookup_(computer, out);
            else
                service_->GetServiceToken(computer, out);
        };
        makers.sleeper = [](std::chrono::milliseconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        MakeWindow(false, std::move(makers));
        ASSERT_NE(window_->Sessions(), nullptr);
        // Read by the connect threads: the window pointer itself is cleared
        // by the tear-down before the window (and its threads) end.
        service_ = window_->Service();
    }
    void TearDown() override {
        release_ = true;
        MainWindowTest::TearDown();
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("FAKE_ARGS_FILE");
        unsetenv("FAKE_OUTPUT");
    }
    void SignIn() {
        TypeAccount("user@example.com", "secret1");
        window_->CurrentLoginButton()->click();
        ASSERT_TRUE(WaitFor([&] { return ui().action_Log_out->isEnabled(); }, testsupport::kWaitLimitMs))
            << ErrorTexts();
    }
    // The service lookup waits until the request is cancelled (or the test
    // ends), standing in for a slow service.
    // With untilRelease the lookup ignores the cancel and waits for the test.
    void BlockLookup(bool untilRelease = false) {
        QXC_MainWindow* w = window_.get();
        lookup_ = [this, w, untilRelease](const QxsInstanceInfo*, ConnectionInfo& out) {
            ++lookups_;
            for (int i = 0; i < 1000 && !release_; ++i) {
                bool cancelled = false;
                for (const std::string& id : w->ConnectIds())
                    cancelled = cancelled || w->IsConnectCancelled(id);
                if (cancelled && !untilRelease) {
                    ++lookups_cancelled_;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            out.server.dev_uuid = "D-0001";
            ++lookups_done_;
        };
    }
    QxsInstanceInfo* Computer(const std::string& uuid) {
        auto* computer = new QxsInstanceInfo;
        computer->dev_uuid = uuid;
        computer->name = "Computer " + uuid;
        computer->online = true;
        return computer;
    }

    std::string old_path_;
    std::string args_;
    std::vector<QPointer<VideoPresenter>> windows_;
    std::vector<QxsInstanceInfo> seen_;
    std::atomic<int> sessions_made_{0};
    std::atomic<int> lookups_{0};
    std::atomic<int> lookups_done_{0};
    // Lookups that ended because they saw their request cancelled, not
    // because they ran out of turns.
    std::atomic<int> lookups_cancelled_{0};
    std::atomic<bool> release_{false};
    ZNBService* service_ = nullptr;
    // The service lookup, when a test stands in for it (before it connects).
    std::function<void(const QxsInstanceInfo*, ConnectionInfo&)> lookup_;
    // Sessions are made (scripted by script_) only when set.
    bool make_sessions_ = false;
    std::function<void(smtest::FakeSession&)> script_;
    // The sessions made: the manager holds each while it lives.
    std::mutex made_mutex_;
    std::vector<std::weak_ptr<smtest::FakeSession>> made_;
    // How many made sessions the manager put in their window to stream.
    int Streamed() {
        std::lock_guard<std::mutex> lock(made_mutex_);
        int n = 0;
        for (auto& weak : made_)
            if (auto s = weak.lock())
                n += s->streamingStarts.load() > 0;
        return n;
    }
    // Whether the first `count` sessions made have ended.
    bool FirstEnded(size_t count) {
        std::lock_guard<std::mutex> lock(made_mutex_);
        for (size_t i = 0; i < count && i < made_.size(); ++i)
            if (!made_[i].expired())
                return false;
        return made_.size() >= count;
    }
};

}  // namespace

TEST_F(ConnectRequests, ConnectButtonOfAnOnlineRowMakesTheWindowAndOneEntry) {
    SignIn();
    QStandardItemModel model;
    auto* item = new QStandardItem(QStringLiteral("Computer"));
    QxsInstanceInfo row;
    row.dev_uuid = "D-0001";
    row.online = true;
    item->setData(QVariant::fromValue(row), itemactions::kQxsInstanceInfoRole);
    model.appendRow(item);
    itemactions::Connect(model.index(0, 0),
                         [this](const QxsInstanceInfo* c) { window_->ConnectToQxs(c); });
    ASSERT_TRUE(WaitFor([&] { return windows_.size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return !cloud_->LogOf(kApi + "/service/D-0001").empty(); }));
    // The USB manager check ran for the new window.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(args_).find("is-active") != std::string::npos; }));
    const std::vector<std::string> ids = window_->ConnectIds();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].size(), 38u);
    EXPECT_EQ(ids[0].front(), '{');
    EXPECT_EQ(ids[0].back(), '}');
    EXPECT_NE(LogText().find("Create RenderWindow"), std::string::npos);
    EXPECT_NE(LogText().find("-- Connect To Qxs --"), std::string::npos);

    // An offline row connects nothing.
    row.online = false;
    item->setData(QVariant::fromValue(row), itemactions::kQxsInstanceInfoRole);
    itemactions::Connect(model.index(0, 0),
                         [this](const QxsInstanceInfo* c) { window_->ConnectToQxs(c); });
    Pump(200);
    EXPECT_EQ(window_->ConnectIds().size(), 1u);
}

TEST_F(ConnectRequests, SupportCodeConnectsWithItsDigitsAndTheTokenRepliesRecord) {
    SignIn();
    ui().lineEdit_qap->setText(QStringLiteral("no digits here"));
    window_->OnQapConnectClicked();
    Pump(100);
    EXPECT_EQ(window_->ConnectEntryCount(), 0u);

    ui().lineEdit_qap->setText(QStringLiteral("123-456 789"));
    window_->OnQapConnectClicked();
    ASSERT_TRUE(WaitFor([&] { return windows_.size() == 1; }));
    const auto sent = cloud_->LogOf(kApi + "/service/123456789");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(cloudtest::QueryValue(sent[0], "category"), "8");
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_TRUE(seen_[0].support_target);
    EXPECT_EQ(seen_[0].share_token, "123456789");
    EXPECT_EQ(seen_[0].name, "Computer 123456789");
    EXPECT_EQ(seen_[0].host_name, "host-123456789");
    EXPECT_EQ(seen_[0].dev_uuid, "123456789");
    EXPECT_EQ(seen_[0].version, "3.8.0.0");
}

TEST_F(ConnectRequests, ClosingTheConnectingWindowNeverBlocksAndTheEntryGoes) {
    SignIn();
    BlockLookup(true);
    window_->ConnectToQxs(Computer("D-0001"));
    ASSERT_TRUE(WaitFor([&] { return windows_.size() == 1 && lookups_ == 1; }));
    ASSERT_EQ(window_->ConnectEntryCount(), 1u);
    const std::string id = window_->ConnectIds().front();
    testsupport::GuiHeartbeat beat;
    windows_[0]->close();
    // The close came back while the connect thread was still inside its
    // lookup: the GUI thread never waited for it.
    EXPECT_TRUE(window_->IsConnectCancelled(id));
    EXPECT_EQ(lookups_done_, 0);
    Pump(50);
    release_ = true;
    ASSERT_TRUE(WaitFor([&] { return window_->ConnectEntryCount() == 0; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(lookups_done_, 1);
    // A wait for the thread would last until the lookup is released after
    // the close.
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    // The late reply made no session for the closed window, and the window
    // is gone.
    EXPECT_EQ(sessions_made_, 0);
    // Deleted only once no table holds it, its wait for a session included.
    EXPECT_TRUE(WaitFor([&] { return windows_[0].isNull(); }));
    EXPECT_FALSE(window_->Sessions()->IsSessionActive("D-0001"));
}

// A window closed before the service token arrives gets no session, so the
// computer stays reachable: the next click opens a new window whose connect
// gets the session.
TEST_F(ConnectRequests, AWindowClosedBeforeItsTokenGetsNoSessionAndTheNextConnectDoes) {
    SignIn();
    make_sessions_ = true;
    BlockLookup(true);
    window_->ConnectToQxs(Computer("D-0001"));
    ASSERT_TRUE(WaitFor([&] { return windows_.size() == 1 && lookups_ == 1; }));
    windows_[0]->close();
    release_ = true;
    ASSERT_TRUE(WaitFor([&] { return window_->ConnectEntryCount() == 0; }));
    EXPECT_EQ(sessions_made_, 0);
    EXPECT_FALSE(window_->Sessions()->IsSessionActive("D-0001"));

    window_->ConnectToQxs(Computer("D-0001"));
    ASSERT_TRUE(WaitFor([&] { return Streamed() == 1; }));
    EXPECT_EQ(windows_.size(), 2u);
    EXPECT_EQ(sessions_made_, 1);
}

// A connect that fails shows its text in its window; closing that window
// frees the window and its registry entry, and the next connect to the
// same computer gets a new session.
TEST_F(ConnectRequests, AFailedConnectsWindowGoesAndTheNextConnectGetsANewSession) {
    SignIn();
    make_sessions_ = true;
    int made = 0;
    script_ = [&made](smtest::FakeSession& s) {
        // The first session's relay probe fails for good.
        if (made++ == 0)
            s.probeResults = {1409};
    };
    // The user reads the error and closes it.
    auto answered = OnModal([](QWidget* box) { box->close(); });
    window_->ConnectToQxs(Computer("D-0001"));
    ASSERT_TRUE(WaitFor([&] { return *answered; })) << LogText();
    QPointer<VideoPresenter> failed = windows_.at(0);
    EXPECT_TRUE(WaitFor([&] { return failed.isNull(); }));
    EXPECT_TRUE(WaitFor([&] { return window_->ConnectEntryCount() == 0; }));
    // The failed session was let go.
    EXPECT_TRUE(WaitFor([&] { return FirstEnded(1); }));
    EXPECT_FALSE(window_->Sessions()->IsSessionActive("D-0001"));

    window_->ConnectToQxs(Computer("D-0001"));
    ASSERT_TRUE(WaitFor([&] { return Streamed() == 1; }));
    EXPECT_EQ(sessions_made_, 2);
    EXPECT_EQ(windows_.size(), 2u);
}

TEST_F(ConnectRequests, AConnectThatMeetsAnotherKindOfExceptionEndsWithTheErrorWindow) {
    SignIn();
    make_sessions_ = true;
    // Threads that cannot start throw std::system_error, not a text.
    script_ = [](smtest::FakeSession& s) {
        s.onAuthCheck = [] {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        };
    };
    std::string shown;
    auto answered = OnModal([&](QWidget* box) {
        if (auto* error = qobject_cast<ErrorDialog*>(box))
            shown = ErrorText(error).toStdString();
        box->close();
    });
    window_->ConnectToQxs(Computer("D-0001"));
    ASSERT_TRUE(WaitFor([&] { return *answered; })) << LogText();
    EXPECT_EQ(shown,
              "Cannot connect. \n\nPlease make sure network is available and Corvantis Streamer "
              "is running.");
    EXPECT_TRUE(WaitFor([&] { return window_->ConnectEntryCount() == 0; }));
    QPointer<VideoPresenter> failed = windows_.at(0);
    EXPECT_TRUE(WaitFor([&] { return failed.isNull(); }));
}

// The off-session file window's remote-session button opens that
// computer's screen session through the main window.
TEST_F(ConnectRequests, TheFileWindowsRemoteSessionButtonConnectsItsComputer) {
    SignIn();
    QxsInstanceInfo computer;
    computer.dev_uuid = "D-0007";
    computer.name = "Computer D-0007";
    computer.online = true;
    // A file session left its type behind: the button makes the request a
    // screen session's.
    auto data = GetClientData().lock();
    SessionLogValues values = data->GetSessionLogValues();
    values.session_type = 2;
    data->SetSessionLogValues(values);
    FileTransferWindow::Options options;
    options.mainWindow = window_.get();
    auto* files = new FileTransferWindow(computer, window_.get(), options);
    files->show();
    auto* button = files->findChild<QToolButton*>(QStringLiteral("toolButton_remote_session"));
    ASSERT_NE(button, nullptr);
    button->click();
    ASSERT_TRUE(WaitFor([&] { return windows_.size() == 1; }));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].dev_uuid, "D-0007");
    ASSERT_TRUE(WaitFor([&] { return !cloud_->LogOf(kApi + "/service/D-0007").empty(); }));
    EXPECT_EQ(cloudtest::QueryValue(cloud_->LogOf(kApi + "/service/D-0007")[0], "multi_session"),
              "remote");
    delete files;
}

// A sign-out while the off-session file window is still connecting (here
// between its attempts, the computer refusing for now) closes the window and
// stops its session: when the computer would then grant access, no file
// session starts.
TEST_F(ConnectRequests, SignOutDuringTheFileWindowsRetriesLeavesNoFileSession) {
    SignIn();
    ConnectionInfo info;
    info.server.os = 3;
    auto session = fmtest::ScriptedOffSession::Make(info);
    FileTransferWindow::Options options;
    options.offSession = session;
    options.retryPauseMs = 300;
    options.mainWindow = window_.get();
    QxsInstanceInfo computer;
    computer.dev_uuid = "D-0007";
    computer.name = "Computer D-0007";
    computer.online = true;
    QPointer<FileTransferWindow> files = new FileTransferWindow(computer, window_.get(), options);
    files->show();
    files->InitFileSession();
    ASSERT_TRUE(WaitFor([&] { return session->probes.load() >= 1; }));
    window_->Logout(false);
    ASSERT_TRUE(WaitFor([&] { return files.isNull(); }));
    EXPECT_TRUE(session->stopFlag.load());
    const int probes = session->probes.load();
    session->probeAnswer = 0;
    // Nothing to wait for: the next attempt must not come. Longer than the
    // pause between attempts.
    Pump(700);
    EXPECT_EQ(session->probes.load(), probes);
    EXPECT_EQ(session->GetFileManager(), nullptr);
}

// Closing the main window with a computer's off-session file window open
// ends the program: the file window closes with it and goes with it.
TEST_F(ConnectRequests, ClosingTheMainWindowWithAFileWindowOpenEndsTheProgram) {
    SignIn();
    ASSERT_TRUE(WaitFor([&] { return window_->ListShown(); }));
    auto* delegate = qobject_cast<QxsDelegate*>(ui().treeView->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    QStandardItemModel model;
    auto* item = new QStandardItem(QStringLiteral("Computer"));
    QxsInstanceInfo row;
    row.dev_uuid = "D-0009";
    row.name = "Computer D-0009";
    row.online = true;
    item->setData(QVariant::fromValue(row), itemactions::kQxsInstanceInfoRole);
    model.appendRow(item);
    delegate->onFileTransferClicked(model.index(0, 0));
    QPointer<FileTransferWindow> files = window_->FindFileTransferWindow("D-0009");
    ASSERT_TRUE(files);
    ASSERT_TRUE(files->isVisible());
    int lastClosed = 0;
    QObject watch;
    QObject::connect(qApp, &QGuiApplication::lastWindowClosed, &watch, [&] { ++lastClosed; });
    // The program's own event loop: closing the main window ends it (status
    // 0), or the limit does (status 1).
    QTimer::singleShot(0, window_.get(), [this] { window_->close(); });
    QTimer::singleShot(testsupport::kWaitLimitMs, &watch, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QApplication::exec(), 0);
    // The loop ended with the close's work, not with the first window the
    // close put away.
    EXPECT_TRUE(window_->CloseEnded());
    EXPECT_GE(lastClosed, 1);
    EXPECT_TRUE(!files || !files->isVisible());
    window_.reset();
    EXPECT_TRUE(files.isNull());
    // The file window was closed before its start (a moment after it opens):
    // it asked for no token, which would have used the service the close
    // freed.
    EXPECT_TRUE(cloud_->LogOf(kApi + "/service/D-0009").empty());
}

TEST_F(ConnectRequests, SignOutCancelsEveryRequest) {
    SignIn();
    BlockLookup();
    window_->ConnectToQxs(Computer("D-0001"));
    window_->ConnectToQxs(Computer("D-0002"));
    ASSERT_TRUE(WaitFor([&] { return windows_.size() == 2 && lookups_ == 2; }));
    window_->Logout(false);
    ASSERT_TRUE(WaitFor([&] { return window_->ConnectEntryCount() == 0; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(lookups_done_, 2);
    EXPECT_TRUE(WaitFor([&] {
        for (const auto& w : windows_)
            if (w && w->isVisible())
                return false;
        return true;
    }));
}

TEST_F(ConnectRequests, DestroyingTheWindowJoinsEveryConnectThread) {
    SignIn();
    BlockLookup();
    window_->ConnectToQxs(Computer("D-0001"));
    ASSERT_TRUE(WaitFor([&] { return lookups_ == 1; }));
    window_.reset();
    // The lookup saw the cancel and returned before the window was gone,
    // rather than running out its own turns.
    EXPECT_EQ(lookups_done_, 1);
    EXPECT_EQ(lookups_cancelled_, 1);
}
