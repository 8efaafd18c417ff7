// The RemoteOP stream's bytes, checked against layouts written out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "usb/RemoteOPWire.h"

namespace {

using namespace remoteop;

// Copies by the string's own length, so a NUL inside it is kept and none is added; callers that
// expect a terminator must append it themselves.
std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(RemoteOPWireTest, RecordPieces) {
    struct Case {
        // Byte counts only; the contents are generated in the loop, and pieces holds the expected
        // lengths in sending order.
        size_t json, data;
        std::vector<size_t> pieces;
    };
    // A piece holds at most 1920 bytes and the JSON part ends its own piece even when there is
    // room left: 5 and 3842 give 5, then 1920 + 1920 + 2. An empty record gives no pieces, not one
    // of length zero.
    const std::vector<Case> cases = {
        {1920, 0, {1920}},
        {1921, 0, {1920, 1}},
        {0, 10, {10}},
        {5, 3842, {5, 1920, 1920, 2}},
        {0, 0, {}},
    };
    for (const auto& c : cases) {
        // Different fill letters for the two parts are what make a mixed piece visible to the
        // check below.
        std::vector<uint8_t> json(c.json, 'j'), data(c.data, 'd');
        const auto plan = PlanRecord(json.data(), json.size(), data.data(), data.size());
        std::vector<size_t> sizes;
        for (const auto& p : plan) {
            sizes.push_back(p.length);
            // Never a mix of the two parts in one piece.
            EXPECT_TRUE(std::all_of(p.bytes, p.bytes + p.length, [&](uint8_t b) { return b == p.bytes[0]; }));
        }
        EXPECT_EQ(sizes, c.pieces) << c.json << "+" << c.data;
    }
    // Two 32-bit little-endian lengths, JSON first and data second.
    EXPECT_EQ(BuildRecordHeader(0x01020304, 10),
              (std::vector<uint8_t>{4, 3, 2, 1, 10, 0, 0, 0}));
    uint8_t header[4];
    // Both fields are 16-bit little-endian, unlike the big-endian handshake header in the next
    // test.
    EncodeTlvHeader(49, 0x0780, header);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 4), (std::vector<uint8_t>{49, 0, 0x80, 0x07}));
}

TEST(RemoteOPWireTest, HandshakeLayout) {
    std::vector<uint8_t> message;
    // Zero means success. The quote inside the key is there to force JSON escaping.
    ASSERT_EQ(BuildHandshake("R-1", "K\"2", message), 0);
    ASSERT_EQ(message.size(), 1560u);
    EXPECT_EQ(message[0], 0);
    EXPECT_EQ(message[1], 39);
    EXPECT_EQ(message[2], 0x06);  // 1556 big-endian
    EXPECT_EQ(message[3], 0x14);
    // Twenty zero bytes separate the 4-byte header from the text, which leaves 1556 - 20 = 1536
    // bytes for the text and its padding.
    for (size_t i = 4; i < 24; ++i)
        EXPECT_EQ(message[i], 0) << i;
    // The match is byte for byte, so indentation, key order and the final newline are all part of
    // the layout.
    const std::string json = "{\n    \"remoteSessionID\": \"R-1\",\n    \"sessionKey\": \"K\\\"2\"\n}\n";
    EXPECT_EQ(std::string(message.begin() + 24, message.begin() + 24 + json.size()), json);
    for (size_t i = 24 + json.size(); i < message.size(); ++i)
        ASSERT_EQ(message[i], 0) << i;

    // A text that cannot fit is refused, not cut.
    std::vector<uint8_t> untouched{1, 2, 3};
    // The key alone would fit in 1536 bytes, but the JSON around it and the one-letter ID add 53,
    // making 1553.
    EXPECT_EQ(BuildHandshake("R", std::string(1500, 'k'), untouched), 343);
    EXPECT_EQ(untouched, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(RemoteOPWireTest, HandshakeAnswers) {
    struct Case {
        std::vector<uint8_t> bytes;
        HandshakeVerdict verdict;
    };
    // Bytes 2 and 3 stay 0xEE, so this answer is accepted although its length field does not match
    // its 1700 bytes, and the filler after the result byte is ignored.
    std::vector<uint8_t> longAnswer(1700, 0xEE);
    longAnswer[0] = 0;
    longAnswer[1] = 40;
    longAnswer[4] = 0;
    const std::vector<Case> cases = {
        {{0, 40, 0, 1}, HandshakeVerdict::kMalformed},  // the result byte is missing
        {{0, 40, 0, 1, 0}, HandshakeVerdict::kAccepted},
        {{0, 40, 0, 1, 1}, HandshakeVerdict::kRefused},
        {{0, 41, 0, 1, 0}, HandshakeVerdict::kMalformed},
        {{}, HandshakeVerdict::kMalformed},
        {longAnswer, HandshakeVerdict::kAccepted},
    };
    for (const auto& c : cases) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size() + 1]);
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        EXPECT_EQ(ReadHandshakeAnswer(exact.get(), c.bytes.size()).verdict, c.verdict)
            << c.bytes.size();
    }
}

TEST(RemoteOPWireTest, PingAndItsAnswer) {
    const auto ping = BuildPing(0x11223344, 0x55);
    ASSERT_EQ(ping.size(), 64u);
    std::vector<uint8_t> expected(64, 0);
    // Byte 2 is 1, the first argument sits little-endian at offset 4 and the second at offset 12;
    // everything else must be zero.
    expected[2] = 1;
    expected[4] = 0x44, expected[5] = 0x33, expected[6] = 0x22, expected[7] = 0x11;
    expected[12] = 0x55;
    EXPECT_EQ(ping, expected);

    uint32_t tick = 0;
    // The tick ends at offset 7, so anything shorter than 8 bytes must be refused.
    for (size_t n = 1; n < 8; ++n)
        EXPECT_FALSE(ReadPingAnswer(expected.data(), n, &tick)) << n;
    EXPECT_TRUE(ReadPingAnswer(expected.data(), 8, &tick));
    EXPECT_EQ(tick, 0x11223344u);
    // Only byte 2 changes, so the refusal of this full-length answer must come from that byte.
    expected[2] = 2;
    EXPECT_FALSE(ReadPingAnswer(expected.data(), 64, &tick));
}

TEST(RemoteOPWireTest, ReassemblyFrameByFrame) {
    RecordAssembler assembler;
    EXPECT_EQ(assembler.Feed(nullptr, 0), RecordAssembler::Status::kIdle);

    // Both lengths 0: an empty record at once.
    auto header = BuildRecordHeader(0, 0);
    ASSERT_EQ(assembler.Feed(header.data(), header.size()), RecordAssembler::Status::kComplete);
    auto empty = assembler.Take();
    ASSERT_TRUE(empty);
    // Even an empty part holds one NUL after its bytes.
    EXPECT_EQ(empty->json, std::vector<uint8_t>{0});
    EXPECT_EQ(empty->data, std::vector<uint8_t>{0});

    // The JSON tail and the data head in one frame; extra bytes dropped.
    header = BuildRecordHeader(5, 4);
    // Five JSON and four data bytes are due. The next frame brings 4 of the JSON, the one after
    // brings the last JSON byte and 3 of the data, and the final frame needs only its A, so XYZ is
    // dropped.
    ASSERT_EQ(assembler.Feed(header.data(), header.size()), RecordAssembler::Status::kPartial);
    auto first = Bytes("{\"a\"");
    ASSERT_EQ(assembler.Feed(first.data(), first.size()), RecordAssembler::Status::kPartial);
    auto mixed = Bytes("}DAT");
    ASSERT_EQ(assembler.Feed(mixed.data(), mixed.size()), RecordAssembler::Status::kPartial);
    auto last = Bytes("AXYZ");
    ASSERT_EQ(assembler.Feed(last.data(), last.size()), RecordAssembler::Status::kComplete);
    auto record = assembler.Take();
    ASSERT_TRUE(record);
    EXPECT_STREQ(reinterpret_cast<const char*>(record->json.data()), "{\"a\"}");
    // The stored data carries the extra NUL, while dataLength counts only the 4 bytes received.
    EXPECT_EQ(record->data, Bytes(std::string("DATA") + '\0'));
    EXPECT_EQ(record->dataLength, 4u);

    // Header and first bytes in one frame.
    auto whole = BuildRecordHeader(2, 0);
    // Appending the body to the 8-byte header makes a 10-byte frame that completes at once, on the
    // same assembler after the earlier record was taken.
    whole.push_back('{');
    whole.push_back('}');
    ASSERT_EQ(assembler.Feed(whole.data(), whole.size()), RecordAssembler::Status::kComplete);
}

TEST(RemoteOPWireTest, HostileRecordHeaders) {
    struct Case {
        std::vector<uint8_t> frame;
        const char* error;
    };
    // Each frame breaks one rule: one byte short of 8, one byte over the JSON cap, then a data
    // length over its cap with a valid JSON length.
    const std::vector<Case> cases = {
        {{1, 0, 0, 0, 0, 0, 0}, "record header frame of 7 bytes"},
        {BuildRecordHeader(64 * 1024 + 1, 0), "jsonLength 65537 above 65536"},
        {BuildRecordHeader(0, 0xFFFFFFFFu), "dataLength 4294967295 above 16842752"},
    };
    for (const auto& c : cases) {
        RecordAssembler assembler;
        EXPECT_EQ(assembler.Feed(c.frame.data(), c.frame.size()),
                  RecordAssembler::Status::kProtocolError);
        EXPECT_EQ(assembler.Error(), c.error);
        // Nothing of the refused header is kept: an empty frame finds no
        // record in progress.
        EXPECT_EQ(assembler.Feed(nullptr, 0), RecordAssembler::Status::kIdle);
    }
    // At the caps exactly the record is taken.
    RecordAssembler assembler;
    // Partial means the header was accepted and the body is still awaited; no body is fed here.
    auto header = BuildRecordHeader(64 * 1024, 16 * 1024 * 1024 + 64 * 1024);
    EXPECT_EQ(assembler.Feed(header.data(), header.size()), RecordAssembler::Status::kPartial);
}

}  // namespace
