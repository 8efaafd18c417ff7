#include "mainwindow/DefaultSortModel.h"

#include "mainwindow/ComputerListRoles.h"

using namespace computerlist;

DefaultSortModel::DefaultSortModel(QAbstractItemModel* source) : QSortFilterProxyModel(nullptr) {
    setSourceModel(source);
    setSortCaseSensitivity(Qt::CaseInsensitive);
    setSortRole(ItemNameRole);
    // The list sorts once, when a rebuild is complete; sorting on every
    // inserted row would make a long list quadratic.
    setDynamicSortFilter(false);
}

DefaultSortModel::~DefaultSortModel() = default;

void DefaultSortModel::SetFilterText(const QString& text) {
    filter_text_ = text;
    invalidate();
}

void DefaultSortModel::SetFavoritesOnly(bool on) {
    favorites_only_ = on;
    invalidate();
}

bool DefaultSortModel::AcceptsComputer(const QModelIndex& sourceIndex) const {
    if (!filter_text_.isEmpty() &&
        !sourceIndex.data(ItemNameRole).toString().contains(filter_text_, Qt::CaseInsensitive))
        return false;
    return !favorites_only_ || sourceIndex.data(FavoriteRole).toBool();
}

int DefaultSortModel::AcceptedChildren(const QModelIndex& sourceGroup) const {
    const QAbstractItemModel* source = sourceModel();
    int count = 0;
    const int rows = source->rowCount(sourceGroup);
    for (int row = 0; row < rows; ++row)
        count += AcceptsComputer(source->index(row, 0, sourceGroup)) ? 1 : 0;
    return count;
}

bool DefaultSortModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    const QAbstractItemModel* source = sourceModel();
    if (!source)
        return false;
    const QModelIndex index = source->index(sourceRow, 0, sourceParent);
    if (sourceParent.isValid())
        return AcceptsComputer(index);
    // A group shows while nothing is searched, even with no computer that
    // passes (favourites-only); a search hides groups without a match.
    if (filter_text_.isEmpty())
        return true;
    const int rows = source->rowCount(index);
    for (int row = 0; row < rows; ++row)
        if (AcceptsComputer(source->index(row, 0, index)))
            return true;
    return false;
}

bool DefaultSortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    if (left.parent().isValid() || right.parent().isValid())
        return QSortFilterProxyModel::lessThan(left, right);
    // The default group is appended last and stays last, whatever its name.
    const int last = sourceModel()->rowCount() - 1;
    if (left.row() != last && right.row() != last)
        return QSortFilterProxyModel::lessThan(left, right);
    return left.row() < right.row();
}

QVariant DefaultSortModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.parent().isValid())
        return QSortFilterProxyModel::data(index, role);
    const QModelIndex group = mapToSource(index);
    // One arg() call: a chained one would fill a "%1" inside the tag name.
    return QStringLiteral("%1 (%2)").arg(group.data(ItemNameRole).toString(),
                                         QString::number(AcceptedChildren(group)));
}
