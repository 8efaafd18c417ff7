// Token timers, sign-out, forced sign-out, Exit, and the prompts the window
// shows for the service client: two-step code, error boxes and the
// certificate question.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <limits>

#include "cloud/ZNBService.h"
#include "common/Logger.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "mainwindow/CertificateProbe.h"
#include "mainwindow/ErrorDialog.h"
#include "mainwindow/QXC_MainWindow.h"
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
    if (!service_)
        return;
    try {
        service_->RefreshTokenAPI();
    } catch (const std::string& text) {
        LOG_INFO("UpdateAccessToken error: {} ", text);
        if (!renewal_error_shown_) {
            renewal_error_shown_ = true;
            QMetaObject::invokeMethod(this, "ShowErrorDialog", Qt::QueuedConnection,
                                      Q_ARG(std::string, text));
        }
    } catch (const char* text) {
        LOG_INFO("UpdateAccessToken error: {} ", text ? text : "");
    }
}

void QXC_MainWindow::RefreshTokenUpdate() {
    if (!service_)
        return;
    try {
        service_->SignInAPI();
    } catch (const std::string& text) {
        LOG_INFO("UpdateRefreshToken error: {} ", text);
        // One box per outage: the deadline check retries every 15 s and
        // would otherwise stack a new box each time.
        if (!renewal_error_shown_) {
            renewal_error_shown_ = true;
            QMetaObject::invokeMethod(this, "ShowErrorDialog", Qt::QueuedConnection,
                                      Q_ARG(std::string, text));
        }
    } catch (const char* text) {
        LOG_INFO("UpdateRefreshToken error: {} ", text ? text : "");
    }
}

void QXC_MainWindow::DeadlineCheck() {
    if (refresh_deadline_ - clock_() > 0)
        return;
    LOG_INFO("RefreshToken expired: RefreshTokenUpdate");
    RefreshTokenUpdate();
}

void QXC_MainWindow::StartIdleTimer_slot() {
    if (!service_)
        return;
    service_->IdleTimer().setSingleShot(true);
    service_->IdleTimer().start();
}

// ---- Sign-out ----

void QXC_MainWindow::ForceLogoff_slot() {
    ForceLogoff_slot(false);
}

void QXC_MainWindow::ForceLogoff_slot(bool KeepPwd) {
    QTimer::singleShot(3000, this, [this, KeepPwd] { Logout(KeepPwd); });
}

void QXC_MainWindow::on_action_Log_out_triggered() {
    QTimer::singleShot(300, this, [this] { Logout(false); });
}

void QXC_MainWindow::on_action_Exit_triggered() {
    QCoreApplication::quit();
}

void QXC_MainWindow::Logout(bool keepPwd) {
    emit LogoutSignal();
    CloseChildDialogs();
    CloseAllSessions();
    signed_in_ = false;
    ResetWebSocketStep();
    DetachListModel();
    DeleteQapDialog();
    ResetPageState();
    StopTimers();
    RemoveEmptyListPage();
    if (service_) {
        service_->ClearCredentials();
        // The account's password stays only for a sign-out that keeps it
        // (the re-sign-in after a device identity reset).
        if (!keepPwd)
            service_->password_.clear();
    }
    if (!keepPwd) {
        // The fields must not show a password the client no longer holds.
        ui_->lineEdit_password->clear();
        ui_->lineEdit_password_RAZUV->clear();
    }
    if (auto data = GetClientData().lock())
        data->SetServiceStrings(std::string(), std::string(), std::string());
    ClearListRecord();
    ShowDefaultLoginPage();
    ClearSavedCredentials(keepPwd);
    UnlinkQxc();
    SetSignedInActions(false);
}

void QXC_MainWindow::UnlinkQxc() {
    if (!service_)
        return;
    auto data = GetClientData().lock();
    if (!data || !data->HasFeatureBit(31))
        return;
    try {
        service_->UnlinkQxcAPI();
    } catch (const std::string& text) {
        LOG_ERROR("{}", text);
    }
}

// ---- Prompts ----

void QXC_MainWindow::Show2SV_slot(const std::string message) {
    if (closing_) {
        // Closing: the waiting sign-in is told "cancelled" at once.
        if (service_)
            service_->CancelTwoSV();
        return;
    }
    TwoSVDialog dialog(service_, this);
    dialog.setObjectName(QStringLiteral("TwoSVDialog"));
    dialog.SetMessage(message);
    dialog.exec();
}

void QXC_MainWindow::ShowErrorDialog(const std::string errMsg) {
    if (closing_) {
        LOG_INFO("not shown while closing: {}", errMsg);
        return;
    }
    auto* dialog = new ErrorDialog(this);
    // Gone as soon as it is closed, whichever way (Ok, Escape, close button).
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->setWindowTitle(GetWindowTitle());
    dialog->SetErrorMsg(errMsg);
    dialog->show();
    dialog->activateWindow();
    dialog->raise();
    emit SetLoginState_signal(false);
}

void QXC_MainWindow::ShowErrorDialog(std::weak_ptr<Session> session, std::string errMsg) {
    std::weak_ptr<Session> copy = session;
    ErrorRenderWindow_slot(copy, errMsg);
}

void QXC_MainWindow::ShowIgnoreCert() {
    if (closing_ || !service_)
        return;
    const std::string url = service_->RestBaseUrl();
    // The certificate is read off the GUI thread; the prompt follows.
    workers_.StartThread("ReadCertificate", [this, url] {
        const ServerCertificate cert = FetchServerCertificate(url);
        QMetaObject::invokeMethod(
            this,
            [this, cert] {
                ShowCertificatePrompt(cert.host, cert.fingerprint, cert.keyHash, cert.error);
            },
            Qt::QueuedConnection);
    });
}

void QXC_MainWindow::ShowCertificatePrompt(const std::string& host, const std::string& fingerprint,
                                           const std::string& keyHash, const std::string& error) {
    if (closing_)
        return;
    QMessageBox box(this);
    box.setObjectName(QStringLiteral("IgnoreCertBox"));
    box.setWindowTitle(GetWindowTitle());
    box.setIcon(QMessageBox::Warning);
    QString text = tr(kCertificateText);
    if (!fingerprint.empty()) {
        text += QStringLiteral("\n\n") + tr("Server: %1").arg(QString::fromStdString(host)) +
                QStringLiteral("\n") +
                tr("SHA-256 fingerprint:\n%1")
                    .arg(QString::fromStdString(FormatFingerprint(fingerprint)));
    }
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box.button(QMessageBox::Ok)->setText(tr("Ignore"));
    box.setDefaultButton(QMessageBox::Cancel);
    // Without a certificate there is nothing the user could accept.
    box.button(QMessageBox::Ok)->setEnabled(!fingerprint.empty());
    if (fingerprint.empty())
        LOG_WARN("server certificate not read: {}", error);
    if (box.exec() != QMessageBox::Ok)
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
