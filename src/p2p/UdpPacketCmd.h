#pragma once
#include "p2p/UdpPacket.h"

// A datagram of the command QUIC connection, carried whole as the payload.
class UdpPacketCmd : public UdpPacket {
public:
    UdpPacketCmd(const uint8_t* payload, uint32_t len)
        : UdpPacket(kUdpPacketCmd, 0, payload, len) {}
    ~UdpPacketCmd() override = default;
};
