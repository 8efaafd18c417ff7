/*
 * Builds a plain-text note editor and keeps note_ within the length limit while the user types or
 * pastes. OnNoteTextChanged stores short text directly and sends longer text through
 * TextLimit::Apply, then puts the result back in the editor. The buttons set the caller's flag and
 * close the dialog; Cancel leaves the edited text in note_.
 */
#include "dialogs/NoteDialog.h"

#include <QDialogButtonBox>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include "dialogs/TextLimit.h"

NoteDialog::NoteDialog(bool* accepted, const QString& note, QWidget* parent)
    : QDialog(parent), accepted_(accepted), note_(note) {
    setObjectName(QStringLiteral("NoteDialog"));
    resize(335, 126);
    setWindowTitle(tr("Add note"));
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    textEdit_ = new QTextEdit(this);
    textEdit_->setObjectName(QStringLiteral("textEdit_Note"));
    textEdit_->setAcceptRichText(false);
    layout->addWidget(textEdit_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel,
                                         Qt::Horizontal, this);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(buttons, 0, Qt::AlignHCenter);
    connect(buttons, &QDialogButtonBox::accepted, this, &NoteDialog::OnAccepted);
    connect(buttons, &QDialogButtonBox::rejected, this, &NoteDialog::OnRejected);
    connect(textEdit_, &QTextEdit::textChanged, this, &NoteDialog::OnNoteTextChanged);
    // Comes after the connection, so that an over-long stored note is cut at once.
    textEdit_->setPlainText(note);
}

void NoteDialog::OnNoteTextChanged() {
    const QString text = textEdit_->toPlainText();
    if (text.size() <= kMaxLength) {
        note_ = text;
        return;
    }
    // One step, whatever the cursor: a note put in whole leaves the cursor
    // at 0, where deleting "the character before it" would never end.
    const TextLimit::Cut cut =
        TextLimit::Apply(text, textEdit_->textCursor().position(), kMaxLength);
    {
        // Putting the cut text back would otherwise call this slot again from within itself.
        const QSignalBlocker block(textEdit_);
        textEdit_->setPlainText(cut.text);
        // setPlainText put the cursor back at the start, so the position computed with the cut is
        // restored.
        QTextCursor cursor = textEdit_->textCursor();
        cursor.setPosition(cut.cursor);
        textEdit_->setTextCursor(cursor);
    }
    note_ = cut.text;
}

void NoteDialog::OnAccepted() {
    if (accepted_)
        *accepted_ = true;
    // The editor already holds the cut text here, since the change slot ran for each edit.
    note_ = textEdit_->toPlainText();
    accept();
}

void NoteDialog::OnRejected() {
    if (accepted_)
        *accepted_ = false;
    reject();
}
