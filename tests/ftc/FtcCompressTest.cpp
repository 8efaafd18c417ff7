// zlib block compression and decompression.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "FtcTestSupport.h"
#include "ftc/FTCDataCompressZlib.h"
#include "ftc/FTCDataUnCompressZlib.h"

using namespace ftctest;

namespace {
std::string Random(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}
size_t ZlibSize(const std::string& in) {
    uLongf n = compressBound(in.size());
    std::vector<Bytef> out(n);
    compress(out.data(), &n, reinterpret_cast<const Bytef*>(in.data()), in.size());
    return n;
}
// An input whose compressed form is exactly `extra` bytes longer than it.
std::string WithOverhead(long extra) {
    const std::string noise = Random(4000, 7);
    for (size_t zeros = 0; zeros < 400; ++zeros) {
        std::string in = std::string(zeros, '\0') + noise;
        if (static_cast<long>(ZlibSize(in)) - static_cast<long>(in.size()) == extra)
            return in;
    }
    return std::string();
}
}  // namespace

TEST(FtcCompress, RandomBlockDoesNotCompress) {
    const std::string in = Random(5 * 1024 * 1024, 1);
    for (bool largerEarlier : {false, true}) {
        SCOPED_TRACE(largerEarlier);
        LogCapture log;
        FTCDataCompressZlib z;
        if (largerEarlier) {
            const std::string big(6 * 1024 * 1024, 'a');
            std::vector<char> out(big.size());
            int len = 0;
            ASSERT_TRUE(z.CompressData(big.size(), big.data(), out.size(), out.data(), &len));
        }
        std::vector<char> out(in.size(), 'Q');
        int len = -5;
        EXPECT_FALSE(z.CompressData(in.size(), in.data(), out.size(), out.data(), &len));
        EXPECT_EQ(len, -5);
        EXPECT_EQ(out[0], 'Q');
        EXPECT_EQ(out.back(), 'Q');
        // A work buffer the block's size overflows and says so; a larger one
        // from an earlier block holds the result, which is simply too long.
        EXPECT_EQ(log.Contains("compress error, type(1) error(-5)"), !largerEarlier);
    }
}

TEST(FtcCompress, TextRoundTripAndLimits) {
    LogCapture log;
    FTCDataCompressZlib z;
    FTCDataUnCompressZlib u;
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i % 10) + " of a text file\n";
    std::vector<char> packed(text.size());
    int packedLen = 0;
    ASSERT_TRUE(z.CompressData(text.size(), text.data(), packed.size(), packed.data(), &packedLen));
    EXPECT_LT(packedLen, static_cast<int>(text.size()) / 10);

    std::vector<char> back(text.size());
    int backLen = 0;
    ASSERT_TRUE(u.UnCompressData(packedLen, packed.data(), back.size(), back.data(), &backLen));
    EXPECT_EQ(std::string(back.data(), backLen), text);

    // Too small an output: zlib's buffer error and the info line.
    int untouched = 99;
    std::vector<char> small(text.size() - 1);
    EXPECT_FALSE(u.UnCompressData(packedLen, packed.data(), small.size(), small.data(), &untouched));
    EXPECT_EQ(untouched, 99);
    EXPECT_TRUE(log.Contains("UnCompressData failed error:[-5]"));
    // Damaged data.
    EXPECT_FALSE(u.UnCompressData(4, "abcd", back.size(), back.data(), &untouched));

    // A compressed result as long as the input is taken; one byte longer is
    // refused (an earlier large block leaves room for it in the work buffer).
    for (long extra : {0L, 1L}) {
        SCOPED_TRACE(extra);
        const std::string in = WithOverhead(extra);
        ASSERT_FALSE(in.empty());
        FTCDataCompressZlib fresh;
        std::vector<char> warm(in.size() + 64);
        int warmLen = 0;
        const std::string zeros(in.size() + 64, '\0');
        ASSERT_TRUE(fresh.CompressData(zeros.size(), zeros.data(), warm.size(), warm.data(), &warmLen));
        std::vector<char> out(in.size() + 8);
        int len = 0;
        EXPECT_EQ(fresh.CompressData(in.size(), in.data(), out.size(), out.data(), &len), extra == 0);
        if (extra == 0) {
            EXPECT_EQ(len, static_cast<int>(in.size()));
        }
    }

    // Nothing never compresses, with or without a work buffer.
    FTCDataCompressZlib empty;
    int len = 0;
    char out[16];
    EXPECT_FALSE(empty.CompressData(0, "", sizeof out, out, &len));
    EXPECT_FALSE(z.CompressData(0, "", sizeof out, out, &len));

    EXPECT_TRUE(u.IsType(1));
    EXPECT_FALSE(u.IsType(0));
    EXPECT_FALSE(u.IsType(2));
}
