// Launch links, the disconnect-session prompt, control of the USB manager,
// remote print jobs and the support page's connect button.
#include <QDialog>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpacerItem>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdint>
#include <optional>

#include "common/ConnectionInfo.h"
#include "cloud/QxsListInfo.h"
#include "cloud/ZNBService.h"
#include "common/CrossThread.h"
#include "common/Formatting.h"
#include "common/LaunchLinkKeys.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "common/SettingKeys.h"
#include "common/SystemQuery.h"
#include "common/UserSettings.h"
#include "constants/SessionMgrTexts.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "mainwindow/ActiveWindowProbe.h"
#include "mainwindow/DisconnectSessionChoice.h"
#include "mainwindow/QXC_MainWindow.h"
#include "session/PrintJobs.h"
#include "session/Session.h"
#include "ui_QXC_MainWindow.h"
#include "usb/RemoteUSBMgr.h"

namespace {

// The viewer needs a moment to map its window and take the focus before it
// is asked whether it is the active one.
constexpr int kPrintFocusDelayMs = 500;

std::string DigitsOnly(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    return digits;
}

}  // namespace

// ---- Launch links ----

void QXC_MainWindow::LoadUriLaunchParams() {
    if (auto data = GetClientData().lock())
        launch_params_ = data->GetUriParams();
}

void QXC_MainWindow::ApplyUriInfraGen() {
    if (!service_ || !HasLaunchParam(kUriInfraGen))
        return;
    const std::string value = LaunchParam(kUriInfraGen);
    const std::optional<int32_t> number = ReadWholeDecimal(value);
    if (!number) {
        LOG_WARN("launch parameter infra_gen is not a decimal number, ignored: {}", value);
        return;
    }
    service_->SetInfraGen(2, *number);
}

void QXC_MainWindow::SetAccount() {
    if (!account_edits_connected_) {
        account_edits_connected_ = true;
        connect(ui_->lineEdit_account, &QLineEdit::textChanged, this,
                &QXC_MainWindow::AccountChanged);
        connect(ui_->lineEdit_accountSingleLogin, &QLineEdit::textChanged, this,
                &QXC_MainWindow::AccountChanged);
        connect(ui_->lineEdit_account_RAZUV, &QLineEdit::textChanged, this,
                &QXC_MainWindow::RAZUVLoginInfoChanged);
        connect(ui_->lineEdit_accountSingleLogin_RAZUV, &QLineEdit::textChanged, this,
                &QXC_MainWindow::RAZUVLoginInfoChanged);
    }
    auto settings = GetUserSettings().lock();
    QString storedAccount;
    if (settings) {
        storedAccount = settingkeys::ReadSetting(*settings, settingkeys::kAccount);
        const QString shown =
            OnSinglePage() ? settingkeys::ReadSetting(*settings, settingkeys::kSSOAccount)
                           : storedAccount;
        QLineEdit* edit = CurrentAccountEdit();
        edit->clear();
        edit->setText(shown);
    }
    if (!HasLaunchParam(kUriAccount))
        return;
    const QString linkAccount = QString::fromStdString(LaunchParam(kUriAccount));
    // An empty stored account never blocks a link here; letter case counts.
    const bool dropped = !storedAccount.isEmpty() && storedAccount != linkAccount;
    if (dropped)
        LOG_INFO("Uri connect skip by different account");
    ui_->lineEdit_account->setText(linkAccount);
    ui_->lineEdit_account_RAZUV->setText(linkAccount);
    if (dropped)
        launch_params_.clear();
}

int QXC_MainWindow::ReloadUriLaunch() {
    LoadUriLaunchParams();
    if (!signed_in_) {
        SetAccount();
        InitPasswordEdits();
        RestoreKeepLogin();
        // A sign-in the link started connects after its first list.
        if (!signed_in_)
            return 1;
    }
    CheckUriLaunch();
    return 1;
}

void QXC_MainWindow::CheckUriLaunch() {
    if (HasLaunchParam(kUriQap)) {
        LOG_INFO("Uri connect to aqxs");
        // Only the digits of a link's code go on, as on the support page.
        const std::string digits = DigitsOnly(LaunchParam(kUriQap));
        if (!digits.empty()) {
            ConnectToAqxs(digits);
        } else {
            // No code the service could know: the user sees what a wrong
            // code shows, the same way, instead of nothing at all.
            LOG_INFO("Uri connect to aqxs: the code holds no digit");
            emit ErrorRenderWindow_signal(nullptr, kMsgIncorrectSessionCode);
        }
        return;
    }
    const std::shared_ptr<const QxsListInfo> list = list_record_;
    if (!list)
        return;
    auto listed = [list](const std::string& uuid) -> const QxsInstanceInfo* {
        for (const QxsInstanceInfo& computer : list->instances)
            if (computer.dev_uuid == uuid)
                return &computer;
        return nullptr;
    };
    if (HasLaunchParam(kUriUuid)) {
        if (const QxsInstanceInfo* computer = listed(LaunchParam(kUriUuid))) {
            if (HasLaunchParam(kUriAccount)) {
                if (auto settings = GetUserSettings().lock()) {
                    const QString stored =
                        settingkeys::ReadSetting(*settings, settingkeys::kAccount);
                    if (stored != QString::fromStdString(LaunchParam(kUriAccount))) {
                        LOG_INFO("Uri connect skip by different account");
                        return;
                    }
                }
            }
            LOG_INFO("Uri connect to qxs by uuid");
            ConnectToQxs(new QxsInstanceInfo(*computer));
            return;
        }
    }
    const std::string mac = LaunchParam(kUriMac);
    if (mac.empty())
        return;
    for (const auto& server : list->servers) {
        if (!server)
            continue;
        bool owns = false;
        for (const NetInterfaceInfo& nic : server->interfaces)
            owns = owns || nic.mac_addr == mac;
        if (!owns)
            continue;
        if (const QxsInstanceInfo* computer = listed(server->dev_uuid)) {
            LOG_INFO("Uri connect to qxs by mac");
            ConnectToQxs(new QxsInstanceInfo(*computer));
            return;
        }
    }
}

bool QXC_MainWindow::GetServiceTokenByUuid(const std::string& uuid, ConnectionInfo& out) {
    const std::shared_ptr<const QxsListInfo> list = list_record_;
    if (!list || !service_)
        return false;
    for (const QxsInstanceInfo& computer : list->instances) {
        if (computer.dev_uuid != uuid)
            continue;
        const QxsInstanceInfo copy = computer;
        service_->GetServiceToken(&copy, out);
        return true;
    }
    return false;
}

// The support page's connect button: the typed code's digits, in order;
// blanks and hyphens a user types between them are dropped.
void QXC_MainWindow::OnQapConnectClicked() {
    const std::string digits = DigitsOnly(ui_->lineEdit_qap->text().toStdString());
    if (!digits.empty())
        ConnectToAqxs(digits);
}

// ---- Disconnect-session prompt ----

void QXC_MainWindow::ShowDisconnectSession(std::string msg, QJsonObject jsonObj) {
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("DisconnectSessionDialog"));
    dialog->setWindowTitle(tr("Cannot Connect"));
    dialog->setFixedWidth(500);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(30, 10, 30, 0);
    auto* label = new QLabel(QString::fromStdString(msg), dialog);
    label->setObjectName(QStringLiteral("label_message"));
    label->setWordWrap(true);
    // The service's text is shown as text, never as markup.
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
    auto* row = new QWidget(dialog);
    auto* buttons = new QHBoxLayout(row);
    buttons->setContentsMargins(0, 5, 0, 10);
    buttons->setSpacing(30);
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto* disconnectButton = new QPushButton(tr("Disconnect"), row);
    disconnectButton->setObjectName(QStringLiteral("btn_disconnect"));
    disconnectButton->setFixedWidth(100);
    disconnectButton->setDefault(true);
    auto* okButton = new QPushButton(tr("OK"), row);
    okButton->setObjectName(QStringLiteral("btn_ok"));
    okButton->setFixedWidth(100);
    buttons->addWidget(disconnectButton);
    buttons->addWidget(okButton);
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    layout->addWidget(row);
    connect(disconnectButton, &QPushButton::clicked, dialog, &QDialog::accept);
    connect(okButton, &QPushButton::clicked, dialog, &QDialog::reject);
    if (!Question::Ask(this, dialog).Is(QDialog::Accepted))
        return;
    // The request runs on a worker, never on this thread; a failure shows
    // its box as before. The choice and its request are one step, so a
    // later prompt's choice never meets an earlier prompt's request.
    workers_.StartPoolTask("ForceDisconnectQxc", [this, jsonObj] {
        std::lock_guard<IoMutex> lock(disconnect_mutex_);
        ParseDisconnectQxc(jsonObj);
        if (service_)
            service_->ForceDisconnectQxc();
    });
}

void QXC_MainWindow::ParseDisconnectQxc(const QJsonObject& jsonObj) {
    const DisconnectChoice choice = ChooseDisconnectClient(jsonObj);
    if (!choice.chosen) {
        // No client of this reply: nothing of an earlier prompt is ended.
        if (service_)
            service_->SetForceDisconnectTarget(std::string());
        return;
    }
    LOG_INFO("Earliest qxc_dev_uuid: {}, start_time: {}", choice.uuid, choice.start_text);
    if (service_)
        service_->SetForceDisconnectTarget(choice.uuid);
}

// ---- USB manager ----

bool QXC_MainWindow::StartRemoteUSBMgr() {
    std::shared_ptr<RemoteUSBMgr> manager = UsbManager();
    if (!manager)
        return false;
    const QString unit =
        IsHostline() ? QStringLiteral("QXUsbOp.service") : QStringLiteral("QXUsb.service");
    if (!CheckServiceActive(unit)) {
        manager->Stop();
        return false;
    }
    int port = 0;
    if (auto settings = GetUserSettings().lock())
        port = settingkeys::ReadSetting(*settings, settingkeys::kStubPort);
    return manager->Start(port);
}

void QXC_MainWindow::StartRemoteUSBMgrForWindow() {
    // The service check runs systemctl and waits for it to end, tens of
    // milliseconds on a busy machine: every new session window stalled the
    // GUI thread that long. The check and the start go to a worker; the
    // close waits for the workers before it stops the manager.
    workers_.StartPoolTask("StartRemoteUSBMgr", [this] {
        std::lock_guard<IoMutex> lock(usb_start_mutex_);
        StartRemoteUSBMgr();
    });
}

void QXC_MainWindow::RegisterRemoteUSBListener(const std::string& id,
                                               std::weak_ptr<Session> session) {
    std::lock_guard<std::mutex> lock(usb_mutex_);
    std::shared_ptr<Session> live = session.lock();
    if (id.empty() || !live)
        return;
    live->SetSessionCallbackListener(
        usb_manager_ ? std::weak_ptr<ISessionCallbackListener>(usb_manager_)
                     : std::weak_ptr<ISessionCallbackListener>());
    if (usb_manager_)
        usb_manager_->RegisterListener(id, std::weak_ptr<IRemoteUSBMgrEventListener>(live));
}

void QXC_MainWindow::UnRegisterRemoteUSBListener(const std::string& id,
                                                 std::weak_ptr<Session> session) {
    std::lock_guard<std::mutex> lock(usb_mutex_);
    if (id.empty())
        return;
    std::shared_ptr<Session> live = session.lock();
    if (!live)
        return;
    if (usb_manager_)
        usb_manager_->UnRegisterListener(id);
    live->ResetSessionCallbackListener();
}

// ---- Remote printing ----

int64_t QXC_MainWindow::ActiveWindowPid() {
    return ActiveWindowOwnerPid();
}

void QXC_MainWindow::OpenPrintDialog_slot(std::string path) {
    // Nothing here waits on the GUI thread: the viewer reports its start and
    // its end by signals, the moment it needs to map its window and take the
    // focus is a timer, and the shortcut runs on a worker.
    auto* viewer = new QProcess();
    QPointer<QXC_MainWindow> self(this);
    // The job is over when its viewer ends, or when no viewer could start.
    // Its place, and with it its document, goes with the viewer object: a
    // remote computer that sends job after job then never has more viewers
    // (each with its pipes) alive than the ledger has places, however long
    // the deletes wait for the event loop.
    auto end = [viewer] { viewer->deleteLater(); };
    connect(viewer, &QObject::destroyed, [path] { printjobs::Jobs().Finish(path); });
    connect(viewer, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), viewer, end);
    connect(viewer, &QProcess::errorOccurred, viewer, [end](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        LOG_LIMITED_ERROR("Failed to open print file with evince");
        end();
    });
    connect(viewer, &QProcess::started, viewer, [self, viewer] {
        QTimer::singleShot(kPrintFocusDelayMs, viewer, [self, viewer] {
            if (!self || viewer->state() != QProcess::Running)
                return;
            const int64_t viewerPid = viewer->processId();
            const int64_t activePid =
                self->active_window_pid_ ? self->active_window_pid_() : self->ActiveWindowPid();
            if (activePid <= 0 || activePid != viewerPid)
                return;
            self->workers_.StartPoolTask("PrintShortcut", [] {
                int status = 0;
                ExecCmd({"xdotool", "key", "ctrl+p"}, &status);
                if (status != 0)
                    LOG_WARN("xdotool ended with status {}", status);
            });
        });
    });
    // A program and one argument: the job's path is never read by a shell.
    viewer->start(QStringLiteral("evince"), {QString::fromStdString(path)},
                  QIODevice::ReadWrite);
}

// ---- File transfer and session notices ----

void QXC_MainWindow::StopFTC_slot(std::string uuid) {
    qInfo("StopFTC_slot");
    emit DisconnectSignal(uuid);
}

void QXC_MainWindow::CloseFTC_slot(std::string uuid) {
    qInfo("CloseFTC_slot");
    emit CloseFTCSignal(uuid);
}

void QXC_MainWindow::UpdateSessionLog() {
    if (!service_)
        return;
    try {
        service_->UpdateSessionLog();
    } catch (const std::string& text) {
        LOG_INFO("UpdateSessionLog error: {} ", text);
        crossthread::Post(
            this, [this, text] { ShowErrorDialog(text); });
    } catch (const char* text) {
        LOG_INFO("UpdateSessionLog error: {} ", text ? text : "");
    } catch (const std::exception& e) {
        LOG_ERROR("UpdateSessionLog error: {} ", e.what());
    }
}

// ---- Saved credentials at sign-out ----

void QXC_MainWindow::ClearSavedCredentials(bool keepPwd) {
    auto settings = GetUserSettings().lock();
    auto data = GetClientData().lock();
    std::unordered_map<std::string, std::string> params;
    if (data)
        params = data->GetUriParams();
    const auto authM = params.find(kUriAuthM);
    const bool e3 = authM != params.end() && authM->second == "E3";
    if (!keepPwd || e3) {
        if (settings)
            settings->Remove(settingkeys::kPC.Name());
        if (IsHostline())
            ui_->lineEdit_password_RAZUV->clear();
        ui_->lineEdit_password->clear();
        const bool keepLogin =
            data && data->GetKeepLogin() && settings &&
            settingkeys::ReadSetting(*settings, settingkeys::kKeepLogin);
        if (!keepLogin)
            CurrentKeepLoginBox()->setChecked(false);
    }
    if (data)
        data->ClearUriParams();
    if (!settings)
        return;
    const QString account = service_ ? service_->AccountName() : QString();
    // Every saved OS credential and security code of the account goes,
    // each with all its per-computer entries.
    for (const auto* key : settingkeys::kSignOutTextKeys)
        settings->Remove(UserSettings::AccountKey(account, key->Name()));
    for (const auto* key : settingkeys::kSignOutBoolKeys)
        settings->Remove(UserSettings::AccountKey(account, key->Name()));
}
