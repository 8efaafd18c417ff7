// One datagram of the kernel's uevent socket as the USB sharing library's
// listener receives it: the "add@"/"remove@" header read into a device
// path, then what the listener does with an accepted path (address, parent
// port, device test), and the "KEY=value" values of the message body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devicemanager_linux.h"
#include "eventmanager_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the datagram, in its own allocation, so any read past its end
    // is caught (the socket gives no terminating NUL).
    std::vector<char> datagram(data, data + size);
    UEVENT_INFO info;
    std::memset(&info, 0x5a, sizeof(info));
    const bool accepted = Eventmanager_parseKernelEvent(
        datagram.empty() ? nullptr : datagram.data(), datagram.size(), &info);
    if (accepted) {
        const size_t len = strnlen(info.devPath, sizeof(info.devPath));
        if (len == 0 || len == sizeof(info.devPath) || info.devPath[0] != '/')
            __builtin_trap();
        (void)Eventmanager_calcAddress(info.devPath);
        (void)Eventmanager_portFromPath(info.devPath);
        (void)Eventmanager_isDevice(info.devPath);
    }
    // The body's NUL-separated values, read the way the sysfs file's lines
    // are (one line at a time).
    std::vector<char> body(datagram);
    for (char& c : body) {
        if (c == '\0')
            c = '\n';
    }
    body.push_back('\0');
    for (const char* key : {"ACTION", "DEVPATH", "SUBSYSTEM", "DEVTYPE", "PRODUCT", "TYPE",
                            "BUSNUM", "DEVNUM", "DEVNAME", "MAJOR", "MINOR"}) {
        char* value = getUeventValue(body.data(), key);
        if (value && std::strlen(value) > 127)
            __builtin_trap();
        std::free(value);
    }
    return 0;
}
