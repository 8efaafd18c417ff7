/*
 * Draws an animation by swapping a label's style sheet for the next numbered image on each
 * DrawLoadingIcon call; the constructor shows the first image until then.
 */
#include "dialogs/LoadingWidget.h"

#include <QLabel>
#include <QVBoxLayout>

LoadingWidget::LoadingWidget(QWidget* parent) : QWidget(parent), label_(new QLabel(this)) {
    setObjectName(QStringLiteral("LoadingWidget"));
    if (parent)
        setFixedSize(parent->size());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_, 0, Qt::AlignCenter);
    label_->setObjectName(QStringLiteral("LoadingLabel"));
    label_->setStyleSheet(QStringLiteral("image:url(:/png/Loading/scanning_01);"));
}

void LoadingWidget::DrawLoadingIcon() {
    // From 0 or 12 this gives 1, from 11 it gives 12.
    counter_ = (counter_ % 12) + 1;
    // The image names have two digits: 9 becomes scanning_09, 10 becomes scanning_10.
    const QString image = counter_ < 10 ? QStringLiteral(":/png/Loading/scanning_0%1").arg(counter_)
                                        : QStringLiteral(":/png/Loading/scanning_%1").arg(counter_);
    label_->setStyleSheet(QStringLiteral("image:url(%1);\nbackground-color: rgb(0,0,0,150);\n"
                                         "min-width: 48px;\nmin-height: 48px;\nmax-width: 48px;\n"
                                         "max-height: 48px;\n")
                              .arg(image));
}
