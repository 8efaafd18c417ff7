// The relay description a remote computer sends for an extra connection:
// bytes up to the first NUL, read as Latin-1 JSON, and every getter on it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/RelayInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const RelayInfo info(bytes);
    size_t total = info.GetType().size() + info.GetFqdn().size() + info.GetIpAddr().size() +
                   info.GetAddress().size() + info.GetRelayKey().size() +
                   info.GetEnforceRelayUrl().size() + info.GetQuicServerHost().size();
    // Every text is a piece of the description; Latin-1 bytes above 0x7f
    // take two bytes in the UTF-8 the getters return, no more.
    if (total > 0 && info.GetAddress().size() > 2 * size)
        __builtin_trap();
    (void)info.GetPort();
    (void)info.GetQuicVersion();
    (void)info.GetQuicServerPort();
    (void)info.GetPremiumRelay();
    return 0;
}
