/*
 * Handles keys in eventFilter, so this applies only to objects the box is installed on as a
 * filter.
 */
#include "window/ChatBox.h"

#include <QKeyEvent>

ChatBox::ChatBox(QWidget* parent) : QLineEdit(parent) {}

bool ChatBox::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyRelease)
        return true;
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            emit SendChat_signal();
            // Returning true stops the event here, so the watched object never sees the key. The
            // text stays in the box.
            return true;
        case Qt::Key_Escape:
            clear();
            return true;
        default:
            break;
        }
    }
    return QLineEdit::eventFilter(watched, event);
}
