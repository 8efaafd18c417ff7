/*
 * Declares the calls that send messages and answer questions about their receiver. A send function
 * takes over its message, which must not be used after the call. Functions that return a writable
 * buffer return the caller's own pointer, and some leave its contents alone, so the caller
 * supplies both the storage and a usable initial value.
 */
#pragma once
// Connection routing: the library serves exactly one connection, the host,
// and every send becomes a call of the host's device-message callback.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "usbmsg.h"

// Sending accepts other ids too: NetworkServer_sendMsgToConnection ignores the number, and the
// UUID variant passes 0.
constexpr uint16_t kHostConnectionId = 1;
constexpr const char* kHostClientId = "Corvantis";

// Stays an incomplete type here, so this interface handles entries by pointer only.
typedef struct DEVICE_PASSWORD_ENTRY DEVICE_PASSWORD_ENTRY;
typedef char (*MATCH_DEVICE_PASSWORD)(DEVICE_PASSWORD_ENTRY* entry, void* matchEntry);
typedef void (*FOUND_DEVICE_AUTH)(DEVICE_PASSWORD_ENTRY* entry, char* password);

bool NetworkServer_init();
void NetworkServer_shutdown();
void NetworkServer_sendMsgToConnection(uint16_t connectionId, MSG_HEADER* msg);
void NetworkServer_sendMsgToAllConnections(MSG_HEADER* msg);
void NetworkServer_sendMsgToAllConnectionsClientVerGE(MSG_HEADER* msg, int clientVerMajor,
                                                      int clientVerMinor, int clientVerRevision);
// Answers false for every version, even 0.0.0.
bool NetworkServer_connectionClientVerGE(uint16_t connectionId, int clientVerMajor,
                                         int clientVerMinor, int clientVerRevision);
void NetworkServer_sendMsgToConnectionUsingUUID(const uint8_t* uuid, MSG_HEADER* msg);
char* NetworkServer_getConnectionClientId(uint16_t connectionId, char* buffer);
char* NetworkServer_getConnectionClientHostname(uint16_t connectionId, char* buffer);
uint8_t* NetworkServer_getConnectionUuid(uint16_t connectionId, uint8_t* buffer);
struct sockaddr_storage NetworkServer_getConnectionPeerAddr(uint16_t connectionId);
const char* NetworkServer_getConnectionInterfaceName();
void NetworkServer_setConnectionDevicePassword(uint16_t connectionId, DEVICE_PASSWORD_ENTRY* entry);
// Calls neither callback and leaves password unwritten.
void NetworkServer_takeDevicePassword(uint16_t connectionId, void* matchEntry,
                                      MATCH_DEVICE_PASSWORD matchDevicePasswordEntry,
                                      FOUND_DEVICE_AUTH foundDeviceAuth, char* password);
void NetworkServer_updateLastMsgRecv(uint16_t connectionId);
char* nice_ntop(const struct sockaddr_storage* client_addr, char* addr, size_t size);
