// Token timers, sign-out, forced sign-out, Exit, and the prompts the window
// shows for the service client: two-step code, error boxes and the
// certificate question.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QUuid>
#include <limits>
#include <optional>

#include "cloud/ZNBService.h"
#include "common/CrossThread.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "transport/PushWebSocket.h"
#include "core/Globals.h"
#include "dialogs/AccountInformationDialog.h"
#include "mainwindow/CertificateProbe.h"
#include "dialogs/ErrorDialog.h"
#include "common/ConnectionInfo.h"
#include "cloud/QxsListInfo.h"
#include "mainwindow/QXC_MainWindow.h"
#include "mainwindow/SessionMgr.h"
#include "window/VideoPresenter.h"
#include "mainwindow/TwoSVDialog.h"
#include "ui_QXC_MainWindow.h"

namespace {
const char kCertificateText[] =
    "The SSL certificate is not from a trusted certifying authority or is already expired.";
}

// ---- Token timers ----

void QXC_MainWindow::UpdateAccessToken_slot(int ms) {
    if (access_timer_.isActive())
        access_timer_.stop();
    access_timer_.setSingleShot(true);
    access_timer_.start(ms);
}

void QXC_MainWindow::UpdateRefreshToken_slot(int ms) {
    // A renewal reply that restarts the timers ends an outage.
    renewal_error_shown_ = false;
    refresh_timer_.setSingleShot(true);
    refresh_timer_.start(ms);
    refresh_deadline_ = clock_() + static_cast<int64_t>(ms) + 1000;
    deadline_timer_.start(15000);
}

void QXC_MainWindow::AccessTokenUpdate() {
    StartRenewal("UpdateAccessToken", access_renewal_running_,
                 [](ZNBService& service) { service.RefreshTokenAPI(); });
}

void QXC_MainWindow::RefreshTokenUpdate() {
    StartRenewal("UpdateRefreshToken", refresh_renewal_running_,
                 [](ZNBService& service) { service.SignInAPI(); });
}

void QXC_MainWindow::StartRenewal(const char* name, bool& running,
                                  void (*request)(ZNBService&)) {
    // The request runs on a worker: a slow service would otherwise freeze
    // every window, sessions too, at each renewal. (A plain function, not a
    // member pointer: GCC 12's address and undefined-behaviour build called
    // a member pointer here through a register it never loaded.)
    if (!service_ || running)
        return;
    running = true;
    bool* flag = &running;
    const std::string label = name;
    const bool started = workers_.StartPoolTask(label, [this, flag, label, request] {
        std::optional<std::string> shown;
        try {
            request(*service_);
        } catch (const std::string& text) {
            LOG_INFO("{} error: {} ", label, text);
            // One box per outage: the deadline check retries every 15 s and
            // would otherwise stack a new box each time.
            shown = text;
        } catch (const char* text) {
            LOG_INFO("{} error: {} ", label, text ? text : "");
        } catch (const std::exception& e) {
            // Nothing thrown may leave a worker.
            LOG_ERROR("{} error: {} ", label, e.what());
        }
        crossthread::Post(this, [this, flag, shown] {
            *flag = false;
            if (shown && !renewal_error_shown_) {
                renewal_error_shown_ = true;
                ShowErrorDialog(*shown);
            }
        });
    });
    if (!started)
        running = false;
}

void QXC_MainWindow::DeadlineCheck() {
    if (refresh_deadline_ - clock_() > 0)
        return;
    LOG_INFO("RefreshToken expired: RefreshTokenUpdate");
    RefreshTokenUpdate();
}

void QXC_MainWindow::StartIdleTimer_slot() {
    // A running transfer holds the timer; it starts it again when it ends.
    if (!service_ || service_->IdleTransferPause())
        return;
    service_->IdleTimer().setSingleShot(true);
    service_->IdleTimer().start();
}

// ---- Sign-out ----

void QXC_MainWindow::ForceLogoff_slot() {
    ForceLogoff_slot(false);
}

void QXC_MainWindow::ForceLogoff_slot(bool KeepPwd) {
    // A close begun meanwhile has signed nothing out: the sign-out has
    // nothing left to do then, and its requests would only wait.
    QTimer::singleShot(3000, this, [this, KeepPwd] {
        if (!closing_)
            Logout(KeepPwd);
    });
}

void QXC_MainWindow::OnLogOutTriggered() {
    QTimer::singleShot(300, this, [this] {
        if (!closing_)
            Logout(false);
    });
}

void QXC_MainWindow::OnExitTriggered() {
    // Through the close, which ends the service's work without holding the
    // event loop, then the program.
    Quit();
}

void QXC_MainWindow::Logout(bool keepPwd) {
    emit LogoutSignal();
    CloseChildDialogs();
    CloseAllSessions();
    signed_in_ = false;
    ResetWebSocketStep();
    DetachListModel();
    DeleteQapDialog();
    // It shows the account that signed out.
    delete account_info_dialog_.data();
    ResetPageState();
    StopTimers();
    RemoveEmptyListPage();
    // The service removes this client from the account only for a request
    // that carries the account's token, so the unlink goes before the
    // credentials are cleared.
    UnlinkQxc();
    if (service_) {
        service_->ClearCredentials();
        // The account's password stays only for a sign-out that keeps it
        // (the re-sign-in after a device identity reset).
        if (!keepPwd)
            service_->SetPassword(std::string());
    }
    if (!keepPwd) {
        // The fields must not show a password the client no longer holds.
        ui_->lineEdit_password->clear();
        ui_->lineEdit_password_RAZUV->clear();
    }
    if (auto data = GetClientData().lock())
        data->SetServiceStrings(std::string(), std::string(), std::string());
    ClearListRecord();
    // The next account's stars come from its own preferences.
    UpdateFavoriteComputers({}, false, true);
    ShowDefaultLoginPage();
    ClearSavedCredentials(keepPwd);
    SetSignedInActions(false);
}

void QXC_MainWindow::UnlinkQxc() {
    if (!service_)
        return;
    auto data = GetClientData().lock();
    if (!data || !data->HasFeatureBit(31))
        return;
    // The request may wait for one in flight and then for a slow service:
    // a worker sends it, with the account's Authorization line taken here,
    // before the sign-out clears the credentials.
    const std::string authorization = service_->HeldBearerAuthorization();
    auto unlink = [this, authorization] {
        try {
            service_->UnlinkQxcAPI(authorization);
        } catch (const std::string& text) {
            LOG_ERROR("{}", text);
        } catch (const std::exception& e) {
            LOG_ERROR("{}", e.what());
        }
    };
    // A window that is closing takes no new work, and this thread never
    // waits for the service: the unlink is then left out.
    if (!workers_.StartPoolTask("UnlinkQxc", unlink))
        LOG_INFO("UnlinkQxc not sent: the program is closing");
}

// ---- Prompts ----

void QXC_MainWindow::Show2SV_slot(const std::string message) {
    if (closing_) {
        // Closing: the waiting sign-in is told "cancelled" at once.
        if (service_)
            service_->CancelTwoSV();
        return;
    }
    auto* dialog = new TwoSVDialog(
        service_,
        [this](std::function<void()> work) {
            return workers_.StartPoolTask("VerifyTwoSV", std::move(work));
        },
        this);
    dialog->setObjectName(QStringLiteral("TwoSVDialog"));
    dialog->SetMessage(message);
    Question::Ask(this, dialog);
}

void QXC_MainWindow::ShowErrorDialog(const std::string errMsg) {
    if (closing_) {
        LOG_INFO("not shown while closing: {}", errMsg);
        return;
    }
    ShowErrorBox(GetWindowTitle(), errMsg);
    emit SetLoginState_signal(false);
}

void QXC_MainWindow::ShowErrorBox(const QString& title, const std::string& text) {
    auto* dialog = new ErrorDialog(this);
    // Gone as soon as it is closed, whichever way (Ok, Escape, close button).
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->setWindowTitle(title);
    dialog->SetErrorMsg(text);
    dialog->show();
    dialog->activateWindow();
    dialog->raise();
}

void QXC_MainWindow::ShowIgnoreCert() {
    if (closing_ || !service_)
        return;
    const std::string url = service_->RestBaseUrl();
    // The certificate is read off the GUI thread; the prompt follows.
    workers_.StartThread("ReadCertificate", [this, url] {
        const ServerCertificate cert = FetchServerCertificate(url);
        crossthread::Post(
            this,
            [this, cert] {
                ShowCertificatePrompt(cert.host, cert.fingerprint, cert.keyHash, cert.error);
            });
    });
}

void QXC_MainWindow::ShowCertificatePrompt(const std::string& host, const std::string& fingerprint,
                                           const std::string& keyHash, const std::string& error) {
    if (closing_)
        return;
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("IgnoreCertBox"));
    box->setWindowTitle(GetWindowTitle());
    box->setIcon(QMessageBox::Warning);
    QString text = tr(kCertificateText);
    if (!fingerprint.empty()) {
        text += QStringLiteral("\n\n") + tr("Server: %1").arg(QString::fromStdString(host)) +
                QStringLiteral("\n") +
                tr("SHA-256 fingerprint:\n%1")
                    .arg(QString::fromStdString(FormatFingerprint(fingerprint)));
    }
    box->setText(text);
    box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box->button(QMessageBox::Ok)->setText(tr("Ignore"));
    box->setDefaultButton(QMessageBox::Cancel);
    // Without a certificate there is nothing the user could accept.
    box->button(QMessageBox::Ok)->setEnabled(!fingerprint.empty());
    if (fingerprint.empty())
        LOG_WARN("server certificate not read: {}", error);
    if (!Question::Ask(this, box).Is(QMessageBox::Ok))
        return;
    if (auto settings = GetUserSettings().lock()) {
        const QString h = QString::fromStdString(host);
        settings->SetValue(QStringLiteral("AcceptedCertSha256/") + h,
                           QString::fromStdString(fingerprint));
        settings->SetValue(QStringLiteral("AcceptedKeySha256/") + h,
                           QString::fromStdString(keyHash));
        settings->SetValue(QStringLiteral("IgnoreCert"), true);
    }
    ui_->btn_Login_RAZUV->click();
}

// ---- Connecting ----
//
// Every connect request runs on a thread of the worker registry and has a
// controller in the session manager under its connect id, which holds the
// request's state, its session and its windows. The worker registry joins
// the thread itself: when a later worker starts, at sign-out and when the
// window goes.

void QXC_MainWindow::InitConnecting() {
    session_mgr_ = std::make_unique<SessionMgr>(this, service_, std::move(sessionMakers_));
    // Closing the window (and destroying it) ends every connect request
    // before the service client goes away.
    workers_.AddCancelHook([this] { CancelAllConnects(); });
}

std::string QXC_MainWindow::NewConnectId() {
    return QUuid::createUuid().toString(QUuid::WithBraces).toStdString();
}

bool QXC_MainWindow::StartConnectThread(const std::string& connectId,
                                        std::function<void()> body) {
    session_mgr_->OpenRequest(connectId);
    // Outside the manager's mutex: starting also joins threads that have
    // ended.
    const bool started = workers_.StartThread("Connect", [this, connectId, body] {
        // However the attempt ends, the request learns it: a window left
        // "connecting" would never close otherwise.
        struct Ended {
            SessionMgr* sessions;
            const std::string& id;
            ~Ended() { sessions->RequestEnded(id); }
        } ended{session_mgr_.get(), connectId};
        try {
            body();
        } catch (const std::exception& e) {
            LOG_ERROR("Connect error: {}", e.what());
        } catch (...) {
            LOG_ERROR("Connect error: unknown");
        }
    });
    if (!started)
        session_mgr_->RequestEnded(connectId, false);
    return started;
}

bool QXC_MainWindow::IsConnectCancelled(const std::string& connectId) {
    return session_mgr_ && session_mgr_->IsConnectCancelled(connectId);
}

size_t QXC_MainWindow::ConnectEntryCount() {
    return session_mgr_ ? session_mgr_->RequestCount() : 0;
}

std::vector<std::string> QXC_MainWindow::ConnectIds() {
    return session_mgr_ ? session_mgr_->RequestIds() : std::vector<std::string>();
}

void QXC_MainWindow::CancelAllConnects() {
    if (session_mgr_)
        session_mgr_->CancelAllRequests();
}

void QXC_MainWindow::CloseAllSessions() {
    // A request still connecting must not open a session for the account
    // that is signing out.
    CancelAllConnects();
    workers_.ReapFinished();
}

void QXC_MainWindow::ConnectToQxs(const QxsInstanceInfo* computer) {
    std::unique_ptr<const QxsInstanceInfo> record(computer);
    if (!record || !session_mgr_)
        return;
    if (session_mgr_->IsSessionActive(record->dev_uuid)) {
        LOG_INFO("Session already active for device UUID: {}, bringing to front",
                 record->dev_uuid);
        session_mgr_->BringSessionToFront(record->dev_uuid);
        return;
    }
    const std::string connectId = NewConnectId();
    // std::function needs a copyable capture; the thread makes the
    // request's own record from it.
    std::shared_ptr<const QxsInstanceInfo> given(record.release());
    StartConnectThread(connectId, [this, given, connectId] {
        LOG_INFO("-- Connect To Qxs --");
        RunConnectRequest(std::make_shared<QxsInstanceInfo>(*given), connectId);
    });
}

void QXC_MainWindow::ConnectToAqxs(std::string code) {
    if (code.empty() || !session_mgr_)
        return;
    const std::string connectId = NewConnectId();
    const std::string deviceName = service_ ? service_->DeviceName() : std::string();
    StartConnectThread(connectId, [this, code, connectId, deviceName] {
        LOG_INFO("-- Connect To Aqxs --");
        auto record = std::make_shared<QxsInstanceInfo>();
        record->name = deviceName;
        record->share_token = code;
        record->support_target = true;
        ConnectionInfo info;
        try {
            session_mgr_->GetConnectionInfo(record.get(), info);
            FillQxsFromConnectionInfo(*record, info);
            if (session_mgr_->IsSessionActive(record->dev_uuid)) {
                LOG_INFO("Session already active for device UUID: {}, bringing to front",
                         record->dev_uuid);
                crossthread::Post(
                    this, [this, uuid = record->dev_uuid] {
                        session_mgr_->BringSessionToFront(uuid);
                    });
                return;
            }
        } catch (const std::string& text) {
            LOG_INFO("Create session error: {}", text);
            HandOverError(connectId, record, text);
            return;
        } catch (const std::exception& e) {
            LOG_ERROR("Create session error: {}", e.what());
            HandOverError(connectId, record, SessionMgr::ConnectFailureText(record.get()));
            return;
        }
        KeepRecord(connectId, record);
        if (WindowStep(record.get(), connectId) == 1)
            return;
        try {
            int mode = 0;
            if (auto data = GetClientData().lock()) {
                mode = data->GetQapConnectAsAdminMode();
                data->AddServerFromUri(info.server, code, mode, true);
            }
            session_mgr_->StartSession(record.get(), connectId);
        } catch (const std::string& text) {
            LOG_INFO("Create session error: {}", text);
            HandOverError(connectId, record, text);
        } catch (const std::exception& e) {
            LOG_ERROR("Create session error: {}", e.what());
            HandOverError(connectId, record, SessionMgr::ConnectFailureText(record.get()));
        }
    });
}

void QXC_MainWindow::FillQxsFromConnectionInfo(QxsInstanceInfo& computer,
                                               const ConnectionInfo& info) {
    computer.name = info.server.name;
    computer.host_name = info.server.host_name;
    computer.dev_uuid = info.server.dev_uuid;
    computer.version = info.server.version;
}

int QXC_MainWindow::WindowStep(const QxsInstanceInfo* computer, const std::string& connectId) {
    emit CreateRenderWindow_signal(computer, connectId);
    return session_mgr_->WindowStep(connectId);
}

void QXC_MainWindow::RunConnectRequest(std::shared_ptr<QxsInstanceInfo> record,
                                       const std::string& connectId) {
    KeepRecord(connectId, record);
    if (WindowStep(record.get(), connectId) == 1)
        return;
    try {
        session_mgr_->StartSession(record.get(), connectId);
    } catch (const std::string& text) {
        LOG_INFO("Create session error: {}", text);
        HandOverError(connectId, record, text);
    } catch (const std::exception& e) {
        // Threads that did not start, memory: the user still gets the
        // error window rather than "connecting" for good.
        LOG_ERROR("Create session error: {}", e.what());
        HandOverError(connectId, record, SessionMgr::ConnectFailureText(record.get()));
    }
}

void QXC_MainWindow::KeepRecord(const std::string& connectId,
                                std::shared_ptr<QxsInstanceInfo> record) {
    session_mgr_->KeepRecord(connectId, std::move(record));
}

void QXC_MainWindow::HandOverError(const std::string& connectId,
                                   std::shared_ptr<QxsInstanceInfo> record,
                                   const std::string& text) {
    const QxsInstanceInfo* computer = record.get();
    session_mgr_->HandOver(connectId, std::move(record));
    emit ErrorRenderWindow_signal(computer, text);
}

int QXC_MainWindow::CreateRenderWindow_slot(const QxsInstanceInfo* computer,
                                            std::string connectId) {
    LOG_INFO("Create RenderWindow");
    int result = 1;
    // A request cancelled while this call waited in the queue makes no
    // window; its thread returns at once.
    if (!IsConnectCancelled(connectId) && session_mgr_ && computer)
        result = session_mgr_->CreateRenderWindow(computer, connectId);
    std::shared_ptr<QxsInstanceInfo> record;
    if (session_mgr_)
        session_mgr_->SetWindowStep(connectId, result, record);
    // The new window reads the record it was made for until it is gone.
    if (result == 2 && record) {
        if (SessionMgr::WindowHandle window = session_mgr_->PendingWindow(connectId))
            connect(window.get(), &QObject::destroyed, [record] {});
    }
    return result;
}

void QXC_MainWindow::ErrorRenderWindow_slot(const QxsInstanceInfo* computer,
                                            const std::string& errMsg) {
    if (session_mgr_)
        session_mgr_->ErrorRenderWindow(computer, errMsg);
    // The connect thread kept the record alive for this call.
    if (session_mgr_)
        session_mgr_->HandedOverDone(computer);
}

void QXC_MainWindow::PresentersClose_slot(std::string uuid) {
    qInfo("PresentersClose_slot");
    if (session_mgr_)
        session_mgr_->CloseSessions(uuid);
}

