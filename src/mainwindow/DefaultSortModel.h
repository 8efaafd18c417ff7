#pragma once
// The filter and sort model between the computer list's item model and its
// tree view: groups stay in tag order with the default group last, computers
// sort by name, and the search text and the favourites-only mode decide which
// rows show. Group titles carry the count of computers that pass.
#include <QSortFilterProxyModel>
#include <QString>

class DefaultSortModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    // No parent: the window that makes one releases it when the next list
    // replaces it.
    explicit DefaultSortModel(QAbstractItemModel* source);
    ~DefaultSortModel() override;

    // Group rows read "<name> (<computers that pass>)" as their display text.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Re-filters at once.
    void SetFavoritesOnly(bool on);

public Q_SLOTS:
    // Bound to the search field; re-filters at once.
    void SetFilterText(const QString& text);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    bool AcceptsComputer(const QModelIndex& sourceIndex) const;
    int AcceptedChildren(const QModelIndex& sourceGroup) const;

    bool favorites_only_ = false;
    QString filter_text_;
};
