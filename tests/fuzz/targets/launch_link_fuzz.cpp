// The launch-link parser's pure path, as ParseURI runs it: decode, find the
// scheme, split the pairs, mask each for the log, read numeric values; and
// the masking of a whole command line for the log.
#include <cstddef>
#include <cstdint>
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
        }
    }
    const std::string masked = MaskLaunchLinkForLog(link);
    (void)masked;
    (void)ReadLeadingDecimal(link);
    return 0;
}
