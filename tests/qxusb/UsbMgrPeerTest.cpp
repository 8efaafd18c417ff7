// Who may connect: the owner of a loopback TCP peer read from the kernel's
// table, and local peers of another user refused unless they are the
// installed client program.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "PeerCheck.h"
#include "TestSupport.h"
#include "UsbMgrTestSupport.h"

using namespace usbtest;

namespace {

constexpr uid_t kNobody = 65534;

TEST(UsbMgrPeerTest, TcpOwnerFromTheKernelTable) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 1 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        "
        "0 2 1 0000000000000000 20 4 30 10 -1\n"
        "   2: 0100007F:C351 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 garbage\n"
        "   3: broken line\n";
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    uid_t uid = 0;
    EXPECT_TRUE(peercheck::FindTcpOwnerUid(table, loopback, 0xC350, loopback, 0x1F90, &uid));
    EXPECT_EQ(1000u, uid);
    EXPECT_FALSE(peercheck::FindTcpOwnerUid(table, loopback, 0xC351, loopback, 0x1F90, &uid));
    EXPECT_FALSE(peercheck::FindTcpOwnerUid(table, loopback, 0xC352, loopback, 0x1F90, &uid));
    EXPECT_FALSE(peercheck::FindTcpOwnerUid("", loopback, 0xC350, loopback, 0x1F90, &uid));
}

TEST(UsbMgrPeerTest, LoopbackTcpClientOfThisUserIsServed) {
    qxtest::CapturedLog log;
    CUsbMgr mgr(USB_SERVICE_TYPE_UNKNOWN, "/nonexistent");
    SocketServer server(&mgr, &mgr);
    const uint16_t port = qxtest::FreePort();
    ASSERT_TRUE(server.StartIPv4("127.0.0.1", std::to_string(port)));
    const int fd = qxtest::ConnectLoopback(port);
    ASSERT_NE(-1, fd);
    ASSERT_TRUE(log.WaitFor("Connection started"));
    const std::string ping = "{\"cmd\":1}";
    ASSERT_TRUE(qxtest::WriteAll(fd, qxtest::Header(2, uint32_t(ping.size() + 1))));
    ASSERT_TRUE(qxtest::WriteAll(fd, ping.c_str(), ping.size() + 1));
    uint8_t header[5];
    EXPECT_TRUE(qxtest::ReadExact(fd, header, 5));
    EXPECT_FALSE(log.Contains("refused connection"));
    close(fd);
}

// Two clients one after the other: only the end of the active one releases
// the devices, and a replaced client's devices go when the new one arrives.
TEST_F(StubBase, OnlyTheActiveClientsEndReleasesTheDevices) {
    ListOne();
    h.SendRecord(Raw(Msg(25, kAddress)));
    Ping();
    ASSERT_TRUE(Detached().empty());

    // Client B replaces client A: A's device is released at once, before B
    // can bind anything.
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    SocketConnection second;
    ASSERT_TRUE(second.Accept(&h.mgr(), fds[1], false, 0, 0));
    h.mgr().OnAccept(&second);
    EXPECT_EQ(std::vector<uint32_t>{kAddress}, Detached());

    // B binds the device; then A's connection ends (its read thread saw the
    // stop), and a stray connection that never was active ends too: B keeps
    // its device.
    const Bytes bind = Raw(Msg(25, kAddress));
    ASSERT_TRUE(qxtest::WriteAll(fds[0], qxtest::Header(3, uint32_t(bind.size()))));
    ASSERT_TRUE(qxtest::WriteAll(fds[0], bind));
    ASSERT_TRUE(log.WaitFor("recv device data, bind " + Id()));
    // Disconnect joins A's read thread and the stray end is reported here,
    // so whatever either end does has been done when they return.
    h.Disconnect();
    SocketConnection stray;
    h.mgr().OnError(&stray, -1);
    EXPECT_EQ(std::vector<uint32_t>{kAddress}, Detached());

    // B's own end releases it: it still held the device.
    close(fds[0]);
    EXPECT_TRUE(testsupport::WaitFor([&] { return Detached().size() >= 2; }));
    EXPECT_EQ((std::vector<uint32_t>{kAddress, kAddress}), Detached());
}

// Runs the peer client as another user; returns its exit status.
int RunAs(uid_t uid, const std::string& program, const std::string& socket_name) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(120);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(program.c_str(), program.c_str(), socket_name.c_str(), static_cast<char*>(nullptr));
        _exit(121);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder the other user may enter, made before the service, which takes
// the client program's path in it.
struct PeerFolder {
    testsupport::TempDir temp;
    std::string client = temp / "app/corvantis-teamline";
};

class UsbMgrPeerUserTest : public PeerFolder, public StubBase {
protected:
    UsbMgrPeerUserTest() : StubBase(UsbMgrOptions{client, {}}) {}
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run a client as another user";
        StubBase::SetUp();
        // A folder the other user may enter, holding the client program.
        std::filesystem::permissions(temp.path(), std::filesystem::perms(0755));
        std::filesystem::create_directories(temp / "app/lib/QXUsb");
        chmod((temp / "app").c_str(), 0755);
        std::filesystem::copy_file(FakeDir() + "/fakestub_peer_client", client);
        chmod(client.c_str(), 0755);
        other = temp / "other-client";
        std::filesystem::copy_file(FakeDir() + "/fakestub_peer_client", other);
        chmod(other.c_str(), 0755);
    }
    std::string other;
};

TEST_F(UsbMgrPeerUserTest, AnotherUserIsRefusedAndTheActiveClientKeepsItsDevices) {
    ListOne();
    h.SendRecord(Raw(Msg(25, kAddress)));
    Ping();
    SocketServer server(&h.mgr(), &h.mgr());
    const std::string name = qxtest::UniqueName("peer");
    ASSERT_TRUE(server.StartUnix(name));
    EXPECT_EQ(2, RunAs(kNobody, other, name));
    EXPECT_TRUE(log.WaitFor("[UsbMgr] [STUB] refused connection, uid 65534, pid "));
    EXPECT_TRUE(Detached().empty());
    EXPECT_TRUE(ListedAttached(Id()));
    Ping();
    // The installed client program is refused too while another user's
    // client is active.
    EXPECT_EQ(2, RunAs(kNobody, client, name));
}

TEST_F(UsbMgrPeerUserTest, InstalledClientProgramIsAcceptedForAnyUser) {
    h.Disconnect();
    ASSERT_TRUE(log.WaitFor("Connection closed"));
    SocketServer server(&h.mgr(), &h.mgr());
    const std::string name = qxtest::UniqueName("peer");
    ASSERT_TRUE(server.StartUnix(name));
    EXPECT_EQ(0, RunAs(kNobody, client, name));
    EXPECT_EQ(2, RunAs(kNobody, other, name));
}

}  // namespace
