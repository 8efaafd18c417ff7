/*
 * Cuts a byte stream from a socket into typed packets and sends bytes the other way.
 * ConnectUnix(), ConnectIPv4() and Accept() each end in Adopt(), the socket options and
 * StartReadThread(); from then on ReadThread() reads a header, has ParsePacketHeader() judge it,
 * reads the payload and calls the owner on that thread. The descriptor is kept twice: sockfd_ is
 * used for sending and turns to -1 when the connection is stopped, while owned_fd_ is used for
 * reading and closing and keeps its number. Stop() only shuts the socket down; the destructor then
 * joins the thread and closes.
 */
#include "Common/SocketConnection/SocketConnection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Common/Logger.h"
#include "Common/Utils.h"

namespace {

std::string ErrorText(int error) {
    return std::strerror(error);
}

// Abstract address of a name that passed the length check: a zero byte, then
// the name without a terminating zero.
socklen_t AbstractAddress(const std::string& name, sockaddr_un* address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    address->sun_path[0] = '\0';
    qxcommon::strlcpy(address->sun_path + 1, name.c_str(), sizeof(address->sun_path) - 1);
    // The length tells the kernel where the name ends, as zero bytes after it would count as part
    // of the name. "abc" gives 2 + 1 + 3 = 6.
    return static_cast<socklen_t>(sizeof(address->sun_family) + 1 + name.size());
}

bool SetTimeout(int fd, int option, long seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

}  // namespace

// Bytes 02 05 00 00 00 on a little-endian host give type 2, length 5 and kPayload. Type values are
// not checked beyond HELLO, so an unknown type with a valid length also passes and is left to the
// owner.
ParsedHeader ParsePacketHeader(const uint8_t* bytes, size_t size) {
    ParsedHeader parsed{HeaderVerdict::kIncomplete, 0, 0};
    if (!bytes || size < sizeof(UsbPacketHeader))
        return parsed;
    parsed.type = bytes[0];
    // Copied because the field starts at an odd offset and may not be aligned for a 32-bit read.
    std::memcpy(&parsed.length, bytes + 1, sizeof(parsed.length));
    // HELLO is tested before the length, since its length field is a connection type: 0 or a huge
    // number is valid there. For other types 16842752 is the last length accepted.
    if (parsed.type == PACKET_TYPE_HELLO)
        parsed.verdict = HeaderVerdict::kHello;
    else if (parsed.length == 0)
        parsed.verdict = HeaderVerdict::kEmpty;
    else if (parsed.length > kMaxPacketPayload)
        parsed.verdict = HeaderVerdict::kTooLarge;
    else
        parsed.verdict = HeaderVerdict::kPayload;
    return parsed;
}

// Counterpart of ParsePacketHeader(). The length is not checked, so a sender has to stay within
// kMaxPacketPayload or the reading side ends the connection.
void EncodePacketHeader(uint8_t type, uint32_t length, uint8_t out[sizeof(UsbPacketHeader)]) {
    out[0] = type;
    std::memcpy(out + 1, &length, sizeof(length));
}

SocketConnection::SocketConnection() = default;

SocketConnection::~SocketConnection() {
    // Has to precede the join: the shutdown wakes a recv() that might otherwise block for good.
    Stop();
    if (thread_.joinable())
        thread_.join();
    // Closed only now: until the read thread has ended its number must not be
    // reused by another descriptor.
    if (owned_fd_ != -1)
        close(owned_fd_);
}

// Runs before the read thread starts, so that thread can read owner_ and owned_fd_ without a lock.
// From here on the destructor closes the descriptor.
void SocketConnection::Adopt(SocketEvent* owner, int fd) {
    owner_ = owner;
    owned_fd_ = fd;
    sockfd_ = fd;
}

bool SocketConnection::StartReadThread() {
    stop_thread_ = false;
    try {
        thread_ = std::thread(&SocketConnection::ReadThread, this);
    } catch (const std::system_error&) {
        QXLOG_ERROR("Failed to start the read thread");
        // thread_ is not joinable in this case, so the destructor skips the join and just closes
        // the descriptor.
        Stop();
        return false;
    }
    return true;
}

bool SocketConnection::ConnectUnix(SocketEvent* owner, const std::string& abstract_socket_path,
                                   long recv_timeout, long send_timeout,
                                   const std::function<bool(int fd)>& accept_peer) {
    if (!owner) {
        QXLOG_ERROR("owner is nullptr");
        return false;
    }
    // AbstractAddress() relies on this check: 106 bytes plus a terminator fill the 107 bytes it
    // has after the leading zero.
    if (abstract_socket_path.empty() || abstract_socket_path.size() > kMaxAbstractNameLength) {
        QXLOG_ERROR("Invalid abstract socket path: \"{}\"", abstract_socket_path);
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QXLOG_ERROR("Failed to create UNIX socket");
        return false;
    }
    QXLOG_INFO("Connect abstract socket path: \"{}\", timeout {} seconds", abstract_socket_path,
               send_timeout);
    // Set before connect() because on Linux the send time-out limits the connect as well.
    if (!SetTimeout(fd, SO_SNDTIMEO, send_timeout)) {
        QXLOG_ERROR("Failed to set SO_SNDTIMEO");
        close(fd);
        return false;
    }
    sockaddr_un address;
    const socklen_t length = AbstractAddress(abstract_socket_path, &address);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        QXLOG_ERROR("Failed to connect: {}", ErrorText(errno));
        close(fd);
        return false;
    }
    if (accept_peer && !accept_peer(fd)) {
        close(fd);
        return false;
    }
    // Up to this point each failure closes fd here; after it a failure must leave fd to the
    // destructor, or it would be closed twice.
    Adopt(owner, fd);
    if (recv_timeout > 0 && !SetRecvTimeout(recv_timeout))
        return false;
    return StartReadThread();
}

bool SocketConnection::ConnectIPv4(SocketEvent* owner, const std::string& host, uint16_t port,
                                   long recv_timeout, long send_timeout) {
    if (!owner) {
        QXLOG_ERROR("owner is nullptr");
        return false;
    }
    if (host.empty()) {
        QXLOG_ERROR("host is empty");
        return false;
    }
    if (port == 0) {
        QXLOG_ERROR("port is 0");
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        QXLOG_ERROR("getaddrinfo() failed: {}", gai_strerror(rc));
        return false;
    }
    int connected = -1;
    // Tries the resolved addresses in order and stops at the first that connects. A failure closes
    // only that attempt's socket and moves on.
    for (addrinfo* item = list; item && connected < 0; item = item->ai_next) {
        const int fd = socket(item->ai_family, item->ai_socktype | SOCK_CLOEXEC, item->ai_protocol);
        if (fd < 0)
            continue;
        QXLOG_INFO("Connect {}:{}, timeout {} seconds", host, port, send_timeout);
        if (!SetTimeout(fd, SO_SNDTIMEO, send_timeout)) {
            QXLOG_ERROR("Failed to set SO_SNDTIMEO");
            close(fd);
            continue;
        }
        int result;
        do {
            result = connect(fd, item->ai_addr, item->ai_addrlen);
        } while (result != 0 && errno == EINTR);
        // An interrupted connect() goes on in the kernel. The repeated call may then find the
        // socket connected and give EISCONN, which counts as success.
        if (result != 0 && errno != EISCONN) {
            QXLOG_ERROR("Failed to connect: {}", ErrorText(errno));
            close(fd);
            continue;
        }
        connected = fd;
    }
    freeaddrinfo(list);
    if (connected < 0)
        return false;
    Adopt(owner, connected);
    // Turns off the delay TCP may add to small writes, so a short packet does not wait for more
    // data.
    if (!SetNoDelay(true))
        return false;
    if (recv_timeout > 0 && !SetRecvTimeout(recv_timeout))
        return false;
    return StartReadThread();
}

// The checks before Adopt() leave the descriptor with the caller, later failures leave it with
// this object. The caller can tell the two apart by OwnedDescriptor().
bool SocketConnection::Accept(SocketEvent* owner, int sockfd, bool no_delay, long recv_timeout,
                              long send_timeout) {
    if (owner_) {
        QXLOG_ERROR("owner_ is not nullptr");
        return false;
    }
    if (!owner) {
        QXLOG_ERROR("owner is nullptr");
        return false;
    }
    Adopt(owner, sockfd);
    if (no_delay && !SetNoDelay(true))
        return false;
    if (recv_timeout > 0 && !SetRecvTimeout(recv_timeout))
        return false;
    if (send_timeout > 0 && !SetSendTimeout(send_timeout))
        return false;
    return StartReadThread();
}

// An option that cannot be set leaves the connection dead: closed for
// everyone, the descriptor itself released by the destructor.
bool SocketConnection::FailOption() {
    Stop();
    return false;
}

// After Stop() sockfd_ is -1, so setsockopt() fails and the result is false. The same holds for
// the two setters below.
bool SocketConnection::SetNoDelay(bool no_delay) {
    const int value = no_delay ? 1 : 0;
    if (setsockopt(sockfd_.load(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) {
        QXLOG_ERROR("Failed to set TCP_NODELAY");
        return FailOption();
    }
    return true;
}

bool SocketConnection::SetSendTimeout(long timeout) {
    if (!SetTimeout(sockfd_.load(), SO_SNDTIMEO, timeout)) {
        QXLOG_ERROR("Failed to set SO_SNDTIMEO");
        return FailOption();
    }
    return true;
}

// With a limit set, a peer that stays silent that long ends the connection, even between packets:
// recv() fails with EAGAIN, Recv() gives false and ReadThread() reports it.
bool SocketConnection::SetRecvTimeout(long timeout) {
    if (!SetTimeout(sockfd_.load(), SO_RCVTIMEO, timeout)) {
        QXLOG_ERROR("Failed to set SO_RCVTIMEO");
        return FailOption();
    }
    return true;
}

bool SocketConnection::Send(const void* data, size_t len, int flags) {
    if (!data || len == 0)
        return false;
    const iovec part{const_cast<void*>(data), len};
    return SendParts(&part, 1, flags);
}

// False can also come after some bytes have left, so the peer may hold half a packet. The
// connection is not stopped here; that decision is the caller's.
bool SocketConnection::SendParts(const iovec* parts, size_t count, int flags) {
    if (!parts || count == 0 || count > kMaxSendParts)
        return false;
    // A private copy: partial writes move the first entries forward.
    iovec left[kMaxSendParts];
    size_t total = 0;
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        if (parts[i].iov_len == 0)
            continue;
        if (!parts[i].iov_base)
            return false;
        left[used++] = parts[i];
        total += parts[i].iov_len;
    }
    if (total == 0)
        return false;
    // Loaded once for the whole send. If Stop() runs meanwhile, the number still belongs to this
    // socket until the destructor closes it, and the shutdown makes the next sendmsg() fail.
    const int fd = sockfd_.load();
    if (fd == -1)
        return false;
    iovec* next = left;
    size_t remaining_parts = used;
    while (remaining_parts > 0) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = remaining_parts;
        // MSG_NOSIGNAL: a peer that has gone away must fail the send, not end
        // a process that did not ignore SIGPIPE.
        const ssize_t sent = sendmsg(fd, &message, flags | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // A result of 0 sets no errno, so it is reported as EPIPE.
        if (sent <= 0) {
            QXLOG_ERROR("Send failed: {}", ErrorText(sent < 0 ? errno : EPIPE));
            return false;
        }
        size_t done = static_cast<size_t>(sent);
        // Drops the parts that went out whole, then moves into the one cut short. With parts of 5
        // and 100 bytes and 30 sent, the first is dropped, done becomes 25, and the second
        // continues at byte 25 with 75 left.
        while (remaining_parts > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --remaining_parts;
        }
        if (remaining_parts > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return true;
}

// Loops because a stream may deliver less than asked: a 5-byte header can arrive as 2 and then 3
// bytes. A len of 0 gives true without reading.
bool SocketConnection::Recv(void* data, size_t len) {
    char* next = static_cast<char*>(data);
    size_t total = 0;
    while (total < len) {
        if (stop_thread_.load())
            return false;
        // Uses owned_fd_, as sockfd_ may turn to -1 at any moment.
        const ssize_t got = recv(owned_fd_, next + total, len - total, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            QXLOG_ERROR("Recv failed: {}", ErrorText(errno));
            return false;
        }
        if (got == 0) {
            QXLOG_ERROR("Recv EOL, peer closed");
            return false;
        }
        total += static_cast<size_t>(got);
    }
    return true;
}

void SocketConnection::Stop() {
    // Set before the shutdown, because recv() may still hand out bytes that had already arrived;
    // the flag ends Recv() even then.
    stop_thread_ = true;
    // Only the local copy is used once the mark is set: the object may be
    // deleted by its server as soon as GetSocket() gives -1.
    const int fd = sockfd_.exchange(-1);
    if (fd != -1)
        shutdown(fd, SHUT_RDWR);
}

void SocketConnection::ReadThread() {
    // A thread started without a socket ends silently; one whose connection
    // was stopped before it ran reports the stop like any other.
    if (owned_fd_ == -1) {
        QXLOG_ERROR("ReadThread() invalid sockfd_");
        return;
    }
#ifdef QX_NAME_SOCKET_READ_THREADS
    {
        // Linux allows 15 characters and a terminator. "sock_read_" takes 10, so a descriptor
        // above 99999 loses its last digits.
        char name[16];
        const std::string text = "sock_read_" + std::to_string(owned_fd_);
        qxcommon::strlcpy(name, text.c_str(), sizeof(name));
        pthread_setname_np(pthread_self(), name);
    }
#endif
    // Grown to the largest packet so far and never cleared: a vector would
    // zero every byte it grows by, and records of a megabyte follow small
    // ones all the time, so that would be a megabyte written for nothing per
    // large record.
    std::unique_ptr<uint8_t[]> buffer;
    size_t capacity = 0;
    // Every end of the loop reports exactly once; a stop seen between packets
    // counts as a header that was not read.
    for (;;) {
        uint8_t raw[sizeof(UsbPacketHeader)];
        if (!Recv(raw, sizeof(raw))) {
            if (owner_)
                owner_->OnError(this, -1);
            break;
        }
        const ParsedHeader header = ParsePacketHeader(raw, sizeof(raw));
        if (header.verdict == HeaderVerdict::kHello) {
            // The connection type travels in the len argument although data is null, so the owner
            // must look at the type before treating len as a size.
            if (owner_)
                owner_->OnRecvData(this, PACKET_TYPE_HELLO, nullptr, header.length);
            continue;
        }
        if (header.verdict == HeaderVerdict::kEmpty) {
            if (owner_)
                owner_->OnError(this, -2);
            break;
        }
        bool ok = header.verdict == HeaderVerdict::kPayload;
        if (!ok) {
            LOG_LIMITED_WITH(::Logger::Get(::Logger::OBJ), spdlog::level::err, __func__,
                             "Packet length {} above the limit of {} bytes", header.length,
                             kMaxPacketPayload);
        } else {
            if (header.length > capacity) {
                // The old block is freed first, so the two never take memory together, and
                // capacity 0 stays true if the allocation fails. Lengths 100, 50, 300 allocate
                // twice: 50 reuses the first block.
                buffer.reset();
                capacity = 0;
                // Without nothrow, a failed allocation would throw out of the thread function and
                // end the process.
                buffer.reset(new (std::nothrow) uint8_t[header.length]);
                if (buffer) {
                    capacity = header.length;
                } else {
                    QXLOG_ERROR("No memory for a packet of {} bytes", header.length);
                    ok = false;
                }
            }
        }
        // A refused payload is left unread, so the start of the next packet is unknown and reading
        // cannot go on.
        if (!ok || !Recv(buffer.get(), header.length)) {
            if (owner_)
                owner_->OnError(this, -3);
            break;
        }
        if (owner_)
            owner_->OnRecvData(this, header.type, buffer.get(), header.length);
    }
    // Comes after OnError(), so inside that callback GetSocket() still gives the descriptor unless
    // the connection was stopped elsewhere.
    Stop();
    buffer.reset();
}
