#pragma once
// The program's one client of the local USB service: connects to its socket,
// initialises and pings it, sends the sessions' device-list requests with the
// rule lists, routes device packets to the session that holds the device and
// passes a session's device data on for the devices it holds.
#include <sys/types.h>

#include <QThread>
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Common/SocketConnection/SocketConnection.h"
#include "common/IoMutex.h"
#include "usb/RemoteUSBAttachInfo.h"
#include "usb/RemoteUSBCheckList.h"
#include "usb/IRemoteUSBMgrEventListener.h"
#include "usb/ISessionCallbackListener.h"

// Waits of the manager thread.
struct RemoteUSBMgrTimings {
    std::chrono::milliseconds turn{100};
    std::chrono::nanoseconds pingGap{1000999999};
    std::chrono::nanoseconds connectWindow{2999999999};
    std::chrono::milliseconds connectPause{100};
};

struct ST_LIST_REQUEST {
    std::string sessionId;
    // Each request keeps the switch and filter of the session that made it:
    // the rule lists are rebuilt from them when the request goes out.
    bool userRulesOn = true;
    std::vector<uint32_t> classFilter;
    std::vector<uint32_t> extraIds;
};

class RemoteUSBMgr : public QThread, public SocketEvent, public ISessionCallbackListener {
public:
    // `acceptedServiceUids`: the owners a service socket may have; empty:
    // root and this user.
    explicit RemoteUSBMgr(RemoteUSBMgrTimings timings = RemoteUSBMgrTimings(),
                          std::set<uid_t> acceptedServiceUids = {});
    ~RemoteUSBMgr() override;

    // Starts the thread (true also when it runs already); false for a port
    // outside 1..65534.
    bool Start(int stubPort);
    // How long Stop waits for the thread (its own waits are a second or
    // less); the program's close goes on after it.
    static constexpr unsigned long kStopLimitMs = 5000;
    // Interrupts the thread and waits for it to end, at most limitMs:
    // false (and logged) when it still runs then. The object must then stay
    // alive until the thread ends.
    bool Stop(unsigned long limitMs = kStopLimitMs);
    void RegisterListener(const std::string& sessionId,
                          std::weak_ptr<IRemoteUSBMgrEventListener> listener);
    // Forgets the session and releases every device it holds; their detach
    // commands go to the service from the manager's thread, so this never
    // waits for the service's socket (a window's close calls it on the GUI
    // thread).
    void UnRegisterListener(const std::string& sessionId);

    void InqueryUSBList(const std::string& sessionId, const bool& userRulesOn,
                        const std::vector<uint32_t>& classFilter,
                        const std::vector<uint32_t>& extraIds) override;
    bool AttachUSBDevice(const std::string& sessionId, const std::string& hardwareId,
                         const bool& detach, const uint64_t& sessionLogId,
                         const std::string& sessionName) override;
    bool DropAttachRecord(const std::string& sessionId, const std::string& hardwareId) override;
    bool SendDeviceData(const std::string& sessionId, const char* data, const int& len) override;

    void OnRecvData(SocketConnection* connection, uint8_t type, const uint8_t* data,
                    size_t len) override;
    void OnError(SocketConnection* connection, int code) override;

    // The service's abstract socket: <exe dir>/lib/QXUsb/QXUsb (QXUsbOp in
    // the self-hosted edition).
    static std::string ServiceSocketName();

    std::string GetAttachedList() { return attached_.GetAttachedList(); }

protected:
    void run() override;

private:
    bool ConnectQXUsb();
    bool PeerAccepted(int fd);
    bool SendStub(uint8_t type, const char* data, size_t len);
    bool SendCommand(const std::string& json);
    bool SendInit();
    bool SendPing();
    bool SendDetachDevice(const std::string& hardwareId);
    void SendQueuedDetaches();
    void DropQueuedDetaches();
    std::string SendGetSTUBList(const ST_LIST_REQUEST& request);
    bool SendInqueryList();
    std::shared_ptr<IRemoteUSBMgrEventListener> ListenerOf(const std::string& sessionId);
    void HandleReply(const uint8_t* data, size_t len);
    void HandleDevicePacket(const uint8_t* data, size_t len);
    const std::string& UsbDataJson(const std::string& hardwareId);
    void ReleaseConnection();

    const RemoteUSBMgrTimings timings_;
    std::unique_ptr<SocketConnection> connection_;
    std::atomic<bool> connected_{false};
    std::atomic<int> initState_{0};

    // Never held across a listener's call (ListenerOf).
    std::mutex listenerMutex_;
    std::map<std::string, std::weak_ptr<IRemoteUSBMgrEventListener>> listeners_;

    std::mutex requestMutex_;
    std::list<ST_LIST_REQUEST> requests_;
    RemoteUSBCheckList allowList_{true};
    RemoteUSBCheckList blockList_{false};

    // Held across every write to the service's socket (10 s send time-out).
    IoMutex sendMutex_{"I/O lock: USB service writes"};
    RemoteUSBAttachInfo attached_;

    std::mutex detachMutex_;  // leaf
    std::vector<std::string> detachQueue_;

    const std::set<uid_t> acceptedUids_;

    std::mutex wrapperMutex_;
    std::map<std::string, std::string> usbDataJson_;
};
