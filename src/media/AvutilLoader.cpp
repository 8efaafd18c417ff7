#include "media/AvutilLoader.h"

#include <dlfcn.h>

#include "common/Logger.h"

AvutilLoader::AvutilLoader(const char* path) : dlLoader(path) {
    avutil_version = reinterpret_cast<avutil_version_t>(dlsym(handle, "avutil_version"));
    if (avutil_version) {
        const unsigned v = avutil_version();
        LOG_INFO("libavutil {}.{}.{} loaded", v >> 16, (v >> 8) & 0xff, v & 0xff);
    }
}
