// SocketServer with the service core as owner of the server and of its
// connections, against raw clients.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "Common/SocketConnection/SocketServer.h"
#include "QxUsbTestSupport.h"
#include "UsbMgr.h"
#include "Wait.h"

using namespace qxtest;

namespace {

// Sends a HELLO with the given connection type and expects the core's bare
// HELLO answer.
void ExpectHelloAnswer(int fd) {
    ASSERT_TRUE(WriteAll(fd, Header(PACKET_TYPE_HELLO, 0xDEADBEEF)));
    uint8_t answer[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_TRUE(ReadExact(fd, answer, 5));
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 0}), std::vector<uint8_t>(answer, answer + 5));
    // Nothing after the 5 bytes: the next packet answers a ping sent now.
    const std::string ping = "{\"cmd\":1}";
    ASSERT_TRUE(WriteAll(fd, Header(PACKET_TYPE_CMD, uint32_t(ping.size() + 1))));
    ASSERT_TRUE(WriteAll(fd, ping.c_str(), ping.size() + 1));
    uint8_t next[5];
    ASSERT_TRUE(ReadExact(fd, next, 5));
    EXPECT_EQ(PACKET_TYPE_CMD, next[0]) << "nothing after the 5 bytes";
    uint32_t length = 0;
    std::memcpy(&length, next + 1, 4);
    std::vector<char> text(length);
    ASSERT_TRUE(length == 0 || ReadExact(fd, text.data(), length));
}

// Open server ends of connections to the listener of this abstract name:
// the system lists each accepted socket under its listener's name (flags
// 00010000 mark the listener itself). A connection's descriptor is closed
// when the server deletes it, and not before.
size_t ServerEnds(const std::string& name) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    size_t n = 0;
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream in(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        if (!(in >> num >> refs >> protocol >> flags >> type >> state >> inode >> path))
            continue;
        if (path == "@" + name && flags != "00010000")
            ++n;
    }
    return n;
}

class ServerTest : public testing::Test {
protected:
    CapturedLog log_;
    // The scripted stub library stands in for the real one.
    CUsbMgr core_{USB_SERVICE_TYPE_STUB, FAKESTUB_DIR};
};

TEST_F(ServerTest, NewestClientReplacesTheActiveOneAndTheOldIsDeletedAtOnce) {
    SocketServer server(&core_, &core_);
    const std::string name = UniqueName("server");
    ASSERT_TRUE(server.StartUnix(name));
    const int first = ConnectAbstract(name);
    ASSERT_GE(first, 0);
    ExpectHelloAnswer(first);
    EXPECT_EQ(1u, ServerEnds(name));

    const int second = ConnectAbstract(name);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(ReadsEndOfStream(first));
    ExpectHelloAnswer(second);
    // The first connection is deleted, its descriptor closed, while the
    // second stays.
    EXPECT_TRUE(testsupport::WaitFor([&] { return ServerEnds(name) == 1; }));
    EXPECT_TRUE(log_.Contains("[ListenThread] accept() returns"));

    // The first client's packets reach no one now; the second stays served.
    EXPECT_FALSE(WriteAll(first, Header(PACKET_TYPE_HELLO, 1)) && !StaysSilent(first, 100));
    ExpectHelloAnswer(second);
    close(first);
    close(second);
}

TEST_F(ServerTest, EmptyCommandClosesTheClientAndOtherPacketsAreIgnored) {
    SocketServer server(&core_, &core_);
    const std::string name = UniqueName("server");
    ASSERT_TRUE(server.StartUnix(name));
    const int client = ConnectAbstract(name);
    ASSERT_GE(client, 0);
    // The core was told of it, so the server has listed it (connections
    // closed before that are cleared out at once).
    ASSERT_TRUE(log_.WaitFor("Connection started"));
    auto cmd = Header(PACKET_TYPE_CMD, 2);
    cmd.push_back('{');
    cmd.push_back('}');
    ASSERT_TRUE(WriteAll(client, cmd));
    // No answer: the end of the stream is the first thing the client reads.
    ASSERT_TRUE(WriteAll(client, Header(PACKET_TYPE_CMD, 0)));
    EXPECT_TRUE(ReadsEndOfStream(client));
    close(client);
    // The closed connection waits in the list until the server stops: its
    // descriptor stays open until then.
    EXPECT_EQ(1u, ServerEnds(name));
    EXPECT_FALSE(core_.Send(PACKET_TYPE_HELLO, nullptr, 0));
    server.Stop();
    EXPECT_EQ(0u, ServerEnds(name));
}

TEST_F(ServerTest, StopWithoutClientsEndsTheListenThread) {
    SocketServer server(&core_, &core_);
    ASSERT_TRUE(server.StartUnix(UniqueName("server")));
    ASSERT_TRUE(log_.WaitFor("[ListenThread] ListenThread start"));
    server.Stop();
    ASSERT_TRUE(log_.WaitFor("[ListenThread] ListenThread stop"));
    const int accept_line = log_.IndexOf("[ListenThread] accept() returns -1");
    ASSERT_GE(accept_line, 0);
    EXPECT_LT(accept_line, log_.IndexOf("[ListenThread] ListenThread stop"));
}

TEST_F(ServerTest, SecondServerOnTheSameNameFailsToBind) {
    SocketServer first(&core_, &core_);
    SocketServer second(&core_, &core_);
    const std::string name = UniqueName("server");
    ASSERT_TRUE(first.StartUnix(name));
    EXPECT_FALSE(second.StartUnix(name));
    EXPECT_TRUE(log_.Contains("[StartUnix] bind() failed: Address already in use"));
    EXPECT_FALSE(second.StartUnix(std::string(107, 'n')));
    EXPECT_TRUE(log_.Contains("[StartUnix] Invalid abstract socket path: \"" +
                              std::string(107, 'n') + "\""));
    EXPECT_FALSE(second.StartUnix(""));
}

TEST_F(ServerTest, PortTexts) {
    struct Case {
        std::string ip;
        std::string port;
        bool listens;
        std::string message;
    };
    const uint16_t free_port = FreePort();
    const std::vector<Case> cases = {
        {"127.0.0.1", std::to_string(free_port) + "abc", true, ""},
        {"127.0.0.1", "0", false, "[StartIPv4] Invalid port 0"},
        {"127.0.0.1", "abc", false, "[StartIPv4] Invalid port abc"},
        {"127.0.0.1", "", false, "[StartIPv4] Invalid port "},
        {"127.0.0.1", "99999999999", false, "[StartIPv4] Invalid port 99999999999"},
        {"127.0.0.1", "-2147483649", false, "[StartIPv4] Invalid port -2147483649"},
        {"not-an-address", "8080", false, "[StartIPv4] bind() failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip + " " + c.port);
        SocketServer server(&core_, &core_);
        EXPECT_EQ(c.listens, server.StartIPv4(c.ip, c.port));
        if (!c.message.empty()) {
            EXPECT_TRUE(log_.Contains(c.message));
        }
        if (c.listens) {
            const int client = ConnectLoopback(free_port);
            ASSERT_GE(client, 0);
            ExpectHelloAnswer(client);
            EXPECT_TRUE(log_.WaitFor("TCP client 127.0.0.1:"));
            close(client);
        }
    }
}

TEST_F(ServerTest, CoreSendNeedsAnActiveConnection) {
    EXPECT_FALSE(core_.Send(PACKET_TYPE_HELLO, nullptr, 0));
    EXPECT_FALSE(core_.Send(PACKET_TYPE_CMD, nullptr, 4));
    EXPECT_FALSE(core_.Send(PACKET_TYPE_CMD, "x", 0));
    EXPECT_EQ(0, core_.Init());
    EXPECT_EQ(2, core_.Init());
}

}  // namespace
