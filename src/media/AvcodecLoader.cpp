#include "media/AvcodecLoader.h"

#include <dlfcn.h>

#include "common/Logger.h"

AvcodecLoader::AvcodecLoader(const char* path) : dlLoader(path) {
    avcodec_version = reinterpret_cast<avcodec_version_t>(dlsym(handle, "avcodec_version"));
    if (avcodec_version) {
        const unsigned v = avcodec_version();
        LOG_INFO("libavcodec {}.{}.{} loaded", v >> 16, (v >> 8) & 0xff, v & 0xff);
    }
}
