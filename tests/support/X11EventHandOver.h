#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tsanfilter {

// One memory access of a thread-sanitizer race report: the file name of the
// module of each frame, innermost first (frame 0 may be the sanitizer's own
// interceptor when the access was a malloc, free, new or delete).
using ModuleStack = std::vector<std::string>;

namespace detail {

inline std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

inline bool IsSanitizer(const std::string& module) {
    return StartsWith(BaseName(module), "libtsan.so");
}

inline bool IsPlugin(const std::string& module) {
    return StartsWith(BaseName(module), "libQt5XcbQpa.so");
}

inline bool IsX11(const std::string& module) {
    // libxcb itself, not its extension libraries (libxcb-xkb and the like).
    return IsPlugin(module) || StartsWith(BaseName(module), "libxcb.so.");
}

// The frames below the sanitizer's own: a report names the interceptor of a
// memory call as frame 0 or leaves it out.
inline ModuleStack Caller(const ModuleStack& stack) {
    size_t first = 0;
    while (first < stack.size() && IsSanitizer(stack[first]))
        ++first;
    return ModuleStack(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
}

// The plugin's own memory call. The plugin is built without the sanitizer,
// so an access it makes is seen only through an interceptor it calls itself.
inline bool IsPluginMemoryCall(const ModuleStack& stack) {
    const ModuleStack caller = Caller(stack);
    return !caller.empty() && IsPlugin(caller[0]);
}

// A memory call made by libxcb or the plugin on a stack with nothing else.
inline bool IsX11Only(const ModuleStack& stack) {
    const ModuleStack caller = Caller(stack);
    if (caller.empty())
        return false;
    for (const std::string& module : caller) {
        if (!IsX11(module))
            return false;
    }
    return true;
}

}  // namespace detail

// True for the one race the thread sanitizer cannot see past in Qt's X11
// platform plugin: its reader thread takes each event from libxcb (which
// allocates it) or puts it in a node the plugin allocates, and hands it to the
// GUI thread through an atomic pointer built without the sanitizer; the
// plugin then frees it there. Matched only when one access is a memory call
// made by the plugin itself and every frame of the other lies in libxcb, the
// plugin or the sanitizer: a race with any frame of ours on the allocating
// side, or an access of ours on the freeing side, is not this one.
inline bool IsX11EventHandOver(const ModuleStack& first, const ModuleStack& second) {
    using detail::IsPluginMemoryCall;
    using detail::IsX11Only;
    return (IsPluginMemoryCall(first) && IsX11Only(second)) ||
           (IsPluginMemoryCall(second) && IsX11Only(first));
}

}  // namespace tsanfilter
