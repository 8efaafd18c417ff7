// Datagram header and UDP socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "P2PTestSupport.h"
#include "p2p/UdpClient.h"
#include "p2p/UdpPacket.h"
#include "p2p/UdpPacketCmd.h"
#include "p2p/UdpPacketHolePunch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each rejected input breaks one rule. The seven bytes carry a valid kind but end one byte short
// of the 8-byte header, while the 9-byte datagrams are long enough and fail on the kind alone.
TEST(UdpPacketTest, ParseRejectsShortAndUnknownKinds) {
    const Bytes seven = {1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(UdpPacket::Parse(seven.data(), 7), nullptr);
    for (uint8_t kind : {0, 4, 255}) {
        const Bytes d = {kind, 0, 0, 0, 0, 0, 0, 0, 9};
        EXPECT_EQ(UdpPacket::Parse(d.data(), d.size()), nullptr) << int(kind);
    }
    EXPECT_EQ(UdpPacket::Parse(nullptr, 8), nullptr);
}

// A bare 8-byte header is a complete packet with payload length 0.
TEST(UdpPacketTest, ParseKeepsKindFlagAndPayload) {
    for (uint8_t kind : {1, 2}) {
        const Bytes d = {kind, 0, 0, 0, 0, 0, 0, 0};
        auto p = UdpPacket::Parse(d.data(), 8);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->Kind(), kind);
        EXPECT_EQ(p->PayloadLen(), 0u);
    }
    const Bytes reply = {3, 1, 0, 0, 0, 0, 0, 0};
    auto p = UdpPacket::Parse(reply.data(), 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Kind(), kUdpPacketHolePunch);
    EXPECT_EQ(p->Flag(), 1);
    // Bytes 2 to 7 are nonzero here and parsing still succeeds. Payload length is the datagram
    // size less the header: 10 - 8 = 2. The packet points into data, so data has to outlive it.
    const Bytes data = {2, 0, 7, 7, 7, 7, 7, 7, 'a', 'b'};
    auto d = UdpPacket::Parse(data.data(), data.size());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->PayloadLen(), 2u);
    EXPECT_EQ(d->Payload(), data.data() + 8);  // points into the datagram, no copy
}

TEST(UdpPacketTest, SerializeWritesHeaderThenPayload) {
    UdpPacketHolePunch punch(false);
    punch.Serialize();
    EXPECT_EQ(Bytes(punch.Serialized(), punch.Serialized() + punch.SerializedLen()),
              (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));

    const Bytes payload(1200, 0xAB);
    UdpPacketCmd cmd(payload.data(), 1200);
    cmd.Serialize();
    // A copy, so the second Serialize below cannot alter what it is compared with. Serializing
    // twice must give the same 1208 bytes, not append another header and payload.
    const Bytes first(cmd.Serialized(), cmd.Serialized() + cmd.SerializedLen());
    ASSERT_EQ(first.size(), 1208u);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[1], 0);
    EXPECT_EQ(Bytes(first.begin() + 8, first.end()), payload);
    cmd.Serialize();
    EXPECT_EQ(Bytes(cmd.Serialized(), cmd.Serialized() + cmd.SerializedLen()), first);
}

TEST(UdpAddressTest, TextsAndEquality) {
    UdpAddress a(AF_INET, "127.0.0.3", 4433);
    EXPECT_EQ(a.AddressText(), "127.0.0.3");
    EXPECT_EQ(a.EndpointText(), "127.0.0.3:4433");
    // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6, the lengths the socket calls expect
    // for each family.
    EXPECT_EQ(a.SockLen(), 16u);
    EXPECT_TRUE(a == UdpAddress(AF_INET, "127.0.0.3", 4433));
    EXPECT_FALSE(a == UdpAddress(AF_INET, "127.0.0.3", 4434));
    EXPECT_FALSE(a == UdpAddress(AF_INET, "127.0.0.4", 4433));
    UdpAddress v6(AF_INET6, "::1", 5);
    EXPECT_EQ(v6.Family(), AF_INET6);
    EXPECT_EQ(v6.SockLen(), 28u);
    // The IPv6 address gets no brackets, so the port is whatever follows the last colon.
    EXPECT_EQ(v6.EndpointText(), "::1:5");
    EXPECT_FALSE(v6 == a);
}

// Records what the socket delivers.
class Recorder : public IUdpSocketEvent {
public:
    // Runs on the client's receive thread. The bytes are copied so the test can read them after
    // the call, and both vectors grow under one lock, so a Count of 1 means sources[0] exists too.
    void OnUdpSocketRecv(const UdpAddress& from, const uint8_t* data, int len) override {
        std::lock_guard<std::mutex> lock(mutex);
        datagrams.emplace_back(data, data + len);
        sources.push_back(from);
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return datagrams.size();
    }
    std::mutex mutex;
    std::vector<Bytes> datagrams;
    std::vector<UdpAddress> sources;
};

// A plain socket on 127.0.0.2 that sends to the client.
struct Sender {
    Sender() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.2");
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~Sender() { close(fd); }
    // Takes the port in host order. An empty d still sends a datagram, since UDP allows a length
    // of zero.
    void To(uint16_t port, const Bytes& d) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    int fd;
};

class UdpClientTest : public p2ptest::P2PTest {};

TEST_F(UdpClientTest, DeliversDatagramsSkipsEmptyOnesAndStopsOnClose) {
    // Declared before the client and so destroyed after it: the client holds a pointer to its
    // listener.
    Recorder rec;
    UdpClient client(&rec);
    ASSERT_TRUE(client.Open(AF_INET, nullptr, 0));  // every interface, port chosen
    ASSERT_NE(client.localPort, 0);
    Sender s;
    // The empty datagram goes first. If it were delivered, it would take datagrams[0] and the
    // comparison below would fail.
    s.To(client.localPort, {});
    s.To(client.localPort, {1, 2, 3});
    ASSERT_TRUE(p2ptest::WaitFor([&] { return rec.Count() == 1; }));
    EXPECT_EQ(rec.datagrams[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(rec.sources[0].AddressText(), "127.0.0.2");

    const auto start = std::chrono::steady_clock::now();
    client.Close();
    // The receive thread looks every 50 ms; Close joins it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kWaitLimit);
    // With the thread gone nothing more is delivered.
    s.To(client.localPort, {4});
    EXPECT_EQ(rec.Count(), 1u);
    client.Close();  // repeatable
}

TEST_F(UdpClientTest, SendToRefusesBadLengthsAndClosedSocket) {
    Recorder rec, peerRec;
    UdpClient client(&rec), peer(&peerRec);
    ASSERT_TRUE(client.Open(AF_INET, "127.0.0.1", 0));
    ASSERT_TRUE(peer.Open(AF_INET, "127.0.0.1", 0));
    const UdpAddress to(AF_INET, "127.0.0.1", peer.localPort);
    const Bytes one = {7};
    EXPECT_FALSE(client.SendTo(to, one.data(), 0));
    EXPECT_FALSE(client.SendTo(to, nullptr, 1));
    // One byte over the client's own limit, so the test follows maxDatagram if that changes.
    const Bytes tooBig(client.maxDatagram + 1, 0);
    EXPECT_FALSE(client.SendTo(to, tooBig.data(), static_cast<uint32_t>(tooBig.size())));
    EXPECT_TRUE(client.SendTo(AF_INET, "127.0.0.1", peer.localPort, one.data(), 1));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return peerRec.Count() == 1; }));
    client.Close();
    // The same call with a valid address and length, so only the closed socket can make it fail.
    EXPECT_FALSE(client.SendTo(to, one.data(), 1));
}

// Answers every datagram from inside the receive call: a plain copy, then
// the same bytes behind a 2-byte header, then (for the first datagram only)
// one larger than a send slot. What is sent there leaves after the batch.
class Answerer : public IUdpSocketEvent {
public:
    void OnUdpSocketRecv(const UdpAddress& from, const uint8_t* data, int len) override {
        const uint8_t head[2] = {0xAA, 0xBB};
        // The send stands left of && so it is still tried after an earlier failure, and ok, once
        // false, stays false.
        ok = client->SendTo(from, data, static_cast<uint32_t>(len)) && ok;
        ok = client->SendToWithHeader(from, head, 2, data, static_cast<uint32_t>(len)) && ok;
        if (!bigSent) {
            bigSent = true;
            // big is gone when this block ends, before the batch leaves, so the test's check of
            // got[2] also shows that its bytes were kept. Reading data[0] relies on the client
            // skipping empty datagrams.
            const Bytes big(3000, data[0]);
            ok = client->SendTo(from, big.data(), static_cast<uint32_t>(big.size())) && ok;
        }
    }
    UdpClient* client = nullptr;
    bool bigSent = false;
    // Atomic because the receive thread writes it and the test thread reads it.
    std::atomic<bool> ok{true};
};

TEST_F(UdpClientTest, SendsFromInsideTheListenerAllArriveInOrder) {
    Answerer answers;
    UdpClient client(&answers);
    // Must be set before Open, since the listener uses this pointer as soon as a datagram arrives.
    answers.client = &client;
    ASSERT_TRUE(client.Open(AF_INET, "127.0.0.1", 0));
    Sender s;
    // More than one send batch (32) in one burst.
    constexpr int kCount = 100;
    for (int i = 0; i < kCount; ++i)
        s.To(client.localPort, {static_cast<uint8_t>(i), 1, 2});
    std::vector<Bytes> got;
    // Larger than a UDP datagram can be, so recv never cuts one short and sizes can be compared
    // exactly.
    Bytes buf(65536);
    // Only a guard against a client that never answers: a loaded machine may
    // hold the client's thread for seconds.
    timeval wait{testsupport::kWaitLimitMs / 1000, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    // 100 datagrams bring two answers each, plus the single large one: 201. On a timeout recv
    // returns -1, the loop ends, and the size check below reports the shortfall.
    while (got.size() < 2 * kCount + 1) {
        const ssize_t n = recv(s.fd, buf.data(), buf.size(), 0);
        if (n < 0)
            break;
        got.emplace_back(buf.begin(), buf.begin() + n);
    }
    ASSERT_EQ(got.size(), 2u * kCount + 1);
    EXPECT_TRUE(answers.ok);
    EXPECT_EQ(got[0], (Bytes{0, 1, 2}));
    EXPECT_EQ(got[1], (Bytes{0xAA, 0xBB, 0, 1, 2}));
    EXPECT_EQ(got[2], Bytes(3000, 0));
    // The large answer at index 2 shifts later pairs by one: datagram 1 is answered at 3 and 4,
    // datagram 99 at 199 and 200.
    for (int i = 1; i < kCount; ++i) {
        const uint8_t k = static_cast<uint8_t>(i);
        EXPECT_EQ(got[1 + 2 * i], (Bytes{k, 1, 2})) << i;
        EXPECT_EQ(got[2 + 2 * i], (Bytes{0xAA, 0xBB, k, 1, 2})) << i;
    }
}

TEST_F(UdpClientTest, OpenFailsForHostThatIsNotDotted) {
    Recorder rec;
    UdpClient client(&rec);
    EXPECT_FALSE(client.Open(AF_INET, "not-an-address", 0));
    EXPECT_NE(UdpClient::GetFreePort(), 0);
}

}  // namespace
