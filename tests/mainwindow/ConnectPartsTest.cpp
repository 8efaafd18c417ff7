// The main window's launch links, disconnect prompt, USB manager control,
// remote print jobs, session-end notices and removal of saved credentials,
// against the cloud stand-in and the recording programs of tests/fakebin.
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "GuiHeartbeat.h"
#include "MainWindowTestSupport.h"
#include "OffGui.h"
#include "TestSupport.h"
#include "Wait.h"
#include "cloud/QxsListInfo.h"
#include "common/ConnectionInfo.h"
#include "common/PackageFiles.h"
#include "common/SettingKeys.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "mainwindow/ComputerListRoles.h"
#include "session/PrintJobs.h"
#include "usb/RemoteUSBMgr.h"

using namespace mwtest;

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

std::string FakeBin() {
    return testsupport::SourceDir() + "/tests/fakebin";
}

// A window whose two connect entries only record what they were asked.
class LinkWindow : public QXC_MainWindow {
public:
    using QXC_MainWindow::QXC_MainWindow;
    using QXC_MainWindow::ClearSavedCredentials;
    std::vector<std::string> qxs;
    std::vector<std::string> aqxs;
    void ConnectToQxs(const QxsInstanceInfo* computer) override {
        qxs.push_back(computer->dev_uuid);
        delete computer;
    }
    void ConnectToAqxs(std::string code) override { aqxs.push_back(code); }
};

class ConnectParts : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        work_ = dir_.path() + "/work";
        ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
        if (auto data = GetClientData().lock())
            data->ClearUriParams();
    }
    void TearDown() override {
        for (pid_t pid : viewers_)
            kill(pid, SIGKILL);
        MainWindowTest::TearDown();
        setenv("PATH", old_path_.c_str(), 1);
        for (const char* name :
             {"FAKE_ARGS_FILE", "FAKE_OUTPUT", "FAKE_OUTPUT_FILE", "FAKE_EVINCE_FILE",
              "FAKE_EVINCE_PIDS", "FAKE_XDOTOOL_FILE", "FAKE_XDOTOOL_SLEEP_FILE",
              "FAKE_SYSTEMCTL_STATE"})
            unsetenv(name);
        if (auto data = GetClientData().lock())
            data->ClearUriParams();
    }
    void UseFakeBin() { setenv("PATH", (FakeBin() + ":" + old_path_).c_str(), 1); }
    LinkWindow& MakeLinkWindow() {
        auto* w = new LinkWindow(nullptr, false);
        window_.reset(w);
        w->show();
        return *w;
    }
    void SetLinkParams(const std::vector<std::pair<std::string, std::string>>& params) {
        auto data = GetClientData().lock();
        ASSERT_TRUE(data);
        data->ClearUriParams();
        for (const auto& p : params)
            data->SetUriParam(p.first, p.second);
    }
    void SignIn() {
        TypeAccount("user@example.com", "secret1");
        window_->CurrentLoginButton()->click();
        ASSERT_TRUE(WaitFor([&] { return ui().action_Log_out->isEnabled(); }, testsupport::kWaitLimitMs))
            << ErrorTexts();
        // The requests that follow a sign-in (the policy) run on workers;
        // the steps of a test start once they are over.
        ASSERT_TRUE(WaitFor([&] { return window_->Workers().Running() == 0; },
                            testsupport::kWaitLimitMs));
        // The sign-in's own list reaches the window by a queued call; a test
        // that hands over a list of its own must come after it, or be
        // overwritten.
        ASSERT_TRUE(WaitFor([&] { return Listed("Alpha"); }, testsupport::kWaitLimitMs));
    }
    // The computer list shows a computer of that name.
    bool Listed(const std::string& name) {
        QAbstractItemModel* model = ui().treeView->model();
        if (!model)
            return false;
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex group = model->index(row, 0);
            for (int c = 0; c < model->rowCount(group); ++c)
                if (model->index(c, 0, group).data(computerlist::ItemNameRole).toString().toStdString() ==
                    name)
                    return true;
        }
        return false;
    }
    // Hands the window a list as the service does after a list request of
    // the current sign-in, and returns once the window has taken it in.
    void DeliverList(std::shared_ptr<QxsListInfo> list) {
        list->sign_in = window_->Service()->SignInSerial();
        window_->EmitRefreshQxsListDone(list);
        // Queued after the list: once this runs, the window has handled it.
        bool handled = false;
        QMetaObject::invokeMethod(window_.get(), [&] { handled = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(WaitFor([&] { return handled; }, testsupport::kWaitLimitMs));
    }
    std::vector<pid_t> ViewerPids() {
        std::vector<pid_t> pids;
        std::istringstream in(ReadFile(work_ + "/viewers"));
        long pid = 0;
        while (in >> pid)
            pids.push_back(static_cast<pid_t>(pid));
        return pids;
    }

    std::string old_path_;
    std::string work_;
    std::vector<pid_t> viewers_;
};

// The list: A and B listed, B owning MAC 02:..:0B; an unlisted record U
// owning MAC 02:..:0C first, then listed C owning the same MAC.
std::shared_ptr<QxsListInfo> ListFixture() {
    auto list = std::make_shared<QxsListInfo>();
    auto add = [&](const std::string& uuid, const std::vector<std::string>& macs, bool listed) {
        auto server = std::make_shared<ST_SERVERBASE>();
        server->dev_uuid = uuid;
        for (const std::string& mac : macs) {
            NetInterfaceInfo nic;
            nic.mac_addr = mac;
            server->interfaces.push_back(nic);
        }
        list->servers.push_back(server);
        if (listed) {
            QxsInstanceInfo summary;
            summary.dev_uuid = uuid;
            summary.name = "Computer " + uuid;
            summary.online = true;
            list->instances.push_back(summary);
        }
    };
    add("D-A", {}, true);
    add("D-B", {"02:00:00:00:00:0B"}, true);
    add("D-U", {"02:00:00:00:00:0C"}, false);
    add("D-C", {"02:00:00:00:00:0A", "02:00:00:00:00:0C"}, true);
    return list;
}

}  // namespace

// ---- Launch links ----

TEST_F(ConnectParts, LaunchLinkTable) {
    Hostline();
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> params;
        const char* storedAccount;
        std::vector<std::string> qxs;
        std::vector<std::string> aqxs;
    };
    const std::vector<Row> rows = {
        {"qap wins over uuid", {{"qap", "123456789"}, {"uuid", "D-A"}}, "", {}, {"123456789"}},
        {"qap keeps digits only", {{"qap", "12 3x"}}, "", {}, {"123"}},
        {"qap without digits connects nothing", {{"qap", "abc;rm -rf /"}}, "", {}, {}},
        {"listed uuid", {{"uuid", "D-A"}}, "", {"D-A"}, {}},
        {"unlisted uuid falls to mac", {{"uuid", "D-X"}, {"mac", "02:00:00:00:00:0B"}}, "",
         {"D-B"}, {}},
        {"mac of an unlisted record first", {{"mac", "02:00:00:00:00:0C"}}, "", {"D-C"}, {}},
        {"mac compared exactly", {{"mac", "02:00:00:00:00:0b"}}, "", {}, {}},
        {"empty mac", {{"mac", ""}}, "", {}, {}},
        {"same account", {{"uuid", "D-A"}, {"account", "me@example.com"}}, "me@example.com",
         {"D-A"}, {}},
        {"other account", {{"uuid", "D-A"}, {"account", "you@example.com"}}, "me@example.com",
         {}, {}},
        {"account differing by case", {{"uuid", "D-A"}, {"account", "Me@example.com"}},
         "me@example.com", {}, {}},
        {"nothing that applies", {{"uuid", "D-X"}}, "", {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings()->SetValue(QStringLiteral("Account"), QString::fromLatin1(row.storedAccount));
        SetLinkParams(row.params);
        LinkWindow& w = MakeLinkWindow();
        // The link is acted on once the first list is in.
        DeliverList(ListFixture());
        EXPECT_EQ(w.qxs, row.qxs);
        EXPECT_EQ(w.aqxs, row.aqxs);
        window_.reset();
    }
}

// A support code without a digit names no session: the user sees the box a
// wrong code brings, not nothing.
TEST_F(ConnectParts, ASupportLinkWithoutDigitsShowsTheWrongCodeError) {
    Hostline();
    for (const char* code : {"abc;rm -rf /", ""}) {
        SCOPED_TRACE(code);
        SetLinkParams({{"qap", code}});
        LinkWindow& w = MakeLinkWindow();
        std::string title, text;
        auto answered = OnModal([&](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                title = box->windowTitle().toStdString();
                text = box->text().toStdString();
            }
            modal->close();
        });
        w.CheckUriLaunch();
        EXPECT_TRUE(WaitFor([&] { return *answered; }, testsupport::kWaitLimitMs));
        EXPECT_EQ(title, "Error");
        EXPECT_EQ(text, "The session code is incorrect. Please try again.");
        EXPECT_TRUE(w.aqxs.empty());
        window_.reset();
    }
}

TEST_F(ConnectParts, LinkAccountFillsFieldsAndADifferentOneDropsTheLaunch) {
    Hostline();
    settings()->SetValue(QStringLiteral("Account"), QStringLiteral("me@example.com"));
    SetLinkParams({{"uuid", "D-A"}, {"account", "ME@example.com"}});
    LinkWindow& w = MakeLinkWindow();
    EXPECT_NE(LogText().find("Uri connect skip by different account"), std::string::npos);
    EXPECT_EQ(ui().lineEdit_account->text(), QStringLiteral("ME@example.com"));
    EXPECT_EQ(ui().lineEdit_account_RAZUV->text(), QStringLiteral("ME@example.com"));
    // The window's copy was cleared: nothing connects after the first list.
    DeliverList(ListFixture());
    EXPECT_TRUE(w.qxs.empty());
    EXPECT_FALSE(w.HasLaunchParam("uuid"));
}

TEST_F(ConnectParts, EmptyStoredAccountNeverBlocksTheFieldsButRefusesTheUuidStep) {
    Hostline();
    SetLinkParams({{"uuid", "D-A"}, {"account", "me@example.com"}});
    LinkWindow& w = MakeLinkWindow();
    EXPECT_EQ(LogText().find("Uri connect skip by different account"), std::string::npos);
    EXPECT_EQ(ui().lineEdit_account_RAZUV->text(), QStringLiteral("me@example.com"));
    EXPECT_TRUE(w.HasLaunchParam("uuid"));
    // Typing into the account field stores it; the check below runs while
    // the stored account is empty again.
    settings()->Remove(QStringLiteral("Account"));
    DeliverList(ListFixture());
    EXPECT_TRUE(w.qxs.empty());
    EXPECT_NE(LogText().find("Uri connect skip by different account"), std::string::npos);
}

TEST_F(ConnectParts, ReloadWhileSignedInConnectsTheNewestLinkAndSignedOutWaits) {
    Hostline();
    LinkWindow& w = MakeLinkWindow();
    // Signed out: the link only fills the pages.
    SetLinkParams({{"uuid", "D-A"}, {"account", "user@example.com"}});
    EXPECT_EQ(w.ReloadUriLaunch(), 1);
    EXPECT_TRUE(w.qxs.empty());
    EXPECT_EQ(ui().lineEdit_account_RAZUV->text(), QStringLiteral("user@example.com"));
    SignIn();
    DeliverList(ListFixture());
    SetLinkParams({{"uuid", "D-A"}});
    EXPECT_EQ(w.ReloadUriLaunch(), 1);
    SetLinkParams({{"uuid", "D-C"}});
    EXPECT_EQ(w.ReloadUriLaunch(), 1);
    EXPECT_EQ(w.qxs, (std::vector<std::string>{"D-A", "D-C"}));
}

TEST_F(ConnectParts, InfraGenOfTheLink) {
    Hostline();
    SetLinkParams({{"infra_gen", "7"}});
    MakeLinkWindow();
    // The minimum generation, as the service reports it in its requests.
    EXPECT_EQ((window_->Service()->GetInfraGenStatus() >> 8) & 0xFFu, 7u);
    window_.reset();
    SetLinkParams({{"infra_gen", "x7"}});
    MakeLinkWindow();
    EXPECT_EQ((window_->Service()->GetInfraGenStatus() >> 8) & 0xFFu, 0u);
    EXPECT_NE(LogText().find("infra_gen is not a decimal number"), std::string::npos);
}

TEST_F(ConnectParts, ServiceTokenByUuidOnlyForListedComputers) {
    Hostline();
    MakeLinkWindow();
    SignIn();
    DeliverList(ListFixture());
    ConnectionInfo info;
    // As a session's connect thread asks.
    EXPECT_FALSE(testsupport::OffGui([&] { return window_->GetServiceTokenByUuid("D-X", info); }));
    EXPECT_TRUE(cloud_->LogOf(kApi + "/service/D-X").empty());
    EXPECT_TRUE(testsupport::OffGui([&] { return window_->GetServiceTokenByUuid("D-A", info); }));
    EXPECT_EQ(cloud_->LogOf(kApi + "/service/D-A").size(), 1u);
    EXPECT_EQ(info.server.dev_uuid, "D-A");
    EXPECT_EQ(info.credential, "CRED-D-A");
}

// ---- Disconnect prompt ----

namespace {
const char kTwoClients[] = R"({"clients_with_sessions":[
    {"qxc_dev_uuid":"C-A","sessions":[{"start_time":"2026-03-01 10:00:01"}]},
    {"qxc_dev_uuid":"C-B","sessions":[{"start_time":"2026-03-01 10:00:00"}]}]})";
}

TEST_F(ConnectParts, RefusedTokenOpensThePromptAndDisconnectSendsTheEarliestClient) {
    Hostline();
    MakeWindow();
    SignIn();
    cloud_->Queue({"GET", kApi + "/service/D-0001", 200,
                   std::string(R"({"result":43409,"messages":["Sessions are held by others"],"data":)") +
                       kTwoClients + "}"});
    QxsInstanceInfo computer;
    computer.dev_uuid = "D-0001";
    ConnectionInfo info;
    std::string title;
    std::string text;
    int width = 0;
    auto ran = OnModal([&](QWidget* modal) {
        title = modal->windowTitle().toStdString();
        width = modal->width();
        if (auto* label = modal->findChild<QLabel*>(QStringLiteral("label_message")))
            text = label->text().toStdString();
        modal->findChild<QPushButton*>(QStringLiteral("btn_disconnect"))->click();
    });
    // As a session's connect thread asks; the prompt may open while it waits.
    EXPECT_THROW(testsupport::OffGui([&] { window_->Service()->GetServiceToken(&computer, info); }),
                 std::string);
    ASSERT_TRUE(WaitFor([&] { return *ran; }, testsupport::kWaitLimitMs));
    ASSERT_TRUE(WaitFor([&] { return !cloud_->LogOf(kApi + "/force_disconn_qxc").empty(); }));
    EXPECT_EQ(title, "Cannot Connect");
    EXPECT_EQ(width, 500);
    EXPECT_EQ(text, "Sessions are held by others");
    const QJsonObject sent = cloud_->LogOf(kApi + "/force_disconn_qxc").front();
    const std::string form = cloudtest::FormValue(sent, "qxc_dev_uuid");
    const std::string query = cloudtest::QueryValue(sent, "qxc_dev_uuid");
    EXPECT_TRUE(form == "C-B" || query == "C-B") << form << " " << query;
    EXPECT_NE(LogText().find("Earliest qxc_dev_uuid: C-B, start_time: 2026-03-01 10:00:00"),
              std::string::npos);
}

TEST_F(ConnectParts, OkOrClosingThePromptSendsNothing) {
    Hostline();
    MakeWindow();
    SignIn();
    const QJsonObject data = QJsonDocument::fromJson(kTwoClients).object();
    for (bool useOk : {true, false}) {
        auto ran = OnModal([useOk](QWidget* modal) {
            if (useOk)
                modal->findChild<QPushButton*>(QStringLiteral("btn_ok"))->click();
            else
                modal->close();
        });
        window_->ShowDisconnectSession("held", data);
        EXPECT_TRUE(*ran);
    }
    Pump(300);
    EXPECT_TRUE(cloud_->LogOf(kApi + "/force_disconn_qxc").empty());
    // Nothing was chosen: a force-disconnect now names no client.
    testsupport::OffGui([&] { return window_->Service()->ForceDisconnectQxc(); });
    ASSERT_EQ(cloud_->LogOf(kApi + "/force_disconn_qxc").size(), 1u);
    EXPECT_EQ(cloudtest::FormValue(cloud_->LogOf(kApi + "/force_disconn_qxc").front(),
                                   "qxc_dev_uuid"),
              "<none>");
}

TEST_F(ConnectParts, NoReadableTimeSendsTheRequestWithoutAClient) {
    Hostline();
    MakeWindow();
    SignIn();
    const QJsonObject data = QJsonDocument::fromJson(
        R"({"clients_with_sessions":[{"qxc_dev_uuid":"C-A","sessions":[{"start_time":5}]}]})")
                                 .object();
    OnModal([](QWidget* modal) {
        modal->findChild<QPushButton*>(QStringLiteral("btn_disconnect"))->click();
    });
    window_->ShowDisconnectSession("held", data);
    ASSERT_TRUE(WaitFor([&] { return !cloud_->LogOf(kApi + "/force_disconn_qxc").empty(); }));
    const QJsonObject sent = cloud_->LogOf(kApi + "/force_disconn_qxc").front();
    EXPECT_EQ(cloudtest::FormValue(sent, "qxc_dev_uuid"), "<none>");
    EXPECT_EQ(cloudtest::QueryValue(sent, "qxc_dev_uuid"), "<none>");
}

TEST_F(ConnectParts, AFailedDisconnectDoesNotEndItsClientAtALaterPrompt) {
    Hostline();
    MakeWindow();
    SignIn();
    const std::string path = kApi + "/force_disconn_qxc";
    // The first prompt chooses C-B; the service fails the request.
    cloud_->Queue({"POST", path, 500, R"({"result":50000,"messages":["Try later"]})"});
    OnModal([](QWidget* modal) {
        modal->findChild<QPushButton*>(QStringLiteral("btn_disconnect"))->click();
    });
    window_->ShowDisconnectSession("held", QJsonDocument::fromJson(kTwoClients).object());
    ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(path).size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return ErrorTexts().find("Try later") != std::string::npos; }))
        << ErrorTexts();
    // A later prompt, for another computer, names no client it can choose:
    // its request must not end C-B.
    OnModal([](QWidget* modal) {
        modal->findChild<QPushButton*>(QStringLiteral("btn_disconnect"))->click();
    });
    window_->ShowDisconnectSession(
        "held", QJsonDocument::fromJson(R"({"clients_with_sessions":[]})").object());
    ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(path).size() == 2; }));
    const QJsonObject sent = cloud_->LogOf(path)[1];
    EXPECT_EQ(cloudtest::FormValue(sent, "qxc_dev_uuid"), "<none>");
    EXPECT_EQ(cloudtest::QueryValue(sent, "qxc_dev_uuid"), "<none>");
    for (ErrorDialog* box : ErrorBoxes())
        box->close();
}

// ---- USB manager ----

TEST_F(ConnectParts, UsbManagerFollowsTheServiceUnit) {
    UseFakeBin();
    const std::string args = work_ + "/systemctl-args";
    const std::string unitState = work_ + "/systemctl-output";
    // Named before any window exists; the test then writes the file.
    setenv("FAKE_ARGS_FILE", args.c_str(), 1);
    setenv("FAKE_OUTPUT_FILE", unitState.c_str(), 1);
    for (bool hostline : {false, true}) {
        SCOPED_TRACE(hostline ? "self-hosted" : "cloud");
        if (hostline)
            Hostline();
        else
            Cloud();
        MakeWindow();
        std::shared_ptr<RemoteUSBMgr> manager = window_->UsbManager();
        ASSERT_TRUE(manager);
        settings()->SetValue(QStringLiteral("StubPort"), 9457);
        // As a new session window runs it: on a worker (systemctl runs, and
        // a stop waits for the manager's thread).
        const auto start = [this] {
            return testsupport::OffGui([this] { return window_->StartRemoteUSBMgr(); });
        };

        WriteFile(unitState, "active");
        EXPECT_TRUE(start());
        EXPECT_TRUE(manager->isRunning());
        EXPECT_EQ(ReadFile(args), std::string("is-active\n") +
                                      (hostline ? "QXUsbOp.service" : "QXUsb.service") + "\n");
        // A second session window leaves the running thread alone.
        EXPECT_TRUE(start());
        EXPECT_TRUE(manager->isRunning());

        // The unit went inactive: the next window stops the manager.
        WriteFile(unitState, "inactive");
        EXPECT_FALSE(start());
        EXPECT_FALSE(manager->isRunning());

        WriteFile(unitState, "active");
        for (int port : {0, 70000}) {
            settings()->SetValue(QStringLiteral("StubPort"), port);
            EXPECT_FALSE(start()) << port;
            EXPECT_FALSE(manager->isRunning()) << port;
        }
        // The window lets go of the manager last, as in the program.
        manager.reset();
        window_.reset();
    }
}

// A new session window's service check runs systemctl and waits for it:
// the GUI thread goes on while that call is held, and the manager starts
// once it answers.
TEST_F(ConnectParts, ASessionWindowsUsbServiceCheckLeavesTheGuiThread) {
    UseFakeBin();
    const std::string state = work_ + "/systemctl";
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    WriteFile(state + "/QXUsb.service.active", "active");
    WriteFile(state + "/is-active.hold", "");
    setenv("FAKE_SYSTEMCTL_STATE", state.c_str(), 1);
    Cloud();
    MakeWindow();
    std::shared_ptr<RemoteUSBMgr> manager = window_->UsbManager();
    ASSERT_TRUE(manager);
    settings()->SetValue(QStringLiteral("StubPort"), 9457);

    window_->StartRemoteUSBMgrForWindow();
    // Back on the GUI thread while systemctl is still held.
    EXPECT_TRUE(WaitFor([&] { return access((state + "/is-active.held").c_str(), F_OK) == 0; }));
    EXPECT_FALSE(manager->isRunning());
    ASSERT_EQ(unlink((state + "/is-active.hold").c_str()), 0);
    EXPECT_TRUE(WaitFor([&] { return manager->isRunning(); }));
    // The window lets go of the manager last, as in the program.
    manager.reset();
    window_.reset();
}

TEST_F(ConnectParts, UnregisteringAnExpiredSessionTouchesNothing) {
    MakeWindow();
    std::weak_ptr<Session> gone;
    window_->UnRegisterRemoteUSBListener("D-1", gone);
    window_->UnRegisterRemoteUSBListener("", gone);
    window_->RegisterRemoteUSBListener("D-1", gone);
    EXPECT_TRUE(window_->UsbManager());
}

// ---- Printing ----

class Printing : public ConnectParts {
protected:
    void SetUp() override {
        ConnectParts::SetUp();
        UseFakeBin();
        setenv("FAKE_EVINCE_FILE", (work_ + "/evince-args").c_str(), 1);
        setenv("FAKE_EVINCE_PIDS", (work_ + "/viewers").c_str(), 1);
        setenv("FAKE_XDOTOOL_FILE", (work_ + "/xdotool-args").c_str(), 1);
        setenv("FAKE_XDOTOOL_SLEEP_FILE", (work_ + "/xdotool-sleep").c_str(), 1);
        // The window asks the test's answer when the test gave one, else
        // libxdo's.
        clocks_.activeWindowPid = [this]() -> int64_t {
            std::function<int64_t()> answer;
            {
                std::lock_guard<std::mutex> lock(answerMutex_);
                answer = answer_;
            }
            return answer ? answer() : QXC_MainWindow::ActiveWindowPid();
        };
        MakeWindow();
    }
    // Which process owns the active window, as the window is told from now.
    void AnswerActiveWindow(std::function<int64_t()> answer) {
        std::lock_guard<std::mutex> lock(answerMutex_);
        answer_ = std::move(answer);
    }
    void TearDown() override {
        for (pid_t pid : ViewerPids())
            viewers_.push_back(pid);
        ConnectParts::TearDown();
    }

private:
    std::mutex answerMutex_;
    std::function<int64_t()> answer_;
};

TEST_F(Printing, ActiveViewerGetsTheShortcutAndThePathStaysOneArgument) {
    const std::string folder = work_ + "/job folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/print $(touch " + work_ + "/ran) job.pdf";
    // The answer is "the viewer's window is active".
    AnswerActiveWindow([this]() -> int64_t {
        const std::vector<pid_t> pids = ViewerPids();
        return pids.empty() ? 0 : pids.back();
    });
    window_->OpenPrintDialog_slot(path);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(work_ + "/xdotool-args") == "key\nctrl+p\n--\n"; }));
    EXPECT_EQ(ReadFile(work_ + "/evince-args"), path + "\n--\n");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(work_ + "/ran")));

    // A second job opens a second viewer and gets its own shortcut.
    window_->OpenPrintDialog_slot(path);
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(work_ + "/xdotool-args") == "key\nctrl+p\n--\nkey\nctrl+p\n--\n";
    }));
    EXPECT_EQ(ViewerPids().size(), 2u);
}

TEST_F(Printing, InactiveViewerGetsNothing) {
    // Asked once per job, after the viewer started; the answers are "some
    // other window" and "no window".
    std::vector<int64_t> answers{getpid(), 0};
    size_t asked = 0;
    AnswerActiveWindow([&]() -> int64_t {
        return asked < answers.size() ? answers[asked++] : 0;
    });
    window_->OpenPrintDialog_slot(work_ + "/a.pdf");
    window_->OpenPrintDialog_slot(work_ + "/b.pdf");
    ASSERT_TRUE(WaitFor([&] { return asked == 2; }));
    EXPECT_EQ(ViewerPids().size(), 2u);
    EXPECT_TRUE(WaitFor([&] { return window_->Workers().Running() == 0; }));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(work_ + "/xdotool-args")));
}

TEST_F(Printing, RealXdoWithoutWindowManagerSendsNothing) {
    // Xvfb has no window manager, so no window is the active one; the probe
    // only counts the real question.
    int asked = 0;
    AnswerActiveWindow([&]() -> int64_t {
        ++asked;
        return QXC_MainWindow::ActiveWindowPid();
    });
    window_->OpenPrintDialog_slot(work_ + "/a.pdf");
    ASSERT_TRUE(WaitFor([&] { return asked == 1; }));
    EXPECT_EQ(ViewerPids().size(), 1u);
    EXPECT_TRUE(WaitFor([&] { return window_->Workers().Running() == 0; }));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(work_ + "/xdotool-args")));
}

TEST_F(Printing, MissingViewerIsLogged) {
    testsupport::TempDir empty;
    setenv("PATH", empty.path().c_str(), 1);
    window_->OpenPrintDialog_slot(work_ + "/a.pdf");
    EXPECT_TRUE(WaitFor([&] {
        return LogText().find("Failed to open print file with evince") != std::string::npos;
    }));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(work_ + "/xdotool-args")));
}

// A job as the session hands it over: a place in the ledger and a document
// in a folder of its own.
std::string NewPrintJob(const std::string& parent, const std::string& name) {
    EXPECT_TRUE(printjobs::Jobs().Reserve());
    const std::string folder = packagefiles::MakeFreshFolder(parent, name);
    EXPECT_FALSE(folder.empty());
    const std::string path = folder + "/doc.pdf";
    std::ofstream(path) << "%PDF";
    printjobs::Jobs().Register(path);
    return path;
}

TEST_F(Printing, AJobEndsWithItsViewerAndTakesItsDocumentAlong) {
    AnswerActiveWindow([]() -> int64_t { return 0; });
    const std::string first = NewPrintJob(work_, "one");
    const std::string second = NewPrintJob(work_, "two");
    EXPECT_EQ(printjobs::Jobs().Waiting(), 2u);
    // One viewer at a time, so the first pid listed is the first job's
    // viewer (two starts at once may list in either order).
    window_->OpenPrintDialog_slot(first);
    ASSERT_TRUE(WaitFor([&] { return ViewerPids().size() == 1; }));
    window_->OpenPrintDialog_slot(second);
    ASSERT_TRUE(WaitFor([&] { return ViewerPids().size() == 2; }));

    // The user closes the first viewer: its document and folder go, the
    // other job stays.
    kill(ViewerPids().front(), SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return printjobs::Jobs().Waiting() == 1; }));
    struct stat st {};
    EXPECT_NE(stat(first.c_str(), &st), 0);
    EXPECT_NE(stat(QFileInfo(QString::fromStdString(first)).path().toLocal8Bit().constData(), &st),
              0);
    EXPECT_EQ(stat(second.c_str(), &st), 0);

    // A viewer that cannot start ends its job as well.
    testsupport::TempDir empty;
    setenv("PATH", empty.path().c_str(), 1);
    const std::string third = NewPrintJob(work_, "three");
    window_->OpenPrintDialog_slot(third);
    ASSERT_TRUE(WaitFor([&] { return printjobs::Jobs().Waiting() == 1; }));
    EXPECT_NE(stat(third.c_str(), &st), 0);

    kill(ViewerPids().back(), SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return printjobs::Jobs().Waiting() == 0; }));
    EXPECT_NE(stat(second.c_str(), &st), 0);
}

TEST_F(Printing, TheGuiThreadNeverWaitsForTheViewerOrTheShortcut) {
    // The desktop takes three seconds to take the shortcut, and three jobs
    // arrive at once.
    // Written to a file: the window's threads are running, and the
    // environment is not changed under them.
    WriteFile(work_ + "/xdotool-sleep", "3");
    AnswerActiveWindow([this]() -> int64_t {
        const std::vector<pid_t> pids = ViewerPids();
        return pids.empty() ? 0 : pids.back();
    });
    testsupport::GuiHeartbeat heartbeat;
    for (int i = 0; i < 3; ++i)
        window_->OpenPrintDialog_slot(work_ + "/job" + std::to_string(i) + ".pdf");
    ASSERT_TRUE(WaitFor([&] { return ViewerPids().size() == 3; }));
    // The newest viewer is the active window: its shortcut runs for three
    // seconds, and the GUI thread goes on beating meanwhile.
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(work_ + "/xdotool-args").empty(); }));
    ASSERT_TRUE(WaitFor([&] { return window_->Workers().Running() == 0; }));
    EXPECT_LT(heartbeat.LongestGapMs(), testsupport::kStallLimitMs) << heartbeat.LongestGapText();
}

// ---- Session-end notices ----

TEST_F(ConnectParts, FileTransferNoticesCarryTheUuid) {
    MakeWindow();
    std::vector<std::string> stop;
    std::vector<std::string> close;
    QObject::connect(window_.get(), &QXC_MainWindow::DisconnectSignal,
                     [&](std::string uuid) { stop.push_back(uuid); });
    QObject::connect(window_.get(), &QXC_MainWindow::CloseFTCSignal,
                     [&](std::string uuid) { close.push_back(uuid); });
    QMetaObject::invokeMethod(window_.get(), "StopFTC_slot", Qt::QueuedConnection,
                              Q_ARG(std::string, std::string("D-1")));
    QMetaObject::invokeMethod(window_.get(), "CloseFTC_slot", Qt::QueuedConnection,
                              Q_ARG(std::string, std::string("D-2")));
    ASSERT_TRUE(WaitFor([&] { return stop.size() == 1 && close.size() == 1; }));
    EXPECT_EQ(stop.front(), "D-1");
    EXPECT_EQ(close.front(), "D-2");
}

TEST_F(ConnectParts, SessionLogIsSentAndAFailureShown) {
    Hostline();
    MakeWindow();
    SignIn();
    // The session's ending calls it, off the GUI thread.
    testsupport::OffGui([&] { window_->UpdateSessionLog(); });
    EXPECT_FALSE(cloud_->LogOf(kApi + "/session").empty());
    cloud_->Queue({"POST", kApi + "/session", 200,
                   R"({"result":40400,"messages":["No such session"]})"});
    testsupport::OffGui([&] { window_->UpdateSessionLog(); });
    ASSERT_TRUE(WaitFor([&] { return !ErrorBoxes().empty(); }));
    EXPECT_NE(ErrorTexts().find("No such session"), std::string::npos);
    EXPECT_NE(LogText().find("UpdateSessionLog error: No such session"), std::string::npos);
}

// ---- Saved credentials at sign-out ----

namespace {
const char* const kAccountKeys[] = {"oSDomain", "osAcct", "osPwd", "osSaveCredentials",
                                    "SecurityCode", "saveSecurityCode"};
}

TEST_F(ConnectParts, SavedCredentialsTable) {
    Hostline();
    struct Row {
        bool keepPassword;
        const char* authM;
        bool keepLoginData;
        bool keepLoginSetting;
        bool passwordKept;
        bool boxTicked;
    };
    const Row rows[] = {
        {false, "E1", false, false, false, false}, {false, "E1", true, false, false, false},
        {false, "E1", false, true, false, false},  {false, "E1", true, true, false, true},
        {true, "E1", false, false, true, true},    {true, "E3", false, false, false, false},
        {true, "E3", true, true, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("keep=") + (row.keepPassword ? "1" : "0") + " " + row.authM +
                     " data=" + (row.keepLoginData ? "1" : "0") +
                     " setting=" + (row.keepLoginSetting ? "1" : "0"));
        LinkWindow& w = MakeLinkWindow();
        w.Service()->SetAccountName(QStringLiteral("me@example.com"));
        auto s = settings();
        for (const char* key : kAccountKeys) {
            for (const char* account : {"me@example.com", "other@example.com"}) {
                s->SetValue(UserSettings::ComputerKey(QString::fromLatin1(account),
                                                      QString::fromLatin1(key),
                                                      QStringLiteral("D-1")),
                            QStringLiteral("v"));
            }
        }
        // The fields' own handlers react to typing; the saved state is set
        // after them.
        ui().lineEdit_password->setText(QStringLiteral("pw"));
        ui().lineEdit_password_RAZUV->setText(QStringLiteral("pw"));
        w.CurrentKeepLoginBox()->setChecked(true);
        s->SetValue(QStringLiteral("PC"), QStringLiteral("cipher"));
        s->SetValue(QStringLiteral("KeepLogin"), row.keepLoginSetting);
        auto data = GetClientData().lock();
        data->SetKeepLogin(row.keepLoginData);
        data->SetUriParam("auth_m", row.authM);
        data->SetUriParam("uuid", "D-1");

        w.ClearSavedCredentials(row.keepPassword);

        EXPECT_EQ(s->Contains(QStringLiteral("PC")), row.passwordKept);
        EXPECT_EQ(ui().lineEdit_password->text().isEmpty(), !row.passwordKept);
        EXPECT_EQ(ui().lineEdit_password_RAZUV->text().isEmpty(), !row.passwordKept);
        EXPECT_EQ(w.CurrentKeepLoginBox()->isChecked(), row.boxTicked);
        EXPECT_TRUE(data->GetUriParams().empty());
        s->Sync();
        const QString ini = QString::fromStdString(ReadFile(SettingsPath()));
        for (const char* key : kAccountKeys) {
            EXPECT_FALSE(s->Contains(UserSettings::ComputerKey(QStringLiteral("me@example.com"),
                                                               QString::fromLatin1(key),
                                                               QStringLiteral("D-1"))))
                << key;
            EXPECT_TRUE(s->Contains(UserSettings::ComputerKey(
                QStringLiteral("other@example.com"), QString::fromLatin1(key),
                QStringLiteral("D-1"))))
                << key;
        }
        window_.reset();
    }
}

TEST_F(ConnectParts, LogOutRemovesTheSavedCredentials) {
    Hostline();
    MakeWindow();
    SignIn();
    auto s = settings();
    const QString account = window_->Service()->AccountName();
    for (const char* key : kAccountKeys)
        s->SetValue(UserSettings::ComputerKey(account, QString::fromLatin1(key),
                                              QStringLiteral("D-1")),
                    QStringLiteral("v"));
    s->SetValue(QStringLiteral("PC"), QStringLiteral("cipher"));
    GetClientData().lock()->SetUriParam("auth_m", "E1");
    ui().action_Log_out->trigger();
    ASSERT_TRUE(WaitFor([&] { return !window_->IsSignedIn(); }, testsupport::kWaitLimitMs));
    EXPECT_FALSE(s->Contains(QStringLiteral("PC")));
    for (const char* key : kAccountKeys)
        EXPECT_FALSE(s->Contains(UserSettings::ComputerKey(account, QString::fromLatin1(key),
                                                           QStringLiteral("D-1"))))
            << key;
    EXPECT_TRUE(GetClientData().lock()->GetUriParams().empty());
}
