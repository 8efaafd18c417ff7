#pragma once
// Sorts the remote pane while keeping ".." on the first row in both orders.
#include <QSortFilterProxyModel>
#include <QString>
#include <vector>

class FileListSortModel : public QSortFilterProxyModel {
    Q_OBJECT

public:
    // Each column's sort value sits under this role; column 0's is the name.
    static constexpr int kSortRole = Qt::UserRole + 1;

    using QSortFilterProxyModel::QSortFilterProxyModel;

    // Both sort every row at once: they read each row's sort value a single
    // time first, so the comparisons of a large listing do not look the
    // values up through the item model over and over.
    void setSourceModel(QAbstractItemModel* source) override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    struct Key {
        bool parent = false;  // the ".." row
        bool number = false;
        qulonglong value = 0;
        QString text;
    };
    // Reads the sort values of `column` for every row of a flat source; false
    // (and nothing kept) when a value is neither text nor a number, which the
    // item model's own comparison then handles.
    bool LoadKeys(const QAbstractItemModel* source, int column);
    bool KeyLess(const Key& left, const Key& right) const;

    std::vector<Key> keys_;
    int keysColumn_ = -1;
};
