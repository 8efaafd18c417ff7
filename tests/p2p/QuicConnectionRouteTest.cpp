// The datagram router, hole-punch bursts and the receive buffer of
// QuicConnection, driven directly over a recording fake UDP socket so that
// addresses outside loopback never reach the wire.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <vector>
#include <thread>

#include "P2PTestSupport.h"
#include "p2p/P2PCommand.h"
#include "p2p/QuicConnection.h"

namespace {

// One recorded datagram: the text form of its destination and its whole content, header included.
struct Sent {
    std::string to;
    std::vector<uint8_t> bytes;
};

// Stands in for the real socket: datagrams are kept in sent instead of going out. Pushes hold the
// mutex, but the tests read and clear sent directly, so they rely on no other thread sending at
// that moment. The frozen clock and the far-off next burst set up below serve that end.
class FakeUdpClient : public IUdpClient {
public:
    // Succeeds whatever family, address or port is asked for. LocalPort gives 0 before this call
    // and 40000 after it.
    bool Open(uint16_t, const char*, uint16_t) override {
        port_ = 40000;
        return true;
    }
    bool SendTo(const UdpAddress& to, const void* data, uint32_t len) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto* d = static_cast<const uint8_t*>(data);
        sent.push_back({to.EndpointText(), std::vector<uint8_t>(d, d + len)});
        return true;
    }
    // Joins header and payload into one buffer, so that a test sees the datagram as its receiver
    // would. Locking is left to SendTo: taking the non-recursive mutex here as well would
    // deadlock.
    bool SendToWithHeader(const UdpAddress& to, const void* header, uint32_t headerLen,
                          const void* payload, uint32_t payloadLen) override {
        std::vector<uint8_t> whole(static_cast<const uint8_t*>(header),
                                   static_cast<const uint8_t*>(header) + headerLen);
        // Without a payload the pointer is not touched, so a bare header may come with a null
        // payload.
        if (payloadLen > 0)
            whole.insert(whole.end(), static_cast<const uint8_t*>(payload),
                         static_cast<const uint8_t*>(payload) + payloadLen);
        return SendTo(to, whole.data(), static_cast<uint32_t>(whole.size()));
    }
    void Close() override {}
    uint16_t LocalPort() const override { return port_; }
    std::vector<Sent> sent;

private:
    std::mutex mutex_;
    uint16_t port_ = 0;
};

// Drops the notifications apart from changes of the connection type, which are kept in the order
// they arrive.
class NullListener : public IUdpP2PEvent {
public:
    void OnUdpP2PServerConnected() override {}
    void OnUdpP2PServerDisconnected(int, int) override {}
    void OnUdpP2PPeerRecvConnInfo(int) override {}
    void OnUdpP2PPeerConnected() override {}
    void OnUdpP2PPeerDisconnected(int, int) override {}
    void OnUdpP2PPeerConnTypeChanged(int t) override { types.push_back(t); }
    std::vector<int> types;
};

}  // namespace

// Sets the router's state the way registration and binding would.
class QuicConnectionTestPeer {
public:
    explicit QuicConnectionTestPeer(QuicConnection& c) : c_(c) {}
    // Gives the connection a fake socket and four fixed addresses, the ones the router tells
    // senders apart by. The connection owns the fake; the returned pointer is valid only while the
    // connection keeps it.
    FakeUdpClient* Install() {
        auto fake = std::make_unique<FakeUdpClient>();
        // Opened before it is handed over, so the connection does not get a socket whose local
        // port is still 0.
        fake->Open(AF_INET, nullptr, 0);
        FakeUdpClient* raw = fake.get();
        std::lock_guard<std::mutex> lock(c_.candidateMutex_);
        c_.udp_ = std::move(fake);
        c_.serverAddress_ = UdpAddress(AF_INET, "127.0.0.2", 7000);
        c_.cmdClientAddress_ = UdpAddress(AF_INET, "127.0.0.1", 50001);
        c_.dataClientAddress_ = UdpAddress(AF_INET, "127.0.0.1", 50002);
        c_.peerPublicAddress_ = UdpAddress(AF_INET, "127.0.0.3", 7003);
        return raw;
    }
    void SetCandidates(std::vector<UdpAddress> list) {
        std::lock_guard<std::mutex> lock(c_.candidateMutex_);
        c_.candidates_ = std::move(list);
    }
    void SetBound() {
        std::lock_guard<std::mutex> lock(c_.candidateMutex_);
        // A filled bindText_ puts the router past the bind. Without it, a punch from a new address
        // is logged as coming from an unknown address, as the "stranger before bind" case expects.
        c_.bindText_ = "{}";
    }
    // Punching as InitPeerConn starts it: the window ends punchDurationMs after
    // the connection's clock now; the next burst is never due, so the worker
    // sends nothing on its own and the tests call SendHolePunchPkt themselves.
    void Set(bool turnOn, bool stunReady, bool directReady, bool punching, bool stunAllowed,
             bool directAllowed) {
        // The window is written before holePunching_ is raised further down, so that a raised flag
        // does not come with an old deadline.
        if (punching) {
            c_.punchEndMs_ = c_.env_.nowMs() + c_.timings_.punchDurationMs;
            // Half the largest value is as good as never, and still leaves room to add an interval
            // without overflowing.
            c_.nextPunchMs_ = std::numeric_limits<int64_t>::max() / 2;
        }
        c_.turnOn_ = turnOn;
        c_.stunReady_ = stunReady;
        c_.directReady_ = directReady;
        c_.holePunching_ = punching;
        c_.stunAllowed_ = stunAllowed;
        c_.directAllowed_ = directAllowed;
    }
    void SetDirect(const UdpAddress& a) {
        std::lock_guard<std::mutex> lock(c_.candidateMutex_);
        c_.directAddress_ = a;
    }
    bool Punching() const { return c_.holePunching_; }
    bool StunReady() const { return c_.stunReady_; }
    // Feeds the receive buffer directly, as arriving stream data would, so Recv can be tested
    // without a data connection.
    void Append(const std::string& s) {
        c_.AppendReceived(reinterpret_cast<const uint8_t*>(s.data()),
                          static_cast<uint32_t>(s.size()));
    }

private:
    QuicConnection& c_;
};

namespace {

// Builds a router datagram: kind in byte 0, flag in byte 1, six zero bytes, then the payload.
// Header(2, 0, 20) is 28 bytes long, of which the router passes the last 20 on.
std::vector<uint8_t> Header(uint8_t kind, uint8_t flag, size_t payload = 0) {
    std::vector<uint8_t> b(8 + payload, 0xAB);
    // The constructor filled the whole vector with 0xAB, so the header part has to be zeroed
    // before kind and flag go in.
    std::fill(b.begin(), b.begin() + 8, 0);
    b[0] = kind;
    b[1] = flag;
    return b;
}

class RouteTest : public p2ptest::P2PTest {
protected:
    void SetUp() override {
        P2PTest::SetUp();
        QuicConnectionTimings t;
        // A clock that stands still: the worker's deadlines (punch window,
        // peer time-out) never pass on their own, however loaded the machine.
        QuicConnection::Environment env = QuicConnection::DefaultEnvironment();
        env.nowMs = [] { return int64_t{1000000}; };
        // The order is fixed: the test peer needs the connection, and Install needs the test peer.
        conn_ = std::make_unique<QuicConnection>(&listener_, t, env);
        peer_ = std::make_unique<QuicConnectionTestPeer>(*conn_);
        udp_ = peer_->Install();
    }
    void TearDown() override {
        // Destroys the connection while the listener and the base fixture are still intact. From
        // here on udp_ and the reference inside peer_ point at nothing and must not be used.
        conn_.reset();
        P2PTest::TearDown();
    }
    // Runs the router on the calling thread, so a test can check the log and the sent datagrams as
    // soon as this returns.
    void Deliver(const UdpAddress& from, const std::vector<uint8_t>& d) {
        conn_->OnUdpSocketRecv(from, d.data(), static_cast<int>(d.size()));
    }

    NullListener listener_;
    std::unique_ptr<QuicConnection> conn_;
    std::unique_ptr<QuicConnectionTestPeer> peer_;
    FakeUdpClient* udp_ = nullptr;
};

// The first four must equal the addresses Install sets, or the router would take these senders for
// strangers. kCandidate and kStranger are not installed; a test has to introduce them itself.
const UdpAddress kServer(AF_INET, "127.0.0.2", 7000);
const UdpAddress kCmd(AF_INET, "127.0.0.1", 50001);
const UdpAddress kData(AF_INET, "127.0.0.1", 50002);
const UdpAddress kPublic(AF_INET, "127.0.0.3", 7003);
const UdpAddress kCandidate(AF_INET, "10.0.0.5", 7004);
const UdpAddress kStranger(AF_INET, "127.0.0.9", 7009);

TEST_F(RouteTest, SourceKindAndMarksDecideTheAction) {
    struct Case {
        const char* name;
        UdpAddress from;
        std::vector<uint8_t> bytes;
        bool turnOn, stunReady, directReady;
        std::string sentTo;  // empty: nothing sent
        uint8_t sentKind;    // 0: the payload is sent bare
        std::string log;
    };
    // From the server, kind picks the local client and the header is taken off; 7 bytes are too
    // few for the 8-byte header. From a local client a header is put on: 30 bytes become 38. For
    // data the best ready path wins, direct before stun before turn.
    const std::vector<Case> cases = {
        {"short from server", kServer, std::vector<uint8_t>(7, 2), true, false, false, "", 0,
         "invalid data from peer 127.0.0.2:7000, len 7"},
        {"punch from server", kServer, Header(3, 0), true, false, false, "", 0,
         "recv unknown packet type 3 from udp server"},
        {"cmd from server", kServer, Header(1, 0, 20), false, false, false, "127.0.0.1:50001", 0,
         "send 'cmd' to cmd-client"},
        {"data from server", kServer, Header(2, 0, 20), true, false, false, "127.0.0.1:50002", 0,
         "send 'data' to data-client/server"},
        {"cmd client", kCmd, std::vector<uint8_t>(30, 1), false, false, false, "127.0.0.2:7000", 1,
         "send 'cmd' to relay"},
        {"data, no path", kData, std::vector<uint8_t>(30, 1), false, false, false, "", 0,
         "no available udp tunnel"},
        {"data over turn", kData, std::vector<uint8_t>(30, 1), true, false, false, "127.0.0.2:7000",
         2, "send 'data' to server-turn"},
        {"data over stun", kData, std::vector<uint8_t>(30, 1), true, true, false, "127.0.0.3:7003",
         2, "send 'data' to peer-stun"},
        {"data over direct", kData, std::vector<uint8_t>(30, 1), true, true, true, "10.0.0.5:7004",
         2, "send 'data' to peer-direct"},
        {"public data while direct", kPublic, Header(2, 0, 20), false, false, true,
         "127.0.0.1:50002", 0, "send 'data' to data-client/server"},
        {"stranger before bind", kStranger, Header(3, 0), false, false, false, "", 0,
         "recv packet from unknown addr 127.0.0.9:7009"},
        {"cmd kind from peer", kPublic, Header(1, 0, 4), false, false, false, "", 0,
         "recv unknown packet type 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        udp_->sent.clear();
        peer_->Set(c.turnOn, c.stunReady, c.directReady, false, false, false);
        // Reset for each case, so that no direct address is left over when directReady is off.
        peer_->SetDirect(c.directReady ? kCandidate : UdpAddress(AF_INET, "0.0.0.0", 0));
        // The log is shared by the cases and some expected texts occur twice, so the check is on
        // the increase rather than the total.
        const int before = capture_->Count(c.log);
        Deliver(c.from, c.bytes);
        EXPECT_EQ(before + 1, capture_->Count(c.log));
        if (c.sentTo.empty()) {
            EXPECT_TRUE(udp_->sent.empty());
            continue;
        }
        ASSERT_EQ(1u, udp_->sent.size());
        EXPECT_EQ(c.sentTo, udp_->sent[0].to);
        // On the way out the payload must follow the 8 header bytes unchanged, with the kind in
        // byte 0.
        if (c.sentKind) {
            ASSERT_EQ(c.bytes.size() + 8, udp_->sent[0].bytes.size());
            EXPECT_EQ(c.sentKind, udp_->sent[0].bytes[0]);
            EXPECT_TRUE(
                std::equal(c.bytes.begin(), c.bytes.end(), udp_->sent[0].bytes.begin() + 8));
        } else {
            // On the way in the local client gets the payload without the header: 28 bytes
            // delivered, 20 sent.
            EXPECT_EQ(std::vector<uint8_t>(c.bytes.begin() + 8, c.bytes.end()),
                      udp_->sent[0].bytes);
        }
    }
}

TEST_F(RouteTest, FirstReplyEndsPunchingAndASecondChangesNothing) {
    // Turn is on and stun is allowed but not ready, so the reply from the public address is what
    // makes the path usable.
    peer_->Set(true, false, false, true, true, false);
    Deliver(kPublic, Header(3, 1));
    EXPECT_FALSE(peer_->Punching());
    EXPECT_TRUE(peer_->StunReady());
    Deliver(kPublic, Header(3, 1));
    // Two replies, yet a single notice of type 3: the second one found punching already over.
    EXPECT_EQ(std::vector<int>{3}, listener_.types);
    // Data now takes the public address.
    udp_->sent.clear();
    Deliver(kData, std::vector<uint8_t>(10, 1));
    ASSERT_EQ(1u, udp_->sent.size());
    EXPECT_EQ("127.0.0.3:7003", udp_->sent[0].to);
}

TEST_F(RouteTest, BurstsSkipLinkLocalAndIpv6Candidates) {
    peer_->SetCandidates(
        {UdpAddress(AF_INET, "169.254.7.9", 1), kCandidate, UdpAddress(AF_INET6, "fe80::1", 2)});
    peer_->Set(false, false, false, true, true, true);
    // Two bursts show that the list is used afresh each time: two usable targets per burst, the
    // candidate before the public address, make four datagrams.
    conn_->SendHolePunchPkt();
    conn_->SendHolePunchPkt();
    std::vector<std::string> to;
    for (const auto& s : udp_->sent) {
        to.push_back(s.to);
        EXPECT_EQ(std::vector<uint8_t>({3, 0, 0, 0, 0, 0, 0, 0}), s.bytes);
    }
    EXPECT_EQ((std::vector<std::string>{"10.0.0.5:7004", "127.0.0.3:7003", "10.0.0.5:7004",
                                        "127.0.0.3:7003"}),
              to);
}

TEST(PunchableCandidates, OnlyUnicastAddressesWithAPort) {
    struct Case {
        uint16_t family;
        const char* ip;
        uint16_t port;
        bool punchable;
    };
    const std::vector<Case> cases = {
        {AF_INET, "10.0.0.5", 7004, true},        {AF_INET, "127.0.0.1", 7004, true},
        {AF_INET, "169.254.7.9", 7004, true},     {AF_INET, "223.255.255.254", 1, true},
        {AF_INET, "10.0.0.5", 0, false},          {AF_INET, "0.0.0.0", 7004, false},
        {AF_INET, "0.1.2.3", 7004, false},        {AF_INET, "224.0.0.1", 7004, false},
        {AF_INET, "239.255.255.250", 1900, false}, {AF_INET, "240.0.0.1", 7004, false},
        {AF_INET, "255.255.255.255", 7004, false}, {AF_INET, "not an address", 7004, false},
        {AF_INET6, "fe80::1", 7004, true},        {AF_INET6, "2001:db8::7", 7004, true},
        {AF_INET6, "::", 7004, false},            {AF_INET6, "ff02::1", 7004, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsPunchableCandidate(UdpAddress(c.family, c.ip, c.port)), c.punchable)
            << c.ip << ":" << c.port;
}

TEST_F(RouteTest, FirstPunchFromNewAddressAfterBindJoinsTheCandidates) {
    peer_->SetBound();
    // With stun not allowed the public address is no target, and no candidates were set, so
    // whatever a burst reaches later must have been learned from this punch.
    peer_->Set(false, false, false, true, false, true);
    const UdpAddress nat(AF_INET, "127.0.0.5", 7005);
    Deliver(nat, Header(3, 0));
    ASSERT_EQ(1u, udp_->sent.size());
    EXPECT_EQ("127.0.0.5:7005", udp_->sent[0].to);
    EXPECT_EQ(1, udp_->sent[0].bytes[1]);  // a reply
    EXPECT_EQ(1, capture_->Count("first hole punching from 127.0.0.5:7005"));
    EXPECT_EQ(1, capture_->Count("behind NAT detected, 127.0.0.5:7005"));
    udp_->sent.clear();
    // The one datagram goes to the address just learned, which shows that it was stored and not
    // merely answered.
    conn_->SendHolePunchPkt();
    ASSERT_EQ(1u, udp_->sent.size());
    EXPECT_EQ("127.0.0.5:7005", udp_->sent[0].to);
}

TEST_F(RouteTest, RecvWaitsForTheMissingBytesAndKeepsOrder) {
    peer_->Append("abcd");
    std::string got(10, '\0');
    // Starts at 1, which differs from the 0 of a finished Recv, so an unchanged value means the
    // reader has not returned.
    std::atomic<int> result{1};
    std::thread reader([&] { result = conn_->Recv(&got[0], 10); });
    // Gives the reader time to block. If it has not even started by then, the check still holds,
    // so a slow machine cannot fail it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(1, result);  // still waiting
    peer_->Append("efghij");
    reader.join();
    EXPECT_EQ(0, result);
    EXPECT_EQ("abcdefghij", got);
    EXPECT_EQ(0, conn_->Recv(nullptr, 0));
    // Growing past the first allocation keeps the unread bytes in front.
    const std::string big(1500000, 'z');
    peer_->Append("12");
    peer_->Append(big);
    std::string out(big.size() + 2, '\0');
    EXPECT_EQ(0, conn_->Recv(&out[0], static_cast<int>(out.size())));
    EXPECT_EQ("12" + big, out);
}

TEST_F(RouteTest, SendWithoutDataClientSendsNothingAndBadArgumentsAreRejected) {
    // Send reports 0 although nothing leaves, so 0 does not prove delivery. Null data and a zero
    // length are refused even in this state.
    EXPECT_EQ(0, conn_->Send("x", 1));
    EXPECT_EQ(kP2PBadArgument, conn_->Send(nullptr, 1));
    EXPECT_EQ(kP2PBadArgument, conn_->Send("x", 0));
    EXPECT_TRUE(udp_->sent.empty());
}

}  // namespace
