/*
 * Builds and reads the packets of a numbered transfer: a 24-byte little-endian header followed by
 * up to 1436 payload bytes, 1460 in total. The builders fill a Header and pass it to Make, and
 * those with a payload then write it and seal the packet again, because the checksum covers the
 * payload as well. Index 1 carries the description or request, and content starts at index 2,
 * which is how DataPackets splits it and Assemble joins it. The functions share no state.
 */
#include "DatachRemote.h"

#include <cstring>
#include <map>

namespace datach_remote {

namespace {

void Put16(Bytes& p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v);
    p[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const Bytes& p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }
uint32_t Get32(const Bytes& p, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(p[at + i]) << (8 * i);
    // Widening each byte before the shift keeps the top one out of the sign bit of an int.
    return v;
}

}  // namespace

// Decodes without checking; ChecksumOk is a separate call. Bytes 1, 5 and 23 are not looked at.
Header Read(const Bytes& p) {
    Header h;
    h.checksum = p[0];
    h.link = Get16(p, 2);
    h.format = p[4];
    h.status = Get16(p, 6);
    h.id = Get32(p, 8);
    h.total = Get32(p, 12);
    h.index = Get32(p, 16);
    h.length = Get16(p, 20);
    h.flags = p[22];
    return h;
}

// XORs the bytes from 1 up to the length field, leaving out byte 0, which holds the result. The
// length must therefore be final before sealing; one beyond the packet stops at its end.
uint8_t Checksum(const Bytes& p) {
    const size_t length = Get16(p, 20);
    uint8_t x = 0;
    for (size_t i = 1; i < length && i < p.size(); ++i)
        x ^= p[i];
    return x;
}

bool ChecksumOk(const Bytes& p) { return p[0] == Checksum(p); }
void Seal(Bytes& p) { p[0] = Checksum(p); }

// data must point to at least p.size() readable bytes, whatever length its header gives.
Bytes FromRaw(const void* data) {
    Bytes p;
    std::memcpy(p.data(), data, p.size());
    return p;
}

// Ignores h.checksum and computes it. A length of 0 becomes 24, a bare header. Unwritten bytes
// stay zero, which later terminates the strings.
Bytes Make(const Header& h) {
    Bytes p{};
    Put16(p, 2, h.link);
    p[4] = h.format;
    Put16(p, 6, h.status);
    Put32(p, 8, h.id);
    Put32(p, 12, h.total);
    Put32(p, 16, h.index);
    Put16(p, 20, h.length ? h.length : 24);
    p[22] = h.flags;
    Seal(p);
    return p;
}

// One info packet plus the content packets, rounded up: size 0 gives 1, 1436 gives 2, 1437 gives
// 3.
uint32_t TotalFor(uint64_t size) { return static_cast<uint32_t>(1 + (size + 1435) / 1436); }

// A negative total means the one computed from size. Name, size, 16 identity bytes and folder must
// fit the payload. With name "a.txt", an empty folder and a 4-byte size, the length is 24 + 6 + 4
// + 16 + 1 = 51.
Bytes BinaryInfo(uint32_t id, uint8_t format, const std::string& name, uint64_t size, bool wide,
                 const std::string& folder, int64_t total, uint16_t status) {
    Header h;
    h.format = format;
    h.status = status;
    h.id = id;
    h.total = total < 0 ? TotalFor(size) : static_cast<uint32_t>(total);
    h.index = 1;
    h.flags = wide ? 0x02 : 0;
    Bytes p = Make(h);
    size_t at = 24;
    std::memcpy(&p[at], name.data(), name.size());
    at += name.size() + 1;
    const int width = wide ? 8 : 4;
    for (int i = 0; i < width; ++i)
        p[at + i] = static_cast<uint8_t>(size >> (8 * i));
    at += width;
    for (int i = 0; i < 16; ++i)
        p[at + i] = static_cast<uint8_t>(0xA0 + i);
    at += 16;
    std::memcpy(&p[at], folder.data(), folder.size());
    at += folder.size() + 1;
    Put16(p, 20, static_cast<uint16_t>(at));
    Seal(p);
    return p;
}

Bytes JsonInfo(uint32_t id, uint8_t format, const std::string& json, uint32_t total, uint16_t status) {
    Header h;
    h.format = format;
    h.status = status;
    h.id = id;
    h.total = total;
    h.index = 1;
    Bytes p = Make(h);
    std::memcpy(&p[24], json.data(), json.size() < 1436 ? json.size() : 1436);
    Put16(p, 20, static_cast<uint16_t>(24 + (json.size() < 1436 ? json.size() : 1436)));
    Seal(p);
    return p;
}

Bytes Data(uint32_t id, uint8_t format, uint32_t total, uint32_t index, const std::string& bytes,
           uint8_t flags) {
    Header h;
    h.format = format;
    h.id = id;
    h.total = total;
    h.index = index;
    h.flags = flags;
    h.length = static_cast<uint16_t>(24 + bytes.size());
    Bytes p = Make(h);
    std::memcpy(&p[24], bytes.data(), bytes.size());
    Seal(p);
    return p;
}

std::vector<Bytes> DataPackets(uint32_t id, uint8_t format, const std::string& content) {
    std::vector<Bytes> out;
    const uint32_t total = TotalFor(content.size());
    // For 3000 bytes total is 4, and indexes 2, 3 and 4 carry 1436, 1436 and 128 bytes. Empty
    // content gives no packets.
    for (uint32_t i = 2; i <= total; ++i)
        out.push_back(Data(id, format, total, i, content.substr((i - 2) * 1436ull, 1436)));
    return out;
}

Bytes Request(uint32_t id, uint8_t format, const std::string& path) {
    Header h;
    h.format = format;
    h.id = id;
    h.total = 1;
    h.index = 1;
    Bytes p = Make(h);
    const size_t n = path.size() < 1436 ? path.size() : 1436;
    std::memcpy(&p[24], path.data(), n);
    // The terminating zero is counted if there is room: "ab" gives 27, while a path of 1436 bytes
    // or more fills the payload without one.
    Put16(p, 20, static_cast<uint16_t>(24 + (n < 1436 ? n + 1 : n)));
    Seal(p);
    return p;
}

Bytes Resend(uint32_t id, uint8_t format, uint32_t index) {
    Header h;
    h.format = format;
    h.status = 0xfffe;
    h.id = id;
    h.index = index;
    return Make(h);
}

// Echoes the received packet, payload included, with status 4, so it has to be sealed anew.
Bytes Ack(const Bytes& received) {
    Bytes p = received;
    Put16(p, 6, 4);
    if (p[4] == 0x81)
        p[4] = 0x02;
    Seal(p);
    return p;
}

Bytes Notice(uint32_t id, uint8_t format, uint16_t status, uint32_t total, uint32_t index) {
    Header h;
    h.format = format;
    h.status = status;
    h.id = id;
    h.total = total;
    h.index = index;
    return Make(h);
}

// Ends at the first zero byte and ignores the length field; Payload goes by the length and keeps
// zero bytes.
std::string PayloadText(const Bytes& p) {
    const char* text = reinterpret_cast<const char*>(&p[24]);
    return std::string(text, strnlen(text, 1436));
}

std::string Payload(const Bytes& p) {
    const size_t length = Get16(p, 20);
    if (length <= 24)
        return std::string();
    return std::string(reinterpret_cast<const char*>(&p[24]), (length > 1460 ? 1460 : length) - 24);
}

bool ReadBinaryInfo(const Bytes& p, Info& info) {
    info.name = PayloadText(p);
    size_t at = 24 + info.name.size() + 1;
    const int width = (p[22] & 0x02) ? 8 : 4;
    // Checked before the size and identity are read, as a long name may leave no room. info.name
    // is already set when this fails.
    if (at + width + 16 > 1460)
        return false;
    info.size = 0;
    for (int i = 0; i < width; ++i)
        info.size |= static_cast<uint64_t>(p[at + i]) << (8 * i);
    at += width;
    info.identity.assign(reinterpret_cast<const char*>(&p[at]), 16);
    at += 16;
    const char* folder = reinterpret_cast<const char*>(&p[at]);
    info.folder.assign(folder, strnlen(folder, 1460 - at));
    return true;
}

// Order does not matter, and a repeated index replaces the earlier copy. On a gap it returns false
// with content holding the parts before it. Without a matching packet total stays 0, and the
// result is true with empty content.
bool Assemble(const std::vector<Bytes>& packets, uint32_t id, std::string& content) {
    std::map<uint32_t, std::string> parts;
    uint32_t total = 0;
    for (const auto& p : packets) {
        const Header h = Read(p);
        if (h.id != id || h.index < 2 || (h.status != 0 && h.status != 3))
            continue;
        total = h.total;
        parts[h.index] = Payload(p);
    }
    content.clear();
    for (uint32_t i = 2; i <= total; ++i) {
        auto it = parts.find(i);
        if (it == parts.end())
            return false;
        content += it->second;
    }
    return true;
}

}  // namespace datach_remote
