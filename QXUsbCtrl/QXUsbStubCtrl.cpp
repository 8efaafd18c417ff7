// The library's exported functions over the USB-sharing core.
#include "QXUsbStubCtrl.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "hqshare/hqusbd/configmanager.h"
#include "hqshare/hqusbd/devicemanager.h"
#include "hqshare/hqusbd/eventmanager_linux.h"
#include "hqshare/hqusbd/globals.h"
#include "hqshare/hqusbd/msghandler.h"
#include "hqshare/hqusbd/network_server.h"

#ifdef HQUSBD_TEST_PLATFORM
#include "hqshare/hqusbd/usb_platform.h"
#endif

using namespace QXUsbStubCtrl;

namespace {

// Gives the host a flat C interface to the USB-sharing core, with one fixed connection ID standing
// for the host in binds, unbinds and messages. QxuscInit starts the core's managers and
// QxuscRelease stops them; the device calls between the two return an error while g_bInit is
// false. Device data is copied out of the core's list into the caller's array, one element at a
// time through this callback, while device messages and log lines come back through the callbacks
// given at start.
void fillDeviceInfo(void* element, void* arg) {
    const DEVICE* d = static_cast<const DEVICE*>(element);
    auto* cursor = static_cast<std::pair<DeviceInfo*, int>*>(arg);
    // The list is counted before it is walked, so a device added in between must not be written
    // past the end of the caller's array.
    if (cursor->second <= 0)
        return;
    DeviceInfo* info = cursor->first;
    info->VendorID = d->idVendor;
    info->ProductID = d->idProduct;
    std::memcpy(info->VendorName, d->vendor, sizeof(info->VendorName));
    std::memcpy(info->ProductName, d->product, sizeof(info->ProductName));
    std::memcpy(info->Descriptors, d->descriptors, sizeof(info->Descriptors));
    std::memcpy(info->Description, d->description, sizeof(info->Description));
    std::memcpy(info->Serial, d->serial, sizeof(info->Serial));
    info->StatusMask = d->state;
    info->Speed = d->speed;
    info->Port = d->parentHubPort;
    info->Address = d->address;
    // Four, four and eight hex digits make 16 characters plus the terminator. Vendor 0x046D,
    // product 0xC52B and address 0x00010002 give "046DC52B00010002".
    std::snprintf(info->HardwareID, sizeof(info->HardwareID), "%04X%04X%08X", d->idVendor,
                  d->idProduct, d->address);
    cursor->first++;
    cursor->second--;
}

}  // namespace

QXUSC_EXPORT RESULT QxuscInit(int max_binding_num, OnQxuscLog cb_log,
                              OnQxuscDeviceMsg cb_device_msg, void* cb_param) {
    // A second start is refused before anything is touched, so the running callbacks and binding
    // limit stay in force.
    if (g_bInit)
        return RESULT_ERROR_INIT_TWICE;
    g_nMaxBindingNum = max_binding_num;
    // Installed before the managers start, so that messages and log lines from their startup can
    // already reach the host.
    Globals_setCallbacks(cb_log, cb_device_msg, cb_param);
    platform.type = LINUX_DESKTOP;
    platform.supportsAutoProbe = false;
    platform.isNAS = false;
    platform.defaultServerName = "Linux Hub";
    platform.defaultAutoAttachToKernel = "1";
    platform.useAvahiServiceFile = false;
    platform.supportsBulkStreams = false;
    Config_constructor(nullptr, false);
    NetworkServer_init();
    Devicemanager_start();
    Msghandler_Constructor();
    Eventmanager_start();
    // Set last, so the other calls are refused until the managers have been started.
    g_bInit = true;
    return RESULT_OK;
}

QXUSC_EXPORT RESULT QxuscDeviceChanged() {
    if (!g_bInit)
        return RESULT_ERROR_NOT_INIT;
    Eventmanager_reenumerate();
    return RESULT_OK;
}

QXUSC_EXPORT RESULT QxuscGetDeviceList(DeviceInfo* device_info_list, int* count) {
    if (!g_bInit)
        return RESULT_ERROR_NOT_INIT;
    if (!count)
        return RESULT_ERROR_INVALID_PARAM;
    PLIST devices = Devicemanager_getDevices();
    int present = devices ? list_size(devices) : 0;
    // Without an array, or with one too small, only the number of devices is returned. With 5
    // devices and room for 3, count becomes 5, nothing is copied and the result is still
    // RESULT_OK, so the caller has to compare count and call again.
    if (!device_info_list || *count < present) {
        *count = present;
        return RESULT_OK;
    }
    if (devices) {
        std::pair<DeviceInfo*, int> cursor(device_info_list, *count);
        list_operation(devices, nullptr, fillDeviceInfo, nullptr, &cursor, HINT_MULTIPLE);
    }
    return RESULT_OK;
}

QXUSC_EXPORT RESULT QxuscAttach(uint32_t address) {
    if (!g_bInit)
        return RESULT_ERROR_NOT_INIT;
    if (Devicemanager_isBound(address))
        return RESULT_ERROR_BIND_TWICE;
    // The outcome of the bind isn't looked at here: RESULT_OK means the request was handed on, not
    // that the device is bound.
    Devicemanager_bind(kHostConnectionId, address);
    return RESULT_OK;
}

QXUSC_EXPORT RESULT QxuscDetach(uint32_t address) {
    if (!g_bInit)
        return RESULT_ERROR_NOT_INIT;
    Devicemanager_unbind(kHostConnectionId, address);
    return RESULT_OK;
}

QXUSC_EXPORT RESULT QxuscHandleDeviceMsg(MSG_HEADER* msg) {
    if (!g_bInit)
        return RESULT_ERROR_NOT_INIT;
    if (!msg)
        return RESULT_ERROR_INVALID_PARAM;
    Msghandler_handleMsg(kHostConnectionId, msg);
    return RESULT_OK;
}

QXUSC_EXPORT void QxuscRelease() {
    if (!g_bInit)
        return;
    // Bindings are released while the event and device managers still run, since the unbind goes
    // through the device manager.
    Devicemanager_unbindAllForConnection(kHostConnectionId);
    Eventmanager_stop();
    // A re-enumeration started by an un-ignore request adds devices: it must
    // end before the device manager drops its lists, or it adds to none.
    Globals_joinWorkers();
    Devicemanager_stop();
    Msghandler_Destructor();
    // Short-lived workers may still be delivering completions; the host
    // unloads the library right after this returns.
    Globals_joinWorkers();
    NetworkServer_shutdown();
    Config_destructor();
    g_bInit = false;
    // The callbacks are removed last, so that output from the shutdown steps above can still reach
    // the host.
    Globals_setCallbacks(nullptr, nullptr, nullptr);
}

QXUSC_EXPORT MAIN_STATE* main_getState() {
    return &g_mainState;
}

#ifdef HQUSBD_TEST_PLATFORM
// Has no g_bInit check, so a test can set its table before QxuscInit starts the managers.
QXUSC_EXPORT void QxuscTestSetPlatform(const USB_PLATFORM* table) {
    Platform_set(table);
}
#endif
