#pragma once
// Reading a proxy's plain-HTTP reply to CONNECT: the header (one byte at a
// time, so nothing behind it is consumed), its parse, and dropping a body.
// The parser does no I/O.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A reply header longer than this fails the proxy set-up.
constexpr size_t kProxyHeaderLimit = 64 * 1024;
// A reply body announced above this fails the proxy set-up.
constexpr uint32_t kProxyBodyLimit = 1024 * 1024;

// Reads one reply header into buf, NUL-terminated. Returns its length minus
// one (a partial header when the proxy closed early); -1 when nothing was
// read or the header grew past maxBytes (buf then cleared).
long ReadHttpHeader(int socket, std::vector<char>& buf, size_t maxBytes = kProxyHeaderLimit);

// The status code (0 without a status line); fills the content length and
// the header map (exact-case names, later lines replace earlier ones).
int ParseHttpResponse(const std::string& header, uint32_t* contentLength,
                      std::map<std::string, std::string>& headers);

// Reads up to count bytes into buf; returns how many arrived.
size_t ReadBytes(int socket, std::vector<char>& buf, size_t count);

// Reads and drops count bytes in small chunks; returns how many arrived.
size_t DiscardBytes(int socket, size_t count);

// Header text with the credential or token of every line of the named header
// masked (the scheme word stays), for logs.
std::string MaskHeaderValue(const std::string& text, const std::string& headerName);
inline std::string MaskProxyAuthorization(const std::string& request) {
    return MaskHeaderValue(request, "Proxy-Authorization");
}

// True when host is a DNS name or an IPv4 literal: nothing that could
// rewrite a request line.
bool IsSafeConnectHost(const std::string& host);
