#pragma once
// The per-session "Device Redirection" window: this computer's USB devices
// that are not redirected (local list) and those redirected, grouped by the
// computer that holds them (remote tree). The user redirects, detaches and
// marks devices for automatic redirection here. Every request is a session
// operation and every answer comes back through the listener interface,
// from the session's threads; widget work is moved to the GUI thread by
// queued calls. Requests that write to the network (attach and detach,
// statistics records) are sent by workers, never on the GUI thread.
#include <QDialog>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "usb/DeviceRowInfo.h"
#include "usb/IRemoteUSBSessionOps.h"
#include "usb/ISessionRemoteUSBUIListener.h"
#include "usb/UsbDeviceMonitor.h"

class CustomEventFilter;
class DeviceDelegate;
class QLabel;
class QListView;
class QPushButton;
class QStandardItem;
class QStandardItemModel;
class QTreeView;

// The intervals of the dialog's waits.
struct DeviceRedirectionTiming {
    int statusPollMs = 500;
    int initTimeoutMs = 30000;
    int socketCheckMs = 200;
    int hotplugPauseMs = 200;
};

class DeviceRedirectionDialog : public QDialog, public ISessionRemoteUSBUIListener {
    Q_OBJECT
public:
    using Timing = DeviceRedirectionTiming;

    // Any session that offers the operations (the program's live session
    // through SessionRemoteUSBOps::MakeLock, tests' stand-ins), with the
    // intervals of its waits and where its hot-plug events come from (empty:
    // the udev monitor).
    DeviceRedirectionDialog(RemoteUSBSessionLock session, QWidget* parent,
                            const Timing& timing = Timing(),
                            UsbDeviceMonitor::EventSource hotplugEvents = {});
    ~DeviceRedirectionDialog() override;

    // ---- ISessionRemoteUSBUIListener (any thread) ----
    void OnRemoteUSBStatusResponse(const uint32_t& status) override;
    void OnRemoteUSBUpdateList(const std::string& usbInfo,
                               const std::string& attachedInfo) override;
    void OnRemoteUSBAttachResponse(const std::string& strHardwareID, const int& nErrCode,
                                   const bool& bDetach) override;

    // The hardware id of the attach or detach under way; empty when none.
    std::string AttachId();

public slots:
    // Starts an attach or a detach; true once it is under way (its send, or
    // the wait for the RemoteOP connection, runs on; a failure is shown when
    // it comes), false without a session.
    bool ProcessAttachUSBDevice(std::string strHardwareID, bool bDetach = false);
    void ProcessAutoRedirect(std::string csHardwareID);
    void HandleRUSBAttachResponse(bool bDetach, int nErrCode, bool bIgnoredMsg = false);
    bool SendKibanaReport();

private slots:
    void OnOkClicked();
    void CheckRemoteUSBStatus();
    void UpdateList();
    void CheckSocketReady();
    void CheckInitTimeout();
    // A statistics task has finished on the thread pool.
    void OnReportTaskDone();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Hands an outcome of the request in progress to the GUI thread when it
    // names that request's device: the remote computer's answer to an
    // attach, or the dialog's own end of a request.
    void QueueAttachResponse(const std::string& strHardwareID, int nErrCode, bool bDetach);
    struct Form;
    // The dialog's address for the workers (sends and statistics) that may
    // end after it.
    struct Link {
        std::mutex mutex;
        DeviceRedirectionDialog* dialog = nullptr;
    };

    void Construct();
    void BuildForm();
    void InitUI();
    void ResetAttachInfo();
    bool IsRemoteUSBEnabled() const { return status_.load() > 2; }
    bool IsRemoteOPReady();
    void PushKibanaReport(const std::string& hardwareId, int result);
    bool PopKibanaReport(std::string& hardwareId, int& result);
    bool HasKibanaReport();
    void UpdateAtachingUI(uint8_t state, const std::string& strHardwareID);
    // Starts the send of the request in progress on a worker; false without
    // a session. markOffWhenSent: a detach switches the device's automatic
    // redirection mark off once it has gone out.
    bool SendAttachAction(const std::string& strHardwareID, bool bDetach,
                          bool markOffWhenSent = false);
    // The send of request `serial` has returned (0: it went out).
    void OnAttachSent(uint64_t serial, const std::string& id, bool bDetach, int result,
                      bool markOffWhenSent);
    void UpdateEmptyTips();
    void RebuildLists();
    QStandardItem* MakeDeviceItem(const STITEMINFO& row) const;
    QStandardItem* MakeGroupItem(const std::string& uuid) const;
    void SetListsEnabled(bool enabled);
    STITEMINFO RowFromRecord(const IRemoteUSBSessionOps::DeviceRecord& record) const;

    // Row operations.
    void AddGroupItem(const STITEMINFO& row);
    void AddDeviceItem(int which, const STITEMINFO& row);
    bool RemoveDeviceItem(int which, const std::string& strHardwareID);
    void UpdateAutoRedirectItem(const std::string& strHardwareID, bool bAutoRedirect);

    void OnUsbDeviceChanged(const QString& action, const QString& deviceNode);

    RemoteUSBSessionLock session_;
    const Timing timing_;
    std::unique_ptr<Form> ui_;
    std::atomic<uint32_t> status_{0};

    std::mutex attachMutex_;  // attach id: read by the RemoteOP thread
    std::string attachId_;
    int32_t attachAction_ = -1;  // -1 none, 0 attach, 1 detach
    uint32_t waitTime_ = 0;
    // Each request gets a number; its outcome is applied once. A detach ends
    // as soon as it is sent, so the remote computer's own answer to it may be
    // queued while that outcome still waits: without the number it would be
    // applied a second time, to a request already reset (or to the next one).
    uint64_t requestSerial_ = 0;
    uint64_t finishedSerial_ = 0;
    // The request whose answer waits for the GUI thread: the remote computer
    // may answer at any rate, and only its first answer counts.
    uint64_t postedSerial_ = 0;
    std::atomic<bool> closePending_{false};  // a close waits for the GUI thread

    bool rebuilding_ = false;  // UpdateList at work: the tree is expanded once at its end
    std::mutex listMutex_;
    std::mutex reportMutex_;
    std::deque<std::pair<std::string, int>> pendingReports_;
    bool reportTaskRunning_ = false;
    std::shared_ptr<Link> link_;

    QStandardItemModel* remoteModel_ = nullptr;
    QStandardItemModel* localModel_ = nullptr;
    DeviceDelegate* localDelegate_ = nullptr;
    DeviceDelegate* remoteDelegate_ = nullptr;
    QWidget* remoteTip_ = nullptr;
    QLabel* localTip_ = nullptr;
    // Children of the dialog, named ("initTimer", "statusTimer") as its
    // widgets are.
    QTimer initTimer_{this};
    QTimer statusTimer_{this};
    UsbDeviceMonitor monitor_;
    std::unique_ptr<CustomEventFilter> localFilter_;
    std::unique_ptr<CustomEventFilter> remoteFilter_;
};
