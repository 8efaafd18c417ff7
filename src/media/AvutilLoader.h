#pragma once
// Binding of libavutil, opened at run time. Functions the library lacks stay
// empty; callers check before they call.
#include "common/DlLoader.h"

class AvutilLoader : public dlLoader {
public:
    // Throws std::runtime_error when the library cannot be opened.
    explicit AvutilLoader(const char* path);

    using avutil_version_t = unsigned (*)();
    avutil_version_t avutil_version = nullptr;
};
