/*
 * A worker thread accepts one client at a time, reads its packets and files them for the test to
 * look up, answering pings and, if asked to, the init command by itself. From its own thread the
 * test can send further packets, pause the reading or hang up. The mutex guards the client socket,
 * the reading flag and the filed packets, and the getters hand out copies. The destructor first
 * wakes the worker from whatever it waits on, then joins it, and closes the sockets last.
 */
#pragma once
// A scripted stand-in for the USB service on its abstract socket, for what
// the real one cannot show: the exact requests the client writes, and
// answers the real one would never give. Framing written from the packet
// table: type byte, 32-bit little-endian length, payload.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbclienttest {

class FakeService {
public:
    // initResult: the "result" of the init answer; absent when omitted.
    explicit FakeService(const std::string& name, int initResult = 0, bool answerInit = true)
        : initResult_(initResult), answerInit_(answerInit) {
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The first byte of sun_path stays zero, which makes the name an abstract one. The name
        // must fit in the 107 bytes after it.
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        // The length ends exactly at the last character of the name. In an abstract address zero
        // bytes count as part of the name, so passing the full size would bind a different one.
        const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        bound_ = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                 ::listen(listenFd_, 4) == 0;
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeService() {
        ::shutdown(listenFd_, SHUT_RDWR);
        {
            // stop_ is set under the mutex so that the worker cannot miss the notify between
            // testing its wait condition and going to sleep. Shutting the client socket down makes
            // a blocked recv return. Both descriptors are closed only after the join, when the
            // worker can no longer use them.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            if (clientFd_ >= 0)
                ::shutdown(clientFd_, SHUT_RDWR);
        }
        readable_.notify_all();
        thread_.join();
        ::close(listenFd_);
        if (clientFd_ >= 0)
            ::close(clientFd_);
    }
    bool bound() const { return bound_; }

    // Every CMD packet received, as parsed JSON, with its raw payload.
    std::vector<QJsonObject> Commands() {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }
    // Payloads exactly as they came, including a terminating zero byte if the client sent one.
    std::vector<std::string> RawCommands() {
        std::lock_guard<std::mutex> lock(mutex_);
        return raw_;
    }
    std::vector<QJsonObject> CommandsOf(int cmd) {
        std::vector<QJsonObject> out;
        for (const auto& c : Commands())
            if (c.value("cmd").toInt() == cmd)
                out.push_back(c);
        return out;
    }
    std::vector<std::vector<uint8_t>> DevicePackets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return devices_;
    }
    int Connections() const { return connections_.load(); }

    // The length covers the payload alone, not the five header bytes: 300 is 0x12C and goes out as
    // 2C 01 00 00. The mutex is held over the send, so a packet from the test and an answer from
    // the worker cannot mix their bytes. Returns false without a client, or if not everything was
    // written.
    bool SendPacket(uint8_t type, const std::string& payload) {
        std::string bytes(5, '\0');
        bytes[0] = char(type);
        const uint32_t n = uint32_t(payload.size());
        for (int i = 0; i < 4; ++i)
            bytes[1 + i] = char((n >> (8 * i)) & 0xFF);
        bytes += payload;
        std::lock_guard<std::mutex> lock(mutex_);
        if (clientFd_ < 0)
            return false;
        return ::send(clientFd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    bool SendJson(const QJsonObject& object) {
        // The terminating zero byte is part of the payload and is counted in its length.
        return SendPacket(2, QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() +
                                 std::string(1, '\0'));
    }
    // A stalled service reads nothing more: the client's writes fill the
    // socket and then wait (10 s at most, the client's send time-out).
    void SetReading(bool reading) {
        {
            // The worker looks at the flag between packets. If it already waits inside ReadAll, it
            // still takes in one more packet before it pauses.
            std::lock_guard<std::mutex> lock(mutex_);
            reading_ = reading;
        }
        readable_.notify_all();
    }
    // Bytes the client wrote that wait in the socket, unread.
    int Unread() {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        return clientFd_ >= 0 && ::ioctl(clientFd_, FIONREAD, &n) == 0 ? n : 0;
    }
    void CloseClient() {
        // Only shut down, not closed: the worker may be reading from the descriptor. Its read
        // fails, and it goes back to waiting for the next client.
        std::lock_guard<std::mutex> lock(mutex_);
        if (clientFd_ >= 0)
            ::shutdown(clientFd_, SHUT_RDWR);
    }

private:
    // recv may return less than asked for, so it is repeated until n bytes are there. False on an
    // error or when the peer has ended the connection.
    bool ReadAll(int fd, void* out, size_t n) {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            const ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }
    void Serve() {
        while (!stop_) {
            // Polled, so the destructor's stop is seen even with no client.
            pollfd ready{listenFd_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A client accepted after the destructor has looked at clientFd_ would never be
                // shut down, and the join would hang on its read. Testing stop_ under the same
                // mutex closes that gap.
                if (stop_) {
                    ::close(fd);
                    return;
                }
                if (clientFd_ >= 0)
                    ::close(clientFd_);
                clientFd_ = fd;
            }
            // Counted after clientFd_ is set, so a test that sees the new count can send at once.
            ++connections_;
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    readable_.wait(lock, [this] { return reading_ || stop_; });
                }
                uint8_t header[5];
                if (!ReadAll(fd, header, 5))
                    break;
                uint32_t n = 0;
                for (int i = 0; i < 4; ++i)
                    n |= uint32_t(header[1 + i]) << (8 * i);
                std::string payload(n, '\0');
                if (n && !ReadAll(fd, payload.data(), n))
                    break;
                if (header[0] == 3) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    devices_.emplace_back(payload.begin(), payload.end());
                    continue;
                }
                // c_str() ends the text at its first zero byte, so the terminator does not reach
                // the JSON parser. raw_ keeps the whole payload.
                const QJsonObject cmd =
                    QJsonDocument::fromJson(QByteArray::fromStdString(payload.c_str())).object();
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    commands_.push_back(cmd);
                    raw_.push_back(payload);
                }
                // A payload without "cmd" gives 0 and gets no answer. The answers are sent after
                // the lock is released, because SendPacket takes the same mutex. The command is
                // filed first, so a client that has its answer can rely on the test finding the
                // request.
                const int type = cmd.value("cmd").toInt();
                if (type == 1)
                    SendJson({{"cmd", -1}});
                else if (type == 2 && answerInit_)
                    SendJson({{"cmd", -2}, {"result", initResult_}});
            }
        }
    }

    int listenFd_ = -1;
    // The latest client, or -1 before the first one. It keeps its value after a hang-up, until the
    // next accept or the destructor closes it.
    int clientFd_ = -1;
    bool bound_ = false;
    int initResult_;
    bool answerInit_;
    // Atomic because the outer loop of Serve reads it without the mutex.
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::condition_variable readable_;
    bool reading_ = true;
    std::vector<QJsonObject> commands_;
    std::vector<std::string> raw_;
    std::vector<std::vector<uint8_t>> devices_;
    std::thread thread_;
};

}  // namespace usbclienttest
