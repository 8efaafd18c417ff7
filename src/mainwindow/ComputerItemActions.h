#pragma once
// What the buttons of a computer row do: connect, open the computer's
// off-session file window (one per computer), open its settings window and
// write the detail that window fetches back into the row. The list
// delegate's slots call these; the window types come in as template
// arguments with a maker, so the file window and the settings window stay
// out of this header (a file window runs its session through
// IFileSessionWindow).
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QModelIndex>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "common/QxsDetailInfo.h"
#include "cloud/QxsListInfo.h"
#include "filemanager/IFileSessionWindow.h"
#include "mainwindow/ComputerListRoles.h"

namespace itemactions {

// The item role that holds a row's QxsInstanceInfo.
constexpr int kQxsInstanceInfoRole = computerlist::QxsInstanceInfoRole;

// The row's record; an empty offline record when the row holds none.
QxsInstanceInfo RowRecord(const QModelIndex& index);

// Online rows only: hands a new heap copy to `connect`, which takes it over.
void Connect(const QModelIndex& index,
             const std::function<void(const QxsInstanceInfo*)>& connect);

// Looks the row of `uuid` up anywhere in the model (groups included);
// invalid when no row holds that computer.
QModelIndex FindRowByUuid(QAbstractItemModel* model, const std::string& uuid);

// Writes the detail's online state and whether any session is active into
// the row and repaints it. `index` is the row as it was when the settings
// window opened; when the list was rebuilt since, the row is looked up by
// device UUID in the view's current model, and nothing happens when the
// computer is no longer listed. The OS byte never changes the row.
void ApplyDetail(const QPersistentModelIndex& index, const std::string& uuid,
                 const QPointer<QAbstractItemView>& view, const ST_QXSDETAILINFO& detail);

// The main window's registry of open file windows, by device UUID.
template <class Window>
struct FileWindowRegistry {
    std::function<Window*(const std::string&)> find;
    std::function<void(const std::string&, Window*)> add;
    std::function<void(const std::string&)> remove;
};

// The file button: an online computer's file window is shown and raised,
// made first when none is open. A new window starts its file session 100 ms
// later; the timer belongs to the window, so a window closed (and deleted)
// before then starts nothing. The window deletes itself when closed and
// leaves the registry with its `destroyed` signal.
template <class Window>
Window* OpenFileWindow(const QModelIndex& index, const FileWindowRegistry<Window>& registry,
                       const std::function<Window*(const QxsInstanceInfo&)>& make) {
    static_assert(std::is_base_of<QWidget, Window>::value &&
                      std::is_base_of<IFileSessionWindow, Window>::value,
                  "a file window is a widget that runs its own file session");
    const QxsInstanceInfo computer = RowRecord(index);
    if (!computer.online)
        return nullptr;
    Window* window = registry.find(computer.dev_uuid);
    if (!window) {
        window = make(computer);
        if (!window)
            return nullptr;
        IFileSessionWindow* session = window;
        QTimer::singleShot(100, window, [session] { session->InitFileSession(); });
        registry.add(computer.dev_uuid, window);
        const std::string uuid = computer.dev_uuid;
        auto remove = registry.remove;
        QObject::connect(
            window, &QObject::destroyed, window, [remove, uuid] { remove(uuid); },
            Qt::DirectConnection);
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

// The information button, for offline computers too: an application-modal
// settings window whose detail callback updates this row. One window per
// computer: a closed (hidden) one is shown again, refreshed as a new one
// would be, instead of a new one with threads of its own.
template <class Window>
Window* OpenSettingWindow(const QModelIndex& index, QAbstractItemView* view,
                          const std::function<Window*(const QxsInstanceInfo&)>& make,
                          const std::function<Window*(const std::string&)>& find = {}) {
    const QxsInstanceInfo computer = RowRecord(index);
    Window* window = find ? find(computer.dev_uuid) : nullptr;
    if (window)
        window->Refresh(computer);
    else
        window = make(computer);
    if (!window)
        return nullptr;
    const QPersistentModelIndex row(index);
    const std::string uuid = computer.dev_uuid;
    const QPointer<QAbstractItemView> guardedView(view);
    window->detailCallback = [row, uuid, guardedView](uint8_t, const ST_QXSDETAILINFO& detail) {
        ApplyDetail(row, uuid, guardedView, detail);
    };
    window->setWindowModality(Qt::ApplicationModal);
    window->show();
    return window;
}

}  // namespace itemactions
