/*
 * Gives tests both sides of a connection: raw sockets whose bytes they write and read themselves,
 * and an owner object that stores each callback as an event. Callbacks arrive on a connection's
 * own thread, so the recorder guards its list with a mutex and wakes waiting tests through a
 * condition variable. Log lines are kept in a ring in memory and searched as text. The socket
 * helpers return a descriptor that the caller must close, or -1, and the reading helpers have a
 * time limit so that a silent peer cannot hang a test.
 */
#pragma once
// Helpers of the USB service tests: a capturing "OBJ" logger, raw sockets
// that speak the 5-byte framing by hand, and an event recorder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Common/SocketConnection/SocketConnection.h"
#include "Wait.h"

namespace qxtest {

// Registers a logger named "OBJ" that keeps its lines in memory.
class CapturedLog {
public:
    CapturedLog() {
        // Registering a name that is already taken throws, so an earlier logger must go first.
        spdlog::drop("OBJ");
        // The ring keeps the newest 10000 lines and overwrites older ones. The _mt variant locks,
        // since connection threads and the test use it at the same time.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10000);
        auto logger = std::make_shared<spdlog::logger>("OBJ", sink_);
        // Only the message itself is kept, without time or level, so that tests can compare exact
        // text.
        logger->set_pattern("%v");
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    ~CapturedLog() { spdlog::drop("OBJ"); }
    std::vector<std::string> Lines() { return sink_->last_formatted(); }
    bool Contains(const std::string& text) {
        for (const auto& line : Lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Index of the first line holding text, -1 when none.
    int IndexOf(const std::string& text) {
        // One copy is searched, so lines logged meanwhile cannot shift the index.
        const auto lines = Lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }
    bool WaitFor(const std::string& text, int timeout_ms = testsupport::kWaitLimitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (Contains(text))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A last look after the deadline catches a line that came during the final sleep, and
        // gives a time-out of 0 one check.
        return Contains(text);
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// On a little-endian host, type 3 with length 258 gives the bytes 3, 2, 1, 0, 0.
inline std::vector<uint8_t> Header(uint8_t type, uint32_t length) {
    std::vector<uint8_t> bytes(5);
    bytes[0] = type;
    std::memcpy(bytes.data() + 1, &length, 4);  // host byte order on the wire
    return bytes;
}

inline bool WriteAll(int fd, const void* data, size_t len) {
    const char* next = static_cast<const char*>(data);
    while (len > 0) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and end the test
        // process. A short write moves next forward and the loop sends the rest.
        const ssize_t n = send(fd, next, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        next += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

inline bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    return WriteAll(fd, bytes.data(), bytes.size());
}

// Reads exactly len bytes; false on end of stream, error or time-out.
inline bool ReadExact(int fd, void* data, size_t len, int timeout_ms = testsupport::kWaitLimitMs) {
    char* next = static_cast<char*>(data);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (len > 0) {
        // The limit covers the whole read, not each piece: the time left is worked out again in
        // every round.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check, which decides whether
        // to go on.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = recv(fd, next, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        next += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// True when the peer's end of stream arrives within the time-out (no data
// before it).
inline bool ReadsEndOfStream(int fd, int timeout_ms = testsupport::kWaitLimitMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char byte;
    // Only an orderly end gives 0. A waiting byte gives 1 and is consumed, and a reset gives -1;
    // both count as false.
    return recv(fd, &byte, 1, 0) == 0;
}

// True when nothing arrives within the time-out.
inline bool StaysSilent(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // An end of stream also wakes poll, so a peer that has closed does not count as silent.
    return poll(&p, 1, timeout_ms) == 0;
}

inline socklen_t AbstractAddress(const std::string& name, sockaddr_un* address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // The zero byte left in front marks the name as abstract. The length must stop at the last
    // character, because further zeros would belong to the name: "abc" gives 2 + 1 + 3 = 6. The
    // name must fit in sun_path behind that zero.
    std::memcpy(address->sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(sizeof(address->sun_family) + 1 + name.size());
}

inline int ConnectAbstract(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    const socklen_t length = AbstractAddress(name, &address);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int ListenAbstract(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    const socklen_t length = AbstractAddress(name, &address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Listening loopback TCP socket on a port the system chose.
inline int ListenLoopback(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is still 0 in bind, which lets the system choose; getsockname then reads the choice
    // back.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 5) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

inline int ConnectLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A port that was free a moment ago.
inline uint16_t FreePort() {
    uint16_t port = 0;
    const int fd = ListenLoopback(&port);
    close(fd);
    return port;
}

inline std::string UniqueName(const std::string& what) {
    static std::atomic<int> counter{0};
    // The pid keeps test processes running side by side apart, and the counter separates calls
    // within one, as in "qxusb-test-1234-framing-0".
    return "qxusb-test-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(counter++);
}

// One callback, of either kind. With error set only reason and when are filled; otherwise type,
// len, null_data and data are.
struct Event {
    bool error = false;
    int reason = 0;
    uint8_t type = 0;
    size_t len = 0;
    // Needed because data is empty both for a null pointer and for zero bytes; len may still be
    // large with a null pointer.
    bool null_data = false;
    std::vector<uint8_t> data;
    std::chrono::steady_clock::time_point when;
};

class Recorder : public SocketEvent {
public:
    void OnRecvData(SocketConnection*, uint8_t type, const uint8_t* data, size_t len) override {
        Event event;
        event.type = type;
        event.len = len;
        event.null_data = data == nullptr;
        if (data)
            event.data.assign(data, data + len);
        Push(std::move(event));
    }
    void OnError(SocketConnection*, int reason) override {
        Event event;
        event.error = true;
        event.reason = reason;
        Push(std::move(event));
    }
    // Waits until at least count events arrived.
    bool WaitCount(size_t count, int timeout_ms = testsupport::kWaitLimitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before sleeping, so events that came before the call count too.
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return events_.size() >= count; });
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, which the caller can index while the read thread adds more events.
        return events_;
    }

private:
    void Push(Event event) {
        // The time is taken before the lock, so waiting for the mutex does not delay the stamp.
        event.when = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        cond_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Event> events_;
};

}  // namespace qxtest
