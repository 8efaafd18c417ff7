/*
 * Passes outgoing messages to the host's callback and releases them afterwards, whatever
 * connection id or UUID they were sent to. The plain senders meet in
 * NetworkServer_sendMsgToConnection, while the version-filtered one releases its message
 * undelivered. The queries answer with fixed values or leave the caller's buffer untouched, and
 * nice_ntop turns a socket address into text.
 */
#include "network_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "globals.h"
#include "list.h"
#include "msghandler.h"

namespace {
PLIST g_connections = nullptr;
}

bool NetworkServer_init() {
    if (!g_connections)
        g_connections = takeList();
    return true;
}

void NetworkServer_shutdown() {
    if (g_connections) {
        list_removeAll(g_connections, nullptr, nullptr);
        releaseList(g_connections);
        g_connections = nullptr;
    }
}

// Takes over msg: it is released here even when no callback is set, so the caller must not touch
// it after the call.
void NetworkServer_sendMsgToConnection(uint16_t, MSG_HEADER* msg) {
    if (!msg)
        return;
    OnQxuscDeviceMsg cb = nullptr;
    void* param = nullptr;
    Globals_getDeviceMsgCallback(&cb, &param);
    if (cb)
        cb(msg, param);
    Msghandler_releaseMsg(msg);
}

void NetworkServer_sendMsgToAllConnections(MSG_HEADER* msg) {
    NetworkServer_sendMsgToConnection(kHostConnectionId, msg);
}

void NetworkServer_sendMsgToAllConnectionsClientVerGE(MSG_HEADER* msg, int, int, int) {
    // The registry is always empty and the host has no client version.
    Msghandler_releaseMsg(msg);
}

bool NetworkServer_connectionClientVerGE(uint16_t, int, int, int) {
    return false;
}

void NetworkServer_sendMsgToConnectionUsingUUID(const uint8_t*, MSG_HEADER* msg) {
    NetworkServer_sendMsgToConnection(0, msg);
}

char* NetworkServer_getConnectionClientId(uint16_t, char* buffer) {
    // Needs room for 10 bytes: nine characters and the terminator.
    std::strcpy(buffer, kHostClientId);
    return buffer;
}

char* NetworkServer_getConnectionClientHostname(uint16_t, char* buffer) {
    return buffer;
}

uint8_t* NetworkServer_getConnectionUuid(uint16_t, uint8_t* buffer) {
    return buffer;
}

struct sockaddr_storage NetworkServer_getConnectionPeerAddr(uint16_t) {
    struct sockaddr_storage addr;
    std::memset(&addr, 0, sizeof(addr));
    return addr;
}

const char* NetworkServer_getConnectionInterfaceName() {
    return nullptr;
}

void NetworkServer_setConnectionDevicePassword(uint16_t, DEVICE_PASSWORD_ENTRY*) {}

void NetworkServer_takeDevicePassword(uint16_t, void*, MATCH_DEVICE_PASSWORD, FOUND_DEVICE_AUTH,
                                      char*) {}

void NetworkServer_updateLastMsgRecv(uint16_t) {}

char* nice_ntop(const struct sockaddr_storage* client_addr, char* addr, size_t size) {
    if (!addr || size == 0)
        return addr;
    // Keeps the result a terminated string if inet_ntop fails, for instance because size is too
    // small.
    addr[0] = '\0';
    if (client_addr->ss_family == AF_INET) {
        const struct sockaddr_in* in4 = reinterpret_cast<const struct sockaddr_in*>(client_addr);
        inet_ntop(AF_INET, &in4->sin_addr, addr, static_cast<socklen_t>(size));
        return addr;
    }
    // Every family but AF_INET is read as IPv6: the zeroed address from
    // NetworkServer_getConnectionPeerAddr has family 0, lands here and prints as "::".
    const struct sockaddr_in6* in6 = reinterpret_cast<const struct sockaddr_in6*>(client_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        // The IPv4 part of a mapped address is its bytes 12 to 15, printed in dotted form.
        inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], addr, static_cast<socklen_t>(size));
    } else {
        inet_ntop(AF_INET6, &in6->sin6_addr, addr, static_cast<socklen_t>(size));
    }
    return addr;
}
