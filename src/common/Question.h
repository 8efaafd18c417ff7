#pragma once
// Every modal question of the program (message boxes, input dialogs,
// prompts) is asked through here. A question runs a nested event loop, and
// inside it the program may close or delete the window that asked: a forced
// sign-out, a transfer that ends, a session that ends. So the box lives on
// the heap and is watched with QPointer, the question ends as cancelled when
// the program hides the asking window, and the caller learns whether that
// window still exists; when it does not, the caller touches nothing of it
// and returns at once.
#include <QMessageBox>
#include <QString>


struct QuestionResult {
    enum class End {
        Answered,   // the user answered; `code` holds the answer
        Cancelled,  // the program closed the box or the window that asked
        Gone,       // the asking object was deleted while the question was open
    };
    End end = End::Cancelled;
    // The dialog's own result: a QMessageBox::StandardButton for the
    // message boxes below, the exec() code for any other dialog.
    int code = 0;

    bool Gone() const { return end == End::Gone; }
    bool Answered() const { return end == End::Answered; }
    // True only for an answer the user gave; a cancelled question never is.
    bool Is(int answer) const { return end == End::Answered && code == answer; }
};

namespace Question {

// Room a message box keeps beside its title for the title bar's buttons.
constexpr int kTitleBarButtonsRoom = 120;

// Shows `dialog` (made with new; the helper owns it from here) modally and
// waits for it. `asker` is the object whose members the caller uses after the
// answer, usually `this`; `window` the widget whose hiding ends the question
// as cancelled (the asker itself when it is a widget; may be null). After an
// answer the dialog still exists until control returns to the event loop, so
// the caller may read it right away (the text typed, a choice made); it is
// deleted later on its own.
QuestionResult Ask(QObject* asker, QWidget* window, QDialog* dialog);
inline QuestionResult Ask(QWidget* asker, QDialog* dialog) { return Ask(static_cast<QObject*>(asker), asker, dialog); }

// A message box with the given buttons, the default chosen the way the
// static QMessageBox helpers choose it (the given one, else the first
// accepting button). `code` is the button pressed, QMessageBox::Cancel when
// the box was closed without one.
QuestionResult Message(QWidget* asker, QMessageBox::Icon icon, const QString& title,
                       const QString& text,
                       QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                       QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

// The "about" box: the application's icon, one OK button.
QuestionResult About(QWidget* asker, const QString& title, const QString& text);

// A one-line text question; `*text` receives the text when accepted.
QuestionResult Text(QWidget* asker, const QString& title, const QString& label,
                    const QString& initial, QString* text);

}  // namespace Question
