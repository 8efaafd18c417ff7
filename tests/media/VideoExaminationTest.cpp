// The H.264 parameter-set examination: the sizes it derives, the buffers it
// leaves alone, and damaged sets it must reject quickly without reading past
// the buffer.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "media/VideoDecoder.h"

namespace {

// The CPU time the calling thread has used so far.
std::chrono::nanoseconds ThreadCpuTime() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class ExamOnly : public VideoDecoder {
public:
    int32_t Decode(const uint8_t*, int32_t, DecodeStatus&, std::shared_ptr<ST_VIDEO_DECODED_PACKAGE>*) override {
        return -1;
    }
    int32_t Decode(const uint8_t*, int32_t, DecodeStatus&, SharedAVFrame&, bool, int64_t) override { return -1; }
    bool IsReady() override { return true; }
};

// Writes an Exp-Golomb bit string, most significant bit first.
struct Bits {
    std::vector<uint8_t> bytes;
    size_t bit = 0;
    void Put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (bit % 8 == 0)
                bytes.push_back(0);
            if ((v >> i) & 1)
                bytes.back() |= uint8_t(0x80 >> (bit % 8));
            ++bit;
        }
    }
    void UE(uint64_t v) {
        const uint64_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1)
            ++len;
        Put(0, len);
        for (int i = len; i >= 0; --i)
            Put(uint32_t((x >> i) & 1), 1);
    }
    void SE(int64_t v) { UE(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
};

struct Sps {
    int profile = 66;
    int chroma = 1;
    int pocType = 0;
    std::vector<int> pocOffsets;
    uint64_t widthMbsMinus1 = 119;
    uint64_t heightMapUnitsMinus1 = 67;
    bool frameMbsOnly = true;
    bool crop = false;
    uint64_t cropBottom = 0;
};

std::vector<uint8_t> SpsNal(const Sps& s) {
    Bits b;
    b.Put(0x67, 8);
    b.Put(uint32_t(s.profile), 8);
    b.Put(0, 8);
    b.Put(40, 8);
    b.UE(0);
    if (s.profile == 100 || s.profile == 244) {
        b.UE(uint64_t(s.chroma));
        if (s.chroma == 3)
            b.Put(0, 1);
        b.UE(0);
        b.UE(0);
        b.Put(0, 2);
    }
    b.UE(0);
    b.UE(uint64_t(s.pocType));
    if (s.pocType == 0) {
        b.UE(2);
    } else if (s.pocType == 1) {
        b.Put(0, 1);
        b.SE(-3);
        b.SE(5);
        b.UE(s.pocOffsets.size());
        for (int o : s.pocOffsets)
            b.SE(o);
    }
    b.UE(1);
    b.Put(0, 1);
    b.UE(s.widthMbsMinus1);
    b.UE(s.heightMapUnitsMinus1);
    b.Put(s.frameMbsOnly, 1);
    if (!s.frameMbsOnly)
        b.Put(0, 1);
    b.Put(1, 1);
    b.Put(s.crop, 1);
    if (s.crop) {
        b.UE(0);
        b.UE(0);
        b.UE(0);
        b.UE(s.cropBottom);
    }
    b.Put(0, 1);  // vui_parameters_present_flag
    b.Put(1, 1);  // stop bit
    return b.bytes;
}

std::vector<uint8_t> Unit(std::vector<std::vector<uint8_t>> nals) {
    std::vector<uint8_t> out;
    bool first = true;
    for (auto& n : nals) {
        if (first)
            out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
        first = false;
    }
    return out;
}

const std::vector<uint8_t> kAud = {0x09, 0xF0};
const std::vector<uint8_t> kPps = {0x68, 0xCE, 0x38, 0x80};
const std::vector<uint8_t> kSlice = {0x65, 0x88, 0x84, 0x00, 0x33};

struct Result {
    int32_t size[2] = {-7, -7};
    bool changed = true;
};

Result Examine(VideoDecoder& d, const std::vector<uint8_t>& unit) {
    Result r;
    // An exact-size heap copy, so a read past the end shows under ASan.
    std::vector<uint8_t> copy(unit);
    copy.shrink_to_fit();
    d.ExamineVideoData(copy.data(), uint32_t(copy.size()), r.size, r.changed);
    return r;
}

}  // namespace

TEST(VideoExamination, DerivesTheCroppedPictureSize) {
    Sps p420;
    p420.crop = true;
    p420.cropBottom = 4;
    Sps p444 = p420;
    p444.profile = 244;
    p444.chroma = 3;
    p444.cropBottom = 8;
    Sps interlaced;
    interlaced.frameMbsOnly = false;
    interlaced.heightMapUnitsMinus1 = 33;
    Sps poc1;
    poc1.pocType = 1;
    poc1.pocOffsets = {1, -2, 3};
    poc1.widthMbsMinus1 = 39;
    poc1.heightMapUnitsMinus1 = 22;
    struct Case {
        const char* name;
        std::vector<uint8_t> unit;
        int32_t w, h;
    };
    const std::vector<Case> cases = {
        {"1080p 4:2:0, bottom crop 4", Unit({SpsNal(p420), kPps, kSlice}), 1920, 1080},
        {"1080p 4:4:4, bottom crop 8", Unit({SpsNal(p444), kPps, kSlice}), 1920, 1080},
        {"interlaced, 34 map units", Unit({SpsNal(interlaced)}), 1920, 1088},
        {"poc type 1 with three offsets", Unit({SpsNal(poc1)}), 640, 368},
        {"delimiter then parameter set", Unit({kAud, SpsNal(p420), kPps, kSlice}), 1920, 1080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExamOnly d;
        const auto r = Examine(d, c.unit);
        EXPECT_TRUE(r.changed);
        EXPECT_EQ(r.size[0], c.w);
        EXPECT_EQ(r.size[1], c.h);
    }
}

TEST(VideoExamination, BuffersWithoutAParameterSetAreLeftAlone) {
    struct Case {
        const char* name;
        std::vector<uint8_t> unit;
        bool changed;  // the caller's true survives only when untouched
    };
    const auto fourByte = Unit({SpsNal(Sps())});
    const std::vector<uint8_t> threeByte(fourByte.begin() + 1, fourByte.end());
    const std::vector<Case> cases = {
        {"picture parameter set only", Unit({kPps}), false},
        {"picture parameter set then slice", Unit({kPps, kSlice}), true},
        {"slices only", Unit({kSlice, kSlice}), true},
        {"three-byte start code", threeByte, true},
        {"four bytes", {0, 0, 0, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExamOnly d;
        const auto r = Examine(d, c.unit);
        EXPECT_EQ(r.changed, c.changed);
        EXPECT_EQ(r.size[0], -7);
        EXPECT_EQ(r.size[1], -7);
    }
}

TEST(VideoExamination, NineByteBufferReadsItsFirstUnitAndFirstSetAlwaysCounts) {
    // Nine bytes: the scan has no room and the first unit is read; too
    // short for a size, so it is rejected as damaged.
    ExamOnly d;
    auto r = Examine(d, {0, 0, 0, 1, 0x09, 0, 0, 1, 0x67});
    EXPECT_FALSE(r.changed);

    ST_VIDEO_PARAM param;
    param.width = 1920;
    param.height = 1080;
    ExamOnly sized;
    sized.Init(param);
    Sps s;
    s.crop = true;
    s.cropBottom = 4;
    const auto unit = Unit({SpsNal(s)});
    EXPECT_TRUE(Examine(sized, unit).changed);   // first one counts
    EXPECT_FALSE(Examine(sized, unit).changed);  // equal size after that
}

TEST(VideoExamination, DamagedSetsAreRejectedQuickly) {
    Sps hugeCycle;
    hugeCycle.pocType = 1;
    Sps wide;
    wide.widthMbsMinus1 = 62500;  // a million pixels wide
    std::vector<uint8_t> manyOffsets = SpsNal(hugeCycle);
    {
        // Rebuild with an announced cycle of 2^31 and no data behind it.
        Bits b;
        b.Put(0x67, 8);
        b.Put(66, 8);
        b.Put(0, 8);
        b.Put(40, 8);
        b.UE(0);
        b.UE(0);
        b.UE(1);
        b.Put(0, 1);
        b.SE(1);
        b.SE(1);
        b.UE(uint64_t(1) << 31);
        manyOffsets = b.bytes;
    }
    std::vector<uint8_t> zeros = {0x67, 66, 0, 40, 0, 0, 0, 0, 0x01};  // 32+ leading zeros
    struct Case {
        const char* name;
        std::vector<uint8_t> unit;
    };
    const std::vector<Case> cases = {
        {"32 leading zeros", Unit({zeros})},
        {"2^31 offsets announced", Unit({manyOffsets})},
        {"header with two bytes after it", Unit({{0x67, 66, 0}})},
        {"a million pixels wide", Unit({SpsNal(wide)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExamOnly d;
        const auto t0 = ThreadCpuTime();
        const auto r = Examine(d, c.unit);
        const auto used = ThreadCpuTime() - t0;
        EXPECT_FALSE(r.changed);
        EXPECT_EQ(r.size[0], -7);
        // A reader that walked what the header announces (2^31 entries,
        // 2^32 bits) would compute for many seconds. The bound is on the
        // thread's own CPU time, which a loaded machine does not stretch;
        // it catches that walk, not a speed figure.
        EXPECT_LT(used, std::chrono::seconds(1));
    }
}

TEST(VideoExamination, ExpGolombReadersFollowTheCodeTable) {
    // Code numbers 0..8: 1, 010, 011, 00100, 00101, 00110, 00111, 0001000, 0001001.
    Bits b;
    for (uint64_t v = 0; v <= 8; ++v)
        b.UE(v);
    uint32_t pos = 0;
    for (int32_t v = 0; v <= 8; ++v)
        EXPECT_EQ(VideoDecoder::ReadUE(b.bytes.data(), uint32_t(b.bytes.size()), pos), v);
    EXPECT_EQ(pos, 1u + 3 + 3 + 5 + 5 + 5 + 5 + 7 + 7);
    // se(v): k = 1, 2, 3, 4 -> 1, -1, 2, -2.
    Bits s;
    for (uint64_t k = 1; k <= 4; ++k)
        s.UE(k);
    pos = 0;
    for (int32_t v : {1, -1, 2, -2})
        EXPECT_EQ(VideoDecoder::ReadSE(s.bytes.data(), uint32_t(s.bytes.size()), pos), v);
    // At or past the end: 0 and one bit on; the end stops a run of zeros.
    const uint8_t one = 0x00;
    pos = 8;
    EXPECT_EQ(VideoDecoder::ReadUE(&one, 1, pos), 0);
    EXPECT_EQ(pos, 9u);
    pos = 5;  // three zeros, then the end
    EXPECT_EQ(VideoDecoder::ReadUE(&one, 1, pos), 7);
    // More than 31 leading zeros is a damaged code.
    const uint8_t z[5] = {0, 0, 0, 0, 0x80};
    pos = 0;
    EXPECT_EQ(VideoDecoder::ReadUE(z, 5, pos), -1);
}
