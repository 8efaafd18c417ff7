#pragma once
// Binding of libavcodec, opened at run time. Functions the library lacks stay
// empty; callers check before they call.
#include <cstdint>

#include "common/DlLoader.h"
#include "media/FfmpegTypes.h"

class AvcodecLoader : public dlLoader {
public:
    // Throws std::runtime_error when the library cannot be opened.
    explicit AvcodecLoader(const char* path);

    // Bound in this order. Which of them a decoder needs depends on the
    // library's generation: the send/receive pair replaced
    // avcodec_decode_video2, av_packet_alloc replaced packets on the caller's
    // memory, and the newest libraries drop avcodec_register_all,
    // av_init_packet and avcodec_close.
    void (*avcodec_register_all)() = nullptr;
    const AVCodec* (*avcodec_find_decoder)(int id) = nullptr;
    const AVCodec* (*avcodec_find_decoder_by_name)(const char* name) = nullptr;
    AVCodecContext* (*avcodec_alloc_context3)(const AVCodec* codec) = nullptr;
    int (*avcodec_open2)(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options) = nullptr;
    int (*avcodec_decode_video2)(AVCodecContext* ctx, AVFrame* picture, int* gotPicture,
                                 const AVPacket* packet) = nullptr;
    int (*avcodec_receive_frame)(AVCodecContext* ctx, AVFrame* frame) = nullptr;
    int (*avcodec_close)(AVCodecContext* ctx) = nullptr;
    void (*avcodec_free_context)(AVCodecContext** ctx) = nullptr;
    void (*av_init_packet)(AVPacket* packet) = nullptr;
    void (*av_packet_unref)(AVPacket* packet) = nullptr;
    int (*avcodec_send_packet)(AVCodecContext* ctx, const AVPacket* packet) = nullptr;
    int (*av_new_packet)(AVPacket* packet, int size) = nullptr;
    AVPacket* (*av_packet_alloc)() = nullptr;
    unsigned (*avcodec_version)() = nullptr;
    void (*av_packet_free)(AVPacket** packet) = nullptr;

    // The major version, or -1 when the library does not tell it.
    int Major() const { return avcodec_version ? static_cast<int>((avcodec_version() >> 16) & 0xFF) : -1; }
};
