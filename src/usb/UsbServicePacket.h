#pragma once
// Readers of what the USB service sends the client program: device-data
// records inside DEVICE packets and the JSON text of command replies. Pure:
// no socket, lock or thread, so they run alone under a fuzzer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/UsbDeviceData.h"

enum class DevicePacketCheck {
    kOk,
    kTooShort,         // fewer than the 9 header bytes
    kIdLengthZero,     // HardwareIDLen 0
    kIdBeyondPacket,   // the id would run past the packet
    kIdNotTerminated,  // no NUL right at HardwareIDLen - 1 (or one earlier)
    kIdEmpty,          // the id is only its NUL
    kLengthMismatch,   // 9 + HardwareIDLen + DataLen is not the packet length
};

struct DevicePacketView {
    uint16_t version = 0;
    int8_t dataType = 0;
    std::string hardwareId;  // without its NUL
    const uint8_t* payload = nullptr;
    uint32_t payloadLength = 0;
};

// Checks a record before anything in it is trusted; on kOk fills view (whose
// payload points into data).
DevicePacketCheck ReadDevicePacket(const uint8_t* data, size_t length, DevicePacketView* view);
const char* DevicePacketCheckText(DevicePacketCheck check);

// Reason and source of a detach record; complete is false when the payload
// is shorter than the 3 bytes that carry them.
struct DetachDetails {
    bool complete = false;
    uint16_t reason = 0;
    uint8_t source = 0;
};
DetachDetails ReadDetachDetails(const uint8_t* payload, size_t length);
const char* DetachReasonText(uint16_t reason);
const char* DetachSourceText(uint8_t source);

// The reply text of a CMD packet: up to its first NUL, or the whole payload
// when a (misbehaving) service sent none.
std::string CommandReplyText(const uint8_t* data, size_t length);

// The JSON command texts the client sends end in one NUL that the packet
// length counts.
std::string WithTerminator(const std::string& json);
