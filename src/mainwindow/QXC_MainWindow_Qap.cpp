// The attended-support page: the session code, who gives administrator
// credentials, invitations by e-mail or by a copied link, and the
// visibility rules that follow the account's teams, the back end and the
// policy. Also the computer list's hiding of empty groups for members.
#include <QCheckBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>

#include "common/ConnectionInfo.h"
#include "cloud/QxsListInfo.h"
#include "cloud/ZNBService.h"
#include "common/Logger.h"
#include "constants/MainWindowConstants.h"
#include "constants/ServiceHosts.h"
#include "core/ClientData.h"
#include "session/Clipboard.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "dialogs/QapInviteUserDialog.h"
#include "mainwindow/QXC_MainWindow.h"
#include "ui_QXC_MainWindow.h"

namespace {

// Fills and refreshes the support page from the client data. Opening the page reloads the stored
// administrator choice into the controls, then sets button visibility; the controls' handlers
// write a changed choice back to the client data, with admin_choice_ as the window's copy.
// UpdateQapPage is the shared refresh, reached on opening, after a policy update and after a link
// was copied. OnPolicyInfoUpdated compares the page index with a literal 5, so this value and that
// one must change together.
constexpr int kQapPage = 5;
// Back-end capability: invitation links.
constexpr int kInvitationLinkFeatureBit = 92;
// "ui_control" item "qap_invitation_link".
constexpr int kInvitationLinkPolicyItem = 11;

const char kCopyLinkStyle[] =
    "QToolButton{border-image:url(\":/png/QAP/InviteUser/Copy link button default.png\");}"
    "QToolButton:hover{border-image:url(\":/png/QAP/InviteUser/Copy link button hover.png\");}"
    "QToolButton:pressed{border-image:url(\":/png/QAP/InviteUser/Copy link button active.png\");}";
// Has no hover or pressed rule, so the button keeps its active picture under the mouse until
// UpdateQapPage puts the normal style back.
const char kCopyLinkCopiedStyle[] =
    "QToolButton{border-image:url(\":/png/QAP/InviteUser/Copy link button active.png\");}";
const char kInviteStyle[] =
    "QPushButton{border-image:url(\":/png/QAP/InviteUser/Invite user button default.png\");"
    "color: rgb(3, 109, 234);}"
    "QPushButton:hover{border-image:url(\":/png/QAP/InviteUser/Invite user button hover.png\");}"
    "QPushButton:pressed{border-image:url(\":/png/QAP/InviteUser/Invite user button "
    "active.png\");}";

}  // namespace

void QXC_MainWindow::ShowQAPPage_slot() {
    ShowRefreshLoading(true);
    DetachListModel();
    ResetPageState();
    OpenQapPage();
}

// The invitation link button gets its state here too, through StyleInviteButton, which ends in
// UpdateQapPage.
void QXC_MainWindow::OpenQapPage() {
    ui_->mainUiPage->setCurrentIndex(kQapPage);
    ui_->gridLayout_2->setContentsMargins(0, 0, 0, 0);
    ui_->gridLayout_2->setSpacing(0);
    LoadQapAdminChoice();
    StyleInviteButton();
    UpdateQapAvailability();
}

void QXC_MainWindow::StyleInviteButton() {
    ui_->pushButton_SendEmail->setStyleSheet(QString::fromLatin1(kInviteStyle));
    UpdateQapPage();
}

// Hides the button first, so every early return leaves it hidden. It shows only when the back end
// has the feature bit, the policy check succeeds and the value it yields is true.
void QXC_MainWindow::UpdateQapPage() {
    QToolButton* button = ui_->toolButton_CopyLink;
    button->setStyleSheet(QString::fromLatin1(kCopyLinkStyle));
    button->hide();
    auto data = GetClientData().lock();
    if (!data || !data->HasFeatureBit(kInvitationLinkFeatureBit))
        return;
    QJsonValue value(false);
    if (data->CheckPolicyA(kInvitationLinkPolicyItem, value) && value.toBool())
        button->show();
}

// Without client data the answer is no: the button is hidden and the actions are disabled.
void QXC_MainWindow::UpdateQapAvailability() {
    auto data = GetClientData().lock();
    const bool allowed = data && data->HasAnyActiveTeam(0);
    ui_->btn_qap->setVisible(allowed);
    EnableQapActions(allowed);
}

// The choice is 0 for no administrator, 1 for the technician and 2 for the remote user; any other
// stored value counts as 0. A stored 7 thus leaves the box unticked, the technician preselected
// and both radio buttons disabled.
void QXC_MainWindow::LoadQapAdminChoice() {
    auto data = GetClientData().lock();
    admin_choice_ = data ? data->GetQapConnectAsAdmin() : 0;
    if (admin_choice_ != 1 && admin_choice_ != 2)
        admin_choice_ = 0;
    // Setting the controls must not store anything again.
    const QSignalBlocker b1(ui_->checkBox_adminRequired);
    const QSignalBlocker b2(ui_->radioButton_technician);
    const QSignalBlocker b3(ui_->radioButton_remoteUser);
    ui_->checkBox_adminRequired->setChecked(admin_choice_ != 0);
    ui_->radioButton_technician->setChecked(admin_choice_ != 2);
    ui_->radioButton_remoteUser->setChecked(admin_choice_ == 2);
    ui_->radioButton_technician->setEnabled(admin_choice_ != 0);
    ui_->radioButton_remoteUser->setEnabled(admin_choice_ != 0);
}

// Stores the choice, then reloads it, so controls and admin_choice_ follow what the client data
// holds. Unticking forgets the remote user: from 2 the choice becomes 0, the reload selects the
// technician, and ticking again stores 1.
void QXC_MainWindow::OnAdminRequiredStateChanged(int state) {
    const bool checked = state == Qt::Checked;
    ui_->radioButton_technician->setEnabled(checked);
    ui_->radioButton_remoteUser->setEnabled(checked);
    int choice = 0;
    if (checked)
        choice = ui_->radioButton_technician->isChecked() ? 1 : 2;
    if (auto data = GetClientData().lock())
        data->SetQapConnectAsAdmin(choice);
    LoadQapAdminChoice();
}

void QXC_MainWindow::OnTechnicianToggled(bool checked) {
    // Changing the selection also toggles the button that loses it; ignoring that signal leaves
    // the storing to the newly selected one.
    if (!checked)
        return;
    admin_choice_ = 1;
    if (auto data = GetClientData().lock())
        data->SetQapConnectAsAdmin(1);
}

void QXC_MainWindow::OnRemoteUserToggled(bool checked) {
    if (!checked)
        return;
    admin_choice_ = 2;
    if (auto data = GetClientData().lock())
        data->SetQapConnectAsAdmin(2);
}

void QXC_MainWindow::OnQapCodeTextChanged(const QString& text) {
    // Kept as UTF-8, exactly as typed: nothing is trimmed or checked at this point.
    typed_session_code_ = text.toUtf8().toStdString();
}

void QXC_MainWindow::OnQapClicked() {
    ShowQapDialog();
}

void QXC_MainWindow::OnConnectToUsersDeviceTriggered() {
    ShowQapDialog();
}

// Makes a new dialog on every use, unlike ShowQapDialog, which reuses its one; closing the dialog
// deletes it.
void QXC_MainWindow::OnInviteUserTriggered() {
    auto* dialog = new QapInviteUserDialog(this, service_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    dialog->activateWindow();
    dialog->raise();
}

void QXC_MainWindow::OnSendEmailClicked() {
    OnInviteUserTriggered();
}

void QXC_MainWindow::OnLearnMoreAboutQapTriggered() {
    QDesktopServices::openUrl(QUrl(kUrlQapLearnMore));
}

void QXC_MainWindow::OnCopyLinkClicked() {
    QString link = ServiceHostName(ServiceHost::kQapSite);
    if (IsHostline()) {
        LoginInfo login;
        if (auto data = GetClientData().lock())
            login = data->GetLoginInfo();
        // The port is written out, 443 too: the remote user types it as shown.
        link = QStringLiteral("https://%1:%2")
                   .arg(QString::fromStdString(login.hostline_host))
                   .arg(login.hostline_port);
    }
    if (auto clipboard = GetClipboard().lock())
        clipboard->SetText(link.toStdString());
    ui_->toolButton_CopyLink->setStyleSheet(QString::fromLatin1(kCopyLinkCopiedStyle));
    // After three seconds the normal look returns and visibility is decided afresh, so a policy
    // changed meanwhile takes effect. With the window as context, the call is dropped if the
    // window is destroyed first.
    QTimer::singleShot(3000, Qt::CoarseTimer, this, [this] { UpdateQapPage(); });
}

// Acts only for the role "member"; for other roles the rows stay as they are.
void QXC_MainWindow::HideEmptyGroupsForMember() {
    auto data = GetClientData().lock();
    if (!data)
        return;
    const auto team = data->GetTeam(1);
    if (!team || team->role != "member")
        return;
    QAbstractItemModel* model = ui_->treeView->model();
    if (!model)
        return;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex group = model->index(row, 0);
        // Sets the state both ways, so a group that has gained a computer appears again on the
        // next call. With 3, 0 and 1 computers, only the second group is hidden.
        ui_->treeView->setRowHidden(row, QModelIndex(), model->rowCount(group) == 0);
    }
}
