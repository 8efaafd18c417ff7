// QUIC stream client against the quic_peer stand-in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "P2PTestSupport.h"
#include "p2p/QuicClient.h"
#include "Wait.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records listener calls; optionally opens a stream and sends a first
// message on connect, and echoes received messages back from inside the
// receive call.
class Listener : public IQuicClientEvent {
public:
    void OnQuicClientConnected(QuicClient* c) override {
        connected++;
        if (openOnConnect) {
            QuicStream s = kNoQuicStream;
            openResult = c->OpenStream(&s);
            stream = s;
            if (!firstMessage.empty())
                firstSend = c->Send(s, firstMessage.data(), firstMessage.size());
        }
    }
    void OnQuicClientDisconnected(QuicClient*) override { disconnected++; }
    void OnQuicClientDataSendComplete(QuicClient*, int, const char*) override {}
    void OnQuicClientDataRecv(QuicClient* c, const uint8_t* d, uint32_t n) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            messages.emplace_back(d, d + n);
        }
        if (sendBackCount > 0) {
            sendBackCount--;
            c->Send(stream, d, n);
        }
    }
    void OnQuicClientStreamStarted(QuicClient*, QuicStream) override {}
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
    Bytes At(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.at(i);
    }

    std::atomic<int> connected{0}, disconnected{0}, openResult{1}, firstSend{1};
    std::atomic<int> sendBackCount{0};
    std::atomic<QuicStream> stream{kNoQuicStream};
    bool openOnConnect = true;
    std::string firstMessage = "go";
    std::mutex mutex;
    std::vector<Bytes> messages;
};

Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i % 251);
    return b;
}

class QuicClientTest : public p2ptest::P2PTest {
protected:
    void SetUp() override {
        P2PTest::SetUp();
        setenv("SSL_CERT_FILE", p2ptest::CertPath("ca.pem").c_str(), 1);
    }
    // Starts quic_peer with the script and connects a client to it.
    void Start(const std::string& script, const std::string& cert = "peer") {
        peer_ = std::make_unique<p2ptest::PeerProcess>(std::vector<std::string>{
            QUIC_PEER_BIN, "--cert", p2ptest::CertPath(cert + ".pem"), "--key",
            p2ptest::CertPath(cert + ".key"), "--script", script});
        ASSERT_NE(peer_->Port(), 0);
        client_.verifyName = "127.0.0.3";
        ASSERT_EQ(client_.Connect(AF_INET, "127.0.0.3", peer_->Port(), testsupport::kWaitLimitMs), 0);
    }
    bool Connected() {
        return p2ptest::WaitFor([&] { return listener_.stream != kNoQuicStream; });
    }

    Listener listener_;
    QuicClient client_{&listener_};
    std::unique_ptr<p2ptest::PeerProcess> peer_;
};

TEST_F(QuicClientTest, EchoesMessagesAlsoWhenSendingFromTheReceiveCall) {
    listener_.sendBackCount = 1;  // the echoed "go" is sent once more from inside the call
    Start("echo");
    ASSERT_TRUE(Connected());
    EXPECT_EQ(listener_.connected, 1);
    EXPECT_EQ(listener_.openResult, 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return listener_.Count() == 2; }));
    EXPECT_EQ(listener_.At(1), (Bytes{'g', 'o'}));
    size_t expected = 2;
    for (size_t size : {size_t(1), size_t(1000), size_t(65535)}) {
        const Bytes m = Pattern(size);
        ASSERT_EQ(client_.Send(listener_.stream, m.data(), m.size()), 0);
        ++expected;
        ASSERT_TRUE(p2ptest::WaitFor([&] { return listener_.Count() == expected; })) << size;
        EXPECT_EQ(listener_.At(expected - 1), m);
    }
    EXPECT_EQ(capture_->Count("invalid data len"), 0);
    client_.Close();
    EXPECT_EQ(listener_.disconnected, 0);  // a close after connecting reports nothing
}

TEST_F(QuicClientTest, ReassemblesSplitPrefixAndSeparatesMessagesOfOneWrite) {
    struct Case {
        std::string script;
        std::vector<std::string> bodies;
        std::string log;
    };
    for (const Case& c : {Case{"split", {"abc"}, "len not ready, res data 0 => 0"},
                          Case{"three", {"one", "two", "three"}, ""}}) {
        SCOPED_TRACE(c.script);
        Listener listener;
        QuicClient client(&listener);
        client.verifyName = "127.0.0.3";
        p2ptest::PeerProcess peer({QUIC_PEER_BIN, "--cert", p2ptest::CertPath("peer.pem"), "--key",
                                   p2ptest::CertPath("peer.key"), "--script", c.script});
        ASSERT_EQ(client.Connect(AF_INET, "127.0.0.3", peer.Port(), testsupport::kWaitLimitMs), 0);
        if (!c.log.empty()) {
            // The peer holds the rest of the prefix back until asked, so the
            // first part is read alone however slowly the receiver runs.
            ASSERT_TRUE(p2ptest::WaitFor([&] { return capture_->Count(c.log) >= 1; }));
            EXPECT_EQ(listener.Count(), 0u);
            const Bytes more{'m', 'o', 'r', 'e'};
            ASSERT_EQ(client.Send(listener.stream, more.data(), more.size()), 0);
        }
        ASSERT_TRUE(p2ptest::WaitFor([&] { return listener.Count() >= c.bodies.size(); }));
        // Closing ends the I/O thread: whatever the peer's write made of
        // messages has been delivered by then.
        client.Close();
        ASSERT_EQ(listener.Count(), c.bodies.size());
        for (size_t i = 0; i < c.bodies.size(); ++i)
            EXPECT_EQ(listener.At(i), Bytes(c.bodies[i].begin(), c.bodies[i].end()));
    }
}

TEST_F(QuicClientTest, LargeBodiesAreDeliveredWithAWarningAbove65535) {
    for (size_t size : {size_t(65535), size_t(65539)}) {
        SCOPED_TRACE(size);
        Listener listener;
        QuicClient client(&listener);
        client.verifyName = "127.0.0.3";
        p2ptest::PeerProcess peer({QUIC_PEER_BIN, "--cert", p2ptest::CertPath("peer.pem"), "--key",
                                   p2ptest::CertPath("peer.key"), "--script",
                                   "big" + std::to_string(size)});
        const int before = capture_->Count("recv data, invalid data len 65539");
        ASSERT_EQ(client.Connect(AF_INET, "127.0.0.3", peer.Port(), testsupport::kWaitLimitMs), 0);
        ASSERT_TRUE(p2ptest::WaitFor([&] { return listener.Count() == 1; }));
        EXPECT_EQ(listener.At(0), Pattern(size));
        EXPECT_EQ(capture_->Count("recv data, invalid data len 65539") - before,
                  size > 65535 ? 1 : 0);
        client.Close();
    }
}

TEST_F(QuicClientTest, FramingErrorsAndFinTearDownOnce) {
    struct Case {
        std::string script;
        std::vector<std::string> logs;
    };
    for (const Case& c :
         {Case{"zero", {"recv data, invalid data len info 0", "internal error, stream"}},
          Case{"huge", {"recv data, invalid data len 2097152", "internal error, stream"}},
          Case{"fin", {"failed to read stream, 0, 0", "internal error, stream"}}}) {
        SCOPED_TRACE(c.script);
        Listener listener;
        QuicClient client(&listener);
        client.verifyName = "127.0.0.3";
        p2ptest::PeerProcess peer({QUIC_PEER_BIN, "--cert", p2ptest::CertPath("peer.pem"), "--key",
                                   p2ptest::CertPath("peer.key"), "--script", c.script});
        ASSERT_EQ(client.Connect(AF_INET, "127.0.0.3", peer.Port(), testsupport::kWaitLimitMs), 0);
        ASSERT_TRUE(p2ptest::WaitFor([&] { return listener.disconnected == 1; }));
        EXPECT_EQ(listener.Count(), 0u);
        for (const auto& log : c.logs)
            EXPECT_GE(capture_->Count(log), 1) << log;
        client.Close();
        EXPECT_EQ(listener.disconnected, 1);
    }
}

TEST_F(QuicClientTest, IdleStreamEndsButATrickleKeepsItUp) {
    client_.idleTimeoutMs = 400;
    Start("silent");
    ASSERT_TRUE(Connected());
    ASSERT_TRUE(p2ptest::WaitFor([&] { return listener_.disconnected == 1; }, testsupport::kWaitLimitMs));
    EXPECT_GE(capture_->Count("idle timeout, stream"), 1);

    // The stream's silence is timed on a clock of the test's that moves 20 s
    // with each message, so each message comes two thirds of the idle limit
    // after the one before however the machine paces them. The messages go
    // back and forth with the echo peer, one at a time, so none arrive
    // together. QUIC's own idle timer runs on real time, a second beyond the
    // limit.
    class Paced : public Listener {
    public:
        void OnQuicClientDataRecv(QuicClient* c, const uint8_t* d, uint32_t n) override {
            clockMs += 20000;
            Listener::OnQuicClientDataRecv(c, d, n);
        }
        std::atomic<int64_t> clockMs{0};
    } busy;
    busy.sendBackCount = 29;
    QuicClient client(&busy, [&busy] { return busy.clockMs.load(); });
    client.verifyName = "127.0.0.3";
    client.idleTimeoutMs = 30000;
    p2ptest::PeerProcess peer({QUIC_PEER_BIN, "--cert", p2ptest::CertPath("peer.pem"), "--key",
                               p2ptest::CertPath("peer.key"), "--script", "echo"});
    ASSERT_EQ(client.Connect(AF_INET, "127.0.0.3", peer.Port(), testsupport::kWaitLimitMs), 0);
    // Thirty messages: twenty idle limits on the stream's clock.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return busy.Count() >= 30 || busy.disconnected > 0; }));
    EXPECT_EQ(busy.Count(), 30u);
    EXPECT_EQ(busy.disconnected, 0);
    // Then silence: the limit runs out counted from the last message, not
    // from the stream's start.
    busy.clockMs += 31000;
    ASSERT_TRUE(p2ptest::WaitFor([&] { return busy.disconnected == 1; }));
    EXPECT_EQ(capture_->Count("idle timeout, stream, 51000ms > 30000ms"), 1);
    client.Close();
}

TEST_F(QuicClientTest, BadArgumentsAndSilentPort) {
    EXPECT_EQ(client_.Connect(AF_INET, "", 4433, 1000), -97);
    EXPECT_EQ(client_.Connect(AF_INET, "127.0.0.3", 0, 1000), -97);
    EXPECT_EQ(client_.Connect(AF_INET, nullptr, 4433, 1000), -97);
    EXPECT_EQ(listener_.connected + listener_.disconnected, 0);
    EXPECT_EQ(client_.Send(0, "x", 1), -85);

    // A bound socket that never answers.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.3");
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    client_.verifyName = "127.0.0.3";
    ASSERT_EQ(client_.Connect(AF_INET, "127.0.0.3", ntohs(a.sin_port), 300), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return listener_.disconnected == 1; }, testsupport::kWaitLimitMs));
    EXPECT_GE(capture_->Count("connect timeout, "), 1);
    EXPECT_EQ(listener_.connected, 0);
    close(fd);
}

TEST_F(QuicClientTest, CloseDuringHandshakeReportsOnce) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.3");
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    client_.verifyName = "127.0.0.3";
    ASSERT_EQ(client_.Connect(AF_INET, "127.0.0.3", ntohs(a.sin_port), 5000), 0);
    client_.Close();
    EXPECT_EQ(listener_.disconnected, 1);
    close(fd);
}

TEST_F(QuicClientTest, SendChecksItsArguments) {
    Start("echo");
    ASSERT_TRUE(Connected());
    EXPECT_EQ(client_.Send(listener_.stream, "x", 0), -97);
    EXPECT_EQ(client_.Send(listener_.stream, nullptr, 1), -97);
    EXPECT_EQ(client_.Send(999, "x", 1), -97);
}

TEST_F(QuicClientTest, SendHeldBackByAPeerThatStoppedReading) {
    listener_.firstMessage.clear();
    Start("noread");
    ASSERT_TRUE(Connected());
    const Bytes big(1024 * 1024, 1);
    client_.sendTimeoutMs = 300;
    // Without a send queue the first message already runs out the send
    // limit once the peer's window is full (4 MiB): -87.
    client_.sendQueueBytes = 0;
    int accepted = 0;
    while (accepted < 16 && client_.Send(listener_.stream, big.data(), big.size()) == 0)
        ++accepted;
    EXPECT_LE(accepted, 4);
    // With the queue, messages are accepted until it holds its bound beyond
    // what QUIC took; then Send waits and runs out the limit.
    client_.sendQueueBytes = 2 * 1024 * 1024;
    int queued = 0;
    int last = 0;
    while (queued < 16 && (last = client_.Send(listener_.stream, big.data(), big.size())) == 0)
        ++queued;
    EXPECT_EQ(last, -87);
    EXPECT_GE(queued, 1);
    EXPECT_LE(queued, 3);
    // Stop while a send waits for room: -85 at once, far below the send
    // limit of two minutes.
    client_.sendTimeoutMs = 120000;
    std::atomic<int> result{1};
    std::thread sender([&] { result = client_.Send(listener_.stream, big.data(), big.size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result, 1);
    const auto stopAt = std::chrono::steady_clock::now();
    client_.Stop();
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, testsupport::kWaitLimit);
    EXPECT_EQ(result, -85);
}

// Senders that wait for room are woken by the I/O thread only once QUIC took
// enough of their stream, and the receive buffer drops what was read from
// its front: 6 MiB of distinct messages, more than the send queue and the
// receive window hold, come back whole and in order whatever the bound
// (0: each Send waits until QUIC took all of it).
TEST_F(QuicClientTest, MessagesBeyondTheSendQueueComeBackInOrder) {
    for (uint64_t bound : {uint64_t(0), uint64_t(64 * 1024), uint64_t(4 * 1024 * 1024)}) {
        SCOPED_TRACE(bound);
        client_.Close();
        listener_.messages.clear();
        listener_.stream = kNoQuicStream;
        Start("echo");
        ASSERT_TRUE(Connected());
        ASSERT_TRUE(p2ptest::WaitFor([&] { return listener_.Count() == 1; }));
        client_.sendQueueBytes = bound;
        constexpr size_t kCount = 96;
        Bytes m = Pattern(65535);
        for (size_t i = 0; i < kCount; ++i) {
            m[0] = static_cast<uint8_t>(i);
            m[65534] = static_cast<uint8_t>(i * 7);
            ASSERT_EQ(client_.Send(listener_.stream, m.data(), m.size()), 0) << i;
        }
        ASSERT_TRUE(p2ptest::WaitFor([&] { return listener_.Count() == kCount + 1; }, 30000))
            << listener_.Count();
        for (size_t i = 0; i < kCount; ++i) {
            m[0] = static_cast<uint8_t>(i);
            m[65534] = static_cast<uint8_t>(i * 7);
            ASSERT_EQ(listener_.At(i + 1), m) << i;
        }
    }
}

TEST_F(QuicClientTest, RefusesACertificateOfAnUnknownIssuer) {
    Start("echo", "unknown");
    ASSERT_TRUE(p2ptest::WaitFor([&] { return listener_.disconnected == 1; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(listener_.connected, 0);
}

TEST_F(QuicClientTest, PinsThePeerCertificateOnFirstUse) {
    const std::string key = "acct/P2PPeerCertSha256/device-1";
    {
        Listener first;
        QuicClient client(&first);
        client.pinKey = key;
        p2ptest::PeerProcess peer({QUIC_PEER_BIN, "--cert", p2ptest::CertPath("peer.pem"), "--key",
                                   p2ptest::CertPath("peer.key"), "--script", "echo"});
        ASSERT_EQ(client.Connect(AF_INET, "127.0.0.3", peer.Port(), testsupport::kWaitLimitMs), 0);
        ASSERT_TRUE(p2ptest::WaitFor([&] { return first.Count() == 1; }));
        client.Close();
    }
    auto settings = GetUserSettings().lock();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->Value(QString::fromStdString(key)).toString().size(), 64);
    {
        Listener second;
        QuicClient client(&second);
        client.pinKey = key;
        p2ptest::PeerProcess peer({QUIC_PEER_BIN, "--cert", p2ptest::CertPath("peer2.pem"), "--key",
                                   p2ptest::CertPath("peer2.key"), "--script", "echo"});
        ASSERT_EQ(client.Connect(AF_INET, "127.0.0.3", peer.Port(), testsupport::kWaitLimitMs), 0);
        ASSERT_TRUE(p2ptest::WaitFor([&] { return second.disconnected == 1; }, testsupport::kWaitLimitMs));
        EXPECT_EQ(second.connected, 0);
    }
    {
        // Neither a name nor a pin key: refused.
        Listener third;
        QuicClient client(&third);
        p2ptest::PeerProcess peer({QUIC_PEER_BIN, "--cert", p2ptest::CertPath("peer.pem"), "--key",
                                   p2ptest::CertPath("peer.key"), "--script", "echo"});
        ASSERT_EQ(client.Connect(AF_INET, "127.0.0.3", peer.Port(), testsupport::kWaitLimitMs), 0);
        ASSERT_TRUE(p2ptest::WaitFor([&] { return third.disconnected == 1; }, testsupport::kWaitLimitMs));
        EXPECT_EQ(third.connected, 0);
    }
}

}  // namespace
