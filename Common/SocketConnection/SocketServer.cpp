/*
 * Accepts clients on one listening socket and owns a SocketConnection for each. StartUnix() or
 * StartIPv4() binds, ListenAndStart() starts the thread, and ListenThread() passes each accepted
 * descriptor to AddConnection(), which asks the owner, starts the connection and stores it. As in
 * SocketConnection, sockfd_ becomes -1 on Stop() while listen_fd_ keeps the number until the
 * destructor has joined the thread. Where both locks are needed, mutex_accept_ is taken before
 * mutex_connection_. Erasing a list entry destroys the connection and so waits for its read
 * thread.
 */
#include "Common/SocketConnection/SocketServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Common/Logger.h"
#include "Common/Utils.h"

namespace {

// Base-10 integer prefix (leading white space and a sign accepted, trailing
// characters ignored). False without digits or outside the 32-bit range.
bool ParsePortText(const std::string& text, long* value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol() sets errno on overflow but never clears it, so an older ERANGE would reject a good
    // number. "80abc" gives 80, "abc" gives false.
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    *value = parsed;
    return true;
}

}  // namespace

SocketServer::SocketServer(SocketServerEvent* owner, SocketEvent* connection_owner)
    : owner_(owner), connection_owner_(connection_owner) {}

SocketServer::~SocketServer() {
    Stop();
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ != -1)
        close(listen_fd_);
    std::lock_guard<std::mutex> lock(mutex_connection_);
    connections_.clear();
}

bool SocketServer::Listen(int fd) {
    if (listen(fd, 5) != 0) {
        // The tag names the public start method, which is why ListenAndStart() sets is_unix_
        // before calling this.
        QXLOG_TAG_ERROR(is_unix_ ? "StartUnix" : "StartIPv4", "listen() failed");
        return false;
    }
    return true;
}

bool SocketServer::StartUnix(const std::string& abstract_socket_path) {
    // A second call after a successful start therefore ends the running server and then returns
    // false. After a failed start no thread exists, and another try is possible.
    Stop();
    if (thread_.joinable())
        return false;  // started before: one listen thread per object
    if (abstract_socket_path.empty() || abstract_socket_path.size() > kMaxAbstractNameLength) {
        QXLOG_ERROR("Invalid abstract socket path: \"{}\"", abstract_socket_path);
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    qxcommon::strlcpy(address.sun_path + 1, abstract_socket_path.c_str(),
                      sizeof(address.sun_path) - 1);
    // Must be computed as in AbstractAddress() on the client side: with another length the kernel
    // would see a different name.
    const socklen_t length =
        static_cast<socklen_t>(sizeof(address.sun_family) + 1 + abstract_socket_path.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        QXLOG_ERROR("bind() failed: {}", std::strerror(errno));
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return false;
    }
    return ListenAndStart(fd, true);
}

bool SocketServer::StartIPv4(const std::string& ip, const std::string& port) {
    Stop();
    if (thread_.joinable())
        return false;
    long value = 0;
    if (!ParsePortText(port, &value) || value == 0) {
        QXLOG_ERROR("Invalid port {}", port);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
    const int reuse = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
        QXLOG_ERROR("setsockopt() failed");
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Only the low 16 bits count: 65536 asks the system for a port, -1 is
    // 65535.
    address.sin_port = htons(static_cast<uint16_t>(static_cast<unsigned long>(value) & 0xFFFF));
    // A text that is no address fails like a refused bind; it must not turn
    // into the all-ones (broadcast) address, which the system may accept.
    const bool valid_ip = inet_aton(ip.c_str(), &address.sin_addr) != 0;
    if (!valid_ip || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        QXLOG_ERROR("bind() failed");
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return false;
    }
    return ListenAndStart(fd, false);
}

// Takes over fd and closes it if listen() fails. The fields are set before the thread starts,
// because ListenThread() reads them at once and would leave on a sockfd_ of -1.
bool SocketServer::ListenAndStart(int fd, bool is_unix) {
    is_unix_ = is_unix;
    if (!Listen(fd)) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return false;
    }
    listen_fd_ = fd;
    sockfd_ = fd;
    thread_ = std::thread(&SocketServer::ListenThread, this);
    return true;
}

void SocketServer::Stop() {
    const int fd = sockfd_.exchange(-1);
    // Wakes a pending accept; the descriptor itself is closed after the
    // listen thread has been joined.
    if (fd != -1)
        shutdown(fd, SHUT_RDWR);
    // Waits for an AddConnection() that is storing a client. Later ones see sockfd_ at -1, so no
    // OnAccept() follows once Stop() has returned. OnAccept() itself must not call Stop(), as its
    // thread already holds this lock.
    std::lock_guard<std::mutex> accept_lock(mutex_accept_);
    std::lock_guard<std::mutex> lock(mutex_connection_);
    // Joins each read thread with both locks held, and a thread still reading reports OnError()
    // first. Connection callbacks therefore must not call Stop() or StopConnection().
    connections_.clear();
}

void SocketServer::ListenThread() {
    QXLOG_INFO("ListenThread start");
    const int fd = listen_fd_;
    for (;;) {
        if (sockfd_.load() == -1) {
            QXLOG_INFO("ListenThread stop");
            return;
        }
        sockaddr_in peer{};
        socklen_t peer_length = sizeof(peer);
        const int client = accept4(fd, is_unix_ ? nullptr : reinterpret_cast<sockaddr*>(&peer),
                                   is_unix_ ? nullptr : &peer_length, SOCK_CLOEXEC);
        // Saved at once, because the logging below may change errno before it is tested.
        const int accept_errno = errno;
        LOG_LIMITED_WITH(::Logger::Get(::Logger::OBJ), spdlog::level::err, __func__, "accept() returns {}", client);
        if (client == -1) {
            // Out of descriptors or similar: do not spin while the cause lasts.
            if (sockfd_.load() != -1 && accept_errno != EINTR && accept_errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Back to the top, where a Stop() that caused the failure is noticed.
            continue;
        }
        if (!is_unix_) {
            // A TCP peer cannot be identified by its credentials: name it.
            char text[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
            QXLOG_INFO("TCP client {}:{} on descriptor {}", text, ntohs(peer.sin_port), client);
        }
        AddConnection(client, is_unix_);
    }
}

void SocketServer::AddConnection(int sockfd, bool is_unix) {
    // Asked before a connection exists, so nothing has been read from a client that is refused.
    if (owner_ && !owner_->OnAcceptPeer(sockfd, is_unix)) {
        shutdown(sockfd, SHUT_RDWR);
        close(sockfd);
        return;
    }
    auto connection = std::make_unique<SocketConnection>();
    // No-delay is requested for TCP only. This call already starts the read thread, so the
    // connection owner may receive packets before OnAccept() is called.
    if (!connection->Accept(connection_owner_, sockfd, !is_unix, 0, 0)) {
        QXLOG_ERROR("connection->Accept() failed");
        // Once adopted, the connection closes the descriptor itself.
        if (connection->OwnedDescriptor() != sockfd) {
            shutdown(sockfd, SHUT_RDWR);
            close(sockfd);
        }
        return;
    }
    std::lock_guard<std::mutex> accept_lock(mutex_accept_);
    // connection was declared before the lock, so it is destroyed, and its thread joined, after
    // the lock is released.
    if (sockfd_.load() == -1)
        return;  // stopped meanwhile: drop the client
    // Taken before the move below, which leaves connection empty.
    SocketConnection* raw = connection.get();
    {
        std::lock_guard<std::mutex> lock(mutex_connection_);
        connections_.push_back(std::move(connection));
    }
    // mutex_connection_ is free again here, so the owner may call StopConnection() from
    // OnAccept().
    if (owner_)
        owner_->OnAccept(raw);
    // Ended connections are collected here, so one may stay in the list, its descriptor still
    // open, until the next client arrives.
    Cleanup();
}

void SocketServer::Cleanup() {
    std::lock_guard<std::mutex> lock(mutex_connection_);
    connections_.remove_if(
        [](const std::unique_ptr<SocketConnection>& item) { return item->GetSocket() < 1; });
}

// Finds open connections only: a stopped one gives -1 and waits for Cleanup(). The number is
// unique among them, since each holds its descriptor until it is destroyed.
void SocketServer::StopConnection(int sockfd) {
    std::lock_guard<std::mutex> lock(mutex_connection_);
    connections_.remove_if([sockfd](const std::unique_ptr<SocketConnection>& item) {
        return item->GetSocket() == sockfd;
    });
}
