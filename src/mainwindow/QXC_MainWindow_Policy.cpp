// Housekeeping of the main window: the policy request after sign-in and
// every 12 hours, update checks, the menu dialogs, closing child dialogs at
// sign-out and the About box.
#include <QDate>
#include <QDateTime>
#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QStandardItemModel>
#include <QThreadPool>
#include <QTreeView>
#include <chrono>

#include "cloud/AutoUpdater.h"
#include "cloud/ZNBService.h"
#include "common/AppDir.h"
#include "common/CrossThread.h"
#include "common/Logger.h"
#include "common/UserSettings.h"
#include "common/Version.h"
#include "constants/MainWindowConstants.h"
#include "core/Globals.h"
#include "dialogs/AccountInformationDialog.h"
#include "dialogs/OptionDialog.h"
#include "dialogs/QapDialog.h"
#include "dialogs/QapInviteUserDialog.h"
#include "dialogs/SendDebugLogDialog.h"
#include "dialogs/SettingWindow.h"
#include "dialogs/ErrorDialog.h"
#include "mainwindow/QXC_MainWindow.h"
#include "ui_QXC_MainWindow.h"


namespace {

uint64_t SystemHour() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ns <= 0 ? 0 : static_cast<uint64_t>(ns) / 3600000000000ULL;
}

void ShowOnTop(QWidget* widget) {
    widget->show();
    widget->activateWindow();
    widget->raise();
}

}  // namespace

void QXC_MainWindow::PolicyQxc() {
    // The request waits for the service's reply, and first for whatever
    // request already holds the service (after a sign-in, the computer
    // list): on a worker, so the window keeps painting and taking input.
    // The reply's effects reach the window queued.
    if (!service_)
        return;
    workers_.StartMergedPoolTask("PolicyQxc", [this] {
        if (service_)
            service_->PolicyQxc();
    });
}

void QXC_MainWindow::StartUpdatePolicyTimer_slot() {
    // Unique: every sign-in starts the timer again, never a second request.
    connect(&policy_timer_, &QTimer::timeout, this, &QXC_MainWindow::PolicyTimerTimeout_slot,
            Qt::UniqueConnection);
    policy_timer_.start(policy_interval_ms_);
}

void QXC_MainWindow::PolicyTimerTimeout_slot() {
    NAMED_LOG(spdlog::level::info, "PolicyTimerTimeout_slot", "Policy timer timeout, update policy");
    websocket_connect_count_ = 0;
    emit policyQxcSignal();
}

void QXC_MainWindow::OnPolicyInfoUpdated() {
    if (ui_->mainUiPage->currentIndex() == 5)
        UpdateQapPage();
}

void QXC_MainWindow::CheckAutoUpdate() {
    if (IsHostline())
        return;
    auto settings = GetUserSettings().lock();
    if (!settings)
        return;
    const QString key = QStringLiteral("LastCheckUpdate");
    const uint64_t last = settings->Contains(key) ? settings->Value(key).toULongLong() : 0;
    const uint64_t now = hour_clock_ ? hour_clock_() : SystemHour();
    // A check is due 192 hours (8 days) after the stored hour.
    constexpr uint64_t kDueHours = 192;
    constexpr uint64_t kRetryHours = 24;
    if (!(last < now && now - last >= kDueHours))
        return;
    // Written only when a check starts: a start that does not check must
    // not push the next check another week away. The hour stored here makes
    // a failed check due again a day later; an answered one stores the
    // current hour (the next check is then 8 days away).
    const uint64_t back = kDueHours - kRetryHours;
    settings->SetValue(key, static_cast<qulonglong>(now >= back ? now - back : 0));
    workers_.StartPoolTask("CheckAutoUpdate", [this] {
        if (!service_)
            return;
        try {
            if (!signed_in_)
                service_->ResolveRegionUrl();
            service_->CheckUpdate(false);
        } catch (const std::string& text) {
            NAMED_LOG(spdlog::level::err, "CheckAutoUpdate", "{}", text);
        }
    });
}

void QXC_MainWindow::OnCheckForUpdateTriggered() {
    workers_.StartPoolTask("CheckUpdate", [this] {
        if (!service_)
            return;
        try {
            if (!signed_in_)
                service_->ResolveRegionUrl();
            service_->CheckUpdate(true);
        } catch (const std::string& text) {
            crossthread::Post(
                this, [this, text] { ShowErrorDialog(text); });
        }
    });
}

void QXC_MainWindow::AutoUpdate_slot(const QJsonObject& info) {
    // The previous updater goes first, with its download: the new one
    // empties the folder that download writes into. (An updater never waits
    // in a loop of its own; one inside its install question learns there
    // that it is gone.)
    delete updater_.data();
    updater_ = new AutoUpdater(info, this);
}

void QXC_MainWindow::CloseChildDialogs() {
    // A sign-out never waits for a question: invitation dialogs (also the
    // support dialog's) drop unsaved edits instead of asking about them.
    std::vector<QPointer<QapInviteUserDialog>> invites;
    for (QapInviteUserDialog* invite : findChildren<QapInviteUserDialog*>())
        invites.emplace_back(invite);
    for (const QPointer<QapInviteUserDialog>& invite : invites)
        if (invite)
            invite->CloseForSignOut();
    for (QObject* child : children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget)
            continue;
        // Error boxes stay open across a sign-out: they explain it.
        if (qobject_cast<QDialog*>(child) && !qobject_cast<ErrorDialog*>(child))
            widget->close();
    }
    ReleaseSettingWindows();
}

void QXC_MainWindow::ReleaseSettingWindows() {
    // The settings windows of the account that signed out go: hidden now,
    // deleted once the job each may still run has ended. That wait runs on
    // the pool (the program's close waits for the pool), never here.
    for (SettingWindow* window : findChildren<SettingWindow*>(QString(), Qt::FindDirectChildrenOnly)) {
        window->close();
        std::function<void()> ended = window->StopWorkers();
        // No longer this window's child: the next account's clicks make
        // windows of their own.
        window->setParent(nullptr);
        QPointer<SettingWindow> guard(window);
        crossthread::StartOnPool([ended, guard] {
            ended();
            crossthread::Post(qApp, [guard] { delete guard.data(); });
        });
    }
}

void QXC_MainWindow::DeleteQapDialog() {
    delete qap_dialog_.data();
    qap_dialog_ = nullptr;
}

void QXC_MainWindow::ShowQapDialog() {
    if (!qap_dialog_)
        qap_dialog_ = new QapDialog(this, service_, this);
    ShowOnTop(qap_dialog_);
}

void QXC_MainWindow::OnOptionTriggered() {
    ShowOnTop(new OptionDialog(this, service_, this));
}

void QXC_MainWindow::OnAccountInformationTriggered() {
    // One dialog per sign-in: a further use shows it again instead of making
    // another (with another teams request); sign-out deletes it.
    if (!account_info_dialog_)
        account_info_dialog_ = new AccountInformationDialog(this, service_);
    ShowOnTop(account_info_dialog_);
}

void QXC_MainWindow::OnSendDebugLogTriggered() {
    if (!debug_log_dialog_)
        debug_log_dialog_ = new SendDebugLogDialog(this, service_);
    ShowOnTop(debug_log_dialog_);
}

void QXC_MainWindow::OnExpandAllGroupsTriggered() {
    QAbstractItemModel* model = ui_->treeView->model();
    if (!model)
        return;
    // The top-level rows are the groups; their computers stay as they are.
    for (int row = 0; row < model->rowCount(); ++row)
        ui_->treeView->expand(model->index(row, 0));
}

void QXC_MainWindow::OnCollapseAllGroupsTriggered() {
    QAbstractItemModel* model = ui_->treeView->model();
    if (!model)
        return;
    for (int row = 0; row < model->rowCount(); ++row)
        ui_->treeView->collapse(model->index(row, 0));
}

void QXC_MainWindow::OnAboutTriggered() {
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("About"));
    const QString ackPath =
        QString::fromStdString(GetAppDir()) + QStringLiteral("/linuxqxc_ack_v3740_20250207.txt");
    // The region name is the service's text: escaped, never markup. Before
    // the first sign-in there is no region yet, and nothing is said of it.
    const QString regionName = IsHostline() ? QString() : GetServiceRegionName();
    const QString region =
        regionName.isEmpty() ? QString()
                             : QStringLiteral("(Service region: %1)").arg(regionName.toHtmlEscaped());
    const QString text =
        QStringLiteral("Version %1 %2<br><br>%3 <br><br>%4")
            .arg(QString::fromLatin1(kTeamlineVersion), region,
                 QStringLiteral("<a href=\"%1\">Acknowledgments</a>").arg(ackPath.toHtmlEscaped()),
                 kCopyrightLine.arg(QDate::currentDate().year()));
    // The path is quoted so a folder name with a blank stays one link.
    auto* label = new QLabel(text, box);
    label->setObjectName(QStringLiteral("label_about"));
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                   Qt::LinksAccessibleByKeyboard);
    label->setOpenExternalLinks(false);
    label->setWordWrap(true);
    label->setFixedWidth(400);
    // The link goes to xdg-open as one argument, never through a shell.
    connect(label, &QLabel::linkActivated, box, [](const QString& link) {
        QProcess::startDetached(QStringLiteral("xdg-open"), {link});
    });
    // The icon first: setting it lays the box out anew, which would drop a
    // label added to the old layout (it then sat unmanaged in a corner of a
    // box sized for an empty text).
    box->setIconPixmap(QPixmap(IsHostline() ? QStringLiteral(":/png/logo_about_RAZUV.png")
                                            : QStringLiteral(":/png/logo_about_tml.png")));
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addWidget(label, 0, 1);
    box->setModal(false);
    ShowOnTop(box);
}
