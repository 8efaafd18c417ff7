#include "media/SwscaleLoader.h"

#include <dlfcn.h>

SwscaleLoader::SwscaleLoader(const char* path) : dlLoader(path) {
    swscale_version = reinterpret_cast<swscale_version_t>(dlsym(handle, "swscale_version"));
}
