// The receive path's reassembly from a session's records. The first byte
// picks the part:
//   0 JSON texts: the rest is records, each a 2-byte length and its bytes;
//   1 video packets (stream id and extra word announced by bits of byte 1),
//   2 audio packets: the rest is the byte stream, fed in pieces whose sizes
//     come from the input;
//   3 the data-record block and the audio format record of one record.
// Traps on a text that is not the bytes at its place, a packet longer than
// announced or above its cap, and a block or format record that does not
// hold exactly the record's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "session/SessionPackages.h"

using namespace sessionpkg;

namespace {

void Json(const uint8_t* data, size_t size) {
    JsonReassembler r;
    // After kNeedMore the next record is the text itself, without a header.
    bool continuation = false;
    size_t off = 0;
    while (off + 2 <= size) {
        size_t len = data[off] | (data[off + 1] << 8);
        off += 2;
        if (len > size - off)
            len = size - off;
        std::vector<uint8_t> record(data + off, data + off + len);  // exact, for ASan
        off += len;
        const bool pendingBefore = continuation;
        std::string text, why;
        const auto outcome = r.Feed(record.data(), static_cast<uint32_t>(record.size()), text, why);
        continuation = outcome == JsonReassembler::Outcome::kNeedMore;
        if (outcome != JsonReassembler::Outcome::kText)
            continue;
        if (text.size() > kMaxJsonText)
            __builtin_trap();
        const uint8_t* at = pendingBefore ? record.data() : record.data() + 8;
        if (text.size() + (pendingBefore ? 0 : 8) > record.size() ||
            std::memcmp(text.data(), at, text.size()) != 0)
            __builtin_trap();
    }
}

void Media(const uint8_t* data, size_t size, bool video) {
    if (size < 1)
        return;
    const bool withId = video && (data[0] & 1);
    const bool withExtra = video && (data[0] & 2);
    const uint8_t pieceSeed = data[0];
    ++data;
    --size;
    const uint32_t cap = video ? kMaxVideoPacket : kMaxAudioPacket;
    MediaPacketCutter cutter(cap, video ? kVideoStep : kAudioStep);
    size_t off = 0;
    size_t turn = 0;
    while (off < size) {
        const size_t want = cutter.Wanted(withId, withExtra);
        if (want == 0)
            return;  // stopped at an oversized packet
        const size_t piece = 1 + ((pieceSeed + turn++ * 7) % 23);
        const size_t n = std::min(std::min(want, piece), size - off);
        std::vector<uint8_t> bytes(data + off, data + off + n);
        MediaPacketCutter::Event ev;
        const size_t used = cutter.Feed(bytes.data(), n, ev);
        if (used != n)
            __builtin_trap();
        off += used;
        if (ev == MediaPacketCutter::Event::kOversize) {
            if (cutter.Current().length <= cap || cutter.Current().payload.capacity() != 0)
                __builtin_trap();
            return;
        }
        if (cutter.Current().payload.size() > cutter.Current().length ||
            cutter.Current().length > cap)
            __builtin_trap();
        if (ev == MediaPacketCutter::Event::kPacket) {
            const auto packet = cutter.TakePacket();
            if (packet.payload.size() != packet.length)
                __builtin_trap();
        }
    }
}

void Record(const uint8_t* data, size_t size) {
    std::vector<uint8_t> record(data, data + size);
    std::vector<uint8_t> block(kDataRecordBlock, 0xEE);
    const bool taken =
        FillDataRecordBlock(record.data(), static_cast<uint32_t>(record.size()), block.data());
    if (taken != (size <= kDataRecordBlock))
        __builtin_trap();
    if (taken) {
        if (size && std::memcmp(block.data(), record.data(), size) != 0)
            __builtin_trap();
        for (size_t i = size; i < kDataRecordBlock; ++i)
            if (block[i] != 0)
                __builtin_trap();
    }
    uint8_t format[32];
    FillAudioFormat(record.data(), static_cast<uint32_t>(record.size()), format);
    const size_t n = std::min<size_t>(size, 28);
    for (size_t i = 0; i < 32; ++i) {
        const uint8_t want = (i >= 4 && i < 4 + n) ? record[i - 4] : 0;
        if (format[i] != want)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    switch (data[0] % 4) {
    case 0: Json(data + 1, size - 1); break;
    case 1: Media(data + 1, size - 1, true); break;
    case 2: Media(data + 1, size - 1, false); break;
    case 3: Record(data + 1, size - 1); break;
    }
    return 0;
}
