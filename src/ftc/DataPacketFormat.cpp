/*
 * Builds and reads the parts of a data-channel packet and does the arithmetic of a transfer. A
 * sender takes the packet count from TotalForSize, describes the file with BuildBinaryInfo or
 * BuildJsonInfo, and sizes each data packet with ChunkLength. The matching parsers turn the
 * payload back into a FileInfo, whose name DiskName then makes fit for one folder entry. The free
 * functions share no state; MissingSet alone keeps some, a map of packet indexes held as ranges.
 */
#include "ftc/DataPacketFormat.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "ftc/FileHelpers.h"

namespace datach {

// XORs the bytes from offset 1 up to length; byte 0 is left out because it holds the result. The
// cap keeps a length field larger than the struct from reading past it.
uint8_t CalcChecksum(const DATAPACKET& packet) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&packet);
    const unsigned length = packet.length < kDataPacketSize ? packet.length : kDataPacketSize;
    uint8_t sum = 0;
    for (unsigned i = 1; i < length; ++i)
        sum ^= bytes[i];
    return sum;
}

// Call it last: a later change to the header or the used payload makes the stored value stale.
void SetChecksum(DATAPACKET& packet) { packet.checksum = CalcChecksum(packet); }

// One packet for the info plus one per started chunk: size 0 gives 1, kChunk + 1 gives 3. Returns
// 0 when the count does not fit the 32-bit header field.
uint32_t TotalForSize(uint64_t size) {
    const uint64_t total = 1 + size / kChunk + (size % kChunk ? 1 : 0);
    return total > 0xffffffffull ? 0 : static_cast<uint32_t>(total);
}

// File data starts at index 2, so lower indexes carry none. For a size of kChunk + 10, index 2
// gives kChunk, index 3 gives 10 and index 4 gives 0.
uint32_t ChunkLength(uint64_t size, uint32_t index) {
    if (index < 2)
        return 0;
    const uint64_t offset = static_cast<uint64_t>(index - 2) * kChunk;
    if (offset >= size)
        return 0;
    const uint64_t left = size - offset;
    return left < kChunk ? static_cast<uint32_t>(left) : kChunk;
}

// Digests the modify time, as 14 local-time digits, followed by the path. The time zone therefore
// affects the result. A time that cannot be converted becomes 19000100000000.
void MakeIdentity(int64_t modifyTime, const std::string& path, unsigned char out[16]) {
    const std::time_t t = static_cast<std::time_t>(modifyTime);
    struct tm local {};
    if (!localtime_r(&t, &local))
        std::memset(&local, 0, sizeof local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string text = stamp;
    text += path;
    unsigned int size = 0;
    if (!EVP_Digest(text.data(), text.size(), out, &size, EVP_md5(), nullptr))
        std::memset(out, 0, 16);
}

// The file's contents are not read: the digest covers only its modify time and path.
bool MakeFileMd5(const std::string& path, unsigned char* out) {
    if (!out)
        return false;
    MakeIdentity(GetFileModifyTime(path), path, out);
    return true;
}

// Layout: name, 0, little-endian size, 16 identity bytes, folder, 0. For a 5-byte name and a
// 4-byte size, k is 10, the folder starts at 26, and an empty folder gives length 51. A false
// return leaves the payload cleared and length unset.
bool BuildBinaryInfo(DATAPACKET& packet, const std::string& name, uint64_t size,
                     const unsigned char identity[16], const std::string& folder) {
    std::memset(packet.payload, 0, sizeof packet.payload);
    packet.flags &= static_cast<uint8_t>(~kFlagWideSize);
    const size_t n = name.size();
    if (n == 0 || n >= kChunk || name.find('\0') != std::string::npos)
        return false;
    // 0xffffffff itself already takes the 8-byte form.
    const bool wide = size >= 0xffffffffull;
    const size_t sizeWidth = wide ? 8 : 4;
    const size_t k = n + 1 + sizeWidth;  // where the identity starts
    if (k > 1420 || k + 16 + folder.size() + 1 > kChunk)
        return false;
    uint8_t* p = packet.payload;
    std::memcpy(p, name.data(), n);
    p[n] = 0;
    for (size_t i = 0; i < sizeWidth; ++i)
        p[n + 1 + i] = static_cast<uint8_t>(size >> (8 * i));
    std::memcpy(p + k, identity, 16);
    std::memcpy(p + k + 16, folder.data(), folder.size());
    p[k + 16 + folder.size()] = 0;
    if (wide)
        packet.flags |= kFlagWideSize;
    packet.length = static_cast<uint16_t>(kDataPacketHeaderSize + k + 16 + folder.size() + 1);
    return true;
}

bool BuildJsonInfo(DATAPACKET& packet, const std::string& name, uint64_t size) {
    std::memset(packet.payload, 0, sizeof packet.payload);
    if (name.empty() || name.size() >= kChunk)
        return false;
    // nlohmann keeps insertion order only with ordered_json: "filename" must
    // come first for peers that read the text positionally.
    nlohmann::ordered_json info;
    info["filename"] = name;
    info["size"] = size;
    std::string text;
    try {
        // With the replace handler, a file name that is not valid UTF-8 gets replacement
        // characters instead of making dump throw.
        text = info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        return false;
    }
    // Keep a terminating 0 inside the payload for readers that stop there.
    if (text.size() >= kChunk)
        return false;
    std::memcpy(packet.payload, text.data(), text.size());
    packet.length = static_cast<uint16_t>(kDataPacketHeaderSize + text.size());
    return true;
}

// Stops at the first 0 or the payload's end, whichever comes first; the length field is not
// consulted.
std::string PayloadText(const DATAPACKET& packet) {
    const char* text = reinterpret_cast<const char*>(packet.payload);
    return std::string(text, strnlen(text, sizeof packet.payload));
}

InfoResult ParseBinaryInfo(const DATAPACKET& packet, FileInfo& info) {
    const std::string name = PayloadText(packet);
    const size_t n = name.size();
    const bool wide = (packet.flags & kFlagWideSize) != 0;
    const size_t width = wide ? 8 : 4;
    if (n + 1 + width > kChunk)
        return InfoResult::BadInfo;
    uint64_t size = 0;
    for (size_t i = 0; i < width; ++i)
        size |= static_cast<uint64_t>(packet.payload[n + 1 + i]) << (8 * i);
    info.name = name;
    info.size = size;
    const size_t k = n + 1 + width;
    const size_t used = packet.length > kDataPacketHeaderSize
                            ? static_cast<size_t>(packet.length - kDataPacketHeaderSize)
                            : 0;
    // The identity is optional: length must reach past the size field, and all 16 bytes must fit
    // the chunk.
    info.hasIdentity = k < used && k + 16 <= kChunk;
    if (info.hasIdentity)
        std::memcpy(info.identity, packet.payload + k, 16);
    return InfoResult::Ok;
}

namespace {

uint64_t SizeFromJson(const nlohmann::json& value) {
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer())
        return static_cast<uint64_t>(value.get<int64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The negated test also catches NaN, and the upper bound is 2^64, beyond which the cast
        // would be undefined.
        if (!(d >= 0) || d >= 18446744073709551616.0)
            return 0;
        return static_cast<uint64_t>(d);
    }
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (s.empty() || s.size() > 20)
            return 0;
        uint64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9')
                return 0;
            const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
            // A wrapped product no longer divides back to v: the last digit of
            // 18446744073709551616 makes next 0.
            if (next / 10 != v)
                return 0;  // overflow
            v = next;
        }
        return v;
    }
    return 0;
}

}  // namespace

// NotJson means the text did not parse at all; BadInfo means valid JSON without a usable filename.
InfoResult ParseJsonInfo(const DATAPACKET& packet, FileInfo& info) {
    const std::string text = PayloadText(packet);
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded())
        return InfoResult::NotJson;
    if (!doc.is_object())
        return InfoResult::BadInfo;
    const auto name = doc.find("filename");
    if (name == doc.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
        return InfoResult::BadInfo;
    info.name = name->get<std::string>();
    const auto size = doc.find("size");
    info.size = size == doc.end() ? 0 : (SizeFromJson(*size) & 0xffffffffull);
    info.hasIdentity = false;
    return InfoResult::Ok;
}

bool IsSafeComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string FallbackName(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, ".%08X_2", id);
    return text;
}

std::string DiskName(const std::string& name, uint32_t id) {
    return IsSafeComponent(name) ? name : FallbackName(id);
}

// Scales the window to what would pass in one second at the measured rate, held within 64 to 2048.
// 64 packets in 500 ms give 128. Zero elapsed time returns the window unchanged, avoiding a
// division by zero.
uint32_t NextWindow(uint32_t window, uint64_t elapsedMs) {
    if (elapsedMs == 0)
        return window;
    const uint64_t w = 1000ull * window / elapsedMs;
    if (w > 2047)
        return 2048;
    if (w < 64)
        return 64;
    return static_cast<uint32_t>(w);
}

// Ranges map first to last, inclusive, and never overlap or touch, so only one earlier range can
// need merging. Adding 9 to 12 to 5 to 8 leaves 5 to 12.
void MissingSet::AddRange(uint32_t first, uint32_t last) {
    if (first > last)
        return;
    // Merge with every range that overlaps or touches [first, last].
    auto it = ranges_.upper_bound(first);
    if (it != ranges_.begin()) {
        auto prev = std::prev(it);
        // The 1ull widens the sum, so a range ending at 0xffffffff does not wrap to 0.
        if (prev->second >= first || prev->second + 1ull == first) {
            first = prev->first;
            if (prev->second > last)
                last = prev->second;
            it = ranges_.erase(prev);
        }
    }
    while (it != ranges_.end() && (it->first <= last || it->first == last + 1ull)) {
        if (it->second > last)
            last = it->second;
        it = ranges_.erase(it);
    }
    ranges_[first] = last;
}

// Returns false when the index is absent, so a repeated removal is noticeable. Removing 7 from 5
// to 12 leaves 5 to 6 and 8 to 12.
bool MissingSet::Remove(uint32_t index) {
    auto it = ranges_.upper_bound(index);
    if (it == ranges_.begin())
        return false;
    --it;
    const uint32_t first = it->first;
    const uint32_t last = it->second;
    if (index > last)
        return false;
    ranges_.erase(it);
    if (first < index)
        ranges_[first] = index - 1;
    if (index < last)
        ranges_[index + 1] = last;
    return true;
}

// Only the last range starting at or before index can hold it.
bool MissingSet::Contains(uint32_t index) const {
    auto it = ranges_.upper_bound(index);
    if (it == ranges_.begin())
        return false;
    --it;
    return index <= it->second;
}

uint64_t MissingSet::Count() const {
    uint64_t n = 0;
    for (const auto& [first, last] : ranges_)
        n += static_cast<uint64_t>(last) - first + 1;
    return n;
}

std::string MissingSet::ToText(size_t maxIndexes) const {
    std::string text;
    size_t written = 0;
    for (const auto& [first, last] : ranges_) {
        // The 64-bit counter lets the loop end when last is 0xffffffff.
        for (uint64_t i = first; i <= last; ++i) {
            if (written++ >= maxIndexes)
                return text;
            text += std::to_string(i);
            text += ',';
        }
    }
    return text;
}

}  // namespace datach
