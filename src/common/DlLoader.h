#pragma once
// Owns one shared library opened at run time. Bindings of libraries that are
// not linked into the program derive from it and resolve their symbols from
// the handle themselves.
#include <dlfcn.h>

class dlLoader {
public:
    // Opens the library with every symbol resolved at once, so a library
    // that could not run fails here and not at its first call. Throws
    // std::runtime_error with the dynamic loader's text on failure.
    explicit dlLoader(const char* path);
    virtual ~dlLoader();

    dlLoader(const dlLoader&) = delete;
    dlLoader& operator=(const dlLoader&) = delete;
    // Closes the library this object owns, takes over the other's and leaves
    // the other owning nothing.
    dlLoader& operator=(dlLoader&& other) noexcept;

    // The loader's handle, or nullptr when this object owns no library.
    void* Handle() const { return handle; }

protected:
    // Resolves one symbol into a function pointer: nullptr when the library
    // lacks it (dlerror is cleared first, so the caller can ask why).
    template <typename Fn>
    static void Bind(void* handle, Fn& fn, const char* name) {
        dlerror();
        fn = reinterpret_cast<Fn>(dlsym(handle, name));
    }

    void* handle = nullptr;
};
