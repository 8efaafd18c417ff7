#pragma once
// USB-sharing messages: creation, copy, release, the builders of the
// library's own messages, validation of received messages and dispatch.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "usbmsg.h"

typedef struct _DEVICE_NICKNAME {
    int32_t vendor;
    int32_t product;
    uint32_t address;
    char serial[128];
    char nickname[64];
} DEVICE_NICKNAME, *PDEVICE_NICKNAME;

MSG_HEADER* Msghandler_takeMsg(uint32_t size, uint8_t type, int32_t request, int32_t response,
                               int32_t chain, uint64_t handler, uint32_t address);
// The same, but only the header and the first `cleared` payload bytes are
// zeroed: the caller fills or clears the rest before the message leaves
// (a reused block still holds an earlier transfer's bytes).
MSG_HEADER* Msghandler_takeMsgPartlyCleared(uint32_t size, uint32_t cleared, uint8_t type,
                                            int32_t request, int32_t response, int32_t chain,
                                            uint64_t handler, uint32_t address);
MSG_HEADER* Msghandler_dupMsg(const MSG_HEADER* msg);
void Msghandler_releaseMsg(MSG_HEADER* msg);
inline uint8_t* Msghandler_payload(MSG_HEADER* msg) {
    return reinterpret_cast<uint8_t*>(msg) + sizeof(MSG_HEADER);
}

// Validation, no I/O. The header check needs the buffer's length; the payload
// check reads only inside the declared size and tells whether the request
// holds the layout of its type, declared lengths included.
bool Msghandler_checkHeader(const void* buffer, size_t length);
// 0 when the request may be handled, else the error its reply carries:
// -22 (EINVAL) when the layout or a declared length does not fit, -12
// (ENOMEM) when its reply or outgoing data would exceed kMaxReplyOrDataSize.
int Msghandler_checkRequest(const MSG_HEADER* msg);
constexpr uint64_t kMaxReplyOrDataSize = 16777216;

// Walks the descriptors from behind the device and configuration
// descriptors to the first interface descriptor; false when there is none.
bool Msghandler_findFirstInterface(const uint8_t* descriptors, uint32_t address,
                                   uint8_t classes[3]);

MSG_HEADER* Msghandler_generateDeviceInfoMsg(uint32_t address, uint16_t idVendor,
                                             uint16_t idProduct, uint8_t state, const char* vendor,
                                             const char* product, const char* serial,
                                             const uint8_t* descriptors, const uint8_t* connUuid,
                                             const struct sockaddr_storage* peerAddr,
                                             const char* clientId, const char* hostname,
                                             const MSG_HEADER* inMsg);
MSG_HEADER* Msghandler_generateBindAckMsg(uint32_t address, uint8_t speed,
                                          const uint8_t* descriptors, const char* serial,
                                          const char* product, int32_t result);
MSG_HEADER* Msghandler_generateUnbindAckMsg(uint32_t address, bool wasKicked);
MSG_HEADER* Msghandler_generateServerMsg(const char* messageText);
MSG_HEADER* Msghandler_generateServerConfigChangeMsg();

bool Msghandler_Constructor();
void Msghandler_Destructor();
void Msghandler_handleMsg(uint16_t connectionId, MSG_HEADER* msg);
void Msghandler_queueBindUnbind(uint16_t connectionId, uint32_t address, bool bind);
// Returns once every queued bind and unbind has been carried out.
void Msghandler_waitBindUnbindsDone();
void Msghandler_getNickname(uint32_t address, uint16_t idProduct, uint16_t idVendor,
                            const char* serial, char* buffer);
