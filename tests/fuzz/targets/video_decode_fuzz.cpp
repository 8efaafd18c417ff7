// Access units from the remote side through the examination and the FFmpeg
// decoder, the way the video player drives them: a parameter set with a new
// size replaces the decoder. The first byte's low bit is the 4:4:4 switch;
// the rest is cut into access units by 16-bit big-endian length prefixes.
// Every frame handed out is read in full, so a conversion that wrote past
// its planes or a frame that does not hold its pictures shows up.
#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "media/VideoDecoderFfmpeg.h"

namespace {
// Reconfigures per input: each one opens a decoder.
constexpr int kMaxDecoders = 4;

uint32_t ReadFrame(const AVFrame* f) {
    uint32_t sum = 0;
    const bool half = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
    for (int p = 0; p < 3; ++p) {
        const int w = p && half ? (f->width + 1) / 2 : f->width;
        const int h = p && half ? (f->height + 1) / 2 : f->height;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                sum += f->data[p][size_t(y) * f->linesize[p] + x];
    }
    return sum;
}

std::unique_ptr<VideoDecoderFfmpeg> MakeDecoder(int32_t w, int32_t h) {
    auto d = std::make_unique<VideoDecoderFfmpeg>();
    return d->Init(ST_VIDEO_PARAM{w, h, 0, 1, 24, 1, 0}) ? std::move(d) : nullptr;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const bool yuv444 = data[0] & 1;
    auto decoder = MakeDecoder(-1, -1);
    if (!decoder)
        __builtin_trap();  // the system's libraries must open
    int decoders = 1;
    bool changed = true;
    int32_t lastSize[2] = {-1, -1};
    size_t pos = 1;
    volatile uint32_t sink = 0;
    while (pos + 2 <= size) {
        const size_t len = (size_t(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        const size_t take = len < size - pos ? len : size - pos;
        const uint8_t* unit = data + pos;
        pos += take;
        decoder->ExamineVideoData(unit, uint32_t(take), lastSize, changed);
        if (changed) {
            changed = false;
            if (decoders >= kMaxDecoders)
                break;
            decoder = MakeDecoder(lastSize[0], lastSize[1]);
            ++decoders;
            if (!decoder)
                __builtin_trap();
            if (lastSize[0] > 0 && lastSize[1] > 0)
                decoder->ParameterSetSeen();
        }
        VideoDecoder::DecodeStatus status;
        SharedAVFrame frame;
        if (decoder->Decode(unit, int32_t(take), status, frame, yuv444) == VideoDecoder::kDecoded && frame)
            sink += ReadFrame(frame.get());
    }
    (void)sink;
    return 0;
}
