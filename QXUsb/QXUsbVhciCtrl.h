#pragma once
// What the service uses of the outside virtual-host-controller library
// libQXUsbVhciCtrl: five functions looked up by name and three callbacks.
// The service only tests results for 0.
#include <cstdint>

#include "QXUsbCtrl/QXUsbStubCtrl.h"

namespace QXUsbVhciCtrl {

enum RESULT : int32_t {
    RESULT_OK = 0,
    RESULT_ERROR = -1,
    RESULT_ERROR_INVALID_PARAM = -2,
    RESULT_ERROR_NOT_INIT = -3,
    RESULT_ERROR_INIT_TWICE = -4,
    RESULT_ERROR_INIT = -6,
    RESULT_ERROR_BIND_TWICE = -7,
};

}  // namespace QXUsbVhciCtrl

typedef void (*OnQxuvcLog)(const char* text, const void* param);
typedef void (*OnQxuvcDeviceMsg)(const void* msg, const void* param);
typedef void (*OnQxuvcEvent)(unsigned int event, const void* param);

typedef QXUsbVhciCtrl::RESULT (*QxuvcInitFn)(OnQxuvcLog, OnQxuvcDeviceMsg, OnQxuvcEvent,
                                             const void* param);
typedef QXUsbVhciCtrl::RESULT (*QxuvcAttachFn)(unsigned address);
typedef QXUsbVhciCtrl::RESULT (*QxuvcDetachFn)(unsigned address);
typedef QXUsbVhciCtrl::RESULT (*QxuvcHandleDeviceMsgFn)(MSG_HEADER* msg);
typedef void (*QxuvcReleaseFn)();
