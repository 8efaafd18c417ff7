#include "common/LaunchLinkParse.h"

#include <cctype>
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
    // "qap" carries an attended-support code, which opens a session as a
    // password would.
    if (lower == "password" || lower == "securitycode" || lower == "auth_i" || lower == "qap")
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
