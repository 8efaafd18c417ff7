// Messages the stub library reports, and the device side of push mode.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

#include "Common/Logger.h"
#include "UsbMgr.h"
#include "UsbMgrInternal.h"

namespace {
// Takes the messages the stub library reports through OnCallbackStubDeviceMsg, drops or only logs
// some kinds, and hands the rest to ForwardStubMessage, which finds the device by address and
// sends the message to the client as a device-data record. A message that arrives on a thread
// already inside one of the manager's own library calls is copied to a per-thread queue, which
// DrainDeferred empties later. PushSteps sees a forwarded message before it is sent: it watches
// the traffic, offers push mode, and once that is on restores request ids or sends the message as
// pushed data itself.
constexpr const char* kTag = "UsbMgr";

// Being per thread, this says nothing about library calls other threads are making; callbacks on
// those threads wait for mutex_device_ in the normal way.
thread_local const CUsbMgr* t_locked_owner = nullptr;
thread_local std::vector<std::vector<uint8_t>> t_deferred;

// A fixed-size field may be filled to its last byte with no terminator, so strnlen keeps the read
// inside size.
std::string FieldText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

std::string TrimRight(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r'))
        text.pop_back();
    return text;
}

const uint8_t* Payload(const MSG_HEADER* msg) {
    return reinterpret_cast<const uint8_t*>(msg) + kMsgHeaderSize;
}
}  // namespace

namespace usbmgr_internal {

// The previous owner is kept so that scopes can nest: leaving an inner one restores the outer mark
// instead of clearing it, and callbacks during the rest of the outer call are still deferred.
LockedCallScope::LockedCallScope(const CUsbMgr* owner) : previous_owner(t_locked_owner) {
    t_locked_owner = owner;
}

LockedCallScope::~LockedCallScope() {
    t_locked_owner = previous_owner;
}

bool InLockedCall(const CUsbMgr* owner) {
    return owner && t_locked_owner == owner;
}

// Copies header and payload, because the message is handled after the callback has returned, when
// the library's pointer need not be valid any more. msg->size decides how many bytes are read, so
// it must be the true payload length.
void Defer(const MSG_HEADER* msg) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
    t_deferred.emplace_back(bytes, bytes + kMsgHeaderSize + msg->size);
}

// Swapping leaves the queue empty, so a message deferred while the taken batch is being handled
// starts a new batch and does not grow a vector that is being iterated.
std::vector<std::vector<uint8_t>> TakeDeferred() {
    std::vector<std::vector<uint8_t>> taken;
    taken.swap(t_deferred);
    return taken;
}

}  // namespace usbmgr_internal

// Handling a message may lead to another library call that queues more, so this goes round until a
// pass finds nothing. It takes no lock itself: the handlers use the device maps, so the caller
// must hold mutex_device_.
void CUsbMgr::DrainDeferred() {
    for (;;) {
        std::vector<std::vector<uint8_t>> queued = usbmgr_internal::TakeDeferred();
        if (queued.empty())
            return;
        for (auto& bytes : queued) {
            MSG_HEADER* msg = reinterpret_cast<MSG_HEADER*>(bytes.data());
            if (service_type_ == USB_SERVICE_TYPE_VHCI)
                HandleVhciCallback(msg);
            else
                ForwardStubMessage(msg);
        }
    }
}

void CUsbMgr::OnCallbackStubDeviceMsg(MSG_HEADER* msg, void* param) {
    if (!msg || !param) {
        QXLOG_TAG_ERROR(kTag, "OnCallbackStubDeviceMsg() null device_msg or param");
        return;
    }
    CUsbMgr* self = static_cast<CUsbMgr*>(param);
    const char* mode = self->GetServiceTypeStr();
    switch (msg->type) {
        case HQ_MSG_SERVER_LOGIN:
        case HQ_MSG_SERVER_LOGIN_ACK:
        case HQ_MSG_DEVICE_ENUM:
        case HQ_MSG_SERVER_PING:
        case HQ_MSG_SERVER_PING_ACK:
        case HQ_MSG_CLIENT_PING:
        case HQ_MSG_CLIENT_PING_ACK:
        case HQ_MSG_SERVER_MESSAGE:
            QXLOG_TAG_INFO(kTag, "[{}][{:#08x}] dropped cb hq-msg {} ({})", mode, +msg->address,
                           HqMsgTypeName(msg->type), msg->type);
            return;
        case HQ_MSG_DEVICE_UNBIND_ACK:
            // The manager clears this flag around its own Detach calls, so the acks those calls
            // cause stay here. It is tested before the message can be deferred, because by the
            // time the queue is drained the flag may be set again.
            if (!self->send_unbind_ack_.load())
                return;
            QXLOG_TAG_INFO(kTag, "[{}][{:#08x}] send unbind ack, device unplug", mode,
                           +msg->address);
            break;
        case HQ_MSG_DEVICE_INFO: {
            if (msg->size < kDeviceInfoPayloadMin)
                return;
            // Offsets count from the start of the header, not of the payload. The two 64-byte
            // texts follow each other, 37 + 64 = 101 and 101 + 64 = 165, where the address begins.
            // memcpy is used because the numbers sit at odd offsets.
            const uint8_t* p = reinterpret_cast<const uint8_t*>(msg);
            uint16_t vendor, product;
            uint32_t address;
            std::memcpy(&vendor, p + 33, 2);
            std::memcpy(&product, p + 35, 2);
            std::memcpy(&address, p + 165, 4);
            const uint8_t state = p[169];
            QXLOG_TAG_INFO(kTag, "[{}][StubCtrl] device {:04x}{:04x}{:08x} {}/{}, {}, {}", mode,
                           vendor, product, address, (state & 1) ? "connected" : "disconnected",
                           (state & 2) ? "bound" : "unbound",
                           TrimRight(FieldText(reinterpret_cast<const char*>(p + 37), 64)),
                           TrimRight(FieldText(reinterpret_cast<const char*>(p + 101), 64)));
            return;
        }
        case HQ_MSG_BI_SUBMIT_URB_ACK:
            QXLOG_TAG_DEBUG(kTag, "[{}][{:#08x}] cb hq-msg {} ({}), request {}, handler {}", mode,
                            +msg->address, HqMsgTypeName(msg->type), msg->type, +msg->request,
                            +msg->handler);
            break;
        default:
            QXLOG_TAG_DEBUG(kTag, "[{}][{:#08x}] cb hq-msg {} ({})", mode, +msg->address,
                            HqMsgTypeName(msg->type), msg->type);
            break;
    }
    // mutex_device_ is not recursive, so locking it again on this thread would hang or worse.
    if (usbmgr_internal::InLockedCall(self)) {
        // This thread holds the device lock inside one of our own library
        // calls: handle the message right after that call returns.
        usbmgr_internal::Defer(msg);
        return;
    }
    std::unique_lock<std::mutex> lock(self->mutex_device_);
    self->ForwardStubMessage(msg, &lock);
}

// Needs mutex_device_ held. With device_lock given, the final send releases it once the connection
// lock is taken; without it, as from DrainDeferred, the lock stays with the caller.
void CUsbMgr::ForwardStubMessage(MSG_HEADER* msg, std::unique_lock<std::mutex>* device_lock) {
    const auto found = stub_address_map_.find(uint32_t{msg->address});
    if (found == stub_address_map_.end()) {
        QXLOG_TAG_ERROR(kTag, "[{}][StubCtrl] internal error, address {:#08x} not found",
                        GetServiceTypeStr(), +msg->address);
        return;
    }
    // The shared pointer and the copied id stay valid even if the map entry goes away.
    const std::shared_ptr<StubDeviceInfo> device = found->second;
    const std::string hardware_id = device->HardwareIdText();
    if (msg->type == HQ_MSG_DEVICE_BIND_ACK) {
        stub_attach_.erase(hardware_id);
        // A payload too short for a result leaves 0, which is reported as a failed attach.
        int32_t result = 0;
        if (msg->size >= 4)
            std::memcpy(&result, Payload(msg), 4);
        if (result == 1) {
            const CUsbHelper::FirstInterface first =
                CUsbHelper::GetFirstInterface(device->Descriptors, device->DescriptorsEnd());
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            writer.StartObject();
            writer.Key("Index");
            writer.Int(0);
            writer.Key("Vendor");
            writer.Uint(device->VendorID);
            writer.Key("Product");
            writer.Uint(device->ProductID);
            writer.Key("Speed");
            writer.Int(device->Speed);
            writer.Key("MountedClass");
            writer.Uint(first.Class);
            writer.Key("MountedSubClass");
            writer.Uint(first.SubClass);
            writer.Key("MountedProtocol");
            writer.Uint(first.Protocol);
            writer.Key("MountedProductName");
            writer.String(FieldText(device->ProductName, sizeof(device->ProductName)).c_str());
            writer.Key("MountedManufacturer");
            writer.String(FieldText(device->VendorName, sizeof(device->VendorName)).c_str());
            writer.Key("NumInterfaces");
            // In USB descriptors the 18-byte device descriptor comes first, and the interface
            // count is at offset 4 of the configuration descriptor after it: 18 + 4 = 22.
            writer.Uint(device->Descriptors[22]);
            writer.Key("SerialNumber");
            writer.String(FieldText(device->Serial, sizeof(device->Serial)).c_str());
            writer.EndObject();
            const std::string text = buffer.GetString();
            SendDeviceData(hardware_id, DEVICE_DATA_TYPE_RETURN_ATTACH, text.c_str(),
                           text.size() + 1);
            QXLOG_TAG_INFO(kTag, "[{}][{:#08x}] attach succeeded, send return \"{}\"",
                           GetServiceTypeStr(), +msg->address, text);
        } else {
            SendDetach(
                hardware_id,
                result == -99 ? DEVICE_DETACH_REASON_TOO_MANY : DEVICE_DETACH_REASON_INIT_FAILED,
                DEVICE_DETACH_SOURCE_UNKNOWN);
            QXLOG_TAG_INFO(kTag, "[{}][{:#08x}] attach failed, send detach,", GetServiceTypeStr(),
                           +msg->address);
        }
    }
    // A bind ack gets here too, so the client receives the attach result or detach first and the
    // raw ack after it.
    if (PushSteps(*device, msg))
        return;
    SendDeviceData(hardware_id, DEVICE_DATA_TYPE_RAW_DATA, msg, kMsgHeaderSize + msg->size,
                   device_lock);
}

// Returns true when the message went out as pushed data.
bool CUsbMgr::PushSteps(StubDeviceInfo& d, MSG_HEADER* m) {
    // Decided once, on the first message forwarded for the device. Values below kPushEndpointNone
    // are real endpoints; from there up the device takes no part in push mode.
    if (d.PushEndpointID == kPushEndpointUndecided) {
        d.PushEndpointID = CUsbHelper::DetectPushModeEndpointID(d.Descriptors, d.DescriptorsEnd(),
                                                                &push_mode_whitelist_);
        for (uint8_t ep : CUsbHelper::GetHidEndpointID(d.Descriptors, d.DescriptorsEnd()))
            d.EndpointRequestCount.emplace(ep, 0);
    }
    if (m->type == HQ_MSG_BI_SUBMIT_URB_ACK) {
        d.LastReponseIDFromHandler.store(m->handler);
        d.LastReponseIDFromRequest.store(static_cast<uint64_t>(static_cast<int64_t>(m->request)));
        if (d.PushEndpointID < kPushEndpointNone)
            d.PushLastReponseID.store(PushIdOf(m, d.PushPlatform));
    }
    if (d.PushEndpointID >= kPushEndpointNone)
        return false;
    const int32_t status = d.PushStatus.load();
    if (status == PUSH_WAIT_INIT) {
        // Each control transfer ack restarts both the quiet time and the count, so a device still
        // being set up gets no offer.
        if (m->type == HQ_MSG_URB_CTRLTRANSFER_ACK) {
            d.PushLastCtrlTimepoint = push_now_();
            d.PushSubmitUrbRecvCount = 0;
        } else if (m->type == HQ_MSG_BI_SUBMIT_URB_ACK &&
                   d.PushLastCtrlTimepoint != PushClock::time_point::min()) {
            ++d.PushSubmitUrbRecvCount;
            const auto quiet = push_now_() - d.PushLastCtrlTimepoint;
            // Needs at least 3 s since the last control ack, at least 100 submit acks in that
            // time, and a submission recorded by HandleStubDeviceData. With the last control ack
            // at 10 s, the 100th submit ack at 12.9 s is too early; the next one at 13 s makes the
            // offer.
            if (quiet > std::chrono::nanoseconds(2999999999LL) && d.PushSubmitUrbRecvCount > 99 &&
                d.PushFixedHandler != 0) {
                // Set before the offer goes out: later messages then make no second offer, and the
                // answer is accepted only in this state.
                d.PushStatus.store(PUSH_TRY_ENABLE);
                QXLOG_TAG_INFO(kTag, "[{}][{:#08x}] try enable push mode", GetServiceTypeStr(),
                               +d.Address);
                const std::string hardware_id = d.HardwareIdText();
                if (d.VendorID == kAlwaysPushVendor) {
                    UsbDeviceEnablePushPayload offer{1, DEVICE_PLATFORM_LINUX};
                    SendDeviceData(hardware_id, DEVICE_DATA_TYPE_ENABLE_PUSH, &offer,
                                   sizeof(offer));
                } else {
                    UsbDeviceEnablePushPayload2 offer{2, DEVICE_PLATFORM_LINUX, d.PushEndpointID};
                    SendDeviceData(hardware_id, DEVICE_DATA_TYPE_ENABLE_PUSH, &offer,
                                   sizeof(offer));
                }
            }
        }
        return false;
    }
    if (status != PUSH_ENABLED)
        return false;
    const uint64_t id = PushIdOf(m, d.PushPlatform);
    {
        // A request from the client was renumbered on its way in. Its own id is put back here and
        // the ack goes out as ordinary raw data.
        std::unique_lock<std::mutex> lock(d.MutexPush);
        const auto found = d.PushRequests.find(id);
        if (found != d.PushRequests.end()) {
            SetPushId(m, d.PushPlatform, found->second);
            d.PushRequests.erase(found);
            return false;
        }
    }
    if (m->type != HQ_MSG_BI_SUBMIT_URB_ACK)
        return false;
    { std::lock_guard<std::mutex> lock(d.MutexPush); }
    // Taking and dropping MutexPush after the stores above means that a waiter testing its
    // condition under that mutex either sees the new values or is already waiting when notified.
    d.CondPush.notify_one();
    // No client request is waiting for this id. With PushStartRequestID at 501, an ack for 502 is
    // pushed data, while one for 499 belongs to a request made before push mode and goes out as
    // raw data.
    if (id >= d.PushStartRequestID.load()) {
        SendDeviceData(d.HardwareIdText(), DEVICE_DATA_TYPE_RAW_PUSH_DATA, m,
                       kMsgHeaderSize + m->size);
        return true;
    }
    return false;
}
