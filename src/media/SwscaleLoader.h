#pragma once
// Binding of libswscale, opened at run time. Functions the library lacks stay
// empty; callers check before they call.
#include <cstdint>

#include "common/DlLoader.h"
#include "media/FfmpegTypes.h"

class SwscaleLoader : public dlLoader {
public:
    // Throws std::runtime_error when the library cannot be opened.
    explicit SwscaleLoader(const char* path);

    SwsContext* (*sws_getContext)(int srcW, int srcH, int srcFormat, int dstW, int dstH, int dstFormat,
                                  int flags, SwsFilter* srcFilter, SwsFilter* dstFilter,
                                  const double* param) = nullptr;
    void (*sws_freeContext)(SwsContext* ctx) = nullptr;
    int (*sws_scale)(SwsContext* ctx, const uint8_t* const srcSlice[], const int srcStride[], int srcSliceY,
                     int srcSliceH, uint8_t* const dst[], const int dstStride[]) = nullptr;
    // Keeps one scaler while the source stays the same; optional.
    SwsContext* (*sws_getCachedContext)(SwsContext* ctx, int srcW, int srcH, int srcFormat, int dstW,
                                        int dstH, int dstFormat, int flags, SwsFilter* srcFilter,
                                        SwsFilter* dstFilter, const double* param) = nullptr;
    unsigned (*swscale_version)() = nullptr;
};
