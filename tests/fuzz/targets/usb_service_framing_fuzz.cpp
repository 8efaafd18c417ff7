// The USB service socket's 5-byte headers, walked over a stream the way the
// reader does: header, then exactly the announced payload.
#include <cstddef>
#include <cstdint>

#include "Common/SocketConnection/SocketConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
        ParsedHeader h = ParsePacketHeader(data + pos, size - pos);
        if (h.verdict == HeaderVerdict::kIncomplete)
            break;
        pos += sizeof(UsbPacketHeader);
        if (h.verdict == HeaderVerdict::kHello)
            continue;
        if (h.verdict != HeaderVerdict::kPayload)
            break;
        if (h.length > kMaxPacketPayload)
            __builtin_trap();
        if (h.length > size - pos)
            break;
        pos += h.length;
    }
    return 0;
}
