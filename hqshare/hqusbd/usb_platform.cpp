/*
 * Supplies the table of function pointers through which the transfer engine reaches the kernel,
 * and the path functions that prepend the table's roots. The wrappers leave errno as the failed
 * system call set it, because callers read it right after a failure. Code fetches the table with
 * Platform_get; only a build with HQUSBD_TEST_PLATFORM can exchange it.
 */
#include "usb_platform.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "globals.h"

namespace {

// No mode is passed on, so flags must not ask for O_CREAT.
int linuxOpen(const char* path, int flags) {
    return ::open(path, flags | O_CLOEXEC);
}
int linuxClose(int fd) {
    return ::close(fd);
}
// A plain dup would lose close-on-exec. The duplicate refers to the same open node, so a URB
// submitted on the original can be discarded through it.
int linuxDup(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}
int linuxIoctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}
int linuxPoll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    return ::poll(fds, count, timeoutMs);
}
int linuxFstat(int fd, struct stat* st) {
    return ::fstat(fd, st);
}
int linuxMknod(const char* path, mode_t mode, dev_t dev) {
    return ::mknod(path, mode, dev);
}
int linuxClock(struct timespec* now) {
    return ::clock_gettime(CLOCK_MONOTONIC, now);
}

// Kernel object events only: the socket joins multicast group 1 with a
// port id the kernel chooses, and keeps only datagrams whose sender is the
// kernel (port 0); anything a local process sends to it is dropped.
int linuxUeventOpen() {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return -1;
    struct sockaddr_nl addr = {};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;
    addr.nl_groups = 1;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        // close may overwrite errno; the caller gets bind's error with -2, while -1 stands for a
        // failed socket call.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -2;
    }
    return fd;
}

// A dropped datagram leads straight to the next read, so with MSG_DONTWAIT in flags the loop ends
// with -1 and EAGAIN once the queue is empty.
ssize_t linuxUeventRecv(int fd, void* buffer, size_t length, int flags) {
    for (;;) {
        // Set up afresh on each round because recvmsg overwrites the name length, which the sender
        // check depends on.
        struct sockaddr_nl from = {};
        struct iovec iov = {buffer, length};
        struct msghdr msg = {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = ::recvmsg(fd, &msg, flags);
        if (n < 0)
            return n;
        if (msg.msg_namelen >= sizeof(from) && from.nl_family == AF_NETLINK && from.nl_pid == 0)
            return n;
        Globals_syslog(LOG_LEVEL_DEBUG, "Dropped a uevent datagram from port %u",
                       static_cast<unsigned>(from.nl_pid));
    }
}

// Nodes the library makes live in a folder of their own that only the
// service's user may enter, never beside the executable.
const USB_PLATFORM kLinux = {
    "",         "",        "",         "/run/QXUsb",    linuxOpen,       linuxClose, linuxDup,
    linuxIoctl, linuxPoll, linuxMknod, linuxUeventOpen, linuxUeventRecv, linuxClose, linuxFstat,
    linuxClock, kUsbfsRealTimings, 5000,
};

#ifdef HQUSBD_TEST_PLATFORM
const USB_PLATFORM* g_platform = &kLinux;
#else
const USB_PLATFORM* const g_platform = &kLinux;
#endif

// False also when the text is cut: root "/tmp/t" and path "/sys/bus" make 14 characters, so size
// must be at least 15. A null root or path counts as empty.
bool joinRoot(char* out, size_t size, const char* root, const char* path) {
    int n = std::snprintf(out, size, "%s%s", root ? root : "", path ? path : "");
    return n >= 0 && static_cast<size_t>(n) < size;
}

}  // namespace

const USB_PLATFORM* Platform_get() {
    return g_platform;
}
const USB_PLATFORM* Platform_linux() {
    return &kLinux;
}

#ifdef HQUSBD_TEST_PLATFORM
// Keeps only the pointer, so the table must stay alive as long as it is in force.
void Platform_set(const USB_PLATFORM* platform) {
    g_platform = platform ? platform : &kLinux;
}
#endif

bool Platform_sysPath(char* out, size_t size, const char* path) {
    return joinRoot(out, size, g_platform->sysRoot, path);
}
bool Platform_devPath(char* out, size_t size, const char* path) {
    return joinRoot(out, size, g_platform->devRoot, path);
}
bool Platform_procPath(char* out, size_t size, const char* path) {
    return joinRoot(out, size, g_platform->procRoot, path);
}
