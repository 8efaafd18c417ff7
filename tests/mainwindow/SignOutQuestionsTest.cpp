// Every question a signed-in user can have open, met by a forced sign-out
// that comes the real way: the push channel's "update_policy", the policy
// reply's "force_logoff", and the sign-out that follows three seconds later,
// inside the question's own event loop. Whatever the question, the sign-out
// runs to its end (the signed-out state shows), the question ends with it,
// and nothing of the windows it closes is touched afterwards (this test runs
// in the address-sanitizer build too). A row per question; rows stand for
// the questions that share their window's way of closing (the file window's
// other boxes, the settings window's other confirmations and editors).
// Questions that only a signed-out user meets (sign-in, two-step, the
// certificate, forgotten password) have no row.
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QtTest/QTest>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "MainWindowTestSupport.h"
#include "common/DeviceIdentity.h"
#include "SessionMgrDoubles.h"
#include "TestSupport.h"
#include "cloud/QxsListInfo.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "common/UserSettings.h"
#include "dialogs/OptionDialog.h"
#include "dialogs/QapInviteUserDialog.h"
#include "dialogs/SettingWindow.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileManager.h"
#include "filemanager/FileTransferWindow.h"
#include "../filemanager/FileManagerTestSupport.h"
#include "mainwindow/SessionMgr.h"
#include "session/ISessionHost.h"
#include "session/SessionRemoteUSBOps.h"
#include "transport/PushWebSocket.h"
#include "usb/DeviceRedirectionDialog.h"
#include "window/VideoPresenter.h"
#include "Wait.h"

using namespace mwtest;

namespace {

// A team whose plan has device redirection (the Options dialog offers the
// service's buttons only then).
const char kRedirectTeam[] =
    R"({"result":20200,"data":{"teamline_team":{"team_name":"T","team_type":1,"team_id":1,)"
    R"("feature_set":{"device_redirect":true}}}})";

class SignOutQuestions;

struct QuestionCase {
    const char* name;
    // The class of the question's window (one that only it is).
    const char* question;
    // Leads the program to the question. It runs from the event loop, so a
    // question it opens nests there, as the user's would.
    std::function<void(SignOutQuestions&)> open;
};

// Test names and failures show the row by its name.
void PrintTo(const QuestionCase& row, std::ostream* out) {
    *out << row.name;
}

class SignOutQuestions : public MainWindowTest, public ::testing::WithParamInterface<QuestionCase> {
public:
    using MainWindowTest::cloud_;
    using MainWindowTest::ui;
    using MainWindowTest::window_;

    void SetUp() override {
        MainWindowTest::SetUp();
        Cloud();
        SetSetting("GatewayHost", QStringLiteral("localhost"));
        // No update check of its own from the window.
        SetSetting("LastCheckUpdate",
                   QVariant::fromValue<qulonglong>(QDateTime::currentSecsSinceEpoch() / 3600));
        ResetWebSocket();
        GetClientData().lock()->ClearUriParams();
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        setenv("PATH", (testsupport::SourceDir() + "/tests/fakebin:" + old_path_).c_str(), 1);
        // The device redirection service is stopped, and starting it fails.
        systemctl_ = dir_.path() + "/systemctl";
        ::mkdir(systemctl_.c_str(), 0700);
        std::ofstream(systemctl_ + "/start.status") << "5 keep\n";
        setenv("FAKE_SYSTEMCTL_STATE", systemctl_.c_str(), 1);

        SessionMgr::Makers makers;
        makers.window = [this](const QxsInstanceInfo* computer,
                               ISessionWindowHost* host) -> VideoPresenter* {
            auto* window = new VideoPresenter(computer, nullptr, host);
            windows_.push_back(window);
            return window;
        };
        makers.session = [this](const ConnectionInfo& info,
                                ISessionHost* host) -> SessionMgr::SessionPtr {
            auto session = smtest::FakeSession::Make(info, host, nullptr);
            {
                // Made on the connect request's thread.
                std::lock_guard<std::mutex> lock(sessions_mutex_);
                last_session_ = session;
            }
            if (script_)
                script_(*session, host, session);
            return session;
        };
        makers.sleeper = [](std::chrono::milliseconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        MakeWindow(false, std::move(makers));
        ASSERT_NE(window_->Sessions(), nullptr);
        computer_.dev_uuid = "D-0001";
        computer_.name = "Computer D-0001";
        computer_.online = true;
        SignInAndConnectPush();
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("FAKE_SYSTEMCTL_STATE");
    }

    // The user signs in; the first policy reply opens the push channel.
    void SignInAndConnectPush() {
        cloudtest::QueuedReply features;
        features.method = "GET";
        features.path = kApi + "/features";
        features.body = kRedirectTeam;
        cloud_->Queue(features);
        TypeAccount("user@example.com", "secret1");
        ui().btn_login->click();
        ASSERT_TRUE(WaitFor([&] { return window_->IsSignedIn() && cloud_->OpenPushSockets() == 1; }))
            << ErrorTexts() << LogText();
    }

    // The service signs this client out through the push channel: a pushed
    // "update_policy" whose policy reply says "force_logoff" (with no text to
    // show, so no error box joins the question).
    void ForceSignOut() {
        cloud_->Queue({"PUT", kApi + "/policy_qxc", 200,
                       R"({"result":20200,"commands":{"force_logoff":true},"messages":null})"});
        cloud_->Push(R"({"dev_uuid":")" + GetDeviceUuid() +
                     R"(","commands":{"update_policy":true}})");
    }

    // Connects to the computer; its session runs `script` first.
    void Connect(std::function<void(smtest::FakeSession&, ISessionHost*,
                                    std::weak_ptr<Session>)> script = {}) {
        script_ = std::move(script);
        // The connect takes the record over, as the list's click hands it.
        window_->ConnectToQxs(new QxsInstanceInfo(computer_));
    }
    // Connects and waits until the session streams in its window.
    VideoPresenter* Streaming() {
        Connect();
        if (!WaitFor([&] {
                auto s = LastSession();
                return s && s->streamingStarts.load() > 0;
            }) ||
            windows_.empty())
            return nullptr;
        return windows_.back();
    }
    // The session window's file window, listing a remote folder with the
    // entry "a" selected.
    FileTransferWindow* FileWindow() {
        VideoPresenter* screen = Streaming();
        if (!screen)
            return nullptr;
        file_manager_ = std::make_shared<FileManager>(file_wire_, 0);
        file_session_ = fmtest::SessionOver(file_manager_, computer_.dev_uuid);
        FileTransferWindow::Options options;
        options.mainWindow = window_.get();
        auto* files = new FileTransferWindow(file_session_, computer_, screen, options);
        files->show();
        files->InitFileSession();
        auto* shares = new FM_ParamShares;
        shares->m_nResult = 0;
        FM_Share share;
        share.m_csFileName = "root";
        share.m_csSharePath = "/";
        shares->m_lstShares.push_back(share);
        files->UpdateRemoteModel(shares);
        files->ChangeRemotePath("/data", true);
        auto* listing = new FM_ParamFiles;
        listing->m_nResult = 0;
        listing->m_csFolder = "/data";
        FM_File entry;
        entry.m_csFileName = "a";
        entry.m_nSize = 10;
        listing->m_lstFiles.push_back(entry);
        files->UpdateRemoteModel(listing);
        auto* table = files->findChild<QTableView*>("tableView_remote");
        if (!table || !WaitFor([&] { return table->model()->rowCount() > 0; }))
            return nullptr;
        for (int r = 0; r < table->model()->rowCount(); ++r) {
            const QModelIndex i = table->model()->index(r, 0);
            if (i.data().toString() == QStringLiteral("a"))
                table->selectionModel()->select(i, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        return files;
    }
    // Runs `step` from the event loop, not from the caller's stack.
    template <class F>
    void Later(QObject* context, F step) {
        QTimer::singleShot(0, context, step);
    }

    std::string old_path_;
    std::string systemctl_;
    QxsInstanceInfo computer_;
    std::vector<QPointer<VideoPresenter>> windows_;
    // The connect thread sets the session: read it under the same lock.
    std::shared_ptr<smtest::FakeSession> LastSession() {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        return last_session_.lock();
    }
    bool LastSessionGone() {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        return last_session_.expired();
    }
    std::mutex sessions_mutex_;
    std::weak_ptr<smtest::FakeSession> last_session_;
    std::function<void(smtest::FakeSession&, ISessionHost*, std::weak_ptr<Session>)> script_;
    std::shared_ptr<fmtest::RecordingFileSession> file_wire_ =
        std::make_shared<fmtest::RecordingFileSession>();
    std::shared_ptr<FileManager> file_manager_;
    std::shared_ptr<Session> file_session_;
};

// Finds the only visible top-level widget of class T.
template <class T>
T* Shown() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w))
            if (t->isVisible())
                return t;
    return nullptr;
}

const QuestionCase kRows[] = {
    {"MainWindowCannotConnect", "QDialog",
     [](SignOutQuestions& t) {
         QXC_MainWindow* w = t.window_.get();
         t.Later(w, [w] {
             w->ShowDisconnectSession("This computer is in another session.", QJsonObject());
         });
     }},
    {"SessionManagerError", "QMessageBox",
     [](SignOutQuestions& t) {
         QXC_MainWindow* w = t.window_.get();
         const QxsInstanceInfo* computer = &t.computer_;
         t.Later(w, [w, computer] {
             w->Sessions()->ErrorRenderWindow(computer, "The computer cannot be reached.");
         });
     }},
    {"SessionWindowConnectError", "ErrorDialog",
     [](SignOutQuestions& t) {
         t.Connect([](smtest::FakeSession& s, ISessionHost*, std::weak_ptr<Session>) {
             s.probeResults = {1409};
         });
     }},
    {"SessionWindowSecurityCode", "SecurityCodeDialog",
     [](SignOutQuestions& t) {
         t.Connect([](smtest::FakeSession& s, ISessionHost* host, std::weak_ptr<Session> self) {
             s.onRequestPassword = [host, self] {
                 host->RenderWindow_ShowSecurityCodeDialog(self, false);
                 return 0;
             };
         });
     }},
    {"SessionWindowOsCredentials", "OSCredentialDialog",
     [](SignOutQuestions& t) {
         t.Connect([](smtest::FakeSession& s, ISessionHost* host, std::weak_ptr<Session> self) {
             s.onRequestPassword = [host, self] {
                 host->RenderWindow_ShowOSCDialog(self, false, std::string(), std::string());
                 return 0;
             };
         });
     }},
    {"SessionWindowPersonalCode", "QDialog",
     [](SignOutQuestions& t) {
         t.Connect([](smtest::FakeSession& s, ISessionHost* host, std::weak_ptr<Session> self) {
             s.onRequestPassword = [host, self] {
                 bool ok = false;
                 std::string code;
                 host->RenderWindow_ShowPSCDialog(self, ok, code, false);
                 return 0;
             };
         });
     }},
    {"SessionWindowBlankScreen", "QMessageBox",
     [](SignOutQuestions& t) {
         QPointer<VideoPresenter> w = t.Streaming();
         ASSERT_TRUE(w);
         t.Later(w, [w] { w->BlankScreen_slot(true); });
     }},
    {"SessionWindowPasteAsKeystrokes", "QMessageBox",
     [](SignOutQuestions& t) {
         QPointer<VideoPresenter> w = t.Streaming();
         ASSERT_TRUE(w);
         // The remote computer's policy forbids it.
         t.LastSession()->ForbidPasteAsKeystrokes();
         t.Later(w, [w] { w->SendCBKeystroke_slot(); });
     }},
    {"SessionWindowDeviceRedirection", "QMessageBox",
     [](SignOutQuestions& t) {
         QPointer<VideoPresenter> w = t.Streaming();
         ASSERT_TRUE(w);
         t.Later(w, [w] { w->DeviceRedirection_slot(); });
     }},
    {"DeviceRedirectionFailure", "QMessageBox",
     [](SignOutQuestions& t) {
         QPointer<VideoPresenter> w = t.Streaming();
         ASSERT_TRUE(w);
         // The session window's device dialog hears that an attach failed.
         QPointer<DeviceRedirectionDialog> devices =
             new DeviceRedirectionDialog(SessionRemoteUSBOps::MakeLock(std::weak_ptr<Session>(t.LastSession())), w);
         devices->show();
         t.Later(devices, [devices] { devices->HandleRUSBAttachResponse(false, -1); });
     }},
    {"FileWindowDelete", "QMessageBox",
     [](SignOutQuestions& t) {
         QPointer<FileTransferWindow> files = t.FileWindow();
         ASSERT_TRUE(files);
         t.Later(files, [files] { files->DoFileDelete(1); });
     }},
    {"FileWindowNewFolder", "QInputDialog",
     [](SignOutQuestions& t) {
         QPointer<FileTransferWindow> files = t.FileWindow();
         ASSERT_TRUE(files);
         t.Later(files, [files] { files->DoFileNewFolder(1); });
     }},
    {"FileWindowEndOfARun", "QMessageBox",
     [](SignOutQuestions& t) {
         QPointer<FileTransferWindow> files = t.FileWindow();
         ASSERT_TRUE(files);
         t.Later(files, [files] { files->OnFileProgressNotify(2, "Disk full on peer"); });
     }},
    {"SettingsWindowClearCredentials", "QMessageBox",
     [](SignOutQuestions& t) {
         QPointer<SettingWindow> settings =
             new SettingWindow(&t.computer_, t.window_.get(), t.window_->Service());
         settings->show();
         auto* clear = settings->findChild<QPushButton*>("pushButton_ClearCredentials");
         ASSERT_NE(clear, nullptr);
         ASSERT_TRUE(WaitFor([&] { return clear->isEnabled(); }));
         t.Later(settings, [clear] { clear->click(); });
     }},
    {"OptionsServiceFailure", "QMessageBox",
     [](SignOutQuestions& t) {
         t.ui().action_Option->trigger();
         OptionDialog* options = nullptr;
         ASSERT_TRUE(WaitFor([&] { return (options = Shown<OptionDialog>()) != nullptr; }));
         auto* start = options->findChild<QPushButton*>("pushButton_start_qxusb");
         ASSERT_NE(start, nullptr);
         ASSERT_TRUE(WaitFor([&] { return start->isEnabled(); }));
         t.Later(options, [start] { start->click(); });
     }},
    {"InvitationUnsavedChanges", "QMessageBox",
     [](SignOutQuestions& t) {
         // The team may keep its own templates; the user edits the one
         // opened last, then closes the dialog: "Unsaved Changes" asks.
         GetClientData().lock()->SetTeamFeatureBits("00000000100000000000000000000000");
         GetUserSettings().lock()->SetValue(
             UserSettings::AccountKey(QStringLiteral("user@example.com"),
                                      QStringLiteral("LastOpenedTemplate")),
             1);
         t.cloud_->Queue({"GET", kApi + "/qap_invitation", 200,
                          R"({"result":20200,"data":{"corvantis_template":{"subject":"Own","text":"Own"},)"
                          R"("team_templates":[],"allow_customization":true,"customized_templates":)"
                          R"([{"id":1,"name":"T1","subject":"S","text":"X","updated_at":"2024-01-01T00:00:00Z"}]}})"});
         t.ui().action_Invite_User->trigger();
         QapInviteUserDialog* invite = nullptr;
         ASSERT_TRUE(WaitFor([&] { return (invite = Shown<QapInviteUserDialog>()) != nullptr; }));
         auto* name = invite->findChild<QLineEdit*>("lineEdit_template_name");
         ASSERT_NE(name, nullptr);
         ASSERT_TRUE(WaitFor([&] { return name->isVisible() && name->isEnabled() && !invite->Loading(); }));
         QTest::keyClicks(name, QStringLiteral("!"));
         t.Later(invite, [invite] { invite->close(); });
     }},
};

TEST_P(SignOutQuestions, SignOutEndsTheQuestionAndCompletes) {
    const QuestionCase& row = GetParam();
    QPointer<QWidget> question;
    bool leftOpen = false;
    QObject watch;
    // The question shows: the service signs this client out.
    auto asked = OnModal(
        [&](QWidget* modal) {
            question = modal;
            ForceSignOut();
            // Only when the sign-out leaves the question open: ended here,
            // after the one shared limit, so that the test reports it.
            QTimer::singleShot(testsupport::kWaitLimitMs, &watch, [&] {
                if (question && question->isVisible()) {
                    leftOpen = true;
                    if (auto* dialog = qobject_cast<QDialog*>(question.data()))
                        dialog->reject();
                    else
                        question->close();
                }
            });
        },
        [&](QWidget* modal) { return modal->inherits(row.question); }, &watch);
    row.open(*this);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(WaitFor([&] { return *asked; })) << "no " << row.question << " showed";
    ASSERT_TRUE(WaitFor([&] { return !window_->IsSignedIn() && (!question || !question->isVisible()); }))
        << LogText();
    EXPECT_FALSE(leftOpen) << "the sign-out left the question open";
    // The sign-out ran to its end: the signed-out menu and no modal window.
    EXPECT_FALSE(ui().action_Log_out->isEnabled());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr)
        << QApplication::activeModalWidget()->metaObject()->className();
    // Sessions and their windows are gone.
    EXPECT_TRUE(WaitFor([&] { return LastSessionGone(); }));
    EXPECT_FALSE(window_->Sessions()->IsSessionActive(computer_.dev_uuid));
    for (const QPointer<VideoPresenter>& w : windows_)
        EXPECT_TRUE(WaitFor([&] { return w.isNull(); }));
}

INSTANTIATE_TEST_SUITE_P(EveryQuestion, SignOutQuestions, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<QuestionCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
