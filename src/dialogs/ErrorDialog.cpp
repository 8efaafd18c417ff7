#include "dialogs/ErrorDialog.h"

#include "ui_ErrorDialog.h"

ErrorDialog::ErrorDialog(QWidget* parent) : QDialog(parent), ui_(new Ui::ErrorDialog) {
    ui_->setupUi(this);
    connect(ui_->pushButton, &QPushButton::clicked, this, &ErrorDialog::OnOkClicked);
}

ErrorDialog::~ErrorDialog() {
    delete ui_;
}

void ErrorDialog::SetErrorMsg(const std::string& text) {
    // The text is often the service's: shown as it is, never as markup or
    // links.
    ui_->label->setTextFormat(Qt::PlainText);
    ui_->label->setOpenExternalLinks(false);
    ui_->label->setText(QString::fromUtf8(text.c_str(), static_cast<int>(text.size())));
}

void ErrorDialog::OnOkClicked() {
    accept();
}
