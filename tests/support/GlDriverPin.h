#pragma once
// Mesa's GL driver (a *_dri.so, loaded with a process's first GL context)
// keeps blocks in its globals that it never frees before it is unloaded
// with the display, at the end of the application object. An
// address-sanitizer build's leak check runs after that: it finds the blocks
// unreachable and reports them from "<unknown module>", where no suppression
// can name them. Kept loaded until exit, the driver's globals stay roots of
// the check.
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// Keeps every GL driver loaded now loaded until the process ends; true
// when there was one.
inline bool PinLoadedGlDrivers() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            const std::string suffix = "_dri.so";
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                static_cast<std::vector<std::string>*>(data)->push_back(name);
            return 0;
        },
        &drivers);
    bool pinned = false;
    for (const std::string& name : drivers)
        pinned = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr || pinned;
    return pinned;
}

// Loads Mesa's software driver, the one GL on Xvfb uses, never to be
// unloaded. Pinning after a test is too late where the driver was loaded and
// unloaded within it (Qt's first look at the display's GL). Nothing is done
// where the driver is not installed.
inline void PreloadSoftwareGlDriver() {
    const char* dirs = std::getenv("LIBGL_DRIVERS_PATH");
    std::string dir = dirs && *dirs ? dirs : "/usr/lib/x86_64-linux-gnu/dri";
    dir = dir.substr(0, dir.find(':'));
    dlopen((dir + "/swrast_dri.so").c_str(), RTLD_NOW | RTLD_NODELETE);
}

}  // namespace testsupport
