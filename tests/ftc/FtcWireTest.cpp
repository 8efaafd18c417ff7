// The FTC bytes without a connection: handshake, request header, pings and
// the reassembly of replies with the bounds on what the remote side sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ftc/FTCWire.h"

using namespace ftcwire;

namespace {

// The payload is a std::string because it can hold zero bytes, so its size() is the frame length
// and no terminator is counted.
struct Frame {
    uint8_t type;
    std::string payload;
};

// Reply headers are made with the request header writer, so both directions share one 8-byte
// layout: j is the JSON length, d the data length. The explicit length 8 matters, because small
// numbers leave zero bytes that would end a C string early.
std::string Header(uint32_t j, uint32_t d) {
    uint8_t h[8];
    WriteRequestHeader(h, j, d);
    return std::string(reinterpret_cast<char*>(h), 8);
}

// Same layout as BuildPing writes: command at offset 2, send time at offset 4, both little-endian.
// Only command 1 counts as a ping reply; the table below passes 2 to see it dropped.
std::string PingReply(uint32_t sent, uint16_t command = 1) {
    std::string p(64, '\0');
    PutLE16(reinterpret_cast<uint8_t*>(&p[2]), command);
    PutLE32(reinterpret_cast<uint8_t*>(&p[4]), sent);
    return p;
}

// The four vectors run in parallel, one entry per finished reply. The null flags are kept apart
// because a null part and an empty one would both be stored as "".
struct Delivered {
    std::vector<std::string> json, data;
    std::vector<bool> jsonNull, dataNull;
    std::vector<uint32_t> pings;
    int replies = 0;
    const char* error = nullptr;
};

// Runs all frames through one assembler, so state carries over from frame to frame and from reply
// to reply. It stops at the first error, and copies the parts out before the next frame goes in.
Delivered Feed(const std::vector<Frame>& frames) {
    ReplyAssembler a;
    Delivered out;
    for (const auto& f : frames) {
        auto o = a.OnFrame(f.type, reinterpret_cast<const uint8_t*>(f.payload.data()),
                           f.payload.size());
        if (o.kind == ReplyAssembler::Kind::PingReply)
            out.pings.push_back(o.pingSentMs);
        if (o.kind == ReplyAssembler::Kind::Error) {
            out.error = o.error;
            break;
        }
        if (o.kind == ReplyAssembler::Kind::Reply) {
            ++out.replies;
            out.jsonNull.push_back(a.Json() == nullptr);
            out.dataNull.push_back(a.Data() == nullptr);
            out.json.push_back(a.Json() ? std::string(a.Json(), a.JsonLength()) : "");
            out.data.push_back(a.Data() ? std::string(a.Data(), a.DataLength()) : "");
            if (a.Json()) {
                // The byte just past the counted length must be a NUL, so a part can also be read
                // as a C string.
                EXPECT_EQ(a.Json()[a.JsonLength()], '\0');
            }
            if (a.Data()) {
                EXPECT_EQ(a.Data()[a.DataLength()], '\0');
            }
        }
    }
    return out;
}

}  // namespace

TEST(FtcWire, HandshakeRequestBytes) {
    const std::string json = BuildHandshakeJson("F-1", "K-1");
    EXPECT_EQ(json, "{\n    \"fileSessionID\": \"F-1\",\n    \"sessionKey\": \"K-1\"\n}\n");
    uint8_t out[kHandshakeSize];
    ASSERT_TRUE(BuildHandshake(json, out));
    // Type and length are big-endian here: 0x0021 is 33, and 0x0614 is 1556, which is 24 + 1536
    // less the 4 bytes of type and length.
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x21);
    EXPECT_EQ(out[2], 0x06);
    EXPECT_EQ(out[3], 0x14);
    for (int i = 4; i < 24; ++i)
        EXPECT_EQ(out[i], 0) << i;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 24), json.size()), json);
    for (size_t i = 24 + json.size(); i < kHandshakeSize; ++i)
        ASSERT_EQ(out[i], 0) << i;

    // A text that does not fit behind offset 24 is refused, one that just
    // fits is taken.
    EXPECT_TRUE(BuildHandshake(std::string(1536, 'x'), out));
    EXPECT_FALSE(BuildHandshake(std::string(1537, 'x'), out));
}

TEST(FtcWire, HandshakeReplyReadsOnlyItsUsedPart) {
    std::vector<uint8_t> big(4000, 0);
    big[0] = 0;
    big[1] = 34;
    // 0x0f9c is 3996, the 4000 bytes without the first four.
    big[2] = 0x0f;
    big[3] = 0x9c;
    big[4] = 19;
    auto r = ParseHandshakeReply(big.data(), big.size());
    EXPECT_EQ(r.type, 34);
    EXPECT_EQ(r.bodyLength, 3996);
    EXPECT_EQ(r.result, 19);
    // A short reply reads its missing bytes as zero.
    const uint8_t shortReply[2] = {0, 34};
    r = ParseHandshakeReply(shortReply, 2);
    EXPECT_EQ(r.type, 34);
    EXPECT_EQ(r.result, 0);
}

TEST(FtcWire, PingAndChannelTable) {
    uint8_t ping[kPingSize];
    // The send time has four different bytes, so a swapped byte order would show. Unlike the
    // handshake, pings are little-endian.
    BuildPing(ping, 0xA1B2C3D4, 17);
    EXPECT_EQ(GetLE16(ping), 0);
    EXPECT_EQ(GetLE16(ping + 2), 1);
    EXPECT_EQ(GetLE32(ping + 4), 0xA1B2C3D4u);
    EXPECT_EQ(GetLE32(ping + 8), 0u);
    EXPECT_EQ(GetLE32(ping + 12), 17u);
    for (int i = 16; i < 64; ++i)
        EXPECT_EQ(ping[i], 0);

    // Indexed by channel number; a channel beyond the table, such as 12, falls back to 32.
    const int types[] = {33, 32, 34, 32, 37, 32, 39, 32, 49, 32, 32};
    for (int ch = 0; ch <= 10; ++ch)
        EXPECT_EQ(ChannelToTlvType(ch), types[ch]) << ch;
    EXPECT_EQ(ChannelToTlvType(12), 32);
    // The length goes in the upper 16 bits and the type in the lower: 2000 is 0x07D0, 49 is 0x31.
    EXPECT_EQ(MakeTlvHeader(49, 2000), 0x07D00031u);
}

TEST(FtcWire, ReplyReassemblyTable) {
    const std::string json = "{\"fileID\":\"1\",\"request\":\"downloadFile\"}";
    const std::string big(65535, 'D');
    // json and data describe the last reply only, while replies counts them all; in the two-reply
    // case the first one, "a", is seen only through the count.
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::string json, data;
        std::vector<uint32_t> pings;
        int replies;
    } cases[] = {
        {"header alone, then JSON and data frames",
         {{49, Header(5, 6)}, {49, "abcde"}, {49, "123"}, {49, "456"}},
         "abcde", "123456", {}, 1},
        {"header, whole JSON and first data bytes in one frame",
         {{49, Header(json.size(), 4) + json + "xy"}, {49, "zw"}},
         json, "xyzw", {}, 1},
        {"JSON across frames",
         {{49, Header(6, 0) + "ab"}, {49, "cd"}, {49, "ef"}}, "abcdef", "", {}, 1},
        {"data frames of 65,535 bytes",
         {{49, Header(2, 2 * 65535)}, {49, "{}"}, {49, big}, {49, big}},
         "{}", big + big, {}, 1},
        {"ping reply during the JSON part is lost, during the data part counted",
         {{49, Header(4, 4)}, {38, PingReply(111)}, {49, "abcd"}, {38, PingReply(222)},
          {49, "wxyz"}},
         "abcd", "wxyz", {222}, 1},
        {"ping replies between replies, stray types dropped",
         {{38, PingReply(7)}, {38, PingReply(8, 2)}, {50, "junk"}, {49, Header(1, 0) + "J"},
          {37, "x"}},
         "J", "", {7}, 1},
        {"data only", {{49, Header(0, 3) + "abc"}}, "", "abc", {}, 1},
        {"two replies in a row",
         {{49, Header(1, 0) + "a"}, {49, Header(1, 1) + "b"}, {49, "c"}}, "b", "c", {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = Feed(c.frames);
        EXPECT_EQ(d.error, nullptr);
        // Must be an ASSERT: with no reply the vectors are empty and back() below would be
        // undefined.
        ASSERT_EQ(d.replies, c.replies);
        EXPECT_EQ(d.json.back(), c.json);
        EXPECT_EQ(d.data.back(), c.data);
        // A part of length 0 is handed out as null, not as an empty text.
        EXPECT_EQ(d.jsonNull.back(), c.json.empty());
        EXPECT_EQ(d.dataNull.back(), c.data.empty());
        EXPECT_EQ(d.pings, c.pings);
    }

    // J = 0 and D = 0 completes a reply that carries nothing.
    auto empty = Feed({{49, Header(0, 0)}});
    EXPECT_EQ(empty.replies, 1);
    EXPECT_TRUE(empty.jsonNull[0] && empty.dataNull[0]);
}

TEST(FtcWire, ReplyBoundsTable) {
    struct Case {
        const char* name;
        std::vector<Frame> frames;
    } cases[] = {
        {"J above 1 MiB", {{49, Header((1u << 20) + 1, 0)}}},
        {"D above 16 MiB", {{49, Header(1, (16u << 20) + 1)}}},
        {"J of 4 GiB - 1", {{49, Header(0xFFFFFFFFu, 0)}}},
        {"first frame under 8 bytes", {{49, "1234567"}}},
        {"empty first frame", {{49, ""}}},
        {"JSON frame past its part", {{49, Header(4, 0)}, {49, "abcde"}}},
        {"data frame past its part", {{49, Header(1, 2) + "a"}, {49, "xyz"}}},
        {"first frame past its reply", {{49, Header(1, 1) + "abc"}}},
        {"bytes behind an empty reply", {{49, Header(0, 0) + "z"}}},
    };
    // Excess bytes must fail the whole reply, not be cut off: with J = 4, the five bytes "abcde"
    // give an error and no reply. The oversized lengths are refused from the header alone, before
    // any payload arrives.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = Feed(c.frames);
        EXPECT_NE(d.error, nullptr);
        EXPECT_EQ(d.replies, 0);
    }
    // The bounds themselves are accepted.
    ReplyAssembler a;
    // Only the header is fed, so Partial means that both lengths passed and the assembler now
    // waits for the payload.
    const std::string h = Header(1u << 20, 16u << 20);
    auto o = a.OnFrame(49, reinterpret_cast<const uint8_t*>(h.data()), h.size());
    EXPECT_EQ(o.kind, ReplyAssembler::Kind::Partial);
}
