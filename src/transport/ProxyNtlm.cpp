/*
 * Opens the tunnel with two CONNECT requests on one socket: the first carries the type 1 message,
 * the second the answer to the challenge in the proxy's reply. Both must use the same connection,
 * because NTLM authenticates the connection and not the single request. One NtlmAuth object holds
 * the challenge between the two steps.
 */
#include <cstring>
#include <vector>

#include "cloud/RestLogMask.h"
#include "common/Logger.h"
#include "transport/HttpProxyReader.h"
#include "transport/NtlmAuth.h"
#include "transport/ProxyTunnel.h"

namespace {
// The challenge token is no secret, but NTLM messages go to the log only by
// length.
std::string MaskNtlm(const std::string& text) {
    return MaskHeaderValue(MaskHeaderValue(text, "Proxy-Authorization"), "Proxy-Authenticate");
}
}  // namespace

int SetupProxyNTLM(int socket, const ProxySetting& proxy, const std::string& host, uint16_t port) {
    if (socket < 0 || host.empty() || port == 0)
        return 0;
    if (!IsSafeConnectHost(host)) {
        LOG_ERROR("Refusing target host that is not a host name or IPv4 address");
        return 0;
    }
    LOG_INFO("Start proxy NTLM authentication");
    NtlmAuth auth;
    if (!auth.Init(proxy.user, proxy.password)) {
        LOG_ERROR("Failed to initialize NTLM authentication");
        return 0;
    }
    // Base64 text, "NTLM " and NUL must fit 4096 bytes, so a message may have 3066 bytes at most.
    // Type 3 has 112 fixed bytes, which leaves room for 1477 name characters in all; beyond that
    // the build fails.
    std::vector<char> buf(4096, 0);
    if (!auth.BuildType1Message(buf.data(), static_cast<int>(buf.size()))) {
        LOG_ERROR("Failed to create NTLM Type-1 message");
        return 0;
    }
    std::string request = proxytunnel::BuildConnectRequest(host, port, buf.data());
    LOG_DEBUG("Sending NTLM Type-1 message, len = {}\n{}", request.size(), MaskNtlm(request));
    if (!proxytunnel::SendAll(socket, request)) {
        LOG_ERROR("Failed to send NTLM Type-1 message");
        return 0;
    }
    LOG_INFO("Sent NTLM Type-1 message, waiting Type-2 message...");
    proxytunnel::Reply reply = proxytunnel::ReadReply(socket);
    LOG_DEBUG("Received Type-2 message, len = {}\n{}", reply.headerLength, PeerLogText(MaskNtlm(reply.header)));
    if (!reply.ok)
        return 0;
    int status = reply.status;

    // A first reply other than 407 ends here with its own status, so a proxy that asks for no
    // login and answers 200 still reports an open tunnel.
    if (!auth.ParseType2Message(reply.header.data(), reply.header.size())) {
        LOG_ERROR("Failed to parse NTLM Type-2 message");
        return status;
    }
    std::fill(buf.begin(), buf.end(), 0);
    if (!auth.BuildType3Message(buf.data(), static_cast<int>(buf.size()))) {
        LOG_ERROR("Failed to create NTLM Type-3 message");
        return status;
    }
    request = proxytunnel::BuildConnectRequest(host, port, buf.data());
    // request holds its own copy by now, so the password-derived responses need not stay in buf.
    std::fill(buf.begin(), buf.end(), 0);
    LOG_DEBUG("Sending NTLM Type-3 message, len = {}\n{}", request.size(), MaskNtlm(request));
    if (!proxytunnel::SendAll(socket, request)) {
        LOG_ERROR("Failed to send NTLM Type-3 message");
        return status;
    }
    LOG_INFO("Sent NTLM Type-3 message, waiting for response...");
    reply = proxytunnel::ReadReply(socket);
    LOG_INFO("NTLM Type-3 response_len = {}\n{}", reply.headerLength, PeerLogText(MaskNtlm(reply.header)));
    if (!reply.ok)
        return 0;
    status = reply.status;
    if (status == 200)
        LOG_INFO("Proxy connection established");
    else
        LOG_ERROR("Failed to establish proxy connection, status = {}", status);
    return status;
}
