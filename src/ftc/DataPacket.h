#pragma once
// The 1460-byte packet of the data channel, little-endian on the wire. The
// struct is packed so that it can be copied to and from a record as it is.
#include <cstddef>
#include <cstdint>

constexpr int kDataPacketSize = 1460;
constexpr int kDataPacketHeaderSize = 24;
constexpr int kDataPacketPayloadSize = kDataPacketSize - kDataPacketHeaderSize;

#pragma pack(push, 1)
struct DATAPACKET {
    uint8_t checksum;
    uint8_t reserved1;
    uint16_t link;       // zero on the data channel; echoed per transfer
    uint8_t format;
    uint8_t unused5;
    uint16_t status;
    uint32_t id;
    uint32_t totalPackets;
    uint32_t packetIndex;
    uint16_t length;     // header plus the payload bytes used
    uint8_t flags;
    uint8_t reserved2;
    uint8_t payload[kDataPacketPayloadSize];
};
#pragma pack(pop)

static_assert(sizeof(DATAPACKET) == kDataPacketSize, "data packet layout");
static_assert(offsetof(DATAPACKET, id) == 8 && offsetof(DATAPACKET, length) == 20 &&
                  offsetof(DATAPACKET, payload) == 24,
              "data packet field offsets");
