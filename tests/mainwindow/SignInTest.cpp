// Signing in through the window against the cloud stand-in: the busy look
// and its cancel, the page after sign-in from the account's teams, single
// sign-on, the two-step dialog, error boxes, the certificate prompt, the
// forgotten password, sign-up, the device identity reset and the headless
// sign-in.
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QPushButton>
#include <algorithm>
#include <atomic>
#include <thread>
#include <QInputDialog>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QImage>

#include "MainWindowTestSupport.h"
#include "constants/MainWindowConstants.h"
#include "core/ClientData.h"
#include "cloud/ZNBService.h"
#include "core/GlobalObjects.h"
#include "dialogs/AccountInformationDialog.h"
#include "mainwindow/TwoSVDialog.h"
#include "ui_TwoSVDialog.h"
#include "Wait.h"

using namespace mwtest;

namespace {

// A support team and no other team. PageAfterSignInFollowsTheTeams expects this body to raise
// ShowQAPPage_signal once, ShowMainPage_signal not at all, and no error box.
const char kSupportTeam[] =
    R"({"result":20200,"data":{"support_team":{"team_name":"S","team_type":2,"team_id":2}}})";
// The request succeeds but names no team. The window still counts as signed in and turns its
// actions on, yet it shows the no-team box, and HeadlessLogin returns false for it.
const char kNoTeam[] = R"({"result":20200,"data":{}})";

class SignIn : public MainWindowTest {
protected:
    // `hold`: the reply waits until the test releases it under that name.
    void Features(const char* body, const std::string& hold = "") {
        cloudtest::QueuedReply r;
        r.method = "GET";
        r.path = kApi + "/features";
        r.body = body;
        r.hold = hold;
        cloud_->Queue(r);
    }
    // Tests wait on this as the end of a sign-in. All four actions must be on, so a window that
    // has enabled only some of them keeps the wait going.
    bool ActionsOn() {
        return ui().action_Log_out->isEnabled() && ui().action_Account_Information->isEnabled() &&
               ui().actionRefresh_Computer_List->isEnabled() &&
               ui().actionShow_Favorites->isEnabled();
    }
    // Not the opposite of ActionsOn: it looks at the compact view and notes actions instead of
    // refresh and favorites. With only some of the actions enabled, both functions return false.
    bool ActionsOff() {
        return !ui().action_Log_out->isEnabled() && !ui().action_Account_Information->isEnabled() &&
               !ui().actionShow_Compact_View->isEnabled() && !ui().actionShow_Notes->isEnabled();
    }
};

TEST_F(SignIn, MainTeamShowsTheListPageAndTurnsTheSignedInActionsOn) {
    Cloud();
    MakeWindow();
    // The spies need the window to exist and must be connected before the click, since a
    // QSignalSpy counts only what is emitted after it was made.
    QSignalSpy main(window_.get(), &QXC_MainWindow::ShowMainPage_signal);
    QSignalSpy qap(window_.get(), &QXC_MainWindow::ShowQAPPage_signal);
    QSignalSpy policy(window_.get(), &QXC_MainWindow::policyQxcSignal);
    Features(kMainTeam);
    TypeAccount("user@example.com", "secret1");
    ui().btn_login->click();
    ASSERT_TRUE(WaitFor([&] { return ActionsOn(); }, testsupport::kWaitLimitMs)) << ErrorTexts();
    EXPECT_EQ(main.count(), 1);
    EXPECT_EQ(qap.count(), 0);
    // The actions can be on before the policy signal has been delivered. The pause lets it arrive,
    // and would also let a second, unwanted one show up in the count.
    Pump(100);
    EXPECT_EQ(policy.count(), 1);
    EXPECT_TRUE(window_->IsSignedIn());
    EXPECT_EQ(ui().btn_login->text(), "Log In");
    EXPECT_TRUE(ui().lineEdit_account->isEnabled());
    EXPECT_FALSE(window_->LoginSpinnerTimer().isActive());
    EXPECT_EQ(cloud_->LogOf(kApi + "/user/verify")[0].value("password").toString(), "secret1");
    EXPECT_TRUE(ErrorBoxes().empty()) << ErrorTexts();
}

// Account information is one dialog per sign-in: using it again shows the
// same one, and signing out deletes it.
TEST_F(SignIn, AccountInformationIsOneDialogThatSignOutDeletes) {
    Cloud();
    MakeWindow();
    Features(kMainTeam);
    TypeAccount("user@example.com", "secret1");
    ui().btn_login->click();
    ASSERT_TRUE(WaitFor([&] { return ActionsOn(); }, testsupport::kWaitLimitMs)) << ErrorTexts();
    // Counts the window's dialogs afresh at each call, so the same lambda serves before and after
    // the sign-out.
    auto dialogs = [&] { return window_->findChildren<AccountInformationDialog*>().size(); };
    ui().action_Account_Information->trigger();
    // A QPointer turns null when its object is deleted, so the check after the sign-out can tell
    // deleted from hidden without touching freed memory.
    QPointer<AccountInformationDialog> first = window_->findChild<AccountInformationDialog*>();
    ASSERT_TRUE(first);
    EXPECT_TRUE(WaitFor([&] { return first->isVisible(); }));
    first->findChild<QPushButton*>("Ok_pushButton")->click();
    EXPECT_FALSE(first->isVisible());
    // The first trigger finds the dialog hidden by its OK button, the second finds it already
    // open. Neither may create another one.
    ui().action_Account_Information->trigger();
    ui().action_Account_Information->trigger();
    EXPECT_EQ(dialogs(), 1);
    EXPECT_TRUE(first && first->isVisible());
    // No events are pumped by the test between this call and the checks, so the dialog has to be
    // gone by the time Logout returns.
    window_->Logout(false);
    EXPECT_FALSE(first);
    EXPECT_EQ(dialogs(), 0);
}

TEST_F(SignIn, PageAfterSignInFollowsTheTeams) {
    // Each case gives the reply body, how often each page signal must fire, and whether the
    // no-team box is due. With no team neither page is opened.
    struct Case {
        const char* features;
        int mainPages, qapPages;
        bool noTeamBox;
    } cases[] = {{kSupportTeam, 0, 1, false}, {kNoTeam, 0, 0, true}};
    for (const Case& c : cases) {
        Cloud();
        MakeWindow();
        QSignalSpy main(window_.get(), &QXC_MainWindow::ShowMainPage_signal);
        QSignalSpy qap(window_.get(), &QXC_MainWindow::ShowQAPPage_signal);
        Features(c.features);
        TypeAccount("user@example.com", "secret1");
        ui().btn_login->click();
        ASSERT_TRUE(WaitFor([&] { return ActionsOn(); }, testsupport::kWaitLimitMs)) << ErrorTexts();
        // The page signals and the box may come after the actions turn on. Without this pause a
        // count of 0 could pass merely because it was read too early.
        Pump(100);
        EXPECT_EQ(main.count(), c.mainPages);
        EXPECT_EQ(qap.count(), c.qapPages);
        const std::string texts = ErrorTexts();
        if (c.noTeamBox) {
            // ASSERT rather than EXPECT: the text comparison below makes sense only for exactly
            // one box.
            ASSERT_EQ(ErrorBoxes().size(), 1u) << texts;
            const std::string expected =
                "You aren't part of a Corvantis Teamline team.\nPlease check with your admin who "
                "may have invited you.\nYou can also create a Corvantis Teamline team at " +
                kUrlTeamlineWeb.toStdString() + ".\n";
            EXPECT_EQ(texts, expected);
            EXPECT_EQ(ui().mainUiPage->currentIndex(), 0);
        } else {
            EXPECT_TRUE(ErrorBoxes().empty()) << texts;
        }
        window_.reset();
        Pump(20);
        cloud_->Reset();
    }
}

TEST_F(SignIn, BusyLookWhileSigningInAndCancelEndsSignedOut) {
    Cloud();
    MakeWindow();
    // Held until the test has clicked Cancel: a reply after a fixed pause
    // came before the click on a loaded machine, and the sign-in finished.
    Features(kMainTeam, "features");
    TypeAccount("user@example.com", "secret1");
    ui().btn_login->click();
    // Read straight after the click with no wait, so the busy look must be set within the click
    // itself and not when the worker gets going. The buttons of both login pages change together.
    EXPECT_EQ(ui().btn_login->text(), "Cancel");
    EXPECT_EQ(ui().btn_Login_RAZUV->text(), "Cancel");
    // This button now does the cancelling, so it has to stay usable while the fields and the other
    // buttons below are disabled.
    EXPECT_TRUE(ui().btn_login->isEnabled());
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui().lineEdit_account, ui().lineEdit_password, ui().checkBox_keepLogin,
             ui().btn_forgetPassword, ui().btn_signup, ui().btn_singleLoginChoice,
             ui().label_DetailedZNB, ui().lineEdit_url_RAZUV, ui().btn_corvantisLoginChoice_RAZUV})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    // The spinner turns while the service holds the features reply.
    const auto shown = [&] { return ui().label_loading->pixmap(Qt::ReturnByValue).toImage(); };
    // Two steps prove that the spinner moves: wait for a first picture that is not null, then for
    // one whose pixels differ from it. A still picture would pass the first wait and fail the
    // second.
    QImage first;
    EXPECT_TRUE(WaitFor([&] {
        first = shown();
        return !first.isNull();
    }));
    EXPECT_TRUE(WaitFor([&] { return shown() != first; }));
    // The click on Cancel must meet a features request that is really under way. Clicking earlier
    // would cancel during the verify step and test a different path.
    ASSERT_TRUE(WaitFor([&] { return !cloud_->LogOf(kApi + "/features").empty(); }, testsupport::kWaitLimitMs));
    ui().btn_login->click();  // "Cancel"
    // The sign-in ends when the request under way comes back; here it comes
    // back only after the click.
    cloud_->Release("features");
    // Both conditions are in one wait because the signed-in state and the button text need not
    // change at the same moment.
    ASSERT_TRUE(WaitFor([&] { return !window_->IsSignedIn() && ui().btn_login->text() == "Log In"; }));
    Pump(100);
    EXPECT_TRUE(ActionsOff());
    EXPECT_TRUE(ui().lineEdit_account->isEnabled());
    EXPECT_TRUE(ui().label_loading->pixmap(Qt::ReturnByValue).isNull());
    // The same button starts and cancels a sign-in, so a click taken the wrong way would show up
    // here as a second verify request.
    EXPECT_EQ(SignIns(), 1u) << "cancel must not start a second sign-in";
}

TEST_F(SignIn, FailedSingleSignOnLeavesTheWindowSignedOut) {
    Cloud();
    MakeWindow();
    // The service ends the single sign-on session: a thrown error text.
    cloud_->Queue({"GET", kApi + "/user/xauth", 200, R"({"result":40404})"});
    // Switches to the single sign-on page, whose account field and button are separate from those
    // of the password sign-in.
    ui().btn_singleLoginChoice->click();
    ui().lineEdit_accountSingleLogin->setText("sso@example.com");
    ui().btn_singleLogin->click();
    EXPECT_EQ(ui().btn_singleLogin->text(), "Cancel");
    // The failure is complete only when the window is signed out and has told the user why. The
    // button text is waited for separately, as it may return later.
    ASSERT_TRUE(WaitFor([&] { return !window_->IsSignedIn() && !ErrorBoxes().empty(); }, testsupport::kWaitLimitMs));
    ASSERT_TRUE(WaitFor([&] { return ui().btn_singleLogin->text() == "Log In"; }, testsupport::kWaitLimitMs));
    Pump(100);
    EXPECT_TRUE(ActionsOff());
    // The attempt had already opened the browser before the service ended the session, so the
    // failure tested here comes after that step.
    EXPECT_FALSE(Browser().opened.empty());
}

// ---- Two-step verification ----

class TwoStep : public SignIn {
protected:
    // Starts a two-step sign-in; `act` runs inside the dialog.
    void StartTwoStep(std::function<void(TwoSVDialog*)> act) {
        Cloud();
        cloud_->SelectScript("two_step");
        MakeWindow();
        TypeAccount("user@example.com", "secret1");
        // Registered before the click, so the dialog finds its handler. The handler keeps its own
        // copy of act, which therefore does not depend on this function's parameter still existing
        // when the dialog opens.
        OnModal([act](QWidget* w) {
            auto* dialog = qobject_cast<TwoSVDialog*>(w);
            // A failed ASSERT here leaves only the handler, not the test: act is skipped for a
            // wrong kind of dialog and the test goes on to its own waits.
            ASSERT_NE(dialog, nullptr) << w->metaObject()->className();
            act(dialog);
        });
        ui().btn_login->click();
    }
    static std::vector<std::string> Codes(const std::vector<QJsonObject>& log) {
        std::vector<std::string> codes;
        for (const QJsonObject& e : log)
            codes.push_back(cloudtest::FormValue(e, "security_code") != "<none>"
                                ? cloudtest::FormValue(e, "security_code")
                                : cloudtest::QueryValue(e, "security_code"));
        return codes;
    }
};

TEST_F(TwoStep, WrongCodeKeepsTheDialogThenTheRightCodeWithTrustSignsIn) {
    // What the dialog shows is copied into these locals inside the handler, because the dialog may
    // be gone when the checks run.
    std::string firstMessage, secondMessage, windowTitle;
    bool trustAfterWrong = false, fieldEmptyAfterWrong = false;
    StartTwoStep([&](TwoSVDialog* d) {
        auto& f = *d->Form();
        windowTitle = d->windowTitle().toStdString();
        firstMessage = f.label->text().toStdString();
        f.checkBox->setChecked(true);
        QTest::keyClicks(f.lineEdit, "111111");
        // The button is off while the code is being checked, and its coming back on is the sign
        // that the answer has arrived. That works only if the click disables it at once; otherwise
        // the wait would end immediately and the old message would be read.
        f.btn_verify->click();
        // The code is checked on a worker; the answer is shown when it came.
        WaitFor([&] { return f.btn_verify->isEnabled(); });
        secondMessage = f.label->text().toStdString();
        trustAfterWrong = f.checkBox->isChecked();
        // The field must be empty after a wrong code, since the next code is typed into it without
        // clearing: leftovers would give 111111123456. The dialog must also still be open.
        fieldEmptyAfterWrong = f.lineEdit->text().isEmpty() && d->isVisible();
        // Return in the field verifies with the code typed so far.
        QTest::keyClicks(f.lineEdit, "123456");
        QTest::keyClick(f.lineEdit, Qt::Key_Return);
    });
    ASSERT_TRUE(WaitFor([&] { return ActionsOn(); }, testsupport::kWaitLimitMs)) << ErrorTexts();
    EXPECT_EQ(windowTitle, "Two Verification Steps");
    EXPECT_EQ(firstMessage, "Enter the code we sent");
    EXPECT_EQ(secondMessage, "Wrong code");
    EXPECT_TRUE(trustAfterWrong);
    EXPECT_TRUE(fieldEmptyAfterWrong);
    const auto log = cloud_->LogOf(kApi + "/user/verify");
    // At least three verify requests: the one that brings up the dialog, the one with 111111 and
    // the one with 123456.
    ASSERT_GE(log.size(), 3u);
    const QJsonObject& last = log.back();
    const std::string trust = cloudtest::FormValue(last, "security_trust") != "<none>"
                                  ? cloudtest::FormValue(last, "security_trust")
                                  : cloudtest::QueryValue(last, "security_trust");
    EXPECT_NE(trust, "<none>");
}

TEST_F(TwoStep, CancelCloseButtonAndEscapeEndTheSignInWithoutTokens) {
    // The dialog's button, the window's close and the Escape key must all end the sign-in alike.
    // Each runs as its own full sign-in with a fresh window.
    const std::vector<std::function<void(TwoSVDialog*)>> ways = {
        [](TwoSVDialog* d) { d->Form()->btn_cancel->click(); },
        [](TwoSVDialog* d) { d->close(); },
        [](TwoSVDialog* d) { QTest::keyClick(d, Qt::Key_Escape); },
    };
    for (size_t i = 0; i < ways.size(); ++i) {
        SCOPED_TRACE(i);
        StartTwoStep(ways[i]);
        ASSERT_TRUE(WaitFor([&] { return !window_->IsSignedIn(); }, testsupport::kWaitLimitMs));
        // Gives a late reply the chance to turn actions on or store a token, which the checks
        // below would then catch.
        Pump(200);
        EXPECT_TRUE(ActionsOff());
        // The line ends right after Bearer and its space, so no token was kept from the abandoned
        // sign-in.
        EXPECT_EQ(window_->Service()->PushAuthorization(), "Authorization: Bearer ");
        EXPECT_EQ(ui().btn_login->text(), "Log In");
        window_.reset();
        cloud_->Reset();
    }
}

TEST_F(TwoStep, ScreenshotOfTheDialog) {
    std::string saved;
    StartTwoStep([&](TwoSVDialog* d) {
        // Lets the dialog lay itself out and paint before it is grabbed.
        Pump(100);
        saved = testsupport::ArtifactPath("two_step_dialog.png");
        d->grab().save(QString::fromStdString(saved));
        // The dialog is modal and has to be ended by the handler, or the sign-in would stay open
        // behind it.
        d->Form()->btn_cancel->click();
    });
    ASSERT_TRUE(WaitFor([&] { return !window_->IsSignedIn(); }, testsupport::kWaitLimitMs));
    EXPECT_TRUE(testsupport::FileExists(saved));
}

TEST_F(TwoStep, TheServiceMessageIsShownAsPlainText) {
    // The message is the service's text: markup in it is shown, not run.
    const std::string message = "<b>Code</b> sent, <a href=\"https://example.com/x\">open</a>";
    // The dialog stands alone here, without window or service. The function it is given drops the
    // work handed to it and returns false, which is enough because no code is verified in this
    // test.
    TwoSVDialog d(nullptr, [](std::function<void()>) { return false; });
    d.SetMessage(message);
    // The format has to be checked as well as the text: QLabel::text() returns the string as it
    // was set, so the comparison below would also pass for a label that renders the markup.
    EXPECT_EQ(d.Form()->label->textFormat(), Qt::PlainText);
    EXPECT_EQ(d.Form()->label->text().toStdString(), message);
    d.show();
    Pump(100);
    const std::string saved = testsupport::ArtifactPath("two_step_dialog_markup.png");
    d.grab().save(QString::fromStdString(saved));
    EXPECT_TRUE(testsupport::FileExists(saved));
}

// ---- Error boxes ----

TEST_F(SignIn, EveryErrorGetsItsOwnBoxThatEndsTheBusyLook) {
    Hostline();
    MakeWindow();
    // Puts the window into the busy look without sending a request, so whatever ends it below can
    // only be the error boxes.
    window_->BeginLogin();
    Pump(20);
    ASSERT_EQ(ui().btn_Login_RAZUV->text(), "Cancel");
    // Both calls are queued before the event loop runs again, as when two errors arrive close
    // together. The second must neither replace the first nor be lost.
    QMetaObject::invokeMethod(window_.get(), "ShowErrorDialog", Qt::QueuedConnection,
                              Q_ARG(std::string, std::string("first")));
    QMetaObject::invokeMethod(window_.get(), "ShowErrorDialog", Qt::QueuedConnection,
                              Q_ARG(std::string, std::string("second")));
    ASSERT_TRUE(WaitFor([&] { return ErrorBoxes().size() == 2; }));
    std::vector<std::string> texts;
    for (ErrorDialog* box : ErrorBoxes())
        texts.push_back(ErrorText(box).toStdString());
    // Sorted, so the comparison does not depend on the order in which ErrorBoxes lists them.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
    for (ErrorDialog* box : ErrorBoxes())
        EXPECT_EQ(box->windowTitle(), "Corvantis Hostline");
    EXPECT_EQ(ui().btn_Login_RAZUV->text(), "Log In");
    EXPECT_FALSE(window_->LoginSpinnerTimer().isActive());
    QPointer<ErrorDialog> first = ErrorBoxes()[0];
    // The text of the other box is read before the first is closed, because afterwards that box
    // moves from index 1 to index 0.
    const QString kept = ErrorText(ErrorBoxes()[1]);
    first->findChild<QPushButton*>("pushButton")->click();
    // The QPointer turns null only when the box is deleted, so hiding it would not be enough.
    ASSERT_TRUE(WaitFor([&] { return first.isNull(); }));
    ASSERT_EQ(ErrorBoxes().size(), 1u);
    EXPECT_EQ(ErrorText(ErrorBoxes()[0]), kept);
}

TEST_F(SignIn, ServiceTextInAnErrorBoxIsPlainText) {
    Hostline();
    MakeWindow();
    const std::string markup =
        "<a href=\"file:///etc/passwd\">Click here</a><img src=\"https://x.invalid/i.png\"><b>!</b>";
    // The service's replies begin with their result.
    const QByteArray messages = QJsonDocument(QJsonArray{QString::fromStdString(markup)})
                                    .toJson(QJsonDocument::Compact);
    // The reply is joined as text because a QJsonObject sorts its keys and would put messages
    // before result. The array goes through QJsonDocument first, which escapes the quotes in the
    // markup.
    cloud_->Queue({"PUT", kApi + "/user/verify", 200,
                   R"({"result":41403,"messages":)" + messages.toStdString() + "}"});
    TypeAccount("user@example.com", "secret1");
    window_->CurrentLoginButton()->click();
    ASSERT_TRUE(WaitFor([&] { return !ErrorBoxes().empty(); }));
    ErrorDialog* box = ErrorBoxes()[0];
    auto* label = box->findChild<QLabel*>("label");
    ASSERT_NE(label, nullptr);
    // Plain text keeps the label from reading the tags at all; the check on external links covers
    // the second way in which a click could open an address.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_FALSE(label->openExternalLinks());
    EXPECT_NE(ErrorText(box).toStdString().find(markup), std::string::npos) << ErrorTexts();
    Pump(100);
    box->grab().save(QString::fromStdString(testsupport::ArtifactPath("error_box_plain_text.png")));
}

// The user types into the account and password fields, and signs out,
// while a worker builds sign-in requests and authorization lines from them:
// each request carries one whole account the user had typed, never a torn
// text (under the thread sanitizer, an unguarded field is reported).
TEST_F(SignIn, TypingWhileRequestsAreBuiltGivesEachRequestAWholeAccount) {
    Cloud();
    MakeWindow();
    ZNBService* service = window_->Service();
    // Set before the worker starts, so that even its first request has an account of the expected
    // form.
    ui().lineEdit_account->setText("user0");
    std::atomic<bool> stop{false};
    std::atomic<int> built{0};
    // Not locked: only the worker writes to it, and this thread reads it only after the join.
    std::vector<std::string> accounts;
    std::thread worker([&] {
        while (!stop.load()) {
            const std::string params = service->BuildRequestParams(RequestKind::kSignIn);
            // Built to read the held credentials while the main thread changes and clears them.
            // Its text is not checked.
            const std::string authorization = service->HeldBearerAuthorization();
            // For a text beginning email=user12& the name is found at 0 and the & at 12, so 6
            // characters from position 6 give user12. If no & follows, the length becomes huge and
            // substr stops at the end of the text. A missing field is recorded as (none) and fails
            // the check below.
            const size_t at = params.find("email=");
            const size_t end = params.find('&', at);
            accounts.push_back(at == std::string::npos ? std::string("(none)")
                                                       : params.substr(at + 6, end - at - 6));
            ++built;
        }
    });
    const int kRounds = 300;
    for (int i = 1; i <= kRounds; ++i) {
        ui().lineEdit_account->setText(QStringLiteral("user%1").arg(i));
        ui().lineEdit_password->setText(QStringLiteral("secret%1").arg(i));
        // Happens at rounds 50, 100 and so on up to 300. The account has to survive it, since an
        // empty one would fail the check below and the last request must still say user300.
        if (i % 50 == 0)
            service->ClearCredentials();
    }
    // Requests built after the last keystroke as well.
    const int before = built.load();
    // The request in progress when the count was read may have taken its account earlier. Waiting
    // for five more makes sure that later ones began after the last keystroke.
    EXPECT_TRUE(testsupport::WaitFor([&] { return built.load() >= before + 5; }));
    stop = true;
    // Joined before the first ASSERT, which may leave the test: destroying a thread that is still
    // joinable ends the program.
    worker.join();
    ASSERT_FALSE(accounts.empty());
    for (const std::string& account : accounts) {
        // The account must be user followed by digits only. For user12 the loop looks at positions
        // 4 and 5. The number is converted only when whole is still true, so stoi never sees a
        // text without digits.
        bool whole = account.rfind("user", 0) == 0 && account.size() > 4;
        for (size_t i = 4; whole && i < account.size(); ++i)
            whole = account[i] >= '0' && account[i] <= '9';
        EXPECT_TRUE(whole && std::stoi(account.substr(4)) <= kRounds) << account;
    }
    EXPECT_EQ(accounts.back(), "user" + std::to_string(kRounds));
}

TEST_F(SignIn, APageWithoutAResultIsAFailedSignInNotATwoStepPrompt) {
    // A captive portal, or a self-hosted address that reaches a plain web
    // server, answers 200 with a page of its own.
    const char* pages[] = {"<html><body>Welcome! Accept the terms to go online.</body></html>",
                           R"({"status":"ok"})"};
    for (const char* page : pages) {
        Hostline();
        MakeWindow();
        cloud_->Queue({"PUT", kApi + "/user/verify", 200, page});
        // Any prompt is noted and closed, so that the wrong one cannot hang.
        std::string modal;
        // The timer also fires inside a modal dialog's own event loop, so it can close a prompt
        // that would otherwise block the test. It is declared after the string its handler writes
        // to and is therefore destroyed first.
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            QWidget* w = QApplication::activeModalWidget();
            if (!w || !w->isVisible())
                return;
            // The class name is noted before the dialog is rejected, so a failing check names the
            // prompt that came up.
            modal = w->metaObject()->className();
            if (auto* dialog = qobject_cast<QDialog*>(w))
                dialog->reject();
        });
        watch.start(20);
        TypeAccount("user@example.com", "secret1");
        window_->CurrentLoginButton()->click();
        ASSERT_TRUE(WaitFor([&] { return !ErrorBoxes().empty(); })) << page;
        EXPECT_EQ(ErrorTexts(), "Unexpected error\n") << page;
        EXPECT_EQ(modal, "");
        // The box is posted by the service before its sign-in worker ends and
        // clears the state: the two come from two threads in either order.
        EXPECT_TRUE(WaitFor([&] { return !window_->IsSignedIn(); })) << page;
        EXPECT_EQ(ui().btn_Login_RAZUV->text(), "Log In");
        window_.reset();
        // Error boxes left open would satisfy the next pass's wait for a box at once. deleteLater
        // only posts the deletion, so events have to run before the next window is made.
        for (QWidget* w : QApplication::topLevelWidgets())
            w->deleteLater();
        Pump(20);
        cloud_->Reset();
    }
}

// ---- Certificate prompt ----

class Certificate : public SignIn {
protected:
    // The server address has to be in the settings before the window is made. The callers then
    // only register a handler for the prompt and click.
    void FillHostline() {
        Hostline(true);
        MakeWindow();
        ui().lineEdit_account_RAZUV->setText("user@example.com");
        ui().lineEdit_password_RAZUV->setText("secret1");
    }
};

TEST_F(Certificate, IgnoreStoresThisCertificateForThisHostAndSignsIn) {
    FillHostline();
    std::string text;
    OnModal([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        text = box->text().toStdString();
        // With Cancel as the default button, pressing Return without reading does not accept the
        // certificate.
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
        EXPECT_EQ(box->button(QMessageBox::Ok)->text(), "Ignore");
        box->button(QMessageBox::Ok)->click();
    });
    ui().btn_Login_RAZUV->click();
    ASSERT_TRUE(WaitFor([&] { return ActionsOn(); }, testsupport::kWaitLimitMs)) << ErrorTexts();
    EXPECT_NE(text.find("The SSL certificate is not from a trusted certifying authority or is "
                        "already expired."),
              std::string::npos);
    std::string shown = cloud_->UntrustedFingerprint();
    std::string grouped;
    for (size_t i = 0; i < shown.size(); i += 2)
        grouped += (grouped.empty() ? "" : ":") + QString::fromStdString(shown.substr(i, 2)).toUpper().toStdString();
    EXPECT_NE(text.find(grouped), std::string::npos) << text;
    // Both the certificate's fingerprint and its key's hash are stored, each under the host name
    // without a port. The fingerprint is kept in the unbroken form, not the one shown.
    EXPECT_EQ(Setting("AcceptedCertSha256/127.0.0.1").toString().toStdString(),
              cloud_->UntrustedFingerprint());
    EXPECT_EQ(Setting("AcceptedKeySha256/127.0.0.1").toString().toStdString(),
              cloud_->UntrustedKeyHash());
    EXPECT_TRUE(Setting("IgnoreCert").toBool());
}

TEST_F(Certificate, BehindAProxyTheCertificateIsReadThroughTheProxy) {
    // A network that reaches the server only through the user's proxy: its
    // name resolves at the proxy alone.
    auto squid = testsupport::ProxyServer::Squid("basic", "127.0.0.1 selfhosted.test\n");
    ASSERT_TRUE(squid->Up());
    Hostline(true);
    // Replaces the address set by Hostline with one whose host name only the proxy can resolve.
    // Like the proxy settings, it is written before the window is made.
    settings()->SetValue("Url",
                         QString::fromStdString(cloud_->UntrustedUrl("", "selfhosted.test")));
    UseProxy(squid->Port(), "alice", "s3cret pass", "basic");
    MakeWindow();
    ui().lineEdit_account_RAZUV->setText("user@example.com");
    ui().lineEdit_password_RAZUV->setText("secret1");
    std::string text;
    bool ignorable = false;
    OnModal([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        text = box->text().toStdString();
        // If Ignore is disabled, click() on it would do nothing and the prompt would stay open.
        // The handler then presses Cancel, and the test fails on ignorable with the prompt's text.
        ignorable = box->button(QMessageBox::Ok)->isEnabled();
        (ignorable ? box->button(QMessageBox::Ok) : box->button(QMessageBox::Cancel))->click();
    });
    ui().btn_Login_RAZUV->click();
    ASSERT_TRUE(WaitFor([&] { return !text.empty(); }, testsupport::kWaitLimitMs));
    EXPECT_TRUE(ignorable) << text;
    EXPECT_NE(text.find("Server: selfhosted.test"), std::string::npos) << text;
    // The acceptance is stored under the name in the address, not under the proxy's or the
    // resolved address.
    EXPECT_EQ(Setting("AcceptedKeySha256/selfhosted.test").toString().toStdString(),
              cloud_->UntrustedKeyHash());
    // Accepted, the sign-in goes on through the proxy.
    ASSERT_TRUE(WaitFor([&] { return ActionsOn(); }, testsupport::kWaitLimitMs)) << ErrorTexts();
}

TEST_F(Certificate, CancelStoresNothing) {
    FillHostline();
    OnModal([](QWidget* w) { qobject_cast<QMessageBox*>(w)->button(QMessageBox::Cancel)->click(); });
    ui().btn_Login_RAZUV->click();
    ASSERT_TRUE(WaitFor([&] { return !window_->IsSignedIn(); }, testsupport::kWaitLimitMs));
    // Absence cannot be waited for, so the pause gives a late write the time to appear before the
    // settings are checked.
    Pump(500);
    EXPECT_FALSE(HasSetting("AcceptedCertSha256/127.0.0.1"));
    EXPECT_FALSE(HasSetting("AcceptedKeySha256/127.0.0.1"));
    EXPECT_FALSE(HasSetting("IgnoreCert"));
    EXPECT_TRUE(ActionsOff());
}

TEST_F(Certificate, AnAcceptanceForAnotherCertificateOrHostDoesNotCoverThisOne) {
    // The first case has the right host with another certificate's values, the second has this
    // certificate's values under another host name. Both must prompt, so an acceptance counts only
    // when host and certificate match together.
    struct Case {
        const char* host;  // where the stale acceptance is stored
        const char* url_host;
    } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.1", "localhost"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url_host);
        Hostline(true);
        settings()->SetValue("Url", QString::fromStdString(cloud_->UntrustedUrl("", c.url_host)));
        const bool sameHost = std::string(c.host) == c.url_host;
        settings()->SetValue(QStringLiteral("AcceptedCertSha256/") + c.host,
                             sameHost ? QString(64, '0') : QString::fromStdString(cloud_->UntrustedFingerprint()));
        settings()->SetValue(QStringLiteral("AcceptedKeySha256/") + c.host,
                             sameHost ? QStringLiteral("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")
                                      : QString::fromStdString(cloud_->UntrustedKeyHash()));
        MakeWindow();
        ui().lineEdit_account_RAZUV->setText("user@example.com");
        ui().lineEdit_password_RAZUV->setText("secret1");
        auto prompted = OnModal([](QWidget* w) {
            qobject_cast<QMessageBox*>(w)->button(QMessageBox::Cancel)->click();
        });
        ui().btn_Login_RAZUV->click();
        // OnModal returns a flag that turns true when its handler has run. Waiting on it proves
        // that the prompt appeared, which being signed out alone would not.
        ASSERT_TRUE(WaitFor([&] { return *prompted; }, testsupport::kWaitLimitMs));
        EXPECT_TRUE(WaitFor([&] { return !window_->IsSignedIn(); }));
        // No features request was made, so the sign-in went no further after Cancel.
        EXPECT_TRUE(cloud_->LogOf(kApi + "/features").empty());
        window_.reset();
        cloud_->Reset();
    }
}

// ---- Forgot password, sign-up ----

TEST_F(SignIn, ForgotPasswordSendsTheResetAndConfirms) {
    Cloud();
    MakeWindow();
    ui().lineEdit_account->setText("me@example.com");
    std::string confirm, title;
    // The handlers are nested because two dialogs follow each other: the one for the confirmation
    // is registered before the input is accepted, so it is in place when the box opens.
    OnModal([&](QWidget* w) {
        auto* input = qobject_cast<QInputDialog*>(w);
        ASSERT_NE(input, nullptr);
        // The input starts with the account already typed on the login page.
        EXPECT_EQ(input->textValue(), "me@example.com");
        OnModal([&](QWidget* about) {
            auto* box = qobject_cast<QMessageBox*>(about);
            ASSERT_NE(box, nullptr);
            confirm = box->text().toStdString();
            title = box->windowTitle().toStdString();
            box->accept();
        });
        input->accept();
    });
    ui().btn_forgetPassword->click();
    // The request runs on a worker; the confirmation comes with its answer.
    ASSERT_TRUE(WaitFor([&] { return !confirm.empty(); }));
    EXPECT_EQ(confirm,
              "We've sent you the instructions.\n\nTo finish resetting your password, please "
              "check your email for instructions.");
    EXPECT_EQ(title, "Corvantis Teamline");
    bool reset = false;
    for (const QJsonObject& e : cloud_->Log())
        reset = reset || e.value("path").toString().contains("resetpw");
    EXPECT_TRUE(reset);
}

TEST_F(SignIn, SelfHostedForgotPasswordPointsToTheAdministrator) {
    Hostline();
    MakeWindow();
    std::string text;
    OnModal([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        text = box->text().toStdString();
        box->accept();
    });
    ui().btn_forgetPassword_RAZUV->click();
    EXPECT_EQ(text, "Please contact your IT administrator to reset your password.");
    EXPECT_TRUE(cloud_->Log().empty());
}

TEST_F(SignIn, SignUpOpensThePageThroughXdgOpenAsOneArgument) {
    const std::string log = dir_.path() + "/xdg-open.log";
    // Both variables are set before the click, because the started program inherits the
    // environment as it is at that moment. The test directory comes first in PATH, so its xdg-open
    // is found before the system's.
    qputenv("FAKE_XDG_OPEN_LOG", QByteArray::fromStdString(log));
    qputenv("PATH", QByteArray::fromStdString(testsupport::SourceDir() + "/tests/fakebin:") +
                        qgetenv("PATH"));
    Cloud();
    MakeWindow();
    ui().btn_signup->click();
    ASSERT_TRUE(WaitFor([&] { return !testsupport::ReadFile(log).empty(); }));
    EXPECT_EQ(testsupport::ReadFile(log), "1\n" + kUrlSignUp.toStdString() + "\n");
}

// ---- Device identity reset, headless sign-in ----

TEST_F(SignIn, UuidResetSignsOutKeepingThePasswordAndSignsInWithTheNewIdentity) {
    Cloud();
    MakeWindow();
    TypeAccount("user@example.com", "secret1");
    ui().btn_login->click();
    ASSERT_TRUE(WaitFor([&] { return ActionsOn(); }, testsupport::kWaitLimitMs)) << ErrorTexts();
    // Unchanged identity: nothing happens.
    QMetaObject::invokeMethod(window_.get(), "CheckUuidReset", Qt::QueuedConnection);
    // Nothing is expected to happen, so there is nothing to wait for. The pause gives an unwanted
    // second sign-in time to show.
    Pump(300);
    EXPECT_EQ(SignIns(), 1u);
    settings()->SetValue("Uuid", "11111111-2222-3333-4444-555555555555");
    settings()->Sync();
    QMetaObject::invokeMethod(window_.get(), "CheckUuidReset", Qt::QueuedConnection);
    // ActionsOn alone is still true from the first sign-in and would end the wait before the reset
    // had begun. The count of 2 makes it wait for the second one.
    ASSERT_TRUE(WaitFor([&] { return SignIns() == 2 && ActionsOn(); }, testsupport::kWaitLimitMs)) << ErrorTexts();
    const auto log = cloud_->LogOf(kApi + "/user/verify");
    EXPECT_EQ(cloudtest::HeaderOf(log[1], "X-VN-DevUUID"), "11111111-2222-3333-4444-555555555555");
    // The test does not type the password again, so the second request can carry it only if the
    // sign-out kept it.
    EXPECT_EQ(log[1].value("password").toString(), "secret1");
}

TEST_F(SignIn, HeadlessLoginAnswersOnTheCallersThread) {
    // The last case fails at the verify step, the middle one gets through it but finds no team.
    // Both have to return false.
    struct Case {
        const char* features;
        int verifyStatus;
        bool result;
    } cases[] = {{kMainTeam, 200, true}, {kNoTeam, 200, false}, {kMainTeam, 500, false}};
    for (const Case& c : cases) {
        Cloud();
        MakeWindow(true);
        Features(c.features);
        if (c.verifyStatus != 200)
            cloud_->Queue({"PUT", kApi + "/user/verify", c.verifyStatus, R"({"result":50000})"});
        // The account goes straight to the service, since nothing is typed into the window here.
        window_->Service()->SetAccount("user@example.com", "secret1");
        QSignalSpy policy(window_.get(), &QXC_MainWindow::policyQxcSignal);
        std::atomic<bool> done{false};
        // Starts as the opposite of what is expected, so the check passes only if HeadlessLogin's
        // own answer was stored.
        bool result = !c.result;
        std::thread worker([&] {
            result = window_->HeadlessLogin();
            done = true;
        });
        // The sign-in's queued calls need this thread's event loop.
        WaitFor([&] { return done.load(); }, testsupport::kWaitLimitMs);
        // result is a plain bool written by the worker; the join guarantees that the write is
        // finished and visible before it is read below.
        worker.join();
        Pump(100);
        EXPECT_EQ(result, c.result) << c.features << " " << c.verifyStatus;
        // The policy signal belongs to a successful sign-in only. The pause before this lets a
        // queued one be delivered first.
        EXPECT_EQ(policy.count(), c.result ? 1 : 0);
        window_.reset();
        cloud_->Reset();
    }
}

}  // namespace

// A second account signing in during the same run sees its own row options,
// and its changes go into its own group only.
TEST_F(SignIn, EachAccountSignsInWithItsOwnViewOptions) {
    Cloud();
    // Options are stored under the account's name. Each account sets only what it turns on: a@
    // leaves the device name unset and b@ leaves compact view and notes unset, and an unset option
    // has to read as off.
    settings()->SetValue("a@example.com/ViewCompactView", true);
    settings()->SetValue("a@example.com/ViewShowNotes", true);
    settings()->SetValue("b@example.com/ViewShowDeviceName", true);
    MakeWindow();
    Features(kMainTeam);
    TypeAccount("a@example.com", "secret1");
    ui().btn_login->click();
    ASSERT_TRUE(WaitFor([&] { return ActionsOn(); }, testsupport::kWaitLimitMs)) << ErrorTexts();
    EXPECT_TRUE(window_->ViewCompact());
    EXPECT_TRUE(ui().actionShow_Notes->isChecked());
    EXPECT_FALSE(window_->ViewDeviceName());

    window_->Logout(false);
    // Without this wait, the next wait for ActionsOn could end on the first account's state.
    ASSERT_TRUE(WaitFor([&] { return ActionsOff(); }, testsupport::kWaitLimitMs));
    Features(kMainTeam);
    TypeAccount("b@example.com", "secret2");
    ui().btn_login->click();
    ASSERT_TRUE(WaitFor([&] { return ActionsOn(); }, testsupport::kWaitLimitMs)) << ErrorTexts();
    // These options were on for a@ and are not stored for b@, so they have to be switched off
    // again and not carried over. Both the window's value and the menu's check mark must follow.
    EXPECT_FALSE(window_->ViewCompact());
    EXPECT_FALSE(ui().actionShow_Compact_View->isChecked());
    EXPECT_FALSE(window_->ViewNotes());
    EXPECT_TRUE(window_->ViewDeviceName());
    EXPECT_TRUE(ui().actionShow_Device_Name->isChecked());

    // Turns compact view on for b@, where it was off. The new value must be in that account's
    // group at once, while the values stored for a@ stay as they were.
    ui().actionShow_Compact_View->trigger();
    EXPECT_TRUE(Setting("b@example.com/ViewCompactView").toBool());
    EXPECT_TRUE(Setting("a@example.com/ViewCompactView").toBool());
    EXPECT_TRUE(Setting("a@example.com/ViewShowNotes").toBool());
    EXPECT_FALSE(Setting("b@example.com/ViewShowNotes").toBool());
}
