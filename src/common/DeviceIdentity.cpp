/*
 * Derives a stable device id by hashing a machine id with a network hardware address, and keeps
 * the id and the machine id in the user settings so later calls return the stored text.
 * GetDeviceUuid checks the settings under a lock, and otherwise feeds GetMachineId and
 * GetMacAddress into DeriveDeviceUuid, which hashes through Sha1. The hash is streaming: Init,
 * then Update calls in message order, then Finish; Final runs the sequence for one buffer. Without
 * settings nothing is stored and the values are worked out afresh.
 */
#include "common/DeviceIdentity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "common/UserSettings.h"

namespace {

// Part of the hashed input: changing it changes newly derived ids, while ids already stored stay
// as they are.
const char kEditionMarker[] = "ZNB";
const char kNoMacAddress[] = "FFFFFFFFFFFF";

// Not recursive, so nothing called while it is held may call GetDeviceUuid.
std::mutex g_deviceUuidMutex;

std::string LowerHex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0f]);
    }
    return text;
}

std::string HardwareAddressText(const sockaddr_ll* link) {
    std::string text;
    // sll_halen can exceed the 8 bytes sll_addr holds (InfiniBand reports 20), so longer addresses
    // are cut at 8.
    for (int i = 0; i < link->sll_halen && i < 8; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof(pair), "%02x", link->sll_addr[i]);
        if (!text.empty())
            text.push_back(':');
        text += pair;
    }
    return text;
}

std::string UpperNoColons(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ':')
            continue;
        out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

// A missing or unreadable file gives an empty string, which GetMachineId takes as its cue to
// generate an id. Extraction stops at whitespace, so a trailing newline never reaches the hash.
std::string ReadFirstWord(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (in)
        in >> word;
    return word;
}

// bits must be 1 to 31, since 0 would shift right by the full 32, which is undefined.
uint32_t Rotl(uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

}  // namespace

std::vector<NetInterface> ListNetInterfaces() {
    std::vector<NetInterface> interfaces;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return interfaces;
    // Packet entries carry the hardware address; each interface has one.
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may list an entry with a null ifa_addr, so that is tested before the family
        // is read.
        if (!entry->ifa_name || !entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET)
            continue;
        NetInterface item;
        item.name = entry->ifa_name;
        item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        item.up = (entry->ifa_flags & IFF_UP) != 0;
        item.hardwareAddress =
            HardwareAddressText(reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr));
        interfaces.push_back(std::move(item));
    }
    freeifaddrs(list);
    return interfaces;
}

std::string ChooseMacAddress(const std::vector<NetInterface>& interfaces) {
    for (const NetInterface& item : interfaces) {
        if (item.loopback || !item.up)
            continue;
        std::string text = UpperNoColons(item.hardwareAddress);
        if (!text.empty())
            return text;
    }
    return kNoMacAddress;
}

std::string GetMacAddress() {
    return ChooseMacAddress(ListNetInterfaces());
}

std::string GetMachineId(const std::string& machineIdPath) {
    const QString key = QStringLiteral("MachineId");
    // The locked pointer keeps the settings alive for this call; when it is null, both the lookup
    // and the store are skipped.
    auto settings = GetUserSettings().lock();
    if (settings && settings->Contains(key))
        return settings->Value(key).toString().toStdString();
    std::string machineId = ReadFirstWord(machineIdPath);
    if (machineId.empty())
        machineId = GenerateUuidString();
    if (settings)
        settings->SetValue(key, QString::fromStdString(machineId));
    return machineId;
}

std::string DeriveDeviceUuid(const std::string& machineId, const std::string& macAddress) {
    // Joined without separators, so "ab12" and "02005E" hash as "ZNBab1202005E". Order and letter
    // case both affect the id.
    const std::string input = kEditionMarker + machineId + macAddress;
    uint8_t digest[20];
    Sha1::Final(input.data(), static_cast<int>(input.size()), digest);
    return LowerHex(digest, sizeof(digest));
}

std::string GetDeviceUuid(const std::string& machineIdPath) {
    // Two first calls on different threads must agree on one id.
    std::lock_guard<std::mutex> lock(g_deviceUuidMutex);
    const QString key = QStringLiteral("Uuid");
    auto settings = GetUserSettings().lock();
    if (settings && settings->Contains(key))
        return settings->Value(key).toString().toStdString();
    const std::string uuid = DeriveDeviceUuid(GetMachineId(machineIdPath), GetMacAddress());
    if (settings)
        settings->SetValue(key, QString::fromStdString(uuid));
    return uuid;
}

std::string GenerateUuidString() {
    uuid_t id;
    uuid_generate_random(id);
    // 32 hex digits, 4 hyphens and the terminator.
    char text[37];
    uuid_unparse_lower(id, text);
    std::string out;
    for (const char* p = text; *p; ++p)
        if (*p != '-')
            out.push_back(*p);
    return out;
}

bool ListLocalInterfaces(std::vector<std::string>& addresses) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return true;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP) ||
            entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)))
            addresses.emplace_back(text);
    }
    freeifaddrs(list);
    return true;
}

void Sha1::Init(Sha1Context& context) {
    context.bitCount = 0;
    context.state[0] = 0x67452301u;
    context.state[1] = 0xEFCDAB89u;
    context.state[2] = 0x98BADCFEu;
    context.state[3] = 0x10325476u;
    context.state[4] = 0xC3D2E1F0u;
    std::memset(context.buffer, 0, sizeof(context.buffer));
}

void Sha1::Transform(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    // Words are read big-endian by shifting, so the digest does not depend on the host's byte
    // order.
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
               (uint32_t(block[4 * i + 2]) << 8) | uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 80; ++i)
        w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        // Every 20 rounds the mixing function and constant change: choose, parity, majority, then
        // parity again.
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const uint32_t t = Rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = t;
    }
    // Adding to the previous state, not replacing it, chains each block to the ones before.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void Sha1::Update(Sha1Context& context, const char* data, unsigned length) {
    if (!data || length == 0)
        return;
    // bitCount also gives the fill level of buffer: after 70 bytes it is 560, and 70 & 63 leaves 6
    // bytes waiting.
    size_t used = static_cast<size_t>((context.bitCount >> 3) & 63);
    // Widened before the shift, as a 32-bit length of 512 MiB or more would overflow.
    context.bitCount += static_cast<uint64_t>(length) << 3;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    size_t offset = 0;
    // Top up a partial block first. With 60 bytes waiting and 100 arriving, 4 complete the block,
    // 64 are hashed directly and 32 are kept at the front of buffer.
    if (used) {
        const size_t take = std::min<size_t>(64 - used, length);
        std::memcpy(context.buffer + used, bytes, take);
        used += take;
        offset = take;
        if (used < 64)
            return;
        Transform(context.state, context.buffer);
    }
    for (; offset + 64 <= length; offset += 64)
        Transform(context.state, bytes + offset);
    if (offset < length)
        std::memcpy(context.buffer, bytes + offset, length - offset);
}

void Sha1::Finish(Sha1Context& context, uint8_t digest[20]) {
    // Taken before padding, because Update counts the padding bytes too.
    const uint64_t bits = context.bitCount;
    uint8_t lengthBytes[8];
    for (int i = 0; i < 8; ++i)
        lengthBytes[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    const char pad = static_cast<char>(0x80);
    Update(context, &pad, 1);
    const char zero = 0;
    // Stops 8 bytes short of a block. A 3-byte message gets 0x80 and 52 zeros; a 60-byte one
    // spills into a second block with 59 zeros.
    while (((context.bitCount >> 3) & 63) != 56)
        Update(context, &zero, 1);
    // Fills the block exactly, so Update runs the last Transform before the state is read.
    Update(context, reinterpret_cast<const char*>(lengthBytes), 8);
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = static_cast<uint8_t>(context.state[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(context.state[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(context.state[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(context.state[i]);
    }
    // This leaves the state words zero, so the context needs Init before another message.
    context = Sha1Context();
}

void Sha1::Final(const char* data, int length, uint8_t digest[20]) {
    Sha1Context context;
    Init(context);
    if (length > 0)
        Update(context, data, static_cast<unsigned>(length));
    Finish(context, digest);
}
