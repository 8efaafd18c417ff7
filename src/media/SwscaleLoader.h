#pragma once
// Binding of libswscale, opened at run time. Functions the library lacks stay
// empty; callers check before they call.
#include "common/DlLoader.h"

class SwscaleLoader : public dlLoader {
public:
    // Throws std::runtime_error when the library cannot be opened.
    explicit SwscaleLoader(const char* path);

    using swscale_version_t = unsigned (*)();
    swscale_version_t swscale_version = nullptr;
};
