/*
 * Keeps the push state of attached devices and runs one push thread per device, which hands
 * messages to the owner's HandleMessage. A stub thread repeats one stored request with rising ids,
 * while a vhci thread answers queued requests with queued responses. Both threads hold MutexPush
 * while they work and give it up in CondPush.wait, so whoever changes their state must take that
 * mutex and then notify. Reset stops and joins the thread before it clears the fields, and the
 * destructors rely on it.
 */
#include "UsbDevices.h"

#include <pthread.h>

#include <cstring>

#include "Common/Logger.h"
#include "UsbMgr.h"

namespace {
constexpr const char* kTag = "UsbMgr";

// The prefix takes five of the fifteen characters, so an id of up to ten still fits.
void NameThisThread(const std::string& hardware_id) {
    const std::string name = "PUSH_" + hardware_id;
    // The system refuses names above 15 characters; then the thread keeps
    // its inherited name.
    pthread_setname_np(pthread_self(), name.c_str());
}
// Stops a device's push thread and waits for it: the status goes to
// stopped under the lock, the thread is woken and joined. The caller then
// resets its fields under the lock it gets back.
std::unique_lock<std::mutex> StopPushThread(std::mutex& mutex, std::condition_variable& cond,
                                            std::atomic<int32_t>& status, std::thread& thread) {
    {
        // Storing under the lock keeps the change from falling between the thread's status check
        // and its wait, where the notify would be lost and the join would hang.
        std::lock_guard<std::mutex> lock(mutex);
        status.store(PUSH_STOPPED);
    }
    cond.notify_one();
    // The mutex must be free here, since the thread needs it back to leave its wait. A thread that
    // was never started is not joinable.
    if (thread.joinable())
        thread.join();
    return std::unique_lock<std::mutex>(mutex);
}
}  // namespace

// For a Windows peer a request of -1 becomes 0xFFFFFFFFFFFFFFFF, while 5 stays 5.
uint64_t PushIdOf(const MSG_HEADER* msg, uint8_t platform) {
    if (platform == DEVICE_PLATFORM_WINDOWS)
        return static_cast<uint64_t>(static_cast<int64_t>(msg->request));
    return msg->handler;
}

// A Windows peer gets the low 32 bits: id 0x100000005 is stored as request 5.
void SetPushId(MSG_HEADER* msg, uint8_t platform, uint64_t id) {
    if (platform == DEVICE_PLATFORM_WINDOWS)
        msg->request = static_cast<int32_t>(static_cast<uint32_t>(id));
    else
        msg->handler = id;
}

// Vendor 0x1234, product 0x00AB and stub address 0x10002 give "123400AB00010002". The text is
// cached, so later changes to these fields do not show until Reset empties it.
const std::string& BasicDeviceInfo::GetHardwareID() {
    if (HardwareID.empty())
        HardwareID = fmt::format("{:04X}{:04X}{:08X}", Vendor, Product, StubAddress);
    return HardwareID;
}

void BasicDeviceInfo::Reset() {
    *this = BasicDeviceInfo();
}

StubDeviceInfo::StubDeviceInfo(CUsbMgr* owner, const QXUsbStubCtrl::DeviceInfo& info)
    : QXUsbStubCtrl::DeviceInfo(info), Owner(owner) {}

// Destroying a thread object that is still joinable ends the process, so the join in Reset has to
// come first.
StubDeviceInfo::~StubDeviceInfo() {
    Reset();
}

std::string StubDeviceInfo::HardwareIdText() const {
    return std::string(HardwareID, strnlen(HardwareID, sizeof(HardwareID)));
}

void StubDeviceInfo::Reset() {
    auto lock = StopPushThread(MutexPush, CondPush, PushStatus, ThreadPush);
    PushEndpointID = 0xFF;
    PushStatus.store(PUSH_WAIT_INIT);
    PushLastCtrlTimepoint = PushClock::time_point::min();
    PushSubmitUrbRecvCount = 0;
    PushFixedHandler = 0;
    PushFixedAddress = 0;
    PushFixedUrb.clear();
    LastReponseIDFromHandler.store(0);
    LastReponseIDFromRequest.store(0);
    PushStartRequestID.store(0);
    PushLastRequestID.store(0);
    PushLastReponseID.store(0);
    // With an overlap of zero the sending condition in PushThread cannot hold, so nothing is sent
    // until a new overlap is set.
    PushOverlap.store(0);
    PushPlatform = DEVICE_PLATFORM_UNDEFINED;
    PushRequests.clear();
}

// Keeps PushOverlap requests outstanding. With overlap 2, last request 10 and last response 9, it
// sends 11 and then sleeps until a response moves the count on.
void StubDeviceInfo::PushThread() {
    const std::string hardware_id = HardwareIdText();
    QXLOG_TAG_INFO(kTag, "[{}] StubPushThread start", hardware_id);
    if (!Owner) {
        QXLOG_TAG_ERROR(kTag, "[{}] StubPushThread stop, owner is null", hardware_id);
        return;
    }
    NameThisThread(hardware_id);
    std::unique_lock<std::mutex> lock(MutexPush);
    // The ids are written into this copy, so PushFixedUrb stays as it was stored.
    std::vector<uint8_t> copy = PushFixedUrb;
    if (copy.size() >= kMsgHeaderSize) {
        MSG_HEADER* msg = reinterpret_cast<MSG_HEADER*>(copy.data());
        while (PushStatus.load() == PUSH_ENABLED) {
            // The subtraction is unsigned: if responses run ahead of requests it wraps to a huge
            // value and nothing is sent.
            while (PushLastRequestID.load() - PushLastReponseID.load() <
                   static_cast<uint64_t>(static_cast<int64_t>(PushOverlap.load()))) {
                const uint64_t id = ++PushLastRequestID;
                SetPushId(msg, PushPlatform, id);
                Owner->HandleMessage(msg);
            }
            if (PushStatus.load() != PUSH_ENABLED)
                break;
            CondPush.wait(lock);
        }
    }
    QXLOG_TAG_INFO(kTag, "[{}] StubPushThread stop", hardware_id);
}

VhciDeviceInfo::~VhciDeviceInfo() {
    Reset();
}

// The base fields are cleared after the join because PushThread reads the hardware id from them.
void VhciDeviceInfo::Reset() {
    auto lock = StopPushThread(MutexPush, CondPush, PushStatus, ThreadPush);
    BasicDeviceInfo::Reset();
    PushStatus.store(PUSH_WAIT_INIT);
    PushEndpointID = 0xFF;
    PushCurrentRequestID = 0;
    ProductStringID = 0xFF;
    PushRequests.clear();
    PushResponses.clear();
}

void VhciDeviceInfo::PushThread() {
    const std::string hardware_id = GetHardwareID();
    QXLOG_TAG_INFO(kTag, "[{}] VhciPushThread start", hardware_id);
    if (!Owner) {
        QXLOG_TAG_ERROR(kTag, "[{}] VhciPushThread stop, owner is null", hardware_id);
        return;
    }
    NameThisThread(hardware_id);
    std::unique_lock<std::mutex> lock(MutexPush);
    while (PushStatus.load() == PUSH_ENABLED) {
        // Pairs strictly in queue order: three requests and two responses give two answers and
        // leave one request waiting.
        while (!PushRequests.empty() && !PushResponses.empty()) {
            std::vector<uint8_t> request = std::move(PushRequests.front());
            PushRequests.pop_front();
            std::vector<uint8_t> response = std::move(PushResponses.front());
            PushResponses.pop_front();
            MSG_HEADER* answer = reinterpret_cast<MSG_HEADER*>(response.data());
            // The response takes over the handler of the request it answers. Both buffers are read
            // as MSG_HEADER, so they must be at least that long.
            answer->handler = reinterpret_cast<const MSG_HEADER*>(request.data())->handler;
            Owner->HandleMessage(answer);
        }
        if (PushStatus.load() != PUSH_ENABLED)
            break;
        CondPush.wait(lock);
    }
    QXLOG_TAG_INFO(kTag, "[{}] VhciPushThread stop", hardware_id);
}
