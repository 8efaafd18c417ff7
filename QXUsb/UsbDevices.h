#pragma once
// Per-device records of the service: an attach slot / list entry
// (BasicDeviceInfo), a local device in stub mode (StubDeviceInfo) and an
// attached virtual device in vhci mode (VhciDeviceInfo), each with its push
// state and push thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "QXUsbCtrl/QXUsbStubCtrl.h"
#include "UsbTypes.h"

class CUsbMgr;

struct BasicDeviceInfo {
    uint16_t Vendor = 0;  // 0 marks a free attach slot
    uint16_t Product = 0;
    uint32_t StubAddress = 0;
    uint32_t VhciAddress = 0;
    uint8_t Class = 0;
    uint8_t SubClass = 0;
    std::string SerialNumber;
    bool RenameDevice = false;
    std::string NewDeviceName;
    std::string VendorName;
    std::string ProductName;
    std::string HardwareID;
    bool Support = false;
    bool Attached = false;

    // Formed from the ids and the stub address on first use.
    const std::string& GetHardwareID();
    void Reset();
};

using PushClock = std::chrono::steady_clock;

struct StubDeviceInfo : QXUsbStubCtrl::DeviceInfo {
    StubDeviceInfo(CUsbMgr* owner, const QXUsbStubCtrl::DeviceInfo& info);
    ~StubDeviceInfo();
    StubDeviceInfo(const StubDeviceInfo&) = delete;
    StubDeviceInfo& operator=(const StubDeviceInfo&) = delete;

    // Ends push mode (joins the push thread) and clears the push state.
    void Reset();
    void PushThread();
    // The hardware id text, bounded by its field.
    std::string HardwareIdText() const;
    const uint8_t* DescriptorsEnd() const { return Descriptors + sizeof(Descriptors); }

    CUsbMgr* Owner;
    uint8_t PushEndpointID = 0xFF;
    std::atomic<int32_t> PushStatus{PUSH_WAIT_INIT};
    PushClock::time_point PushLastCtrlTimepoint = PushClock::time_point::min();
    uint64_t PushSubmitUrbRecvCount = 0;
    uint64_t PushFixedHandler = 0;
    uint32_t PushFixedAddress = 0;
    std::vector<uint8_t> PushFixedUrb;
    std::atomic<uint64_t> LastReponseIDFromHandler{0};
    std::atomic<uint64_t> LastReponseIDFromRequest{0};
    std::atomic<uint64_t> PushStartRequestID{0};
    std::atomic<uint64_t> PushLastRequestID{0};
    std::atomic<uint64_t> PushLastReponseID{0};
    std::atomic<int32_t> PushOverlap{2};
    uint8_t PushPlatform = DEVICE_PLATFORM_UNDEFINED;
    std::unordered_map<uint64_t, uint64_t> PushRequests;
    std::unordered_map<uint8_t, uint64_t> EndpointRequestCount;
    std::mutex MutexPush;
    std::condition_variable CondPush;
    std::thread ThreadPush;
};

struct VhciDeviceInfo : BasicDeviceInfo {
    explicit VhciDeviceInfo(CUsbMgr* owner) : Owner(owner) {}
    ~VhciDeviceInfo();
    VhciDeviceInfo(const VhciDeviceInfo&) = delete;
    VhciDeviceInfo& operator=(const VhciDeviceInfo&) = delete;

    void Reset();
    void PushThread();

    CUsbMgr* Owner;
    std::atomic<int32_t> PushStatus{PUSH_WAIT_INIT};
    uint8_t PushEndpointID = 0xFF;
    uint32_t PushCurrentRequestID = 0;
    uint8_t ProductStringID = 0xFF;
    std::deque<std::vector<uint8_t>> PushRequests;
    std::deque<std::vector<uint8_t>> PushResponses;
    std::mutex MutexPush;
    std::condition_variable CondPush;
    std::thread ThreadPush;
};

// The id a push-mode message carries: request (sign-extended) for a Windows
// peer, handler otherwise.
uint64_t PushIdOf(const MSG_HEADER* msg, uint8_t platform);
void SetPushId(MSG_HEADER* msg, uint8_t platform, uint64_t id);
