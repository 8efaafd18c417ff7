/*
 * Reads and writes the computer record that a list row holds under one item role. RowRecord turns
 * an index into a copy of that record, and the other functions work on such copies, so a change
 * reaches the model only through setData in ApplyDetail. Where a row can no longer be relied on, a
 * depth-first search finds it again by device UUID.
 */
#include "mainwindow/ComputerItemActions.h"

#include <QVariant>

namespace itemactions {

QxsInstanceInfo RowRecord(const QModelIndex& index) {
    if (!index.isValid())
        return QxsInstanceInfo();
    const QVariant value = index.data(kQxsInstanceInfoRole);
    if (!value.canConvert<QxsInstanceInfo>())
        return QxsInstanceInfo();
    return value.value<QxsInstanceInfo>();
}

void Connect(const QModelIndex& index,
             const std::function<void(const QxsInstanceInfo*)>& connect) {
    const QxsInstanceInfo computer = RowRecord(index);
    if (!computer.online || !connect)
        return;
    connect(new QxsInstanceInfo(computer));
}

namespace {

QModelIndex FindBelow(QAbstractItemModel* model, const QModelIndex& parent,
                      const std::string& uuid) {
    const int rows = model->rowCount(parent);
    for (int r = 0; r < rows; ++r) {
        const QModelIndex child = model->index(r, 0, parent);
        const QVariant value = child.data(kQxsInstanceInfoRole);
        if (value.canConvert<QxsInstanceInfo>() &&
            value.value<QxsInstanceInfo>().dev_uuid == uuid)
            return child;
        if (model->hasChildren(child)) {
            const QModelIndex found = FindBelow(model, child, uuid);
            if (found.isValid())
                return found;
        }
    }
    return QModelIndex();
}

}  // namespace

QModelIndex FindRowByUuid(QAbstractItemModel* model, const std::string& uuid) {
    // An empty UUID would match the first record that has none, so it is refused before the
    // search.
    if (!model || uuid.empty())
        return QModelIndex();
    return FindBelow(model, QModelIndex(), uuid);
}

void ApplyDetail(const QPersistentModelIndex& index, const std::string& uuid,
                 const QPointer<QAbstractItemView>& view, const ST_QXSDETAILINFO& detail) {
    // A valid persistent index may by now hold another computer's record, so its UUID is compared
    // as well.
    QModelIndex row;
    // The row as it was, while it still holds the same computer.
    if (index.isValid() && RowRecord(index).dev_uuid == uuid)
        row = index;
    else if (view)
        row = FindRowByUuid(view->model(), uuid);
    if (!row.isValid())
        return;
    // Starting from the row's current record keeps the fields that the detail does not set.
    QxsInstanceInfo computer = RowRecord(row);
    computer.online = detail.online;
    computer.connected = detail.session_kinds != 0;
    auto* model = const_cast<QAbstractItemModel*>(row.model());
    model->setData(row, QVariant::fromValue(computer), kQxsInstanceInfoRole);
    // An index means something only to its own model, so a view that has moved to another one is
    // not asked to repaint.
    if (view && view->model() == row.model())
        view->update(row);
}

}  // namespace itemactions
