// The session window's prompts, notices and error dialog on the X server:
// the prompts answered while the connecting thread waits on them, the
// read-back afterwards, the close that follows a cancel, the status banner
// and the login notice of the loading page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <thread>
#include <vector>

#include "HeldTimer.h"
#include "LiveObjects.h"
#include "OffGui.h"
#include "WindowTestSupport.h"
#include "TestSupport.h"
#include "cloud/QxsListInfo.h"
#include "common/AppDir.h"
#include "common/SettingsCipher.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "session/SessionReaper.h"
#include "window/OpenglVideoPresenter.h"
#include "Wait.h"
#include "SessionWindowParts.h"

using namespace windowtest;
using Command = CommandCapture::Command;

namespace {

// Each show (true) and hide (false) of a widget, in order.
class VisibilityLog : public QObject {
public:
    explicit VisibilityLog(QWidget* widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
            changes.push_back(event->type() == QEvent::Show);
        return QObject::eventFilter(watched, event);
    }
    std::vector<bool> changes;
};

// Calls `answer` with the first modal widget that appears.
void WhenModal(std::function<void(QWidget*)> answer) {
    auto* timer = new QTimer();
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        timer->stop();
        timer->deleteLater();
        answer(modal);
    });
    timer->start(20);
}

void ClickOk(QWidget* dialog) {
    auto* box = dialog->findChild<QDialogButtonBox*>();
    ASSERT_TRUE(box);
    box->button(QDialogButtonBox::Ok)->click();
}

// Runs `call` on a worker thread, as the session's connect thread invokes
// the prompts, and spins the GUI thread's events until it returns.
void FromWorker(const std::function<void()>& call) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        call();
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, testsupport::kWaitLimitMs));
    worker.join();
}

class PromptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveDisplay())
            GTEST_SKIP() << "no DISPLAY";
        EnsureApplication();
        SetAppDir(dir_.path());
        ReleaseUserSettings();
        computer_.name = "Office PC";
        computer_.dev_uuid = uuid_;
        capture_ = std::make_shared<CommandCapture>();
    }
    void TearDown() override {
        // Sessions end on the reaper thread, which stops below.
        session_.reset();
        testsupport::OffGui([] { SessionReaper::Shutdown(); });
    }
    ConnectionInfo Connection(int os) {
        ConnectionInfo info;
        info.server.dev_uuid = uuid_;
        info.server.name = "Office PC";
        info.server.os = static_cast<int16_t>(os);
        return info;
    }
    std::unique_ptr<OpenglVideoPresenter> MakeWindow(int os = 5,
                                                     const SessionWindowTiming& timing = {}) {
        SessionParts parts;
        parts.relayClient = capture_;
        session_ = WindowTestSession::Make(Connection(os), std::move(parts));
        capture_->Watch(session_);
        auto window =
            std::make_unique<OpenglVideoPresenter>(&computer_, nullptr, &mainWindow_, timing);
        window->AttachSession(session_, nullptr, Connection(os));
        window->show();
        return window;
    }

    testsupport::TempDir dir_;
    const std::string uuid_ = "dev-office";
    QxsInstanceInfo computer_;
    RecordingMainWindow mainWindow_;
    std::shared_ptr<CommandCapture> capture_;
    std::shared_ptr<WindowTestSession> session_;
};

}  // namespace

TEST_F(PromptsTest, SecurityCodeAnsweredThenCancelled) {
    auto window = MakeWindow();
    WhenModal([](QWidget* dialog) {
        dialog->findChild<QLineEdit*>("lineEdit")->setText(QString::fromUtf8("s3cr\xc3\xa9t"));
        dialog->findChild<QCheckBox*>("checkBox_SaveSecurityCode")->setChecked(true);
        ClickOk(dialog);
    });
    std::string code;
    bool save = false, cancelled = true;
    FromWorker([&] {
        QMetaObject::invokeMethod(window.get(), "ShowSecurityCode", Qt::BlockingQueuedConnection, Q_ARG(bool, false));
        window->GetSecurityCodeResult(code, save, cancelled);
    });
    EXPECT_EQ(code, "s3cr\xc3\xa9t");
    EXPECT_TRUE(save);
    EXPECT_FALSE(cancelled);
    EXPECT_TRUE(window->isVisible());

    WhenModal([](QWidget* dialog) { qobject_cast<QDialog*>(dialog)->reject(); });
    // Started before the prompt, so that a thread the machine is slow to
    // run again cannot shorten what is measured: never before its delay.
    QElapsedTimer clock;
    clock.start();
    FromWorker([&] {
        QMetaObject::invokeMethod(window.get(), "ShowSecurityCode", Qt::BlockingQueuedConnection, Q_ARG(bool, true));
        window->GetSecurityCodeResult(code, save, cancelled);
    });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(code, "s3cr\xc3\xa9t");  // unchanged by the cancel
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, testsupport::kWaitLimitMs));
    // The window closes about 300 ms after the cancel, on a timer: never
    // before it (no upper bound: how long after depends on the load).
    EXPECT_GE(clock.elapsed(), 250);
    EXPECT_EQ(mainWindow_.closes.load(), 1);
}

TEST_F(PromptsTest, SignOutCancelsAnOpenPrompt) {
    auto window = MakeWindow();
    WhenModal([this](QWidget*) { emit mainWindow_.LogoutSignal(); });
    std::string code;
    bool save = false, cancelled = false;
    FromWorker([&] {
        QMetaObject::invokeMethod(window.get(), "ShowSecurityCode", Qt::BlockingQueuedConnection, Q_ARG(bool, false));
        window->GetSecurityCodeResult(code, save, cancelled);
    });
    EXPECT_TRUE(cancelled);
    // The cancelled prompt closes its window; the next prompt gets its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, testsupport::kWaitLimitMs));
    auto second = MakeWindow();

    bool ok = true;
    std::string personal;
    WhenModal([this](QWidget*) { emit mainWindow_.LogoutSignal(); });
    FromWorker([&] {
        QMetaObject::invokeMethod(second.get(), "ShowPSCDialog", Qt::BlockingQueuedConnection, Q_ARG(bool&, ok),
                                  Q_ARG(std::string&, personal), Q_ARG(bool, false));
    });
    EXPECT_FALSE(ok);
}

TEST_F(PromptsTest, OsCredentialsOfALocalWindowsAccount) {
    struct Case {
        int os;
        std::string user, domain;
        std::string wantUser, wantDomain;
    };
    const Case cases[] = {
        {5, ".\\admin", "CORP", "admin", "."},
        {4, ".\\admin", "CORP", ".\\admin", "CORP"},
        {5, ".", "CORP", ".", "CORP"},
        {5, "bob", "CORP", "bob", "CORP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user + " on " + std::to_string(c.os));
        auto window = MakeWindow(c.os);
        WhenModal([&](QWidget* dialog) {
            dialog->findChild<QLineEdit*>("lineEdit_UserName")->setText(QString::fromStdString(c.user));
            dialog->findChild<QLineEdit*>("lineEdit_Pwd")->setText("pw");
            dialog->findChild<QComboBox*>("comboBox_domain")->setEditText(QString::fromStdString(c.domain));
            ClickOk(dialog);
        });
        std::string account, password, domain;
        bool save = true, cancelled = true;
        FromWorker([&] {
            QMetaObject::invokeMethod(window.get(), "ShowOSCDialog", Qt::BlockingQueuedConnection, Q_ARG(bool, false),
                                      Q_ARG(std::string, std::string()), Q_ARG(std::string, std::string()));
            window->GetOSCredentialResult(account, password, domain, save, cancelled);
        });
        EXPECT_EQ(account, c.wantUser);
        EXPECT_EQ(domain, c.wantDomain);
        EXPECT_EQ(password, "pw");
        EXPECT_FALSE(cancelled);
        EXPECT_FALSE(save);
    }
}

TEST_F(PromptsTest, PersonalCodePrompt) {
    auto window = MakeWindow();
    bool ok = false;
    std::string code = "old";
    bool sawErrorLine = true;
    WhenModal([&](QWidget* dialog) {
        sawErrorLine = dialog->findChild<QLabel*>("personalCodeError") != nullptr;
        EXPECT_EQ(dialog->windowTitle(), "Office PC");
        EXPECT_EQ(dialog->findChild<QLineEdit*>()->echoMode(), QLineEdit::Password);
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            if (b->text() == "OK")
                b->click();
    });
    FromWorker([&] {
        QMetaObject::invokeMethod(window.get(), "ShowPSCDialog", Qt::BlockingQueuedConnection, Q_ARG(bool&, ok),
                                  Q_ARG(std::string&, code), Q_ARG(bool, false));
    });
    EXPECT_FALSE(sawErrorLine);
    EXPECT_TRUE(ok);
    EXPECT_EQ(code, "");  // an empty code goes back as it is

    QString errorText;
    WhenModal([&](QWidget* dialog) {
        if (auto* error = dialog->findChild<QLabel*>("personalCodeError"))
            errorText = error->text();
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            if (b->text() == "Cancel")
                b->click();
    });
    QElapsedTimer clock;
    clock.start();  // before the prompt: the close's delay is a lower bound
    FromWorker([&] {
        QMetaObject::invokeMethod(window.get(), "ShowPSCDialog", Qt::BlockingQueuedConnection, Q_ARG(bool&, ok),
                                  Q_ARG(std::string&, code), Q_ARG(bool, true));
    });
    EXPECT_EQ(errorText, "<font color=red>Your personal code is incorrect. Please try again.</font>");
    EXPECT_FALSE(ok);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, testsupport::kWaitLimitMs));
    EXPECT_GE(clock.elapsed(), 250);
}

TEST_F(PromptsTest, ErrorDialogClosesTheWindowAfterOk) {
    auto window = MakeWindow();
    QString shown;
    WhenModal([&](QWidget* dialog) {
        shown = dialog->windowTitle() + "|" + dialog->findChild<QLabel*>("label")->text();
        dialog->findChild<QPushButton*>("pushButton")->click();
    });
    QElapsedTimer clock;
    clock.start();  // before the dialog: the close's delay is a lower bound
    QMetaObject::invokeMethod(window.get(), "ShowErrorDialog", Qt::DirectConnection,
                              Q_ARG(std::string, std::string("Connection lost")));
    EXPECT_EQ(shown, "Error|Connection lost");
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, testsupport::kWaitLimitMs));
    // The window closes about 300 ms after the cancel, on a timer: never
    // before it. How long after depends on the machine's load (a loaded
    // sanitizer run took 3 s), so no upper bound.
    EXPECT_GE(clock.elapsed(), 250);
}

TEST_F(PromptsTest, StatusBannerByCode) {
    auto window = MakeWindow();
    struct Case {
        uint32_t code;
        bool shown;
        QString title, text;
    };
    const Case cases[] = {
        {0, true, "Remote screen is paused because system privilege is requested.",
         "Please wait for the remote user to grant access."},
        {2, true, "This terminal session is inactive.",
         "The session is probably disconnected or the session window is minimized."},
        {14, true, "Waiting for user response to switch terminal sessions...", ""},
        {15, true, "Request expired. User did not respond in time.", ""},
        {16, true, "User rejected the request to switch terminal sessions.", ""},
        {17, true, "Permission granted. Switching terminal sessions.", ""},
        {18, true, "The remote user has revoked the screen capture permission.",
         "The screen can not update anymore. You can reconnect to request the permission again."},
        {5, false, "", ""},
        {1, false, "", ""},
        {19, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        window->ShowUI(SESSION_NOTIFY_UI_UAC_STATUS, c.code);
        EXPECT_EQ(!windowparts::NoticeBanner(window)->isHidden(), c.shown);
        if (c.shown) {
            EXPECT_EQ(windowparts::NoticeTitle(window)->text(), c.title);
            EXPECT_EQ(windowparts::NoticeText(window)->text(), c.text);
        }
    }
    // Kinds other than 2 and 3 change nothing.
    window->ShowUI(SESSION_NOTIFY_UI_UAC_STATUS, 14);
    window->ShowUI(static_cast<SESSION_NOTIFY_UI_WPARAM>(1), 5);
    EXPECT_FALSE(windowparts::NoticeBanner(window)->isHidden());
    EXPECT_FALSE(windowparts::CredentialPanel(window)->isVisible());
}

TEST_F(PromptsTest, LoginNoticeNamesTheSavedAccountAndLogsIn) {
    // The notice's delay runs out only when the test says so.
    testsupport::HeldTimer* wait = nullptr;
    int timersMade = 0;
    SessionWindowTiming timing;
    timing.loginNoticeTimer = [&] {
        auto timer = std::make_unique<testsupport::HeldTimer>();
        wait = timer.get();
        ++timersMade;
        return std::unique_ptr<QTimer>(std::move(timer));
    };
    auto window = MakeWindow(5, timing);
    ASSERT_TRUE(wait);
    QWidget* panel = windowparts::CredentialPanel(window);
    window->ShowUI(SESSION_NOTIFY_UI_LOGIN_NOTICE, 1);
    EXPECT_TRUE(wait->isActive());
    EXPECT_EQ(wait->intervalAsDuration(), timing.loginNoticeDelay);
    QCoreApplication::processEvents();
    EXPECT_FALSE(panel->isVisible());  // not before its delay
    ASSERT_TRUE(wait->RunOut());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(windowparts::CredentialText(window)->text(),
              "You can log in to this account without entering a password\n\n\t\t/");
    EXPECT_EQ(panel->size(), QSize(450, 100));

    // A newer notice restarts the one wait with its own value: hidden, then
    // offered again, the panel does not show when the first wait would have
    // run out, and shows once, when the restarted one runs out.
    windowparts::CredentialPanel(window)->hide();
    VisibilityLog seen(panel);
    window->ShowUI(SESSION_NOTIFY_UI_LOGIN_NOTICE, 1);
    for (uint32_t value : {0u, 1u}) {
        wait->Mark();
        window->ShowUI(SESSION_NOTIFY_UI_LOGIN_NOTICE, value);
        EXPECT_TRUE(wait->Restarted()) << value;
        EXPECT_EQ(wait->intervalAsDuration(), timing.loginNoticeDelay);
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(seen.changes.empty());
    ASSERT_TRUE(wait->RunOut());
    EXPECT_FALSE(wait->RunOut());  // one wait, over: nothing more comes
    EXPECT_EQ(seen.changes, std::vector<bool>{true});
    // However many notices come, the window keeps its one timer: no object
    // (a single-shot timer is one) is left per notice.
    testsupport::StartCountingObjects();
    const int64_t objects = testsupport::ObjectGrowth();
    for (int i = 1; i <= 10000; ++i)  // the last one hides it
        window->ShowUI(SESSION_NOTIFY_UI_LOGIN_NOTICE, static_cast<uint32_t>(i % 2));
    EXPECT_LE(testsupport::ObjectGrowth() - objects, 5);
    EXPECT_EQ(timersMade, 1);
    ASSERT_TRUE(wait->RunOut());
    EXPECT_FALSE(panel->isVisible());

    // The logon the session saved for the computer, enciphered in the
    // signed-in account's group.
    auto settings = GetUserSettings().lock();
    std::string domain, account;
    EncryptToBase64("CORP", domain);
    EncryptToBase64("admin", account);
    settings->SetValue(UserSettings::ComputerKey("", "oSDomain", QString::fromStdString(uuid_)),
                       QString::fromStdString(domain));
    settings->SetValue(UserSettings::ComputerKey("", "osAcct", QString::fromStdString(uuid_)),
                       QString::fromStdString(account));
    window->ShowUI(SESSION_NOTIFY_UI_LOGIN_NOTICE, 1);
    EXPECT_EQ(windowparts::CredentialText(window)->text(),
              "You can log in to this account without entering a password\n\n\t\tCORP/admin");
    ASSERT_TRUE(wait->RunOut());
    EXPECT_TRUE(panel->isVisible());

    capture_->Clear();
    panel->findChild<QPushButton*>("loginButton")->click();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(capture_->Commands(), (std::vector<Command>{Command{23, 8, 0}}));
}

// Every question of the session window, open while the program deletes the
// window the way a sign-out does (every session ends and its window goes
// with deleteLater, which a nested loop carries out at once). The question
// ends, and nothing of the window is touched after it is gone.
TEST_F(PromptsTest, DeletingTheWindowWhileItAsksEndsTheQuestion) {
    struct Row {
        const char* name;
        std::function<void(OpenglVideoPresenter*)> ask;
    } rows[] = {
        {"security code", [](OpenglVideoPresenter* w) { w->ShowSecurityCode(false); }},
        {"os credentials", [](OpenglVideoPresenter* w) { w->ShowOSCDialog(false); }},
        {"personal code",
         [](OpenglVideoPresenter* w) {
             bool ok = true;
             std::string code;
             w->ShowPSCDialog(ok, code, false);
             EXPECT_FALSE(ok);
         }},
        {"error", [](OpenglVideoPresenter* w) { w->ShowErrorDialog("Connection lost"); }},
        {"paste as keystrokes",
         [this](OpenglVideoPresenter* w) {
             session_->SetPasteAsKeystrokes(false);
             w->SendCBKeystroke_slot();
         }},
    };
    for (const Row& row : rows) {
        QPointer<OpenglVideoPresenter> window = MakeWindow().release();
        QPointer<QWidget> asked;
        bool wasAsked = false;
        WhenModal([&](QWidget* modal) {
            asked = modal;
            wasAsked = true;
            window->deleteLater();
        });
        // A question the program failed to end is closed at the limit, so
        // that the test ends and reports it.
        bool leftOpen = false;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [&] {
            if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                leftOpen = true;
                modal->reject();
            }
        });
        limit.start(testsupport::kWaitLimitMs);
        row.ask(window.data());
        limit.stop();
        EXPECT_TRUE(wasAsked) << row.name;
        EXPECT_FALSE(leftOpen) << row.name;
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.isNull() && asked.isNull(); },
                                    testsupport::kWaitLimitMs))
            << row.name;
    }
}

// The connect thread reads the answers while the user answers the next
// prompt: every read sees one whole answer (code and save choice, name and
// password of the same answer), never a mix of two.
TEST_F(PromptsTest, AnswersReadWhileTheNextOneIsGiven) {
    auto window = MakeWindow(4);
    ISessionWindow& prompts = *window;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> mixed{0};
    std::thread connectThread([&] {
        while (!stop) {
            std::string code, account, password, domain;
            bool save = false, cancelled = false, saveLogon = false, logonCancelled = false;
            prompts.GetSecurityCodeResult(code, save, cancelled);
            prompts.GetOSCredentialResult(account, password, domain, saveLogon, logonCancelled);
            // Answer i is "code<i>" saved when i is odd, and "user<i>" with
            // the password "pw-user<i>".
            if (!code.empty() && save != ((code.back() - '0') % 2 == 1))
                ++mixed;
            if (!account.empty() && password != "pw-" + account)
                ++mixed;
            ++reads;
        }
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return reads.load() > 0; }, testsupport::kWaitLimitMs));
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {
        const QString digit = QString::number(i % 10);
        WhenModal([digit](QWidget* dialog) {
            dialog->findChild<QLineEdit*>("lineEdit")->setText("code" + digit);
            dialog->findChild<QCheckBox*>("checkBox_SaveSecurityCode")
                ->setChecked(digit.toInt() % 2 == 1);
            ClickOk(dialog);
        });
        prompts.ShowSecurityCode(false);
        WhenModal([i](QWidget* dialog) {
            const QString user = QStringLiteral("user%1").arg(i);
            dialog->findChild<QLineEdit*>("lineEdit_UserName")->setText(user);
            dialog->findChild<QLineEdit*>("lineEdit_Pwd")->setText("pw-" + user);
            ClickOk(dialog);
        });
        prompts.ShowOSCDialog(false, std::string(), std::string());
    }
    // Let the reader run a whole pass after the last answer.
    const int seen = reads.load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return reads.load() > seen + 1; }, testsupport::kWaitLimitMs));
    stop = true;
    connectThread.join();
    EXPECT_EQ(mixed.load(), 0);
    std::string code, account, password, domain;
    bool save = false, cancelled = true, saveLogon = true, logonCancelled = true;
    prompts.GetSecurityCodeResult(code, save, cancelled);
    prompts.GetOSCredentialResult(account, password, domain, saveLogon, logonCancelled);
    EXPECT_EQ(code, "code9");
    EXPECT_TRUE(save);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(account, "user19");
    EXPECT_EQ(password, "pw-user19");
    EXPECT_FALSE(logonCancelled);
}
