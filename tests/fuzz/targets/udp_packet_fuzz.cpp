// The 8-byte UDP datagram header of the peer-to-peer path, and the stream
// framing (length-prefixed messages) inside its QUIC streams.
#include <cstddef>
#include <cstdint>

#include "p2p/StreamBuffer.h"
#include "p2p/UdpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // First byte picks the parser and, for the stream, the piece size.
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (mode & 1) {
        auto packet = UdpPacket::Parse(data, static_cast<uint32_t>(size));
        (void)packet;
        return 0;
    }
    StreamBuffer buffer;
    size_t piece = (mode >> 1) + 1;
    for (size_t pos = 0; pos < size; pos += piece) {
        size_t n = size - pos < piece ? size - pos : piece;
        bool ok = buffer.Feed(data + pos, n, [](const uint8_t* body, uint32_t len) {
            if (len == 0 || len > StreamBuffer::kMaxBodyLength)
                __builtin_trap();
            volatile uint8_t first = body[0];
            volatile uint8_t last = body[len - 1];
            (void)first;
            (void)last;
        });
        if (!ok)
            break;
    }
    return 0;
}
