// Stand-in for the remote computer's QUIC side.
//
// Peer mode (--mode peer): the remote computer behind the 8-byte datagram
// header (byte 0 kind: 2 data connection, 3 hole punch; byte 1 punch flag;
// six reserved bytes). A "public" socket on 127.0.0.3 and a "direct" one on
// 127.0.0.4, both on the printed port. Punch requests (flag 0) are answered
// with replies (flag 1) from the socket they arrived on: --answer 1 (the
// default) always, 0 never, 2 only once its QUIC handshake completed.
// With --nat-punch, the first punch seen makes it send one punch request
// from a third socket on 127.0.0.5 (same port; that socket never answers).
// Kind-2 payloads go to an echo QUIC server that sees one fixed path; its
// datagrams go back wrapped to where the last kind-2 datagram came from.
// --streams N is the number of streams the client may open (default 16);
// --direct-addr A moves the "direct" socket from 127.0.0.4 to A.
// --forward HOST:PORT replaces the echo: each client stream opens one TCP
// connection there on its first message; message bodies are written to it,
// and what it sends comes back as one message per read. When the TCP side
// closes, the stream is finished.
//
// Bare mode (default): a QUIC server on 127.0.0.3 that answers the first
// message on a client's stream with the behaviour the test names:
//   echo      every message comes back
//   split     a 3-byte message whose length prefix arrives in 2 + 2 bytes;
//             the second part only once the client sends another message
//   three     "one", "two", "three" in a single write
//   big65535  / big65539  one body of that size (byte i is i % 251)
//   zero      a zero length prefix followed by one byte
//   huge      a length prefix of 2 MiB followed by 16 bytes
//   fin       the stream is finished
//   silent    nothing at all
//   noread    nothing, and the receive window is never widened
//   trickle   a 4-byte message every 100 ms for 3 s
// Messages are a 4-byte little-endian length and the body. Prints
// "PORT <n>" once it listens; runs until killed.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../quic_common/QuicStandIn.h"

namespace {

using quictest::AnnounceReady;
using quictest::BindUdp;
using quictest::Frame;
using quictest::MessageDecoder;
using quictest::ServeSocket;
using quictest::Wrapped;

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i % 251);
    return s;
}

// One client stream joined to a TCP connection (--forward).
struct Forwarded {
    quictest::ServerConn* conn;
    int64_t stream;
    int fd;
};

int ConnectTcp(const std::string& hostPort) {
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
    to.sin_addr.s_addr = inet_addr(hostPort.substr(0, colon).c_str());
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

struct Timed {
    quictest::ServerConn* conn;
    int64_t stream;
    ngtcp2_tstamp at;
    std::string bytes;
};

int RunPeer(const std::string& cert, const std::string& key, int answer, bool natPunch,
            uint64_t maxStreams, const std::string& directAddr, const std::string& forward) {
    sockaddr_in pub{}, dir{}, nat{};
    // Large buffers: the throughput tests send bursts through this side.
    const int kBuffer = 4 * 1024 * 1024;
    const int fdPub = BindUdp("127.0.0.3", 0, pub, kBuffer);
    if (fdPub < 0) {
        perror("bind");
        return 1;
    }
    const uint16_t port = ntohs(pub.sin_port);
    const int fdDir = BindUdp(directAddr.c_str(), port, dir, kBuffer);
    const int fdNat = BindUdp("127.0.0.5", port, nat, kBuffer);
    if (fdDir < 0 || fdNat < 0) {
        perror("bind");
        return 1;
    }
    // The QUIC server sees one path whatever way the datagrams take.
    sockaddr_in fixedRemote{};
    fixedRemote.sin_family = AF_INET;
    fixedRemote.sin_port = htons(9);
    fixedRemote.sin_addr.s_addr = inet_addr("127.0.0.9");
    int lastFd = -1;
    sockaddr_storage lastFrom{};
    socklen_t lastFromLen = 0;
    bool natSent = false;

    bool handshakeDone = false;
    std::map<std::pair<quictest::ServerConn*, int64_t>, MessageDecoder> decoders;
    std::map<std::pair<quictest::ServerConn*, int64_t>, Forwarded> forwarded;
    quictest::ServerHooks hooks;
    hooks.maxStreams = maxStreams;
    hooks.onHandshake = [&](quictest::ServerConn&) { handshakeDone = true; };
    hooks.onData = [&](quictest::ServerConn& c, int64_t id, const uint8_t* d, size_t n, bool) {
        decoders[{&c, id}].Feed(d, n, [&](const std::string& body) {
            if (forward.empty()) {
                c.Write(id, Frame(body));
                return;
            }
            auto it = forwarded.find({&c, id});
            if (it == forwarded.end()) {
                const int fd = ConnectTcp(forward);
                if (fd < 0) {
                    c.Finish(id);
                    return;
                }
                it = forwarded.emplace(std::make_pair(&c, id), Forwarded{&c, id, fd}).first;
            }
            if (it->second.fd >= 0 && !WriteAll(it->second.fd, body)) {
                close(it->second.fd);
                it->second.fd = -1;
                c.Finish(id);
            }
        });
    };
    quictest::QuicTestServer server(cert, key, hooks,
                                    [&](const sockaddr*, socklen_t, const uint8_t* d, size_t n) {
                                        if (lastFd < 0)
                                            return;
                                        static const uint8_t head[8] = {2, 0, 0, 0, 0, 0, 0, 0};
                                        quictest::Out().Add(
                                            lastFd, reinterpret_cast<sockaddr*>(&lastFrom),
                                            lastFromLen, head, sizeof(head), d, n);
                                    });
    if (!AnnounceReady(server, port))
        return 1;

    static uint8_t buf[65536];
    for (;;) {
        std::vector<pollfd> p = {{fdPub, POLLIN, 0}, {fdDir, POLLIN, 0}, {fdNat, POLLIN, 0}};
        std::vector<Forwarded*> tcp;
        for (auto& entry : forwarded) {
            if (entry.second.fd < 0)
                continue;
            p.push_back({entry.second.fd, POLLIN, 0});
            tcp.push_back(&entry.second);
        }
        const timespec wait = server.NextWait();
        ppoll(p.data(), p.size(), &wait, nullptr);
        // What the TCP side sent goes back on its stream, one message per read.
        for (size_t k = 0; k < tcp.size(); ++k) {
            if (!(p[3 + k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Forwarded& f = *tcp[k];
            const ssize_t n = recv(f.fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                f.conn->Write(f.stream, Frame(std::string(reinterpret_cast<char*>(buf),
                                                          static_cast<size_t>(n))));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                close(f.fd);
                f.fd = -1;
                f.conn->Finish(f.stream);
            }
        }
        for (int i = 0; i < 3; ++i) {
            if (!(p[i].revents & POLLIN))
                continue;
            // One batch per socket before the server writes, so a steady
            // stream of datagrams cannot hold back its ACKs.
            quictest::ReceiveBatch(p[i].fd, [&](const sockaddr_storage& from, socklen_t fromLen,
                                                const uint8_t* d, size_t n) {
                if (n < 8)
                    return;
                if (d[0] == 3 && d[1] == 0) {
                    if ((answer == 1 || (answer == 2 && handshakeDone)) && p[i].fd != fdNat) {
                        uint8_t reply[8] = {3, 1, 0, 0, 0, 0, 0, 0};
                        sendto(p[i].fd, reply, 8, 0, reinterpret_cast<const sockaddr*>(&from),
                               fromLen);
                    }
                    if (natPunch && !natSent) {
                        natSent = true;
                        uint8_t req[8] = {3, 0, 0, 0, 0, 0, 0, 0};
                        sendto(fdNat, req, 8, 0, reinterpret_cast<const sockaddr*>(&from), fromLen);
                    }
                } else if (d[0] == 2) {
                    lastFd = p[i].fd;
                    lastFrom = from;
                    lastFromLen = fromLen;
                    sockaddr_in localAddr = p[i].fd == fdPub ? pub : p[i].fd == fdDir ? dir : nat;
                    server.OnDatagram(reinterpret_cast<sockaddr*>(&localAddr), sizeof(localAddr),
                                      reinterpret_cast<sockaddr*>(&fixedRemote),
                                      sizeof(fixedRemote), d + 8, n - 8);
                }
            });
        }
        server.Tick();
        quictest::Out().Flush();
    }
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The echo allocates and frees a message-sized block per message: keep
    // freed memory in the heap instead of handing it back to the system and
    // faulting it in again for the next message.
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    std::string cert, key, bindAddr = "127.0.0.3", script = "echo", mode = "bare";
    int answer = 1;
    bool natPunch = false;
    uint64_t maxStreams = 16;
    std::string directAddr = "127.0.0.4";
    std::string forward;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--cert")
            cert = argv[i + 1];
        else if (a == "--key")
            key = argv[i + 1];
        else if (a == "--bind")
            bindAddr = argv[i + 1];
        else if (a == "--script")
            script = argv[i + 1];
        else if (a == "--mode")
            mode = argv[i + 1];
        else if (a == "--answer")
            answer = std::atoi(argv[i + 1]);
        else if (a == "--nat-punch")
            natPunch = std::string(argv[i + 1]) != "0";
        else if (a == "--streams")
            maxStreams = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--direct-addr")
            directAddr = argv[i + 1];
        else if (a == "--forward")
            forward = argv[i + 1];
    }
    if (mode == "peer")
        return RunPeer(cert, key, answer, natPunch, maxStreams, directAddr, forward);
    sockaddr_in local{};
    // Large buffers, as in peer mode: a burst the echo has not read yet
    // must not be dropped (each drop halves the client's window).
    const int fd = BindUdp(bindAddr.c_str(), 0, local, 4 * 1024 * 1024);
    if (fd < 0) {
        perror("bind");
        return 1;
    }

    std::map<std::pair<quictest::ServerConn*, int64_t>, MessageDecoder> decoders;
    std::map<std::pair<quictest::ServerConn*, int64_t>, bool> answered;
    std::map<std::pair<quictest::ServerConn*, int64_t>, std::string> splitRest;
    std::vector<Timed> timed;

    quictest::ServerHooks hooks;
    if (script == "noread") {
        hooks.extendWindow = false;
        hooks.streamWindow = 64 * 1024;
    }
    hooks.onData = [&](quictest::ServerConn& c, int64_t id, const uint8_t* d, size_t n, bool) {
        if (script == "noread" || script == "silent")
            return;
        decoders[{&c, id}].Feed(d, n, [&](const std::string& body) {
            if (script == "echo") {
                c.Write(id, Frame(body));
                return;
            }
            const auto key = std::make_pair(&c, id);
            if (auto rest = splitRest.find(key); rest != splitRest.end()) {
                c.Write(id, rest->second);
                splitRest.erase(rest);
                return;
            }
            bool& done = answered[key];
            if (done)
                return;
            done = true;
            const ngtcp2_tstamp now = quictest::Now();
            if (script == "split") {
                const std::string m = Frame("abc");
                c.Write(id, m.substr(0, 2));
                splitRest[key] = m.substr(2);
            } else if (script == "three") {
                c.Write(id, Frame("one") + Frame("two") + Frame("three"));
            } else if (script == "big65535") {
                c.Write(id, Frame(Pattern(65535)));
            } else if (script == "big65539") {
                c.Write(id, Frame(Pattern(65539)));
            } else if (script == "zero") {
                c.Write(id, std::string("\0\0\0\0x", 5));
            } else if (script == "huge") {
                c.Write(id, std::string("\0\0\x20\0", 4) + std::string(16, 'h'));
            } else if (script == "fin") {
                c.Finish(id);
            } else if (script == "trickle") {
                for (int k = 1; k <= 30; ++k)
                    timed.push_back({&c, id, now + k * 100 * NGTCP2_MILLISECONDS, Frame("tick")});
            }
        });
    };
    quictest::QuicTestServer server(
        cert, key, hooks, [fd](const sockaddr* to, socklen_t len, const uint8_t* d, size_t n) {
            quictest::Out().Add(fd, to, len, nullptr, 0, d, n);
        });
    if (!AnnounceReady(server, ntohs(local.sin_port)))
        return 1;
    ServeSocket(
        fd, server,
        [&](const sockaddr_storage& from, socklen_t fromLen, const uint8_t* d, size_t n) {
            server.OnDatagram(reinterpret_cast<const sockaddr*>(&local), sizeof(local),
                              reinterpret_cast<const sockaddr*>(&from), fromLen, d, n);
        },
        [&] {
            const ngtcp2_tstamp now = quictest::Now();
            for (auto it = timed.begin(); it != timed.end();) {
                if (it->at <= now) {
                    it->conn->Write(it->stream, it->bytes);
                    it = timed.erase(it);
                } else {
                    ++it;
                }
            }
        });
}
