#pragma once
// Exported interface of the USB sharing library libQXUsbStubCtrl. The USB
// service loads the library with dlopen and binds these functions by name.
// Everything that crosses the boundary is a packed little-endian record with
// a fixed layout, because the service and the library are built separately.
#include <cstddef>
#include <cstdint>

#include "Common/UsbShareRecords.h"

#define QXUSC_EXPORT extern "C" __attribute__((visibility("default")))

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
