// H.264 decoding at 1080p60: the decoder with its conversion and the
// hand-over to the window (a reference and a queued call), against a bare
// send/receive loop over the same access units with the same options and
// libraries (and, for the RGB clip, the same conversion). Also printed:
// ffmpeg's own decode time, one thread against four, picture copies per
// frame and the resident size over a long run (measured once). The decode
// rows are medians of five rounds alternating the two paths, after one warm
// run of each.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <QCoreApplication>
#include <QProcess>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "common/Logger.h"
#include "media/MediaLibraries.h"
#include "media/AvcodecLoader.h"
#include "media/AvutilLoader.h"
#include "media/SwscaleLoader.h"
#include "media/VideoDecoderFfmpeg.h"

using Clock = std::chrono::steady_clock;
using Unit = std::vector<uint8_t>;

namespace {

// The encoder settings fix what the loops can rely on: no B-frames and zero latency let a picture
// come out for the unit just sent, four slices per picture give slice threads work to share, and
// the bitstream filter puts an access unit delimiter ahead of each picture, which Split cuts at.
bool MakeClip(const std::string& path, bool rgb, int frames) {
    QStringList args = {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=60", "-frames:v", QString::number(frames)};
    if (rgb)
        args << "-c:v" << "libx264rgb";
    else
        args << "-c:v" << "libx264" << "-pix_fmt" << "yuv420p";
    args << "-b:v" << "20M" << "-tune" << "zerolatency" << "-bf" << "0" << "-x264-params" << "slices=4"
         << "-bsf:v" << "h264_metadata=aud=insert" << "-f" << "h264" << QString::fromStdString(path);
    QProcess p;
    p.start("ffmpeg", args);
    // A timeout of -1 waits without limit; a missing ffmpeg makes the wait return false, so it
    // fails like a non-zero exit code.
    return p.waitForFinished(-1) && p.exitCode() == 0;
}

// Cuts the stream so that each unit runs from one delimiter up to the next. The low five bits of
// the byte after the start code hold the NAL type, and 9 is the delimiter: 00 00 00 01 09 matches,
// since 0x09 & 0x1F = 9.
std::vector<Unit> Split(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Unit> units;
    size_t start = 0;
    // Starting at 1 passes over the delimiter at offset 0, which would otherwise yield an empty
    // first unit; the bound keeps b[i + 4] inside the buffer.
    for (size_t i = 1; i + 4 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1 && (b[i + 4] & 0x1F) == 9) {
            units.emplace_back(b.begin() + start, b.begin() + i);
            start = i;
        }
    // No delimiter follows the last picture, so the rest of the file is its unit.
    units.emplace_back(b.begin() + start, b.end());
    return units;
}

long RssKb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, rss = 0;
    statm >> pages >> rss;
    // statm counts pages, taken here as 4 KB each: 25600 pages give 102400 KB.
    return rss * 4;
}

// The decoder's path: decode, convert when needed, hand the frame to the
// window by a queued call. Microseconds per frame.
double DecoderPath(const std::vector<Unit>& units, int repeat, QObject& window, SharedAVFrame& shown,
                   uint64_t* copies) {
    // A fresh decoder per call, set up before the clock starts, so rounds share no decoder state
    // and Init is not part of the figure.
    VideoDecoderFfmpeg decoder;
    decoder.Init(ST_VIDEO_PARAM{1920, 1080, 0, 1, 24, 1, 0});
    double us = 0;
    size_t frames = 0;
    for (int r = 0; r < repeat; ++r) {
        for (const auto& u : units) {
            const auto start = Clock::now();
            VideoDecoder::DecodeStatus status;
            SharedAVFrame frame;
            if (decoder.Decode(u.data(), int32_t(u.size()), status, frame, false) == VideoDecoder::kDecoded) {
                // The lambda holds its own reference to the picture, so it stays valid until
                // processEvents runs the call. Storing it in shown lets go of the picture before
                // it, outside the timed span.
                QMetaObject::invokeMethod(&window, [&shown, frame] { shown = frame; }, Qt::QueuedConnection);
                ++frames;
            }
            us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            QCoreApplication::processEvents();  // the window takes it; not timed
        }
    }
    if (copies)
        *copies = decoder.PictureCopies();
    // Divides by pictures decoded, not units sent; a run without pictures gives 0.
    return frames ? us / double(frames) : 0;
}

// The bare loop on the same libraries and options.
double BareLoop(const std::vector<Unit>& units, bool rgb, const char* threads) {
    auto c = GetAvcodecLoader().lock();
    auto u = GetAvutilLoader().lock();
    auto s = GetSwscaleLoader().lock();
    const AVCodec* codec = c->avcodec_find_decoder_by_name("h264");
    AVCodecContext* ctx = c->avcodec_alloc_context3(codec);
    AVDictionary* opts = nullptr;
    // Options have to be in the dictionary before avcodec_open2 reads them. With low_delay set
    // libavcodec does not use frame threads, so the thread count acts on the slices.
    u->av_dict_set(&opts, "threads", threads, 0);
    u->av_dict_set(&opts, "thread_type", "frame+slice", 0);
    u->av_dict_set(&opts, "flags", "+low_delay", 0);
    c->avcodec_open2(ctx, codec, &opts);
    u->av_dict_free(&opts);
    AVPacket* pkt = c->av_packet_alloc();
    AVFrame* frame = u->av_frame_alloc();
    AVFrame* yuv = u->av_frame_alloc();
    // av_frame_get_buffer sizes the planes from these three fields, so they come first. The one
    // buffer serves every conversion, which keeps allocation out of the timing.
    yuv->format = AV_PIX_FMT_YUV444P;
    yuv->width = 1920;
    yuv->height = 1080;
    u->av_frame_get_buffer(yuv, 32);
    SwsContext* sws = nullptr;
    size_t frames = 0;
    const auto start = Clock::now();
    for (const auto& unit : units) {
        // The packet only borrows the unit's bytes and has no reference-counted buffer, so
        // libavcodec makes its own copy when it needs to keep them.
        pkt->data = const_cast<uint8_t*>(unit.data());
        pkt->size = int(unit.size());
        c->avcodec_send_packet(ctx, pkt);
        // One receive per send is enough because a unit holds one picture and nothing is
        // reordered. The call drops the frame's previous picture itself, so no unref is needed
        // here.
        if (c->avcodec_receive_frame(ctx, frame) == 0) {
            ++frames;
            if (rgb) {
                // Creates the context on the first picture and returns the same one while size and
                // formats stay equal. Source and target sizes match, so only the pixel format
                // changes.
                sws = s->sws_getCachedContext(sws, frame->width, frame->height, frame->format, frame->width,
                                              frame->height, AV_PIX_FMT_YUV444P, SWS_BILINEAR, nullptr, nullptr,
                                              nullptr);
                s->sws_scale(sws, frame->data, frame->linesize, 0, frame->height, yuv->data, yuv->linesize);
            }
        }
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // The bytes belong to units, so the packet lets go of them before it is freed.
    pkt->data = nullptr;
    pkt->size = 0;
    if (sws)
        s->sws_freeContext(sws);
    u->av_frame_free(&yuv);
    u->av_frame_free(&frame);
    c->av_packet_free(&pkt);
    c->avcodec_free_context(&ctx);
    return frames ? us / double(frames) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    GetLogger().Install(std::make_shared<spdlog::logger>("ZNB"));
    // The default of 600 frames is ten seconds at 60 fps.
    const int frames = std::getenv("BENCH_FRAMES") ? std::atoi(std::getenv("BENCH_FRAMES")) : 600;
    const std::string dir = bench::TempDir("video_decode_bench");
    if (dir.empty())
        return bench::kFailed;
    bool allMet = true;
    QObject window;
    // Declared outside the clip loop because the queued calls write to it by reference.
    SharedAVFrame shown;
    for (const bool rgb : {false, true}) {
        const std::string name = rgb ? "rgb 4:4:4" : "4:2:0";
        const std::string clip = dir + (rgb ? "/rgb.h264" : "/yuv420.h264");
        if (!MakeClip(clip, rgb, frames)) {
            std::fprintf(stderr, "could not make the %s clip with ffmpeg\n", name.c_str());
            return bench::kFailed;
        }
        const auto units = Split(clip);
        // Warm the libraries and caches once, then alternate.
        BareLoop(units, rgb, "4");
        DecoderPath(units, 1, window, shown, nullptr);
        // Overwritten in each round, so after Alternate it holds the count of the last round
        // alone.
        uint64_t copies = 0;
        const bench::Rounds r = bench::Alternate(
            bench::kMinRounds,
            [&] {
                copies = 0;
                return DecoderPath(units, 1, window, shown, &copies);
            },
            [&] { return BareLoop(units, rgb, "4"); });
        const double bare = bench::Median(r.base);
        // &= still evaluates the row after an earlier miss, so every row is printed.
        allMet &= bench::RatioRow("1080p60 decode " + name, r, "us/frame", bench::AtMost(1.10, "<= 1.10x"),
                                  "bare loop");
        const double perFrame = double(copies) / double(units.size());
        const double expected = rgb ? 1.0 : 0.0;
        // The target is exact: 600 copies over 600 units pass as 1, while 599 do not. For the clip
        // that expects none, adding 1 replaces a division by zero and shows a perfect result as
        // ratio 1.
        allMet &= bench::Row("picture copies per frame " + name, bench::Figure(perFrame, "copies"),
                             bench::Figure(expected, "copies"), expected ? perFrame / expected : perFrame + 1,
                             rgb ? "exactly 1" : "0", perFrame == expected);
        std::printf("%s: one decode thread %.0f us/frame, four %.0f us/frame\n", name.c_str(),
                    BareLoop(units, rgb, "1"), bare);
        QProcess ff;
        ff.start("ffmpeg", {"-nostdin", "-benchmark", "-i", QString::fromStdString(clip), "-f", "null", "-"});
        ff.waitForFinished(-1);
        for (const auto& line : QString::fromUtf8(ff.readAllStandardError()).split('\n'))
            if (line.startsWith("bench:"))
                std::printf("ffmpeg %s: %s\n", name.c_str(), line.toUtf8().constData());
        if (!rgb) {
            // A minute of 60 fps: the resident size after the first second
            // against the end.
            DecoderPath(std::vector<Unit>(units.begin(), units.begin() + std::min<size_t>(60, units.size())), 1,
                        window, shown, nullptr);
            // Read after a run of up to 60 units, so start-up allocations are not counted as
            // growth.
            const long first = RssKb();
            // Whole passes over the clip: 600 units give 3600 / 600 = 6. A clip longer than 3600
            // units still gets one pass.
            DecoderPath(units, std::max(1, 3600 / int(units.size())), window, shown, nullptr);
            const double grownMb = double(RssKb() - first) / 1024.0;
            allMet &= bench::Row("resident growth over 3600 frames", bench::Figure(grownMb, "MB"), "5 MB",
                                 grownMb / 5, "< 5 MB", grownMb < 5);
        }
        std::remove(clip.c_str());
    }
    shown.reset();
    // Removes the directory only if it is empty, which is why each clip is deleted at the end of
    // its turn.
    std::remove(dir.c_str());
    return allMet ? 0 : 1;
}
