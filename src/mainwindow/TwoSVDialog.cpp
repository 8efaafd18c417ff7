/*
 * Asks for a verification code and checks it on a worker thread. A verify click disables the input
 * and hands the request to the runner; the answer is posted back to the GUI thread, which accepts
 * the dialog or shows the message for another try. Cancel and the close button both end in
 * reject(), whose rejected signal cancels the service's wait and clears the code.
 */
#include "mainwindow/TwoSVDialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPointer>

#include "cloud/ZNBService.h"
#include "common/CrossThread.h"
#include "common/Logger.h"
#include "ui_TwoSVDialog.h"

TwoSVDialog::TwoSVDialog(ZNBService* service, WorkRunner runner, QWidget* parent)
    : QDialog(parent), service_(service), runner_(std::move(runner)), ui_(new Ui::TwoSVDialog) {
    ui_->setupUi(this);
    connect(ui_->btn_verify, &QPushButton::clicked, this, &TwoSVDialog::OnVerifyClicked);
    connect(ui_->btn_cancel, &QPushButton::clicked, this, &TwoSVDialog::OnCancelClicked);
    ui_->lineEdit->installEventFilter(this);
    connect(this, &QDialog::rejected, this, &TwoSVDialog::TwoSVRejected);
}

TwoSVDialog::~TwoSVDialog() {
    delete ui_;
}

void TwoSVDialog::SetMessage(const std::string& text) {
    ui_->label->setText(QString::fromUtf8(text.c_str(), static_cast<int>(text.size())));
}

void TwoSVDialog::OnVerifyClicked() {
    if (!service_ || !runner_ || verifying_)
        return;
    const std::string code = ui_->lineEdit->text().toStdString();
    const bool trust = ui_->checkBox->checkState() == Qt::Checked;
    SetBusy(true);
    ZNBService* service = service_;
    // The worker only carries this pointer; it is tested and used on the GUI thread, where the
    // dialog lives. The service is captured by itself, so it must outlive the work.
    const QPointer<TwoSVDialog> self(this);
    const bool started = runner_([service, self, code, trust] {
        std::string message;
        bool accepted = false;
        bool failed = false;
        try {
            accepted = service->VerifyTwoSV(code, message, trust);
        } catch (const std::string& text) {
            LOG_DEBUG("{}", text);
            failed = true;
        }
        crossthread::Post(qApp, [self, accepted, message, failed] {
            // The dialog may have been cancelled and gone meanwhile.
            if (self)
                self->ShowVerifyResult(accepted, message, failed);
        });
    });
    // No answer will be posted when the work did not start, so the input is enabled again here.
    if (!started)
        SetBusy(false);
}

void TwoSVDialog::ShowVerifyResult(bool accepted, const std::string& message, bool failed) {
    SetBusy(false);
    // Cancelled while the answer was on its way: the prompt is over.
    if (failed || !isVisible())
        return;
    ui_->lineEdit->clear();
    if (accepted) {
        // accept() does not emit rejected, so CancelTwoSV is not called after a accepted code.
        accept();
        return;
    }
    SetMessage(message);
}

void TwoSVDialog::SetBusy(bool busy) {
    verifying_ = busy;
    ui_->btn_verify->setEnabled(!busy);
    ui_->lineEdit->setEnabled(!busy);
    if (!busy)
        ui_->lineEdit->setFocus();
}

void TwoSVDialog::OnCancelClicked() {
    reject();
}

void TwoSVDialog::TwoSVRejected() {
    if (service_)
        service_->CancelTwoSV();
    ui_->lineEdit->clear();
}

bool TwoSVDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->lineEdit && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return) {
        // click() does nothing while the button is disabled, so Return cannot start a second
        // request. Returning true keeps the key from the dialog's own default-button handling.
        ui_->btn_verify->click();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TwoSVDialog::closeEvent(QCloseEvent* event) {
    // The window's close button cancels like "Cancel".
    event->ignore();
    reject();
}
