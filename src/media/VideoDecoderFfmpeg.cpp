/*
 * Decodes H.264 with FFmpeg libraries bound at run time and hands each picture out as a shared
 * frame or as copied 4:2:0 planes. Init gathers the libraries, packet, context and frames and sets
 * opened_ last. Both Decode variants take mutex_, refuse to work until opened_ is set, and run
 * DecodeLocked, which leaves the picture in decoded_. The frame variant converts it to 4:4:4 if
 * the drawing code cannot take it, then shares it. ReleaseFrames undoes Init under the same mutex,
 * and the destructor relies on it.
 */
#include "media/VideoDecoderFfmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "media/MediaLibraries.h"
#include "media/AvcodecLoader.h"
#include "media/AvutilLoader.h"
#include "media/SwscaleLoader.h"

namespace {
// The packet structure of the libraries without av_packet_alloc.
constexpr size_t kLegacyPacketSize = 96;

// Formats the drawing code takes as they are.
bool DrawableAsIs(int format, bool yuv444) {
    // A 4:4:4 request accepts just the plain format; full-range YUVJ444P still goes through the
    // scaler.
    if (yuv444)
        return format == AV_PIX_FMT_YUV444P;
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUV444P;
}
bool IsRgbFormat(int format) {
    switch (format) {
    case AV_PIX_FMT_GBRP:
    case AV_PIX_FMT_RGB24:
    case AV_PIX_FMT_BGR24:
    case AV_PIX_FMT_RGBA:
    case AV_PIX_FMT_BGRA:
    case AV_PIX_FMT_ARGB:
    case AV_PIX_FMT_ABGR:
    case AV_PIX_FMT_RGB0:
    case AV_PIX_FMT_BGR0:
    case AV_PIX_FMT_0RGB:
    case AV_PIX_FMT_0BGR:
        return true;
    default:
        return false;
    }
}

// Names the sources whose samples the scaler turns into limited range, so that ConvertToYUV444
// must write new tags instead of copying the old ones.
bool IsRgbOrFullRangeFormat(int format) {
    return IsRgbFormat(format) || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
           format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}
}  // namespace

VideoDecoderFfmpeg::VideoDecoderFfmpeg() = default;

// ReleaseFrames locks mutex_ itself and a std::mutex cannot be locked twice by one thread, so the
// lock here has to come after that call.
VideoDecoderFfmpeg::~VideoDecoderFfmpeg() {
    LOG_INFO("Close VideoDecoderFfmpeg");
    ReleaseFrames();
    std::lock_guard<std::mutex> lock(mutex_);
    LOG_DEBUG("Close VideoDecoderFfmpeg done");
}

// Both loaders must be set before the call. The tests on avcodec_send_packet and av_packet_alloc
// mirror the branches in DecodeLocked, Init and ReleaseFrames; a change to one side needs the same
// change here, or a null pointer gets called.
bool VideoDecoderFfmpeg::HaveRequiredSymbols() {
    // Only what the chosen paths call: a library generation that dropped a
    // function another path needs must still work.
    struct Need {
        const char* name;
        bool present;
    };
    const auto& c = *avcodec_;
    const auto& u = *avutil_;
    std::vector<Need> needs = {
        {"avcodec_find_decoder_by_name", c.avcodec_find_decoder_by_name != nullptr},
        {"avcodec_alloc_context3", c.avcodec_alloc_context3 != nullptr},
        {"avcodec_open2", c.avcodec_open2 != nullptr},
        {"avcodec_free_context", c.avcodec_free_context != nullptr},
        {"av_packet_unref", c.av_packet_unref != nullptr},
        {"av_frame_alloc", u.av_frame_alloc != nullptr},
        {"av_frame_free", u.av_frame_free != nullptr},
        {"av_frame_unref", u.av_frame_unref != nullptr},
        {"av_frame_clone", u.av_frame_clone != nullptr},
        {"av_dict_set", u.av_dict_set != nullptr},
        {"av_dict_free", u.av_dict_free != nullptr},
    };
    if (c.avcodec_send_packet) {
        needs.push_back({"avcodec_receive_frame", c.avcodec_receive_frame != nullptr});
    } else {
        needs.push_back({"avcodec_decode_video2", c.avcodec_decode_video2 != nullptr});
    }
    if (c.av_packet_alloc) {
        // Without av_packet_free, ReleaseFrames falls back to av_freep.
        if (!c.av_packet_free)
            needs.push_back({"av_freep", u.av_freep != nullptr});
    } else {
        needs.push_back({"av_mallocz", u.av_mallocz != nullptr});
        needs.push_back({"av_freep", u.av_freep != nullptr});
    }
    for (const auto& need : needs) {
        if (!need.present) {
            LOG_ERROR("missing FFmpeg symbol {}", need.name);
            return false;
        }
    }
    return true;
}

// On failure, whatever was already allocated stays in the members for ReleaseFrames to free, and
// opened_ stays false so that decoding is refused. Init takes no lock, so it must finish before
// another thread decodes. Call ReleaseFrames before a second Init, because the pointers are
// overwritten without being freed.
bool VideoDecoderFfmpeg::Init(const ST_VIDEO_PARAM& params) {
    VideoDecoder::Init(params);
    LOG_DEBUG("VideoDecoderFfmpeg init");
    try {
        avcodec_ = GetAvcodecLoader().lock();
        avutil_ = GetAvutilLoader().lock();
    } catch (const std::exception& e) {
        LOG_ERROR("FFmpeg libraries not loaded: {}", e.what());
        return false;
    }
    if (!avcodec_ || !avutil_) {
        LOG_ERROR("FFmpeg libraries not loaded");
        return false;
    }
    if (!HaveRequiredSymbols())
        return false;
    const auto& c = *avcodec_;
    const auto& u = *avutil_;

    // Old libraries find no decoder until they are registered; newer ones have dropped the
    // function.
    if (c.avcodec_register_all)
        c.avcodec_register_all();
    codec_ = c.avcodec_find_decoder_by_name("h264");
    if (!codec_) {
        LOG_ERROR("avcodec_find_decoder fail");
        return false;
    }
    if (c.av_packet_alloc) {
        packet_ = c.av_packet_alloc();
        if (!packet_) {
            LOG_ERROR("av_packet_alloc fail");
            return false;
        }
        if (c.av_init_packet)
            c.av_init_packet(packet_);
    } else {
        packet_ = static_cast<AVPacket*>(u.av_mallocz(kLegacyPacketSize));
        if (!packet_) {
            LOG_ERROR("av_mallocz fail");
            return false;
        }
        // Remembered for ReleaseFrames: this block is returned with av_freep, not av_packet_free.
        packetFromMallocz_ = true;
        // On a zeroed packet this frees nothing but puts the fields to their defaults, such as an
        // unset pts.
        c.av_packet_unref(packet_);
    }
    context_ = c.avcodec_alloc_context3(codec_);
    if (!context_) {
        LOG_ERROR("avcodec_alloc_context fail");
        return false;
    }
    decoded_ = u.av_frame_alloc();
    if (!decoded_) {
        LOG_ERROR("av_alloc_frame fail");
        return false;
    }
    // These are empty shells; ConvertToYUV444 gives them planes when it first needs them.
    for (auto& frame : converted_) {
        frame = u.av_frame_alloc();
        if (!frame) {
            LOG_ERROR("avcodec_alloc_frame fail");
            return false;
        }
    }

    // Options go by name, never through the context's fields: the context
    // belongs to whichever library generation was loaded, and its layout is
    // not the one of the headers this was built with.
    AVDictionary* options = nullptr;
    // A major above 60 or below 0 keeps the library's own thread and flag defaults.
    const int major = c.Major();
    if (major >= 0 && major <= 60) {
        u.av_dict_set(&options, "threads", "4", 0);
        // Low delay turns frame threads off; slice threads keep all four busy
        // without holding frames back.
        u.av_dict_set(&options, "thread_type", "frame+slice", 0);
        std::string flags = "+low_delay";
        if (codec_->capabilities & AV_CODEC_CAP_TRUNCATED)
            flags += "+truncated";
        u.av_dict_set(&options, "flags", flags.c_str(), 0);
    } else if (major > 60) {
        LOG_INFO("FFmpeg 6.1+ detected, skipping thread configuration");
    }
    u.av_dict_set(&options, "max_pixels", std::to_string(kMaxPixels).c_str(), 0);
    const int err = c.avcodec_open2(context_, codec_, options ? &options : nullptr);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed before err
    // is looked at, on success and failure alike.
    u.av_dict_free(&options);
    if (err != 0) {
        LOG_ERROR("avcodec_open fail err={}", err);
        return false;
    }
    opened_ = true;
    LOG_INFO("VideoDecoderFfmpeg init success");
    return true;
}

// The caller holds mutex_ and has checked opened_, data and length. status should come in fresh,
// since the send/receive path raises gotPicture but never clears it. kBadArguments also means that
// no picture is ready yet; kInvalidData needs the library's own invalid-data code and no picture.
int32_t VideoDecoderFfmpeg::DecodeLocked(const uint8_t* data, int32_t length, DecodeStatus& status,
                                         int64_t pts) {
    const auto& c = *avcodec_;
    // The packet only points at the caller's bytes; they are never copied.
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = length;
    packet_->pts = pts;
    bool wantsMore = false;
    if (c.avcodec_send_packet) {
        status.avResult = c.avcodec_send_packet(context_, packet_);
        const int r = c.avcodec_receive_frame(context_, decoded_);
        if (r == 0) {
            status.gotPicture = 1;
        } else {
            // Send returning 0 and receive returning EAGAIN is the normal case of needing more
            // input: avResult becomes -1, and wantsMore turns the answer into kBadArguments
            // instead of kDecodeError.
            wantsMore = status.avResult >= 0 && r == AVERROR(EAGAIN);
            status.avResult = status.avResult < 0 ? status.avResult : -1;
        }
    } else {
        status.avResult = c.avcodec_decode_video2(context_, decoded_, &status.gotPicture, packet_);
    }
    // The packet lives on after this call, while the caller's buffer need not.
    packet_->data = nullptr;
    packet_->size = 0;

    if (status.avResult < 0) {
        if (quiet_)
            LOG_DEBUG("avcodec_decode_video2 fail ({}) (0x%08X)({})", length, status.avResult);
        else
            LOG_LIMITED_INFO("avcodec_decode_video2 fail ({}) (0x%08X)({})", length, status.avResult);
        if (wantsMore)
            return kBadArguments;
        return status.gotPicture == 0 && status.avResult == AVERROR_INVALIDDATA ? kInvalidData : kDecodeError;
    }
    // A legacy decode that took the data without finishing a picture: like
    // a send/receive decoder that wants more input, nothing to hand out.
    if (status.gotPicture == 0)
        return kBadArguments;
    return kDecoded;
}

int32_t VideoDecoderFfmpeg::Decode(const uint8_t* data, int32_t length, DecodeStatus& status, SharedAVFrame& frame,
                                   bool yuv444, int64_t pts) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!data || length < 1) {
        LOG_LIMITED_INFO("param check Data[%p/%p] Byte[{}]", length);
        return kBadArguments;
    }
    if (!opened_)
        return kBadArguments;
    const int32_t result = DecodeLocked(data, length, status, pts);
    if (result != kDecoded)
        return result;

    // out stays owned by the decoder, as decoded_ or one of converted_, and may be overwritten by
    // a later picture; the caller therefore gets its own reference from Share.
    const AVFrame* out = decoded_;
    if (!DrawableAsIs(decoded_->format, yuv444)) {
        out = ConvertToYUV444(decoded_);
        if (!out)
            return kDecodeError;
    }
    frame = Share(out);
    return frame ? kDecoded : kDecodeError;
}

int32_t VideoDecoderFfmpeg::Decode(const uint8_t* data, int32_t length, DecodeStatus& status,
                                   std::shared_ptr<ST_VIDEO_DECODED_PACKAGE>* package) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!data || length < 1) {
        LOG_LIMITED_INFO("param check Data[{}/{}] Byte[{}]", static_cast<const void*>(data),
                 static_cast<const void*>(package), length);
        return kBadArguments;
    }
    if (!opened_)
        return kBadArguments;
    const int32_t result = DecodeLocked(data, length, status, 0);
    // A null package still feeds the decoder; the picture is just not copied.
    if (result != kDecoded || !package)
        return result;

    const AVFrame* f = decoded_;
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
        LOG_ERROR("package needs 4:2:0, got format {}", f->format);
        return kDecodeError;
    }
    // The package holds even-sized 4:2:0 planes with rows of the picture's
    // width; odd edges are dropped rather than read past.
    const int w = f->width & ~1;
    // An 853x481 picture becomes 852x480, with chroma planes of 426x240 = 102240 bytes, which is
    // luma / 4.
    const int h = f->height & ~1;
    auto pkg = std::make_shared<ST_VIDEO_DECODED_PACKAGE>();
    pkg->width = w;
    pkg->height = h;
    pkg->yStride = w;
    pkg->uStride = w / 2;
    pkg->vStride = w / 2;
    const size_t luma = size_t(w) * size_t(h);
    pkg->y = new uint8_t[luma];
    pkg->u = new uint8_t[luma / 4];
    pkg->v = new uint8_t[luma / 4];
    // Rows are copied one by one because linesize may include padding beyond the width.
    for (int row = 0; row < h; ++row)
        std::memcpy(pkg->y + size_t(row) * w, f->data[0] + size_t(row) * f->linesize[0], w);
    for (int row = 0; row < h / 2; ++row) {
        std::memcpy(pkg->u + size_t(row) * (w / 2), f->data[1] + size_t(row) * f->linesize[1], w / 2);
        std::memcpy(pkg->v + size_t(row) * (w / 2), f->data[2] + size_t(row) * f->linesize[2], w / 2);
    }
    pictureCopies_++;
    *package = std::move(pkg);
    return kDecoded;
}

// Returns one of converted_, still owned by the decoder, or null on failure. The caller holds
// mutex_. libswscale is fetched at the first conversion, so streams that can be drawn as they are
// never need it.
AVFrame* VideoDecoderFfmpeg::ConvertToYUV444(const AVFrame* source) {
    if (!swscale_) {
        try {
            swscale_ = GetSwscaleLoader().lock();
        } catch (const std::exception& e) {
            LOG_ERROR("libswscale not loaded: {}", e.what());
            return nullptr;
        }
        if (!swscale_ || !swscale_->sws_getContext || !swscale_->sws_freeContext || !swscale_->sws_scale) {
            LOG_ERROR("missing FFmpeg symbol sws_getContext/sws_scale");
            // Dropping the binding makes the next call try again; kept, it would pass the test
            // above and lead to a null call.
            swscale_.reset();
            return nullptr;
        }
    }
    const auto& s = *swscale_;
    const auto& u = *avutil_;
    const int w = source->width;
    const int h = source->height;
    const int format = source->format;
    if (w <= 0 || h <= 0 || format < 0)
        return nullptr;

    // A scaler made for another size or format would write past the
    // target's planes: the cached context is remade whenever the source
    // differs from the last one.
    SwsContext* scaler = nullptr;
    if (s.sws_getCachedContext) {
        // The call may free the context passed in, and returns null on failure, so scaler_ must
        // take the result whatever it is.
        scaler_ = s.sws_getCachedContext(scaler_, w, h, format, w, h, AV_PIX_FMT_YUV444P, SWS_BILINEAR, nullptr,
                                         nullptr, nullptr);
        scaler = scaler_;
    } else {
        scaler = s.sws_getContext(w, h, format, w, h, AV_PIX_FMT_YUV444P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    }
    if (!scaler) {
        LOG_ERROR("sws_getContext fail");
        return nullptr;
    }

    // Write into a target only while nobody else holds it and it has the
    // source's size; otherwise give the next one up to its holders and
    // make it anew.
    AVFrame* target = nullptr;
    // A shell without planes has no buf[0] and is passed over. If the library lacks
    // av_frame_is_writable, no frame is reused and each conversion allocates.
    for (AVFrame* f : converted_) {
        if (f->buf[0] && f->width == w && f->height == h && f->format == AV_PIX_FMT_YUV444P &&
            u.av_frame_is_writable && u.av_frame_is_writable(f)) {
            target = f;
            break;
        }
    }
    if (!target) {
        target = converted_[nextConverted_];
        nextConverted_ = (nextConverted_ + 1) % kConversionFrames;
        // This drops only the decoder's reference; frames shared earlier keep their planes. Format
        // and size are set afterwards because unref resets them and av_frame_get_buffer reads
        // them.
        u.av_frame_unref(target);
        target->format = AV_PIX_FMT_YUV444P;
        target->width = w;
        target->height = h;
        if (!u.av_frame_get_buffer || u.av_frame_get_buffer(target, 32) < 0) {
            LOG_ERROR("av_image_alloc fail");
            // Leaves an empty shell that the search above will skip. There is no return here, so a
            // scaler made for this one call is still freed below.
            u.av_frame_unref(target);
            target = nullptr;
        }
    }
    if (target) {
        s.sws_scale(scaler, source->data, source->linesize, 0, h, target->data, target->linesize);
        target->pts = source->pts;
        // The drawing reads the range and matrix from the tags. The scaler's
        // defaults make limited-range BT.601 out of RGB and out of the
        // full-range YUVJ formats; other YUV sources keep their samples, and
        // so their tags.
        if (IsRgbOrFullRangeFormat(format)) {
            target->color_range = AVCOL_RANGE_MPEG;
            target->colorspace = IsRgbFormat(format) ? AVCOL_SPC_SMPTE170M : source->colorspace;
        } else {
            target->color_range = source->color_range;
            target->colorspace = source->colorspace;
        }
        pictureCopies_++;
    }
    // A cached scaler stays in scaler_ until ReleaseFrames.
    if (!s.sws_getCachedContext)
        s.sws_freeContext(scaler);
    return target;
}

// The clone is an AVFrame of its own, so the holder's picture survives the reuse of decoded_.
// Decode reports a null result as kDecodeError.
SharedAVFrame VideoDecoderFfmpeg::Share(const AVFrame* frame) {
    AVFrame* copy = avutil_->av_frame_clone(frame);
    if (!copy)
        return nullptr;
    // The deleter keeps the library binding alive with the frame.
    AVFrameRelease release;
    release.library = avutil_;
    release.freeFrame = avutil_->av_frame_free;
    return SharedAVFrame(copy, std::move(release));
}

// May run twice or after a failed Init, since each pointer is tested first and null afterwards.
// Clearing opened_ under the lock makes a Decode that was waiting return instead of using freed
// objects. Frames already handed out stay valid through their own references.
void VideoDecoderFfmpeg::ReleaseFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = false;
    if (context_) {
        if (avcodec_->avcodec_close)
            avcodec_->avcodec_close(context_);
        avcodec_->avcodec_free_context(&context_);
        context_ = nullptr;
    }
    // scaler_ is set only after ConvertToYUV444 has checked swscale_ and sws_freeContext, so
    // neither needs a test here.
    if (scaler_) {
        swscale_->sws_freeContext(scaler_);
        scaler_ = nullptr;
    }
    for (auto& frame : converted_)
        if (frame)
            avutil_->av_frame_free(&frame);
    if (decoded_)
        avutil_->av_frame_free(&decoded_);
    if (packet_) {
        // Unref comes first because av_freep releases just the structure, not what it refers to.
        avcodec_->av_packet_unref(packet_);
        if (!packetFromMallocz_ && avcodec_->av_packet_free)
            avcodec_->av_packet_free(&packet_);
        else
            avutil_->av_freep(&packet_);
        packet_ = nullptr;
    }
    // The codec description belongs to the library, so it is forgotten, not freed.
    codec_ = nullptr;
}
