// The settings secret reader (stored proxy and account passwords): any
// stored text, Base64 or not, of any length. A text that deciphers gives at
// most what the cipher buffer holds and no NUL byte; a failure gives 0 and
// an empty plaintext. Texts the settings writer makes read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/SettingsCipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string plain = "left over";
    const int number = DecryptFromBase64(text, plain);
    if (number == 0 && !plain.empty())
        __builtin_trap();
    if (plain.size() >= static_cast<size_t>(kCipherBufferSize) ||
        plain.find('\0') != std::string::npos)
        __builtin_trap();

    // Round trip of a plaintext the writer accepts (no NUL, fits the buffer).
    const std::string secret(text.c_str());
    if (!secret.empty() && secret.size() < 1000) {
        std::string stored;
        if (EncryptToBase64(secret, stored) == 0)
            __builtin_trap();
        std::string back;
        if (DecryptFromBase64(stored, back) == 0 || back != secret)
            __builtin_trap();
    }
    return 0;
}
