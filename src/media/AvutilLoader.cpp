/*
 * Fills the loader's function pointers by binding each libavutil symbol by name, then logs the
 * version the opened library reports.
 */
#include "media/AvutilLoader.h"

#include <dlfcn.h>

#include "common/Logger.h"

AvutilLoader::AvutilLoader(const char* path) : dlLoader(path) {
#define BIND(name) Bind(handle, name, #name)
    BIND(av_frame_alloc);
    BIND(av_frame_free);
    BIND(av_frame_unref);
    BIND(av_strerror);
    BIND(av_frame_get_buffer);
    BIND(av_frame_copy);
    BIND(av_frame_copy_props);
    BIND(av_mallocz);
    BIND(av_freep);
    BIND(av_image_alloc);
    BIND(avutil_version);
    BIND(av_frame_clone);
    BIND(av_frame_is_writable);
    BIND(av_dict_set);
    BIND(av_dict_free);
#undef BIND
    if (avutil_version) {
        // The version packs major, minor and micro into one integer: 0x391C64 logs as 57.28.100.
        const unsigned v = avutil_version();
        LOG_INFO("libavutil {}.{}.{} loaded", (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
    }
}
