// Vhci mode: attaches, the relay between the virtual host controller library
// and the device side, product renaming and the using side of push mode.
#include <cstring>

#include "Common/Logger.h"
#include "UsbMgr.h"
#include "UsbMgrInternal.h"

namespace {
// Relays USB messages between the virtual host controller library and the remote stub side,
// rewriting the address in each direction because the two sides number devices differently.
// Library messages enter through the callback and go out as device-data records; records from the
// stub side enter through HandleVhciDeviceData and go into the library. An attach lives in a slot
// of vhci_attach_target_ until its bind ack moves it into two maps, one keyed by hardware ID and
// one by virtual address. The slots and both maps are shared state, which the callback and
// VhciDetach use under mutex_device_.
constexpr const char* kTag = "UsbMgr";

uint8_t* Bytes(MSG_HEADER* msg) {
    return reinterpret_cast<uint8_t*>(msg);
}

// The size field counts only the payload, so a message with size 8 copies 33 + 8 = 41 bytes. The
// copy lets a queued message outlive the buffer it arrived in.
std::vector<uint8_t> CopyOf(const MSG_HEADER* msg) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
    return std::vector<uint8_t>(bytes, bytes + kMsgHeaderSize + msg->size);
}

}  // namespace

void CUsbMgr::OnCallbackVhciDeviceMsg(const void* device_msg, const void* param) {
    if (!device_msg || !param) {
        QXLOG_TAG_ERROR(kTag, "OnCallbackVhciDeviceMsg(): null device_msg or param");
        return;
    }
    CUsbMgr* self = const_cast<CUsbMgr*>(static_cast<const CUsbMgr*>(param));
    MSG_HEADER* msg = const_cast<MSG_HEADER*>(static_cast<const MSG_HEADER*>(device_msg));
    if (msg->address == 0)
        return;
    // The unary plus in the log arguments yields a temporary value, because a field of the packed
    // header can't be bound to the reference the logger takes.
    if (msg->type == HQ_MSG_BI_SUBMIT_URB)
        QXLOG_TAG_DEBUG(kTag, "[{}][{:#08x}] cb hq-msg {} ({}), request {}, handler {}",
                        self->GetServiceTypeStr(), +msg->address, HqMsgTypeName(msg->type),
                        msg->type, +msg->request, +msg->handler);
    else
        QXLOG_TAG_DEBUG(kTag, "[{}][{:#08x}] cb hq-msg {} ({})", self->GetServiceTypeStr(),
                        +msg->address, HqMsgTypeName(msg->type), msg->type);
    // A library call made under mutex_device_ can call back here on the same thread. Its owner
    // must not lock a std::mutex again, so such a message is deferred instead of handled on the
    // spot.
    if (usbmgr_internal::InLockedCall(self)) {
        usbmgr_internal::Defer(msg);
        return;
    }
    std::lock_guard<std::mutex> lock(self->mutex_device_);
    self->HandleVhciCallback(msg);
}

// Translates the virtual address to the stub's address and either sends the message on or queues
// it for push mode. It takes no lock on the device tables itself; the callback above already holds
// mutex_device_.
void CUsbMgr::HandleVhciCallback(MSG_HEADER* msg) {
    const char* mode = GetServiceTypeStr();
    // A bind request comes before the device is in vhci_address_map_, which is filled only by the
    // bind ack, so its address is looked up in the attach slots. A slot whose VhciAddress is 0 is
    // free.
    if (msg->type == HQ_MSG_DEVICE_BIND) {
        for (auto& target : vhci_attach_target_) {
            if (target.VhciAddress == 0 || target.VhciAddress != msg->address)
                continue;
            msg->address = target.StubAddress;
            SendDeviceData(target.GetHardwareID(), DEVICE_DATA_TYPE_RAW_DATA, msg,
                           kMsgHeaderSize + msg->size);
            return;
        }
        QXLOG_TAG_INFO(kTag, "[{}] internal error, bind address {:#08x} not found", mode,
                       +msg->address);
        return;
    }
    // The braces make a temporary key, since find takes a reference and the packed address field
    // can't be bound to one.
    const auto found = vhci_address_map_.find(uint32_t{msg->address});
    if (found == vhci_address_map_.end()) {
        QXLOG_TAG_INFO(kTag, "[{}] internal error, address {:#08x} not found", mode, +msg->address);
        return;
    }
    const std::shared_ptr<VhciDeviceInfo> device = found->second;
    msg->address = device->StubAddress;
    const bool enabled = device->PushStatus.load() == PUSH_ENABLED;
    // Until push is enabled, the handler of the latest bulk or interrupt submit is remembered. The
    // answer to a push offer reports it as LastRequestID, which tells the stub side how far normal
    // relaying got.
    if (!enabled && msg->type == HQ_MSG_BI_SUBMIT_URB) {
        std::lock_guard<std::mutex> lock(device->MutexPush);
        device->PushCurrentRequestID = static_cast<uint32_t>(msg->handler);
    }
    // The size test comes before the read of the first payload byte, which holds the endpoint. A
    // submit for the push endpoint is kept here and not sent; requests for other endpoints still
    // take the normal path below.
    if (enabled && msg->type == HQ_MSG_BI_SUBMIT_URB && msg->size >= 1 &&
        Bytes(msg)[kMsgHeaderSize] == device->PushEndpointID) {
        {
            std::lock_guard<std::mutex> lock(device->MutexPush);
            device->PushRequests.push_back(CopyOf(msg));
        }
        // The lock is released before the notify, so the woken thread doesn't block at once on
        // MutexPush.
        device->CondPush.notify_one();
        return;
    }
    SendDeviceData(device->GetHardwareID(), DEVICE_DATA_TYPE_RAW_DATA, msg,
                   kMsgHeaderSize + msg->size);
}

// Works in two stages on control transfer replies: the device descriptor reveals the index of the
// product string, and a later reply for that string is overwritten in place with the new name.
// Until the first has passed, the second can't be recognised by its index. The payload starts at
// byte 33 with the 8-byte USB setup packet, and descriptor data starts at byte 49.
void CUsbMgr::RenameInMessage(VhciDeviceInfo& device, MSG_HEADER* msg) {
    uint8_t* b = Bytes(msg);
    // The reply must be longer than the setup packet, and the request must be a standard
    // GET_DESCRIPTOR to the device (0x80, 6).
    if (device.NewDeviceName.empty() || msg->size <= 8 || b[33] != 0x80 || b[34] != 6)
        return;
    const std::string hardware_id = device.GetHardwareID();
    const size_t total = kMsgHeaderSize + msg->size;
    if (b[36] == 1) {
        // A device descriptor is 18 bytes long and has its product string index at offset 15,
        // hence byte 49 + 15 = 64. A shorter reply, such as a first read of 8 bytes, lacks that
        // byte and is passed over.
        if (total > 64 && b[49] == 18) {
            device.ProductStringID = b[64];
            QXLOG_TAG_INFO(kTag, "[{}][{}] Got product string index {}", GetServiceTypeStr(),
                           hardware_id, device.ProductStringID);
        }
        return;
    }
    // Bytes 35 and 36 are the low and high halves of the request's value: string index and
    // descriptor type 3. Bytes 37 and 38 must give language 0x0409, US English; replies in other
    // languages keep their name.
    if (b[36] != 3 || b[35] != device.ProductStringID || b[37] != 0x09 || b[38] != 0x04)
        return;
    const std::vector<uint16_t> units = Utf8ToUtf16(device.NewDeviceName);
    const size_t n = units.size();
    // The limit is half of the low byte of the requested length. For a request of 255 bytes it is
    // 127, so 63 units (126 bytes) pass and 64 units (128 bytes) don't. This also keeps the length
    // computed below at 128 or less, so it fits in one byte.
    if (2 * n > static_cast<size_t>(b[39] / 2)) {
        QXLOG_TAG_ERROR(kTag, "[{}][{}] Device name detected but too long!!, {}, {}",
                        GetServiceTypeStr(), hardware_id, device.NewDeviceName, n);
        return;
    }
    // The message can't grow, so the name must fit in the bytes already there. The last byte
    // written is 50 + 2 * n: a name of 4 units ends at byte 58 and needs a total of at least 59.
    if (51 + 2 * n > total) {
        QXLOG_TAG_DEBUG(kTag, "[{}][{}] Device name left, reply holds {} bytes",
                        GetServiceTypeStr(), hardware_id, +msg->size);
        return;
    }
    QXLOG_TAG_INFO(kTag, "[{}][{}] Device name replaced!!, {}, {}", GetServiceTypeStr(),
                   hardware_id, device.NewDeviceName, n);
    // A string descriptor counts its own two header bytes, so 4 units give 10. The value goes both
    // into the reply's length field and into the descriptor's first byte, which have to agree.
    const uint8_t length = static_cast<uint8_t>(2 * n + 2);
    b[45] = length;
    b[49] = length;
    for (size_t i = 0; i < n; ++i) {
        // USB strings are UTF-16 little-endian, so the low byte goes first, whatever the byte
        // order of the host.
        b[51 + 2 * i] = static_cast<uint8_t>(units[i] & 0xFF);
        b[52 + 2 * i] = static_cast<uint8_t>(units[i] >> 8);
    }
}

// Dispatches a record from the stub side by its data type. It takes no lock itself, yet changes
// the slots and maps that the callback reads under mutex_device_, so the caller has to hold that
// mutex.
void CUsbMgr::HandleVhciDeviceData(UsbDeviceData* record, size_t payload_len) {
    if (!record) {
        QXLOG_TAG_ERROR(kTag, "HandleVhciDeviceData(): null device_data_header");
        return;
    }
    const char* mode = GetServiceTypeStr();
    std::string hardware_id(record->GetHardwareID());
    uint8_t* payload = record->GetPayloadData();
    switch (record->DataType) {
        case DEVICE_DATA_TYPE_RAW_DATA: {
            MSG_HEADER* msg = reinterpret_cast<MSG_HEADER*>(payload);
            QXLOG_TAG_DEBUG(
                kTag, "[{}][{}] recv device data, hq-msg {} ({}), request {}, handler {}", mode,
                hardware_id, HqMsgTypeName(msg->type), msg->type, +msg->request, +msg->handler);
            if (msg->type == HQ_MSG_DEVICE_BIND_ACK) {
                // kAttachSlots stands for "not found". The ack carries the stub's address, so the
                // match is on StubAddress, and only among slots in use.
                size_t slot = kAttachSlots;
                for (size_t i = 0; i < kAttachSlots; ++i)
                    if (vhci_attach_target_[i].VhciAddress != 0 &&
                        vhci_attach_target_[i].StubAddress == msg->address) {
                        slot = i;
                        break;
                    }
                if (slot == kAttachSlots) {
                    QXLOG_TAG_INFO(kTag, "[{}][{}] recv device data, attach address id not found",
                                   mode, hardware_id);
                    return;
                }
                // The timer is cancelled before the result is handled, so that a finished attach
                // isn't also answered as timed out.
                if (timer_id_attach_[slot] != CppTime::kNoTimer)
                    timer_.remove(timer_id_attach_[slot]);
                timer_id_attach_[slot] = CppTime::kNoTimer;
                BasicDeviceInfo& target = vhci_attach_target_[slot];
                // Starts as a failure: an ack too short to hold a result is treated as a refused
                // attach, as is a result other than 1.
                int32_t result = 0;
                if (msg->size >= 4)
                    std::memcpy(&result, payload + kBindAckResultOffset, 4);
                // Taken before Reset clears the slot, because the answer and both map entries
                // still need the ID.
                const std::string slot_id = target.GetHardwareID();
                if (result != 1) {
                    target.Reset();
                    QXLOG_TAG_INFO(kTag, "[{}][{}] attach failed", mode, slot_id);
                    SendAttachResult(slot_id, JSON_CMD_RESULT_ERROR);
                    return;
                }
                auto device = std::make_shared<VhciDeviceInfo>(this);
                // Copies just the base part, which holds the identity and both addresses; the push
                // state stays as the constructor made it.
                static_cast<BasicDeviceInfo&>(*device) = target;
                // The serial is read only if the whole field is there, meaning a total of at least
                // 65719 + 128 = 65847 bytes. strnlen bounds the read when the field has no
                // terminator.
                if (kMsgHeaderSize + msg->size >= kBindAckSerialOffset + kBindAckSerialSize) {
                    const char* serial =
                        reinterpret_cast<const char*>(payload + kBindAckSerialOffset);
                    device->SerialNumber = std::string(serial, strnlen(serial, kBindAckSerialSize));
                }
                target.Reset();
                QXLOG_TAG_INFO(kTag, "[{}][{}] attach succeeded", mode, slot_id);
                // Both maps point to the same object and must gain and lose it together, or one
                // direction of the relay would still find a device the other has dropped.
                vhci_device_map_[slot_id] = device;
                vhci_address_map_[device->VhciAddress] = device;
                SendAttachResult(slot_id, JSON_CMD_RESULT_SUCCESS);
                // The lookup below must find the device just added, so it uses the ID it was
                // stored under. A successful ack then goes on to the library like other raw
                // messages.
                hardware_id = slot_id;
            }
            const auto found = vhci_device_map_.find(hardware_id);
            if (found == vhci_device_map_.end()) {
                QXLOG_TAG_INFO(kTag, "[{}][{}] recv device data, unknown HW ID", mode, hardware_id);
                return;
            }
            const std::shared_ptr<VhciDeviceInfo> device = found->second;
            // The reverse of the translation in HandleVhciCallback: the library knows the device
            // only by its virtual address.
            msg->address = device->VhciAddress;
            if (msg->type == HQ_MSG_URB_CTRLTRANSFER_ACK)
                RenameInMessage(*device, msg);
            CallLibraryLocked([&] { HandleMessage(msg); });
            // The library has already received the ack at this point, so it sees the end of the
            // unbind before the device is removed.
            if (msg->type == HQ_MSG_DEVICE_UNBIND_ACK) {
                QXLOG_TAG_INFO(kTag,
                               "[{}][{}] recv unbind ack, device has been removed by stub side",
                               mode, hardware_id);
                const unsigned address = device->VhciAddress;
                vhci_address_map_.erase(address);
                vhci_device_map_.erase(hardware_id);
                // The device is gone on the other side: its virtual twin goes
                // too, or the controller keeps a device nobody answers for.
                if (vhci_ctrl_.Detach)
                    CallLibraryLocked([&] { vhci_ctrl_.Detach(address); });
                SendDetach(hardware_id, DEVICE_DETACH_REASON_CLOSED, DEVICE_DETACH_SOURCE_OTHER);
            }
            return;
        }
        case DEVICE_DATA_TYPE_RAW_PUSH_DATA: {
            MSG_HEADER* msg = reinterpret_cast<MSG_HEADER*>(payload);
            QXLOG_TAG_DEBUG(kTag,
                            "[{}][{}] recv device data (psuh), hq-msg {} ({}), request {}, "
                            "handler {}",
                            mode, hardware_id, HqMsgTypeName(msg->type), msg->type, +msg->request,
                            +msg->handler);
            const auto found = vhci_device_map_.find(hardware_id);
            if (found == vhci_device_map_.end()) {
                QXLOG_TAG_INFO(kTag, "[{}][{}] recv push-data, device not found", mode,
                               hardware_id);
                return;
            }
            VhciDeviceInfo& device = *found->second;
            // Push data for a device not in push mode is dropped without a log line or an answer.
            if (device.PushStatus.load() != PUSH_ENABLED)
                return;
            {
                std::lock_guard<std::mutex> lock(device.MutexPush);
                msg->address = device.VhciAddress;
                device.PushResponses.push_back(CopyOf(msg));
            }
            device.CondPush.notify_one();
            return;
        }
        case DEVICE_DATA_TYPE_DETACH: {
            // The reason is read only when the payload has exactly the expected size; otherwise
            // the detach counts as a plain close.
            uint16_t reason = DEVICE_DETACH_REASON_CLOSED;
            if (payload_len == sizeof(UsbDeviceDetachPayload))
                std::memcpy(&reason, payload, sizeof(reason));
            for (size_t i = 0; i < kAttachSlots; ++i) {
                BasicDeviceInfo& target = vhci_attach_target_[i];
                // A detach can arrive while the attach is still pending. The slot is then freed
                // and the client gets the reason as its attach result, with a general error for
                // reasons not listed below.
                if (target.VhciAddress == 0 || target.GetHardwareID() != hardware_id)
                    continue;
                if (timer_id_attach_[i] != CppTime::kNoTimer)
                    timer_.remove(timer_id_attach_[i]);
                timer_id_attach_[i] = CppTime::kNoTimer;
                target.Reset();
                int result = JSON_CMD_RESULT_ERROR;
                if (reason == DEVICE_DETACH_REASON_TOO_MANY)
                    result = JSON_CMD_RESULT_ERROR_TOO_MANY_STUB;
                else if (reason == DEVICE_DETACH_REASON_OPENED)
                    result = JSON_CMD_RESULT_ERROR_OPENED;
                else if (reason == DEVICE_DETACH_REASON_NOT_SUPPORT)
                    result = JSON_CMD_RESULT_ERROR_NOT_SUPPORT;
                SendAttachResult(hardware_id, result);
                break;
            }
            const auto found = vhci_device_map_.find(hardware_id);
            if (found != vhci_device_map_.end()) {
                // This reference keeps the object alive after both maps have dropped it, since its
                // address is still read for the log line and the Detach call.
                const std::shared_ptr<VhciDeviceInfo> device = found->second;
                vhci_address_map_.erase(device->VhciAddress);
                vhci_device_map_.erase(found);
                QXLOG_TAG_INFO(kTag, "[{}] detach device, HW ID = {}, address = {:#08x}", mode,
                               hardware_id, device->VhciAddress);
                const unsigned address = device->VhciAddress;
                if (vhci_ctrl_.Detach)
                    CallLibraryLocked([&] { vhci_ctrl_.Detach(address); });
            }
            return;
        }
        case DEVICE_DATA_TYPE_ENABLE_PUSH: {
            const auto found = vhci_device_map_.find(hardware_id);
            if (found == vhci_device_map_.end()) {
                QXLOG_TAG_ERROR(kTag, "[{}][{}] recv device-data, push-mode, device not found",
                                mode, hardware_id);
                return;
            }
            VhciDeviceInfo& device = *found->second;
            // The answer starts as a refusal and is sent for a known device whether or not the
            // offer is accepted, so the stub side isn't left waiting.
            UsbDeviceEnablePushReturnPayload answer{false, 0, 0, DEVICE_PLATFORM_LINUX};
            uint8_t endpoint = 0;
            bool accept = false;
            // An offer counts only in the initial state, so one that comes while push is already
            // enabled is refused.
            if (device.PushStatus.load() != PUSH_WAIT_INIT) {
                QXLOG_TAG_ERROR(kTag, "[{}][{}] recv device-data, push-mode, invalid status {}",
                                mode, hardware_id, device.PushStatus.load());
            } else if (payload_len <= 4) {
                // Version and platform take 5 bytes, the size of a version 1 offer; a version 2
                // offer needs a sixth for the endpoint.
                QXLOG_TAG_ERROR(kTag,
                                "[{}][{}] recv device-data, push-mode, invalid payload len {}",
                                mode, hardware_id, payload_len);
            } else {
                int32_t version = 0;
                std::memcpy(&version, payload, 4);
                const uint8_t platform = payload[4];
                QXLOG_TAG_INFO(kTag,
                               "[{}][{}] recv device-data, push-mode, version ({}), platform ({})",
                               mode, hardware_id, version, platform);
                if (version == 1) {
                    if (device.Vendor == kAlwaysPushVendor) {
                        // A version 1 offer has no endpoint field, so the endpoint is fixed and
                        // the offer is limited to one vendor.
                        endpoint = 0x81;
                        accept = true;
                    } else {
                        QXLOG_TAG_ERROR(
                            kTag, "[{}][{}] recv device-data, push-mode, vendor not supported",
                            mode, hardware_id);
                    }
                } else if (version == 2) {
                    if (payload_len <= 5) {
                        QXLOG_TAG_ERROR(
                            kTag, "[{}][{}] recv device-data, push-mode, invalid payload len {}",
                            mode, hardware_id, payload_len);
                    } else if (payload[5] == 0) {
                        QXLOG_TAG_ERROR(kTag,
                                        "[{}][{}] recv device-data, push-mode, no endpoint id",
                                        mode, hardware_id);
                    } else {
                        endpoint = payload[5];
                        accept = true;
                    }
                } else {
                    QXLOG_TAG_ERROR(kTag,
                                    "[{}][{}] recv device-data, push-mode, unsupport version ({})",
                                    mode, hardware_id, version);
                }
            }
            if (accept) {
                QXLOG_TAG_INFO(kTag, "[{}][{}] recv device-data, push-mode, enabled", mode,
                               hardware_id);
                // The endpoint is set before the status, because the callback compares endpoints
                // as soon as it sees PUSH_ENABLED.
                device.PushEndpointID = endpoint;
                device.PushStatus.store(PUSH_ENABLED);
                // The thread gets a plain pointer, so the device object must outlive it.
                device.ThreadPush = std::thread(&VhciDeviceInfo::PushThread, &device);
                answer.Enable = true;
                answer.LastRequestID = device.PushCurrentRequestID;
                answer.RequestOverlap = 2;
            }
            SendDeviceData(hardware_id, DEVICE_DATA_TYPE_RETURN_ENABLE_PUSH, &answer,
                           sizeof(answer));
            return;
        }
        default:
            return;
    }
}

// Detach started from this side: the virtual device goes first, then the map entries, and last the
// stub side is told, with the caller's payload. It locks mutex_device_, so it must not be called
// with that mutex held. False means the ID is unknown and nothing was sent.
bool CUsbMgr::VhciDetach(const std::string& hardware_id, const UsbDeviceDetachPayload& payload) {
    std::lock_guard<std::mutex> lock(mutex_device_);
    const auto found = vhci_device_map_.find(hardware_id);
    if (found == vhci_device_map_.end())
        return false;
    const std::shared_ptr<VhciDeviceInfo> device = found->second;
    QXLOG_TAG_INFO(kTag, "[{}][{}] detach device", GetServiceTypeStr(), hardware_id);
    const unsigned address = device->VhciAddress;
    if (vhci_ctrl_.Detach)
        CallLibraryLocked([&] { vhci_ctrl_.Detach(address); });
    vhci_address_map_.erase(address);
    vhci_device_map_.erase(hardware_id);
    SendDeviceData(hardware_id, DEVICE_DATA_TYPE_DETACH, &payload, sizeof(payload));
    return true;
}

// Ends an attach that got no ack in time. Resetting the slot makes it free again, and a bind ack
// that comes later finds no matching slot and is dropped.
void CUsbMgr::VhciAttachTimeout(unsigned index) {
    if (index >= kAttachSlots)
        return;
    const std::string hardware_id = vhci_attach_target_[index].GetHardwareID();
    vhci_attach_target_[index].Reset();
    // Logged before the answer goes out: whoever reads the log on the answer
    // finds the line there.
    QXLOG_TAG_INFO(kTag, "[{}][{}] attach timed out", GetServiceTypeStr(), hardware_id);
    SendAttachResult(hardware_id, JSON_CMD_RESULT_ERROR_TIMEOUT);
}
