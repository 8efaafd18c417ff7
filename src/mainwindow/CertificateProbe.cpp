/*
 * Reads a server's TLS certificate and reports two SHA-256 digests: the whole certificate's in hex
 * and its public key's in base64. The address is split into host and port, a socket is connected
 * directly or through the user's HTTP proxy, and a handshake without verification yields the
 * certificate. The socket stays non-blocking except during the proxy exchange, and the fetching
 * function closes it on each path once connected. Failures come back as text in the result, whose
 * ok flag is set only after both digests succeed.
 */
#include "mainwindow/CertificateProbe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/ProxySetting.h"
#include "transport/ProxyTunnel.h"

namespace {

// Writes the high four bits first, so byte 0xAF becomes "af".
std::string Hex(const unsigned char* data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

bool Sha256(const unsigned char* data, size_t len, unsigned char out[32]) {
    unsigned int outLen = 0;
    return EVP_Digest(data, len, out, &outLen, EVP_sha256(), nullptr) == 1 && outLen == 32;
}

// A non-blocking connect with a time limit; -1 on failure.
int ConnectWithin(const std::string& host, int port, int timeoutMs, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
        error = "cannot resolve " + host;
        return -1;
    }
    // Frees the whole address list on each return below, while the loop only walks it.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    // Tries the resolved addresses in turn, each with the full timeoutMs: three silent addresses
    // at 5000 ms can take 15 s. Name resolution above is not covered by the limit.
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            return fd;
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, timeoutMs) == 1) {
                // A socket also turns writable when its connect fails, so SO_ERROR has to tell the
                // two outcomes apart.
                int soError = 0;
                socklen_t soLen = sizeof(soError);
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) == 0 && soError == 0)
                    return fd;
            }
        }
        close(fd);
    }
    error = "cannot connect to " + host + ":" + service;
    return -1;
}

// Asks the user's proxy, on the connected socket `fd`, for a tunnel to
// host:port, as the sign-in's own requests reach the server. The exchange is
// blocking with the time limit on each read and write; the socket is left
// non-blocking for the handshake.
bool OpenProxyTunnel(int fd, const ProxySetting& proxy, const std::string& host, int port,
                     int timeoutMs, std::string& error) {
    // Kept so that the end of the function can restore the other flags along with O_NONBLOCK. On
    // failure the socket stays open for the caller to close.
    const int flags = fcntl(fd, F_GETFL);
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
        error = "cannot set up the proxy connection";
        return false;
    }
    const uint16_t target = static_cast<uint16_t>(port);
    const int status = proxy.authScheme == "ntlm" ? SetupProxyNTLM(fd, proxy, host, target)
                                                  : SetupProxyBasic(fd, proxy, host, target);
    if (status != 200) {
        error = "the proxy did not open a tunnel to " + host + " (" + std::to_string(status) + ")";
        return false;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = "cannot set up the proxy connection";
        return false;
    }
    return true;
}

// Drives a non-blocking handshake until done, failed or out of time.
bool Handshake(SSL* ssl, int fd, int timeoutMs) {
    for (;;) {
        // On a non-blocking socket this may stop midway; SSL_get_error then says which direction
        // to wait for, and the same call is repeated to go on. Each wait gets the full timeoutMs,
        // so the limit is on silence, not on the whole handshake.
        const int rc = SSL_connect(ssl);
        if (rc == 1)
            return true;
        const int err = SSL_get_error(ssl, rc);
        short events = 0;
        if (err == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (err == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else
            return false;
        pollfd p{fd, events, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
    }
}

}  // namespace

bool SplitServerAddress(const std::string& url, std::string& host, int& port) {
    std::string rest = url;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos)
        rest = rest.substr(scheme + 3);
    const size_t slash = rest.find_first_of("/?#");
    if (slash != std::string::npos)
        rest = rest.substr(0, slash);
    // Used whenever no port is given, whatever the scheme.
    port = 443;
    if (!rest.empty() && rest[0] == '[') {
        // Brackets keep an IPv6 address's own colons apart from the port's: "[::1]:8443" has close
        // at 4, so the host is the three characters "::1" and ":8443" remains.
        const size_t close = rest.find(']');
        if (close == std::string::npos)
            return false;
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return false;
    } else {
        const size_t colon = rest.rfind(':');
        // Without a colon, npos makes substr take the whole text as the host.
        host = rest.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : rest.substr(colon);
    }
    if (!rest.empty()) {
        const std::string digits = rest.substr(1);
        // Both branches leave either nothing or ":" plus the port here. A bare "host:" is refused,
        // and five digits at most keep stoi within int: 99999 converts and then fails the range
        // check.
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = std::stoi(digits);
        if (port < 1 || port > 65535)
            return false;
    }
    return !host.empty();
}

ServerCertificate FetchServerCertificate(const std::string& url, int timeoutMs) {
    ServerCertificate out;
    int port = 0;
    if (!SplitServerAddress(url, out.host, port)) {
        out.error = "no server address";
        return out;
    }
    // Where the user's manual proxy is set, the server may be reachable only
    // through it.
    const ProxySetting proxy = GetProxySetting();
    // Any other proxy type or protocol, or a proxy without host or port, means a direct
    // connection.
    const bool viaProxy =
        proxy.type == 2 && proxy.protocol == "http" && !proxy.host.empty() && proxy.port != 0;
    const int fd = viaProxy ? ConnectWithin(proxy.host, proxy.port, timeoutMs, out.error)
                            : ConnectWithin(out.host, port, timeoutMs, out.error);
    if (fd < 0)
        return out;
    // Once the tunnel is open, the same socket carries bytes to the server itself, so the
    // handshake below is the same on both routes.
    if (viaProxy && !OpenProxyTunnel(fd, proxy, out.host, port, timeoutMs, out.error)) {
        close(fd);
        return out;
    }
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          &SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(ctx ? SSL_new(ctx.get()) : nullptr, &SSL_free);
    if (!ssl) {
        close(fd);
        out.error = "TLS set-up failed";
        return out;
    }
    // Nothing is trusted or sent here: the certificate is only read.
    SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
    // Server name indication carries DNS names only, so it is left out for a literal address. The
    // buffer has IPv6 size and therefore fits both parses, whose output is not used.
    in6_addr literal{};
    if (inet_pton(AF_INET, out.host.c_str(), &literal) != 1 &&
        inet_pton(AF_INET6, out.host.c_str(), &literal) != 1)
        SSL_set_tlsext_host_name(ssl.get(), out.host.c_str());
    SSL_set_fd(ssl.get(), fd);
    const bool shook = Handshake(ssl.get(), fd, timeoutMs);
    // The get1 form returns a reference of its own, which keeps the certificate valid after the
    // SSL object is freed below.
    X509* cert = shook ? SSL_get1_peer_certificate(ssl.get()) : nullptr;
    if (shook)
        SSL_shutdown(ssl.get());
    ssl.reset();
    // SSL_set_fd does not hand over the descriptor, so freeing the SSL object leaves it open.
    close(fd);
    if (!cert) {
        out.error = "no certificate from " + out.host;
        return out;
    }
    std::unique_ptr<X509, decltype(&X509_free)> owned(cert, &X509_free);
    unsigned char digest[32];
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the DER buffer itself, hence the OPENSSL_free
    // before the result is checked.
    const int derLen = i2d_X509(cert, &der);
    const bool certOk = derLen > 0 && Sha256(der, static_cast<size_t>(derLen), digest);
    OPENSSL_free(der);
    if (!certOk) {
        out.error = "certificate digest failed";
        return out;
    }
    out.fingerprint = Hex(digest, sizeof(digest));
    unsigned char* key = nullptr;
    // Hashes the encoded public key with its algorithm identifier, so a certificate renewed with
    // the same key gives the same keyHash but a new fingerprint. The digest buffer can be reused
    // because the fingerprint is already text.
    const int keyLen = i2d_PUBKEY(X509_get0_pubkey(cert), &key);
    const bool keyOk = keyLen > 0 && Sha256(key, static_cast<size_t>(keyLen), digest);
    OPENSSL_free(key);
    if (!keyOk) {
        out.error = "key digest failed";
        return out;
    }
    // For 32 bytes this is 4 * 11 + 1 = 45: 44 base64 characters and the terminating NUL that
    // EVP_EncodeBlock writes, which the string built below relies on.
    std::vector<unsigned char> b64(4 * ((sizeof(digest) + 2) / 3) + 1);
    EVP_EncodeBlock(b64.data(), digest, sizeof(digest));
    // The prefix and base64 digest form the notation libcurl uses for pinned public keys.
    out.keyHash = "sha256//" + std::string(reinterpret_cast<const char*>(b64.data()));
    out.ok = true;
    return out;
}

// Puts a colon before each pair but the first, then uppercases: "ab12cd" becomes "AB:12:CD". Empty
// input gives an empty string.
std::string FormatFingerprint(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!out.empty())
            out.push_back(':');
        out += hex.substr(i, 2);
    }
    for (char& c : out)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}
