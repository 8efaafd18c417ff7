#pragma once
// Wire records and numbers of the USB service: the device-data record that
// travels between a stub-mode and a vhci-mode service, its control payloads,
// the JSON command numbers and results, and the USB-sharing message types the
// service looks at. All records are packed and little-endian.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QXUsbStubCtrl.h"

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

enum DEVICE_DATA_TYPE : int8_t {
    DEVICE_DATA_TYPE_UNKNOWN = 0,
    DEVICE_DATA_TYPE_RETURN = 0,
    DEVICE_DATA_TYPE_ATTACH = 1,
    DEVICE_DATA_TYPE_DETACH = 2,
    DEVICE_DATA_TYPE_ENABLE_PUSH = 3,
    DEVICE_DATA_TYPE_RAW_DATA = 16,
    DEVICE_DATA_TYPE_RAW_PUSH_DATA = 17,
    DEVICE_DATA_TYPE_RETURN_ATTACH = -1,
    DEVICE_DATA_TYPE_RETURN_ENABLE_PUSH = -3,
};

const char* DeviceDataTypeName(int type);

enum DEVICE_DETACH_REASON : uint16_t {
    DEVICE_DETACH_REASON_CLOSED = 0,
    DEVICE_DETACH_REASON_NOT_FOUND = 1,
    DEVICE_DETACH_REASON_INIT_FAILED = 2,
    DEVICE_DETACH_REASON_TOO_MANY = 3,
    DEVICE_DETACH_REASON_OPENED = 4,
    DEVICE_DETACH_REASON_NOT_SUPPORT = 5,
    DEVICE_DETACH_REASON_INVALID_DATA = 6,
    DEVICE_DETACH_REASON_VERSION_MISMATCH = 7,
};

enum DEVICE_DETACH_SOURCE : uint8_t {
    DEVICE_DETACH_SOURCE_UNKNOWN = 0,
    DEVICE_DETACH_SOURCE_USER = 1,
    DEVICE_DETACH_SOURCE_OTHER = 2,
};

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
struct UsbDeviceData {
    uint16_t Version;
    uint16_t HardwareIDLen;  // with the terminating NUL
    int8_t DataType;
    uint32_t DataLen;

    const char* GetHardwareID() const { return reinterpret_cast<const char*>(this + 1); }
    uint8_t* GetPayloadData() { return reinterpret_cast<uint8_t*>(this + 1) + HardwareIDLen; }
};

struct UsbDeviceDetachPayload {
    uint16_t Reason;
    uint8_t Source;
};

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
static_assert(sizeof(UsbDeviceData) == 9, "device-data header is 9 bytes");
static_assert(sizeof(UsbDeviceDetachPayload) == 3, "detach payload is 3 bytes");
static_assert(sizeof(UsbDeviceEnablePushPayload) == 5, "push offer v1 is 5 bytes");
static_assert(sizeof(UsbDeviceEnablePushPayload2) == 6, "push offer v2 is 6 bytes");
static_assert(sizeof(UsbDeviceEnablePushReturnPayload) == 14, "push answer is 14 bytes");

constexpr uint16_t kDeviceDataVersion = 2;

enum JSON_CMD_TYPE : int32_t {
    JSON_CMD_TYPE_UNKNOWN = 0,
    JSON_CMD_TYPE_PING = 1,
    JSON_CMD_TYPE_INIT = 2,
    JSON_CMD_TYPE_GET_TYPE = 3,
    JSON_CMD_TYPE_LIST = 256,
    JSON_CMD_TYPE_STUB_DETACH = 257,
    JSON_CMD_TYPE_VHCI_ATTACH = 512,
    JSON_CMD_TYPE_VHCI_DETACH = 513,
    JSON_CMD_TYPE_RETURN_PING = -1,
    JSON_CMD_TYPE_RETURN_INIT = -2,
    JSON_CMD_TYPE_RETURN_GET_TYPE = -3,
    JSON_CMD_TYPE_RETURN_LIST = -256,
    JSON_CMD_TYPE_RETURN_STUB_DETACH = -257,
    JSON_CMD_TYPE_RETURN_VHCI_ATTACH = -512,
    JSON_CMD_TYPE_RETURN_VHCI_DETACH = -513,
};

enum JSON_CMD_RESULT : int32_t {
    JSON_CMD_RESULT_SUCCESS_INITED = 2,
    JSON_CMD_RESULT_SUCCESS_ATTACHED = 1,
    JSON_CMD_RESULT_SUCCESS = 0,
    JSON_CMD_RESULT_ERROR = -1,
    JSON_CMD_RESULT_ERROR_TOO_MANY_VHCI = -2,
    JSON_CMD_RESULT_ERROR_TOO_MANY_STUB = -3,
    JSON_CMD_RESULT_ERROR_TIMEOUT = -4,
    JSON_CMD_RESULT_ERROR_OPENED = -5,
    JSON_CMD_RESULT_ERROR_NOT_SUPPORT = -6,
    JSON_CMD_RESULT_ERROR_NEED_REBOOT = -7,
};

// Little-endian field access inside a message buffer.
inline uint32_t ReadLe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void WriteLe32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
