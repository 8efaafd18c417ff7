/*
 * Path lookup through /proc, a bounded string copy, and log-safe rendering of text; the helpers
 * keep no state, and failed lookups come back as empty strings.
 */
#include "Common/Utils.h"

#include <unistd.h>

#include <cstring>
#include <string>

namespace qxcommon {

std::string GetModulePath() {
    const std::string link = "/proc/" + std::to_string(getpid()) + "/exe";
    char buffer[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t len = readlink(link.c_str(), buffer, sizeof(buffer));
    // A link that fills the whole buffer may have been cut: not a usable path.
    if (len <= 0 || static_cast<size_t>(len) >= sizeof(buffer))
        return std::string();
    return std::string(buffer, static_cast<size_t>(len));
}

std::string GetModuleParentPath() {
    const std::string path = GetModulePath();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // "/QXUsb" gives "/", while "/opt/qx/QXUsb" gives "/opt/qx".
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

size_t strlcpy(char* destination, const char* source, size_t size) {
    const size_t length = std::strlen(source);
    if (size != 0) {
        // With size 4 and "abcdef", count is 3 and the result is 6.
        const size_t count = length < size - 1 ? length : size - 1;
        std::memcpy(destination, source, count);
        destination[count] = '\0';
    }
    return length;
}

std::string EscapeControlBytes(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and be escaped; the
        // cast keeps UTF-8 intact.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string TextForLog(const std::string& text, size_t maxLength) {
    if (text.size() <= maxLength)
        return EscapeControlBytes(text);
    // Cutting comes before escaping, so the output can exceed maxLength.
    return EscapeControlBytes(text.substr(0, maxLength)) + "...(" + std::to_string(text.size()) +
           " bytes)";
}

}  // namespace qxcommon
