// The main window's housekeeping: the policy timer, the start-up and menu
// update checks, the held updater, closing child dialogs at sign-out, the
// About box; and the attended-support page's controls.
#include <QClipboard>
#include <QDir>
#include <QProgressDialog>
#include <sys/stat.h>

#include <sstream>
#include <QGuiApplication>
#include <QMessageBox>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QToolButton>
#include <QTreeView>

#include "MainWindowTestSupport.h"
#include "NotesDialogs.h"
#include "PrivateDisplay.h"
#include "ServiceTokens.h"
#include "GuiHeartbeat.h"
#include "WidgetChecks.h"
#include "common/AppDir.h"
#include "constants/MainWindowConstants.h"
#include "constants/ServiceHosts.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "dialogs/OptionDialog.h"
#include "cloud/NotesDialog.h"
#include "dialogs/SettingWindow.h"
#include "TestSupport.h"
#include "Wait.h"

using namespace mwtest;

namespace {

// How many child processes of this program run `name`.
int ChildrenNamed(const std::string& name) {
    int count = 0;
    const QString self = QStringLiteral("/proc/%1/task").arg(::getpid());
    for (const QString& task : QDir(self).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const std::string children =
            testsupport::ReadFile((self + "/" + task + "/children").toStdString());
        std::istringstream in(children);
        for (std::string pid; in >> pid;)
            if (testsupport::ReadFile("/proc/" + pid + "/comm") == name + "\n")
                ++count;
    }
    return count;
}

uint64_t CurrentHour() {
    return static_cast<uint64_t>(QDateTime::currentSecsSinceEpoch()) / 3600;
}

class Housekeeping : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        GetClientData().lock()->ClearUriParams();
        Cloud();
        // The constructor's own check stays quiet.
        SetSetting("LastCheckUpdate", QVariant::fromValue<qulonglong>(CurrentHour()));
    }
    size_t UpdateChecks() { return cloud_->LogOf(kApi + "/check_update").size(); }
    void QueueCheckReply(const std::string& body) {
        cloud_->Queue({"GET", kApi + "/check_update", 200, body});
    }
};

TEST_F(Housekeeping, PolicyTimerKeepsOneConnectionOverRepeatedStarts) {
    clocks_.policyIntervalMs = 100;
    MakeWindow();
    // Only the ticks are counted here, not the requests they lead to.
    QObject::disconnect(window_.get(), &QXC_MainWindow::policyQxcSignal, window_.get(),
                        &QXC_MainWindow::PolicyQxc);
    // A second request of one tick comes before anything the first one
    // queued has run; the next tick's comes after.
    struct Ticks {
        bool inTick = false;
        int doubled = 0;
        QElapsedTimer clock;
        std::vector<qint64> at;
    };
    auto ticks = std::make_shared<Ticks>();
    ticks->clock.start();
    QObject::connect(window_.get(), &QXC_MainWindow::policyQxcSignal, window_.get(), [ticks, this] {
        if (ticks->inTick)
            ++ticks->doubled;
        ticks->inTick = true;
        ticks->at.push_back(ticks->clock.elapsed());
        QMetaObject::invokeMethod(window_.get(), [ticks] { ticks->inTick = false; },
                                  Qt::QueuedConnection);
    });
    // Two sign-ins start the timer twice: still one request per tick.
    window_->StartUpdatePolicyTimer_slot();
    window_->StartUpdatePolicyTimer_slot();
    ASSERT_TRUE(WaitFor([&] { return ticks->at.size() >= 3; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(ticks->doubled, 0);
    // At the injected interval, which a coarse timer may fire up to 5 %
    // early, tick after tick. Counted from before the timer started, as a
    // tick the machine delayed may be followed by one on time: only a
    // shorter interval than the injected one brings a tick before its place.
    for (size_t i = 0; i < ticks->at.size(); ++i)
        EXPECT_GE(ticks->at[i], static_cast<qint64>(90 * (i + 1))) << i;
}

TEST_F(Housekeeping, StartUpCheckFollowsTheStoredHour) {
    const uint64_t now = 500000;
    struct Case {
        const char* name;
        std::optional<uint64_t> stored;
        bool hostline;
        bool checks;
    };
    const std::vector<Case> cases = {
        {"never checked", std::nullopt, false, true},
        {"191 hours ago", now - 191, false, false},
        {"192 hours ago", now - 192, false, true},
        {"in the future", now + 5, false, false},
        {"self-hosted, never checked", std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hostline)
            Hostline();
        else
            Cloud();
        // Nothing due while the window starts: its own check stays out.
        SetSetting("LastCheckUpdate", QVariant::fromValue<qulonglong>(now));
        clocks_.hours = [now] { return now; };
        MakeWindow();
        if (c.stored)
            SetSetting("LastCheckUpdate", QVariant::fromValue<qulonglong>(*c.stored));
        else
            settings()->Remove(QStringLiteral("LastCheckUpdate"));
        // No "data": the reply stores nothing of its own.
        QueueCheckReply(R"({"result":20200})");
        const size_t before = UpdateChecks();
        window_->CheckAutoUpdate();
        if (c.checks) {
            EXPECT_EQ(Setting("LastCheckUpdate").toULongLong(), now - 168);
            ASSERT_TRUE(WaitFor([&] { return UpdateChecks() == before + 1; }, testsupport::kWaitLimitMs)) << LogText();
        } else {
            Pump(300);
            EXPECT_EQ(UpdateChecks(), before);
            if (c.stored)
                EXPECT_EQ(Setting("LastCheckUpdate").toULongLong(), *c.stored);
            else
                EXPECT_FALSE(HasSetting("LastCheckUpdate"));
        }
        window_.reset();
        cloud_->Reset();
    }
}

TEST_F(Housekeeping, AFailedStartUpCheckIsTriedADayLater) {
    Cloud();
    uint64_t now = 500000;
    clocks_.hours = [&now] { return now; };
    // Nothing due while the window starts: its own check stays out.
    SetSetting("LastCheckUpdate", QVariant::fromValue<qulonglong>(now));
    MakeWindow();
    settings()->Remove(QStringLiteral("LastCheckUpdate"));
    cloud_->Queue({"GET", kApi + "/check_update", 500, R"({"result":50000})"});
    size_t before = UpdateChecks();
    window_->CheckAutoUpdate();
    ASSERT_TRUE(WaitFor([&] { return UpdateChecks() == before + 1; }, testsupport::kWaitLimitMs))
        << LogText();
    const QVariant stored = Setting("LastCheckUpdate");
    // 23 hours later the check is not due yet: nothing starts, nothing is
    // written.
    now += 23;
    window_->CheckAutoUpdate();
    EXPECT_EQ(Setting("LastCheckUpdate"), stored);
    // A day after the failure it is tried again.
    now += 1;
    QueueCheckReply(R"({"result":20200})");
    before = UpdateChecks();
    window_->CheckAutoUpdate();
    EXPECT_NE(Setting("LastCheckUpdate"), stored);
    ASSERT_TRUE(WaitFor([&] { return UpdateChecks() == before + 1; }, testsupport::kWaitLimitMs))
        << LogText();
    window_.reset();
}

TEST_F(Housekeeping, MenuCheckResolvesTheRegionFirstAndShowsErrors) {
    MakeWindow();
    QueueCheckReply(R"({"result":40416})");
    window_->OnCheckForUpdateTriggered();
    ASSERT_TRUE(WaitFor([&] { return !ErrorBoxes().empty(); }, testsupport::kWaitLimitMs)) << LogText();
    std::vector<std::string> paths;
    for (const QJsonObject& e : cloud_->Log())
        paths.push_back(e.value("path").toString().toStdString());
    const auto check = std::find(paths.begin(), paths.end(), kApi + "/check_update");
    ASSERT_NE(check, paths.end());
    const auto regions = std::find_if(paths.begin(), paths.end(), [](const std::string& p) {
        return p.find("/api/v1/regions") != std::string::npos;
    });
    EXPECT_LT(regions - paths.begin(), check - paths.begin());
}

TEST_F(Housekeeping, NewUpdateReplyReplacesTheHeldUpdater) {
    // The self-hosted edition takes its notes from the manifest: each
    // updater puts its offer up at once, and its offer goes with it.
    Hostline();
    MakeWindow();
    const QJsonObject newer{{"version", "3.9.0.0"}, {"notes_html", "<p>Notes</p>"}};
    window_->AutoUpdate_slot(newer);
    ASSERT_TRUE(WaitFor([&] { return notestest::NewNotes() != nullptr; }));
    QPointer<NotesDialog> first = notestest::NewNotes();
    window_->AutoUpdate_slot(newer);
    WaitFor([&] { return first.isNull(); }, testsupport::kWaitLimitMs);
    EXPECT_TRUE(first.isNull());
    // The new updater is held: its offer is up.
    EXPECT_TRUE(WaitFor([&] { return notestest::ShownNotes().size() == 1; }));
}

// "Check for Update" while the offered package is still on its way: the
// updater that was downloading goes with its download (its curl ended), and
// nothing of it acts afterwards: no box about a download it never finished.
TEST_F(Housekeeping, ANewUpdateReplyDuringADownloadEndsTheOldOne) {
    testsupport::TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.path()));
    // The self-hosted edition takes its notes from the manifest: the offer
    // is up at once.
    Hostline();
    MakeWindow();
    cloudtest::QueuedReply slow;
    slow.method = "GET";
    slow.path = "/dl/pkg.tar.gz";
    slow.body = "not an archive";
    slow.binary = true;
    // Held while the offer is replaced: a download that ended first on a
    // slow machine would leave a box about its failure.
    slow.hold = "download";
    cloud_->Queue(slow);
    window_->AutoUpdate_slot(
        QJsonObject{{"version", "3.9.0.0"},
                    {"url", QString::fromStdString(cloud_->Url("/dl/pkg.tar.gz", "localhost"))},
                    {"sha1", "00"},
                    {"notes_html", "<p>Notes</p>"}});
    ASSERT_TRUE(WaitFor([&] { return notestest::NewNotes() != nullptr; }));
    QPointer<NotesDialog> notes = notestest::NewNotes();
    // Once the download shows its progress, the next reply arrives.
    QPointer<QProgressDialog> progress;
    bool replaced = false;
    QTimer replace;
    QObject::connect(&replace, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<QProgressDialog*>(w); p && p->isVisible()) {
                replace.stop();
                progress = p;
                window_->AutoUpdate_slot(QJsonObject{{"version", "3.8.0.0"}});
                replaced = true;
                return;
            }
    });
    replace.start(10);
    notestest::UpdateButton(notes)->click();
    // The old updater went with the download it held: its progress is gone
    // while the download's reply is still held.
    ASSERT_TRUE(WaitFor([&] { return replaced && progress.isNull(); })) << ErrorTexts();
    ASSERT_TRUE(WaitFor([&] {
        return ErrorTexts().find("There are no updates available at this time.") != std::string::npos;
    }));
    ASSERT_TRUE(WaitFor([] { return ChildrenNamed("curl") == 0; }));
    Pump(50);
    EXPECT_EQ(ErrorTexts(), "There are no updates available at this time.\n");
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<QProgressDialog*>(w)) {
            EXPECT_FALSE(p->isVisible());
        }
    window_.reset();
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
}

TEST_F(Housekeeping, SignOutClosesDialogsButNotErrorBoxes) {
    MakeWindow();
    auto* options = new OptionDialog(window_.get(), window_->Service(), window_.get());
    QxsInstanceInfo computer;
    computer.dev_uuid = "D-SET";
    computer.name = "Settings PC";
    QPointer<SettingWindow> settingsWindow = new SettingWindow(&computer, window_.get(), window_->Service());
    auto* error = new ErrorDialog(window_.get());
    for (QWidget* w : std::initializer_list<QWidget*>{options, settingsWindow.data(), error})
        w->show();
    window_->Logout(false);
    EXPECT_FALSE(options->isVisible());
    EXPECT_TRUE(settingsWindow.isNull() || !settingsWindow->isVisible());
    EXPECT_TRUE(error->isVisible());
    // The settings window is freed, not only hidden.
    EXPECT_TRUE(WaitFor([&] { return settingsWindow.isNull(); }, testsupport::kWaitLimitMs));
}

// A settings window's request still in flight: signing out closes the
// window without waiting for it, and quitting waits for it (serving events)
// before the service it uses goes.
TEST_F(Housekeeping, SignOutAndQuitWithASlowSettingsRequestNeverStallTheGuiThread) {
    // The self-hosted edition: the service's address is known before any
    // sign-in.
    Hostline();
    MakeWindow();
    HandAccessToken(*window_->Service(), "AT-X");
    const std::string path = kApi + "/servers/D-SLOW";
    cloudtest::QueuedReply slow;
    slow.method = "GET";
    slow.path = path;
    slow.body = R"({"result":20200,"data":{"info":{"name":"Slow PC"}}})";
    slow.delay = 3;
    cloud_->Queue(slow);
    QxsInstanceInfo computer;
    computer.dev_uuid = "D-SLOW";
    computer.name = "Slow PC";
    QPointer<SettingWindow> settings =
        new SettingWindow(&computer, window_.get(), window_->Service());
    settings->show();
    ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(path).size() == 1; }, testsupport::kWaitLimitMs));

    testsupport::GuiHeartbeat beat;
    window_->Logout(false);
    Pump(100);
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    ASSERT_FALSE(settings.isNull());
    EXPECT_FALSE(settings->isVisible());

    window_.reset();
    EXPECT_TRUE(settings.isNull());
}

// After a sign-in the policy request follows the list request and the
// service answers it in its own time: neither wait is the GUI thread's.
TEST_F(Housekeeping, ASlowPolicyReplyNeverStallsTheGuiThread) {
    // The self-hosted edition: the service's address is known before any
    // sign-in.
    Hostline();
    MakeWindow();
    HandAccessToken(*window_->Service(), "AT-X");
    cloudtest::QueuedReply slow;
    slow.method = "PUT";
    slow.path = kApi + "/policy_qxc";
    slow.body = R"({"result":20200,"data":{"policy":{"slow_marker":1}}})";
    slow.delay = 2;
    cloud_->Queue(slow);
    testsupport::GuiHeartbeat beat;
    emit window_->policyQxcSignal();
    ASSERT_TRUE(WaitFor(
        [] { return GetClientData().lock()->GetPolicyInfo()->Policy().contains("slow_marker"); },
        testsupport::kWaitLimitMs));
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    EXPECT_EQ(cloud_->LogOf(kApi + "/policy_qxc").size(), 1u);
}

// Before the first sign-in no region is known: the box says nothing of it
// rather than naming an empty one.
TEST_F(Housekeeping, AboutBoxBeforeAnyRegionIsKnown) {
    Cloud();
    SetSetting("LastCheckUpdate", QVariant::fromValue<qulonglong>(CurrentHour()));
    MakeWindow();
    window_->OnAboutTriggered();
    QLabel* label = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        label = window_->findChild<QLabel*>(QStringLiteral("label_about"));
        return label != nullptr;
    }));
    EXPECT_TRUE(label->text().startsWith("Version 3.8.0.0 <br><br>")) << label->text().toStdString();
    EXPECT_FALSE(label->text().contains("Service region")) << label->text().toStdString();
}

TEST_F(Housekeeping, AboutBoxTextAndLink) {
    for (bool hostline : {false, true}) {
        SCOPED_TRACE(hostline ? "self-hosted" : "cloud");
        hostline ? Hostline() : Cloud();
        SetSetting("LastCheckUpdate", QVariant::fromValue<qulonglong>(CurrentHour()));
        SetSetting("CloudRegion", QStringLiteral("EU"));
        MakeWindow();
        window_->OnAboutTriggered();
        QLabel* label = nullptr;
        ASSERT_TRUE(WaitFor([&] {
            label = window_->findChild<QLabel*>(QStringLiteral("label_about"));
            return label != nullptr;
        }));
        const QString ack = QString::fromStdString(GetAppDir()) +
                            QStringLiteral("/linuxqxc_ack_v3740_20250207.txt");
        const QString region = hostline ? QString() : QStringLiteral("(Service region: EU)");
        EXPECT_EQ(label->text(),
                  QStringLiteral("Version 3.8.0.0 %1<br><br><a href=\"%2\">Acknowledgments</a> "
                                 "<br><br>%3")
                      .arg(region, ack.toHtmlEscaped(),
                           kCopyrightLine.arg(QDate::currentDate().year())));
        auto* box = qobject_cast<QMessageBox*>(label->parentWidget());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), "About");
        EXPECT_FALSE(box->isModal());
        // The box shows its logo and the whole text beside it.
        EXPECT_FALSE(box->iconPixmap().isNull());
        ASSERT_TRUE(WaitFor([&] { return box->isVisible() && label->isVisible(); }));
        widgetchecks::SaveShot(box, hostline ? QStringLiteral("about_selfhosted")
                                             : QStringLiteral("about_cloud"));
        EXPECT_GE(box->width(), 400);
        EXPECT_EQ(widgetchecks::Report(box), std::string());

        // The link goes to xdg-open whole, as one argument.
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QByteArray::fromStdString(testsupport::SourceDir() + "/tests/fakebin:") + path);
        const std::string log = testsupport::TempDir().path() + "-xdg.log";
        setenv("FAKE_XDG_OPEN_LOG", log.c_str(), 1);
        const QString link = QStringLiteral("/tmp/a folder/ack file.txt");
        emit label->linkActivated(link);
        ASSERT_TRUE(WaitFor([&] { return testsupport::FileExists(log); }, testsupport::kWaitLimitMs));
        WaitFor([&] { return testsupport::ReadFile(log).find("ack file") != std::string::npos; });
        EXPECT_EQ(testsupport::ReadFile(log), "1\n/tmp/a folder/ack file.txt\n");
        unlink(log.c_str());
        unsetenv("FAKE_XDG_OPEN_LOG");
        qputenv("PATH", path);
        box->close();
        // A region name with markup in it is shown as text: still the one
        // link of the box.
        if (!hostline) {
            const QString hostile = QStringLiteral("<a href=\"file:///etc\">EU</a><img src=x>");
            SetSetting("CloudRegion", hostile);
            window_->OnAboutTriggered();
            QLabel* shown = nullptr;
            ASSERT_TRUE(WaitFor([&] {
                for (QLabel* l : window_->findChildren<QLabel*>(QStringLiteral("label_about")))
                    if (l->isVisible())
                        shown = l;
                return shown != nullptr;
            }));
            EXPECT_NE(shown->text().indexOf(hostile.toHtmlEscaped()), -1);
            EXPECT_EQ(shown->text().count(QStringLiteral("<a ")), 1);
            shown->parentWidget()->close();
        }
        window_.reset();
    }
}

// ---- Attended-support page ----

class QapPage : public MainWindowTest {
protected:
    // The link is copied to the X clipboard.
    static void SetUpTestSuite() {
        testsupport::UsePrivateDisplayForTheClipboard(QCoreApplication::instance() != nullptr);
    }
    void SetUp() override {
        MainWindowTest::SetUp();
        Cloud();
        SetSetting("LastCheckUpdate", QVariant::fromValue<qulonglong>(CurrentHour()));
        data_ = GetClientData().lock();
        data_->ClearUriParams();
        saved_login_ = data_->GetLoginInfo();
        data_->SetServiceStrings("user@example.com", "", "");
        MakeWindow();
    }
    void TearDown() override {
        // The state store outlives the test: leave it as it was found.
        data_->SetServiceStrings(saved_login_.account_name, saved_login_.account_password,
                                 saved_login_.third_text);
        data_->SetTeams("user@example.com", {});
        data_->SetTeamFeatureBits("0");
        data_->ReplacePolicy(QJsonObject());
        MainWindowTest::TearDown();
    }
    std::shared_ptr<ClientData> data_;
    LoginInfo saved_login_;
};

TEST_F(QapPage, AdministratorChoiceShowsAndStores) {
    struct Case {
        int stored;
        bool box, technician, remoteUser;
    };
    for (const Case& c : std::vector<Case>{{0, false, true, false},
                                           {1, true, true, false},
                                           {2, true, false, true},
                                           {7, false, true, false}}) {
        SCOPED_TRACE(c.stored);
        data_->SetQapConnectAsAdmin(c.stored);
        window_->LoadQapAdminChoice();
        EXPECT_EQ(ui().checkBox_adminRequired->isChecked(), c.box);
        EXPECT_EQ(ui().radioButton_technician->isChecked(), c.technician);
        EXPECT_EQ(ui().radioButton_remoteUser->isChecked(), c.remoteUser);
        EXPECT_EQ(ui().radioButton_technician->isEnabled(), c.box);
    }
    data_->SetQapConnectAsAdmin(2);
    window_->LoadQapAdminChoice();
    ui().checkBox_adminRequired->setChecked(false);
    EXPECT_EQ(data_->GetQapConnectAsAdmin(), 0);
    EXPECT_FALSE(ui().radioButton_technician->isEnabled());
    EXPECT_FALSE(ui().radioButton_remoteUser->isEnabled());
    EXPECT_TRUE(ui().radioButton_technician->isChecked());
    ui().checkBox_adminRequired->setChecked(true);
    EXPECT_EQ(data_->GetQapConnectAsAdmin(), 1);
    ui().radioButton_remoteUser->setChecked(true);
    EXPECT_EQ(data_->GetQapConnectAsAdmin(), 2);
}

TEST_F(QapPage, CopyLinkNeedsTheBackEndBitAndThePolicyItem) {
    const std::string bit92 = "10000000" + std::string(16, '0');  // bit 92 of the hex text
    struct Case {
        bool bit;
        QJsonObject policy;
        bool shown;
    };
    const QJsonObject linkOn{{"ui_control", QJsonObject{{"qap_invitation_link", true}}}};
    const QJsonObject linkOff{{"ui_control", QJsonObject{{"qap_invitation_link", false}}}};
    const QJsonObject noItem{{"ui_control", QJsonObject{}}};
    for (const Case& c : std::vector<Case>{{true, linkOn, true},
                                           {false, linkOn, false},
                                           {true, linkOff, false},
                                           {true, noItem, false}}) {
        data_->SetTeamFeatureBits(c.bit ? bit92 : "0");
        ASSERT_EQ(data_->HasFeatureBit(92), c.bit);
        data_->ReplacePolicy(c.policy);
        window_->UpdateQapPage();
        EXPECT_EQ(!ui().toolButton_CopyLink->isHidden(), c.shown);
    }
}

TEST_F(QapPage, CopiedLinkAndTheButtonStyle) {
    data_->SetTeamFeatureBits("10000000" + std::string(16, '0'));
    data_->ReplacePolicy(QJsonObject{{"ui_control", QJsonObject{{"qap_invitation_link", true}}}});
    window_->UpdateQapPage();
    const QString normal = ui().toolButton_CopyLink->styleSheet();
    window_->OnCopyLinkClicked();
    ASSERT_TRUE(WaitFor([] {
        return QGuiApplication::clipboard()->text() == ServiceHostName(ServiceHost::kQapSite);
    }));
    EXPECT_NE(ui().toolButton_CopyLink->styleSheet(), normal);
    ASSERT_TRUE(WaitFor([&] { return ui().toolButton_CopyLink->styleSheet() == normal; }, testsupport::kWaitLimitMs));
    EXPECT_FALSE(ui().toolButton_CopyLink->isHidden());

    // Self-hosted: the server with its port, 443 written out.
    window_.reset();
    Hostline();
    SetSetting("LastCheckUpdate", QVariant::fromValue<qulonglong>(CurrentHour()));
    ASSERT_TRUE(data_->SetHostlineServerUrl("https://hl.example.test:443"));
    MakeWindow();
    window_->OnCopyLinkClicked();
    EXPECT_TRUE(WaitFor([] {
        return QGuiApplication::clipboard()->text() == "https://hl.example.test:443";
    })) << QGuiApplication::clipboard()->text().toStdString();
}

TEST_F(QapPage, AvailabilityFollowsTheTeams) {
    TeamRecord support;
    support.kind = 2;
    support.name = "S";
    data_->SetTeams("user@example.com", {support});
    window_->UpdateQapAvailability();
    EXPECT_FALSE(ui().btn_qap->isHidden());
    EXPECT_TRUE(ui().action_Invite_User->isEnabled());
    EXPECT_FALSE(ui().action_Learn_More_About_Corvantis_QAP->isVisible());
    data_->SetTeams("user@example.com", {});
    window_->UpdateQapAvailability();
    EXPECT_TRUE(ui().btn_qap->isHidden());
    EXPECT_FALSE(ui().action_Connect_to_User_s_Device->isEnabled());
    EXPECT_TRUE(ui().action_Learn_More_About_Corvantis_QAP->isVisible());
}

TEST_F(QapPage, EmptyGroupsHiddenOnlyForMembers) {
    auto* model = new QStandardItemModel(window_.get());
    auto* full = new QStandardItem("Full");
    full->appendRow(new QStandardItem("PC-1"));
    model->appendRow(full);
    model->appendRow(new QStandardItem("Empty"));
    ui().treeView->setModel(model);
    for (const char* role : {"owner", "admin", "member"}) {
        SCOPED_TRACE(role);
        TeamRecord team;
        team.kind = 1;
        team.role = role;
        data_->SetTeams("user@example.com", {team});
        ui().treeView->setRowHidden(1, QModelIndex(), false);
        window_->HideEmptyGroupsForMember();
        const bool member = std::string(role) == "member";
        EXPECT_EQ(ui().treeView->isRowHidden(1, QModelIndex()), member);
        EXPECT_FALSE(ui().treeView->isRowHidden(0, QModelIndex()));
    }
    ui().treeView->setModel(nullptr);
}

}  // namespace
