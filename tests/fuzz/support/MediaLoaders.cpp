// The process-wide FFmpeg loaders for the fuzz target: the system's
// libraries, opened once by their versioned names and kept for the whole
// run (never destroyed), without the program's settings and state store. FFmpeg's own log
// output is silenced, so damaged input does not flood the run.
#include <dlfcn.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/MediaLibraries.h"
#include "media/AvcodecLoader.h"
#include "media/AvutilLoader.h"
#include "media/SwscaleLoader.h"

namespace {
template <typename Loader>
std::shared_ptr<Loader> Open(const std::vector<std::string>& names) {
    std::string last = "no candidate";
    for (const auto& name : names) {
        try {
            auto loader = std::make_shared<Loader>(name.c_str());
            // Never unloaded, as in the program: the libraries keep
            // start-up allocations that only their own globals reach.
            if (void* pin = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
                dlclose(pin);
            return loader;
        } catch (const std::runtime_error& e) {
            last = e.what();
        }
    }
    throw std::runtime_error(last);
}
}  // namespace

std::weak_ptr<AvutilLoader> GetAvutilLoader() {
    static const auto* loader = new std::shared_ptr<AvutilLoader>([] {
        auto l = Open<AvutilLoader>({"libavutil.so.57", "libavutil.so.58", "libavutil.so.59", "libavutil.so"});
        using SetLevel = void (*)(int);
        if (auto set = reinterpret_cast<SetLevel>(dlsym(l->Handle(), "av_log_set_level")))
            set(-8);  // AV_LOG_QUIET
        return l;
    }());
    return *loader;
}

std::weak_ptr<AvcodecLoader> GetAvcodecLoader() {
    static const auto* loader = new std::shared_ptr<AvcodecLoader>(
        Open<AvcodecLoader>({"libavcodec.so.59", "libavcodec.so.60", "libavcodec.so.61", "libavcodec.so"}));
    return *loader;
}

std::weak_ptr<SwscaleLoader> GetSwscaleLoader() {
    static const auto* loader = new std::shared_ptr<SwscaleLoader>(
        Open<SwscaleLoader>({"libswscale.so.6", "libswscale.so.7", "libswscale.so.8", "libswscale.so"}));
    return *loader;
}
