#pragma once
// One UDP socket with its receive thread. Received datagrams go to the
// listener on that thread; SendTo may be called from any thread, also from
// inside the listener. Close (and the destructor) must not be called from
// the listener, since they join the receive thread. Datagrams sent from
// inside the listener leave together, with one system call, once the batch
// of received datagrams that caused them was handled.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "p2p/IUdpClient.h"
#include "p2p/IUdpSocketEvent.h"
#include "p2p/UdpAddress.h"

class UdpClient : public IUdpClient {
public:
    explicit UdpClient(IUdpSocketEvent* listener);
    ~UdpClient() override;
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    // Creates and binds the socket (host null: every interface) and starts
    // the receive thread. At most once per object.
    bool Open(uint16_t family, const char* host, uint16_t port) override;
    bool SendTo(const UdpAddress& to, const void* data, uint32_t len) override;
    bool SendTo(uint16_t family, const char* address, uint16_t port, const void* data,
                uint32_t len);
    // One datagram made of a header and a payload, gathered by the kernel so
    // that the payload is not copied into a buffer of its own first.
    bool SendToWithHeader(const UdpAddress& to, const void* header, uint32_t headerLen,
                          const void* payload, uint32_t payloadLen) override;
    // Ends the receive thread and closes the socket; repeatable.
    void Close() override;
    uint16_t LocalPort() const override { return localPort; }

    static uint16_t GetFreePort();

    // Bound port, host order; 0 until Open succeeded.
    uint16_t localPort = 0;
    // Upper bound of a sent datagram and size of the receive buffer: the
    // socket's SO_SNDBUF after Open.
    uint32_t maxDatagram = 4096;

protected:
    void ThreadFunc();
    // Under mutex_: queues one datagram sent from inside the listener, or
    // sends it at once when it is larger than a slot.
    bool QueueLocked(const UdpAddress& to, const void* header, uint32_t headerLen,
                     const void* payload, uint32_t payloadLen);
    void FlushLocked();

    static constexpr size_t kSendBatch = 32;
    static constexpr size_t kSendSlotBytes = 2048;
    std::vector<uint8_t> outSlots_;
    sockaddr_storage outTo_[kSendBatch] = {};
    socklen_t outToLen_[kSendBatch] = {};
    size_t outLen_[kSendBatch] = {};
    size_t outCount_ = 0;

    IUdpSocketEvent* listener_;
    int fd_ = -1;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
