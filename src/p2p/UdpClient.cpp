#include "p2p/UdpClient.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/Logger.h"

namespace {
// Bigger kernel buffers keep bursts of QUIC datagrams from being dropped on
// the loopback hop, where every datagram crosses the socket twice.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
// Datagrams taken per wake-up before the stop flag is looked at again.
constexpr int kMaxDatagramsPerTurn = 256;
// Datagrams per receive call, each slot the largest a UDP datagram can be.
constexpr size_t kRecvBatch = 16;
constexpr size_t kSlotBytes = 65536;
// The client whose receive thread is handing a batch to its listener:
// sends made on that thread then are queued and leave together.
thread_local UdpClient* batchOwner = nullptr;
}  // namespace

UdpClient::UdpClient(IUdpSocketEvent* listener) : listener_(listener) {}

UdpClient::~UdpClient() {
    Close();
}

bool UdpClient::Open(uint16_t family, const char* host, uint16_t port) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0 || thread_.joinable())
            return false;
        fd_ = socket(family == AF_INET ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        if (fd_ < 0)
            return false;
        int rc;
        if (family == AF_INET) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(port);
            // A host that is not a dotted address would read as the broadcast
            // address, which Linux lets a UDP socket bind to: refuse it.
            if (host && inet_pton(AF_INET, host, &local.sin_addr) != 1)
                return false;
            if (!host)
                local.sin_addr.s_addr = htonl(INADDR_ANY);
            rc = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        } else {
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_port = htons(port);
            local.sin6_addr = in6addr_any;
            rc = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        }
        if (rc != 0)
            return false;
        sockaddr_storage bound{};
        socklen_t boundLen = sizeof(bound);
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0)
            localPort =
                UdpAddress::FromSockAddr(reinterpret_cast<sockaddr*>(&bound), boundLen).Port();
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
        int sndbuf = 0;
        socklen_t optLen = sizeof(sndbuf);
        if (getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, &optLen) == 0 && sndbuf > 0)
            maxDatagram = static_cast<uint32_t>(sndbuf);
    }
    thread_ = std::thread(&UdpClient::ThreadFunc, this);
    return true;
}

void UdpClient::ThreadFunc() {
    // Each slot holds the largest UDP datagram, so nothing is ever cut.
    std::vector<uint8_t> buffer(kRecvBatch * kSlotBytes, 0);
    mmsghdr msgs[kRecvBatch];
    iovec parts[kRecvBatch];
    sockaddr_storage from[kRecvBatch];
    const int fd = fd_;  // fixed while the thread runs: Close joins first
    while (!stop_.load()) {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(fd, &readSet);
        timeval timeout{0, 50000};
        if (select(fd + 1, &readSet, nullptr, nullptr, &timeout) <= 0)
            continue;
        // Take every datagram already queued before waiting again, several
        // per system call: the loopback hop of a QUIC path carries bursts.
        bool failed = false;
        for (int taken = 0; taken < kMaxDatagramsPerTurn && !stop_.load();) {
            for (size_t i = 0; i < kRecvBatch; ++i) {
                parts[i] = {buffer.data() + i * kSlotBytes, kSlotBytes};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
                msgs[i].msg_hdr.msg_iov = &parts[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = recvmmsg(fd, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
            if (got < 0) {
                if (errno == ECONNRESET) {
                    LOG_INFO("socket reset, {}", got);
                    ++taken;
                    continue;
                }
                if (errno == EINTR) {
                    ++taken;
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    LOG_INFO("socket disconnect, {}, {}", got, errno);
                    if (!stop_.load())
                        LOG_INFO("udp socket stopped");
                    failed = true;
                }
                break;
            }
            taken += got;
            batchOwner = this;
            for (int i = 0; i < got && listener_ && !stop_.load(); ++i) {
                if (msgs[i].msg_len == 0)
                    continue;  // an empty datagram carries nothing
                const UdpAddress source = UdpAddress::FromSockAddr(
                    reinterpret_cast<sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen);
                listener_->OnUdpSocketRecv(source, static_cast<uint8_t*>(parts[i].iov_base),
                                           static_cast<int>(msgs[i].msg_len));
            }
            batchOwner = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                FlushLocked();
            }
            if (static_cast<size_t>(got) < kRecvBatch)
                break;
        }
        if (failed)
            break;
    }
}

bool UdpClient::SendTo(const UdpAddress& to, const void* data, uint32_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_.load() || fd_ < 0)
        return false;
    if (!data || len == 0 || len > maxDatagram)
        return false;
    if (batchOwner == this)
        return QueueLocked(to, nullptr, 0, data, len);
    const ssize_t sent = sendto(fd_, data, len, 0, to.SockAddr(), to.SockLen());
    return sent == static_cast<ssize_t>(len);
}

bool UdpClient::QueueLocked(const UdpAddress& to, const void* header, uint32_t headerLen,
                            const void* payload, uint32_t payloadLen) {
    const size_t total = static_cast<size_t>(headerLen) + payloadLen;
    if (outCount_ == kSendBatch)
        FlushLocked();
    if (total > kSendSlotBytes || to.SockLen() > sizeof(sockaddr_storage)) {
        // Too large for a slot: out at once, after what was queued before.
        FlushLocked();
        iovec parts[2] = {{const_cast<void*>(header), headerLen},
                          {const_cast<void*>(payload), payloadLen}};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr*>(to.SockAddr());
        msg.msg_namelen = to.SockLen();
        msg.msg_iov = headerLen ? parts : parts + 1;
        msg.msg_iovlen = headerLen ? 2 : 1;
        return sendmsg(fd_, &msg, 0) == static_cast<ssize_t>(total);
    }
    if (outSlots_.empty())
        outSlots_.resize(kSendBatch * kSendSlotBytes);
    uint8_t* slot = outSlots_.data() + outCount_ * kSendSlotBytes;
    if (headerLen)
        std::memcpy(slot, header, headerLen);
    if (payloadLen)
        std::memcpy(slot + headerLen, payload, payloadLen);
    std::memcpy(&outTo_[outCount_], to.SockAddr(), to.SockLen());
    outToLen_[outCount_] = to.SockLen();
    outLen_[outCount_] = total;
    ++outCount_;
    return true;
}

void UdpClient::FlushLocked() {
    if (outCount_ == 0)
        return;
    mmsghdr msgs[kSendBatch];
    iovec parts[kSendBatch];
    for (size_t i = 0; i < outCount_; ++i) {
        parts[i] = {outSlots_.data() + i * kSendSlotBytes, outLen_[i]};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &outTo_[i];
        msgs[i].msg_hdr.msg_namelen = outToLen_[i];
        msgs[i].msg_hdr.msg_iov = &parts[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < outCount_ && fd_ >= 0) {
        const int sent = sendmmsg(fd_, msgs + done, static_cast<unsigned>(outCount_ - done), 0);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        if (errno == EINTR)
            continue;
        // One datagram that cannot go (a peer's port closed, a full
        // buffer) is dropped, as a lone sendto would drop it; the rest go.
        LOG_DEBUG("udp batch send, {}", errno);
        ++done;
    }
    outCount_ = 0;
}

bool UdpClient::SendTo(uint16_t family, const char* address, uint16_t port, const void* data,
                       uint32_t len) {
    return SendTo(UdpAddress(family, address, port), data, len);
}

bool UdpClient::SendToWithHeader(const UdpAddress& to, const void* header, uint32_t headerLen,
                                 const void* payload, uint32_t payloadLen) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_.load() || fd_ < 0)
        return false;
    const uint64_t total = static_cast<uint64_t>(headerLen) + payloadLen;
    if (!header || headerLen == 0 || (payloadLen > 0 && !payload) || total > maxDatagram)
        return false;
    iovec parts[2] = {{const_cast<void*>(header), headerLen},
                      {const_cast<void*>(payload), payloadLen}};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.SockAddr());
    msg.msg_namelen = to.SockLen();
    msg.msg_iov = parts;
    msg.msg_iovlen = payloadLen > 0 ? 2 : 1;
    if (batchOwner == this)
        return QueueLocked(to, header, headerLen, payload, payloadLen);
    return sendmsg(fd_, &msg, 0) == static_cast<ssize_t>(total);
}

void UdpClient::Close() {
    stop_.store(true);
    // Not under the lock: the listener may be inside SendTo.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

uint16_t UdpClient::GetFreePort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0) {
        socklen_t len = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
            port = ntohs(local.sin_port);
    }
    close(fd);
    return port;
}
