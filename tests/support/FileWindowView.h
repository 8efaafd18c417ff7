#pragma once
// What a file transfer window shows, read from its widgets: the model of the
// local pane and the transfer dialog it has open.
#include <QFileSystemModel>
#include <QTableView>

#include "filemanager/FileProgress.h"

namespace testsupport {

// The local pane's model: the file system folder the pane lists.
inline QFileSystemModel* LocalPaneModel(const QWidget* window) {
    const auto* table = window->findChild<QTableView*>(QStringLiteral("tableView_local"));
    return table ? qobject_cast<QFileSystemModel*>(table->model()) : nullptr;
}

// The transfer dialog on screen, null when none is: an ended one is closed
// at once and deleted later.
inline FileProgress* OpenTransferDialog(const QWidget* window) {
    for (FileProgress* dialog : window->findChildren<FileProgress*>())
        if (dialog->isVisible())
            return dialog;
    return nullptr;
}

}  // namespace testsupport
