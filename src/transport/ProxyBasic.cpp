/*
 * Carries the one-request Basic exchange, together with the send, build and read helpers that the
 * NTLM exchange uses as well. SetupProxyBasic checks the host, sends a CONNECT request and judges
 * the single reply. When the proxy refuses with 407 and names NTLM, it only stores that scheme in
 * the user settings and still returns 407; nothing is retried here. The socket is left open on
 * every path.
 */
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <vector>

#include "cloud/RestLogMask.h"
#include "common/Logger.h"
#include "common/UserSettings.h"
#include "transport/HttpProxyReader.h"
#include "transport/ProxyTunnel.h"

namespace proxytunnel {

bool SendAll(int socket, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        // send may take only part of the text, so the loop goes on from sent. MSG_NOSIGNAL makes a
        // closed connection return an error instead of raising SIGPIPE, which by default would end
        // the process.
        ssize_t r = send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

// The host goes in unescaped, so both callers run IsSafeConnectHost first. authorization must
// already begin with its scheme word, such as "Basic ".
std::string BuildConnectRequest(const std::string& host, uint16_t port,
                                const std::string& authorization) {
    const std::string target = host + ":" + std::to_string(port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!authorization.empty())
        request += "Proxy-Authorization: " + authorization + "\r\n";
    request += "\r\n";
    return request;
}

Reply ReadReply(int socket) {
    Reply reply;
    std::vector<char> buf;
    reply.headerLength = ReadHttpHeader(socket, buf);
    // buf is empty only after the length limit was passed. A proxy that closes early leaves
    // partial or empty text, which goes on to the parser and gives status 0 when it holds no
    // status line.
    if (buf.empty()) {
        LOG_ERROR("Proxy response header missing or longer than {} bytes", kProxyHeaderLimit);
        return reply;
    }
    reply.header = std::string(buf.data());
    uint32_t contentLength = 0;
    std::map<std::string, std::string> headers;
    reply.status = ParseHttpResponse(reply.header, &contentLength, headers);
    auto it = headers.find("Proxy-Authenticate");
    if (it != headers.end())
        reply.proxyAuthenticate = it->second;
    // status is already set here while ok stays false, so callers test ok first.
    if (contentLength > kProxyBodyLimit) {
        LOG_ERROR("Proxy response body too large, content_len = {}", contentLength);
        return reply;
    }
    if (contentLength > 0) {
        LOG_DEBUG("Discarding message body content_len = {}", contentLength);
        // The body must leave the socket, or the next ReadReply would start inside it.
        DiscardBytes(socket, contentLength);
    }
    reply.ok = true;
    return reply;
}

}  // namespace proxytunnel

namespace {
std::string Base64(const std::string& text) {
    // One byte more for the NUL that EVP_EncodeBlock writes; n does not count it.
    std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}
}  // namespace

int SetupProxyBasic(int socket, const ProxySetting& proxy, const std::string& host, uint16_t port) {
    if (socket < 0 || host.empty() || port == 0)
        return 0;
    if (!IsSafeConnectHost(host)) {
        LOG_ERROR("Refusing target host that is not a host name or IPv4 address");
        return 0;
    }
    std::string credentials;
    if (!proxy.user.empty())
        credentials = proxy.password.empty() ? proxy.user : proxy.user + ":" + proxy.password;
    const std::string request = proxytunnel::BuildConnectRequest(
        host, port, credentials.empty() ? std::string() : "Basic " + Base64(credentials));
    LOG_DEBUG("Sending proxy request, len = {}\n{}", request.size(),
              MaskProxyAuthorization(request));
    if (!proxytunnel::SendAll(socket, request))
        return 0;
    LOG_INFO("Sent proxy request, waiting proxy response...");

    proxytunnel::Reply reply = proxytunnel::ReadReply(socket);
    LOG_DEBUG("Proxy response, len = {}\n{}", reply.headerLength, PeerLogText(reply.header));
    if (!reply.ok)
        return 0;
    if (reply.status == 407) {
        if (reply.proxyAuthenticate.find("NTLM") != std::string::npos) {
            LOG_INFO("Update proxy authentication scheme to NTLM");
            if (auto settings = GetUserSettings().lock())
                settings->SetValue(QStringLiteral("ProxyAuthScheme"), QStringLiteral("ntlm"));
        }
    }
    if (reply.status == 200)
        LOG_INFO("Proxy connection established");
    else
        LOG_ERROR("Failed to establish proxy connection, status = {}", reply.status);
    return reply.status;
}
