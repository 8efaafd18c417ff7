#pragma once
// Edits a computer's note (at most 256 UTF-16 units). The caller owns the
// accepted flag, sets it false before exec() and reads it and Note()
// afterwards; the dialog sends nothing itself.
#include <QDialog>
#include <QString>

class QTextEdit;

class NoteDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxLength = 256;

    NoteDialog(bool* accepted, const QString& note, QWidget* parent = nullptr);
    QString Note() const { return note_; }

private Q_SLOTS:
    void OnAccepted();
    void OnRejected();
    void OnNoteTextChanged();

private:
    bool* accepted_;
    QString note_;
    QTextEdit* textEdit_ = nullptr;
};
