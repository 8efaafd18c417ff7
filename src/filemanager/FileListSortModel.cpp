#include "filemanager/FileListSortModel.h"

bool FileListSortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const QAbstractItemModel* model = sourceModel();
    const QString leftName = model->index(left.row(), 0, left.parent()).data(kSortRole).toString();
    const QString rightName =
        model->index(right.row(), 0, right.parent()).data(kSortRole).toString();
    if (leftName == QLatin1String(".."))
        return sortOrder() == Qt::AscendingOrder;
    if (rightName == QLatin1String(".."))
        return sortOrder() == Qt::DescendingOrder;
    return QSortFilterProxyModel::lessThan(left, right);
}
