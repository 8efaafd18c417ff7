#include "mainwindow/TwoSVDialog.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include "cloud/ZNBService.h"
#include "common/Logger.h"
#include "ui_TwoSVDialog.h"

TwoSVDialog::TwoSVDialog(ZNBService* service, QWidget* parent)
    : QDialog(parent), service_(service), ui_(new Ui::TwoSVDialog) {
    ui_->setupUi(this);
    ui_->lineEdit->installEventFilter(this);
    connect(this, &QDialog::rejected, this, &TwoSVDialog::TwoSVRejected);
}

TwoSVDialog::~TwoSVDialog() {
    delete ui_;
}

void TwoSVDialog::SetMessage(const std::string& text) {
    ui_->label->setText(QString::fromUtf8(text.c_str(), static_cast<int>(text.size())));
}

void TwoSVDialog::on_btn_verify_clicked() {
    const std::string code = ui_->lineEdit->text().toStdString();
    const bool trust = ui_->checkBox->checkState() == Qt::Checked;
    if (!service_)
        return;
    std::string message;
    try {
        const bool accepted = service_->VerifyTwoSV(code, message, trust);
        ui_->lineEdit->clear();
        if (accepted) {
            accept();
            return;
        }
        SetMessage(message);
    } catch (const std::string& text) {
        LOG_DEBUG("{}", text);
    }
}

void TwoSVDialog::on_btn_cancel_clicked() {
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
