/*
 * Turns udev events into usbDeviceChanged signals. The constructor opens a udev context, then a
 * monitor, then a notifier on the monitor's descriptor; a failed step returns early and leaves
 * notifier_ null, which IsOpen reports. Each time the descriptor becomes readable, handleUsbEvent
 * takes one event, from source_ if set, otherwise from the monitor.
 */
#include "usb/UsbDeviceMonitor.h"

#include <libudev.h>

#include <QSocketNotifier>
#include <cstdio>

UsbDeviceMonitor::UsbDeviceMonitor(QObject* parent, EventSource source)
    : QObject(parent), source_(std::move(source)) {
    udev_ = udev_new();
    if (!udev_) {
        std::fputs("Failed to create udev context\n", stdout);
        return;
    }
    // The "udev" group delivers events after the udev daemon has processed its rules, unlike the
    // raw "kernel" group.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (!monitor_) {
        std::fputs("Failed to create udev monitor\n", stdout);
        return;
    }
    udev_monitor_enable_receiving(monitor_);
    const int fd = udev_monitor_get_fd(monitor_);
    if (fd < 0)
        return;
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &UsbDeviceMonitor::handleUsbEvent);
}

UsbDeviceMonitor::~UsbDeviceMonitor() {
    // The notifier goes first because it watches the descriptor that the monitor owns.
    delete notifier_;
    notifier_ = nullptr;
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
}

void UsbDeviceMonitor::handleUsbEvent() {
    QString action;
    QString node;
    if (source_) {
        auto ev = source_();
        if (!ev) {
            std::fputs("Failed to receive device", stdout);
            return;
        }
        action = ev->first;
        node = ev->second;
    } else {
        if (!monitor_)
            return;
        udev_device* dev = udev_monitor_receive_device(monitor_);
        if (!dev) {
            std::fputs("Failed to receive device", stdout);
            return;
        }
        // Both strings are copied before the unref frees them; a null action or node becomes an
        // empty QString.
        action = QString::fromLatin1(udev_device_get_action(dev));
        node = QString::fromLatin1(udev_device_get_devnode(dev));
        udev_device_unref(dev);
    }
    // Interfaces, network devices and the like have no node: not reported.
    if (!action.isEmpty() && !node.isEmpty())
        emit usbDeviceChanged(action, node);
}
