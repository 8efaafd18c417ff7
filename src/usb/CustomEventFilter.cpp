/*
 * Turns a Leave event, or a mouse move over no valid index, into leaveViewport and passes the
 * event on; indexAt takes viewport coordinates, so the filter must be installed on the viewport.
 */
#include "usb/CustomEventFilter.h"

#include <QAbstractItemView>
#include <QMouseEvent>

CustomEventFilter::CustomEventFilter(QAbstractItemView* view) : view_(view) {}

bool CustomEventFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove && view_) {
        const auto* me = static_cast<QMouseEvent*>(event);
        const QModelIndex index = view_->indexAt(me->localPos().toPoint());
        if (index.row() < 0 || index.column() < 0 || !index.model())
            emit leaveViewport();
    } else if (event->type() == QEvent::Leave) {
        emit leaveViewport();
    }
    return QObject::eventFilter(watched, event);
}
