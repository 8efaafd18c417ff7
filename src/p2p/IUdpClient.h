#pragma once
// One UDP socket as the peer-to-peer path uses it. UdpClient is the
// program's; the path is given a maker of them.
#include <cstdint>

#include "p2p/UdpAddress.h"

class IUdpClient {
public:
    virtual ~IUdpClient() = default;
    // Creates and binds the socket (host null: every interface) and starts
    // receiving. At most once per object.
    virtual bool Open(uint16_t family, const char* host, uint16_t port) = 0;
    virtual bool SendTo(const UdpAddress& to, const void* data, uint32_t len) = 0;
    // One datagram made of a header and a payload.
    virtual bool SendToWithHeader(const UdpAddress& to, const void* header, uint32_t headerLen,
                                  const void* payload, uint32_t payloadLen) = 0;
    // Stops receiving and closes the socket; repeatable.
    virtual void Close() = 0;
    // The bound port, host order; 0 until Open succeeded.
    virtual uint16_t LocalPort() const = 0;
};
