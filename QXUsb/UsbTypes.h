#pragma once
// Wire records and numbers of the USB service: the control payloads of the
// device-data record that travels between a stub-mode and a vhci-mode
// service, and the USB-sharing message types the service looks at. The
// record itself, its data types and the JSON command numbers and results
// are shared with the client program (Common/UsbDeviceData.h). All records
// are packed and little-endian.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Common/UsbDeviceData.h"
#include "QXUsbCtrl/QXUsbStubCtrl.h"

constexpr size_t kMsgHeaderSize = sizeof(MSG_HEADER);  // 33

// USB-sharing message types the service acts on.
enum : uint8_t {
    HQ_MSG_SERVER_LOGIN = 0,
    HQ_MSG_SERVER_LOGIN_ACK = 1,
    HQ_MSG_DEVICE_UNBIND_ACK = 7,
    HQ_MSG_DEVICE_ENUM = 9,
    HQ_MSG_SERVER_PING = 10,
    HQ_MSG_SERVER_PING_ACK = 11,
    HQ_MSG_CLIENT_PING = 12,
    HQ_MSG_URB_CTRLTRANSFER = 13,
    HQ_MSG_URB_CTRLTRANSFER_ACK = 14,
    HQ_MSG_CLIENT_PING_ACK = 15,
    HQ_MSG_DEVICE_INFO = 16,
    HQ_MSG_BI_SUBMIT_URB = 18,
    HQ_MSG_BI_SUBMIT_URB_ACK = 19,
    HQ_MSG_SERVER_MESSAGE = 24,
    HQ_MSG_DEVICE_BIND = 25,
    HQ_MSG_DEVICE_BIND_ACK = 39,
    HQ_MSG_RENAME_SERVER = 40,
    HQ_MSG_SET_CUSTOM_DEVICE_EVENT = 47,
};

// Name of a message type for log lines; empty above the known range.
const char* HqMsgTypeName(unsigned type);

// Offsets inside messages the service reads.
constexpr size_t kBindAckResultOffset = 33;
constexpr size_t kBindAckSerialOffset = 65719;
constexpr size_t kBindAckSerialSize = 128;
constexpr size_t kDeviceInfoVendorOffset = 33;
constexpr size_t kDeviceInfoPayloadMin = 169 + 1 - 33;

const char* DeviceDataTypeName(int type);

enum DEVICE_PLATFORM : uint8_t {
    DEVICE_PLATFORM_UNDEFINED = 0,
    DEVICE_PLATFORM_IOS = 1,
    DEVICE_PLATFORM_ANDROID = 2,
    DEVICE_PLATFORM_WINDOWS = 3,
    DEVICE_PLATFORM_MAC = 4,
    DEVICE_PLATFORM_OTHER_MOBILE = 5,
    DEVICE_PLATFORM_LINUX = 6,
};

enum PUSH_STATUS : int32_t {
    PUSH_WAIT_INIT = 0,
    PUSH_TRY_ENABLE = 1,
    PUSH_ENABLED = 2,
    PUSH_STOPPED = 3,
};

#pragma pack(push, 1)
struct UsbDeviceEnablePushPayload {
    int32_t Version;
    uint8_t Platform;
};

struct UsbDeviceEnablePushPayload2 {
    int32_t Version;
    uint8_t Platform;
    uint8_t EndpointID;
};

struct UsbDeviceEnablePushReturnPayload {
    bool Enable;
    uint64_t LastRequestID;
    int32_t RequestOverlap;
    uint8_t Platform;
};
#pragma pack(pop)
static_assert(sizeof(UsbDeviceEnablePushPayload) == 5, "push offer v1 is 5 bytes");
static_assert(sizeof(UsbDeviceEnablePushPayload2) == 6, "push offer v2 is 6 bytes");
static_assert(sizeof(UsbDeviceEnablePushReturnPayload) == 14, "push answer is 14 bytes");
