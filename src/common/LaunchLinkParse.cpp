#include "common/LaunchLinkParse.h"

#include <cctype>
#include <climits>
#include <vector>

#include "common/Formatting.h"
#include "common/LaunchLinkKeys.h"

namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsKeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

}  // namespace

bool IsSecretUriKey(const std::string& key) {
    const std::string lower = Lower(key);
    if (lower == "password" || lower == "securitycode" || lower == "auth_i")
        return true;
    for (const char* word : {"pwd", "pass", "token", "secret"})
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

// A key is the run of key characters right before an "=", so a scheme or a
// command line in front of it does not hide it. From the first secret key
// on, the whole rest of the piece is masked: a value may hold blanks and
// further "=".
std::string MaskUriPiece(const std::string& piece) {
    for (size_t eq = piece.find('='); eq != std::string::npos; eq = piece.find('=', eq + 1)) {
        size_t start = eq;
        while (start > 0 && IsKeyChar(piece[start - 1]))
            --start;
        if (IsSecretUriKey(piece.substr(start, eq - start)))
            return piece.substr(0, eq + 1) + "***";
    }
    return piece;
}

bool SplitUriQuery(const std::string& link, std::string& query) {
    const std::string decoded = UrlDecode(link);
    for (const std::string& scheme : kUriSchemeList) {
        const size_t at = decoded.find(scheme);
        if (at == std::string::npos)
            continue;
        // The character right after the scheme is the separator, whatever
        // it is; a link that ends there carries nothing.
        const size_t start = at + scheme.size() + 1;
        if (start > decoded.size())
            return false;
        query = decoded.substr(start);
        return true;
    }
    return false;
}

bool SplitUriPiece(const std::string& piece, std::string& key, std::string& value) {
    const size_t eq = piece.find('=');
    if (eq == std::string::npos)
        return false;
    key = piece.substr(0, eq);
    value = piece.substr(eq + 1);
    return true;
}

std::optional<int32_t> ReadUriDecimal(const std::string& value) {
    size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i])))
        ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        negative = value[i] == '-';
        ++i;
    }
    if (i >= value.size() || !std::isdigit(static_cast<unsigned char>(value[i])))
        return std::nullopt;
    int64_t number = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
        number = number * 10 + (value[i] - '0');
        if (number > static_cast<int64_t>(INT32_MAX) + 1)
            return std::nullopt;
    }
    if (negative)
        number = -number;
    if (number < INT32_MIN || number > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(number);
}

std::string MaskLaunchLinkForLog(const std::string& text) {
    const std::vector<std::string> pieces = SplitString(UrlDecode(text), "&");
    std::string masked;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            masked += "&";
        // Behind an "&", a piece without "=" may be the tail of a secret
        // value that held an encoded "&".
        if (i && pieces[i].find('=') == std::string::npos)
            masked += "***";
        else
            masked += MaskUriPiece(pieces[i]);
    }
    return masked;
}
