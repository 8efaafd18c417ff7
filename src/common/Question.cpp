#include "common/Question.h"

#include <QDialog>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QEvent>
#include <QInputDialog>
#include <QPointer>
#include <QPushButton>

namespace {

// Ends the question as cancelled when the program hides the window that
// asked (closing it, signing out). Spontaneous hides come from the window
// manager, minimising for one, and leave the question open.
class HideWatch : public QObject {
 public:
    HideWatch(QWidget* window, QDialog* dialog) : QObject(dialog), window_(window), dialog_(dialog) {
        if (window_)
            window_->installEventFilter(this);
    }
    ~HideWatch() override {
        if (window_)
            window_->removeEventFilter(this);
    }
    bool Fired() const { return fired_; }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Hide && !event->spontaneous())
            Cancel();
        return false;
    }

    void Cancel() {
        if (fired_ || !dialog_)
            return;
        fired_ = true;
        dialog_->reject();
    }

 private:
    QPointer<QWidget> window_;
    QPointer<QDialog> dialog_;
    bool fired_ = false;
};

}  // namespace

namespace Question {

namespace {

// A window manager shortens a title that its title bar has no room for (its
// buttons take part of it): a short question under a longer title would
// read "Trans…gress", a narrow text question "Creati… Folder". The dialog
// is made wide enough for its title, with room for a title font larger
// than the dialog's and for the bar's buttons.
void MakeRoomForTitle(QDialog* dialog) {
    const QString title = dialog->windowTitle();
    if (title.isEmpty())
        return;
    const int width = QFontMetrics(dialog->font()).horizontalAdvance(title) * 3 / 2 + kTitleBarButtonsRoom;
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        // A message box sets its own size from its layout when shown.
        if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
            grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                          grid->rowCount(), 0, 1, grid->columnCount());
        return;
    }
    // A text question sets its size from its layout as well; other dialogs
    // are drawn to their own measure.
    if (qobject_cast<QInputDialog*>(dialog)) {
        dialog->minimumSizeHint();  // a text question makes its layout when first measured
        if (dialog->layout())
            dialog->layout()->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum));
    }
}

}  // namespace

QuestionResult Ask(QObject* asker, QWidget* window, QDialog* dialog) {
    MakeRoomForTitle(dialog);
    QuestionResult result;
    QPointer<QObject> self(asker);
    QPointer<QDialog> box(dialog);
    auto* watch = new HideWatch(window, dialog);
    QPointer<HideWatch> watchAlive(watch);
    // A window deleted without being hidden first (a parent the dialog does
    // not belong to, a deleteLater on a hidden window) ends the question too.
    if (asker && asker != dialog->parent())
        QObject::connect(asker, &QObject::destroyed, watch, &HideWatch::Cancel);
    if (window && window != asker && window != dialog->parent())
        QObject::connect(window, &QObject::destroyed, watch, &HideWatch::Cancel);
    const int code = dialog->exec();
    const bool cancelled = !watchAlive || watch->Fired();
    if (box) {
        delete watchAlive.data();
        box->deleteLater();
    }
    if (asker && !self) {
        result.end = QuestionResult::End::Gone;
        return result;
    }
    if (!box || cancelled) {
        result.end = QuestionResult::End::Cancelled;
        return result;
    }
    result.end = QuestionResult::End::Answered;
    result.code = code;
    return result;
}

QuestionResult Message(QWidget* asker, QMessageBox::Icon icon, const QString& title,
                       const QString& text, QMessageBox::StandardButtons buttons,
                       QMessageBox::StandardButton defaultButton) {
    auto* box = new QMessageBox(icon, title, text, QMessageBox::NoButton, asker);
    auto* buttonBox = box->findChild<QDialogButtonBox*>();
    // The buttons in the order and with the default the static helpers give.
    for (uint mask = QMessageBox::FirstButton; mask <= QMessageBox::LastButton; mask <<= 1) {
        const uint which = uint(buttons) & mask;
        if (!which)
            continue;
        QPushButton* button = box->addButton(QMessageBox::StandardButton(which));
        if (box->defaultButton())
            continue;
        if ((defaultButton == QMessageBox::NoButton && buttonBox &&
             buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole) ||
            (defaultButton != QMessageBox::NoButton && which == uint(defaultButton)))
            box->setDefaultButton(button);
    }
    QPointer<QMessageBox> alive(box);
    QuestionResult result = Ask(asker, asker, box);
    if (result.Answered())
        result.code = (result.code == -1 || !alive) ? int(QMessageBox::Cancel)
                                                    : int(alive->standardButton(alive->clickedButton()));
    return result;
}

QuestionResult About(QWidget* asker, const QString& title, const QString& text) {
    auto* box = new QMessageBox(title, text, QMessageBox::Information, 0, 0, 0, asker);
    const QIcon icon = box->windowIcon();
    box->setIconPixmap(icon.pixmap(icon.actualSize(QSize(64, 64))));
    return Ask(asker, asker, box);
}

QuestionResult Text(QWidget* asker, const QString& title, const QString& label,
                    const QString& initial, QString* text) {
    auto* dialog = new QInputDialog(asker);
    dialog->setWindowTitle(title);
    dialog->setLabelText(label);
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->setTextEchoMode(QLineEdit::Normal);
    dialog->setTextValue(initial);
    QPointer<QInputDialog> alive(dialog);
    QuestionResult result = Ask(asker, asker, dialog);
    if (result.Answered() && result.code == QDialog::Accepted && alive && text)
        *text = alive->textValue();
    return result;
}

}  // namespace Question
