/*
 * Finds, opens and keeps one loader for each of the three FFmpeg libraries. An accessor takes its
 * library's mutex and, on first use, builds a candidate list from the user's folder setting and
 * the fallback names, then tries the entries in order until one opens. The built-in fallback names
 * rest on a single release choice shared by all three libraries. The shared pointers here own the
 * loaders, while callers receive weak ones.
 */
#include "media/MediaLibraries.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "common/Logger.h"
#include "common/UserSettings.h"
#include "media/AvcodecLoader.h"
#include "media/AvutilLoader.h"
#include "media/SwscaleLoader.h"

namespace {

std::mutex g_avcodecMutex;
std::shared_ptr<AvcodecLoader> g_avcodec;
std::mutex g_avutilMutex;
std::shared_ptr<AvutilLoader> g_avutil;
std::mutex g_swscaleMutex;
std::shared_ptr<SwscaleLoader> g_swscale;

// Taken while an accessor already holds its library's mutex, so code holding this one must not
// call an accessor.
std::mutex g_fallbackMutex;
std::map<std::string, std::vector<std::string>> g_fallbackOverrides;

std::string Versioned(const std::string& bareName, int major) {
    return bareName + "." + std::to_string(major);
}

int MajorOf(const FfmpegRelease& release, const std::string& bareName) {
    if (bareName == "libavcodec.so")
        return release.avcodec;
    if (bareName == "libavutil.so")
        return release.avutil;
    if (bareName == "libswscale.so")
        return release.swscale;
    // Callers treat -1 as a name outside the three libraries and add no versioned name for it.
    return -1;
}

// A library is present when the dynamic loader opens it. FFmpeg libraries
// are not made to be unloaded (see OpenMediaLibrary), so a probed library
// stays mapped even when its release turns out incomplete; the handle is
// only given back.
bool LibraryOpens(const std::string& soname) {
    void* handle = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

// Decided once per process, so the three loaders always agree.
int ChosenFfmpegRelease() {
    static std::once_flag once;
    static int chosen = -1;
    // Accessors of different libraries hold different mutexes and can arrive here together;
    // call_once makes the later ones wait for the result. A result of -1 is kept too, so the
    // probing is not repeated.
    std::call_once(once, [] {
        chosen = ChooseFfmpegRelease(LibraryOpens);
        if (chosen < 0) {
            LOG_ERROR("No FFmpeg release with all of libavcodec, libavutil and libswscale found");
            return;
        }
        const FfmpegRelease& r = FfmpegReleases()[static_cast<size_t>(chosen)];
        LOG_INFO("FFmpeg release {} chosen: libavcodec.so.{}, libavutil.so.{}, libswscale.so.{}",
                 r.name, r.avcodec, r.avutil, r.swscale);
    });
    return chosen;
}

std::vector<std::string> BuiltInFallbackNames(const std::string& bareName) {
    std::vector<std::string> names;
    const int chosen = ChosenFfmpegRelease();
    if (chosen >= 0) {
        // With release "6" chosen, libavutil.so yields libavutil.so.58, then the bare
        // libavutil.so.
        const int major = MajorOf(FfmpegReleases()[static_cast<size_t>(chosen)], bareName);
        if (major >= 0)
            names.push_back(Versioned(bareName, major));
    } else {
        for (const FfmpegRelease& release : FfmpegReleases()) {
            const int major = MajorOf(release, bareName);
            if (major >= 0)
                names.push_back(Versioned(bareName, major));
        }
    }
    names.push_back(bareName);
    return names;
}

// An empty result, also given when the settings object is gone, means that no folder is tried.
std::string FfmpegPathSetting() {
    auto settings = GetUserSettings().lock();
    if (!settings)
        return {};
    return settings->Value(QStringLiteral("FfmpegPath"), QString()).toString().toStdString();
}

template <typename Loader>
std::shared_ptr<Loader> OpenMediaLibrary(const std::string& bareName) {
    const auto candidates =
        MediaLibraryCandidates(FfmpegPathSetting(), bareName, MediaLibraryFallbackNames(bareName));
    std::string lastError = "no candidate for " + bareName;
    for (const std::string& path : candidates) {
        try {
            // A failed open throws from the constructor and moves on to the next candidate. Only
            // the last failure's text survives for the final log line and exception.
            auto loader = std::make_shared<Loader>(path.c_str());
            // FFmpeg and the codec libraries it pulls in are not made to be
            // unloaded: their constructors keep state they never free. Once
            // opened, the library stays for the life of the process.
            if (void* pin = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
                dlclose(pin);
            LOG_INFO("{} opened from {}", bareName, path);
            return loader;
        } catch (const std::runtime_error& e) {
            lastError = e.what();
        }
    }
    LOG_ERROR("{} could not be opened: {}", bareName, lastError);
    throw std::runtime_error(lastError);
}

template <typename Loader>
std::weak_ptr<Loader> GetMediaLoader(std::mutex& mutex, std::shared_ptr<Loader>& holder,
                                     const char* bareName) {
    // Held during the whole open, so simultaneous first calls load the library once. If opening
    // throws, the holder stays empty and the next call starts over; once filled it is never
    // replaced, so later changes to the setting or fallback names have no effect on that library.
    std::lock_guard<std::mutex> lock(mutex);
    if (!holder)
        holder = OpenMediaLibrary<Loader>(bareName);
    return holder;
}

}  // namespace

std::weak_ptr<AvcodecLoader> GetAvcodecLoader() {
    return GetMediaLoader(g_avcodecMutex, g_avcodec, "libavcodec.so");
}

std::weak_ptr<AvutilLoader> GetAvutilLoader() {
    return GetMediaLoader(g_avutilMutex, g_avutil, "libavutil.so");
}

std::weak_ptr<SwscaleLoader> GetSwscaleLoader() {
    return GetMediaLoader(g_swscaleMutex, g_swscale, "libswscale.so");
}

const std::vector<FfmpegRelease>& FfmpegReleases() {
    // Each row gives the majors of libavcodec, libavutil and libswscale in that order. Row order
    // is also the order of preference.
    static const std::vector<FfmpegRelease> releases = {
        {"5", 59, 57, 6},
        {"6", 60, 58, 7},
        {"7", 61, 59, 8},
    };
    return releases;
}

int ChooseFfmpegRelease(const std::function<bool(const std::string& soname)>& present) {
    const std::vector<FfmpegRelease>& releases = FfmpegReleases();
    for (size_t i = 0; i < releases.size(); ++i) {
        const FfmpegRelease& r = releases[i];
        // One missing library rejects the whole release: with libavutil.so.57 and libavcodec.so.59
        // present but libswscale.so.6 absent, the search moves on to release "6".
        if (present(Versioned("libavutil.so", r.avutil)) &&
            present(Versioned("libavcodec.so", r.avcodec)) &&
            present(Versioned("libswscale.so", r.swscale)))
            return static_cast<int>(i);
    }
    return -1;
}

std::vector<std::string> MediaLibraryCandidates(const std::string& ffmpegPath,
                                                const std::string& bareName,
                                                const std::vector<std::string>& fallbackNames) {
    std::vector<std::string> candidates;
    if (!ffmpegPath.empty()) {
        std::string folder = ffmpegPath;
        // "/opt/ff//" becomes "/opt/ff", giving "/opt/ff/libavutil.so"; "/" shrinks to nothing and
        // gives "/libavutil.so".
        while (!folder.empty() && folder.back() == '/')
            folder.pop_back();
        // A value made only of "/" names the root folder.
        candidates.push_back(folder + "/" + bareName);
    }
    candidates.insert(candidates.end(), fallbackNames.begin(), fallbackNames.end());
    return candidates;
}

void SetMediaLibraryFallbackNames(const std::string& bareName,
                                  const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(g_fallbackMutex);
    if (names.empty())
        g_fallbackOverrides.erase(bareName);
    else
        g_fallbackOverrides[bareName] = names;
}

std::vector<std::string> MediaLibraryFallbackNames(const std::string& bareName) {
    {
        // The lock ends before the built-in names are worked out, because that may probe libraries
        // on disk and would hold up other users of the overrides.
        std::lock_guard<std::mutex> lock(g_fallbackMutex);
        auto it = g_fallbackOverrides.find(bareName);
        if (it != g_fallbackOverrides.end())
            return it->second;
    }
    return BuiltInFallbackNames(bareName);
}
