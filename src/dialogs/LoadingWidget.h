#pragma once
// The spinning overlay a dialog shows while a service request runs. It
// covers its parent at the size the parent had when it was built; the
// owner's timer calls DrawLoadingIcon for each frame.
#include <QWidget>

class QLabel;

class LoadingWidget : public QWidget {
    Q_OBJECT
public:
    explicit LoadingWidget(QWidget* parent);
    int Frame() const { return counter_; }

public Q_SLOTS:
    // Next of the twelve frames (1 to 12, then 1 again).
    void DrawLoadingIcon();

private:
    int counter_ = 0;
    QLabel* label_;
};
