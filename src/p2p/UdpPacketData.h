#pragma once
#include "p2p/UdpPacket.h"

// A datagram of the data QUIC connection, carried whole as the payload.
class UdpPacketData : public UdpPacket {
public:
    UdpPacketData(const uint8_t* payload, uint32_t len)
        : UdpPacket(kUdpPacketData, 0, payload, len) {}
    ~UdpPacketData() override = default;
};
