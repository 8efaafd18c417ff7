#pragma once
// The device-data record that travels between a stub-mode and a vhci-mode
// USB service inside DEVICE packets, as the client program sees it: a 9-byte
// little-endian header (version, id length, type, data length), the
// hardware id with its NUL, then the payload. Written from the record
// tables, independently of the service's own code. Pure; no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace usbrelay {

enum DataType : int8_t {
    kAttach = 1,
    kDetach = 2,
    kEnablePush = 3,
    kRawData = 16,
    kRawPushData = 17,
    kReturnAttach = -1,
    kReturnEnablePush = -3,
};

struct DeviceRecord {
    uint16_t version = 2;
    int8_t type = 0;
    std::string hardwareId;
    std::vector<uint8_t> payload;
};

inline std::vector<uint8_t> EncodeRecord(const std::string& hardwareId, int8_t type,
                                         const std::vector<uint8_t>& payload,
                                         uint16_t version = 2) {
    const uint16_t idLen = uint16_t(hardwareId.size() + 1);
    const uint32_t dataLen = uint32_t(payload.size());
    std::vector<uint8_t> out = {uint8_t(version), uint8_t(version >> 8), uint8_t(idLen),
                                uint8_t(idLen >> 8), uint8_t(type)};
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(dataLen >> (8 * i)));
    out.insert(out.end(), hardwareId.begin(), hardwareId.end());
    out.push_back(0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Only the header and the id, as the client program reads a record: the
// type and the hardware id. Nothing when the lengths do not add up.
struct RecordHead {
    int8_t type;
    std::string hardwareId;
};

inline std::optional<RecordHead> ReadHead(const uint8_t* p, size_t len) {
    if (len < 9)
        return std::nullopt;
    const size_t idLen = size_t(p[2] | (p[3] << 8));
    if (idLen == 0 || 9 + idLen > len || p[9 + idLen - 1] != 0)
        return std::nullopt;
    return RecordHead{int8_t(p[4]), std::string(reinterpret_cast<const char*>(p + 9), idLen - 1)};
}

inline std::optional<DeviceRecord> DecodeRecord(const uint8_t* p, size_t len) {
    auto head = ReadHead(p, len);
    if (!head)
        return std::nullopt;
    const size_t idLen = size_t(p[2] | (p[3] << 8));
    const size_t dataLen =
        size_t(p[5]) | (size_t(p[6]) << 8) | (size_t(p[7]) << 16) | (size_t(p[8]) << 24);
    if (9 + idLen + dataLen != len)
        return std::nullopt;
    DeviceRecord r;
    r.version = uint16_t(p[0] | (p[1] << 8));
    r.type = head->type;
    r.hardwareId = head->hardwareId;
    r.payload.assign(p + 9 + idLen, p + len);
    return r;
}

// Detach payload: reason (uint16), source (uint8).
inline std::vector<uint8_t> DetachPayload(uint16_t reason, uint8_t source) {
    return {uint8_t(reason), uint8_t(reason >> 8), source};
}

struct Detach {
    uint16_t reason;
    uint8_t source;
};
inline std::optional<Detach> ReadDetach(const std::vector<uint8_t>& p) {
    if (p.size() != 3)
        return std::nullopt;
    return Detach{uint16_t(p[0] | (p[1] << 8)), p[2]};
}

// Answer to a push-mode offer: enable (1), last request id (uint64),
// overlap (int32), platform (uint8); 14 bytes.
struct PushAnswer {
    bool enable;
    uint64_t lastRequestId;
    int32_t overlap;
    uint8_t platform;
};
inline std::optional<PushAnswer> ReadPushAnswer(const std::vector<uint8_t>& p) {
    if (p.size() != 14)
        return std::nullopt;
    PushAnswer a{};
    a.enable = p[0] != 0;
    for (int i = 0; i < 8; ++i)
        a.lastRequestId |= uint64_t(p[1 + i]) << (8 * i);
    uint32_t overlap = 0;
    for (int i = 0; i < 4; ++i)
        overlap |= uint32_t(p[9 + i]) << (8 * i);
    a.overlap = int32_t(overlap);
    a.platform = p[13];
    return a;
}

// Push-mode offer: version (int32), platform (uint8) and, for version 2, the
// endpoint (uint8).
struct PushOffer {
    int32_t version;
    uint8_t platform;
    int endpoint;  // -1 for a version-1 offer
};
inline std::optional<PushOffer> ReadPushOffer(const std::vector<uint8_t>& p) {
    if (p.size() != 5 && p.size() != 6)
        return std::nullopt;
    PushOffer o{};
    o.version = int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                        (uint32_t(p[3]) << 24));
    o.platform = p[4];
    o.endpoint = p.size() == 6 ? p[5] : -1;
    return o;
}

}  // namespace usbrelay
