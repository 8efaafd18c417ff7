#pragma once
// Listener of a UdpClient: called on the client's receive thread, one
// datagram at a time. The data is valid only during the call.
#include <cstdint>

#include "p2p/UdpAddress.h"

class IUdpSocketEvent {
public:
    virtual ~IUdpSocketEvent() = default;
    virtual void OnUdpSocketRecv(const UdpAddress& from, const uint8_t* data, int len) = 0;
};
