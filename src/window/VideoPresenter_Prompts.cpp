// The session window's prompts and notices: the security-code, credential
// and personal-code prompts the connect thread waits on, the login notice
// and status banner of the loading page, the error dialog and the close
// after a cancelled prompt.
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "cloud/QxsListInfo.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "common/SettingKeys.h"
#include "common/SettingsCipher.h"
#include "common/UserSettings.h"
#include "constants/SessionStatusNotices.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "dialogs/OSCredentialDialog.h"
#include "dialogs/SecurityCodeDialog.h"
#include "dialogs/ErrorDialog.h"
#include "session/Session.h"
#include "window/VideoPresenter.h"

namespace {

const char* const kPanelStyle = "background-color: rgba(14, 76, 143, 1); color:white;";
const char* const kPanelButtonStyle = "background-color: white; color:black;";

// A stored value that is empty skips the decipher step and comes back as an empty string.
std::string SettingText(UserSettings& settings, const QString& key) {
    const std::string stored = settings.Value(key).toString().toStdString();
    std::string plain;
    if (!stored.empty())
        DecryptFromBase64(stored, plain);
    return plain;
}

}  // namespace

void VideoPresenter::CancelOnLogout(QDialog* dialog) {
    // A sign-out ends every session: an open prompt is answered with cancel.
    if (ISessionWindowHost* host = Host())
        host->OnLogout(dialog, [dialog] { dialog->reject(); });
}

// The close runs from the event loop after the delay, so the prompt method that asked for it has
// already returned. The window is the timer's context object: if it is destroyed first, the
// pending close is dropped with it.
void VideoPresenter::CloseLater() {
    QTimer::singleShot(timing_.promptCloseDelay, this, &QWidget::close);
}

// The answer travels through members guarded by answerMutex_, not through a return value. The
// cancel flag is cleared before the dialog opens, so a cancel of an earlier prompt is not taken
// for the answer to this one. The mutex is free while the dialog is open; holding it would block
// any thread that looks for the answer.
void VideoPresenter::ShowSecurityCode(bool wrongSecurityCode) {
    {
        std::lock_guard<std::mutex> lock(answerMutex_);
        securityPromptCancelled_ = false;
    }
    auto* dialog = new SecurityCodeDialog(wrongSecurityCode, this);
    // This has to come before Ask, which returns only when the question is over. A sign-out then
    // rejects the open dialog and takes the same path as the Cancel button.
    CancelOnLogout(dialog);
    const QuestionResult answer = Question::Ask(this, dialog);
    // Gone stores nothing, sets no cancel flag and schedules no close; neither the dialog nor the
    // members are touched after it.
    if (answer.Gone())
        return;
    if (answer.Is(QDialog::Accepted)) {
        // The conversion is done before locking, so the mutex covers only the handover of the code
        // and its save flag, which belong together.
        std::string code = dialog->code.toUtf8().toStdString();
        std::lock_guard<std::mutex> lock(answerMutex_);
        securityCode_ = std::move(code);
        saveSecurityCode_ = dialog->saveCode;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(answerMutex_);
        // The flag tells a cancelled prompt from one still unanswered. The inner block releases
        // the mutex before the close is scheduled.
        securityPromptCancelled_ = true;
    }
    CloseLater();
}

// This follows the same pattern as ShowSecurityCode, with the current account and domain copied
// out under the mutex to fill the dialog in advance. A cancel sets only the flag: the stored
// account, password and domain keep their earlier values.
void VideoPresenter::ShowOSCDialog(bool wrongNameOrPwd, std::string errMsg, std::string errMsgDetails) {
    std::string account, domain;
    {
        std::lock_guard<std::mutex> lock(answerMutex_);
        credentialPromptCancelled_ = false;
        account = osAccount_;
        domain = osDomain_;
    }
    // The dialog gets the address of this local copy, which stays valid for the whole question
    // because Ask returns before the function does.
    const ST_SERVERBASE server = Server();
    auto* dialog =
        new OSCredentialDialog(&server, wrongNameOrPwd, errMsg, errMsgDetails, account, domain, this);
    CancelOnLogout(dialog);
    const QuestionResult answer = Question::Ask(this, dialog);
    if (answer.Gone())
        return;
    if (answer.Is(QDialog::Accepted)) {
        account = dialog->userName.toUtf8().toStdString();
        std::string password = dialog->password.toUtf8().toStdString();
        domain = dialog->domain.toUtf8().toStdString();
        // ".\user" names a local account of a Windows computer: the domain
        // is then the computer itself.
        if (RemoteOs() == 5 && account.size() > 1 && account.compare(0, 2, ".\\") == 0) {
            // For example ".\bob" becomes account "bob" with domain ".", and whatever was entered
            // in the domain field is overwritten.
            account.erase(0, 2);
            domain = ".";
        }
        // All three parts and the save flag change under one lock, so a reader holding the mutex
        // cannot see the name of one answer with the password of another.
        std::lock_guard<std::mutex> lock(answerMutex_);
        osAccount_ = std::move(account);
        osPassword_ = std::move(password);
        osDomain_ = std::move(domain);
        saveOsCredentials_ = dialog->saveCredentials;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(answerMutex_);
        credentialPromptCancelled_ = true;
    }
    CloseLater();
}

// Unlike the other two prompts this one answers through its reference parameters, without the
// mutex, so both must stay valid until the function returns. ok is set on every path, while
// personalCode changes only when the dialog is accepted.
void VideoPresenter::ShowPSCDialog(bool& ok, std::string& personalCode, bool showErr) {
    auto* dialog = new QDialog(this);
    dialog->setWindowTitle(QString::fromStdString(computer_ ? computer_->name : Server().name));
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(QStringLiteral("Enter your personal code")));
    auto* edit = new QLineEdit();
    edit->setObjectName("personalCodeEdit");
    edit->setEchoMode(QLineEdit::Password);
    layout->addWidget(edit);
    // The error row exists only when the caller asks for it, and sits between the edit field and
    // the buttons because the layout keeps the order of insertion.
    if (showErr) {
        auto* error = new QLabel(
            QStringLiteral("<font color=red>Your personal code is incorrect. Please try again.</font>"));
        error->setObjectName("personalCodeError");
        layout->addWidget(error);
    }
    auto* row = new QHBoxLayout();
    auto* okButton = new QPushButton(QStringLiteral("OK"));
    auto* cancelButton = new QPushButton(QStringLiteral("Cancel"));
    row->addWidget(okButton);
    row->addWidget(cancelButton);
    layout->addLayout(row);
    // Accept and reject produce the result codes that the answer is compared with below.
    connect(okButton, &QPushButton::clicked, dialog, &QDialog::accept);
    connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
    CancelOnLogout(dialog);
    const QuestionResult answer = Question::Ask(this, dialog);
    // Gone reports failure like a cancel does, but leaves out the delayed close.
    if (answer.Gone()) {
        ok = false;
        return;
    }
    if (answer.Is(QDialog::Accepted)) {
        // Not checked here: the remote side judges the code.
        personalCode = edit->text().toUtf8().toStdString();
        ok = true;
        return;
    }
    ok = false;
    CloseLater();
}

// There is nothing to choose here: however the dialog is dismissed, the session window closes
// afterwards, unless the answer is Gone.
void VideoPresenter::ShowErrorDialog(std::string errMsg) {
    auto* dialog = new ErrorDialog(this);
    dialog->setWindowTitle(QStringLiteral("Error"));
    dialog->SetErrorMsg(errMsg);
    if (Question::Ask(this, dialog).Gone())
        return;
    CloseLater();
}

// The meaning of value depends on the type: for the login notice zero hides and anything else
// shows, for the banner it is a status code. Other types are ignored.
void VideoPresenter::ShowUI(SESSION_NOTIFY_UI_WPARAM ui_Type, uint32_t value) {
    if (ui_Type == SESSION_NOTIFY_UI_LOGIN_NOTICE)
        ShowLoginNotice(value);
    else if (ui_Type == SESSION_NOTIFY_UI_UAC_STATUS)
        ShowStatusBanner(value);
}

// Builds the panel hidden and without a parent. ShowLoginNotice fills in its text later, and the
// timer wired here decides whether it appears. The timer object must already exist when this runs.
void VideoPresenter::BuildCredentialPanel() {
    credentialPanel_ = new QWidget();
    credentialPanel_->setObjectName("credentialPanel");
    credentialPanel_->setFixedSize(450, 100);
    credentialPanel_->setStyleSheet(kPanelStyle);
    auto* layout = new QVBoxLayout(credentialPanel_);
    credentialText_ = new QLabel();
    credentialText_->setObjectName("text");
    credentialText_->setStyleSheet(kPanelStyle);
    layout->insertWidget(0, credentialText_, 132);
    auto* row = new QHBoxLayout();
    auto* login = new QPushButton(QStringLiteral("Log in"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    login->setObjectName("loginButton");
    cancel->setObjectName("cancelButton");
    login->setStyleSheet(kPanelButtonStyle);
    cancel->setStyleSheet(kPanelButtonStyle);
    // The stretches share the spare width as 5, 20 and 5 of 30 parts: a sixth at each edge and two
    // thirds between the buttons.
    row->addStretch(5);
    row->addWidget(login);
    row->addStretch(20);
    row->addWidget(cancel);
    row->addStretch(5);
    layout->addLayout(row);
    // The session is looked up at the moment of the click; if it has expired, nothing is sent and
    // the panel is just hidden.
    connect(login, &QPushButton::clicked, this, [this] {
        if (auto session = SessionRef().lock())
            session->SendCommandMsg(23, 8, 0);
        credentialPanel_->hide();
    });
    connect(cancel, &QPushButton::clicked, credentialPanel_, &QWidget::hide);
    credentialPanel_->hide();
    loginNoticeTimer_->setSingleShot(true);
    // The value is read when the timer fires, not when the notice arrived, so the latest notice
    // decides.
    connect(loginNoticeTimer_.get(), &QTimer::timeout, this, [this] {
        if (credentialPanel_)
            credentialPanel_->setVisible(loginNoticeValue_ != 0);
    });
}

// Names held by this window come first. The settings are consulted only when domain and account
// are both empty; one of them alone is enough to skip the lookup.
void VideoPresenter::ShowLoginNotice(uint32_t value) {
    std::string domain, account;
    {
        std::lock_guard<std::mutex> lock(answerMutex_);
        domain = osDomain_;
        account = osAccount_;
    }
    if (domain.empty() && account.empty()) {
        // The session keeps the logon it was given, enciphered, under the
        // signed-in account's group, per computer.
        if (auto settings = GetUserSettings().lock()) {
            std::string signedIn;
            // Without client data the name stays empty, and the group is formed from that empty
            // name.
            if (auto data = GetClientData().lock())
                signedIn = data->GetLoginInfo().account_name;
            const QString group = UserSettings::AccountGroup(signedIn);
            const QString dev = QString::fromStdString(DevUuid());
            domain = SettingText(*settings, UserSettings::ComputerKey(group, settingkeys::kOSDomain.Name(), dev));
            account = SettingText(*settings, UserSettings::ComputerKey(group, settingkeys::kOsAcct.Name(), dev));
        }
    }
    // Domain "OFFICE" and account "bob" show as "OFFICE/bob". Both go into a single arg call, so a
    // "%2" inside the domain is not replaced by the account.
    if (credentialText_)
        credentialText_->setText(
            QStringLiteral("You can log in to this account without entering a password\n\n\t\t%1/%2")
                .arg(QString::fromStdString(domain), QString::fromStdString(account)));
    loginNoticeValue_ = value;
    // Starting a running timer restarts it. A value of 1 followed by 0 within the delay therefore
    // never shows the panel.
    loginNoticeTimer_->start(timing_.loginNoticeDelay);
}

void VideoPresenter::ShowStatusBanner(uint32_t code) {
    QString title;
    QString text;
    switch (code) {
    case 0: title = kNoticePrivilegePaused; text = kNoticeWaitForGrant; break;
    case 2: title = kNoticeTerminalInactive; text = kNoticeProbablyDisconnected; break;
    case 14: title = kNoticeSwitchWaiting; break;
    case 15: title = kNoticeSwitchExpired; break;
    case 16: title = kNoticeSwitchRejected; break;
    case 17: title = kNoticeSwitchGranted; break;
    case 18: title = kNoticeCaptureRevoked; text = kNoticeCannotUpdate; break;
    // A code without a notice of its own takes down whatever banner is showing.
    default:
        if (noticeBanner_)
            noticeBanner_->hide();
        return;
    }
    if (!noticeBanner_)
        return;
    noticeTitleLabel_->setText(title);
    // The text is set even when empty, as for codes 14 to 17, so the second line of an earlier
    // notice does not linger.
    noticeTextLabel_->setText(text);
    noticeBanner_->show();
}
