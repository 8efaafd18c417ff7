#pragma once
// The one door between the USB-sharing core and the kernel: usbfs device
// nodes, node creation, the netlink uevent socket and the clock of the
// control transfers' deadlines go through these function pointers; sysfs,
// /dev and /proc paths are put below the roots. The release library fixes
// the table to the real calls and empty roots.
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

// Waits of the transfer engine, in milliseconds.
struct USBFS_TIMINGS {
    int controlTimeoutMs;    // 0: the "ControlTimeout" setting (seconds)
    int reapPollMs;          // the reaper's poll; it notices a stop this fast
    int unresponsiveMs;      // the completion worker's wait for earlier chunks
    int removeFirstWaitMs;   // removal: first wait for discarded URBs
    int removeSecondWaitMs;  // removal: second wait
};

// The waits of the real table.
constexpr USBFS_TIMINGS kUsbfsRealTimings = {0, 1000, 2000, 100, 250};

struct USB_PLATFORM {
    const char* sysRoot;   // prefix of "/sys/..."
    const char* devRoot;   // prefix of "/dev/..."
    const char* procRoot;  // prefix of "/proc/..."
    const char* nodeDir;   // private folder for the nodes the library makes
    int (*nodeOpen)(const char* path, int flags);
    int (*nodeClose)(int fd);
    int (*nodeDup)(int fd);
    int (*nodeIoctl)(int fd, unsigned long request, void* arg);
    int (*nodePoll)(struct pollfd* fds, nfds_t count, int timeoutMs);
    int (*nodeMknod)(const char* path, mode_t mode, dev_t dev);
    int (*ueventOpen)();
    ssize_t (*ueventRecv)(int fd, void* buffer, size_t length, int flags);
    int (*ueventClose)(int fd);
    // What an open node really is (made nodes are used only when this
    // shows a character device of the expected number).
    int (*nodeFstat)(int fd, struct stat* st);
    // The monotonic clock that control transfers' deadlines are kept on.
    int (*clockMonotonic)(struct timespec* now);
    // Read unlocked by the reapers: fixed while devices are bound.
    USBFS_TIMINGS timings;
    // The pause between switching a port off and on again for the
    // "power_cycle_port" command (the real table: 5 s).
    int powerCycleDelayMs;
};

// The table in force.
const USB_PLATFORM* Platform_get();

#ifdef HQUSBD_TEST_PLATFORM
// Test variant only: swaps the table (null restores the real one). Must not
// be called while the library is initialised.
void Platform_set(const USB_PLATFORM* platform);
#endif

// The real table.
const USB_PLATFORM* Platform_linux();

// Root-prefixed paths: out receives root + path; false when it does not fit.
bool Platform_sysPath(char* out, size_t size, const char* path);
bool Platform_devPath(char* out, size_t size, const char* path);
bool Platform_procPath(char* out, size_t size, const char* path);
