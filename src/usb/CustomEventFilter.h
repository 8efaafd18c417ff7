#pragma once
// Watches a device view's viewport and reports when the mouse leaves it or
// moves over a place without a row, so the view's delegate forgets its
// hover row and hides its buttons. The view still receives every event.
#include <QObject>

class QAbstractItemView;

class CustomEventFilter : public QObject {
    Q_OBJECT
public:
    explicit CustomEventFilter(QAbstractItemView* view);

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void leaveViewport();

private:
    QAbstractItemView* view_;
};
