// Message framing of a QUIC stream, fed in awkward pieces.
#include <gtest/gtest.h>
#include <malloc.h>

#include "P2PTestSupport.h"
#include "p2p/StreamBuffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(const std::string& body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    Bytes out = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Bytes the allocator has handed out and not taken back, heap and mapped
// blocks alike (a body of 1 MiB would be a mapped block).
size_t BytesInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

class StreamBufferTest : public p2ptest::P2PTest {};

TEST_F(StreamBufferTest, SameMessagesWhateverThePieceSize) {
    Bytes stream;
    for (const char* body : {"a", "hello", "third message"}) {
        const Bytes f = Frame(body);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(5), stream.size()}) {
        SCOPED_TRACE(piece);
        StreamBuffer buffer;
        std::vector<std::string> got;
        for (size_t pos = 0; pos < stream.size(); pos += piece) {
            const size_t n = std::min(piece, stream.size() - pos);
            ASSERT_TRUE(buffer.Feed(stream.data() + pos, n, [&](const uint8_t* d, uint32_t len) {
                got.emplace_back(reinterpret_cast<const char*>(d), len);
            }));
        }
        EXPECT_EQ(got, (std::vector<std::string>{"a", "hello", "third message"}));
    }
}

TEST_F(StreamBufferTest, ZeroAndOversizedLengthsAreFramingErrorsWithoutAllocation) {
    const std::vector<Bytes> cases = {
        {0, 0, 0, 0, 'x'},
        {0x01, 0x00, 0x10, 0x00},  // 1 MiB + 1
        {0xFF, 0xFF, 0xFF, 0xFF},
    };
    for (const Bytes& c : cases) {
        StreamBuffer buffer;
        int delivered = 0;
        const size_t before = BytesInUse();
        EXPECT_FALSE(
            buffer.Feed(c.data(), c.size(), [&](const uint8_t*, uint32_t) { delivered++; }));
        // The buffer is still alive: a body reserved for the announced
        // length would show here.
        EXPECT_LT(BytesInUse(), before + 64 * 1024);
        EXPECT_EQ(delivered, 0);
    }
    // Exactly 1 MiB is still a message.
    StreamBuffer buffer;
    const Bytes prefix = {0x00, 0x00, 0x10, 0x00};
    EXPECT_TRUE(buffer.Feed(prefix.data(), prefix.size(), [](const uint8_t*, uint32_t) {}));
}

}  // namespace
