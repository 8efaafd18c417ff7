// The release table's uevent socket on the real kernel: it joins group 1
// with a port the kernel picks, and a datagram another local socket sends
// to that port is dropped, never handed to the monitor.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Wait.h"
#include "usb_platform.h"

namespace {

TEST(ReleaseNetlink, JoinsGroupOneAndDropsForgedEvents) {
    const USB_PLATFORM* table = Platform_linux();
    int fd = table->ueventOpen();
    if (fd < 0)
        GTEST_SKIP() << "no netlink uevent socket here: " << std::strerror(errno);
    struct sockaddr_nl own = {};
    socklen_t len = sizeof(own);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&own), &len), 0);
    EXPECT_EQ(own.nl_groups, 1u);
    EXPECT_NE(own.nl_pid, 0u);

    int forger = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(forger, 0);
    struct sockaddr_nl self = {};
    self.nl_family = AF_NETLINK;
    ASSERT_EQ(bind(forger, reinterpret_cast<struct sockaddr*>(&self), sizeof(self)), 0);
    const char forged[] = "remove@/devices/sim/usb1/1-1\0ACTION=remove\0DEVTYPE=usb_device";
    struct sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = own.nl_pid;
    ssize_t sent = sendto(forger, forged, sizeof(forged), 0,
                          reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
    if (sent < 0) {
        int err = errno;
        close(forger);
        table->ueventClose(fd);
        GTEST_SKIP() << "this kernel refuses user datagrams to the port: " << std::strerror(err);
    }
    // The forgery must first be seen queued on the socket (peeked, so
    // nothing is taken): a test that never got it would prove nothing.
    // Kernel events may arrive meanwhile; none the reader hands out is the
    // forgery.
    char buffer[512];
    bool forgeryQueued = false;
    for (int i = 0; i < 100 && !forgeryQueued; ++i) {
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, testsupport::kWaitLimitMs) <= 0)
            break;
        ssize_t peeked = recv(fd, buffer, sizeof(buffer), MSG_PEEK | MSG_DONTWAIT);
        forgeryQueued = peeked > 0 && std::memcmp(buffer, "remove@/devices/sim", 19) == 0;
        if (forgeryQueued)
            break;
        // A kernel event ahead of it: take it through the reader.
        ASSERT_GT(table->ueventRecv(fd, buffer, sizeof(buffer), MSG_DONTWAIT), 0);
    }
    ASSERT_TRUE(forgeryQueued) << "the forged datagram never reached the socket";
    for (int i = 0; i < 50; ++i) {
        ssize_t n = table->ueventRecv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) {
            EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
            break;
        }
        EXPECT_NE(std::memcmp(buffer, "remove@/devices/sim", 19), 0);
    }
    // Nothing is left behind: the forgery was taken and dropped.
    EXPECT_LT(recv(fd, buffer, sizeof(buffer), MSG_PEEK | MSG_DONTWAIT), 0);
    close(forger);
    EXPECT_EQ(table->ueventClose(fd), 0);
}

}  // namespace
