/*
 * Builds a small password prompt and keeps two public fields in step with its widgets. Each edit
 * of the field passes through securityCodeChanged, which updates the code and the Ok button
 * together, while the check box feeds saveCode. Ok and Cancel go straight to QDialog's accept and
 * reject, so the fields are already current when the dialog ends.
 */
#include "dialogs/SecurityCodeDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/ClientData.h"
#include "core/GlobalObjects.h"

namespace {
constexpr int kSaveSecurityCodePolicyItem = 5;  // "save_security_code"
}

SecurityCodeDialog::SecurityCodeDialog(bool wrongSecurityCode, QWidget* parent)
    : QDialog(parent), wrongSecurityCode_(wrongSecurityCode) {
    setObjectName(QStringLiteral("SecurityCodeDialog"));
    resize(442, 154);
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    layout->addSpacerItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto* label =
        new QLabel(tr("Security code is set in Corvantis Streamer's Security tab"), this);
    label->setObjectName(QStringLiteral("label"));
    layout->addWidget(label);
    lineEdit_ = new QLineEdit(this);
    lineEdit_->setObjectName(QStringLiteral("lineEdit"));
    lineEdit_->setEchoMode(QLineEdit::Password);
    layout->addWidget(lineEdit_);
    save_ = new QCheckBox(tr("Save security code"), this);
    save_->setObjectName(QStringLiteral("checkBox_SaveSecurityCode"));
    layout->addWidget(save_);
    auto* error = new QLabel(tr("Your security code is incorrect. Please try again."), this);
    error->setObjectName(QStringLiteral("label_errorMsg"));
    error->setAlignment(Qt::AlignCenter);
    error->setStyleSheet(QStringLiteral("color:red"));
    layout->addWidget(error);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel,
                                    Qt::Horizontal, this);
    buttons_->setObjectName(QStringLiteral("buttonBox"));
    buttons_->setCenterButtons(true);
    layout->addWidget(buttons_);
    layout->addSpacerItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(save_, &QCheckBox::stateChanged, this,
            &SecurityCodeDialog::OnSaveSecurityCodeStateChanged);

    setWindowTitle(tr("Enter Security Code"));
    setWindowFlag(Qt::WindowMinimizeButtonHint, false);
    // The field starts empty and textChanged fires only on a change, so Ok has to be disabled here
    // by hand; the first typed character enables it.
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(false);
    error->setVisible(wrongSecurityCode_);
    QJsonValue allowed;
    // The box appears only when the policy lookup yields a JSON true. If the client data is gone,
    // `allowed` stays a null value, isBool() is false and the box is hidden, leaving saveCode at
    // its default of false.
    if (auto data = GetClientData().lock())
        data->CheckPolicyB(kSaveSecurityCodePolicyItem, allowed);
    save_->setVisible(allowed.isBool() && allowed.toBool());
    connect(lineEdit_, &QLineEdit::textChanged, this, &SecurityCodeDialog::securityCodeChanged);
}

void SecurityCodeDialog::securityCodeChanged(const QString& text) {
    // Every text counts: a cleared field must not hand back the code the
    // user deleted, nor let Ok send an empty one.
    code = text;
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(!text.isEmpty());
}

void SecurityCodeDialog::OnSaveSecurityCodeStateChanged(int state) {
    // Qt passes 0 for unchecked and 2 for checked, so 2 gives true.
    saveCode = state != 0;
}
