/*
 * Reads relay replies and relay or websocket URLs from text already in memory, and prepares reply
 * headers for the log. The header collector and the token reader keep state between calls, since
 * the exchange feeds them as bytes arrive; the other functions work on their arguments alone. A
 * collected header goes whole to the status, tunnel marker and length readers and to the log
 * masker. Numbers are bounded while their digits are read, so a long one cannot overflow.
 */
#include "transport/RelayParsers.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/Logger.h"
#include "common/SecretMask.h"
#include "cloud/RestLogMask.h"

namespace {

// Does not depend on the locale and accepts bytes above 127, which as negative chars are undefined
// input for isdigit.
bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsAsciiAlnum(char c) {
    return IsAsciiDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The white space strtol skips in the "C" locale.
bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// compare clips the count to the text's length, so a text shorter than the prefix is just unequal.
bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

bool RelayHeaderReader::Add(char byte) {
    if (complete_)
        return true;
    text_.push_back(byte);
    const size_t n = text_.size();
    // The cap bounds what a peer that sends no blank line can make us store; a header cut at 200
    // bytes counts as complete too.
    complete_ = n >= kMaxBytes || (n >= 4 && text_.compare(n - 4, 4, "\r\n\r\n") == 0);
    return complete_;
}

void RelayHeaderReader::Clear() {
    text_.clear();
    complete_ = false;
}

// Error statuses are recognised with HTTP/1.0 only: "HTTP/1.1 403" gives kOther. The two 200 forms
// stay apart because the probe accepts only the 1.0 one, while set-up accepts both.
RelayStatus ReadRelayStatus(const std::string& header) {
    // The whole 12-byte status must be there: a shorter header matches none.
    auto is = [&](const char* status) { return header.compare(0, 12, status) == 0; };
    if (is("HTTP/1.0 200"))
        return RelayStatus::kOk10;
    if (is("HTTP/1.1 200"))
        return RelayStatus::kOk11;
    if (is("HTTP/1.0 403"))
        return RelayStatus::kForbidden;
    if (is("HTTP/1.0 404"))
        return RelayStatus::kNotFound;
    if (is("HTTP/1.0 407"))
        return RelayStatus::kProxyAuth;
    return RelayStatus::kOther;
}

bool ReadRelayTunnelMarker(const std::string& header) {
    size_t pos = header.find("SST:");
    if (pos == std::string::npos)
        return false;
    pos += 4;
    while (pos < header.size() && header[pos] == ' ')
        ++pos;
    if (pos < header.size() && header[pos] == '\r')
        return false;
    // pos is at most header.size() here, so compare cannot throw; at the very end it compares an
    // empty rest and gives false.
    return header.compare(pos, 5, "Ready") == 0;
}

long ReadRelayContentLength(const std::string& header) {
    static const char kName[] = "Content-Length:";
    const size_t found = header.find(kName);
    if (found == std::string::npos)
        return 0;
    // Read like strtol on the NUL-terminated rest: the header may hold NUL
    // bytes, and reading ends at the first one as it ends at any non-digit.
    size_t pos = found + sizeof(kName) - 1;
    while (pos < header.size() && IsCSpace(header[pos]))
        ++pos;
    bool negative = false;
    if (pos < header.size() && (header[pos] == '+' || header[pos] == '-')) {
        negative = header[pos] == '-';
        ++pos;
    }
    long value = 0;
    for (; pos < header.size() && IsAsciiDigit(header[pos]); ++pos) {
        const long digit = header[pos] - '0';
        // Tests before multiplying, since signed overflow is undefined. With a 32-bit long,
        // 214748364 followed by 7 still fits as 2147483647, while a following 8 exceeds the limit
        // 214748363 and saturates.
        if (value > (LONG_MAX - digit) / 10) {
            value = LONG_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    // "-5" gives 0, so callers need only test for a positive length.
    return negative ? 0 : value;
}

RelayTokenReader::Token RelayTokenReader::Read(const char* bytes, size_t length) {
    // Null or short input counts as a read too, so Done is reached after ten calls at the latest.
    // Fewer than 9 bytes can only be a heartbeat.
    ++reads_;
    if (bytes && length >= 9 && std::memcmp(bytes, "QXS:Ready", 9) == 0) {
        acknowledged_ = true;
        return Token::kReady;
    }
    return Token::kHeartbeat;
}

bool CrackRelayUrl(const std::string& url, std::string& protocol, std::string& host, uint32_t& port,
                   std::string& path) {
    if (url.empty())
        return false;
    const size_t sep = url.find("://");
    if (sep == std::string::npos) {
        LOG_ERROR("Invalid relay URL: {}", PeerLogText(url));
        return false;
    }
    protocol = url.substr(0, sep);
    for (const char c : protocol) {
        if (!IsAsciiAlnum(c)) {
            LOG_ERROR("Invalid protocol in relay URL: {}", PeerLogText(url));
            return false;
        }
    }
    const size_t hostStart = sep + 3;
    if (hostStart >= url.size()) {
        LOG_ERROR("Invalid relay URL: {}", PeerLogText(url));
        return false;
    }
    const size_t hostEnd = std::min(url.find(':', hostStart), url.find('/', hostStart));
    host = url.substr(hostStart,
                      hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    if (host.empty()) {
        LOG_ERROR("Invalid host in relay URL: {}", PeerLogText(url));
        return false;
    }
    size_t pathStart = hostEnd;
    if (hostEnd != std::string::npos && url[hostEnd] == ':') {
        const size_t portEnd = url.find('/', hostEnd + 1);
        const std::string portText = url.substr(
            hostEnd + 1, portEnd == std::string::npos ? std::string::npos : portEnd - hostEnd - 1);
        const bool digits =
            !portText.empty() && std::all_of(portText.begin(), portText.end(), IsAsciiDigit);
        if (!digits) {
            LOG_ERROR("Invalid port in relay URL: {}", PeerLogText(url));
            return false;
        }
        uint64_t value = 0;
        // Stopping above 65535 keeps a long digit string from wrapping back into range:
        // "655360000" stops at 65536 and is refused below.
        for (const char c : portText) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            if (value > 65535)
                break;
        }
        if (value < 1 || value > 65535) {
            LOG_ERROR("Port out of range in relay URL: {}", PeerLogText(url));
            return false;
        }
        port = static_cast<uint32_t>(value);
        pathStart = portEnd;
    } else {
        port = 0;
    }
    path = pathStart == std::string::npos ? std::string() : url.substr(pathStart);
    // The comparison is case-sensitive, so "HTTPS" is refused. An empty scheme, as in "://host",
    // passes the character loop above and ends here.
    if (protocol != "https" && protocol != "wss") {
        LOG_ERROR("Unsupported protocol: {}", protocol);
        return false;
    }
    return true;
}

bool ParseWebsocketUrlText(const std::string& url, std::string& host, std::string& path, int& port,
                           bool& secure) {
    host.clear();
    path = "/";
    port = 80;
    secure = false;
    // Only a leading scheme counts: "wss://" later in the text (in a path or
    // a query) must not turn TLS on or off.
    std::string rest = url;
    if (StartsWith(rest, "wss://")) {
        secure = true;
        port = 443;
        rest.erase(0, 6);
    } else if (StartsWith(rest, "ws://")) {
        rest.erase(0, 5);
    }
    size_t pos = rest.find('/');
    if (pos != std::string::npos) {
        path = rest.substr(pos);
        rest.erase(pos);
    }
    pos = rest.find(':');
    if (pos != std::string::npos) {
        host = rest.substr(0, pos);
        // The leading decimal digits; no sign, and a value is never wrapped:
        // anything past 65535 is out of range however long it is.
        long value = 0;
        // ":8443x" reads as 8443. A colon without digits leaves 0, which the range check below
        // refuses instead of falling back to the default port.
        for (size_t i = pos + 1; i < rest.size() && IsAsciiDigit(rest[i]); ++i) {
            value = value * 10 + (rest[i] - '0');
            if (value > 65535)
                break;
        }
        port = static_cast<int>(value);
    } else {
        host = rest;
    }
    if (host.empty()) {
        LOG_ERROR("No host in websocket URL: {}", PeerLogText(url));
        return false;
    }
    if (port < 1 || port > 65535) {
        LOG_ERROR("Invalid port in websocket URL: {}", PeerLogText(url));
        return false;
    }
    return true;
}

namespace {

// The whole name must match, ignoring ASCII case. "Server " with a trailing space does not, so its
// value is masked.
bool IsPlainRelayHeader(const std::string& name) {
    static const char* const kPlain[] = {"content-length", "content-type", "server", "date", "connection", "sst"};
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const char* plain : kPlain)
        if (lower == plain)
            return true;
    return false;
}

std::string WithKeyMasked(std::string text, const std::string& key) {
    // An empty key would match at every position.
    if (key.empty())
        return text;
    const std::string masked = MaskSecret(key);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + masked.size()))
        text.replace(at, key.size(), masked);
    return text;
}

}  // namespace

std::string RelayHeaderForLog(const std::string& header, const std::string& relayKey) {
    std::string out;
    size_t start = 0;
    bool first = true;
    while (start < header.size()) {
        size_t end = header.find('\n', start);
        if (end == std::string::npos)
            end = header.size();
        std::string line = header.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // Done before the line is split, so a key echoed in the status line, a header name or a
        // plain header's value is masked as well.
        line = WithKeyMasked(std::move(line), relayKey);
        // Blank lines were skipped, so the first line seen is the status line, which keeps its
        // text. Of "Set-Cookie: a=b" only the name and the space after the colon stay readable.
        if (!first) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                // Without a colon, name and value cannot be told apart, so the whole line is
                // masked.
                line = MaskSecret(line);
            } else if (!IsPlainRelayHeader(line.substr(0, colon))) {
                size_t valueStart = colon + 1;
                while (valueStart < line.size() && line[valueStart] == ' ')
                    ++valueStart;
                line = line.substr(0, valueStart) + MaskSecret(line.substr(valueStart));
            }
            out += '\n';
        }
        // Masked again after the escapes: an escaped byte's hex digits
        // followed by the rest of the key would spell the key out.
        out += WithKeyMasked(EscapeControlBytes(line), relayKey);
        first = false;
    }
    return out;
}
