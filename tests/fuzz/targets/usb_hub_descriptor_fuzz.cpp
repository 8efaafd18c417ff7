// The descriptors a hub returns as the USB sharing library reads them for
// port power: the device and hub descriptors (port count and switching
// mode), and the BOS descriptor walked for the container id that pairs the
// two halves of a USB 3 hub. The input is what the hub answers: a kernel
// that, like the real one, never returns more than the request's length.
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devicemanager_linux.h"
#include "usb_platform.h"

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;

// The first input byte picks the answer to GET_DESCRIPTOR(device) (the
// bcdUSB that decides which hub descriptor is asked for); the rest answers
// every other request.
int Ioctl(int, unsigned long request, void* arg) {
    if (request != USBDEVFS_CONTROL) {
        errno = ENOTTY;
        return -1;
    }
    auto* ct = static_cast<struct usbdevfs_ctrltransfer*>(arg);
    if (ct->wValue == 0x0100) {
        uint8_t device[18] = {18, 1, 0, 2, 9};
        device[3] = g_size > 0 && (g_data[0] & 1) ? 3 : 2;
        const size_t n = std::min<size_t>(ct->wLength, sizeof(device));
        std::memcpy(ct->data, device, n);
        return static_cast<int>(n);
    }
    const uint8_t* answer = g_size > 1 ? g_data + 1 : nullptr;
    const size_t n = std::min<size_t>(ct->wLength, g_size > 1 ? g_size - 1 : 0);
    if (n > 0)
        std::memcpy(ct->data, answer, n);
    return static_cast<int>(n);
}

int Fail() {
    errno = ENOENT;
    return -1;
}
int Open(const char*, int) {
    return Fail();
}
int Close(int) {
    return 0;
}
int Dup(int) {
    return Fail();
}
int Poll(struct pollfd*, nfds_t, int) {
    return 0;
}
int Mknod(const char*, mode_t, dev_t) {
    return Fail();
}
int UeventOpen() {
    return Fail();
}
ssize_t UeventRecv(int, void*, size_t, int) {
    return Fail();
}
int Fstat(int, struct stat*) {
    return Fail();
}
int Clock(struct timespec* now) {
    return clock_gettime(CLOCK_MONOTONIC, now);
}

const USB_PLATFORM kTable = {"/nonexistent", "/nonexistent", "/nonexistent", "/nonexistent",
                             Open,           Close,          Dup,            Ioctl,
                             Poll,           Mknod,          UeventOpen,     UeventRecv,
                             Close,          Fstat,          Clock,          kUsbfsRealTimings,
                             0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = [] {
        Platform_set(&kTable);
        return true;
    }();
    (void)installed;
    // A copy of exactly the input's size, so a read past the answer shows.
    uint8_t* copy = new uint8_t[size ? size : 1];
    if (size)
        std::memcpy(copy, data, size);
    g_data = copy;
    g_size = size;
    uint8_t ports = 0;
    char ppps = 0;
    if (getNumPortsPPPS(3, &ports, &ppps) && (ppps & ~3))
        __builtin_trap();
    uint8_t containerId[16];
    getHubContainerId(3, containerId);
    delete[] copy;
    return 0;
}
