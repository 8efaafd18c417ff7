// The sign-in pages: which page shows, what the fields and boxes store, when
// a sign-in button may be pressed, the sign-in and its cancel, the page after
// it, forgotten passwords, sign-up, automatic sign-in and the re-sign-in
// after a device identity reset.
#include <QInputDialog>
#include <QMessageBox>
#include <QThread>

#include "Common/ExternalProgram.h"
#include "cloud/ZNBService.h"
#include "common/Constants.h"
#include "common/CrossThread.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "common/SettingsCipher.h"
#include "common/UserSettings.h"
#include "constants/MainWindowConstants.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "mainwindow/CertificateProbe.h"
#include "mainwindow/QXC_MainWindow.h"
#include "ui_QXC_MainWindow.h"

namespace {

// Both users of this text append a space, the web address and a full stop, so it ends without
// punctuation.
const char kNoTeamText[] =
    "You aren't part of a Corvantis Teamline team.\nPlease check with your admin who may have "
    "invited you.\nYou can also create a Corvantis Teamline team at";
// These captions are also state: the sign-in button handlers compare the button's text with them
// to tell a cancel from a sign-in. A caption set anywhere else in other words would break that
// test.
const QString kCancel = QStringLiteral("Cancel");
const QString kLogIn = QStringLiteral("Log In");

// Gives a shared pointer that keeps the store alive while the caller uses it, or null once the
// store is gone, which is why callers test it before each use.
std::shared_ptr<UserSettings> Settings() {
    return GetUserSettings().lock();
}

// A partially checked box counts as not ticked.
bool Ticked(int state) {
    return state == Qt::Checked;
}

// host:port in lower case, so "Host:443" and "https://host" name one server.
std::string ServerKey(const std::string& address) {
    std::string host;
    int port = 0;
    // An address that can't be split is returned unchanged, so two such addresses match only when
    // they are identical, case included.
    if (!SplitServerAddress(address, host, port))
        return address;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    for (char& c : host)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return host + ":" + std::to_string(port);
}

}  // namespace

// ---- Page lookups ----

int QXC_MainWindow::AccountPage() const {
    // Page indexes pair up: 0 and 1 are the account pages, 2 and 3 the single sign-on pages, with
    // the odd one of each pair for Hostline. SwitchLoginPage and the button rules use the same
    // numbers directly, so reordering the pages means changing them too.
    return IsHostline() ? 1 : 0;
}

int QXC_MainWindow::SinglePage() const {
    return IsHostline() ? 3 : 2;
}

bool QXC_MainWindow::OnSinglePage() const {
    return ui_->mainUiPage->currentIndex() == SinglePage();
}

// The lookup depends on the page showing at the moment of the call, so a caller that changes page
// has to do so first. A page other than the single sign-on one counts as the account page.
QAbstractButton* QXC_MainWindow::CurrentLoginButton() const {
    if (IsHostline())
        return OnSinglePage() ? ui_->btn_singleLogin_RAZUV : ui_->btn_Login_RAZUV;
    return OnSinglePage() ? ui_->btn_singleLogin : ui_->btn_login;
}

QCheckBox* QXC_MainWindow::CurrentKeepLoginBox() const {
    if (IsHostline())
        return OnSinglePage() ? ui_->checkBox_keepLogin_single_RAZUV : ui_->checkBox_keepLogin_RAZUV;
    return OnSinglePage() ? ui_->checkBox_keepLogin_single : ui_->checkBox_keepLogin;
}

QLineEdit* QXC_MainWindow::CurrentAccountEdit() const {
    if (IsHostline())
        return OnSinglePage() ? ui_->lineEdit_accountSingleLogin_RAZUV : ui_->lineEdit_account_RAZUV;
    return OnSinglePage() ? ui_->lineEdit_accountSingleLogin : ui_->lineEdit_account;
}

QLabel* QXC_MainWindow::CurrentLoadingLabel() const {
    if (IsHostline())
        return OnSinglePage() ? ui_->label_SSO_loading_RAZUV : ui_->label_loading_RAZUV;
    return OnSinglePage() ? ui_->label_SSO_loading : ui_->label_loading;
}

// ---- Showing pages ----

void QXC_MainWindow::ShowAccountLoginPage(int page, const std::string& account) {
    // The page changes before anything else because CurrentAccountEdit and UpdateLoginButton
    // choose their widgets by the current index.
    ui_->mainUiPage->setCurrentIndex(page);
    QString text = QString::fromStdString(account);
    // An account passed in wins; an empty one falls back to the name last stored under "Account".
    if (text.isEmpty()) {
        if (auto settings = Settings())
            text = settings->Value(QStringLiteral("Account"), QString()).toString();
    }
    QLineEdit* edit = CurrentAccountEdit();
    // The text to show is fetched before this clear. OnAccountTextChanged stores whatever the
    // field holds, so reading the setting after clearing could find it already emptied.
    edit->clear();
    edit->setText(text);
    UpdateLoginButton();
}

// Works like ShowAccountLoginPage but falls back to "SSOAccount", so the names used for the two
// kinds of sign-in are remembered separately.
void QXC_MainWindow::ShowSingleLoginPage(int page, const std::string& account) {
    ui_->mainUiPage->setCurrentIndex(page);
    QString text = QString::fromStdString(account);
    if (text.isEmpty()) {
        if (auto settings = Settings())
            text = settings->Value(QStringLiteral("SSOAccount"), QString()).toString();
    }
    QLineEdit* edit = CurrentAccountEdit();
    edit->clear();
    edit->setText(text);
    UpdateLoginButton();
}

void QXC_MainWindow::SwitchLoginPage(std::string account) {
    // Toggles between the account and single sign-on page of the same variant: 0 with 2, and 1
    // with 3. On a page with another index nothing happens.
    switch (ui_->mainUiPage->currentIndex()) {
        case 0:
            ShowSingleLoginPage(2, account);
            break;
        case 1:
            ShowSingleLoginPage(3, account);
            break;
        case 2:
            ShowAccountLoginPage(0, account);
            break;
        case 3:
            ShowAccountLoginPage(1, account);
            break;
        default:
            break;
    }
}

void QXC_MainWindow::ShowDefaultLoginPage() {
    // Without a settings store, or without the key, the account page is shown.
    bool single = false;
    if (auto settings = Settings())
        single = settings->Value(QStringLiteral("KeepSingleLogin"), false).toBool();
    if (single)
        ShowSingleLoginPage(SinglePage(), std::string());
    else
        ShowAccountLoginPage(AccountPage(), std::string());
}

void QXC_MainWindow::OnCorvantisLoginChoiceClicked() {
    ShowAccountLoginPage(0, std::string());
}

void QXC_MainWindow::OnCorvantisLoginChoiceRazuvClicked() {
    ShowAccountLoginPage(1, std::string());
}

void QXC_MainWindow::OnSingleLoginChoiceClicked() {
    ShowSingleLoginPage(2, std::string());
}

void QXC_MainWindow::OnSingleLoginChoiceRazuvClicked() {
    ShowSingleLoginPage(3, std::string());
}

void QXC_MainWindow::InitHostlineLoginPages() {
    // Connected before the fields are filled, so setting the texts below already runs the button
    // check. A second call of this method would connect the handlers twice.
    connect(ui_->lineEdit_url_RAZUV, &QLineEdit::textChanged, this,
            &QXC_MainWindow::RAZUVLoginInfoChanged);
    connect(ui_->lineEdit_url_singleLogin, &QLineEdit::textChanged, this,
            &QXC_MainWindow::RAZUVLoginInfoChanged);
    QString url;
    if (auto settings = Settings())
        url = settings->Value(QStringLiteral("Url"), QString()).toString();
    ui_->lineEdit_url_RAZUV->setText(url);
    ui_->lineEdit_url_singleLogin->setText(url);
    // A launch parameter replaces the saved address on the account page only; the single sign-on
    // page keeps the saved one. "gateway" wins when both parameters are given.
    if (HasLaunchParam("gateway"))
        ui_->lineEdit_url_RAZUV->setText(QString::fromStdString(LaunchParam("gateway")));
    else if (HasLaunchParam("url"))
        ui_->lineEdit_url_RAZUV->setText(QString::fromStdString(LaunchParam("url")));
}

// ---- Field edits ----

void QXC_MainWindow::SetServiceAccount(const QString& text) {
    // Without a service nothing is passed on, yet the callers still save the account in the
    // settings.
    if (!service_)
        return;
    // Both: the sign-in sends the account name, the rest of the client
    // reads the e-mail text.
    service_->SetAccountEmail(text.toStdString());
    // A copy of its own: a request thread's copies then never share the
    // field's buffer, whose last reference Qt drops inside its own code,
    // out of the thread sanitizer's sight.
    service_->SetAccountName(QString(text.constData(), text.size()));
}

// Runs on each edit, so the setting follows the field character by character, and an emptied field
// stores an empty account.
void QXC_MainWindow::OnAccountTextChanged(const QString& text) {
    SetServiceAccount(text);
    if (auto settings = Settings())
        settings->SetValue(QStringLiteral("Account"), text);
}

void QXC_MainWindow::OnAccountRazuvTextChanged(const QString& text) {
    OnAccountTextChanged(text);
}

// The service has one account for both kinds of sign-in, so the field edited last decides it; only
// the settings key differs from OnAccountTextChanged.
void QXC_MainWindow::OnAccountSingleLoginTextChanged(const QString& text) {
    SetServiceAccount(text);
    if (auto settings = Settings())
        settings->SetValue(QStringLiteral("SSOAccount"), text);
}

void QXC_MainWindow::OnAccountSingleLoginRazuvTextChanged(const QString& text) {
    OnAccountSingleLoginTextChanged(text);
}

// The service gets the password on each edit, whatever the box says. The box decides only about
// the stored copy: unticked removes it together with its server, ticked stores it encrypted.
void QXC_MainWindow::PasswordEdited(const QString& text, QCheckBox* box) {
    if (service_)
        service_->SetPassword(text.toStdString());
    auto settings = Settings();
    if (!settings)
        return;
    if (!Ticked(box->checkState())) {
        settings->Remove(QStringLiteral("PC"));
        settings->Remove(QStringLiteral("PCServer"));
        return;
    }
    const std::string plain = text.toStdString();
    // Only six bytes or more are stored, so half-typed text is not saved: "abcde" returns here,
    // "abcdef" goes on. A shorter text leaves the stored value as it is.
    if (plain.size() <= 5)
        return;
    std::string cipher;
    EncryptToBase64(plain, cipher);
    settings->SetValue(QStringLiteral("PC"), QString::fromStdString(cipher));
    // A saved password belongs to the server it was typed for.
    if (IsHostline())
        settings->SetValue(QStringLiteral("PCServer"), PasswordServer(text));
}

// Tells which server a password is to be stored with. Both the remembered server and an exact
// match with the restored text are needed; otherwise the address now in the account page's field
// is used.
QString QXC_MainWindow::PasswordServer(const QString& password) const {
    // The restored password keeps the server it was saved for, whatever
    // address the fields show now.
    if (!restored_password_server_.empty() && password == restored_password_text_)
        return QString::fromStdString(restored_password_server_);
    return ui_->lineEdit_url_RAZUV->text();
}

void QXC_MainWindow::OnPasswordTextChanged(const QString& text) {
    PasswordEdited(text, ui_->checkBox_keepLogin);
}

// Once the text differs from the restored one, the remembered server is dropped for good. Typing
// the old password again then counts as the user's own entry, and SavedPasswordAllowed no longer
// ties it to the former server.
void QXC_MainWindow::OnPasswordRazuvTextChanged(const QString& text) {
    // Typing a password of one's own ends the saved password's reign.
    if (!restored_password_server_.empty() && text != restored_password_text_)
        restored_password_server_.clear();
    PasswordEdited(text, ui_->checkBox_keepLogin_RAZUV);
}

// The address reaches the service only in Hostline mode. Both address fields end up here, so the
// one edited last sets the server.
void QXC_MainWindow::OnUrlRazuvTextChanged(const QString& text) {
    if (IsHostline() && service_)
        service_->SetServerUrl(text.toStdString());
}

void QXC_MainWindow::OnUrlSingleLoginTextChanged(const QString& text) {
    OnUrlRazuvTextChanged(text);
}

// ---- Button enabling ----

void QXC_MainWindow::SetLoginButtonEnabled(bool enabled) {
    // Only the button of the showing page is changed, so this has to be called again after a page
    // change.
    QAbstractButton* button = CurrentLoginButton();
    const bool hostline = IsHostline();
    // The picture is set together with the enabled state, because the style sheet carries a fixed
    // image for each of the four combinations.
    const char* style = enabled ? (hostline ? "border-image:url(:/png/login_btn_d_E.png);"
                                            : "border-image:url(:/png/login_btn_d.png);")
                                : (hostline ? "border-image:url(:/png/login_btn_dis_E.png);"
                                            : "border-image:url(:/png/login_btn_dis.png);");
    button->setStyleSheet(QString::fromLatin1(style));
    button->setEnabled(enabled);
}

void QXC_MainWindow::UpdateLoginButton() {
    // Showing a page may change none of its fields (an empty account stays
    // empty): the button follows what the page holds, as a field's edit
    // would make it.
    const int page = ui_->mainUiPage->currentIndex();
    // The Hostline check reads the fields itself and ignores its argument, so an empty string will
    // do.
    if (page == 1 || page == 3) {
        RAZUVLoginInfoChanged(QString());
        return;
    }
    const QString account = CurrentAccountEdit()->text();
    // Page 2 needs only an account. Page 0 also needs a password of at least six characters: with
    // "abcde" the button stays disabled, with "abcdef" it is enabled.
    SetLoginButtonEnabled(!account.isEmpty() &&
                          (page == 2 || ui_->lineEdit_password->text().size() > 5));
}

void QXC_MainWindow::AccountChanged(const QString& text) {
    // The password field reports here too, with the password as text: the
    // account is always read from its own field.
    if (sender() == ui_->lineEdit_accountSingleLogin) {
        // Here the signal's text is the account itself, and single sign-on asks for no password.
        // When the method is called directly, sender() is null and the account page's rule below
        // applies.
        SetLoginButtonEnabled(!text.isEmpty());
        return;
    }
    SetLoginButtonEnabled(!ui_->lineEdit_account->text().isEmpty() &&
                          ui_->lineEdit_password->text().size() > 5);
}

void QXC_MainWindow::RAZUVLoginInfoChanged(const QString&) {
    // The argument goes unused because several fields report here; the state is worked out afresh
    // from the fields of the showing page.
    bool enabled = false;
    if (ui_->mainUiPage->currentIndex() == 3) {
        enabled = !ui_->lineEdit_url_singleLogin->text().isEmpty() &&
                  !ui_->lineEdit_accountSingleLogin_RAZUV->text().isEmpty();
    } else {
        // The account page needs an address, an account and six or more password characters, while
        // page 3 above does without the password.
        enabled = !ui_->lineEdit_url_RAZUV->text().isEmpty() &&
                  !ui_->lineEdit_account_RAZUV->text().isEmpty() &&
                  ui_->lineEdit_password_RAZUV->text().size() > 5;
    }
    SetLoginButtonEnabled(enabled);
}

// ---- Keep-login boxes ----

void QXC_MainWindow::AccountKeepLoginChanged(int state, QLineEdit* password) {
    auto settings = Settings();
    if (!settings)
        return;
    if (Ticked(state)) {
        settings->SetValue(QStringLiteral("KeepLogin"), true);
        // The two keep flags exclude each other. RestoreKeepLogin and ShowDefaultLoginPage look at
        // "KeepSingleLogin" first, so leaving it behind would bring back the single sign-on page
        // at the next start.
        settings->Remove(QStringLiteral("KeepSingleLogin"));
        // A password typed while the box was unticked was not stored by PasswordEdited, so ticking
        // afterwards has to store it here, under the same six-byte rule.
        const std::string plain = password->text().toStdString();
        if (plain.size() > 5) {
            std::string cipher;
            EncryptToBase64(plain, cipher);
            settings->SetValue(QStringLiteral("PC"), QString::fromStdString(cipher));
            if (IsHostline())
                settings->SetValue(QStringLiteral("PCServer"), PasswordServer(password->text()));
        }
        return;
    }
    settings->Remove(QStringLiteral("KeepLogin"));
    settings->Remove(QStringLiteral("PC"));
    settings->Remove(QStringLiteral("PCServer"));
    // Unticking also empties the field, so the password must be typed again before the next
    // sign-in.
    password->clear();
}

// Single sign-on stores no password, so only the two flags change here.
void QXC_MainWindow::SingleKeepLoginChanged(int state) {
    auto settings = Settings();
    if (!settings)
        return;
    if (Ticked(state)) {
        settings->SetValue(QStringLiteral("KeepSingleLogin"), true);
        settings->Remove(QStringLiteral("KeepLogin"));
    } else {
        settings->Remove(QStringLiteral("KeepSingleLogin"));
    }
}

void QXC_MainWindow::OnKeepLoginStateChanged(int state) {
    AccountKeepLoginChanged(state, ui_->lineEdit_password);
}

void QXC_MainWindow::OnKeepLoginRazuvStateChanged(int state) {
    AccountKeepLoginChanged(state, ui_->lineEdit_password_RAZUV);
}

void QXC_MainWindow::OnKeepLoginSingleStateChanged(int state) {
    SingleKeepLoginChanged(state);
}

void QXC_MainWindow::OnKeepLoginSingleRazuvStateChanged(int state) {
    SingleKeepLoginChanged(state);
}

// ---- Automatic sign-in ----

void QXC_MainWindow::RestoreKeepLogin() {
    // A headless run has no page to fill in or button to press; it signs in through HeadlessLogin
    // instead.
    if (headless_)
        return;
    auto settings = Settings();
    // The box belongs to the page showing now, and the timer below uses the same one, so the right
    // page has to be up before this is called.
    QCheckBox* box = CurrentKeepLoginBox();
    // Sources in order of precedence: the launch parameter, then "KeepSingleLogin", then
    // "KeepLogin". The first one present decides, even when it says no.
    if (HasLaunchParam("autologin")) {
        const std::string value = LaunchParam("autologin");
        const std::optional<int32_t> number = ReadLeadingDecimal(value);
        if (!number)
            LOG_WARN("launch parameter autologin is not a number; keeping signed out");
        // Only the number 1 ticks the box; 0, 2 or text that is not a number unticks it.
        box->setChecked(number && *number == 1);
    } else if (settings && settings->Contains(QStringLiteral("KeepSingleLogin"))) {
        box->setChecked(settings->Value(QStringLiteral("KeepSingleLogin")).toBool());
    } else if (settings && settings->Contains(QStringLiteral("KeepLogin"))) {
        const bool keep = settings->Value(QStringLiteral("KeepLogin")).toBool();
        // Read before the tick: ticking writes "PC" from the field.
        const std::string saved = settings->Value(QStringLiteral("PC"), QString())
                                      .toString()
                                      .toStdString();
        // A password stored without a server of its own is taken to belong to the saved "Url".
        const QString savedFor =
            settings->Value(QStringLiteral("PCServer"), settings->Value(QStringLiteral("Url")))
                .toString();
        box->setChecked(keep);
        if (keep) {
            std::string plain;
            if (!saved.empty())
                DecryptFromBase64(saved, plain);
            // Returning here skips the timer, so without a restored password no sign-in is
            // started, although the box stays ticked.
            if (plain.empty())
                return;
            // A launch link that brings its own password signs in with it.
            if (!HasLaunchParam("password")) {
                QLineEdit* field =
                    IsHostline() ? ui_->lineEdit_password_RAZUV : ui_->lineEdit_password;
                // Text and server are noted before the field is filled. The edit handler then sees
                // the restored password and stores it again with its own server, not with the
                // address now showing.
                if (IsHostline()) {
                    restored_password_text_ = QString::fromStdString(plain);
                    restored_password_server_ = savedFor.toStdString();
                }
                field->setText(QString::fromStdString(plain));
            }
        }
    }
    // The press waits 100 ms and reads the box again, so unticking it in the meantime stops the
    // sign-in. The button is looked up only then, and click() does nothing on a disabled button.
    // With the window as context, the call is dropped if the window is destroyed first.
    QTimer::singleShot(100, this, [this, box] {
        if (box->isChecked() && CurrentLoginButton())
            CurrentLoginButton()->click();
    });
}

// Answers whether the password in the field may go to the address in the field. Outside Hostline,
// with nothing restored, or with a changed text, there is nothing to compare, and savedFor stays
// untouched.
bool QXC_MainWindow::SavedPasswordAllowed(std::string& savedFor) const {
    if (!IsHostline() || restored_password_server_.empty())
        return true;
    if (ui_->lineEdit_password_RAZUV->text() != restored_password_text_)
        return true;
    savedFor = restored_password_server_;
    return ServerKey(ui_->lineEdit_url_RAZUV->text().toStdString()) == ServerKey(savedFor);
}

// ---- Busy look ----

void QXC_MainWindow::BeginLogin() {
    // Set before the attempt, not after it. A sign-in that returns false or throws clears it
    // again, and FinishLogin takes a flag still set as success.
    signed_in_ = true;
    emit SetLoginState_signal(true);
}

void QXC_MainWindow::SetLoginState_slot(bool busy) {
    if (busy) {
        login_spinner_timer_.start(100);
    } else {
        login_spinner_timer_.stop();
        // All four labels are cleared, not only that of the showing page, so no spinner picture is
        // left behind on another page.
        for (QLabel* label : {ui_->label_loading, ui_->label_SSO_loading, ui_->label_loading_RAZUV,
                              ui_->label_SSO_loading_RAZUV})
            label->clear();
    }
    const bool enabled = !busy;
    // The list type is spelled out because the widgets have different classes, from which no
    // common pointer type could be deduced. Locking the page-choice buttons too keeps the user on
    // the page whose button can cancel.
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui_->lineEdit_account, ui_->lineEdit_password, ui_->checkBox_keepLogin,
             ui_->btn_forgetPassword, ui_->btn_signup, ui_->btn_singleLoginChoice,
             ui_->label_DetailedZNB, ui_->lineEdit_url_RAZUV, ui_->lineEdit_account_RAZUV,
             ui_->lineEdit_password_RAZUV, ui_->checkBox_keepLogin_RAZUV,
             ui_->btn_forgetPassword_RAZUV, ui_->btn_singleLoginChoice_RAZUV,
             ui_->lineEdit_accountSingleLogin, ui_->checkBox_keepLogin_single,
             ui_->btn_corvantisLoginChoice, ui_->lineEdit_url_singleLogin,
             ui_->lineEdit_accountSingleLogin_RAZUV, ui_->checkBox_keepLogin_single_RAZUV,
             ui_->btn_corvantisLoginChoice_RAZUV})
        w->setEnabled(enabled);
    // The sign-in buttons stay enabled so the pressed one can cancel.
    ui_->btn_login->setText(busy ? kCancel : kLogIn);
    // Only the two account buttons change here; SetSingleLoginButtonState handles those for single
    // sign-on. The caption decides what the next press does.
    ui_->btn_Login_RAZUV->setText(busy ? kCancel : kLogIn);
}

void QXC_MainWindow::SetSingleLoginButtonState(bool busy) {
    // Can be called from a worker: off the GUI thread it posts itself to the window and returns,
    // because widgets may be touched only on their own thread.
    if (QThread::currentThread() != thread()) {
        crossthread::Post(
            this, [this, busy] { SetSingleLoginButtonState(busy); });
        return;
    }
    QPushButton* button = IsHostline() ? ui_->btn_singleLogin_RAZUV : ui_->btn_singleLogin;
    button->setText(busy ? kCancel : kLogIn);
}

// ---- Sign-in buttons ----

void QXC_MainWindow::OnLoginClicked() {
    // The same button starts and cancels, and its caption tells which of the two this press means.
    if (ui_->btn_login->text() == kCancel) {
        CancelLogin();
        return;
    }
    // Removed before Login starts its worker, so that a region saved earlier doesn't carry over
    // into this sign-in.
    if (auto settings = Settings())
        settings->Remove(QStringLiteral("CloudRegion"));
    Login();
}

void QXC_MainWindow::OnLoginRazuvClicked() {
    if (ui_->btn_Login_RAZUV->text() == kCancel) {
        CancelLogin();
        return;
    }
    std::string savedFor;
    // Checked before BeginLogin, so after a refusal the fields are still enabled and the user can
    // type a password at once.
    if (!SavedPasswordAllowed(savedFor)) {
        // Nothing leaves the machine: the saved password was meant for
        // another server than the one the fields now name.
        LOG_WARN("saved password not sent: it was saved for another server");
        ShowErrorDialog("The saved password is only sent to the server it was saved for (" +
                        savedFor + "). Please type the password for " +
                        ui_->lineEdit_url_RAZUV->text().toStdString() + ".");
        return;
    }
    if (auto settings = Settings()) {
        settings->Remove(QStringLiteral("CloudRegion"));
        // The address is saved when the button is pressed, not on each edit;
        // InitHostlineLoginPages fills both address fields from it.
        settings->SetValue(QStringLiteral("Url"), ui_->lineEdit_url_RAZUV->text());
    }
    if (service_) {
        // The client data gets the server address before the sign-in worker starts.
        if (auto data = GetClientData().lock())
            data->SetHostlineServerUrl(service_->RestBaseUrl());
    }
    Login();
}

void QXC_MainWindow::OnSingleLoginClicked() {
    const QString caption = ui_->btn_singleLogin->text();
    // A caption that is neither of the two does nothing.
    if (caption == kLogIn) {
        if (auto settings = Settings())
            settings->Remove(QStringLiteral("CloudRegion"));
        SSOLogin();
    } else if (caption == kCancel) {
        XAuthRevoke();
    }
}

void QXC_MainWindow::OnSingleLoginRazuvClicked() {
    const QString caption = ui_->btn_singleLogin_RAZUV->text();
    if (caption == kLogIn) {
        if (auto settings = Settings()) {
            settings->Remove(QStringLiteral("CloudRegion"));
            // Saved from this page's own address field, under the same key that the account page
            // uses.
            settings->SetValue(QStringLiteral("Url"), ui_->lineEdit_url_singleLogin->text());
        }
        SSOLogin();
    } else if (caption == kCancel) {
        XAuthRevoke();
    }
}

void QXC_MainWindow::CancelLogin() {
    // Only asks the service to stop. The running worker still ends the sign-in in its usual way,
    // once the service's Login call returns or throws.
    if (service_)
        service_->CancelLogin();
}

void QXC_MainWindow::XAuthRevoke() {
    // The flag stops a second revoke while one is running. It is read and written on the GUI
    // thread only, since the worker posts its change back.
    if (!service_ || xauth_revoke_running_)
        return;
    // The polling sign-on stops waiting at once; the revoke request itself
    // runs on a worker, with the button that asked for it disabled until
    // the service has answered.
    service_->StopSingleSignOnWait();
    xauth_revoke_running_ = true;
    for (QPushButton* button : {ui_->btn_singleLogin, ui_->btn_singleLogin_RAZUV})
        button->setEnabled(false);
    const bool started = workers_.StartPoolTask("XAuthRevoke", [this] {
        service_->XAuthRevoke();
        // Posted because the buttons may be changed only on the GUI thread.
        crossthread::Post(this, [this] {
            xauth_revoke_running_ = false;
            for (QPushButton* button : {ui_->btn_singleLogin, ui_->btn_singleLogin_RAZUV})
                button->setEnabled(true);
        });
    });
    // If the task never started, its posted part never runs, so the flag and the buttons are put
    // back here.
    if (!started) {
        xauth_revoke_running_ = false;
        for (QPushButton* button : {ui_->btn_singleLogin, ui_->btn_singleLogin_RAZUV})
            button->setEnabled(true);
    }
}

// ---- Sign-in ----

void QXC_MainWindow::Login() {
    LOG_INFO("-- Start login --");
    BeginLogin();
    // The service call blocks, so it runs on a worker. OnLoginSucceeded comes before FinishLogin,
    // so the page signal goes out ahead of the posted window update.
    const bool started = workers_.StartThread("Login", [this] {
        if (!service_)
            return;
        try {
            if (service_->Login(false)) {
                OnLoginSucceeded();
            } else {
                signed_in_ = false;
            }
            FinishLogin();
        } catch (const std::string&) {
            // The service client has shown the text; its box ends the busy look.
            signed_in_ = false;
        }
    });
    if (!started) {
        LOG_INFO("-- Login failed --");
        signed_in_ = false;
        FinishLogin();
    }
}

void QXC_MainWindow::SSOLogin() {
    LOG_INFO("-- Start SSO Login --");
    BeginLogin();
    // Set separately because SetLoginState_slot leaves the single sign-on captions alone.
    SetSingleLoginButtonState(true);
    // Set before the task is started: a task that ended quickly could otherwise clear the flag
    // first and leave it set for good.
    sso_running_ = true;
    const bool started = workers_.StartPoolTask("SSOLogin", [this] {
        if (service_) {
            try {
                if (service_->Login(true))
                    OnLoginSucceeded();
                else
                    signed_in_ = false;
            } catch (const std::string& text) {
                LOG_INFO("Login failed: {}", text);
                signed_in_ = false;
            }
        }
        // Unlike in Login, this point is reached after a thrown text too, so the busy look and the
        // caption are reset on success and failure alike.
        sso_running_ = false;
        FinishLogin();
        SetSingleLoginButtonState(false);
    });
    if (!started) {
        LOG_INFO("-- Login failed --");
        sso_running_ = false;
        signed_in_ = false;
        FinishLogin();
        SetSingleLoginButtonState(false);
    }
}

void QXC_MainWindow::ShowSingleSignOnAddress(const QString& address) {
    if (closing_)
        return;
    // Not modal: the sign-on keeps waiting for the browser while it is open.
    auto* box = new QMessageBox(this);
    // The box deletes itself when closed, so no pointer to it is kept.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(GetWindowTitle());
    box->setIcon(QMessageBox::Information);
    // Plain text shows the address literally; automatic detection could take parts of it for
    // markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(tr("No web browser could be opened for single sign-on. To sign in, open this "
                    "address in a browser:\n\n%1")
                     .arg(address));
    // Lets the user select and copy the address.
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setStandardButtons(QMessageBox::Ok);
    box->setModal(false);
    box->show();
    box->activateWindow();
    box->raise();
}

// Runs on the sign-in worker, so it touches no widget itself: it emits signals or posts the dialog
// to the window. If both teams are active, team 1 decides the page.
void QXC_MainWindow::OnLoginSucceeded() {
    auto data = GetClientData().lock();
    if (data && data->IsTeamActive(1)) {
        emit ShowMainPage_signal();
    } else if (data && data->IsTeamActive(2)) {
        emit ShowQAPPage_signal();
    } else {
        const std::string text =
            std::string(kNoTeamText) + " " + kUrlTeamlineWeb.toStdString() + ".";
        crossthread::Post(
            this, [this, text] { ShowErrorDialog(text); });
    }
}

// Called from workers, and from the GUI thread when a worker could not be started. The busy look
// ends in either case; the rest happens only if signed_in_ is still set.
void QXC_MainWindow::FinishLogin() {
    emit SetLoginState_signal(false);
    if (!signed_in_)
        return;
    // Widgets change on the GUI thread, after the page signals above.
    crossthread::Post(
        this,
        [this] {
            // Tested again because the flag may have been cleared between the post and this run.
            if (!signed_in_)
                return;
            // The row options are the signed-in account's: another account
            // may have signed in since the window was made.
            LoadViewOptions();
            RepaintList(true);
            SetSignedInActions(true);
            emit policyQxcSignal();
            // Queued even though this is already the GUI thread, so the timer starts on a later
            // turn of the event loop, after this update has finished.
            QMetaObject::invokeMethod(
                this, [this] { StartUpdatePolicyTimer_slot(); }, Qt::QueuedConnection);
        });
}

void QXC_MainWindow::SetSignedInActions(bool on) {
    // One list serves both directions, so an action added here is switched on and off with the
    // others.
    for (QAction* action :
         {ui_->action_Log_out, ui_->action_Account_Information, ui_->actionRefresh_Computer_List,
          ui_->actionExpand_All_Groups, ui_->actionCollapse_All_Groups,
          ui_->actionShow_Compact_View, ui_->actionShow_Device_Name,
          ui_->actionShow_Logged_in_User, ui_->actionShow_Notes, ui_->actionShow_Favorites})
        action->setEnabled(on);
}

// Signs in on the calling thread and returns only when the service has answered; the result goes
// to the log and the return value, not to a dialog.
bool QXC_MainWindow::HeadlessLogin() {
    LOG_INFO("-- Start login --");
    BeginLogin();
    if (service_) {
        try {
            if (!service_->Login(false)) {
                // A sign-in that did not happen is not reported as one.
                signed_in_ = false;
                FinishLogin();
                return false;
            }
            {
                auto data = GetClientData().lock();
                // Being accepted by the service is not enough: without team 1 or team 2 active the
                // call reports failure.
                if (!data || (!data->IsTeamActive(1) && !data->IsTeamActive(2))) {
                    LOG_ERROR("{} {}.", kNoTeamText, kUrlTeamlineWeb.toStdString());
                    return false;
                }
                LOG_INFO("Login Success");
            }
        } catch (const std::string&) {
            signed_in_ = false;
            return false;
        }
    }
    FinishLogin();
    return true;
}

// ---- Forgot password, sign-up ----

void QXC_MainWindow::OnForgetPasswordClicked() {
    QString address;
    const QuestionResult answer = Question::Text(
        this, tr("Forgot password?"),
        tr("Please enter your email address.\nWe will send you instructions on how to reset "
           "your password."),
        ui_->lineEdit_account->text(), &address);
    // A dismissed dialog, an empty address or a missing service ends here, before the button is
    // disabled.
    if (!answer.Is(QDialog::Accepted) || address.isEmpty() || !service_)
        return;
    // The region look-up and the reset request run on a worker; the button
    // stays disabled until the answer is shown as before.
    ui_->btn_forgetPassword->setEnabled(false);
    const std::string account = address.toStdString();
    const bool started = workers_.StartPoolTask("ResetPassword", [this, account] {
        bool sent = false;
        std::string error;
        try {
            // If the region look-up throws, the reset request is not sent, and the thrown text is
            // what the user sees.
            service_->ResolveRegionUrl();
            sent = service_->ResetPassword(account);
        } catch (const std::string& text) {
            error = text;
        }
        // The outcome is copied into the posted call because the worker's variables are gone by
        // the time it runs. With neither an error nor a sent request, the button is enabled again
        // and no box appears.
        crossthread::Post(this, [this, sent, error] {
            ui_->btn_forgetPassword->setEnabled(true);
            if (!error.empty()) {
                LOG_ERROR("{}", error);
                ShowErrorDialog(error);
                return;
            }
            if (sent)
                Question::About(this, GetWindowTitle(),
                                tr("We've sent you the instructions.\n\nTo finish resetting "
                                   "your password, please check your email for instructions."));
        });
    });
    if (!started)
        ui_->btn_forgetPassword->setEnabled(true);
}

void QXC_MainWindow::OnForgetPasswordRazuvClicked() {
    Question::Message(this, QMessageBox::Information, tr("Forgot password?"),
                      tr("Please contact your IT administrator to reset your password."),
                      QMessageBox::Ok);
}

void QXC_MainWindow::OnSignupClicked() {
    // The task captures a copy of the address and not the window, so it doesn't depend on the
    // window's lifetime.
    const std::string url = kUrlSignUp.toStdString();
    // The browser stays open after this returns; xdg-open itself ends at once.
    workers_.StartThread("SignUp", [url] {
        qxcommon::ProgramOptions options;
        // Ends the wait after 30 seconds should xdg-open hang.
        options.timeLimitMs = 30000;
        const qxcommon::ProgramResult result =
            qxcommon::RunExternalProgram({"xdg-open", url}, options);
        if (!result.Succeeded())
            LOG_WARN("xdg-open: {}", qxcommon::DescribeProgramEnd(result));
    });
}

// ---- Device identity reset ----

void QXC_MainWindow::CheckUuidReset() {
    if (!service_ || !service_->CheckUuidReset())
        return;
    Logout(true);
    // The device data is refreshed before the press, so the new sign-in goes out with it. Pressing
    // the button takes the same path as a user's click, including its checks and the choice of
    // page.
    QTimer::singleShot(100, this, [this] {
        if (!service_)
            return;
        service_->UpdateDeviceInfo();
        if (QAbstractButton* button = CurrentLoginButton())
            button->click();
    });
}

QString QXC_MainWindow::GetServiceRegionName() const {
    auto settings = Settings();
    if (!settings)
        return QStringLiteral("Global");
    const QString region = settings->Value(QStringLiteral("CloudRegion"), QString()).toString();
    // "US" is reported as "Global", and other stored names come back unchanged. When the key is
    // missing the result is an empty string, while a missing settings store gives "Global" above.
    return region == QStringLiteral("US") ? QStringLiteral("Global") : region;
}
