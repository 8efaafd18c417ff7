#pragma once
// The plain-HTTP CONNECT exchange that turns a TCP connection to the user's
// proxy into a tunnel to the relay: with Basic authorisation, or with the
// three NTLM version 1 messages. Both return the proxy's last HTTP status
// (200: the tunnel is open), or 0 when the exchange did not start or the
// reply broke the limits.
#include <cstdint>
#include <string>

#include "common/ProxySetting.h"

int SetupProxyBasic(int socket, const ProxySetting& proxy, const std::string& host, uint16_t port);
int SetupProxyNTLM(int socket, const ProxySetting& proxy, const std::string& host, uint16_t port);

// Shared by both exchanges.
namespace proxytunnel {
// Sends the whole text; false on failure.
bool SendAll(int socket, const std::string& text);
// "CONNECT host:port HTTP/1.1", "Host: host:port", the optional
// authorisation line and the blank line.
std::string BuildConnectRequest(const std::string& host, uint16_t port,
                                const std::string& authorization);
struct Reply {
    long headerLength = -1;
    std::string header;
    int status = 0;
    bool ok = false;  // false: no usable reply (header too long, body too big)
    std::string proxyAuthenticate;
};
// Reads a reply header, parses it and drops its body. logName prefixes the
// debug line with the (masked) header.
Reply ReadReply(int socket);
}  // namespace proxytunnel
