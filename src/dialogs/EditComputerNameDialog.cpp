/*
 * Builds a one-field form and keeps name_ in step with it: a text change goes through
 * OnNameTextChanged, which cuts over-long input before storing it. Ok and Cancel record the choice
 * in the caller's flag and then close the dialog. Cancel does not restore name_, so the flag
 * decides whether Name() counts.
 */
#include "dialogs/EditComputerNameDialog.h"

#include <QDialogButtonBox>
#include <algorithm>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "constants/ComputerNameTexts.h"

EditComputerNameDialog::EditComputerNameDialog(bool* accepted, const QString& name,
                                               QWidget* parent)
    : QDialog(parent), accepted_(accepted), name_(name) {
    setObjectName(QStringLiteral("EditComputerNameDialog"));
    resize(400, 120);
    setWindowTitle(tr("Edit computer name"));
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    auto* top = new QLabel(
        tr("This only changes the name that will be displayed in your Corvantis app."), this);
    top->setObjectName(QStringLiteral("label_topNote"));
    top->setTextFormat(Qt::PlainText);
    layout->addWidget(top);
    lineEdit_ = new QLineEdit(this);
    lineEdit_->setObjectName(QStringLiteral("lineEdit"));
    layout->addWidget(lineEdit_);
    auto* rule = new QLabel(kComputerNameHint.arg(kComputerNameForbiddenChars), this);
    rule->setObjectName(QStringLiteral("label_showNote"));
    // The rule lists '<' and friends: never read it as markup.
    rule->setTextFormat(Qt::PlainText);
    layout->addWidget(rule);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel,
                                         Qt::Horizontal, this);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &EditComputerNameDialog::OnAccepted);
    connect(buttons, &QDialogButtonBox::rejected, this, &EditComputerNameDialog::OnRejected);
    connect(lineEdit_, &QLineEdit::textChanged, this, &EditComputerNameDialog::OnNameTextChanged);
    // Set after the connection, so that a preset name over the limit is cut like typed text.
    lineEdit_->setText(name);
}

void EditComputerNameDialog::OnNameTextChanged(const QString& text) {
    // Read before setText below, which moves the cursor to the end.
    const int cursor = lineEdit_->cursorPosition();
    QString kept = text;
    if (kept.size() > kMaxLength) {
        kept.truncate(kMaxLength);
        // Never keep the first half of a character outside the basic plane.
        if (kept.at(kept.size() - 1).isHighSurrogate())
            kept.chop(1);
        // Without the blocker, setText would re-enter this slot. If 70 units are pasted and the
        // cursor is at 70, 64 units stay and the cursor lands at 64, or at 63 when the 64th unit
        // was a high surrogate.
        const QSignalBlocker block(lineEdit_);
        lineEdit_->setText(kept);
        lineEdit_->setCursorPosition(std::min(cursor, static_cast<int>(kept.size())));
    }
    name_ = kept;
}

void EditComputerNameDialog::OnAccepted() {
    if (accepted_)
        *accepted_ = true;
    accept();
}

// Escape and the window's close button go straight to reject(), past this slot; the flag then
// keeps the value the caller gave it.
void EditComputerNameDialog::OnRejected() {
    if (accepted_)
        *accepted_ = false;
    reject();
}
