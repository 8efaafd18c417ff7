/*
 * Asks for the user name, password and optional domain for signing in to a remote computer. The
 * constructor builds the widgets, fits them to the computer's system and the team policy, and on a
 * retry fills in the earlier attempt. The change slots copy each edit into userName, password,
 * domain and saveCredentials, so the answers are already in those fields when Ok accepts the
 * dialog. The order of the constructor's steps matters: the slots are connected before the domains
 * and the earlier name are filled in.
 */
#include "dialogs/OSCredentialDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/ServerRecords.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"

namespace {

constexpr int kSaveCredentialPolicyItem = 4;  // "save_credential"
// Compared with the computer's os value; it selects the Windows wording and opens the domain row.
constexpr int kWindows = 5;
// Compared with the computer's kind; it adds the administrator line to the Windows hint and hides
// the save option.
constexpr int kAdministratorOnlyKind = 3;
const char kDefaultError[] = "Your user name or password is incorrect. Please try again.";

QString RowIcon(const char* name) {
    return QStringLiteral("image:url(:/png/OSC/%1);\nmin-width: 30px;\nmin-height: 30px;\n"
                          "max-width: 30px;\nmax-height: 30px;")
        .arg(QLatin1String(name));
}

// One arg() call fills all three %1 places, so an arrow needs a normal, a hover and a click
// picture under the same base name.
QString ToggleStyle(const char* arrow) {
    return QStringLiteral(
               "*{border-image:url(:/png/OSC/%1(normal).png);\nmin-width: 24px;\nmin-height: "
               "24px;\nmax-width: 24px;\nmax-height: 24px;\noutline:none;}\n:hover{ "
               "border-image: url(:/png/OSC/%1(hover).png);\noutline:none;}:pressed{ "
               "border-image: url(:/png/OSC/%1(click).png);\noutline:none;}")
        .arg(QLatin1String(arrow));
}

}  // namespace

// Maps the system number to the middle part of the picture's file name: 3 gives "apple", hence
// device_apple.png. 5 and unknown numbers fall to the Windows picture, so there is a name for
// every input.
QString OSCredentialDialog::DevicePictureName(int osType) {
    switch (osType) {
        case 0:
        case 1:
        case 6:
            return QStringLiteral("IOS");
        case 2:
            return QStringLiteral("android");
        case 3:
            return QStringLiteral("apple");
        case 4:
            return QStringLiteral("linux");
        default:
            return QStringLiteral("windows");
    }
}

OSCredentialDialog::OSCredentialDialog(const ST_SERVERBASE* computer, bool wrongNameOrPwd,
                                       const std::string& errMsg,
                                       const std::string& errMsgDetails,
                                       const std::string& lastUserName,
                                       const std::string& lastDomain, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("OSCredentialDialog"));
    resize(418, 300);
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    auto* osIcon = new QLabel(this);
    osIcon->setObjectName(QStringLiteral("label_OSIcon"));
    layout->addWidget(osIcon, 0, Qt::AlignHCenter);
    auto* deviceName = new QLabel(this);
    deviceName->setObjectName(QStringLiteral("label_deviceName"));
    // Computer names come from the service: never markup.
    deviceName->setTextFormat(Qt::PlainText);
    layout->addWidget(deviceName, 0, Qt::AlignHCenter);
    auto* hint = new QLabel(this);
    hint->setObjectName(QStringLiteral("label_hint"));
    QFont ten = hint->font();
    ten.setPointSize(10);
    hint->setFont(ten);
    hint->setAlignment(Qt::AlignCenter);
    layout->addWidget(hint);

    auto* form = new QFormLayout();
    form->setObjectName(QStringLiteral("formLayout"));
    auto* userLabel = new QLabel(this);
    userLabel->setObjectName(QStringLiteral("label_UserName"));
    userEdit_ = new QLineEdit(this);
    userEdit_->setObjectName(QStringLiteral("lineEdit_UserName"));
    auto* passwordLabel = new QLabel(this);
    passwordLabel->setObjectName(QStringLiteral("label_password"));
    passwordEdit_ = new QLineEdit(this);
    passwordEdit_->setObjectName(QStringLiteral("lineEdit_Pwd"));
    passwordEdit_->setEchoMode(QLineEdit::Password);
    domainLabel_ = new QLabel(this);
    domainLabel_->setObjectName(QStringLiteral("label_domain"));
    domainBox_ = new QComboBox(this);
    domainBox_->setObjectName(QStringLiteral("comboBox_domain"));
    // Editable, so a domain that is not in the computer's list can be typed.
    domainBox_->setEditable(true);
    form->addRow(userLabel, userEdit_);
    form->addRow(passwordLabel, passwordEdit_);
    form->addRow(domainLabel_, domainBox_);
    layout->addLayout(form);

    auto* row = new QHBoxLayout();
    row->setObjectName(QStringLiteral("horizontalLayout"));
    save_ = new QCheckBox(tr("Save Credentials"), this);
    save_->setObjectName(QStringLiteral("checkBox_SaveCredentials"));
    toggle_ = new QToolButton(this);
    toggle_->setObjectName(QStringLiteral("toggle_domain"));
    row->addWidget(save_);
    row->addStretch();
    row->addWidget(toggle_, 0, Qt::AlignRight);
    layout->addLayout(row);

    auto* error = new QLabel(this);
    error->setObjectName(QStringLiteral("label_errMsg"));
    error->setMinimumWidth(400);
    error->setFont(ten);
    error->setAutoFillBackground(false);
    error->setAlignment(Qt::AlignCenter);
    error->setWordWrap(true);
    error->setMargin(0);
    error->setTextFormat(Qt::PlainText);
    layout->addWidget(error);
    auto* details = new QLabel(this);
    details->setObjectName(QStringLiteral("label_errMsgDetails"));
    details->setFont(ten);
    details->setWordWrap(true);
    details->setTextFormat(Qt::PlainText);
    layout->addWidget(details);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel,
                                    Qt::Horizontal, this);
    buttons_->setObjectName(QStringLiteral("buttonBox"));
    buttons_->setCenterButtons(true);
    layout->addWidget(buttons_);
    // The buttons need no slots of their own, because the input fields are recorded as they
    // change.
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(save_, &QCheckBox::stateChanged, this,
            &OSCredentialDialog::OnSaveCredentialsStateChanged);

    // 1. Title, look, size.
    setWindowTitle(tr("Remote Login"));
    // A rule without a selector also reaches the child widgets, which is why the inputs and
    // buttons get a white background of their own below.
    setStyleSheet(QStringLiteral("background-color:rgb(44, 73, 115);"));
    // Measured before the texts are filled in, so the added 150 is the room they get. The size is
    // at least the 418 by 300 set above, which makes the fixed size at least 568 by 450.
    const QSize built = sizeHint().expandedTo(size());
    setFixedSize(built.width() + 150, built.height() + 150);
    layout->setContentsMargins(20, 20, 20, 20);
    setWindowFlag(Qt::WindowMinimizeButtonHint, false);

    // 2. Error lines.
    error->setStyleSheet(QStringLiteral("color:yellow"));
    // The default text is for a failed attempt that came without a message.
    error->setText(errMsg.empty() ? tr(kDefaultError) : QString::fromStdString(errMsg));
    error->setVisible(wrongNameOrPwd);
    if (!errMsgDetails.empty()) {
        details->setText(QString::fromStdString(errMsgDetails));
        details->setVisible(wrongNameOrPwd);
        details->setStyleSheet(QStringLiteral("color:white;"));
    }

    // 3. Buttons.
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(false);
    buttons_->button(QDialogButtonBox::Ok)->setStyleSheet(QStringLiteral("background-color:white"));
    buttons_->button(QDialogButtonBox::Cancel)
        ->setStyleSheet(QStringLiteral("background-color:white"));

    // 4.-7. The computer: picture, name, hint, placeholders.
    const int osType = computer ? computer->os : kWindows;
    // False for a null computer, although osType falls back to Windows: only the picture follows
    // that fallback.
    const bool windows = computer && computer->os == kWindows;
    const bool adminOnly = computer && computer->kind == kAdministratorOnlyKind;
    osIcon->setStyleSheet(QStringLiteral("image:url(:/png/OSC/device_%1.png);\nmin-width: 72px;\n"
                                         "min-height: 72px;\nmax-width: 72px;\nmax-height: 72px;")
                              .arg(DevicePictureName(osType)));
    deviceName->setText(computer ? QString::fromStdString(computer->name)
                                 : QStringLiteral("Streamer"));
    deviceName->setStyleSheet(QStringLiteral("color:white;"));
    save_->setStyleSheet(QStringLiteral("color:white;"));
    hint->setStyleSheet(QStringLiteral("color:grey"));
    // For other systems the hint label stays empty.
    if (windows) {
        QString text = tr("Enter a valid Windows user name and password for the remote computer");
        if (adminOnly)
            text += QStringLiteral("\n") + tr("(only administrator account is allowed)");
        hint->setText(text);
    }
    userEdit_->setPlaceholderText(windows ? tr("Windows User Name") : tr("User Name"));
    passwordEdit_->setPlaceholderText(windows ? tr("Windows Password") : tr("Password"));
    userEdit_->setStyleSheet(QStringLiteral("background-color:white"));
    passwordEdit_->setStyleSheet(QStringLiteral("background-color:white"));
    domainBox_->setStyleSheet(QStringLiteral("background-color:white;\ncolor:black;"));
    userLabel->setStyleSheet(RowIcon("account_icon.png"));
    passwordLabel->setStyleSheet(RowIcon("password_icon.png"));
    domainLabel_->setStyleSheet(RowIcon("domain_icon.png"));

    // 8. Change slots first, so the domain list and the pre-fill are
    // recorded like typing.
    connect(userEdit_, &QLineEdit::textChanged, this, &OSCredentialDialog::OSCUserNameChanged);
    connect(passwordEdit_, &QLineEdit::textChanged, this, &OSCredentialDialog::OSCPwdChanged);
    // Both signals lead to the same slot, which may run twice for one change; it only stores the
    // text, so the repeat does no harm.
    connect(domainBox_, &QComboBox::editTextChanged, this, &OSCredentialDialog::OSCDomainChanged);
    connect(domainBox_, &QComboBox::currentTextChanged, this,
            &OSCredentialDialog::OSCDomainChanged);
    // The first item added to an empty box becomes current, so with domains "A" and "B" the domain
    // field already holds "A" after this loop.
    if (computer)
        for (const std::string& d : computer->domains)
            domainBox_->addItem(QString::fromStdString(d));

    // 9. The domain row.
    connect(toggle_, &QToolButton::clicked, this, [this] { setToggleDomainBtn(!expanded_); });
    // Open at the start for Windows, closed otherwise; the arrow button flips it from there.
    setToggleDomainBtn(windows);

    // 10. The save option, as the team allows.
    QJsonValue allowed;
    // The client data is held weakly and may be gone. allowed then stays null, which is not a
    // bool, and the save option is hidden.
    if (auto data = GetClientData().lock())
        data->CheckPolicyB(kSaveCredentialPolicyItem, allowed);
    save_->setVisible(!adminOnly && allowed.isBool() && allowed.toBool());

    // 11. A retry starts from what was tried.
    if (wrongNameOrPwd) {
        // Runs OSCUserNameChanged, so a name that is not empty enables Ok at once.
        userEdit_->setText(QString::fromStdString(lastUserName));
        // Gives -1 when the last domain is not in the list, and the current entry is then left
        // alone. With "A" and "B" listed and "B" tried last, it gives 1.
        const int match = domainBox_->findText(QString::fromStdString(lastDomain),
                                               Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (match >= 0)
            domainBox_->setCurrentIndex(match);
        // The earlier password is not filled in, so typing continues there.
        passwordEdit_->setFocus();
    }
}

void OSCredentialDialog::OSCUserNameChanged(const QString& text) {
    // Every text counts: a cleared field must not hand back the name the
    // user deleted, nor let Ok send an empty one.
    userName = text;
    // The constructor disables Ok because an empty field sends no change signal at the start. Only
    // the user name counts: an empty password can be submitted.
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(!text.isEmpty());
}

void OSCredentialDialog::OSCPwdChanged(const QString& text) {
    password = text;
}

// Reached by typing, by picking an entry and by the constructor's own filling of the box.
void OSCredentialDialog::OSCDomainChanged(const QString& text) {
    domain = text;
}

void OSCredentialDialog::OnSaveCredentialsStateChanged(int state) {
    // 0 is Qt::Unchecked; a ticked box reports 2.
    saveCredentials = state != 0;
}

// Changes only what is visible. The box keeps its text and the domain field its value when the row
// is closed, so a hidden domain is still part of the answer.
void OSCredentialDialog::setToggleDomainBtn(bool expanded) {
    expanded_ = expanded;
    domainLabel_->setVisible(expanded);
    domainBox_->setVisible(expanded);
    // The arrow shows what a click will do: up closes the open row, down opens it.
    toggle_->setStyleSheet(ToggleStyle(expanded ? "arrow_up" : "arrow_down"));
}
