#pragma once
// The parts of a device redirection dialog as a user meets them: its lists,
// their models and row delegates, the empty-list tips, the OK button, and
// the timers and hot-plug monitor among its children.
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>
#include <QTreeView>

#include "usb/DeviceDelegate.h"
#include "usb/DeviceRedirectionDialog.h"
#include "usb/UsbDeviceMonitor.h"

namespace dialogparts {

inline QListView* LocalView(const DeviceRedirectionDialog* d) {
    return d->findChild<QListView*>(QStringLiteral("listView_local"));
}
inline QTreeView* RemoteView(const DeviceRedirectionDialog* d) {
    return d->findChild<QTreeView*>(QStringLiteral("treeView_remote"));
}
inline QPushButton* OkButton(const DeviceRedirectionDialog* d) {
    return d->findChild<QPushButton*>(QStringLiteral("pushButton_OK"));
}
inline QStandardItemModel* LocalModel(const DeviceRedirectionDialog* d) {
    return qobject_cast<QStandardItemModel*>(LocalView(d)->model());
}
inline QStandardItemModel* RemoteModel(const DeviceRedirectionDialog* d) {
    return qobject_cast<QStandardItemModel*>(RemoteView(d)->model());
}
inline DeviceDelegate* LocalDelegate(const DeviceRedirectionDialog* d) {
    return qobject_cast<DeviceDelegate*>(LocalView(d)->itemDelegate());
}
inline DeviceDelegate* RemoteDelegate(const DeviceRedirectionDialog* d) {
    return qobject_cast<DeviceDelegate*>(RemoteView(d)->itemDelegate());
}
// A list's row buttons, named children of its viewport (null until a row was
// first hovered).
inline QPushButton* RedirectButton(const DeviceRedirectionDialog* d) {
    return LocalView(d)->viewport()->findChild<QPushButton*>(QStringLiteral("redirectButton"));
}
inline QPushButton* DetachButton(const DeviceRedirectionDialog* d) {
    return RemoteView(d)->viewport()->findChild<QPushButton*>(QStringLiteral("detachButton"));
}
inline QPushButton* AutoRedirectButton(const DeviceRedirectionDialog* d) {
    return RemoteView(d)->viewport()->findChild<QPushButton*>(
        QStringLiteral("autoRedirectButton"));
}
// Null until the list was first shown empty.
inline QWidget* RemoteEmptyTip(const DeviceRedirectionDialog* d) {
    return d->findChild<QWidget*>(QStringLiteral("remoteEmptyTip"));
}
inline QLabel* LocalEmptyTip(const DeviceRedirectionDialog* d) {
    return d->findChild<QLabel*>(QStringLiteral("localEmptyTip"));
}
inline UsbDeviceMonitor* Monitor(const DeviceRedirectionDialog* d) {
    return d->findChild<UsbDeviceMonitor*>();
}
// Whether the status poll (or the wait for the service's first answer) runs.
inline bool StatusPollActive(const DeviceRedirectionDialog* d) {
    const auto* timer = d->findChild<QTimer*>(QStringLiteral("statusTimer"));
    return timer && timer->isActive();
}
inline bool InitTimerActive(const DeviceRedirectionDialog* d) {
    const auto* timer = d->findChild<QTimer*>(QStringLiteral("initTimer"));
    return timer && timer->isActive();
}

}  // namespace dialogparts
