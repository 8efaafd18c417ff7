#pragma once
// The local pane's file-system model, with sizes and times written the way
// the remote pane writes them ("20.0MB", "14 Dec 2024 07:36:00"), so the two
// panes read alike.
#include <QFileSystemModel>

class LocalFileModel : public QFileSystemModel {
    Q_OBJECT
public:
    explicit LocalFileModel(QObject* parent);

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
};
