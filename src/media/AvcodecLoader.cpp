/*
 * Fills a table of function pointers from libavcodec at construction, then logs which of two old
 * entry points are absent and the loaded version.
 */
#include "media/AvcodecLoader.h"

#include <dlfcn.h>

#include "common/Logger.h"

AvcodecLoader::AvcodecLoader(const char* path) : dlLoader(path) {
// #name makes the member's own name the symbol to look up, so the two cannot differ.
#define BIND(name) Bind(handle, name, #name)
    BIND(avcodec_register_all);
    BIND(avcodec_find_decoder);
    BIND(avcodec_find_decoder_by_name);
    BIND(avcodec_alloc_context3);
    BIND(avcodec_open2);
    BIND(avcodec_decode_video2);
    BIND(avcodec_receive_frame);
    BIND(avcodec_close);
    BIND(avcodec_free_context);
    BIND(av_init_packet);
    BIND(av_packet_unref);
    BIND(avcodec_send_packet);
    BIND(av_new_packet);
    BIND(av_packet_alloc);
    BIND(avcodec_version);
    BIND(av_packet_free);
#undef BIND
    if (!avcodec_register_all)
        LOG_ERROR("avcodec_register_all deprecated");
    if (!avcodec_decode_video2)
        LOG_ERROR("avcodec_decode_video2 deprecated");
    if (avcodec_version) {
        // The version packs three bytes: 0x010203 logs as 1.2.3.
        const unsigned v = avcodec_version();
        LOG_INFO("libavcodec {}.{}.{} loaded", (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
    }
}
