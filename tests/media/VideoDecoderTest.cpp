// The H.264 decoder over the FFmpeg libraries opened at run time: pictures
// equal to ffmpeg's own decode, the 4:4:4 conversion, decode results, and
// the choice of path on library generations stood in by the fakes. Tests
// that open a particular libavcodec need a process of their own, which CTest
// gives every test case; run alone in one process they skip.
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "MediaTestSupport.h"
#include "ProcessSample.h"
#include "TestSupport.h"
#include "VideoTestSupport.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "media/MediaLibraries.h"
#include "media/AvcodecLoader.h"
#include "media/VideoDecoderFfmpeg.h"

using mediatest::LogCapture;
using videotest::AccessUnit;
using videotest::HashFrame;
using videotest::LoadClip;
using videotest::ReferenceHashes;

namespace {

class VideoDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetAppDir(dir_.path());
        ReleaseUserSettings();
    }
    void TearDown() override {
        SetMediaLibraryFallbackNames("libavcodec.so", {});
    }
    // Points the libavcodec loader at one file only; false (and the test
    // should skip) when this process already opened another one.
    bool UseOnlyAvcodec(const std::string& path) {
        if (videotest::SystemLibavcodecLoaded())
            return false;
        SetMediaLibraryFallbackNames("libavcodec.so", {path});
        return true;
    }
    static std::string FakeDir() {
#ifdef TEAMLINE_FAKE_AVCODEC_DIR
        return TEAMLINE_FAKE_AVCODEC_DIR;
#else
        return {};
#endif
    }
    template <typename Fn>
    static Fn FakeFunction(const char* name) {
        auto loader = GetAvcodecLoader().lock();
        return loader ? reinterpret_cast<Fn>(dlsym(loader->Handle(), name)) : nullptr;
    }

    testsupport::TempDir dir_;
    LogCapture log_;
};

// Decodes every access unit; the hashes of the frames handed out, in order.
std::vector<std::string> DecodeAll(VideoDecoderFfmpeg& decoder, const std::vector<AccessUnit>& units, bool yuv444,
                                   std::vector<SharedAVFrame>* frames = nullptr) {
    std::vector<std::string> hashes;
    for (const auto& unit : units) {
        VideoDecoder::DecodeStatus status;
        SharedAVFrame frame;
        const int32_t r = decoder.Decode(unit.data(), int32_t(unit.size()), status, frame, yuv444);
        EXPECT_EQ(r, VideoDecoder::kDecoded) << "access unit " << hashes.size();
        if (r != VideoDecoder::kDecoded)
            continue;
        hashes.push_back(HashFrame(frame.get()));
        if (frames)
            frames->push_back(frame);
    }
    return hashes;
}

bool SwscaleLoaded() {
    for (const char* name : {"libswscale.so.6", "libswscale.so.7", "libswscale.so.8", "libswscale.so"}) {
        if (void* h = dlopen(name, RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(h);
            return true;
        }
    }
    return false;
}

}  // namespace

TEST_F(VideoDecoderTest, FramesEqualFfmpegsDecodeWithoutCopyingPlainYuv) {
    struct Case {
        const char* clip;
        bool yuv444;
        int format;
    } cases[] = {
        {"yuv420_640x360", false, AV_PIX_FMT_YUV420P},
        {"yuv444_640x360", false, AV_PIX_FMT_YUV444P},
        {"yuv444_640x360", true, AV_PIX_FMT_YUV444P},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + (c.yuv444 ? " with the 4:4:4 switch" : ""));
        VideoDecoderFfmpeg decoder;
        ASSERT_TRUE(decoder.Init(ST_VIDEO_PARAM{640, 360, 0, 1, 24, 1, 0}));
        std::vector<SharedAVFrame> frames;
        EXPECT_EQ(DecodeAll(decoder, LoadClip(c.clip), c.yuv444, &frames), ReferenceHashes(c.clip));
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0]->format, c.format);
        // Planar YUV goes out as the decoder made it: no picture is copied.
        EXPECT_EQ(decoder.PictureCopies(), 0u);
    }
    // Whether libswscale is mapped says nothing here: choosing one FFmpeg
    // release probes all three libraries. No picture copy is the proof that
    // no conversion ran.
}

// Frames handed out are the decoder's pictures by reference, and stay valid
// and unchanged after the decoder went on and was destroyed.
TEST_F(VideoDecoderTest, HandedOutFramesShareTheDecodersPictureAndOutliveIt) {
    const auto units = LoadClip("yuv420_640x360");
    const auto reference = ReferenceHashes("yuv420_640x360");
    std::vector<SharedAVFrame> frames;
    {
        VideoDecoderFfmpeg decoder;
        ASSERT_TRUE(decoder.Init(ST_VIDEO_PARAM{640, 360, 0, 1, 24, 1, 0}));
        DecodeAll(decoder, units, false, &frames);
    }
    ASSERT_EQ(frames.size(), reference.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_NE(frames[i]->buf[0], nullptr) << "reference-counted picture";
        EXPECT_EQ(HashFrame(frames[i].get()), reference[i]) << "frame " << i;
    }
}

TEST_F(VideoDecoderTest, RgbFramesConvertToYuv444CloseToFfmpegsScaler) {
    const auto units = LoadClip("rgb_640x360");
    const size_t refCount = ReferenceHashes("rgb_640x360").size();
    std::ifstream raw(videotest::ClipDir() + "/rgb_640x360.yuv444p", std::ios::binary);
    std::vector<uint8_t> reference((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    const size_t frameBytes = 640 * 360 * 3;
    ASSERT_EQ(reference.size(), refCount * frameBytes);

    for (bool yuv444 : {false, true}) {
        SCOPED_TRACE(yuv444 ? "with the 4:4:4 switch" : "without the switch");
        VideoDecoderFfmpeg decoder;
        ASSERT_TRUE(decoder.Init(ST_VIDEO_PARAM{640, 360, 0, 1, 24, 1, 0}));
        std::vector<SharedAVFrame> frames;
        DecodeAll(decoder, units, yuv444, &frames);
        ASSERT_EQ(frames.size(), refCount);
        EXPECT_TRUE(SwscaleLoaded());
        int worst = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const AVFrame* f = frames[i].get();
            ASSERT_EQ(f->format, AV_PIX_FMT_YUV444P);
            ASSERT_EQ(f->width, 640);
            ASSERT_EQ(f->height, 360);
            // The scaler made limited-range BT.601 out of RGB: the window
            // reads that from the tags, not from the RGB source's.
            EXPECT_EQ(f->color_range, AVCOL_RANGE_MPEG);
            EXPECT_EQ(f->colorspace, AVCOL_SPC_SMPTE170M);
            const uint8_t* ref = reference.data() + i * frameBytes;
            for (int p = 0; p < 3; ++p)
                for (int y = 0; y < 360; ++y)
                    for (int x = 0; x < 640; ++x)
                        worst = std::max(worst, std::abs(int(f->data[p][size_t(y) * f->linesize[p] + x]) -
                                                         int(ref[(size_t(p) * 360 + y) * 640 + x])));
        }
        EXPECT_LE(worst, 2);
        // One copy per frame, the conversion; frames still held by the
        // window (here: all of them) are never written over.
        EXPECT_EQ(decoder.PictureCopies(), frames.size());
    }
}

// A window that lets each frame go before the next: the conversion writes
// its few targets again instead of allocating a picture per frame, and
// every frame is still right when it is looked at.
TEST_F(VideoDecoderTest, ConversionReusesTargetsTheWindowLetGo) {
    const auto units = LoadClip("rgb_640x360");
    std::ifstream raw(videotest::ClipDir() + "/rgb_640x360.yuv444p", std::ios::binary);
    std::vector<uint8_t> reference((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    const size_t frameBytes = 640 * 360 * 3;
    VideoDecoderFfmpeg decoder;
    ASSERT_TRUE(decoder.Init(ST_VIDEO_PARAM{640, 360, 0, 1, 24, 1, 0}));
    std::set<const uint8_t*> planes;
    SharedAVFrame shown;  // the window keeps the frame it shows
    size_t n = 0;
    for (const auto& unit : units) {
        VideoDecoder::DecodeStatus status;
        SharedAVFrame frame;
        ASSERT_EQ(decoder.Decode(unit.data(), int32_t(unit.size()), status, frame, false), VideoDecoder::kDecoded);
        planes.insert(frame->data[0]);
        int worst = 0;
        const uint8_t* ref = reference.data() + n * frameBytes;
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < 360; ++y)
                for (int x = 0; x < 640; ++x)
                    worst = std::max(worst, std::abs(int(frame->data[p][size_t(y) * frame->linesize[p] + x]) -
                                                     int(ref[(size_t(p) * 360 + y) * 640 + x])));
        ASSERT_LE(worst, 2) << "frame " << n;
        shown = frame;
        ++n;
    }
    EXPECT_LE(planes.size(), 3u);
}

TEST_F(VideoDecoderTest, DecodeResults) {
    const auto units = LoadClip("yuv420_640x360");
    VideoDecoderFfmpeg decoder;
    ASSERT_TRUE(decoder.Init(ST_VIDEO_PARAM{640, 360, 0, 1, 24, 1, 0}));
    VideoDecoder::DecodeStatus status;
    SharedAVFrame frame;
    EXPECT_EQ(decoder.Decode(nullptr, 100, status, frame, false), VideoDecoder::kBadArguments);
    EXPECT_EQ(decoder.Decode(units[0].data(), 0, status, frame, false), VideoDecoder::kBadArguments);
    EXPECT_EQ(decoder.Decode(units[0].data(), -5, status, frame, false), VideoDecoder::kBadArguments);
    EXPECT_FALSE(frame);

    // Damage after a good start: what the library rejects reports 3 or -2
    // (or -1 while it waits for more); the next key frame decodes again.
    DecodeAll(decoder, std::vector<AccessUnit>(units.begin(), units.begin() + 5), false);
    std::mt19937 rng(29);
    for (int round = 0; round < 8; ++round) {
        std::vector<uint8_t> junk(2000);
        for (auto& b : junk)
            b = uint8_t(rng());
        if (round % 2)  // a plausible slice header in front of the noise
            junk[0] = 0, junk[1] = 0, junk[2] = 0, junk[3] = 1, junk[4] = 0x65;
        VideoDecoder::DecodeStatus st;
        SharedAVFrame out;
        const int32_t r = decoder.Decode(junk.data(), int32_t(junk.size()), st, out, false);
        EXPECT_TRUE(r == VideoDecoder::kInvalidData || r == VideoDecoder::kDecodeError ||
                    r == VideoDecoder::kDecoded || r == VideoDecoder::kBadArguments)
            << r;
        if (r == VideoDecoder::kInvalidData) {
            EXPECT_EQ(st.gotPicture, 0);
        }
    }
    VideoDecoder::DecodeStatus st;
    EXPECT_EQ(decoder.Decode(units[30].data(), int32_t(units[30].size()), st, frame, false), VideoDecoder::kDecoded);
    ASSERT_TRUE(frame);
    EXPECT_EQ(HashFrame(frame.get()), ReferenceHashes("yuv420_640x360")[30]);
}

TEST_F(VideoDecoderTest, RandomBytesAloneAreRejectedAsInvalidOrFailed) {
    VideoDecoderFfmpeg decoder;
    ASSERT_TRUE(decoder.Init(ST_VIDEO_PARAM{-1, -1, 0, 1, 24, 1, 0}));
    std::mt19937 rng(7);
    int rejected = 0;
    for (int round = 0; round < 20; ++round) {
        std::vector<uint8_t> junk(500);
        for (auto& b : junk)
            b = uint8_t(rng());
        VideoDecoder::DecodeStatus st;
        SharedAVFrame out;
        const int32_t r = decoder.Decode(junk.data(), int32_t(junk.size()), st, out, false);
        EXPECT_FALSE(out);
        EXPECT_NE(r, VideoDecoder::kDecoded);
        rejected += r == VideoDecoder::kInvalidData || r == VideoDecoder::kDecodeError;
    }
    EXPECT_GT(rejected, 0);
    EXPECT_TRUE(log_.Contains("avcodec_decode_video2 fail (500) (0x%08X)("));
}

// The picture size is the stream's word: a stream declaring more than any
// H.264 level allows gets no frame allocated (a few bytes of it would take
// 53 MB a picture, more with the frames the threads hold), and the decoder
// takes the next stream that fits.
TEST_F(VideoDecoderTest, AStreamDeclaringAPictureBeyondTheBoundGetsNoFrame) {
    const auto big = LoadClip("yuv420_8208x4352");
    ASSERT_FALSE(big.empty());
    VideoDecoderFfmpeg decoder;
    ASSERT_TRUE(decoder.Init(ST_VIDEO_PARAM{-1, -1, 0, 1, 24, 1, 0}));
    ASSERT_TRUE(testsupport::ResetPeakResident());
    const int64_t before = testsupport::SampleProcess().residentKiB;
    for (int round = 0; round < 3; ++round) {
        for (const auto& unit : big) {
            VideoDecoder::DecodeStatus status;
            SharedAVFrame frame;
            EXPECT_NE(decoder.Decode(unit.data(), int32_t(unit.size()), status, frame, false),
                      VideoDecoder::kDecoded);
            EXPECT_FALSE(frame);
        }
    }
    if (testsupport::ResidentIsTheCodesOwn()) {
        EXPECT_LT(testsupport::SampleProcess().peakResidentKiB - before, 32 * 1024);
    }
    const auto units = LoadClip("yuv420_640x360");
    const auto reference = ReferenceHashes("yuv420_640x360");
    const auto hashes = DecodeAll(decoder, std::vector<AccessUnit>(units.begin(), units.begin() + 5), false);
    EXPECT_EQ(hashes, std::vector<std::string>(reference.begin(), reference.begin() + 5));
}

TEST_F(VideoDecoderTest, PackageVariantCopiesThePictureIntoPlainPlanes) {
    const auto units = LoadClip("yuv420_640x360");
    VideoDecoderFfmpeg decoder;
    ASSERT_TRUE(decoder.Init(ST_VIDEO_PARAM{640, 360, 0, 1, 24, 1, 0}));
    VideoDecoder::DecodeStatus status;
    std::shared_ptr<ST_VIDEO_DECODED_PACKAGE> package;
    ASSERT_EQ(decoder.Decode(units[0].data(), int32_t(units[0].size()), status, &package), VideoDecoder::kDecoded);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->width, 640);
    EXPECT_EQ(package->height, 360);
    EXPECT_EQ(package->yStride, 640);
    EXPECT_EQ(package->uStride, 320);
    // The same bytes framemd5 hashed, in the package's planes.
    AVFrame view{};
    view.format = AV_PIX_FMT_YUV420P;
    view.width = 640;
    view.height = 360;
    view.data[0] = package->y;
    view.data[1] = package->u;
    view.data[2] = package->v;
    view.linesize[0] = package->yStride;
    view.linesize[1] = package->uStride;
    view.linesize[2] = package->vStride;
    EXPECT_EQ(HashFrame(&view), ReferenceHashes("yuv420_640x360")[0]);
}

TEST_F(VideoDecoderTest, SystemLibraryBindsItsGenerationsPath) {
    if (videotest::SystemLibavcodecLoaded())
        GTEST_SKIP() << "libavcodec already open in this process; run under CTest";
    VideoDecoderFfmpeg decoder;
    ASSERT_TRUE(decoder.Init(ST_VIDEO_PARAM{640, 360, 0, 1, 24, 1, 0}));
    auto loader = GetAvcodecLoader().lock();
    ASSERT_TRUE(loader);
    const int major = loader->Major();
    EXPECT_TRUE(log_.Contains("libavcodec " + std::to_string(major) + "."));
    EXPECT_TRUE(log_.Contains(" loaded"));
    if (major == 59) {
        // FFmpeg 5.1: both legacy entry points are gone, send/receive stays.
        EXPECT_TRUE(log_.Contains("avcodec_register_all deprecated"));
        EXPECT_TRUE(log_.Contains("avcodec_decode_video2 deprecated"));
        EXPECT_NE(loader->avcodec_send_packet, nullptr);
        EXPECT_FALSE(log_.Contains("FFmpeg 6.1+ detected"));
    }
    EXPECT_TRUE(log_.Contains("VideoDecoderFfmpeg init success"));
}

TEST_F(VideoDecoderTest, NothingLoadableFailsCleanlyAndTheNextInitTriesAgain) {
    if (!UseOnlyAvcodec(dir_ / "absent/libavcodec.so"))
        GTEST_SKIP() << "libavcodec already open in this process; run under CTest";
    {
        VideoDecoderFfmpeg decoder;
        EXPECT_FALSE(decoder.Init(ST_VIDEO_PARAM{640, 360, 0, 1, 24, 1, 0}));
        EXPECT_TRUE(log_.Contains("absent/libavcodec.so"));  // the loader's own text
        // A decoder without codec state answers, and touches nothing.
        const auto units = LoadClip("yuv420_640x360");
        VideoDecoder::DecodeStatus status;
        SharedAVFrame frame;
        EXPECT_EQ(decoder.Decode(units[0].data(), int32_t(units[0].size()), status, frame, false),
                  VideoDecoder::kBadArguments);
        EXPECT_FALSE(frame);
    }
    SetMediaLibraryFallbackNames("libavcodec.so", {});
    VideoDecoderFfmpeg decoder;
    EXPECT_TRUE(decoder.Init(ST_VIDEO_PARAM{640, 360, 0, 1, 24, 1, 0}));
}

TEST_F(VideoDecoderTest, FakeWithoutEitherDecodePathFailsNamingTheSymbol) {
    if (!UseOnlyAvcodec(FakeDir() + "/none/libavcodec.so"))
        GTEST_SKIP() << "libavcodec already open in this process; run under CTest";
    VideoDecoderFfmpeg decoder;
    EXPECT_FALSE(decoder.Init(ST_VIDEO_PARAM{640, 360, 0, 1, 24, 1, 0}));
    EXPECT_TRUE(log_.Contains("missing FFmpeg symbol avcodec_decode_video2"));
    uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    VideoDecoder::DecodeStatus status;
    SharedAVFrame frame;
    EXPECT_EQ(decoder.Decode(unit, sizeof unit, status, frame, false), VideoDecoder::kBadArguments);
}

TEST_F(VideoDecoderTest, LegacyOnlyFakeDecodesThroughDecodeVideo2OnACallerPacket) {
    if (!UseOnlyAvcodec(FakeDir() + "/legacy/libavcodec.so"))
        GTEST_SKIP() << "libavcodec already open in this process; run under CTest";
    VideoDecoderFfmpeg decoder;
    ASSERT_TRUE(decoder.Init(ST_VIDEO_PARAM{640, 360, 0, 1, 24, 1, 0}));
    auto unrefCalls = FakeFunction<int (*)()>("fake_avcodec_unref_calls");
    auto decodeCalls = FakeFunction<int (*)()>("fake_avcodec_decode_calls");
    auto openOptions = FakeFunction<int (*)()>("fake_avcodec_open_options");
    auto optionText = FakeFunction<const char* (*)()>("fake_avcodec_open_option_text");
    ASSERT_TRUE(unrefCalls && decodeCalls && openOptions && optionText);
    // The packet came from av_mallocz and was reset by av_packet_unref.
    EXPECT_EQ(unrefCalls(), 1);
    // Version 58: the thread options are passed, by name, and the bound of
    // the picture size.
    EXPECT_EQ(openOptions(), 1);
    EXPECT_STREQ(optionText(), "threads=4;thread_type=frame+slice;flags=+low_delay;max_pixels=35651584;");
    uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    VideoDecoder::DecodeStatus status;
    SharedAVFrame frame;
    EXPECT_EQ(decoder.Decode(unit, sizeof unit, status, frame, false), VideoDecoder::kBadArguments);
    EXPECT_EQ(decodeCalls(), 1);
    EXPECT_EQ(status.gotPicture, 0);
    EXPECT_FALSE(frame);
}

TEST_F(VideoDecoderTest, Version61FakeKeepsTheLibrarysThreadDefaults) {
    if (!UseOnlyAvcodec(FakeDir() + "/v61/libavcodec.so"))
        GTEST_SKIP() << "libavcodec already open in this process; run under CTest";
    VideoDecoderFfmpeg decoder;
    ASSERT_TRUE(decoder.Init(ST_VIDEO_PARAM{640, 360, 0, 1, 24, 1, 0}));
    EXPECT_TRUE(log_.Contains("FFmpeg 6.1+ detected, skipping thread configuration"));
    auto optionText = FakeFunction<const char* (*)()>("fake_avcodec_open_option_text");
    auto decodeCalls = FakeFunction<int (*)()>("fake_avcodec_decode_calls");
    ASSERT_TRUE(optionText && decodeCalls);
    // No thread option; the picture size is bounded all the same.
    EXPECT_STREQ(optionText(), "max_pixels=35651584;");
    uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    VideoDecoder::DecodeStatus status;
    SharedAVFrame frame;
    // Sent, but the decoder wants more input: nothing to hand out.
    EXPECT_EQ(decoder.Decode(unit, sizeof unit, status, frame, false), VideoDecoder::kBadArguments);
    EXPECT_EQ(decodeCalls(), 1);
    EXPECT_FALSE(frame);
}

// The examination on what a real encoder writes: cropping of 4:2:0 and
// 4:4:4 pictures and a field-coded stream.
TEST_F(VideoDecoderTest, ExaminationReadsEachClipsPictureSize) {
    struct Case {
        const char* clip;
        int width, height;
    } cases[] = {
        {"yuv420_640x360", 640, 360},   {"yuv444_640x360", 640, 360},     {"rgb_640x360", 640, 360},
        {"yuv420_320x240", 320, 240},   {"yuv420_1920x1080", 1920, 1080}, {"yuv444_1920x1080", 1920, 1080},
        {"yuv420_1920x1088i", 1920, 1088},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        const auto units = LoadClip(c.clip);
        ASSERT_GT(units.size(), 30u);
        VideoDecoderFfmpeg decoder;  // examination needs no Init
        for (size_t i : {size_t(0), size_t(30)}) {
            int32_t size[2] = {-1, -1};
            bool changed = false;
            decoder.ExamineVideoData(units[i].data(), uint32_t(units[i].size()), size, changed);
            EXPECT_EQ(size[0], c.width);
            EXPECT_EQ(size[1], c.height);
            // The decoder was made for (0, 0): every set differs from it.
            EXPECT_TRUE(changed);
        }
        int32_t size[2] = {-1, -1};
        bool changed = true;
        decoder.ExamineVideoData(units[1].data(), uint32_t(units[1].size()), size, changed);
        EXPECT_TRUE(changed) << "a unit of slices leaves the caller's flag alone";
        EXPECT_EQ(size[0], -1);
    }
}
