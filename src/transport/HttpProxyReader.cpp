/*
 * Takes a proxy's answer off a socket and turns it into a status, a body length and a header map,
 * and holds the text checks used around a CONNECT request. ReadHttpHeader comes first and stops
 * right behind the blank line; ParseHttpResponse then finds the body length, which tells
 * DiscardBytes how much to drop before the next reply starts. The socket readers repeat a recv
 * that a signal interrupted and treat an error like the end of the stream. No state is kept
 * between calls.
 */
#include "transport/HttpProxyReader.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "common/SecretMask.h"

namespace {

std::string Trim(const std::string& text) {
    const char* ws = " \t\r\n";
    size_t b = text.find_first_not_of(ws);
    if (b == std::string::npos)
        return std::string();
    size_t e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

// Gives at least one piece, so "a:" becomes "a" and an empty string. sep must not be empty, or
// start would never advance and the loop would not end.
std::vector<std::string> Split(const std::string& text, const std::string& sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        if (pos == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + sep.size();
    }
}

// Stops at the first character that is no digit, so "12 bytes" gives 12 and text without leading
// digits gives 0. A number too large is held at UINT32_MAX: wrapped, "4294967297" would come out
// as 1 and pass kProxyBodyLimit.
uint32_t ParseDecimal(const std::string& text) {
    uint64_t value = 0;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > UINT32_MAX)
            return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

// One unsigned number as "%u" reads it (leading white space and a plus sign
// skipped), but without a minus sign and without overflow: false when there
// are no digits or the value passes `max`.
bool ReadNumber(const std::string& text, size_t& pos, uint32_t max, uint32_t& value) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    if (pos < text.size() && text[pos] == '+')
        ++pos;
    const size_t start = pos;
    uint64_t v = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        v = v * 10 + static_cast<uint64_t>(text[pos] - '0');
        // Checked after each digit, so v cannot wrap its 64 bits however many digits follow.
        if (v > max)
            return false;
    }
    value = static_cast<uint32_t>(v);
    return pos > start;
}

// The status of a line starting "HTTP/<major>.<minor> <status>"; 0 when the
// line does not match or the status number passes 999, so a
// proxy's overlong or signed number never turns into a negative result.
int ReadStatusLine(const std::string& line) {
    size_t pos = 5;  // behind "HTTP/"
    uint32_t major = 0, minor = 0, status = 0;
    // For "HTTP/1.1 200 OK" the two version reads only prove the form; the third skips the space
    // and stops behind 200.
    if (!ReadNumber(line, pos, UINT32_MAX, major))
        return 0;
    if (pos >= line.size() || line[pos] != '.')
        return 0;
    ++pos;
    if (!ReadNumber(line, pos, UINT32_MAX, minor))
        return 0;
    if (!ReadNumber(line, pos, 999, status))
        return 0;
    return static_cast<int>(status);
}

}  // namespace

long ReadHttpHeader(int socket, std::vector<char>& buf, size_t maxBytes) {
    buf.assign(4096, 0);
    if (socket < 0)
        return 0;
    size_t i = 0;
    for (;;) {
        char c;
        ssize_t r = recv(socket, &c, 1, 0);
        if (r < 0 && errno == EINTR)
            continue;
        // The last byte lies at i - 1, so this agrees with the return for a full header, where i
        // still points at the last byte. With nothing read it gives -1, and buf stays filled with
        // zeros, not empty.
        if (r <= 0)
            return static_cast<long>(i) - 1;
        buf[i] = c;
        if (i > 2 && buf[i - 3] == '\r' && buf[i - 2] == '\n' && buf[i - 1] == '\r' &&
            buf[i] == '\n')
            return static_cast<long>(i);
        ++i;
        if (i >= maxBytes) {
            buf.clear();
            buf.shrink_to_fit();
            return -1;
        }
        // One zero byte must remain behind the text, because ReadReply takes buf as a C string. At
        // i = 4095 the 4096 bytes grow to 8192; with the default limit the last step goes from
        // 65536 to 65537.
        if (i >= buf.size() - 1) {
            const size_t grown = std::min(buf.size() * 2, maxBytes + 1);
            buf.reserve(grown);  // exactly, so the cap bounds the memory too
            buf.resize(grown, 0);
        }
    }
}

int ParseHttpResponse(const std::string& header, uint32_t* contentLength,
                      std::map<std::string, std::string>& headers) {
    if (contentLength)
        *contentLength = 0;
    headers.clear();
    std::vector<std::string> lines = Split(header, "\r\n");
    size_t first = 0;
    while (first < lines.size() && lines[first].find("HTTP/") == std::string::npos)
        ++first;
    if (first == lines.size())
        return 0;
    const std::string& statusLine = lines[first];
    const int status = ReadStatusLine(statusLine.substr(statusLine.find("HTTP/")));
    for (size_t i = first + 1; i < lines.size(); ++i) {
        std::vector<std::string> pieces = Split(lines[i], ":");
        // Lines split at every colon, so only those with exactly one are kept; the blank lines at
        // the end give a single piece and drop out here too.
        if (pieces.size() != 2)
            continue;
        std::string name = Trim(pieces[0]);
        std::string value = Trim(pieces[1]);
        if (name == "Content-Length" && contentLength)
            *contentLength = ParseDecimal(value);
        headers[name] = value;
    }
    return static_cast<int>(status);
}

size_t ReadBytes(int socket, std::vector<char>& buf, size_t count) {
    buf.clear();
    if (count == 0)
        return 0;
    // buf keeps the full count even after a short read, with zeros behind what arrived; only the
    // return value tells how much is data.
    buf.resize(count);
    if (socket < 0)
        return 0;
    size_t got = 0;
    while (got < count) {
        ssize_t r = recv(socket, buf.data() + got, count - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

size_t DiscardBytes(int socket, size_t count) {
    if (socket < 0)
        return 0;
    char chunk[4096];
    size_t got = 0;
    while (got < count) {
        // Asks for no more than the rest of the body, since bytes behind it belong to the next
        // reply on this socket.
        size_t want = std::min(sizeof(chunk), count - got);
        ssize_t r = recv(socket, chunk, want, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

std::string MaskHeaderValue(const std::string& request, const std::string& headerName) {
    const std::string kName = headerName + ": ";
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t pos = request.find(kName, start);
        if (pos == std::string::npos) {
            out += request.substr(start);
            return out;
        }
        size_t valueStart = pos + kName.size();
        size_t end = request.find("\r\n", valueStart);
        if (end == std::string::npos)
            end = request.size();
        std::string value = request.substr(valueStart, end - valueStart);
        // Keep the scheme word, mask the credential or token.
        size_t space = value.find(' ');
        // In "Basic QTpi" the word and its space stay and "QTpi" is masked; a value without a
        // space is masked whole.
        std::string scheme =
            space == std::string::npos ? std::string() : value.substr(0, space + 1);
        std::string secret = space == std::string::npos ? value : value.substr(space + 1);
        out += request.substr(start, valueStart - start) + scheme + MaskSecret(secret);
        start = end;
    }
}

// Refuses white space, line ends and colons, so BuildConnectRequest can insert the host unescaped;
// an IPv6 literal fails for its colons.
bool IsSafeConnectHost(const std::string& host) {
    if (host.empty() || host.size() > 253)
        return false;
    // Labels of letters, digits and hyphens (underscores too, which some
    // internal names carry), separated by single dots. An IPv4 literal is a
    // special case of this form.
    size_t labelLen = 0;
    for (size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c == '.') {
            if (labelLen == 0)
                return false;
            labelLen = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok || ++labelLen > 63)
            return false;
    }
    // The count is 0 here only behind a final dot, so "relay.local." passes, while ".local" and
    // "a..b" have already failed above.
    return labelLen > 0 || host.back() == '.';
}
