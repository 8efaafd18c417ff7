#pragma once
// One end of the USB service's packet stream: a 5-byte header (type, 32-bit
// length in host byte order) followed by the payload. The connection owns one
// read thread that cuts the stream into packets and reports them, and the end
// of the stream, to its owner.
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

enum PACKET_TYPE : uint8_t {
    PACKET_TYPE_UNKNOWN = 0,
    PACKET_TYPE_HELLO = 1,
    PACKET_TYPE_CMD = 2,
    PACKET_TYPE_DEVICE = 3,
};

#pragma pack(push, 1)
struct UsbPacketHeader {
    uint8_t PacketType;
    union {
        uint32_t PacketLen;
        uint32_t ConnectionType;  // HELLO carries a connection type, no payload
    };
};
#pragma pack(pop)
static_assert(sizeof(UsbPacketHeader) == 5, "the packet header is 5 bytes on the wire");

// Largest payload a peer may announce: the sharing library's largest
// transfer (16 MiB) plus 64 KiB of headers. Anything above ends the
// connection before memory is reserved for it.
constexpr uint32_t kMaxPacketPayload = 16 * 1024 * 1024 + 64 * 1024;

// Longest abstract socket name: sun_path minus the leading zero byte and one
// spare byte.
constexpr size_t kMaxAbstractNameLength = 106;

// What a received header asks of the reader. Pure: no I/O.
enum class HeaderVerdict {
    kIncomplete,  // fewer than 5 bytes given
    kHello,       // HELLO: no payload follows; length is the connection type
    kEmpty,       // another type announcing no payload: not a valid packet
    kTooLarge,    // payload above kMaxPacketPayload
    kPayload,     // read exactly length payload bytes next
};

struct ParsedHeader {
    HeaderVerdict verdict;
    uint8_t type;
    uint32_t length;
};

ParsedHeader ParsePacketHeader(const uint8_t* bytes, size_t size);

// Writes the 5 header bytes (length in host byte order).
void EncodePacketHeader(uint8_t type, uint32_t length, uint8_t out[sizeof(UsbPacketHeader)]);

class SocketConnection;

class SocketEvent {
public:
    virtual ~SocketEvent() = default;
    // One whole packet. HELLO: data is null and len is the connection type.
    // Otherwise data holds len bytes, valid only during the call.
    virtual void OnRecvData(SocketConnection* connection, uint8_t type, const uint8_t* data,
                            size_t len) = 0;
    // The read thread stopped reading (-1 header not read, -2 empty packet,
    // -3 payload not read or refused); the connection is closed right after.
    virtual void OnError(SocketConnection* connection, int reason) = 0;
};

class SocketConnection {
public:
    SocketConnection();
    // Stops the connection, joins the read thread, then closes the
    // descriptor. Never call it on the connection's own read thread.
    virtual ~SocketConnection();
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    // Time-outs are whole seconds; 0 means none. accept_peer, when given,
    // sees the connected descriptor before anything is read from it; false
    // closes it and fails the connect, so no packet of a refused peer ever
    // reaches the owner.
    bool ConnectUnix(SocketEvent* owner, const std::string& abstract_socket_path, long recv_timeout,
                     long send_timeout, const std::function<bool(int fd)>& accept_peer = nullptr);
    bool ConnectIPv4(SocketEvent* owner, const std::string& host, uint16_t port, long recv_timeout,
                     long send_timeout);
    // Adopts an accepted descriptor. Once the owner is taken the connection
    // closes the descriptor itself (in its destructor), also on failure.
    bool Accept(SocketEvent* owner, int sockfd, bool no_delay, long recv_timeout,
                long send_timeout);

    bool SetNoDelay(bool no_delay);
    bool SetSendTimeout(long timeout);
    bool SetRecvTimeout(long timeout);

    // Writes every byte, continuing after partial writes. A failed call, or a
    // send time-out before anything more was written, fails the send.
    bool Send(const void* data, size_t len, int flags);
    // Writes the parts back to back as one stream of bytes with as few
    // system calls as the socket allows (one, unless it is full), so a
    // header and its payload leave together. Same failure rules as Send();
    // at most kMaxSendParts parts, and at least one byte in all.
    static constexpr size_t kMaxSendParts = 8;
    bool SendParts(const iovec* parts, size_t count, int flags);
    // Reads exactly len bytes; false on stop, error, time-out or end of stream.
    bool Recv(void* data, size_t len);

    // Shuts the socket down and marks the connection closed (GetSocket()
    // gives -1); the read thread wakes and ends. The descriptor number stays
    // taken until the destructor has joined the read thread.
    void Stop();
    int GetSocket() const { return sockfd_.load(); }
    // The descriptor this object holds and will close, -1 for none.
    int OwnedDescriptor() const { return owned_fd_; }

    void ReadThread();

private:
    void Adopt(SocketEvent* owner, int fd);
    bool StartReadThread();
    bool FailOption();

    SocketEvent* owner_ = nullptr;
    std::atomic<int> sockfd_{-1};
    std::atomic<bool> stop_thread_{false};
    int owned_fd_ = -1;
    std::thread thread_;
};
