#pragma once
// The remote computer's end of the data channel, scripted by tests: it
// builds the 1460-byte packets the remote computer sends (info packets in
// both forms, data packets, requests, resend requests, acknowledgements,
// done notices and failures) byte by byte from the wire tables, and reads
// and checks the packets it receives. It shares no code with the client.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace datach_remote {

using Bytes = std::array<uint8_t, 1460>;

// Header fields as the remote computer reads them (little-endian).
struct Header {
    uint8_t checksum = 0;
    uint16_t link = 0;
    uint8_t format = 0;
    uint16_t status = 0;
    uint32_t id = 0;
    uint32_t total = 0;
    uint32_t index = 0;
    uint16_t length = 0;
    uint8_t flags = 0;
};

Header Read(const Bytes& packet);
// XOR of bytes 1 .. length-1.
uint8_t Checksum(const Bytes& packet);
bool ChecksumOk(const Bytes& packet);
// Sets the checksum byte from the other bytes.
void Seal(Bytes& packet);
Bytes FromRaw(const void* data);

// A bare header; the checksum is set.
Bytes Make(const Header& h);

// Info packet, binary form: name, 0, size (4 bytes, or 8 with flag 0x02 when
// wide), 16 identity bytes, folder, 0. total defaults to 1 + ceil(size/1436).
Bytes BinaryInfo(uint32_t id, uint8_t format, const std::string& name, uint64_t size,
                 bool wide = false, const std::string& folder = "/remote/",
                 int64_t total = -1, uint16_t status = 0);
// Info packet, JSON form: the text as given.
Bytes JsonInfo(uint32_t id, uint8_t format, const std::string& json, uint32_t total,
               uint16_t status = 0);
// Data packet `index` carrying the bytes.
Bytes Data(uint32_t id, uint8_t format, uint32_t total, uint32_t index, const std::string& bytes,
           uint8_t flags = 0);
// The data packets of a whole file (index 2 ..).
std::vector<Bytes> DataPackets(uint32_t id, uint8_t format, const std::string& content);
uint32_t TotalFor(uint64_t size);
// A request (format 0 or 1) for the path, NUL-terminated unless the path
// fills the whole payload.
Bytes Request(uint32_t id, uint8_t format, const std::string& path);
Bytes Resend(uint32_t id, uint8_t format, uint32_t index);
// The acknowledgement the remote computer gives a packet that asked for one.
Bytes Ack(const Bytes& received);
// A status-only packet (done notice 0xffff, failures 0xfffc / 0xfffd).
Bytes Notice(uint32_t id, uint8_t format, uint16_t status, uint32_t total = 1, uint32_t index = 1);

// The payload text up to its first 0.
std::string PayloadText(const Bytes& packet);
// The payload bytes the length field counts.
std::string Payload(const Bytes& packet);
// Decoded binary info: name, size, identity (16 bytes) and folder.
struct Info {
    std::string name;
    uint64_t size = 0;
    std::string identity;
    std::string folder;
};
bool ReadBinaryInfo(const Bytes& packet, Info& info);

// Puts the data packets of a transfer back together; false on a gap.
bool Assemble(const std::vector<Bytes>& packets, uint32_t id, std::string& content);

}  // namespace datach_remote
