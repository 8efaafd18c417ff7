// Device-data records: sending, checking what arrives, and the stub-mode
// handling of records from the using side.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

#include "Common/Logger.h"
#include "UsbMgr.h"
#include "UsbMgrInternal.h"

namespace {
// Builds device-data records for the client and checks the ones it sends. SendDeviceData frames a
// record and writes it under the connection lock, and ends the connection if the write fails.
// RecvDeviceData checks lengths, terminator and version before any handler sees a record, then
// passes it on, still under mutex_device_, to the VHCI or the stub handler. The stub handler gives
// raw messages to the library, completes the push-mode agreement and carries out detaches. Where
// both locks are needed, mutex_device_ is taken before mutex_connection_; the opposite order could
// deadlock.
constexpr const char* kTag = "UsbMgr";
}  // namespace

void CUsbMgr::SendDeviceData(const std::string& hardware_id, DEVICE_DATA_TYPE data_type,
                             const void* data, size_t data_len) {
    SendDeviceData(hardware_id, data_type, data, data_len, nullptr);
}

// Delivery is not reported: empty input, oversized input and a missing connection all end in a
// silent return. For the two raw types, data must point to a complete MSG_HEADER, because its
// fields are read for the log.
void CUsbMgr::SendDeviceData(const std::string& hardware_id, DEVICE_DATA_TYPE data_type,
                             const void* data, size_t data_len,
                             std::unique_lock<std::mutex>* device_lock) {
    if (hardware_id.empty() || data_len == 0 || !data)
        return;
    // The id length with its terminator must fit 16 bits, and the whole record must fit the packet
    // header's 32-bit length. The limit is written as a subtraction so that the test itself cannot
    // overflow.
    if (hardware_id.size() + 1 > UINT16_MAX || data_len > UINT32_MAX - 10 - hardware_id.size())
        return;
    if (data_type == DEVICE_DATA_TYPE_RAW_DATA || data_type == DEVICE_DATA_TYPE_RAW_PUSH_DATA) {
        const MSG_HEADER* msg = static_cast<const MSG_HEADER*>(data);
        QXLOG_TAG_DEBUG(kTag, "[{}][{}] send hq-msg {} ({}), request {}, handler {}",
                        GetServiceTypeStr(), hardware_id, HqMsgTypeName(msg->type), msg->type,
                        +msg->request, +msg->handler);
    } else {
        QXLOG_TAG_DEBUG(kTag, "[{}][{}] send device data, {} ({:#02x}), len {}",
                        GetServiceTypeStr(), hardware_id, DeviceDataTypeName(data_type),
                        static_cast<uint8_t>(data_type), data_len);
    }
    UsbDeviceData header{};
    header.Version = kDeviceDataVersion;
    header.HardwareIDLen = static_cast<uint16_t>(hardware_id.size() + 1);
    header.DataType = data_type;
    header.DataLen = static_cast<uint32_t>(data_len);
    uint8_t packet_header[sizeof(UsbPacketHeader)];
    // The 10 is the 9-byte record header plus the id's terminator. An id of 11 characters with 100
    // bytes of data gives 100 + 11 + 10 = 121.
    EncodePacketHeader(PACKET_TYPE_DEVICE,
                       static_cast<uint32_t>(data_len + hardware_id.size() + 10), packet_header);
    // The device lock is let go only after the connection lock is held. Messages forwarded by
    // different threads therefore leave in the order they were processed, while a slow write does
    // not hold up other work on the devices.
    std::lock_guard<std::mutex> lock(mutex_connection_);
    if (device_lock && device_lock->owns_lock())
        device_lock->unlock();
    if (!connection_ || connection_->GetSocket() == -1)
        return;
    // One gathered write per record: a reply costs one system call, not four,
    // and the connection lock still keeps records of other threads apart.
    const iovec parts[] = {
        {packet_header, sizeof(packet_header)},
        {&header, sizeof(header)},
        {const_cast<char*>(hardware_id.c_str()), hardware_id.size() + 1},
        {const_cast<void*>(data), data_len},
    };
    const bool ok = connection_->SendParts(parts, sizeof(parts) / sizeof(parts[0]), 0);
    // A failed write may have left part of a record in the stream, and the receiver could not find
    // the start of the next one, so the connection is not used again.
    if (!ok) {
        connection_->Stop();
        SetConnectionLocked(nullptr);
    }
}

void CUsbMgr::SendDetach(const std::string& hardware_id, uint16_t reason, uint8_t source) {
    UsbDeviceDetachPayload payload{reason, source};
    SendDeviceData(hardware_id, DEVICE_DATA_TYPE_DETACH, &payload, sizeof(payload));
}

// Returns false for a malformed record. True means only that the record was well formed and passed
// on, or answered with a detach; the handlers' outcome is not reported. The buffer must be
// writable, because the stub handler may change request ids inside it.
bool CUsbMgr::RecvDeviceData(const void* data, size_t len) {
    const char* mode = GetServiceTypeStr();
    if (!data) {
        QXLOG_LIMITED_TAG_ERROR(kTag, "[{}] recv device data, invalid data", mode);
        return false;
    }
    // Checked before any field is read. Equality is refused too, since a record has at least one
    // byte of id after the header.
    if (len <= sizeof(UsbDeviceData)) {
        QXLOG_LIMITED_TAG_ERROR(kTag, "[{}] recv device data, invalid length, {} <= {}", mode, len,
                        sizeof(UsbDeviceData));
        return false;
    }
    // The record is handled in place: the message handed on is the one in
    // the receive buffer, which the read thread owns.
    UsbDeviceData* record = static_cast<UsbDeviceData*>(const_cast<void*>(data));
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(mutex_device_);
    if (record->HardwareIDLen == 0) {
        QXLOG_LIMITED_TAG_ERROR(kTag, "[{}] recv device data, HW ID is empty", mode);
        return false;
    }
    // Added in 64 bits, because a DataLen near the 32-bit maximum would wrap round and could match
    // a small len. For example, 9 + 12 + 100 must equal a len of 121 exactly.
    const uint64_t declared =
        uint64_t{sizeof(UsbDeviceData)} + record->HardwareIDLen + uint64_t{record->DataLen};
    if (declared != len) {
        QXLOG_LIMITED_TAG_ERROR(kTag, "[{}] recv device data, lengths do not match, 9 + {} + {} != {}",
                        mode, +record->HardwareIDLen, +record->DataLen, len);
        return false;
    }
    // The id is read as a C string below, so a terminator inside its declared length keeps that
    // read within the record. HardwareIDLen is known not to be 0 here, which keeps the index from
    // falling back into the header.
    if (bytes[sizeof(UsbDeviceData) + record->HardwareIDLen - 1] != 0) {
        QXLOG_LIMITED_TAG_ERROR(kTag, "[{}] recv device data, HW ID not terminated", mode);
        return false;
    }
    const std::string hardware_id(record->GetHardwareID());
    if (record->Version != kDeviceDataVersion) {
        QXLOG_LIMITED_TAG_ERROR(kTag, "[{}] recv device data, version not match, {}, {}", mode,
                        +record->Version, kDeviceDataVersion);
        // In stub mode the peer is told why with a detach, and the record counts as handled. In
        // the other mode it is simply refused.
        if (service_type_ == USB_SERVICE_TYPE_STUB) {
            SendDetach(hardware_id, DEVICE_DETACH_REASON_VERSION_MISMATCH,
                       DEVICE_DETACH_SOURCE_UNKNOWN);
            return true;
        }
        return false;
    }
    if (record->DataType == DEVICE_DATA_TYPE_RAW_DATA ||
        record->DataType == DEVICE_DATA_TYPE_RAW_PUSH_DATA) {
        const MSG_HEADER* msg = reinterpret_cast<const MSG_HEADER*>(record->GetPayloadData());
        // The order matters: msg->size may be read, and the subtraction cannot wrap, only once the
        // payload is known to hold a whole header. Bytes beyond the message's own size are
        // tolerated.
        if (record->DataLen < kMsgHeaderSize ||
            record->DataLen - kMsgHeaderSize < uint64_t{msg->size}) {
            QXLOG_LIMITED_TAG_ERROR(kTag, "[{}][{}] recv device data, message shorter than its size, {}",
                            mode, hardware_id, +record->DataLen);
            return false;
        }
    }
    QXLOG_TAG_DEBUG(kTag, "[{}][{}] recv device data, {} ({}), len {}", mode, hardware_id,
                    DeviceDataTypeName(record->DataType), record->DataType, +record->DataLen);
    if (service_type_ == USB_SERVICE_TYPE_VHCI)
        HandleVhciDeviceData(record, record->DataLen);
    else
        HandleStubDeviceData(record, record->DataLen);
    return true;
}

// An entry in the vendor and product whitelist wins over everything else. Otherwise the class of
// the first interface must be whitelisted, and neither that class nor the vendor and product pair
// may be blacklisted.
bool CUsbMgr::IsSupported(const StubDeviceInfo& device) {
    const uint8_t device_class =
        CUsbHelper::GetFirstInterface(device.Descriptors, device.DescriptorsEnd()).Class;
    // Vendor 0x1234 with product 0x5678 gives 0x12345678. The cast comes before the shift so that
    // a vendor of 0x8000 or more does not shift into the sign bit of an int.
    const uint32_t vid_pid = static_cast<uint32_t>(device.VendorID) << 16 | device.ProductID;
    return (whitelist_class_.count(device_class) && !blacklist_class_.count(device_class) &&
            !blacklist_vid_pid_.count(vid_pid)) ||
           whitelist_vid_pid_.count(vid_pid);
}

// The request counts are logged before Reset, while they still describe the session that is
// ending. Callers detach the device from the library first.
void CUsbMgr::ResetStubDevice(StubDeviceInfo& device) {
    const std::string hardware_id = device.HardwareIdText();
    QXLOG_TAG_INFO(kTag, "[{}] reset device 1, {}", GetServiceTypeStr(), hardware_id);
    for (const auto& entry : device.EndpointRequestCount)
        QXLOG_TAG_INFO(kTag, "[{}] hid endpoint {:#02x}, request {}", GetServiceTypeStr(),
                       entry.first, entry.second);
    device.Reset();
    QXLOG_TAG_INFO(kTag, "[{}] reset device 2, {}", GetServiceTypeStr(), hardware_id);
}

// Runs with mutex_device_ held and relies on the checks in RecvDeviceData: the id is terminated,
// and a raw message lies wholly inside the payload.
void CUsbMgr::HandleStubDeviceData(UsbDeviceData* record, size_t payload_len) {
    if (!record) {
        QXLOG_TAG_ERROR(kTag, "HandleStubDeviceData(): null device_data_header");
        return;
    }
    const char* mode = GetServiceTypeStr();
    const std::string hardware_id(record->GetHardwareID());
    uint8_t* payload = record->GetPayloadData();
    switch (record->DataType) {
        case DEVICE_DATA_TYPE_RAW_DATA: {
            MSG_HEADER* msg = reinterpret_cast<MSG_HEADER*>(payload);
            QXLOG_TAG_DEBUG(kTag,
                            "[{}][{}][{:#08x}] recv hq-msg {} ({}), reqest {}, response {}, "
                            "handler {}",
                            mode, hardware_id, +msg->address, HqMsgTypeName(msg->type), msg->type,
                            +msg->request, +msg->response, +msg->handler);
            if (msg->type == HQ_MSG_SET_CUSTOM_DEVICE_EVENT || msg->type == HQ_MSG_RENAME_SERVER) {
                // Server administration is not the peer's business.
                QXLOG_LIMITED_TAG_WARN(kTag, "[{}][{}] recv device data, dropped hq-msg {} ({})", mode,
                               hardware_id, HqMsgTypeName(msg->type), msg->type);
                return;
            }
            const auto found = stub_device_map_.find(hardware_id);
            if (found == stub_device_map_.end()) {
                QXLOG_LIMITED_TAG_ERROR(kTag, "[{}] recv device data, device not found, {}", mode,
                                hardware_id);
                SendDetach(hardware_id, DEVICE_DETACH_REASON_NOT_FOUND,
                           DEVICE_DETACH_SOURCE_UNKNOWN);
                return;
            }
            const std::shared_ptr<StubDeviceInfo> device = found->second;
            // The device was looked up by id, but the message handed to the library carries an
            // address. Both must name the same device, or a record for one device could act on
            // another.
            if (msg->address != device->Address) {
                QXLOG_LIMITED_TAG_WARN(kTag,
                               "[{}][{}] recv device data, dropped hq-msg {} ({}) for address "
                               "{:#08x}, device address {:#08x}",
                               mode, hardware_id, HqMsgTypeName(msg->type), msg->type,
                               +msg->address, +device->Address);
                return;
            }
            if (msg->type == HQ_MSG_DEVICE_BIND) {
                if (!IsSupported(*device)) {
                    QXLOG_LIMITED_TAG_INFO(kTag, "[{}] recv device data, bind {}, not supported", mode,
                                   hardware_id);
                    SendDetach(hardware_id, DEVICE_DETACH_REASON_NOT_SUPPORT,
                               DEVICE_DETACH_SOURCE_UNKNOWN);
                    return;
                }
                // Entered before the library call, because handling the bind ack erases it. Added
                // afterwards, it could stay behind when the ack had already been handled.
                stub_attach_.insert(hardware_id);
                QXLOG_LIMITED_TAG_INFO(kTag, "[{}] recv device data, bind {}", mode, hardware_id);
                CallLibraryLocked([&] { HandleMessage(msg); });
                return;
            }
            {
                // Guards the push fields against other threads. The block ends before the library
                // call on purpose: PushSteps takes the same mutex, so holding it while an ack is
                // handled on this thread would deadlock.
                std::lock_guard<std::mutex> push_lock(device->MutexPush);
                StubDeviceInfo& d = *device;
                // The endpoint is the first payload byte, so an empty payload must not get past
                // this test.
                if (msg->type == HQ_MSG_BI_SUBMIT_URB && msg->size >= 1) {
                    const uint8_t endpoint = payload[kMsgHeaderSize];
                    const auto counted = d.EndpointRequestCount.find(endpoint);
                    if (counted != d.EndpointRequestCount.end())
                        ++counted->second;
                    // Keeps the newest submission to the push endpoint as the pattern for push
                    // mode, from the first control ack until push mode is on. A differing handler,
                    // address or size is only logged and the newer value wins. PushSteps makes no
                    // offer until PushFixedHandler is set here.
                    if (d.PushLastCtrlTimepoint != PushClock::time_point::min() &&
                        d.PushStatus.load() != PUSH_ENABLED && endpoint == d.PushEndpointID) {
                        if (d.PushFixedHandler != 0 && d.PushFixedHandler != msg->handler)
                            QXLOG_LIMITED_TAG_WARN(kTag,
                                           "[{}][{:#08x}][WARNING] push mode, handler not match, "
                                           "{} to {}",
                                           mode, +msg->address, d.PushFixedHandler, +msg->handler);
                        d.PushFixedHandler = msg->handler;
                        if (d.PushFixedAddress != 0 && d.PushFixedAddress != msg->address)
                            QXLOG_LIMITED_TAG_WARN(kTag,
                                           "[{}][{:#08x}][WARNING] push mode, address not match, "
                                           "{:#08x} to {:#08x}",
                                           mode, +msg->address, d.PushFixedAddress, +msg->address);
                        d.PushFixedAddress = msg->address;
                        const size_t total = kMsgHeaderSize + msg->size;
                        if (!d.PushFixedUrb.empty() && d.PushFixedUrb.size() != total)
                            QXLOG_LIMITED_TAG_WARN(kTag,
                                           "[{}][{:#08x}][WARNING] push mode, response size not "
                                           "match {:#02x}, {} to {}",
                                           mode, +msg->address, endpoint, d.PushFixedUrb.size(),
                                           total);
                        d.PushFixedUrb.assign(payload, payload + total);
                    }
                }
                // Once push mode is on, client messages of whatever type are renumbered from the
                // device's own counter, so that their ids cannot clash with others drawn from it.
                // With PushLastRequestID at 500, a request carrying 37 is sent on as 501 and
                // PushRequests[501] holds 37; PushSteps puts 37 back when the ack for 501 comes.
                if (d.PushStatus.load() == PUSH_ENABLED) {
                    const uint64_t id = ++d.PushLastRequestID;
                    d.PushRequests[id] = PushIdOf(msg, d.PushPlatform);
                    SetPushId(msg, d.PushPlatform, id);
                }
            }
            CallLibraryLocked([&] { HandleMessage(msg); });
            return;
        }
        case DEVICE_DATA_TYPE_RETURN_ENABLE_PUSH: {
            const auto found = stub_device_map_.find(hardware_id);
            if (found == stub_device_map_.end()) {
                QXLOG_LIMITED_TAG_INFO(kTag,
                               "[{}] recv device-data, push-mode return, device not found, {}",
                               mode, hardware_id);
                return;
            }
            StubDeviceInfo& d = *found->second;
            // Only an answer to an offer still open counts. An unasked answer, or a second one
            // after push mode was enabled, changes nothing.
            if (d.PushStatus.load() != PUSH_TRY_ENABLE) {
                QXLOG_LIMITED_TAG_INFO(kTag, "[{}][{}] recv device-data, push-mode return, status error {}",
                               mode, hardware_id, d.PushStatus.load());
                return;
            }
            if (payload_len != sizeof(UsbDeviceEnablePushReturnPayload)) {
                QXLOG_LIMITED_TAG_INFO(kTag,
                               "[{}][{}] recv device-data, push-mode return, invalid payload len "
                               "{} ({})",
                               mode, hardware_id, payload_len,
                               sizeof(UsbDeviceEnablePushReturnPayload));
                return;
            }
            UsbDeviceEnablePushReturnPayload answer;
            std::memcpy(&answer, payload, sizeof(answer));
            // The status stays at PUSH_TRY_ENABLE after a refusal. PushSteps makes offers only
            // from PUSH_WAIT_INIT, so the client is not asked again while that lasts.
            if (!answer.Enable) {
                QXLOG_LIMITED_TAG_INFO(kTag, "[{}][{}] recv device-data, push-mode return, not enable",
                               mode, hardware_id);
                return;
            }
            // Assigning to a std::thread that is still joinable ends the program, so this answer
            // is dropped instead.
            if (d.ThreadPush.joinable())
                return;  // a thread of an earlier offer is still being stopped
            // The order of these stores is hidden from other record handling by the device lock,
            // and from the push thread because it starts last. An answer with LastRequestID 500
            // makes 501 both the start of the push range and the next id given out.
            d.PushStatus.store(PUSH_ENABLED);
            d.PushStartRequestID.store(answer.LastRequestID + 1);
            d.PushLastRequestID.store(answer.LastRequestID);
            d.PushOverlap.store(answer.RequestOverlap);
            d.PushPlatform = answer.Platform;
            // PushSteps recorded this value using the platform set before the answer. It is taken
            // again from the field that suits the platform now known: request for Windows, handler
            // otherwise.
            d.PushLastReponseID.store(answer.Platform == DEVICE_PLATFORM_WINDOWS
                                          ? d.LastReponseIDFromRequest.load()
                                          : d.LastReponseIDFromHandler.load());
            QXLOG_LIMITED_TAG_INFO(kTag,
                           "[{}][{}] recv device-data, push-mode return, enable, platform {}, "
                           "overlap {}, request {}, response {}",
                           mode, hardware_id, answer.Platform, +answer.RequestOverlap,
                           d.PushLastRequestID.load(), d.PushLastReponseID.load());
            // The thread works on a plain pointer to the device, so the device must outlive it.
            d.ThreadPush = std::thread(&StubDeviceInfo::PushThread, &d);
            return;
        }
        case DEVICE_DATA_TYPE_DETACH: {
            // Stays in force when the payload is not exactly a detach payload; the detach is
            // carried out all the same.
            uint16_t reason = DEVICE_DETACH_REASON_CLOSED;
            if (payload_len == sizeof(UsbDeviceDetachPayload))
                std::memcpy(&reason, payload, sizeof(reason));
            const auto found = stub_device_map_.find(hardware_id);
            if (found == stub_device_map_.end()) {
                QXLOG_LIMITED_TAG_INFO(kTag, "[{}] recv device-data, detach, device not found, {}", mode,
                               hardware_id);
                return;
            }
            // Keeps the device alive through the library call and the reset, even if handling a
            // callback removes it from the map.
            const std::shared_ptr<StubDeviceInfo> device = found->second;
            SendDetach(hardware_id, reason, DEVICE_DETACH_SOURCE_OTHER);
            QXLOG_TAG_DEBUG(kTag, "[{}] recv device-data, detach, {}, {}", mode, hardware_id,
                            reason);
            QXLOG_TAG_INFO(kTag, "[{}] detach device, HW ID {}", mode, hardware_id);
            // The peer has had its answer from SendDetach, so the unbind ack this call causes is
            // not forwarded. The flag goes back up right after the call, so that a real unplug is
            // still reported.
            send_unbind_ack_ = false;
            const uint32_t address = device->Address;
            if (stub_ctrl_.Detach)
                CallLibraryLocked([&] { stub_ctrl_.Detach(address); });
            send_unbind_ack_ = true;
            ResetStubDevice(*device);
            return;
        }
        // Pushed data ends here as well: RecvDeviceData checks its lengths, but the stub side has
        // no use for it.
        default:
            return;
    }
}

// Detach started on this side rather than by a record from the peer. It takes mutex_device_
// itself, so it must not be called with that lock held. An unknown id returns false and sends
// nothing.
bool CUsbMgr::StubDetach(const std::string& hardware_id, const UsbDeviceDetachPayload& payload) {
    std::lock_guard<std::mutex> lock(mutex_device_);
    const auto found = stub_device_map_.find(hardware_id);
    if (found == stub_device_map_.end())
        return false;
    const std::shared_ptr<StubDeviceInfo> device = found->second;
    send_unbind_ack_ = false;
    QXLOG_TAG_INFO(kTag, "[{}][{}] detach device", GetServiceTypeStr(), hardware_id);
    const uint32_t address = device->Address;
    if (stub_ctrl_.Detach)
        CallLibraryLocked([&] { stub_ctrl_.Detach(address); });
    send_unbind_ack_ = true;
    ResetStubDevice(*device);
    // Sent last, when the library has let go of the device and its state is reset. The device lock
    // is still held, so a new bind from the peer cannot be handled before this is done.
    SendDeviceData(hardware_id, DEVICE_DATA_TYPE_DETACH, &payload, sizeof(payload));
    return true;
}
