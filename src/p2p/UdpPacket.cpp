/*
 * Turns datagrams into packet objects and back. Parse picks the subclass from the first byte and
 * leaves the payload in the caller's buffer, which must stay alive and unchanged while the packet
 * uses it. Serialize copies header and payload into memory the packet owns, so its result no
 * longer depends on that buffer.
 */
#include "p2p/UdpPacket.h"

#include <cstring>

#include "p2p/UdpPacketCmd.h"
#include "p2p/UdpPacketData.h"
#include "p2p/UdpPacketHolePunch.h"

UdpPacket::UdpPacket(uint8_t kind, uint8_t flag, const uint8_t* payload, uint32_t payloadLen)
    : payload_(payload), payloadLen_(payloadLen) {
    header_[0] = kind;
    header_[1] = flag;
}

UdpPacket::~UdpPacket() = default;

// Builds aside and swaps last, so a failed allocation keeps the earlier form. Pointers taken from
// Serialized() before the call go stale.
void UdpPacket::Serialize() {
    std::vector<uint8_t> out(static_cast<size_t>(payloadLen_) + kUdpPacketHeaderSize);
    std::memcpy(out.data(), header_, kUdpPacketHeaderSize);
    if (payload_ && payloadLen_ > 0)
        std::memcpy(out.data() + kUdpPacketHeaderSize, payload_, payloadLen_);
    serialized_.swap(out);
}

std::unique_ptr<UdpPacket> UdpPacket::Parse(const uint8_t* buf, uint32_t len) {
    if (!buf || len < kUdpPacketHeaderSize)
        return nullptr;
    const uint8_t* payload = buf + kUdpPacketHeaderSize;
    const uint32_t payloadLen = len - kUdpPacketHeaderSize;
    std::unique_ptr<UdpPacket> packet;
    switch (buf[0]) {
        case kUdpPacketCmd:
            packet = std::make_unique<UdpPacketCmd>(payload, payloadLen);
            break;
        case kUdpPacketData:
            packet = std::make_unique<UdpPacketData>(payload, payloadLen);
            break;
        case kUdpPacketHolePunch:
            packet = std::make_unique<UdpPacketHolePunch>(false);
            // The probe's constructor takes no payload, so whatever followed the header is
            // attached here.
            packet->payload_ = payload;
            packet->payloadLen_ = payloadLen;
            break;
        default:
            return nullptr;
    }
    // The header is kept exactly as received (punch flag, reserved bytes).
    std::memcpy(packet->header_, buf, kUdpPacketHeaderSize);
    return packet;
}
