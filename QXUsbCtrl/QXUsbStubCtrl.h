#pragma once
// Exported interface of the USB sharing library libQXUsbStubCtrl. The USB
// service loads the library with dlopen and binds these functions by name.
// Everything that crosses the boundary is a packed little-endian record with
// a fixed layout, because the service and the library are built separately.
#include <cstddef>
#include <cstdint>

#define QXUSC_EXPORT extern "C" __attribute__((visibility("default")))

#pragma pack(push, 1)
// Header of every USB-sharing message; the payload follows directly.
struct MSG_HEADER {
    uint8_t type;
    uint32_t timeout;
    int32_t request;
    int32_t response;
    int32_t chain;
    uint64_t handler;
    uint32_t address;
    uint32_t size;
};
#pragma pack(pop)
static_assert(sizeof(MSG_HEADER) == 33, "MSG_HEADER is 33 bytes on the wire");

typedef void (*OnQxuscLog)(const char* text, void* param);
typedef void (*OnQxuscDeviceMsg)(MSG_HEADER* msg, void* param);

namespace QXUsbStubCtrl {

enum RESULT : int32_t {
    RESULT_OK = 0,
    RESULT_ERROR = -1,
    RESULT_ERROR_INVALID_PARAM = -2,
    RESULT_ERROR_NOT_INIT = -4,
    RESULT_ERROR_INIT_TWICE = -5,
    RESULT_ERROR_INIT = -6,
    RESULT_ERROR_BIND_TWICE = -7,
};

#pragma pack(push, 1)
struct DeviceInfo {
    uint16_t VendorID;
    uint16_t ProductID;
    char VendorName[64];
    char ProductName[64];
    uint8_t Descriptors[65553];
    char Description[64];
    char Serial[128];
    uint8_t StatusMask;
    int32_t Speed;
    uint8_t Port;
    uint32_t Address;
    char HardwareID[17];
};
#pragma pack(pop)
static_assert(sizeof(DeviceInfo) == 65904, "DeviceInfo layout is fixed");
static_assert(offsetof(DeviceInfo, Descriptors) == 132, "DeviceInfo layout is fixed");
static_assert(offsetof(DeviceInfo, StatusMask) == 65877, "DeviceInfo layout is fixed");
static_assert(offsetof(DeviceInfo, Address) == 65883, "DeviceInfo layout is fixed");
static_assert(offsetof(DeviceInfo, HardwareID) == 65887, "DeviceInfo layout is fixed");

}  // namespace QXUsbStubCtrl

// Process state record of the library; all zero and never set here.
struct MAIN_STATE {
    bool preferIPV6;
    bool consoleMode;
    char logFilePath[512];
    char passedInSerial[255];
    char passedInKernelVersion[128];
    void* logFile;
    char* devnodePath;
    int64_t installTime;
    bool isSystemService;
    bool quiet;
    bool noServiceDiscovery;
    char* configFilePath;
};

QXUSC_EXPORT QXUsbStubCtrl::RESULT QxuscInit(int max_binding_num, OnQxuscLog cb_log,
                                             OnQxuscDeviceMsg cb_device_msg, void* cb_param);
QXUSC_EXPORT QXUsbStubCtrl::RESULT QxuscDeviceChanged();
QXUSC_EXPORT QXUsbStubCtrl::RESULT QxuscGetDeviceList(QXUsbStubCtrl::DeviceInfo* device_info_list,
                                                      int* count);
QXUSC_EXPORT QXUsbStubCtrl::RESULT QxuscAttach(uint32_t address);
QXUSC_EXPORT QXUsbStubCtrl::RESULT QxuscDetach(uint32_t address);
QXUSC_EXPORT QXUsbStubCtrl::RESULT QxuscHandleDeviceMsg(MSG_HEADER* msg);
QXUSC_EXPORT void QxuscRelease();
QXUSC_EXPORT MAIN_STATE* main_getState();
