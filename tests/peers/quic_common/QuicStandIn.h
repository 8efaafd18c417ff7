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
#include <cstring>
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

// Datagrams the stand-ins read before their server writes.
constexpr size_t kDatagramBatch = 64;

// Outgoing datagrams gathered for one sendmmsg call: a datagram costs the
// stand-in a system call otherwise, and its one thread would be slower than
// the client it serves. Flushed when full, when the socket changes and by
// the owner's loop after each turn.
class Outbox {
public:
    static constexpr size_t kSlot = 2048;

    // Queues header + body for `to` on fd; a datagram larger than a slot
    // goes out on its own.
    void Add(int fd, const sockaddr* to, socklen_t toLen, const uint8_t* head, size_t headLen,
             const uint8_t* body, size_t bodyLen) {
        if (count_ == kDatagramBatch || (count_ > 0 && fd != fd_))
            Flush();
        if (headLen + bodyLen > kSlot || toLen > sizeof(sockaddr_storage)) {
            std::string one(reinterpret_cast<const char*>(head), headLen);
            one.append(reinterpret_cast<const char*>(body), bodyLen);
            sendto(fd, one.data(), one.size(), 0, to, toLen);
            return;
        }
        fd_ = fd;
        uint8_t* slot = slots_ + count_ * kSlot;
        if (headLen)
            std::memcpy(slot, head, headLen);
        if (bodyLen)
            std::memcpy(slot + headLen, body, bodyLen);
        std::memcpy(&to_[count_], to, toLen);
        toLen_[count_] = toLen;
        len_[count_] = headLen + bodyLen;
        ++count_;
    }

    void Flush() {
        mmsghdr msgs[kDatagramBatch];
        iovec parts[kDatagramBatch];
        for (size_t i = 0; i < count_; ++i) {
            parts[i] = {slots_ + i * kSlot, len_[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &to_[i];
            msgs[i].msg_hdr.msg_namelen = toLen_[i];
            msgs[i].msg_hdr.msg_iov = &parts[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        size_t done = 0;
        while (done < count_) {
            const int n = sendmmsg(fd_, msgs + done, static_cast<unsigned>(count_ - done), 0);
            done += n > 0 ? static_cast<size_t>(n) : 1;  // a dropped one is QUIC's to resend
        }
        count_ = 0;
    }

private:
    int fd_ = -1;
    size_t count_ = 0;
    uint8_t slots_[kDatagramBatch * kSlot];
    sockaddr_storage to_[kDatagramBatch];
    socklen_t toLen_[kDatagramBatch] = {};
    size_t len_[kDatagramBatch] = {};
};

// The stand-in's one outbox (each stand-in runs one thread).
inline Outbox& Out() {
    static Outbox box;
    return box;
}

// Reads up to kDatagramBatch datagrams from fd with one system call and
// hands each to onDatagram(from, fromLen, bytes, length); returns how many
// were read (0 when none was waiting).
template <typename F>
size_t ReceiveBatch(int fd, F&& onDatagram) {
    static constexpr size_t kRxSlot = 65536;
    static uint8_t slots[kDatagramBatch * kRxSlot];
    mmsghdr msgs[kDatagramBatch];
    iovec parts[kDatagramBatch];
    sockaddr_storage from[kDatagramBatch];
    for (size_t i = 0; i < kDatagramBatch; ++i) {
        parts[i] = {slots + i * kRxSlot, kRxSlot};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        msgs[i].msg_hdr.msg_iov = &parts[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(fd, msgs, kDatagramBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0)
        return 0;
    for (int i = 0; i < got; ++i)
        onDatagram(from[i], msgs[i].msg_hdr.msg_namelen, slots + i * kRxSlot,
                   static_cast<size_t>(msgs[i].msg_len));
    return static_cast<size_t>(got);
}

// Serves one socket until the process is killed: each datagram received
// goes to onDatagram(from, fromLen, bytes, length), then afterWake() runs
// and the server's timers are served.
template <typename OnDatagram, typename AfterWake>
[[noreturn]] void ServeSocket(int fd, QuicTestServer& server, OnDatagram onDatagram,
                              AfterWake afterWake) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const timespec wait = server.NextWait();
        ppoll(&p, 1, &wait, nullptr);
        // One batch of datagrams before the server writes, so a steady
        // stream of them cannot hold back its ACKs.
        if (p.revents & POLLIN)
            ReceiveBatch(fd, onDatagram);
        afterWake();
        server.Tick();
        Out().Flush();
    }
}

}  // namespace quictest
