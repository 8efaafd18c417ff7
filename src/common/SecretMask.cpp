#include "common/SecretMask.h"

std::string MaskSecret(const std::string& secret) {
    std::string shown;
    if (secret.size() >= kMaskMinRevealLength) {
        // Four characters, never cutting a UTF-8 sequence in half.
        size_t pos = 0;
        for (int chars = 0; chars < 4 && pos < secret.size(); ++chars) {
            ++pos;
            while (pos < secret.size() && (static_cast<unsigned char>(secret[pos]) & 0xC0) == 0x80)
                ++pos;
        }
        shown = secret.substr(0, pos);
    }
    return shown + "\xE2\x80\xA6(" + std::to_string(secret.size()) + ")";
}

std::string EscapeControlBytes(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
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
