/*
 * Opens a shared library on construction and ties its handle to the object's lifetime, closing it
 * on destruction or when move assignment replaces it.
 */
#include "common/DlLoader.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

dlLoader::dlLoader(const char* path) {
    // dlopen(nullptr) would hand out the program itself, not a library.
    if (path == nullptr)
        throw std::runtime_error("dlLoader: no library path");
    handle = dlopen(path, RTLD_NOW);
    if (handle == nullptr) {
        // Reading dlerror also clears it, so the text is fetched once and kept.
        const char* error = dlerror();
        throw std::runtime_error(error ? error : std::string("cannot open ") + path);
    }
}

dlLoader::~dlLoader() {
    if (handle != nullptr)
        dlclose(handle);
}

dlLoader& dlLoader::operator=(dlLoader&& other) noexcept {
    if (this != &other) {
        if (handle != nullptr)
            dlclose(handle);
        handle = other.handle;
        other.handle = nullptr;
    }
    return *this;
}
