/*
 * Fixes the byte layout of USB-sharing messages so that a record can be copied to or from a buffer
 * as it stands. A one-byte type code names the message, and the message structs put a shared
 * 33-byte header ahead of their payload. Packing removes padding, the static asserts stop the
 * build if a checked size or offset moves, and the closing constants give payload lengths without
 * the header.
 */
#pragma once
// USB-sharing message types and payload layouts. All records are packed and
// little-endian; offsets count from the first byte of the header.
#include <cstddef>
#include <cstdint>

#include "Common/UsbShareRecords.h"

// The numbers are wire values, so existing ones must not be renumbered; 43, 44 and 58 have no name
// here. An ACK is not reliably its request plus one: MSG_SERVER_LOGOUT is 2 and its ACK 17, while
// MSG_ISO_TRANSFER_URB_V2 is 77 and its ACK 76.
enum MSG_TYPE : uint8_t {
    MSG_SERVER_LOGIN = 0,
    MSG_SERVER_LOGIN_ACK = 1,
    MSG_SERVER_LOGOUT = 2,
    MSG_HUB_LOGIN = 3,
    MSG_HUB_LOGIN_ACK = 4,
    MSG_HUB_LOGOUT = 5,
    MSG_HUB_LOGOUT_ACK = 6,
    MSG_DEVICE_UNBIND_ACK = 7,
    MSG_DEVICE_REMOVE = 8,
    MSG_DEVICE_ENUM = 9,
    MSG_SERVER_PING = 10,
    MSG_SERVER_PING_ACK = 11,
    MSG_CLIENT_PING = 12,
    MSG_URB_CTRLTRANSFER = 13,
    MSG_URB_CTRLTRANSFER_ACK = 14,
    MSG_CLIENT_PING_ACK = 15,
    MSG_DEVICE_INFO = 16,
    MSG_SERVER_LOGOUT_ACK = 17,
    MSG_BI_SUBMIT_URB = 18,
    MSG_BI_SUBMIT_URB_ACK = 19,
    MSG_GET_PORT_STATUS = 20,
    MSG_GET_PORT_STATUS_ACK = 21,
    MSG_RESET_PORT = 22,
    MSG_RESET_PORT_ACK = 23,
    MSG_SERVER_MESSAGE = 24,
    MSG_DEVICE_BIND = 25,
    MSG_CLEAR_HALT = 26,
    MSG_CLEAR_HALT_ACK = 27,
    MSG_RESET_EP = 28,
    MSG_RESET_EP_ACK = 29,
    MSG_ABORT_EP = 30,
    MSG_ABORT_EP_ACK = 31,
    MSG_RESET_EP_CLEAR_HALT_ACK = 32,
    MSG_GET_CURRENT_FRAME_NUMBER = 33,
    MSG_GET_CURRENT_FRAME_NUMBER_ACK = 34,
    MSG_DEVICE_UNBIND = 35,
    MSG_ISO_TRANSFER_URB = 36,
    MSG_ISO_TRANSFER_URB_ACK = 37,
    MSG_INTERNAL = 38,
    MSG_DEVICE_BIND_ACK = 39,
    MSG_RENAME_SERVER = 40,
    MSG_SERVER_CONFIG_CHANGE = 41,
    MSG_SET_DEVICE_NICKNAME = 42,
    MSG_CLIENT_MESSAGE = 45,
    MSG_SET_DEBUG_LEVEL = 46,
    MSG_SET_CUSTOM_DEVICE_EVENT = 47,
    MSG_POWER_PORT = 48,
    MSG_POWER_PORT_ACK = 49,
    MSG_RESET_EP_CLEAR_HALT = 50,
    MSG_RESET_PORT_WITH_SELECT = 51,
    MSG_DRIVER_COMMAND = 52,
    MSG_ADDRESS_ASSIGNED = 53,
    MSG_SERVER_ADMIN_REQUEST = 54,
    MSG_SERVER_ADMIN_REQUEST_ACK = 55,
    MSG_REMOTE_EXEC_REQUEST = 56,
    MSG_REMOTE_EXEC_RESPONSE = 57,
    MSG_HUB_REQUEST = 59,
    MSG_HUB_REQUEST_ACK = 60,
    MSG_IGNORE_DEVICE_REQUEST = 61,
    MSG_ADD_REVERSE_CLIENT = 62,
    MSG_REMOVE_REVERSE_CLIENT = 63,
    MSG_LIST_REVERSE_CLIENTS = 64,
    MSG_LIST_REVERSE_CLIENTS_ACK = 65,
    MSG_SET_DEVICE_PASSWORD = 66,
    MSG_SET_DEVICE_PASSWORD_ACK = 67,
    MSG_SERVER_COMMAND = 68,
    MSG_SET_ADMIN_PASSWORD = 69,
    MSG_ALLOCATE_STREAMS = 70,
    MSG_ALLOCATE_STREAMS_ACK = 71,
    MSG_FREE_STREAMS = 72,
    MSG_FREE_STREAMS_ACK = 73,
    MSG_BULK_STREAM_SUBMIT = 74,
    MSG_TALVENOX_TOGGLE = 75,
    MSG_ISO_TRANSFER_URB_V2_ACK = 76,
    MSG_ISO_TRANSFER_URB_V2 = 77,
    MSG_LIST_IGNORED_DEVICES = 78,
    MSG_LIST_IGNORED_DEVICES_ACK = 79,
    MSG_UNIGNORE_DEVICE_REQUEST = 80,
    MSG_GET_TIME_IN_USE = 81,
    MSG_GET_TIME_IN_USE_ACK = 82,
    MSG_CLAIM_PORT = 83,
    MSG_RELEASE_PORT = 84,
};

constexpr size_t kDescriptorsSize = 65553;

#pragma pack(push, 1)
struct ISO_PACKET_DESCRIPTOR {
    uint32_t length;
    uint32_t actual_length;
    int32_t status;
};

// The text fields have fixed widths and the type guarantees no terminating zero, so reads should
// be bounded by the array size.
struct DEVICE_INFO_MSG {
    MSG_HEADER header;
    uint16_t idVendor;
    uint16_t idProduct;
    char vendor[64];
    char product[64];
    uint32_t address;
    uint8_t state;
    uint8_t boundConnectionuuid[16];
    uint32_t boundConnectionIp;
    char nickname[64];
    uint8_t numConfigurations;
    uint8_t numInterfacesInFirstConfiguration;
    uint8_t firstInterfaceClass;
    uint8_t firstInterfaceSubClass;
    uint8_t firstInterfaceProtocol;
    char clientId[64];
    uint8_t boundConnectionIp6[16];
    char deviceSerial[128];
    char boundHostname[64];
    uint8_t hideClientInfo;
    // Counts toward the 539 payload bytes; a new field has to take its space from here to keep the
    // record's size.
    uint8_t reserved[40];
};

// Packing leaves fields unaligned: connectionId sits at the odd offset 65713 and originalAddress
// at 65715. Copy such values out rather than taking plain pointers to them.
struct DEVICE_BIND_ACK_MSG {
    MSG_HEADER header;
    int32_t result;
    uint8_t speed;
    uint8_t descriptors[kDescriptorsSize];
    char description[122];
    uint16_t connectionId;
    uint32_t originalAddress;
    char serial[128];
    char serverSerial[64];
};

struct DEVICE_UNBIND_ACK_MSG {
    MSG_HEADER header;
    int32_t result;
};

struct SERVER_CONFIG_MSG {
    MSG_HEADER header;
    char serverName[128];
    uint8_t reserved[64];
};
#pragma pack(pop)

// The asserts cover total sizes and selected offsets only. Swapping two neighbours of equal size,
// such as vendor and product, would still compile but change the wire format.
static_assert(sizeof(ISO_PACKET_DESCRIPTOR) == 12, "wire layout");
static_assert(sizeof(DEVICE_INFO_MSG) == 33 + 539, "wire layout");
// 33 header bytes + 2 + 2 for the ids + 64 + 64 for the names + 4 for the address = 169.
static_assert(offsetof(DEVICE_INFO_MSG, state) == 169, "wire layout");
static_assert(offsetof(DEVICE_INFO_MSG, numConfigurations) == 254, "wire layout");
static_assert(offsetof(DEVICE_INFO_MSG, deviceSerial) == 339, "wire layout");
static_assert(offsetof(DEVICE_INFO_MSG, hideClientInfo) == 531, "wire layout");
static_assert(sizeof(DEVICE_BIND_ACK_MSG) == 33 + 65878, "wire layout");
static_assert(offsetof(DEVICE_BIND_ACK_MSG, description) == 65591, "wire layout");
static_assert(offsetof(DEVICE_BIND_ACK_MSG, serial) == 65719, "wire layout");
static_assert(offsetof(DEVICE_BIND_ACK_MSG, serverSerial) == 65847, "wire layout");
static_assert(sizeof(DEVICE_UNBIND_ACK_MSG) == 37, "wire layout");
static_assert(sizeof(SERVER_CONFIG_MSG) == 33 + 192, "wire layout");

// Payload sizes of the messages the library builds.
constexpr uint32_t kDeviceInfoPayloadSize = 539;
// 4 + 1 + 65553 + 122 + 2 + 4 + 128 + 64 = 65878, which is above 65535, so this length does not
// fit in 16 bits.
constexpr uint32_t kBindAckPayloadSize = 65878;
constexpr uint32_t kUnbindAckPayloadSize = 4;
// These literals are not derived from the structs, so a layout change must update both the assert
// and the constant; here 128 + 64 = 192.
constexpr uint32_t kServerConfigPayloadSize = 192;
