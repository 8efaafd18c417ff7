#pragma once
// The data channel's formats, kept free of I/O so that every reader can be
// checked on its own: the checksum, the two forms of the info packet that
// opens a transfer, the packet count of a file, the file identity and the
// set of missing packet indexes.
#include <cstdint>
#include <map>
#include <string>

#include "ftc/DataPacket.h"

namespace datach {

// Formats (byte 4).
constexpr uint8_t kFmtRequest0 = 0x00;
constexpr uint8_t kFmtRequest1 = 0x01;
constexpr uint8_t kFmtPush2 = 0x02;
constexpr uint8_t kFmtPush3 = 0x03;
constexpr uint8_t kFmtReply80 = 0x80;
constexpr uint8_t kFmtReply81 = 0x81;
// Statuses (bytes 6-7).
constexpr uint16_t kStatusData = 0;
constexpr uint16_t kStatusData3 = 3;
constexpr uint16_t kStatusAck = 4;
constexpr uint16_t kStatusFail = 0xfffc;
constexpr uint16_t kStatusFail2 = 0xfffd;
constexpr uint16_t kStatusResend = 0xfffe;
constexpr uint16_t kStatusDone = 0xffff;
// Flags (byte 22).
constexpr uint8_t kFlagWideSize = 0x02;
constexpr uint8_t kFlagWantAck = 0x04;

constexpr uint32_t kChunk = kDataPacketPayloadSize;  // file bytes per packet

// XOR of bytes 1 .. length-1 (0 below length 2). Bytes past the packet's
// 1460 never count, whatever its length field says.
uint8_t CalcChecksum(const DATAPACKET& packet);
void SetChecksum(DATAPACKET& packet);

// Packets of a file of `size` bytes, the info packet included; 0 when the
// count does not fit 32 bits.
uint32_t TotalForSize(uint64_t size);
// File bytes carried by data packet `index` (2 .. total) of a file of `size`.
uint32_t ChunkLength(uint64_t size, uint32_t index);

// The 16-byte identity of a version of a file: MD5 of its local
// modification time ("%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d") followed by its full
// path. A time that cannot be read counts as 0. False without output.
bool MakeFileMd5(const std::string& path, unsigned char* out);
// The same from a time already read (seconds since 1970).
void MakeIdentity(int64_t modifyTime, const std::string& path, unsigned char out[16]);

// Fills the payload, length and flag 0x02 of `packet` with the binary info
// (name, 0, size in 4 or 8 bytes, identity, folder, 0). False, with the
// payload cleared, when the name is empty, 1436 bytes or longer, or the parts
// do not fit. Does not set the checksum.
bool BuildBinaryInfo(DATAPACKET& packet, const std::string& name, uint64_t size,
                     const unsigned char identity[16], const std::string& folder);
// Compact JSON {"filename":name,"size":size}. False when the name is empty,
// 1436 bytes or longer, or the text does not fit the payload.
bool BuildJsonInfo(DATAPACKET& packet, const std::string& name, uint64_t size);

struct FileInfo {
    std::string name;
    uint64_t size = 0;
    bool hasIdentity = false;
    unsigned char identity[16] = {};
};

enum class InfoResult { Ok, BadInfo, NotJson };

// The payload text up to its first 0 byte, never past the payload.
std::string PayloadText(const DATAPACKET& packet);
// Reads the binary info. BadInfo when the size does not lie inside the
// payload; the identity is taken only when it lies inside the used length.
InfoResult ParseBinaryInfo(const DATAPACKET& packet, FileInfo& info);
// Reads the JSON info: NotJson for text that is not JSON; BadInfo for
// anything but an object with a non-empty string "filename". "size" may be a
// number, decimal text or a boolean; anything else counts as 0; the low 32
// bits are kept.
InfoResult ParseJsonInfo(const DATAPACKET& packet, FileInfo& info);

// A received name as it may be used on disk: one path component, else
// ".%08X_2" of the id.
bool IsSafeComponent(const std::string& name);
std::string DiskName(const std::string& name, uint32_t id);
std::string FallbackName(uint32_t id);

// The sender's next window from the last one and the milliseconds it took:
// one second's worth of packets, held between 64 and 2048; unchanged for 0.
uint32_t NextWindow(uint32_t window, uint64_t elapsedMs);

// Missing packet indexes, kept as closed ranges so a peer's jump cannot
// grow memory with the number of indexes it skips.
class MissingSet {
public:
    void AddRange(uint32_t first, uint32_t last);  // first <= last
    bool Remove(uint32_t index);                   // true when it was missing
    bool Contains(uint32_t index) const;
    bool Empty() const { return ranges_.empty(); }
    uint64_t Count() const;
    void Clear() { ranges_.clear(); }
    // "3,5,9," style: each index in decimal followed by ",". Capped at
    // `maxIndexes` numbers so a huge gap cannot make a huge text.
    std::string ToText(size_t maxIndexes = 100000) const;

private:
    std::map<uint32_t, uint32_t> ranges_;  // first -> last, disjoint, not adjacent
};

}  // namespace datach
