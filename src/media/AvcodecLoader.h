#pragma once
// Binding of libavcodec, opened at run time. Functions the library lacks stay
// empty; callers check before they call.
#include "common/DlLoader.h"

class AvcodecLoader : public dlLoader {
public:
    // Throws std::runtime_error when the library cannot be opened.
    explicit AvcodecLoader(const char* path);

    using avcodec_version_t = unsigned (*)();
    avcodec_version_t avcodec_version = nullptr;
};
