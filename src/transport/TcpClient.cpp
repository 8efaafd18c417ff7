/*
 * Opens and tunes a blocking socket, then moves exact byte counts through it by looping over
 * partial sends and receives. Construction runs Init, which creates the descriptor before setting
 * options on it; Connect must succeed before Send or Recv can transfer data. The methods share an
 * atomic descriptor, where -1 means none, and a closing flag that Recv checks between reads.
 * Reopen gives a fresh, unconnected socket, so Connect has to follow it.
 */
#include "transport/TcpClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/Logger.h"
#include "common/ThreadCheck.h"

namespace {
constexpr int kSendBufferBytes = 65536;
constexpr int kMaxTimeoutsInRow = 15;

// Splits milliseconds because tv_usec must stay below one million: 1500 becomes 1 second and
// 500000 microseconds. A result of zero means no time-out to the socket options.
timeval ToTimeval(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}
}  // namespace

TcpClient::TcpClient(int recvTimeoutMs, int sendTimeoutMs)
    : recvTimeoutMs_(recvTimeoutMs), sendTimeoutMs_(sendTimeoutMs) {
    Init();
}

TcpClient::~TcpClient() {
    LOG_DEBUG("Close TcpClient");
    // Set before the descriptor goes, so a Recv that returns to its loop sees the flag and gives
    // up.
    closing_.store(true);
    Close();
    LOG_DEBUG("Close TcpClient done");
}

void TcpClient::Init() {
    CreateSocket();
    SetOpt();
    LOG_DEBUG("TcpClient init");
}

void TcpClient::CreateSocket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    // Overwrites the stored descriptor without closing it, so an open socket must go through Close
    // first, as Reopen does.
    socketFd_.store(fd);
    if (fd == -1)
        LOG_ERROR("Fail to create a socket.");
}

// A refused option is only logged; the socket then carries on with the system's setting for it.
void TcpClient::SetOpt() {
    const int fd = socketFd_.load();
    int one = 1;
    // Turns off Nagle's algorithm, so small writes are not held back to be merged with later ones.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
        LOG_ERROR("Failed to set TCP_NODELAY, {}", errno);
    int sndbuf = kSendBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)) != 0)
        LOG_ERROR("Failed to set send buf, {}", errno);
    timeval rcv = ToTimeval(recvTimeoutMs_);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof(rcv)) != 0)
        LOG_ERROR("Failed to set recv timeout, {}", errno);
    timeval snd = ToTimeval(sendTimeoutMs_);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof(snd)) != 0)
        LOG_ERROR("Failed to set send timeout, {}", errno);
}

bool TcpClient::Connect(const char* host, uint16_t port) {
    threadcheck::AssertNotGuiThread("TCP connect");
    const std::string portText = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may return the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host ? host : "", portText.c_str(), &hints, &list);
    if (rc != 0) {
        // getaddrinfo reports through its own return codes, so the text comes from gai_strerror
        // and not from errno.
        LOG_ERROR("Failed to getaddrinfo, {}: {}", host ? host : "", gai_strerror(rc));
        return false;
    }
    bool connected = false;
    const int fd = socketFd_.load();
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        int r;
        do {
            r = connect(fd, ai->ai_addr, ai->ai_addrlen);
        } while (r != 0 && errno == EINTR);
        if (r == 0) {
            connected = true;
            break;
        }
    }
    freeaddrinfo(list);
    return connected;
}

// Loops until the kernel has taken the full length: if 4000 of 10000 bytes are accepted, the next
// round offers the other 6000. After -1 part of the data may already have gone out, and the caller
// is not told how much.
int TcpClient::Send(const void* buf, int len) {
    threadcheck::AssertNotGuiThread("TCP send");
    if (len <= 0)
        return len == 0 ? 0 : -1;
    const char* p = static_cast<const char*>(buf);
    int remaining = len;
    while (remaining > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the process by default.
        ssize_t r = send(socketFd_.load(), p, remaining, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        p += r;
        remaining -= static_cast<int>(r);
    }
    return len;
}

// Gathers pieces until len bytes have arrived: a request for 100 that gets 60 reads again for 40.
// On -1 the buffer may hold a partial piece, whose size is not reported.
int TcpClient::Recv(void* buf, int len) {
    threadcheck::AssertNotGuiThread("TCP receive");
    if (len <= 0)
        return len == 0 ? 0 : -1;
    // An unread buffer must never count as read.
    if (closing_.load())
        return -1;
    char* p = static_cast<char*>(buf);
    int remaining = len;
    int timeouts = 1;
    for (;;) {
        ssize_t r = recv(socketFd_.load(), p, remaining, 0);
        if (r > 0) {
            p += r;
            remaining -= static_cast<int>(r);
            if (remaining == 0)
                return len;
            timeouts = 0;
        } else if (r < 0 && errno == EINTR) {
            // Interrupted before any byte: read again.
        } else {
            // A return of 0 means the peer closed its side and leaves errno unset, so 0 is used in
            // place of a stale value.
            const int err = r == 0 ? 0 : errno;
            if (err == ETIMEDOUT) {
                LOG_ERROR("socket recv error: WSAETIMEDOUT");
                if (++timeouts > kMaxTimeoutsInRow) {
                    LOG_ERROR("socket recv error WSAETIMEDOUT[15], break");
                    return -1;
                }
            } else {
                LOG_ERROR("socket recv error: 0x{:x}", err);
                return -1;
            }
        }
        // Reached after a partial or interrupted read; a completed request has already returned
        // its length.
        if (closing_.load())
            return -1;
    }
}

void TcpClient::Close() {
    // The exchange hands the descriptor to one caller only. A second Close gets -1 and does
    // nothing, so it cannot close a number the system has since given to something else.
    int fd = socketFd_.exchange(-1);
    if (fd >= 0)
        close(fd);
}

void TcpClient::Shutdown() {
    // Only loads the descriptor, which stays stored and reserved until Close releases it.
    int fd = socketFd_.load();
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

void TcpClient::Reopen() {
    Close();
    // Cleared before the new socket exists, since Recv refuses to read while the flag is set.
    closing_.store(false);
    Init();
}

bool TcpClient::QuerySocketError() {
    int value = 0;
    socklen_t size = sizeof(value);
    // Reading SO_ERROR also clears the pending error, so a later query no longer finds it.
    return getsockopt(socketFd_.load(), SOL_SOCKET, SO_ERROR, &value, &size) != 0;
}
