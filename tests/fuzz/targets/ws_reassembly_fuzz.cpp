// The websocket thread's reassembly of a received message: fragments of
// any size and final flag, against a small model of what must come out. The
// first byte picks the cap (0: the real 16 MiB cap; else n * 64 bytes); then
// each fragment is three bytes: flags (bit 0: final; bit 1: the length
// counts in units of 256 bytes, so the real cap is reached in a few
// fragments) and a 16-bit little-endian length. The bytes are a fixed
// pattern, so a wrong copy shows.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/WsReassembly.h"

namespace {

const std::vector<uint8_t>& Pattern() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(1u << 24);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
        return b;
    }();
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint64_t cap = data[0] == 0 ? WsReassembly::kMaxMessage : uint64_t{data[0]} * 64;
    WsReassembly assembler(cap);
    // The model: the lengths of the fragments of the message being gathered.
    std::vector<size_t> pieces;
    uint64_t gathered = 0;
    bool ended = false;
    for (size_t at = 1; at + 3 <= size; at += 3) {
        const bool final = data[at] & 1;
        size_t length = data[at + 1] | (size_t{data[at + 2]} << 8);
        if (data[at] & 2)
            length <<= 8;
        if (ended) {
            pieces.clear();
            gathered = 0;
        }
        const WsReassembly::Result result = assembler.Add(Pattern().data(), length, final);
        if (gathered + length > cap) {
            if (result != WsReassembly::Result::kTooLarge)
                __builtin_trap();
            pieces.clear();
            gathered = 0;
            ended = true;
            continue;
        }
        pieces.push_back(length);
        gathered += length;
        const WsReassembly::Result expected =
            final ? WsReassembly::Result::kComplete : WsReassembly::Result::kPartial;
        if (result != expected || assembler.Length() != gathered)
            __builtin_trap();
        ended = final;
        if (!final)
            continue;
        // The whole message: each fragment is the pattern's start.
        size_t offset = 0;
        for (size_t piece : pieces) {
            const size_t step = piece > 4096 ? piece / 64 : 1;
            for (size_t i = 0; i < piece; i += step)
                if (assembler.Data()[offset + i] != Pattern()[i])
                    __builtin_trap();
            if (piece && assembler.Data()[offset + piece - 1] != Pattern()[piece - 1])
                __builtin_trap();
            offset += piece;
        }
    }
    return 0;
}
