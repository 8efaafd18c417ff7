#pragma once
// One datagram of the peer-to-peer path: an 8-byte header (kind, punch flag,
// six reserved bytes) followed by the payload, whose length is the rest of
// the datagram.
#include <cstdint>
#include <memory>
#include <vector>

enum UdpPacketKind : uint8_t {
    kUdpPacketCmd = 1,        // a datagram of the command QUIC connection
    kUdpPacketData = 2,       // a datagram of the data QUIC connection
    kUdpPacketHolePunch = 3,  // no payload; flag 0 request, 1 reply
};

constexpr uint32_t kUdpPacketHeaderSize = 8;

class UdpPacket {
public:
    // The payload is borrowed: it must outlive the packet.
    UdpPacket(uint8_t kind, uint8_t flag, const uint8_t* payload, uint32_t payloadLen);
    virtual ~UdpPacket();
    UdpPacket(const UdpPacket&) = delete;
    UdpPacket& operator=(const UdpPacket&) = delete;

    // Builds the wire form (header then payload) into the packet's own
    // buffer, replacing an earlier one.
    virtual void Serialize();

    // A new packet of kind 1, 2 or 3, or null for a datagram shorter than the
    // header or of another kind. Its payload points into buf.
    static std::unique_ptr<UdpPacket> Parse(const uint8_t* buf, uint32_t len);

    uint8_t Kind() const { return header_[0]; }
    uint8_t Flag() const { return header_[1]; }
    const uint8_t* Header() const { return header_; }
    const uint8_t* Payload() const { return payload_; }
    uint32_t PayloadLen() const { return payloadLen_; }
    const uint8_t* Serialized() const { return serialized_.data(); }
    uint32_t SerializedLen() const { return static_cast<uint32_t>(serialized_.size()); }

private:
    uint8_t header_[kUdpPacketHeaderSize] = {};
    const uint8_t* payload_ = nullptr;
    uint32_t payloadLen_ = 0;
    std::vector<uint8_t> serialized_;
};
