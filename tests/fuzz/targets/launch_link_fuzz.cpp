// The launch-link parser's pure path, as ParseURI runs it: decode, find the
// scheme, split the pairs, mask each for the log, read numeric values; and
// the masking of a whole command line for the log. Traps when a secret
// reaches the log or a whole number reads as another value than it spells.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Formatting.h"
#include "common/LaunchLinkParse.h"

namespace {

bool IsNamedSecret(const std::string& key) {
    return key == "password" || key == "securitycode" || key == "auth_i" || key == "qap";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string link(reinterpret_cast<const char*>(data), size);
    std::string query;
    if (SplitUriQuery(link, query)) {
        for (const std::string& piece : SplitString(query, "&")) {
            std::string key, value;
            if (!SplitUriPiece(piece, key, value))
                break;
            const std::string masked = MaskUriPiece(piece);
            // The parameters the program reads as secrets never reach the
            // log, whatever their value holds.
            if (IsNamedSecret(key) && masked != key + "=***")
                __builtin_trap();
            (void)ReadLeadingDecimal(value);
            // The key number of a link's password: taken only as a whole
            // decimal number that reads back as its own text.
            if (const std::optional<int32_t> whole = ReadWholeDecimal(value)) {
                std::string digits = value;
                if (!digits.empty() && digits[0] == '+')
                    digits.erase(0, 1);
                while (digits.size() > 1 && digits[0] == '0')
                    digits.erase(0, 1);
                if (digits.rfind("-0", 0) == 0) {
                    std::string rest = digits.substr(1);
                    while (rest.size() > 1 && rest[0] == '0')
                        rest.erase(0, 1);
                    digits = rest == "0" ? rest : "-" + rest;
                }
                if (std::to_string(*whole) != digits)
                    __builtin_trap();
            }
        }
    }
    const std::string masked = MaskLaunchLinkForLog(link);
    (void)masked;
    (void)ReadLeadingDecimal(link);
    return 0;
}
