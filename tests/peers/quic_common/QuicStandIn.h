#pragma once
// What the QUIC stand-ins share around their server: the stream messages
// (a 4-byte little-endian length and the body), a bound UDP socket, the
// 8-byte datagram header, the ready line the tests wait for, and the loop
// that serves one socket. Written on their own, apart from the client's
// code, so a fault there cannot hide in both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "../quic_peer/QuicTestServer.h"

namespace quictest {

// A message body behind its length.
inline std::string Frame(const std::string& body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    std::string out;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return out + body;
}

// Reassembles the messages of one stream from the bytes as they arrive.
struct MessageDecoder {
    std::string pending;
    template <typename F>
    void Feed(const uint8_t* d, size_t n, F&& onMessage) {
        pending.append(reinterpret_cast<const char*>(d), n);
        while (pending.size() >= 4) {
            uint32_t len = 0;
            for (int i = 3; i >= 0; --i)
                len = (len << 8) | static_cast<uint8_t>(pending[i]);
            if (pending.size() < 4 + static_cast<size_t>(len))
                return;
            onMessage(pending.substr(4, len));
            pending.erase(0, 4 + static_cast<size_t>(len));
        }
    }
};

// A UDP socket bound to addr:port (port 0 picks one); local receives the
// bound address. bufferBytes, when not 0, sizes both socket buffers.
// Returns -1 when the bind fails.
inline int BindUdp(const char* addr, uint16_t port, sockaddr_in& local, int bufferBytes = 0) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    local = sockaddr_in{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = inet_addr(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    if (bufferBytes != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
    }
    return fd;
}

// A payload behind the datagram header: the kind, punch flag 0 and six
// reserved bytes.
inline std::string Wrapped(uint8_t kind, const uint8_t* d, size_t n) {
    std::string out(8, '\0');
    out[0] = static_cast<char>(kind);
    out.append(reinterpret_cast<const char*>(d), n);
    return out;
}

// Prints "PORT <n>" once the server is ready; false, with the reason on
// standard error, when it could not load its certificate.
inline bool AnnounceReady(const QuicTestServer& server, uint16_t port) {
    if (!server.Ok()) {
        fprintf(stderr, "cannot load certificate\n");
        return false;
    }
    printf("PORT %u\n", port);
    fflush(stdout);
    return true;
}

// Serves one socket until the process is killed: each datagram received
// goes to onDatagram(from, fromLen, bytes, length), then afterWake() runs
// and the server's timers are served.
template <typename OnDatagram, typename AfterWake>
[[noreturn]] void ServeSocket(int fd, QuicTestServer& server, OnDatagram onDatagram,
                              AfterWake afterWake) {
    static uint8_t buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const timespec wait = server.NextWait();
        ppoll(&p, 1, &wait, nullptr);
        while (p.revents & POLLIN) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof(from);
            const ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0)
                break;
            onDatagram(from, fromLen, buf, static_cast<size_t>(n));
        }
        afterWake();
        server.Tick();
    }
}

}  // namespace quictest
