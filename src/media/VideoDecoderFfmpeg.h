#pragma once
// The H.264 decoder of the session window, on the FFmpeg libraries opened at
// run time. Works with the legacy decode interface and with send/receive,
// and hands out reference-counted frames that stay valid for as long as
// their holder keeps them, whatever the decoder does next.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "media/FfmpegTypes.h"
#include "media/VideoDecoder.h"

class AvcodecLoader;
class AvutilLoader;
class SwscaleLoader;

class VideoDecoderFfmpeg : public VideoDecoder {
public:
    // The picture size is the peer's word, in its stream: beyond the largest
    // frame any H.264 level defines (139,264 macroblocks, 8192 x 4352) a
    // stream is refused before a frame is allocated for it.
    static constexpr int64_t kMaxPixels = 139264 * 256;
    VideoDecoderFfmpeg();
    ~VideoDecoderFfmpeg() override;

    // Opens the H.264 decoder. Failure leaves what was made for
    // ReleaseFrames; every later Decode then answers kBadArguments.
    bool Init(const ST_VIDEO_PARAM& params) override;
    int32_t Decode(const uint8_t* data, int32_t length, DecodeStatus& status,
                   std::shared_ptr<ST_VIDEO_DECODED_PACKAGE>* package) override;
    int32_t Decode(const uint8_t* data, int32_t length, DecodeStatus& status, SharedAVFrame& frame,
                   bool yuv444, int64_t pts = 0) override;
    bool IsReady() override { return true; }
    void ReleaseFrames() override;

    // Pictures copied by this decoder so far (conversions), for the
    // benchmark's copy count.
    uint64_t PictureCopies() const { return pictureCopies_.load(); }

private:
    // Decodes into decoded_; returns kDecoded or the failure result.
    int32_t DecodeLocked(const uint8_t* data, int32_t length, DecodeStatus& status, int64_t pts);
    // Converts source to planar YUV 4:4:4 of the same size into one of the
    // conversion frames; the frame written, or null on failure.
    AVFrame* ConvertToYUV444(const AVFrame* source);
    // A new reference to frame's pictures, freed with its last holder.
    SharedAVFrame Share(const AVFrame* frame);
    bool HaveRequiredSymbols();

    std::mutex mutex_;
    std::shared_ptr<AvcodecLoader> avcodec_;
    std::shared_ptr<AvutilLoader> avutil_;
    std::shared_ptr<SwscaleLoader> swscale_;  // opened by the first conversion
    const AVCodec* codec_ = nullptr;
    AVCodecContext* context_ = nullptr;
    AVFrame* decoded_ = nullptr;
    // Conversion targets in turn: the window holds a frame or two while the
    // next is converted, and a target nobody else holds is written again
    // instead of allocating a picture per frame.
    static constexpr size_t kConversionFrames = 3;
    AVFrame* converted_[kConversionFrames] = {};
    size_t nextConverted_ = 0;
    AVPacket* packet_ = nullptr;
    bool packetFromMallocz_ = false;
    SwsContext* scaler_ = nullptr;
    bool opened_ = false;
    std::atomic<uint64_t> pictureCopies_{0};
};
