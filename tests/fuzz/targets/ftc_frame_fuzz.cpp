// The FTC frame reader as a session's reader thread drives it: a handshake
// reply first, then TLV frames (reply headers, JSON and data chunks, ping
// replies, stray types) through the reply assembler. The input is a list of
// records {u8 type, u16 little-endian length, payload}; a record whose
// length runs past the input takes what is left.
#include <cstddef>
#include <cstdint>

#include "ftc/FTCWire.h"

using namespace ftcwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    bool first = true;
    ReplyAssembler assembler;
    while (at + 3 <= size) {
        const uint8_t type = data[at];
        size_t length = static_cast<size_t>(data[at + 1] | (data[at + 2] << 8));
        at += 3;
        if (length > size - at)
            length = size - at;
        const uint8_t* payload = data + at;
        at += length;
        if (first) {
            first = false;
            const HandshakeReply reply = ParseHandshakeReply(payload, length);
            (void)reply;
            continue;
        }
        const auto out = assembler.OnFrame(type, length ? payload : nullptr, length);
        if (out.kind == ReplyAssembler::Kind::Error)
            break;
        if (out.kind == ReplyAssembler::Kind::Reply) {
            const uint32_t j = assembler.JsonLength();
            const uint32_t d = assembler.DataLength();
            if (j > kMaxReplyJson || d > kMaxReplyData)
                __builtin_trap();
            // Delivered parts are exactly as long as announced and end in NUL.
            if ((j && assembler.Json()[j] != '\0') || (d && assembler.Data()[d] != '\0'))
                __builtin_trap();
            if ((j == 0) != (assembler.Json() == nullptr) || (d == 0) != (assembler.Data() == nullptr))
                __builtin_trap();
        }
    }
    return 0;
}
