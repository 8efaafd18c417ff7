/*
 * Builds the log form of a secret and hands control-byte escaping to the shared utility.
 */
#include "common/SecretMask.h"

#include "Common/Utils.h"

std::string MaskSecret(const std::string& secret) {
    std::string shown;
    if (secret.size() >= kMaskMinRevealLength) {
        // Four characters, never cutting a UTF-8 sequence in half.
        size_t pos = 0;
        for (int chars = 0; chars < 4 && pos < secret.size(); ++chars) {
            ++pos;
            // Bytes of the form 10xxxxxx continue a character, so four two-byte characters show
            // eight bytes.
            while (pos < secret.size() && (static_cast<unsigned char>(secret[pos]) & 0xC0) == 0x80)
                ++pos;
        }
        shown = secret.substr(0, pos);
    }
    // The length counts bytes, not characters.
    return shown + "\xE2\x80\xA6(" + std::to_string(secret.size()) + ")";
}

std::string EscapeControlBytes(const std::string& text) { return qxcommon::EscapeControlBytes(text); }
