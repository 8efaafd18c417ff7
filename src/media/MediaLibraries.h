#pragma once
// The FFmpeg libraries, opened once per process and handed out as weak
// pointers like the other process-wide objects: lock one for a single use and
// never keep it longer. Each accessor opens under its own mutex.
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AvcodecLoader;
class AvutilLoader;
class SwscaleLoader;

// Each opens its library on first use and throws std::runtime_error with the
// last loader text when no candidate opens; the next call tries again.
std::weak_ptr<AvcodecLoader> GetAvcodecLoader();
std::weak_ptr<AvutilLoader> GetAvutilLoader();
std::weak_ptr<SwscaleLoader> GetSwscaleLoader();

// The files a loader tries, in order: "<FfmpegPath>/<bare name>" when the
// setting is set (trailing "/" removed), then the fallback names.
std::vector<std::string> MediaLibraryCandidates(const std::string& ffmpegPath,
                                                const std::string& bareName,
                                                const std::vector<std::string>& fallbackNames);
// One FFmpeg release: the major versions of its three libraries, which must
// come from the same release (each links the libavutil of its own release).
struct FfmpegRelease {
    const char* name;
    int avcodec;
    int avutil;
    int swscale;
};
// The releases tried, oldest first.
const std::vector<FfmpegRelease>& FfmpegReleases();
// Index of the first release whose three versioned libraries `present`
// finds ("libavcodec.so.59" ...); -1 when no release is complete.
int ChooseFfmpegRelease(const std::function<bool(const std::string& soname)>& present);

// The names tried after "FfmpegPath": the versioned name of the one FFmpeg
// release chosen for all three libraries (the first complete one, logged
// once), then the bare name; with no complete release, every known major of
// the library, then the bare name. Setting a library's list replaces them;
// an empty list restores the built-in names.
void SetMediaLibraryFallbackNames(const std::string& bareName,
                                  const std::vector<std::string>& names);
std::vector<std::string> MediaLibraryFallbackNames(const std::string& bareName);
