/*
 * Builds the form that starts a session from a typed code and offers two ways to invite a user.
 * Typed text flows from the line edit into code_, and the connect button passes its digits to the
 * main window. The admin box and the two radio buttons show one stored mode: 0 for no admin
 * rights, 1 for credentials from the technician, 2 for credentials from the remote user. Their
 * handlers write the mode to the client data. The constructor must build the widgets, connect them
 * and load the mode in that order.
 */
#include "dialogs/QapDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/Logger.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "core/IMainWindowHost.h"
#include "dialogs/QapInvitationText.h"
#include "dialogs/QapInviteUserDialog.h"

namespace {

// QapInviteUserDialog.cpp declares the same bit as kInviteTemplateFeatureBit; the two values must
// stay equal, or the link policy and the template editor would follow different features.
constexpr int kTemplateFeatureBit = 92;
constexpr int kInvitationLinkPolicyItem = 11;  // "qap_invitation_link"
const QString kInviteImages = QStringLiteral(":/png/QAP/InviteUser/");

// One arg() call fills every %1 with the image folder. The pressed rule must follow the hover
// rule: both match while the button is held, and the later of equally specific rules wins.
QString CopyLinkStyle() {
    return QStringLiteral(
               "QToolButton{border:none;border-image:url(%1Copy link button default.png);}"
               "QToolButton:hover{border-image:url(%1Copy link button hover.png);}"
               "QToolButton:pressed{border-image:url(%1Copy link button active.png);}")
        .arg(kInviteImages);
}

}  // namespace

QapDialog::QapDialog(QWidget* parent, ZNBService* service, IMainWindowHost* mainWindow,
                     int copyFeedbackMs)
    : QDialog(parent), service_(service), mainWindow_(mainWindow), copyFeedbackMs_(copyFeedbackMs) {
    // Has to run before the connects, which need the widgets. It also checks a radio button, and
    // with no handler attached yet that stores nothing.
    BuildForm();
    connect(sendEmail_, &QPushButton::clicked, this, &QapDialog::OnSendEmailClicked);
    connect(connectButton_, &QPushButton::clicked, this, &QapDialog::OnConnectClicked);
    connect(adminBox_, &QCheckBox::stateChanged, this, &QapDialog::OnAdminRequiredStateChanged);
    connect(codeEdit_, &QLineEdit::textChanged, this, &QapDialog::OnCodeTextChanged);
    connect(technician_, &QRadioButton::toggled, this, &QapDialog::OnTechnicianToggled);
    connect(remoteUser_, &QRadioButton::toggled, this, &QapDialog::OnRemoteUserToggled);
    connect(copyLink_, &QToolButton::clicked, this, &QapDialog::OnCopyLinkClicked);
    LoadAdminOption();
    ResetCopyLinkButton();
}

QapDialog::~QapDialog() = default;

void QapDialog::BuildForm() {
    setObjectName(QStringLiteral("QapDialog"));
    resize(455, 346);
    setWindowTitle(tr("Connect to User's Device"));
    setFixedWidth(500);
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    layout->setContentsMargins(30, 0, 30, 30);

    const bool hostline = IsHostline();
    logo_ = new QLabel(this);
    logo_->setObjectName(QStringLiteral("QapLogoLabel"));
    logo_->setFixedSize(350, 206);
    logo_->setStyleSheet(QStringLiteral("border-image:url(:/png/QAP/%1);")
                             .arg(hostline ? QStringLiteral("logo_qap_RAZUV.png")
                                           : QStringLiteral("logo_qap.png")));
    layout->addWidget(logo_, 0, Qt::AlignHCenter);

    auto* codeLabel = new QLabel(tr("Enter a 9-digit session code to connect"), this);
    codeLabel->setObjectName(QStringLiteral("QapCodeLabel"));
    QFont bold = codeLabel->font();
    bold.setWeight(QFont::Bold);
    codeLabel->setFont(bold);
    layout->addWidget(codeLabel, 0, Qt::AlignHCenter);

    auto* codeRow = new QHBoxLayout();
    codeRow->setObjectName(QStringLiteral("horizontalLayout"));
    codeEdit_ = new QLineEdit(this);
    codeEdit_->setObjectName(QStringLiteral("lineEdit"));
    // Leaves room for nine digits with separators, as in "123-456-789" (11 characters). It does
    // not hold the code to nine digits: twelve typed digits are all passed on.
    codeEdit_->setMaxLength(12);
    codeEdit_->setAlignment(Qt::AlignCenter);
    codeEdit_->setFixedHeight(35);
    connectButton_ = new QPushButton(this);
    connectButton_->setObjectName(QStringLiteral("pushButton_connect"));
    connectButton_->setFixedSize(44, 35);
    const QString suffix = hostline ? QStringLiteral("_ZNE") : QString();
    connectButton_->setStyleSheet(
        QStringLiteral("QPushButton{border:none;border-image:url(:/png/QAP/btn_id_d%1.png);}"
                       "QPushButton:hover{border-image:url(:/png/QAP/btn_id_o%1.png);}"
                       "QPushButton:pressed{border-image:url(:/png/QAP/btn_id_c%1.png);}")
            .arg(suffix));
    codeRow->addStretch();
    codeRow->addWidget(codeEdit_);
    codeRow->addWidget(connectButton_);
    codeRow->addStretch();
    layout->addLayout(codeRow);

    adminBox_ = new QCheckBox(tr("Connect as admin (Windows admin credentials required)"), this);
    adminBox_->setObjectName(QStringLiteral("checkBox_adminRequired"));
    QFont ten = adminBox_->font();
    ten.setPointSize(10);
    adminBox_->setFont(ten);
    layout->addWidget(adminBox_);
    technician_ = new QRadioButton(tr("Enter credentials by technician (you)"), this);
    technician_->setObjectName(QStringLiteral("radioButton_technician"));
    remoteUser_ = new QRadioButton(tr("Enter credentials by remote user"), this);
    remoteUser_->setObjectName(QStringLiteral("radioButton_remoteUser"));
    for (QRadioButton* radio : {technician_, remoteUser_}) {
        QFont nine = radio->font();
        nine.setPointSize(9);
        radio->setFont(nine);
        radio->setEnabled(false);
        layout->addWidget(radio);
    }
    technician_->setChecked(true);

    auto* line = new QFrame(this);
    line->setObjectName(QStringLiteral("line"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    auto* inviteLabel = new QLabel(tr("Invite user to download Corvantis QAP"), this);
    inviteLabel->setObjectName(QStringLiteral("label"));
    inviteLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(inviteLabel);

    auto* inviteRow = new QHBoxLayout();
    inviteRow->setObjectName(QStringLiteral("horizontalLayout_2"));
    inviteRow->setSpacing(6);
    sendEmail_ = new QPushButton(tr("Invite by Email"), this);
    sendEmail_->setObjectName(QStringLiteral("pushButton_SendEmail"));
    sendEmail_->setMinimumSize(216, 32);
    // Push buttons in a dialog are auto-default; without this, Enter could trigger the invitation
    // instead of the connect button.
    sendEmail_->setAutoDefault(false);
    sendEmail_->setStyleSheet(
        QStringLiteral("QPushButton{border:none;color:rgb(3, 109, 234);"
                       "border-image:url(%1Invite user button default.png);}"
                       "QPushButton:hover{border-image:url(%1Invite user button hover.png);}"
                       "QPushButton:pressed{border-image:url(%1Invite user button active.png);}")
            .arg(kInviteImages));
    copyLink_ = new QToolButton(this);
    copyLink_->setObjectName(QStringLiteral("toolButton_CopyLink"));
    copyLink_->setFixedSize(32, 32);
    inviteRow->addStretch();
    inviteRow->addWidget(sendEmail_);
    inviteRow->addWidget(copyLink_);
    inviteRow->addStretch();
    layout->addLayout(inviteRow);
}

// Compares byte by byte with ASCII '0' to '9', so the bytes of other UTF-8 characters are dropped
// too. "123-456 789" gives "123456789"; a text without digits gives an empty string.
std::string QapDialog::CodeDigits(const std::string& typed) {
    std::string digits;
    for (char c : typed)
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    return digits;
}

// Works on code_, which OnCodeTextChanged keeps equal to the field. Without a digit the dialog
// stays open; otherwise it hides, even when there is no main window to connect with.
void QapDialog::OnConnectClicked() {
    const std::string digits = CodeDigits(code_);
    if (digits.empty())
        return;
    // The length is the service's to judge: it knows which codes exist.
    if (!mainWindow_)
        LOG_ERROR("No main window to connect with");
    else
        mainWindow_->ConnectToAqxs(digits);
    hide();
}

void QapDialog::OnCodeTextChanged(const QString& text) {
    code_ = text.toStdString();
}

// Shows the stored mode in the box and the radio buttons. For a stored 2 the remote-user radio is
// checked quietly; ticking the box then runs OnAdminRequiredStateChanged, which stores 2 again and
// calls back here. By then the box is already ticked, so no further change is signalled and the
// recursion ends.
void QapDialog::LoadAdminOption() {
    int mode = 0;
    if (auto data = GetClientData().lock())
        mode = data->GetQapConnectAsAdmin();
    if (mode != 1 && mode != 2)
        mode = 0;
    adminMode_ = mode;
    // Mirroring the stored value must not store a radio choice; a change of
    // the box still runs its handler as usual.
    loadingAdmin_ = true;
    technician_->setChecked(mode != 2);
    remoteUser_->setChecked(mode == 2);
    loadingAdmin_ = false;
    adminBox_->setChecked(mode == 1 || mode == 2);
}

// Unticking stores 0, and the reload resets the radios to the technician, so an earlier choice of
// the remote user is not kept. Without client data the reload reads 0, and a box just ticked is
// unticked again.
void QapDialog::OnAdminRequiredStateChanged(int state) {
    const bool checked = state == Qt::Checked;
    technician_->setEnabled(checked);
    remoteUser_->setEnabled(checked);
    StoreAdminMode(!checked ? 0 : (technician_->isChecked() ? 1 : 2));
    LoadAdminOption();
}

// A new choice toggles both radios of the exclusive pair; only the handler of the one that becomes
// checked stores a mode.
void QapDialog::OnTechnicianToggled(bool checked) {
    if (checked && !loadingAdmin_)
        StoreAdminMode(1);
}

void QapDialog::OnRemoteUserToggled(bool checked) {
    if (checked && !loadingAdmin_)
        StoreAdminMode(2);
}

void QapDialog::StoreAdminMode(int mode) {
    adminMode_ = mode;
    if (auto data = GetClientData().lock())
        data->SetQapConnectAsAdmin(mode);
}

// The invitation dialog deletes itself on close, so no pointer is kept here. show() returns at
// once, but the dialog is application-modal and blocks this one meanwhile.
void QapDialog::OnSendEmailClicked() {
    auto* invite = new QapInviteUserDialog(this, service_);
    invite->show();
    invite->activateWindow();
    invite->raise();
}

void QapDialog::OnCopyLinkClicked() {
    QGuiApplication::clipboard()->setText(QapInvitationText::CopiedLink(), QClipboard::Clipboard);
    copyLink_->setStyleSheet(
        QStringLiteral("QToolButton{border:none;border-image:url(%1Copy link button active.png);}")
            .arg(kInviteImages));
    QTimer::singleShot(copyFeedbackMs_, Qt::CoarseTimer, this, [this] { ResetCopyLinkButton(); });
}

// Restores the normal images and decides anew whether the link is offered. The copy timer ends
// here too, so a changed policy takes effect after the next copy at the latest.
void QapDialog::ResetCopyLinkButton() {
    copyLink_->setStyleSheet(CopyLinkStyle());
    copyLink_->show();
    auto data = GetClientData().lock();
    if (!data || !data->HasFeatureBit(kTemplateFeatureBit))
        return;
    // Teams may hide the link; without a UI policy it stays offered.
    QJsonValue allowed(true);
    data->CheckPolicyA(kInvitationLinkPolicyItem, allowed);
    // A policy value that is not a boolean hides the button, just as false does.
    copyLink_->setVisible(allowed.isBool() && allowed.toBool());
}
