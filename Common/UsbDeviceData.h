#pragma once
// The device-data record of the USB service's DEVICE packets and the JSON
// command numbers, as both the service and the client program read them.
// Packed and little-endian; nothing here depends on the sharing library.
#include <cstdint>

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

#pragma pack(push, 1)
struct UsbDeviceData {
    uint16_t Version;
    uint16_t HardwareIDLen;  // with the terminating NUL
    int8_t DataType;
    uint32_t DataLen;

    // Only for a record whose header, id and payload lie in one checked
    // buffer: the id follows the header, the payload follows the id.
    const char* GetHardwareID() const { return reinterpret_cast<const char*>(this + 1); }
    uint8_t* GetPayloadData() { return reinterpret_cast<uint8_t*>(this + 1) + HardwareIDLen; }
};

struct UsbDeviceDetachPayload {
    uint16_t Reason;
    uint8_t Source;
};
#pragma pack(pop)
static_assert(sizeof(UsbDeviceData) == 9, "device-data header is 9 bytes");
static_assert(sizeof(UsbDeviceDetachPayload) == 3, "detach payload is 3 bytes");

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
