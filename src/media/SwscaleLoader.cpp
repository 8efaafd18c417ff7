/*
 * Opens libswscale through the base class and looks up each function pointer by name.
 */
#include "media/SwscaleLoader.h"

#include <dlfcn.h>

SwscaleLoader::SwscaleLoader(const char* path) : dlLoader(path) {
#define BIND(name) Bind(handle, name, #name)
    BIND(sws_getContext);
    BIND(sws_freeContext);
    BIND(sws_scale);
    BIND(sws_getCachedContext);
    BIND(swscale_version);
#undef BIND
}
