#pragma once
// Service core: loads the USB library of the service's mode, keeps the single
// active client connection, the device tables, the filter lists and the
// attach slots, and relays commands and device traffic between the client
// and the library.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/SocketConnection/SocketConnection.h"
#include "Common/SocketConnection/SocketServer.h"
#include "CppTime.h"
#include "QXUsbCtrl/QXUsbStubCtrl.h"
#include "QXUsbVhciCtrl.h"
#include "ServiceType.h"
#include "UsbDevices.h"
#include "UsbHelper.h"
#include "UsbTypes.h"

struct QXUsbStubCtrlInterface {
    QXUsbStubCtrl::RESULT (*Init)(int, OnQxuscLog, OnQxuscDeviceMsg, void*) = nullptr;
    QXUsbStubCtrl::RESULT (*DeviceChanged)() = nullptr;
    QXUsbStubCtrl::RESULT (*GetDeviceList)(QXUsbStubCtrl::DeviceInfo*, int*) = nullptr;
    QXUsbStubCtrl::RESULT (*Detach)(uint32_t) = nullptr;
    QXUsbStubCtrl::RESULT (*HandleDeviceMsg)(MSG_HEADER*) = nullptr;
    void (*Release)() = nullptr;
};

struct QXUsbVhciCtrlInterface {
    QxuvcInitFn Init = nullptr;
    QxuvcAttachFn Attach = nullptr;
    QxuvcDetachFn Detach = nullptr;
    QxuvcHandleDeviceMsgFn HandleDeviceMsg = nullptr;
    QxuvcReleaseFn Release = nullptr;
};

using UsbStubDeviceMap = std::unordered_map<std::string, std::shared_ptr<StubDeviceInfo>>;
using UsbStubAddressMap = std::unordered_map<uint32_t, std::shared_ptr<StubDeviceInfo>>;
using UsbVhciDeviceMap = std::unordered_map<std::string, std::shared_ptr<VhciDeviceInfo>>;
using UsbVhciAddressMap = std::unordered_map<uint32_t, std::shared_ptr<VhciDeviceInfo>>;

constexpr size_t kAttachSlots = 4;

struct UsbMgrOptions {
    // The installed client program that may connect whatever its user;
    // empty: <appdir>/corvantis-teamline for a service at
    // <appdir>/lib/QXUsb/QXUsb.
    std::string client_program_path;
    // The clock of the push-mode trigger; empty: PushClock::now.
    std::function<PushClock::time_point()> push_clock;
};

class CUsbMgr : public SocketServerEvent, public SocketEvent {
public:
    // library_dir: folder of the USB library, empty for the executable's own
    // folder. attach_timeout: how long an attach may wait for its bind.
    explicit CUsbMgr(USB_SERVICE_TYPE service_type, std::string library_dir = std::string(),
                     std::chrono::milliseconds attach_timeout = std::chrono::seconds(60),
                     UsbMgrOptions options = UsbMgrOptions());
    ~CUsbMgr() override;
    CUsbMgr(const CUsbMgr&) = delete;
    CUsbMgr& operator=(const CUsbMgr&) = delete;

    // 0 on success, 2 when already initialised, -1 on failure.
    JSON_CMD_RESULT Init();
    // One packet to the active connection, header and payload kept together.
    bool Send(uint8_t type, const void* data, size_t len);
    void HandleMessage(MSG_HEADER* msg);

    const char* GetServiceTypeStr() const;

    // Runs when an attach slot's time-out fires; acts only while the slot
    // still waits for that very timer.
    void OnAttachTimer(unsigned index, CppTime::timer_id fired);

    bool OnAcceptPeer(int sockfd, bool is_unix) override;
    void OnAccept(SocketConnection* connection) override;
    void OnRecvData(SocketConnection* connection, uint8_t type, const uint8_t* data,
                    size_t len) override;
    void OnError(SocketConnection* connection, int reason) override;

    static void OnCallbackStubLog(const char* log_str, void* param);
    static void OnCallbackVhciLog(const char* log_str, const void* param);
    static void OnCallbackVhciEvent(unsigned int event, const void* param);
    static void OnCallbackStubDeviceMsg(MSG_HEADER* device_msg, void* param);
    static void OnCallbackVhciDeviceMsg(const void* device_msg, const void* param);

    void SendDeviceData(const std::string& hardware_id, DEVICE_DATA_TYPE data_type,
                        const void* data, size_t data_len);
    // The same, called with mutex_device_ held through device_lock: the lock
    // is released once the connection's lock is taken, so that the write
    // (which waits while the client's socket is full) keeps no one from the
    // devices, and records still leave in the order the device lock gave.
    void SendDeviceData(const std::string& hardware_id, DEVICE_DATA_TYPE data_type,
                        const void* data, size_t data_len,
                        std::unique_lock<std::mutex>* device_lock);
    bool RecvDeviceData(const void* data, size_t len);
    bool StubDetach(const std::string& hardware_id, const UsbDeviceDetachPayload& payload);
    bool VhciDetach(const std::string& hardware_id, const UsbDeviceDetachPayload& payload);
    void VhciAttachTimeout(unsigned index);

private:
    friend struct StubDeviceInfo;
    friend struct VhciDeviceInfo;

    // Commands.
    void HandleCommand(const uint8_t* data, size_t len);
    void SendJson(const std::string& text);
    void CmdInit(const void* document);
    void CmdList(const void* document);
    void CmdDetach(const void* document, const std::string& text, bool stub_command);
    void CmdVhciAttach(const void* document, const std::string& text);
    void SendAttachResult(const std::string& hardware_id, int result);
    // {"cmd":cmd,"hardware_id":id,"result":result}
    void SendIdResult(int cmd, const std::string& hardware_id, int result);

    // Device data.
    void HandleStubDeviceData(UsbDeviceData* record, size_t payload_len);
    void HandleVhciDeviceData(UsbDeviceData* record, size_t payload_len);
    bool IsSupported(const StubDeviceInfo& device);
    void SendDetach(const std::string& hardware_id, uint16_t reason, uint8_t source);
    void ResetStubDevice(StubDeviceInfo& device);

    // Library events.
    // With mutex_device_ held; a device_lock given is released before the
    // message's record is written.
    void ForwardStubMessage(MSG_HEADER* msg, std::unique_lock<std::mutex>* device_lock = nullptr);
    void HandleVhciCallback(MSG_HEADER* msg);  // with mutex_device_ held
    bool PushSteps(StubDeviceInfo& device, MSG_HEADER* msg);
    void RenameInMessage(VhciDeviceInfo& device, MSG_HEADER* msg);
    // Library calls made with mutex_device_ held: device messages the library
    // reports on this thread meanwhile are handled right after the call, in
    // order, instead of waiting for the lock the thread already holds.
    template <typename Call>
    void CallLibraryLocked(Call&& call);
    void DrainDeferred();
    void DetachAllLocked();

    // With mutex_connection_ held. *replaced tells whether another client
    // was active: its devices are then released (ReleasePreviousClient)
    // once the lock is dropped.
    bool ActivateLocked(SocketConnection* connection, bool* replaced);
    void ActivateOnFirstPacket(SocketConnection* connection);
    void ReleasePreviousClient();
    uid_t PeerUid(int sockfd, bool is_unix, pid_t* pid, bool* identified);
    bool IsClientProgram(pid_t pid);

    bool inited_ = false;
    USB_SERVICE_TYPE service_type_;
    std::string library_dir_;
    std::chrono::milliseconds attach_timeout_;
    std::string client_program_path_;
    const std::function<PushClock::time_point()> push_now_;

    SocketConnection* connection_ = nullptr;
    // A copy of connection_ that may be read without mutex_connection_.
    std::atomic<SocketConnection*> active_connection_{nullptr};
    // With mutex_connection_ held.
    void SetConnectionLocked(SocketConnection* connection) {
        connection_ = connection;
        active_connection_.store(connection, std::memory_order_release);
    }
    uid_t connection_uid_ = 0;
    std::mutex mutex_connection_;
    // Owner uid of descriptors that passed the peer check, until OnAccept.
    std::map<int, uid_t> accepted_uids_;

    std::set<uint8_t> whitelist_class_;
    std::set<uint32_t> whitelist_vid_pid_;
    MapPushModeEndpoint push_mode_whitelist_;
    std::set<uint8_t> blacklist_class_;
    std::set<uint32_t> blacklist_vid_pid_;

    std::mutex mutex_handle_msg_;
    std::mutex mutex_device_;
    UsbStubDeviceMap stub_device_map_;
    UsbStubAddressMap stub_address_map_;
    UsbVhciDeviceMap vhci_device_map_;
    UsbVhciAddressMap vhci_address_map_;
    // False while the service itself detaches devices: their unbind
    // acknowledgements are not forwarded. Read by library threads unlocked.
    std::atomic<bool> send_unbind_ack_{true};
    std::array<BasicDeviceInfo, kAttachSlots> vhci_attach_target_;
    std::set<std::string> stub_attach_;
    CppTime::Timer timer_;
    std::vector<CppTime::timer_id> timer_id_attach_;

    void* handle_stub_ctrl_ = nullptr;
    QXUsbStubCtrlInterface stub_ctrl_;
    void* handle_vhci_ctrl_ = nullptr;
    QXUsbVhciCtrlInterface vhci_ctrl_;
};
