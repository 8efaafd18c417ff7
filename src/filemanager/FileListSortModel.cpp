/*
 * Sorts a listing with ".." kept first in either order. Before a sort, LoadKeys reads the sort
 * column into keys_, one per top-level source row; lessThan then compares these keys instead of
 * asking the model again. When no keys fit, it falls back to the model's data and the base class.
 * Keys are valid only during one sort and are dropped after it, since later changes to the source
 * would shift its rows.
 */
#include "filemanager/FileListSortModel.h"

namespace {

bool IsParentName(const QString& name) { return name == QLatin1String(".."); }

}  // namespace

// Returns false with no keys loaded when the column is out of range, holds another type, or mixes
// numbers and text. The new keys stay in a local vector until the whole column has passed.
bool FileListSortModel::LoadKeys(const QAbstractItemModel* source, int column) {
    keys_.clear();
    keysColumn_ = -1;
    if (!source || column < 0 || column >= source->columnCount())
        return false;
    const int rows = source->rowCount();
    const int role = sortRole();
    std::vector<Key> keys(static_cast<size_t>(rows));
    int numbers = 0;
    for (int row = 0; row < rows; ++row) {
        Key& key = keys[static_cast<size_t>(row)];
        key.parent = IsParentName(source->index(row, 0).data(kSortRole).toString());
        const QVariant value = source->index(row, column).data(role);
        switch (value.userType()) {
        case QMetaType::ULongLong:
            key.number = true;
            key.value = value.toULongLong();
            ++numbers;
            break;
        case QMetaType::QString: key.text = value.toString(); break;
        default: return false;
        }
    }
    // One kind of value in the whole column, compared the way the item
    // model compares it.
    if (numbers != 0 && numbers != rows)
        return false;
    keys_ = std::move(keys);
    keysColumn_ = column;
    return true;
}

void FileListSortModel::setSourceModel(QAbstractItemModel* source) {
    // A dynamically sorted proxy sorts the new rows as it takes them.
    if (dynamicSortFilter())
        LoadKeys(source, sortColumn());
    QSortFilterProxyModel::setSourceModel(source);
    keys_.clear();
    keysColumn_ = -1;
}

void FileListSortModel::sort(int column, Qt::SortOrder order) {
    LoadKeys(sourceModel(), column);
    QSortFilterProxyModel::sort(column, order);
    keys_.clear();
    keysColumn_ = -1;
}

// The proxy sorts in descending order by swapping the arguments. A ".." on the left is therefore
// less only when ascending, and one on the right makes the other less only when descending; both
// put ".." on top.
bool FileListSortModel::KeyLess(const Key& left, const Key& right) const {
    if (left.parent)
        return sortOrder() == Qt::AscendingOrder;
    if (right.parent)
        return sortOrder() == Qt::DescendingOrder;
    if (left.number)
        return left.value < right.value;
    if (isSortLocaleAware())
        return left.text.localeAwareCompare(right.text) < 0;
    return left.text.compare(right.text, sortCaseSensitivity()) < 0;
}

bool FileListSortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    // Keys are indexed by source row, so they serve only top-level rows of the loaded column that
    // lie within keys_.
    if (keysColumn_ >= 0 && left.column() == keysColumn_ && right.column() == keysColumn_ &&
        !left.parent().isValid() && !right.parent().isValid() && left.row() >= 0 &&
        right.row() >= 0 && static_cast<size_t>(left.row()) < keys_.size() &&
        static_cast<size_t>(right.row()) < keys_.size())
        return KeyLess(keys_[static_cast<size_t>(left.row())], keys_[static_cast<size_t>(right.row())]);
    // The name is read from column 0, whichever column is sorted, because that is where ".." can
    // be recognised.
    const QAbstractItemModel* model = sourceModel();
    const QString leftName = model->index(left.row(), 0, left.parent()).data(kSortRole).toString();
    const QString rightName =
        model->index(right.row(), 0, right.parent()).data(kSortRole).toString();
    if (IsParentName(leftName))
        return sortOrder() == Qt::AscendingOrder;
    if (IsParentName(rightName))
        return sortOrder() == Qt::DescendingOrder;
    return QSortFilterProxyModel::lessThan(left, right);
}
