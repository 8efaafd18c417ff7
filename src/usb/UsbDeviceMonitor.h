#pragma once
// Reports this computer's device hot-plug events (every device with a device
// node, not only USB ones) from a udev netlink monitor read on the GUI
// thread's event loop.
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <utility>

class QSocketNotifier;
struct udev;
struct udev_monitor;

class UsbDeviceMonitor : public QObject {
    Q_OBJECT
public:
    // Where an event is taken from when the monitor's socket is readable.
    // The source yields (action, device node) for an event, an empty node
    // for an event without one, or nothing when no event could be taken.
    // Without one, events are received from the udev monitor.
    using EventSource = std::function<std::optional<std::pair<QString, QString>>()>;

    explicit UsbDeviceMonitor(QObject* parent = nullptr, EventSource source = {});
    ~UsbDeviceMonitor() override;

    bool IsOpen() const { return notifier_ != nullptr; }

signals:
    void usbDeviceChanged(QString action, QString deviceNode);

private slots:
    void handleUsbEvent();

private:
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    EventSource source_;
};
