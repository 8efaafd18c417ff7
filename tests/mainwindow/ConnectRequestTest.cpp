// Connect requests from the main window with the real session manager: the
// window step through the blocking queued signal, support codes, closing a
// connecting window, sign-out and destruction while requests run. The
// service token comes from the cloud stand-in; session windows are plain
// session windows and no session is made (the maker answers none).
#include <QPointer>
#include <QStandardItemModel>
#include <atomic>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "MainWindowTestSupport.h"
#include "TestSupport.h"
#include "cloud/ConnectionInfo.h"
#include "cloud/QxsListInfo.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "mainwindow/ComputerItemActions.h"
#include "mainwindow/SessionMgr.h"
#include "window/VideoPresenter.h"
#include "Wait.h"

using namespace mwtest;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
        MakeWindow();
        SessionMgr* mgr = window_->Sessions();
        ASSERT_NE(mgr, nullptr);
        mgr->windowMaker = [this](const QxsInstanceInfo* computer) -> VideoPresenter* {
            auto* window = new VideoPresenter(computer, nullptr);
            // A window closed before any session was attached must not wait.
            window->closeWaitBound = std::chrono::milliseconds(0);
            windows_.push_back(window);
            if (computer)
                seen_.push_back(*computer);
            return window;
        };
        mgr->sessionMaker = [this](const ConnectionInfo&, QObject*) -> SessionMgr::SessionPtr {
            ++sessions_made_;
            return nullptr;
        };
        mgr->sleeper = [](std::chrono::milliseconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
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
        window_->Sessions()->connectionInfoGetter = [this, w, untilRelease](
                                                        const QxsInstanceInfo*,
                                                        ConnectionInfo& out) {
            ++lookups_;
            for (int i = 0; i < 1000 && !release_; ++i) {
                bool cancelled = false;
                for (const std::string& id : w->ConnectIds())
                    cancelled = cancelled || w->IsConnectCancelled(id);
                if (cancelled && !untilRelease)
                    break;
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
    std::atomic<bool> release_{false};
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
    window_->on_pushButton_connect_clicked();
    Pump(100);
    EXPECT_EQ(window_->ConnectEntryCount(), 0u);

    ui().lineEdit_qap->setText(QStringLiteral("123-456 789"));
    window_->on_pushButton_connect_clicked();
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
    // A 10 ms probe measures the longest stall of the event loop.
    QElapsedTimer gap;
    gap.start();
    qint64 longest = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longest = std::max(longest, gap.restart());
    });
    probe.start(10);
    Pump(50);
    longest = 0;
    windows_[0]->close();
    // The close came back while the connect thread was still inside its
    // lookup: the GUI thread never waited for it.
    EXPECT_TRUE(window_->IsConnectCancelled(id));
    EXPECT_EQ(lookups_done_, 0);
    Pump(50);
    release_ = true;
    ASSERT_TRUE(WaitFor([&] { return window_->ConnectEntryCount() == 0; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(lookups_done_, 1);
    // Figures belong in the bench; this only catches a wait for the thread.
    EXPECT_LE(longest, 500);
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
    QElapsedTimer timer;
    timer.start();
    window_.reset();
    // The lookup saw the cancel and returned before the window was gone.
    EXPECT_EQ(lookups_done_, 1);
    EXPECT_LT(timer.elapsed(), 5000);
}

// Session threads reach the window by slot name with these exact argument
// types; a name or type that does not match fails silently there, so each
// call must find its slot (with a session that is gone, nothing happens).
TEST_F(ConnectRequests, SessionCallsFindTheirSlotsByName) {
    QObject* w = window_.get();
    const std::weak_ptr<Session> gone;
    std::string text = "t";
    std::string a, b, c;
    bool f1 = false, f2 = false;
    const UI_Type detail = UI_TYPE_CONNECTING_DETAIL;
    const QCursor cursor;
    struct Call {
        const char* name;
        std::function<bool()> invoke;
    };
    const Call calls[] = {
        {"RenderWindow_ShowSecurityCodeDialog",
         [&] {
             return QMetaObject::invokeMethod(w, "RenderWindow_ShowSecurityCodeDialog",
                                              Qt::DirectConnection,
                                              Q_ARG(std::weak_ptr<Session>, gone), Q_ARG(bool, true));
         }},
        {"RenderWindow_ShowOSCDialog",
         [&] {
             return QMetaObject::invokeMethod(
                 w, "RenderWindow_ShowOSCDialog", Qt::DirectConnection,
                 Q_ARG(std::weak_ptr<Session>, gone), Q_ARG(bool, true), Q_ARG(std::string, a),
                 Q_ARG(std::string, b));
         }},
        {"RenderWindow_ShowPSCDialog",
         [&] {
             return QMetaObject::invokeMethod(w, "RenderWindow_ShowPSCDialog",
                                              Qt::DirectConnection,
                                              Q_ARG(std::weak_ptr<Session>, gone), Q_ARG(bool&, f1),
                                              Q_ARG(std::string&, a), Q_ARG(bool, false));
         }},
        {"GetSecurityCodeDialogResult",
         [&] {
             return QMetaObject::invokeMethod(w, "GetSecurityCodeDialogResult",
                                              Qt::DirectConnection,
                                              Q_ARG(std::weak_ptr<Session>, gone),
                                              Q_ARG(std::string&, a), Q_ARG(bool&, f1),
                                              Q_ARG(bool&, f2));
         }},
        {"GetOSCDialogResult",
         [&] {
             return QMetaObject::invokeMethod(
                 w, "GetOSCDialogResult", Qt::DirectConnection, Q_ARG(std::weak_ptr<Session>, gone),
                 Q_ARG(std::string&, a), Q_ARG(std::string&, b), Q_ARG(std::string&, c),
                 Q_ARG(bool&, f1), Q_ARG(bool&, f2));
         }},
        {"RenderWindow_UpdateUI",
         [&] {
             return QMetaObject::invokeMethod(w, "RenderWindow_UpdateUI", Qt::DirectConnection,
                                              Q_ARG(std::weak_ptr<Session>, gone),
                                              Q_ARG(UI_Type, detail), Q_ARG(std::string&, text));
         }},
        {"RenderWindow_ShowCustomCursor",
         [&] {
             return QMetaObject::invokeMethod(w, "RenderWindow_ShowCustomCursor",
                                              Qt::DirectConnection,
                                              Q_ARG(std::weak_ptr<Session>, gone),
                                              Q_ARG(QCursor, cursor));
         }},
        {"RenderWindow_UpdateMultiMonitorUI",
         [&] {
             return QMetaObject::invokeMethod(w, "RenderWindow_UpdateMultiMonitorUI",
                                              Qt::DirectConnection,
                                              Q_ARG(std::weak_ptr<Session>, gone));
         }},
        {"RenderWindow_UpdateTerminalSessionUI",
         [&] {
             return QMetaObject::invokeMethod(w, "RenderWindow_UpdateTerminalSessionUI",
                                              Qt::DirectConnection,
                                              Q_ARG(std::weak_ptr<Session>, gone));
         }},
        {"RenderWindow_UpdateStreamerSettings",
         [&] {
             return QMetaObject::invokeMethod(w, "RenderWindow_UpdateStreamerSettings",
                                              Qt::DirectConnection,
                                              Q_ARG(std::weak_ptr<Session>, gone));
         }},
        {"RenderWindow_StartFetchVideo",
         [&] {
             return QMetaObject::invokeMethod(w, "RenderWindow_StartFetchVideo",
                                              Qt::QueuedConnection,
                                              Q_ARG(std::weak_ptr<Session>, gone));
         }},
        {"RenderWindow_UpdateActiveDispID",
         [&] {
             return QMetaObject::invokeMethod(w, "RenderWindow_UpdateActiveDispID",
                                              Qt::DirectConnection,
                                              Q_ARG(std::weak_ptr<Session>, gone), Q_ARG(int, 3));
         }},
        {"PoorConnection_slot",
         [&] {
             return QMetaObject::invokeMethod(w, "PoorConnection_slot", Qt::DirectConnection,
                                              Q_ARG(std::weak_ptr<Session>, gone),
                                              Q_ARG(bool, true));
         }},
        {"ErrorRenderWindow_slot",
         [&] {
             return QMetaObject::invokeMethod(w, "ErrorRenderWindow_slot", Qt::DirectConnection,
                                              Q_ARG(std::weak_ptr<Session>, gone),
                                              Q_ARG(std::string, std::string("Disconnect")));
         }},
        {"DoTMMMode_slot",
         [&] {
             return QMetaObject::invokeMethod(w, "DoTMMMode_slot", Qt::QueuedConnection,
                                              Q_ARG(std::weak_ptr<Session>, gone), Q_ARG(int, 1));
         }},
        {"StopFTC_slot",
         [&] {
             return QMetaObject::invokeMethod(w, "StopFTC_slot", Qt::QueuedConnection,
                                              Q_ARG(std::string, std::string("D-1")));
         }},
        {"PresentersClose_slot",
         [&] {
             return QMetaObject::invokeMethod(w, "PresentersClose_slot", Qt::QueuedConnection,
                                              Q_ARG(std::string, std::string("D-1")));
         }},
        {"OpenPrintDialog_slot (found, not run)",
         [&] {
             return w->metaObject()->indexOfSlot("OpenPrintDialog_slot(std::string)") >= 0;
         }},
        {"PresenterWindowClose_slot (found, not run)",
         [&] {
             return w->metaObject()->indexOfSlot(
                        "PresenterWindowClose_slot(std::weak_ptr<Session>,std::string)") >= 0;
         }},
        {"ConnectToAqxs (found, not run)",
         [&] { return w->metaObject()->indexOfSlot("ConnectToAqxs(std::string)") >= 0; }},
        {"IsSessionWindowActive",
         [&] {
             bool active = true;
             const bool found = QMetaObject::invokeMethod(
                 w, "IsSessionWindowActive", Qt::DirectConnection, Q_RETURN_ARG(bool, active),
                 Q_ARG(std::weak_ptr<Session>, gone));
             return found && !active;
         }},
    };
    for (const Call& call : calls)
        EXPECT_TRUE(call.invoke()) << call.name;
    Pump(100);
    EXPECT_EQ(window_->ConnectEntryCount(), 0u);
}
