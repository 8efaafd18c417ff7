#pragma once
// The check every name received from the remote computer passes before it
// becomes part of a local path. Pure, so the reply fuzzer calls it too.
#include <string>

// Not empty, not "." or "..", no '/' and no NUL: anything else would let a
// listing write outside the target folder.
inline bool IsSafeRemoteName(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}
