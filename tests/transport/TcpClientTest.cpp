/*
 * Checks TcpClient against small loopback peers, each of them a function that Listener runs on its
 * own thread. Send and Recv either move the full count or return -1, so the peers produce the hard
 * cases: data in pieces, an early close, or silence. Received data is compared only after the
 * peer's thread has been joined. The tests of ConnParam and MaskSecret at the end need no
 * connection.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "TransportTestBase.h"
#include "common/SecretMask.h"
#include "transport/ConnParam.h"
#include "transport/TcpClient.h"

namespace {

// A loopback listener whose single accepted connection is handed to `peer`
// on a thread of its own.
class Listener {
public:
    // Binds to port 0 and reads the port chosen by the system back with getsockname. The socket
    // listens before the thread starts, so a client may connect as soon as the constructor
    // returns, even if accept has not run yet.
    explicit Listener(std::function<void(int)> peer) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd_, 1);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Copies peer, because the thread outlives the constructor's parameter.
        thread_ = std::thread([this, peer] {
            int c = accept(fd_, nullptr, nullptr);
            if (c >= 0) {
                peer(c);
                close(c);
            }
        });
    }
    // The shutdown wakes an accept that never got a client. After that the join waits for peer to
    // return, so a peer must end by itself or when its client closes. The descriptor is closed
    // last, when the thread no longer uses it.
    ~Listener() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    uint16_t Port() const { return port_; }

private:
    int fd_;
    uint16_t port_;
    std::thread thread_;
};

class TcpClientTest : public TransportTest {};

}  // namespace

TEST_F(TcpClientTest, ExactCountsAcrossPartialWritesBothWays) {
    const size_t kBig = 4 << 20;
    std::string received;
    // Held by pointer, so that the test can destroy it, and thereby join its thread, before the
    // end of the scope.
    auto l = std::make_unique<Listener>([&](int c) {
        // Dribbles 10 bytes out in pieces, then reads the client's big buffer slowly.
        for (const char* piece : {"ab", "cde", "f", "ghij"}) {
            send(c, piece, strlen(piece), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        char buf[8192];
        while (received.size() < kBig) {
            ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            received.append(buf, n);
        }
    });
    TcpClient tcp;
    ASSERT_TRUE(tcp.Connect("127.0.0.1", l->Port()));
    char buf[10];
    // One call has to gather all four pieces, 2 + 3 + 1 + 4 bytes, which are sent 20 ms apart.
    EXPECT_EQ(tcp.Recv(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    std::string big(kBig, 'x');
    // A changing pattern shows pieces that were lost or swapped, which a run of equal letters
    // would hide.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    EXPECT_EQ(tcp.Send(big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    // Ends the peer's loop even if bytes are missing, so the join below cannot wait for ever.
    tcp.Close();
    l.reset();  // joins the peer once it has read everything
    // Only the join above makes it valid to read this string without a lock.
    EXPECT_EQ(received, big);
}

TEST_F(TcpClientTest, PeerClosingMidReadGivesMinusOne) {
    Listener l([](int c) { send(c, "12345", 5, 0); });
    TcpClient tcp;
    ASSERT_TRUE(tcp.Connect("127.0.0.1", l.Port()));
    char buf[10] = {};
    // Five of the ten bytes did arrive, yet the result is -1 and not 5: a short read is an error,
    // not a partial count.
    EXPECT_EQ(tcp.Recv(buf, 10), -1);
}

TEST_F(TcpClientTest, ZeroLengthNeverCountsUnreadBytes) {
    Listener l([](int c) {
        char b;
        // Holds the connection open until the client closes it.
        recv(c, &b, 1, 0);
    });
    TcpClient tcp;
    ASSERT_TRUE(tcp.Connect("127.0.0.1", l.Port()));
    char buf[4] = {'k', 'e', 'e', 'p'};
    EXPECT_EQ(tcp.Recv(buf, 0), 0);
    EXPECT_EQ(tcp.Send(buf, 0), 0);
    EXPECT_EQ(std::string(buf, 4), "keep");
    tcp.Close();
    // len 0 is answered without touching the (now closed) descriptor.
    EXPECT_EQ(tcp.Recv(buf, 0), 0);
    EXPECT_EQ(tcp.Send(buf, 0), 0);
}

TEST_F(TcpClientTest, SilentPeerEndsRecvAfterReceiveTimeout) {
    Listener l([](int c) {
        char b;
        recv(c, &b, 1, 0);  // waits for the client to close
    });
    // The limit is 200 ms. The lower bound of 150 allows for coarse timing, and the upper one for
    // a loaded machine.
    TcpClient tcp(200, 200);
    ASSERT_TRUE(tcp.Connect("127.0.0.1", l.Port()));
    char buf[4];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp.Recv(buf, 4), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // The peer never sends nor closes: only the time-out ends the wait.
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, testsupport::kWaitLimitMs);
    // Ends the peer's recv, without which the listener could not join its thread.
    tcp.Close();
}

TEST_F(TcpClientTest, ConnectFailures) {
    TcpClient unresolved;
    EXPECT_FALSE(unresolved.Connect("no-such-host.invalid", 443));
    EXPECT_NE(Log().find("[Connect] Failed to getaddrinfo, no-such-host.invalid: "),
              std::string::npos)
        << Log();

    TcpClient refused;
    const transporttest::RefusingPort closed;
    EXPECT_FALSE(refused.Connect("127.0.0.1", static_cast<uint16_t>(closed.Port())));
}

TEST(ConnParamTest, DefaultsAndIndependentCopies) {
    ConnParam p;
    EXPECT_TRUE(p.enableStun);
    EXPECT_TRUE(p.enableDirect);
    EXPECT_FALSE(p.enableTurn);
    EXPECT_FALSE(p.enableQuic);
    EXPECT_FALSE(p.useWebsocket);
    EXPECT_FALSE(p.useGatewayRelay);
    EXPECT_FALSE(p.saveSecurityCode);
    EXPECT_FALSE(p.osSaveCredentials);
    EXPECT_EQ(p.quicWaitMs, 3000);
    EXPECT_EQ(p.relayPort, 0);
    EXPECT_EQ(p.quicServerPort, 0);
    EXPECT_EQ(p.quicVersion, 0);
    for (const std::string* text :
         {&p.securityCode, &p.osAcct, &p.osPwd, &p.osDomain, &p.personalCode, &p.relayHost,
          &p.relayKey, &p.relayType, &p.websocketPath, &p.quicServerHost, &p.quicKey, &p.deviceId})
        EXPECT_TRUE(text->empty());

    p.relayHost = "relay1";
    p.deviceId = "dev-1";
    // Changes to the copy must not reach the original, for text and numbers alike.
    ConnParam copy = p;
    copy.relayHost = "relay2";
    copy.deviceId.clear();
    copy.quicWaitMs = 1;
    EXPECT_EQ(p.relayHost, "relay1");
    EXPECT_EQ(p.deviceId, "dev-1");
    EXPECT_EQ(p.quicWaitMs, 3000);
}

TEST(SecretMaskTest, ShowsFourCharactersAndLengthOnlyForLongSecrets) {
    // A secret of 32 characters shows its first four and the length. One of 10 characters shows
    // the length alone, as four of them would give away too much of it.
    EXPECT_EQ(MaskSecret("abcdefghijklmnopqrstuvwxyz012345"), "abcd\xE2\x80\xA6(32)");
    EXPECT_EQ(MaskSecret("short-pass"), "\xE2\x80\xA6(10)");
    EXPECT_EQ(MaskSecret(""), "\xE2\x80\xA6(0)");
    // Four characters, not four bytes, of a UTF-8 secret.
    EXPECT_EQ(MaskSecret("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"
                         "0123456789"),
              "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xE2\x80\xA6(18)");
}
