#pragma once
#include "p2p/UdpPacket.h"

// A hole-punching probe: no payload; a request (flag 0) is answered with a
// reply (flag 1).
class UdpPacketHolePunch : public UdpPacket {
public:
    explicit UdpPacketHolePunch(bool reply)
        : UdpPacket(kUdpPacketHolePunch, reply ? 1 : 0, nullptr, 0) {}
    ~UdpPacketHolePunch() override = default;
};
