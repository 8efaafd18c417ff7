// The USB service's receive path as a client drives it: the input is what a
// peer writes into the socket, then it closes its end. The connection's read
// thread cuts it into packets and hands each to its owner, until the stream
// ends or a header is refused. Every handed-over payload is read whole, and
// the packets together never claim more bytes than were written.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Common/SocketConnection/SocketConnection.h"

namespace {

class Owner : public SocketEvent {
public:
    void OnRecvData(SocketConnection*, uint8_t type, const uint8_t* data, size_t len) override {
        if (type == PACKET_TYPE_HELLO) {
            consumed_ += sizeof(UsbPacketHeader);
            return;
        }
        if (!data || len == 0 || len > kMaxPacketPayload)
            __builtin_trap();
        uint8_t sum = 0;
        for (size_t i = 0; i < len; ++i)
            sum ^= data[i];
        volatile uint8_t sink = sum;
        (void)sink;
        consumed_ += sizeof(UsbPacketHeader) + len;
    }
    void OnError(SocketConnection*, int reason) override {
        if (reason > -1 || reason < -3)
            __builtin_trap();
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }
    void WaitForEnd() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return ended_; });
    }
    size_t consumed() const { return consumed_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    size_t consumed_ = 0;  // written by the read thread only, read after the end
};

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;  // the reader refused a header and closed
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        __builtin_trap();
    // A send buffer larger than any input: the write never waits for the
    // reader, which may stop reading at a refused header.
    const int room = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    Owner owner;
    {
        SocketConnection connection;
        if (!connection.Accept(&owner, fds[1], false, 0, 0))
            __builtin_trap();
        WriteAll(fds[0], data, size);
        shutdown(fds[0], SHUT_WR);
        owner.WaitForEnd();
    }
    close(fds[0]);
    if (owner.consumed() > size)
        __builtin_trap();
    return 0;
}
