#pragma once
// The USB-sharing message as the test components see it on the wire: a
// 33-byte little-endian header and a payload. Written independently of the
// service and the sharing library so that a fault in their codecs cannot
// hide itself in the tests. Header only; no I/O.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace hqwire {

constexpr size_t kHeaderSize = 33;

// Message types used by the test components.
constexpr uint8_t kUrbInterrupt = 1;
constexpr uint8_t kUrbBulk = 3;

enum : uint8_t {
    kUnbindAck = 7,
    kCtrlTransfer = 13,
    kCtrlTransferAck = 14,
    kDeviceInfo = 16,
    kSubmitUrb = 18,
    kSubmitUrbAck = 19,
    kDeviceBind = 25,
    kDeviceBindAck = 39,
};

// Offsets inside a bind acknowledgement.
constexpr size_t kBindAckResult = 33;
constexpr size_t kBindAckSerial = 65719;
constexpr size_t kBindAckSize = 65878;  // payload bytes

inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}
inline void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}
inline uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) {
    return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32);
}

struct Header {
    uint8_t type = 0;
    int32_t request = 0;
    int32_t response = 0;
    int32_t chain = 0;
    uint64_t handler = 0;
    uint32_t address = 0;
    uint32_t size = 0;
};

// Reads a header; nothing when fewer than 33 bytes or fewer than 33 + size.
inline std::optional<Header> ParseHeader(const uint8_t* p, size_t len) {
    if (len < kHeaderSize)
        return std::nullopt;
    Header h;
    h.type = p[0];
    h.request = int32_t(Get32(p + 5));
    h.response = int32_t(Get32(p + 9));
    h.chain = int32_t(Get32(p + 13));
    h.handler = Get64(p + 17);
    h.address = Get32(p + 25);
    h.size = Get32(p + 29);
    if (len - kHeaderSize < h.size)
        return std::nullopt;
    return h;
}

// A whole message: header fields and a zero-filled payload of `size` bytes.
inline std::vector<uint8_t> MakeMessage(uint8_t type, uint32_t address, uint32_t size,
                                        uint64_t handler = 0, int32_t request = 0) {
    std::vector<uint8_t> m(kHeaderSize + size, 0);
    m[0] = type;
    Put32(m, 5, uint32_t(request));
    Put64(m, 17, handler);
    Put32(m, 25, address);
    Put32(m, 29, size);
    return m;
}

// Control request (type 13): ep 0, setup packet, OUT data when given.
inline std::vector<uint8_t> MakeControl(uint32_t address, uint64_t handler, uint8_t bmRequestType,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        uint16_t wLength,
                                        const std::vector<uint8_t>& outData = {}) {
    const bool in = (bmRequestType & 0x80) != 0;
    std::vector<uint8_t> m =
        MakeMessage(kCtrlTransfer, address, uint32_t(16 + (in ? 0 : outData.size())), handler);
    m[41] = bmRequestType;
    m[42] = bRequest;
    Put16(m, 43, wValue);
    Put16(m, 45, wIndex);
    Put16(m, 47, in ? wLength : uint16_t(outData.size()));
    if (!in && !outData.empty())
        std::memcpy(m.data() + 49, outData.data(), outData.size());
    return m;
}

// Bulk or interrupt request (type 18). transferType uses the kernel's URB
// numbering: 1 interrupt, 3 bulk.
inline std::vector<uint8_t> MakeSubmit(uint32_t address, uint64_t handler, uint8_t ep,
                                       uint8_t transferType, uint32_t length,
                                       const std::vector<uint8_t>& outData = {}) {
    const bool in = (ep & 0x80) != 0;
    std::vector<uint8_t> m =
        MakeMessage(kSubmitUrb, address, uint32_t(13 + (in ? 0 : outData.size())), handler);
    Put32(m, 33, ep);
    m[37] = 0;
    Put32(m, 38, transferType);
    Put32(m, 42, in ? length : uint32_t(outData.size()));
    if (!in && !outData.empty())
        std::memcpy(m.data() + 46, outData.data(), outData.size());
    return m;
}

// Control reply fields.
struct ControlReply {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    int32_t result = 0;
    int32_t actual = 0;
    std::vector<uint8_t> data;  // the first `actual` bytes (bounded by the message)
};

inline std::optional<ControlReply> ParseControlReply(const std::vector<uint8_t>& m) {
    auto h = ParseHeader(m.data(), m.size());
    if (!h || h->type != kCtrlTransferAck || h->size < 16)
        return std::nullopt;
    ControlReply r;
    r.bmRequestType = m[33];
    r.bRequest = m[34];
    r.wValue = Get16(&m[35]);
    r.wIndex = Get16(&m[37]);
    r.wLength = Get16(&m[39]);
    r.result = int32_t(Get32(&m[41]));
    r.actual = int32_t(Get32(&m[45]));
    const size_t room = h->size - 16;
    const size_t n = r.actual > 0 ? std::min<size_t>(size_t(r.actual), room) : 0;
    r.data.assign(m.begin() + 49, m.begin() + 49 + n);
    return r;
}

// Bulk or interrupt reply: result and the IN bytes it reports.
struct SubmitReply {
    int32_t result = 0;
    std::vector<uint8_t> data;
};

inline std::optional<SubmitReply> ParseSubmitReply(const std::vector<uint8_t>& m) {
    auto h = ParseHeader(m.data(), m.size());
    if (!h || h->type != kSubmitUrbAck || h->size < 4)
        return std::nullopt;
    SubmitReply r;
    r.result = int32_t(Get32(&m[33]));
    const size_t room = h->size - 4;
    const size_t n = r.result > 0 ? std::min<size_t>(size_t(r.result), room) : 0;
    r.data.assign(m.begin() + 37, m.begin() + 37 + n);
    return r;
}

// Endpoints of the first configuration, from a whole configuration
// descriptor. Walks by each descriptor's own length and stops at a zero
// length or at the end.
struct Endpoint {
    uint8_t interfaceClass;
    uint8_t address;
    uint8_t attributes;  // low two bits: 2 bulk, 3 interrupt
    uint16_t maxPacket;
};

inline std::vector<Endpoint> ParseEndpoints(const std::vector<uint8_t>& config) {
    std::vector<Endpoint> out;
    uint8_t cls = 0;
    size_t i = 0;
    while (i + 2 <= config.size()) {
        const uint8_t len = config[i];
        if (len < 2 || i + len > config.size())
            break;
        const uint8_t type = config[i + 1];
        if (type == 4 && len >= 9)
            cls = config[i + 5];
        if (type == 5 && len >= 7) {
            out.push_back({cls, config[i + 2], config[i + 3], Get16(&config[i + 4])});
        }
        i += len;
    }
    return out;
}

inline std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

inline std::optional<std::vector<uint8_t>> Unhex(const std::string& s) {
    if (s.size() % 2)
        return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(s.size() / 2);
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = val(s[i]), lo = val(s[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(uint8_t(hi * 16 + lo));
    }
    return out;
}

}  // namespace hqwire
