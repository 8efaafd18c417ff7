#pragma once
// Sorts the remote pane while keeping ".." on the first row in both orders.
#include <QSortFilterProxyModel>

class FileListSortModel : public QSortFilterProxyModel {
    Q_OBJECT

public:
    // Each column's sort value sits under this role; column 0's is the name.
    static constexpr int kSortRole = Qt::UserRole + 1;

    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};
