/*
 * Parses byte buffers laid out as a fixed header, a NUL-terminated hardware id and a payload, and
 * also handles detach payloads and command text. ReadDevicePacket checks the lengths in order,
 * each test making the next one's arithmetic or memory access valid. A detach record's payload can
 * then go to ReadDetachDetails, whose codes the text functions turn into fixed strings. The
 * functions share no state.
 */
#include "usb/UsbServicePacket.h"

#include <cstring>

DevicePacketCheck ReadDevicePacket(const uint8_t* data, size_t length, DevicePacketView* view) {
    if (!data || length < sizeof(UsbDeviceData))
        return DevicePacketCheck::kTooShort;
    UsbDeviceData header;
    // Copied rather than cast, since data need not be aligned for the header type.
    std::memcpy(&header, data, sizeof(header));
    const size_t idLength = header.HardwareIDLen;
    if (idLength == 0)
        return DevicePacketCheck::kIdLengthZero;
    // The subtraction cannot wrap: length is at least the header size here.
    if (idLength > length - sizeof(UsbDeviceData))
        return DevicePacketCheck::kIdBeyondPacket;
    const char* id = reinterpret_cast<const char*>(data + sizeof(UsbDeviceData));
    // The first NUL must be the last id byte: an id with a NUL inside would
    // be looked up as one device and logged as another.
    const void* nul = std::memchr(id, 0, idLength);
    // For the id "abc" with its NUL, idLength is 4 and the NUL must be at id + 3. A missing NUL
    // gives a null pointer, which fails here too.
    if (nul != id + idLength - 1)
        return DevicePacketCheck::kIdNotTerminated;
    if (idLength == 1)
        return DevicePacketCheck::kIdEmpty;
    // Added in 64 bits so a huge DataLen cannot wrap round to a matching length. With a 9-byte
    // header, a 4-byte id and 3 data bytes, length must be exactly 16.
    if (uint64_t(sizeof(UsbDeviceData)) + idLength + header.DataLen != length)
        return DevicePacketCheck::kLengthMismatch;
    // Reached only after every check, so a rejected packet leaves view untouched. A null view just
    // validates.
    if (view) {
        view->version = header.Version;
        view->dataType = header.DataType;
        view->hardwareId.assign(id, idLength - 1);
        view->payload = data + sizeof(UsbDeviceData) + idLength;
        view->payloadLength = header.DataLen;
    }
    return DevicePacketCheck::kOk;
}

const char* DevicePacketCheckText(DevicePacketCheck check) {
    switch (check) {
        case DevicePacketCheck::kOk:
            return "ok";
        case DevicePacketCheck::kTooShort:
            return "shorter than its header";
        case DevicePacketCheck::kIdLengthZero:
            return "HardwareID is 0";
        case DevicePacketCheck::kIdBeyondPacket:
            return "hardware id runs past the packet";
        case DevicePacketCheck::kIdNotTerminated:
            return "hardware id not terminated";
        case DevicePacketCheck::kIdEmpty:
            return "HardwareID is empty!";
        case DevicePacketCheck::kLengthMismatch:
            return "lengths do not add up to the packet";
    }
    return "unknown";
}

DetachDetails ReadDetachDetails(const uint8_t* payload, size_t length) {
    DetachDetails details;
    // A short payload returns the defaults with complete false; bytes beyond the structure are
    // ignored.
    if (!payload || length < sizeof(UsbDeviceDetachPayload))
        return details;
    UsbDeviceDetachPayload raw;
    std::memcpy(&raw, payload, sizeof(raw));
    details.complete = true;
    details.reason = raw.Reason;
    details.source = raw.Source;
    return details;
}

const char* DetachReasonText(uint16_t reason) {
    switch (reason) {
        case DEVICE_DETACH_REASON_CLOSED:
            return "DeviceClosed";
        case DEVICE_DETACH_REASON_NOT_FOUND:
            return "DeviceNotFound";
        case DEVICE_DETACH_REASON_INIT_FAILED:
            return "InitFailed";
        case DEVICE_DETACH_REASON_TOO_MANY:
            return "TooManyDevices";
        case DEVICE_DETACH_REASON_OPENED:
            return "DeviceOpened";
        case DEVICE_DETACH_REASON_NOT_SUPPORT:
            return "NotSupport";
        case DEVICE_DETACH_REASON_INVALID_DATA:
            return "InvalidData";
        default:
            return "Undefined";
    }
}

const char* DetachSourceText(uint8_t source) {
    switch (source) {
        case DEVICE_DETACH_SOURCE_UNKNOWN:
            return "Unknown";
        case DEVICE_DETACH_SOURCE_USER:
            return "User";
        case DEVICE_DETACH_SOURCE_OTHER:
            return "Other";
        default:
            return "Undefined";
    }
}

std::string CommandReplyText(const uint8_t* data, size_t length) {
    if (!data || length == 0)
        return std::string();
    const void* nul = std::memchr(data, 0, length);
    // Five bytes "ok", NUL, "xx" give used = 2.
    const size_t used = nul ? size_t(static_cast<const uint8_t*>(nul) - data) : length;
    return std::string(reinterpret_cast<const char*>(data), used);
}

std::string WithTerminator(const std::string& json) {
    std::string text = json;
    // The string's size now includes the NUL: "{}" becomes 3 bytes.
    text.push_back('\0');
    return text;
}
