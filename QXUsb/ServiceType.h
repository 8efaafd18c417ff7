#pragma once
// The service's mode, chosen on the command line and fixed for the process.
#include <cstdint>

enum USB_SERVICE_TYPE : uint8_t {
    USB_SERVICE_TYPE_UNKNOWN = 0,
    USB_SERVICE_TYPE_VHCI = 1,
    USB_SERVICE_TYPE_STUB = 2,
};

extern USB_SERVICE_TYPE g_ServiceType;

// Suffix of the log and dump file names: "Vhci" for vhci mode, else "Stub".
const char* ServiceTypeFileSuffix(USB_SERVICE_TYPE type);
