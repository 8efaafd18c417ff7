#include "media/SwscaleLoader.h"

#include <dlfcn.h>

namespace {
template <typename Fn>
void Bind(void* handle, Fn& fn, const char* name) {
    dlerror();
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
}
}  // namespace

SwscaleLoader::SwscaleLoader(const char* path) : dlLoader(path) {
#define BIND(name) Bind(handle, name, #name)
    BIND(sws_getContext);
    BIND(sws_freeContext);
    BIND(sws_scale);
    BIND(sws_getCachedContext);
    BIND(swscale_version);
#undef BIND
}
