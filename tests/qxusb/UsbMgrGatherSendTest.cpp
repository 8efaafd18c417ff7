// The gathered write the service uses for its device-data records: the parts
// arrive back to back and whole, also when the socket takes them only in
// pieces, and bad arguments or a gone peer fail the send.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Common/SocketConnection/SocketConnection.h"

namespace {

class NullOwner : public SocketEvent {
public:
    void OnRecvData(SocketConnection*, uint8_t, const uint8_t*, size_t) override {}
    void OnError(SocketConnection*, int) override {}
};

class GatherSendTest : public testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        // A small send buffer and a one-second send time-out: a blocked
        // write that times out returns what it wrote so far, so a reader
        // that waits longer makes the connection continue mid-part.
        const int small = 4096;
        ASSERT_EQ(0, setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)));
        peer_ = fds[1];
        // The connection's own read thread never sees data: the peer only reads.
        ASSERT_TRUE(connection_.Accept(&owner_, fds[0], false, 0, 1));
    }
    void TearDown() override {
        connection_.Stop();
        if (peer_ >= 0)
            close(peer_);
    }

    // Reads exactly n bytes from the peer, in small reads.
    std::vector<uint8_t> ReadPeer(size_t n) {
        std::vector<uint8_t> got;
        uint8_t chunk[1000];
        while (got.size() < n) {
            const ssize_t r = read(peer_, chunk, std::min(sizeof(chunk), n - got.size()));
            if (r <= 0)
                break;
            got.insert(got.end(), chunk, chunk + r);
        }
        return got;
    }

    NullOwner owner_;
    SocketConnection connection_;
    int peer_ = -1;
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

TEST_F(GatherSendTest, PartsArriveInOrderAcrossPartialWrites) {
    // A record's shape (packet header, record header, id, payload) with an
    // empty part in between, which is skipped.
    const std::vector<std::vector<uint8_t>> parts = {
        Pattern(5, 1), Pattern(9, 2), {}, Pattern(17, 3), Pattern(300001, 4)};
    std::vector<iovec> vec;
    std::vector<uint8_t> expected;
    for (const auto& part : parts) {
        vec.push_back({const_cast<uint8_t*>(part.data()), part.size()});
        expected.insert(expected.end(), part.begin(), part.end());
    }
    std::vector<uint8_t> received;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        received = ReadPeer(expected.size());
    });
    EXPECT_TRUE(connection_.SendParts(vec.data(), vec.size(), 0));
    reader.join();
    EXPECT_EQ(expected, received);
}

TEST_F(GatherSendTest, InvalidArgumentsSendNothing) {
    uint8_t byte = 1;
    const iovec one{&byte, 1};
    const iovec empty{&byte, 0};
    const iovec missing{nullptr, 4};
    std::vector<iovec> too_many(SocketConnection::kMaxSendParts + 1, one);
    struct Case {
        const char* name;
        const iovec* parts;
        size_t count;
    } cases[] = {
        {"no array", nullptr, 1},
        {"no parts", &one, 0},
        {"above the part limit", too_many.data(), too_many.size()},
        {"only empty parts", &empty, 1},
        {"part without memory", &missing, 1},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(connection_.SendParts(c.parts, c.count, 0)) << c.name;
    // Nothing reached the peer: the next byte it sees is this one.
    ASSERT_TRUE(connection_.SendParts(&one, 1, 0));
    EXPECT_EQ(std::vector<uint8_t>{1}, ReadPeer(1));
}

TEST_F(GatherSendTest, GonePeerFailsTheSendWithoutSignal) {
    close(peer_);
    peer_ = -1;
    const std::vector<uint8_t> data = Pattern(64, 9);
    const iovec part{const_cast<uint8_t*>(data.data()), data.size()};
    // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
    EXPECT_FALSE(connection_.SendParts(&part, 1, 0));
    connection_.Stop();
    EXPECT_FALSE(connection_.SendParts(&part, 1, 0));
}

}  // namespace
