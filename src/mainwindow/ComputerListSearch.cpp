/*
 * Opens all groups while a search runs and puts their earlier state back when the field is
 * cleared. Each text change takes two steps: OnTextChanged records the state before the list is
 * filtered, and AfterFilter runs from the event loop once the tree holds the filtered rows. The
 * groups are remembered by name, since filtering changes their row numbers.
 */
#include "mainwindow/ComputerListSearch.h"

#include <QAbstractItemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "mainwindow/ComputerListRoles.h"

ComputerListSearch::ComputerListSearch(QTreeView* view, QLineEdit* field, QObject* parent)
    : QObject(parent), view_(view), field_(field) {
    notice_ = new QLabel(view_->viewport());
    notice_->setObjectName(QStringLiteral("label_searchNoMatch"));
    notice_->setAlignment(Qt::AlignCenter);
    notice_->setWordWrap(true);
    // The notice quotes what the user typed, which must not be read as markup.
    notice_->setTextFormat(Qt::PlainText);
    notice_->setStyleSheet(QStringLiteral("color: rgb(110, 110, 110); padding: 24px;"));
    auto* layout = new QVBoxLayout(view_->viewport());
    layout->addWidget(notice_, 0, Qt::AlignTop);
    notice_->hide();
    connect(field_, &QLineEdit::textChanged, this, &ComputerListSearch::OnTextChanged);
}


void ComputerListSearch::OnTextChanged(const QString& text) {
    const bool searching = !text.isEmpty();
    // Only the step from empty to non-empty text takes the snapshot. Going from "a" to "ab" must
    // keep it, as the search has opened the groups by then.
    if (searching && !searching_)
        before_ = OpenGroups();
    // The list is filtered by the same change after this slot; the groups
    // are opened or closed once it has been.
    QPointer<ComputerListSearch> self(this);
    QTimer::singleShot(0, this, [self, searching] {
        if (self)
            self->AfterFilter(searching);
    });
    searching_ = searching;
}

void ComputerListSearch::AfterFilter(bool searching) {
    // Typing "a" and clearing it before the timers fire queues true, then false. The first call
    // finds searching_ already false and returns; the second restores the groups.
    if (searching != searching_)
        return;  // a later change has its own turn
    if (searching)
        view_->expandAll();
    else
        OpenGroupsAgain(before_);
    UpdateNotice();
}

QSet<QString> ComputerListSearch::OpenGroups() const {
    QSet<QString> names;
    const QAbstractItemModel* model = view_->model();
    if (!model)
        return names;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex group = model->index(row, 0);
        if (view_->isExpanded(group))
            names.insert(group.data(computerlist::GroupNameRole).toString());
    }
    return names;
}

void ComputerListSearch::OpenGroupsAgain(const QSet<QString>& names) {
    const QAbstractItemModel* model = view_->model();
    if (!model)
        return;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex group = model->index(row, 0);
        // Groups missing from the set are closed, including those the search opened.
        view_->setExpanded(group, names.contains(group.data(computerlist::GroupNameRole).toString()));
    }
}

void ComputerListSearch::UpdateNotice() {
    const QAbstractItemModel* model = view_->model();
    const QString text = field_->text();
    // This counts top-level rows: the filter hides groups without a match, so zero means nothing
    // was found.
    if (!model || text.isEmpty() || model->rowCount() > 0) {
        notice_->hide();
        return;
    }
    notice_->setText(tr("No computer name contains \"%1\".").arg(text));
    notice_->show();
}
