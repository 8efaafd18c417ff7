// The text decoders that read outside input: percent-decoding of launch-link
// and request texts, the 15-symbol relay key identifier, hex texts of a
// fixed byte count, and the splitting and resolution-name readers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Formatting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t mode = data[0] % 4;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (mode) {
        case 0: {
            const std::string decoded = UrlDecode(text);
            // Every input byte gives at most one replacement character.
            if (decoded.size() > 3 * text.size())
                __builtin_trap();
            (void)PercentEncode(decoded);
            break;
        }
        case 1: {
            // A NUL-terminated copy, as the identifier arrives as a C string.
            const std::string id = text.c_str();
            auto hex = HexEncodeUrl(id.c_str());
            if (hex && hex->size() != 22)
                __builtin_trap();
            break;
        }
        case 2: {
            const size_t n = text.size() / 2;
            std::vector<unsigned char> out(n + 1);
            (void)HexToBytes(text.data(), text.size(), out.data(), n);
            (void)HexStringToUInt64(text);
            (void)IsDigitsOnly(text);
            break;
        }
        default: {
            const size_t cut = text.find('\x01');
            const std::string sep = cut == std::string::npos ? "," : text.substr(0, cut);
            const std::string body = cut == std::string::npos ? text : text.substr(cut + 1);
            (void)SplitString(body, sep);
            (void)ParseResolutionText(body);
            break;
        }
    }
    return 0;
}
