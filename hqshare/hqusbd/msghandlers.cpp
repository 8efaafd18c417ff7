// The handlers of received USB-sharing messages. Every request reaching a
// handler has passed Msghandler_checkRequest, so each read below lies
// inside the payload its header declares.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "blockcache.h"
#include "configmanager.h"
#include "devicemanager.h"
#include "devicemanager_linux.h"
#include "globals.h"
#include "hooks.h"
#include "msghandler.h"
#include "msghandlers_impl.h"
#include "network_server.h"

namespace {

// Copies through memcpy because payload fields sit at odd offsets, such as p + 5 in the bulk
// requests, where a direct uint32_t read would be misaligned. The bytes are taken in host order,
// with no conversion.
uint32_t u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
// The offset counts from the start of the message, not from its payload. The header takes 33
// bytes, so offset 33 is the first payload byte and 37 the one behind a leading 32-bit result.
void put32(MSG_HEADER* msg, size_t offset, int32_t v) {
    std::memcpy(reinterpret_cast<uint8_t*>(msg) + offset, &v, 4);
}
uint8_t* at(MSG_HEADER* msg, size_t offset) {
    return reinterpret_cast<uint8_t*>(msg) + offset;
}
const uint8_t* payload(const MSG_HEADER* msg) {
    return reinterpret_cast<const uint8_t*>(msg) + sizeof(MSG_HEADER);
}

// Carries the request's identifying fields over unchanged. The size is that of the payload alone,
// and the whole payload starts out zeroed, so a field that no completion writes goes out as 0.
MSG_HEADER* echoReply(const MSG_HEADER* msg, uint32_t size, uint8_t type) {
    return Msghandler_takeMsg(size, type, msg->request, msg->response, msg->chain, msg->handler,
                              msg->address);
}

// A text payload read up to its size, NUL-terminated whether or not the
// sender ended it; at most max characters.
char* payloadText(const MSG_HEADER* msg, size_t max) {
    size_t n = strnlen(reinterpret_cast<const char*>(payload(msg)), msg->size);
    if (n > max)
        n = max;
    // The extra zeroed byte is the terminator. The caller owns the text and releases it with free,
    // unlike the blocks from copyBytes, which come from blockcache.
    char* text = static_cast<char*>(std::calloc(1, n + 1));
    std::memcpy(text, payload(msg), n);
    return text;
}

// The source belongs to the request and is gone once the handler returns, so whatever an
// asynchronous operation still needs goes through here. A block stored in OP_CONTEXT::out is given
// back by finish.
void* copyBytes(const uint8_t* from, size_t n) {
    void* out = blockcache::take(n);
    if (n)
        std::memcpy(out, from, n);
    return out;
}

// What a completion needs: the reply, its connection and the library's own
// copy of the outgoing data.
struct OP_CONTEXT {
    MSG_HEADER* reply;
    uint16_t connectionId;
    // Must be null or a blockcache block, because finish hands it to blockcache::give.
    void* out;
    // Written through a pointer by Devicemanager_getPortStatus and copied into the reply by
    // opDone. It lives here because the handler's stack is gone by the time of the completion.
    uint16_t portStatus;
    // Isochronous transfers only: the packet count, from which isoDone works out where the
    // descriptors end and the data begins.
    uint32_t packets;
    int resultOffset;
    // Makes opDone report 0 whatever the operation returned.
    bool alwaysZero;
    // Bulk and interrupt IN: the reply's data area was not cleared up front
    // (the device fills it); what the device did not fill is cleared at
    // completion.
    uint32_t inLength;
};

// Zeroed allocation is what makes alwaysZero false and inLength and packets 0 for the operations
// that do not set them.
OP_CONTEXT* newContext(MSG_HEADER* reply, uint16_t connectionId, void* out) {
    OP_CONTEXT* ctx = static_cast<OP_CONTEXT*>(std::calloc(1, sizeof(OP_CONTEXT)));
    ctx->reply = reply;
    ctx->connectionId = connectionId;
    ctx->out = out;
    ctx->resultOffset = 33;
    return ctx;
}

// Last step of an asynchronous request, to be run once per context. The reply passes to the
// network layer and the context is freed, so a completion must write its results first and touch
// neither afterwards.
void finish(OP_CONTEXT* ctx) {
    blockcache::give(ctx->out);
    NetworkServer_sendMsgToConnection(ctx->connectionId, ctx->reply);
    std::free(ctx);
}

// ---- transfers ----

void ctrlDone(void* context, int status, int actualLength, int16_t, int, uint16_t) {
    OP_CONTEXT* ctx = static_cast<OP_CONTEXT*>(context);
    // Status and length have separate fields here, behind the 8 setup bytes that
    // handleCtrlTransfer echoed at offset 33. Bulk and isochronous replies fold both into one
    // field.
    put32(ctx->reply, 41, status);
    put32(ctx->reply, 45, actualLength);
    finish(ctx);
}

// The 8-byte USB setup packet lies at payload offset 8 and OUT data at 16. Bit 7 of its first byte
// gives the direction. An IN request with wLength 18 gets a 34-byte reply payload: 8 setup bytes,
// 4 of status, 4 of length and 18 of data, which therefore starts at message offset 33 + 16 = 49.
void handleCtrlTransfer(uint16_t connectionId, MSG_HEADER* msg) {
    const uint8_t* p = payload(msg);
    uint8_t rt = p[8], rq = p[9];
    uint16_t wValue = u16(p + 10), wIndex = u16(p + 12), wLength = u16(p + 14);
    bool in = (rt & 0x80) != 0;
    MSG_HEADER* reply = echoReply(msg, in ? 16u + wLength : 16u, MSG_URB_CTRLTRANSFER_ACK);
    std::memcpy(at(reply, 33), p + 8, 8);
    void* out = in ? nullptr : copyBytes(p + 16, wLength);
    OP_CONTEXT* ctx = newContext(reply, connectionId, out);
    // IN data lands straight in the reply, so the reply must stay allocated until ctrlDone.
    // Nothing here touches the reply or the context after this call, since the completion releases
    // both.
    Devicemanager_ctrlTransfer(msg->address, static_cast<uint8_t>(u32(p)), u32(p + 4), rt, rq,
                               wValue, wIndex, wLength, out, in ? at(reply, 49) : nullptr, ctx,
                               connectionId, ctrlDone);
}

void biDone(void* context, int status, int actualLength, int16_t, int, uint16_t) {
    OP_CONTEXT* ctx = static_cast<OP_CONTEXT*>(context);
    // Only IN transfers have inLength set; an OUT reply has no data area to clear.
    if (ctx->inLength > 0) {
        // With inLength 512 and actualLength 100, bytes 100 to 511 are cleared. A zero or negative
        // length clears the whole area, and the min keeps the subtraction below from wrapping if
        // more than inLength is reported. Without this, old bytes of a reused block would go out
        // to the client.
        const uint32_t filled =
            actualLength <= 0 ? 0u : std::min(static_cast<uint32_t>(actualLength), ctx->inLength);
        std::memset(at(ctx->reply, 37) + filled, 0, ctx->inLength - filled);
    }
    // One field serves both outcomes: a negative value is the error, anything else the number of
    // bytes transferred.
    put32(ctx->reply, 33, status < 0 ? status : actualLength);
    finish(ctx);
}

// Serves MSG_BI_SUBMIT_URB and MSG_BULK_STREAM_SUBMIT. The packed payload holds the endpoint at 0,
// a flag byte at 4, the transfer type at 5, the length at 9 and OUT data from 13. Submission is
// tried at once, and only if that is refused is the transfer queued with its own copy of the data.
void handleBulkInterruptTransfer(uint16_t connectionId, MSG_HEADER* msg) {
    const uint8_t* p = payload(msg);
    uint8_t ep = static_cast<uint8_t>(u32(p));
    // Bit 7 of a USB endpoint address marks IN: 0x81 is endpoint 1 IN, 0x02 is endpoint 2 OUT.
    bool in = (ep & 0x80) != 0;
    // The flag byte is sign-extended, so 0x80 becomes 0xFFFFFF80 and not 0x00000080.
    uint32_t flags = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[4])));
    uint32_t transferType = u32(p + 5);
    uint32_t length = u32(p + 9);
    // Only the 4-byte result is cleared for IN, which spares zeroing a large buffer the device is
    // about to fill. In exchange, inLength has to be set below so that biDone clears the unfilled
    // rest.
    MSG_HEADER* reply =
        in ? Msghandler_takeMsgPartlyCleared(4u + length, 4u, MSG_BI_SUBMIT_URB_ACK, msg->request,
                                             msg->response, msg->chain, msg->handler, msg->address)
           : echoReply(msg, 4u, MSG_BI_SUBMIT_URB_ACK);
    OP_CONTEXT* ctx = newContext(reply, connectionId, nullptr);
    ctx->inLength = in ? length : 0;
    // The field at offset 5 doubles as the stream number in a stream submit; a plain submit passes
    // stream 0.
    uint32_t streamId = msg->type == MSG_BULK_STREAM_SUBMIT ? transferType : 0;
    // OUT data goes from the request itself when the device can take the
    // transfer now; usbfs copies it in during the submission. Once that
    // returns true the completion may already have run: ctx is gone.
    void* request = in ? nullptr : const_cast<uint8_t*>(p + 13);
    // A false return means that the transfer was not started and biDone will not run for it, so
    // the same reply and context are used again for the queued attempt.
    if (Devicemanager_bulkInterruptTransferNow(
            msg->address, ep, flags, static_cast<uint8_t>(transferType),
            static_cast<int32_t>(length), request, in ? at(reply, 37) : nullptr, streamId, ctx,
            connectionId, biDone))
        return;
    // Queued behind earlier work: the request is the caller's only during
    // this call, so the queued transfer carries a copy of its data.
    void* out = in ? nullptr : copyBytes(p + 13, length);
    // Must be stored before the transfer is queued: biDone may run at any moment after that, and
    // finish gives the block back from here.
    ctx->out = out;
    Devicemanager_bulkInterruptTransfer(
        msg->address, ep, flags, static_cast<uint8_t>(transferType), static_cast<int32_t>(length),
        out, in ? at(reply, 37) : nullptr, streamId, ctx, connectionId, biDone);
}

// Fills in the three result fields and, for a V2 reply, packs the received data so that gaps left
// by short packets are not sent.
void isoDone(void* context, int status, int actualLength, int16_t errorCount, int startFrame,
             uint16_t) {
    OP_CONTEXT* ctx = static_cast<OP_CONTEXT*>(context);
    MSG_HEADER* reply = ctx->reply;
    uint32_t n = ctx->packets;
    // 12 bytes of results plus 12 for each packet descriptor: 8 packets give 108, and the data
    // follows.
    uint32_t header = 12 + 12 * n;
    if (reply->type == MSG_ISO_TRANSFER_URB_V2_ACK) {
        uint32_t room = reply->size - header;
        // The packed form needs a successful result that fits the data area. Otherwise the reply
        // turns into the plain type and keeps its full size and spacing. An OUT reply has no data
        // area, so room is 0 and any positive length ends up here too.
        if (status < 0 || actualLength < 0 || static_cast<uint32_t>(actualLength) > room) {
            reply->type = MSG_ISO_TRANSFER_URB_ACK;
        } else {
            // Each packet's valid bytes move up behind the previous ones.
            uint8_t* data = at(reply, 45 + 12 * n);
            // src walks the buffer by requested lengths, dst by valid bytes. Two packets of length
            // 1024 with 100 and 200 valid bytes: the first stays at 0, the second moves from 1024
            // to 100, and dst ends at 300.
            uint32_t src = 0, dst = 0;
            for (uint32_t k = 0; k < n; ++k) {
                ISO_PACKET_DESCRIPTOR d;
                // Copied out because offset 45 + 12 * k is not suitably aligned for the
                // descriptor's 32-bit fields.
                std::memcpy(&d, at(reply, 45 + 12 * k), sizeof(d));
                uint32_t take = d.actual_length < d.length ? d.actual_length : d.length;
                // Keeps the copy inside the data area even when the descriptors' lengths add up to
                // more than room.
                if (src > room || take > room - src)
                    take = src > room ? 0 : room - src;
                // memmove, since source and destination overlap when the gap is smaller than the
                // packet.
                if (take && dst != src)
                    std::memmove(data + dst, data + src, take);
                dst += take;
                src += d.length;
            }
            // Only the declared size shrinks, so that just the packed bytes are sent. The
            // descriptors stay unchanged, and from them the receiver can tell where each packet
            // begins.
            reply->size = header + dst;
        }
    }
    put32(reply, 33, status < 0 ? status : actualLength);
    put32(reply, 37, static_cast<int32_t>(errorCount));
    put32(reply, 41, startFrame);
    finish(ctx);
}

// The payload holds the endpoint at 0, the data length at 5, the packet count at 13 and the
// 12-byte descriptors from 17, with OUT data behind them. Both the plain and the V2 request come
// here; they differ only in the reply type, which isoDone uses to decide on packing.
void handleIsoTransfer(uint16_t connectionId, MSG_HEADER* msg) {
    const uint8_t* p = payload(msg);
    uint8_t ep = static_cast<uint8_t>(u32(p));
    bool in = (ep & 0x80) != 0;
    uint32_t length = u32(p + 5);
    uint32_t n = u32(p + 13);
    uint32_t descriptors = 12 * n;
    uint8_t type = msg->type == MSG_ISO_TRANSFER_URB_V2 ? MSG_ISO_TRANSFER_URB_V2_ACK
                                                        : MSG_ISO_TRANSFER_URB_ACK;
    // Descriptors are returned in both directions, data only for IN. With 8 packets and 8192 bytes
    // IN, the payload is 12 + 96 + 8192 = 8300 bytes.
    MSG_HEADER* reply = echoReply(msg, 12 + descriptors + (in ? length : 0), type);
    // The request's descriptors, then for OUT its data, in one copy.
    void* out = copyBytes(p + 17, descriptors + (in ? 0 : length));
    OP_CONTEXT* ctx = newContext(reply, connectionId, out);
    ctx->packets = n;
    // Two descriptor arrays are passed: the one in the reply, which isoDone reads for the actual
    // lengths, and the request's own in the copy. The data pointer for OUT lies in that same copy,
    // so one release in finish covers both.
    Devicemanager_isoTransfer(msg->address, ep, static_cast<uint16_t>(n),
                              static_cast<int32_t>(length),
                              in ? nullptr : static_cast<uint8_t*>(out) + descriptors,
                              in ? at(reply, 45 + descriptors) : nullptr,
                              reinterpret_cast<ISO_PACKET_DESCRIPTOR*>(at(reply, 45)),
                              static_cast<ISO_PACKET_DESCRIPTOR*>(out), ctx, connectionId, isoDone);
}

void hubDone(int result, void* context) {
    OP_CONTEXT* ctx = static_cast<OP_CONTEXT*>(context);
    put32(ctx->reply, 33, result);
    finish(ctx);
}

// Here the setup packet starts at payload offset 0, with wLength at 6 and OUT data from 8. The
// reply holds the 4-byte result and then, for IN, wLength bytes at message offset 37.
void handleHubRequest(uint16_t connectionId, MSG_HEADER* msg) {
    const uint8_t* p = payload(msg);
    bool in = (p[0] & 0x80) != 0;
    uint16_t wLength = u16(p + 6);
    MSG_HEADER* reply = echoReply(msg, in ? 4u + wLength : 4u, MSG_HUB_REQUEST_ACK);
    void* out = in ? nullptr : copyBytes(p + 8, wLength);
    OP_CONTEXT* ctx = newContext(reply, connectionId, out);
    Devicemanager_hubRequest(msg->address, p[0], p[1], u16(p + 2), u16(p + 4), wLength,
                             static_cast<char*>(out),
                             in ? reinterpret_cast<char*>(at(reply, 37)) : nullptr, hubDone, ctx);
}

// ---- endpoint and port operations ----

void opDone(int result, void* context) {
    OP_CONTEXT* ctx = static_cast<OP_CONTEXT*>(context);
    put32(ctx->reply, 33, ctx->alwaysZero ? 0 : result);
    // The reply type decides whether there is room for more: only the port status reply was made
    // with 6 payload bytes, 4 for the result and 2 for the status.
    if (ctx->reply->type == MSG_GET_PORT_STATUS_ACK)
        std::memcpy(at(ctx->reply, 37), &ctx->portStatus, 2);
    finish(ctx);
}

// The size must cover at least the 4-byte result that opDone writes.
OP_CONTEXT* opContext(uint16_t connectionId, MSG_HEADER* msg, uint8_t type, uint32_t size) {
    return newContext(echoReply(msg, size, type), connectionId, nullptr);
}

void handleGetPortStatus(uint16_t c, MSG_HEADER* msg) {
    OP_CONTEXT* ctx = opContext(c, msg, MSG_GET_PORT_STATUS_ACK, 6);
    Devicemanager_getPortStatus(msg->address, &ctx->portStatus, opDone, ctx);
}
void handleResetPort(uint16_t c, MSG_HEADER* msg) {
    Devicemanager_resetPort(msg->address, opDone, opContext(c, msg, MSG_RESET_PORT_ACK, 4));
}
void handleClearHalt(uint16_t c, MSG_HEADER* msg) {
    Devicemanager_clearHalt(msg->address, static_cast<int>(u32(payload(msg))), opDone,
                            opContext(c, msg, MSG_CLEAR_HALT_ACK, 4));
}
void handleResetEndpoint(uint16_t c, MSG_HEADER* msg) {
    Devicemanager_resetEndpoint(msg->address, static_cast<int>(u32(payload(msg))), opDone,
                                opContext(c, msg, MSG_RESET_EP_ACK, 4));
}
void handleAbortEndpoint(uint16_t c, MSG_HEADER* msg) {
    Devicemanager_abortEndpoint(msg->address, static_cast<int>(u32(payload(msg))), opDone,
                                opContext(c, msg, MSG_ABORT_EP_ACK, 4));
}
void handleResetEndpointClearHalt(uint16_t c, MSG_HEADER* msg) {
    OP_CONTEXT* ctx = opContext(c, msg, MSG_RESET_EP_CLEAR_HALT_ACK, 4);
    // Has to be set before the call below, because opDone may already run during it.
    ctx->alwaysZero = true;
    Devicemanager_abortEpResetEpClearHalt(msg->address, static_cast<int>(u32(payload(msg))), opDone,
                                          ctx);
}
void handlePowerPort(uint16_t c, MSG_HEADER* msg) {
    Devicemanager_powerPort(msg->address, static_cast<char>(payload(msg)[0]), opDone,
                            opContext(c, msg, MSG_POWER_PORT_ACK, 4));
}
// Answers with the same type as a plain port reset. The payload is two single-byte arguments
// followed by 16 bytes of interface list.
void handleResetPortWithSelect(uint16_t c, MSG_HEADER* msg) {
    const uint8_t* p = payload(msg);
    // The interface list lives until the completion.
    OP_CONTEXT* ctx = opContext(c, msg, MSG_RESET_PORT_ACK, 4);
    ctx->out = copyBytes(p + 2, 16);
    Devicemanager_resetPortWithSelect(msg->address, static_cast<char>(p[0]),
                                      static_cast<char>(p[1]), static_cast<char*>(ctx->out), opDone,
                                      ctx);
}

// Adapts the argument order of the stream completions to that of opDone.
void streamsDone(void* context, int result, uint16_t) {
    opDone(result, context);
}
// The payload holds a 32-bit value at 0, the endpoint count at 4 and one byte per endpoint from 8.
// The list goes to Devicemanager alone: the context's out stays null, so finish does not give the
// list back.
void handleAllocStreams(uint16_t c, MSG_HEADER* msg) {
    const uint8_t* p = payload(msg);
    uint32_t eps = u32(p + 4);
    Devicemanager_allocateStreams(msg->address, u32(p), eps,
                                  static_cast<uint8_t*>(copyBytes(p + 8, eps)), c, streamsDone,
                                  opContext(c, msg, MSG_ALLOCATE_STREAMS_ACK, 4));
}
void handleFreeStreams(uint16_t c, MSG_HEADER* msg) {
    const uint8_t* p = payload(msg);
    uint32_t eps = u32(p + 4);
    Devicemanager_freeStreams(msg->address, eps, static_cast<uint8_t*>(copyBytes(p + 8, eps)), c,
                              streamsDone, opContext(c, msg, MSG_FREE_STREAMS_ACK, 4));
}

// ---- immediate answers and state ----

void handleNothing(uint16_t, MSG_HEADER*) {}

void handleServerLogout(uint16_t c, MSG_HEADER* msg) {
    NetworkServer_sendMsgToConnection(c, echoReply(msg, 0, MSG_SERVER_LOGOUT_ACK));
}
void handleUsbEnum(uint16_t c, MSG_HEADER* msg) {
    Devicemanager_sendAllDeviceInfoToConnection(c, msg);
}
// The reply is told apart by its type alone; the request's fields are not echoed.
void handleServerPing(uint16_t c, MSG_HEADER*) {
    NetworkServer_sendMsgToConnection(c, Msghandler_takeMsg(0, MSG_SERVER_PING_ACK, 0, 0, 0, 0, 0));
}
// Needs no reply. It only refreshes the connection's time of last receipt.
void handleClientPingAck(uint16_t c, MSG_HEADER*) {
    NetworkServer_updateLastMsgRecv(c);
}
// Only queues the work, so the device is not yet bound when this returns.
// Msghandler_waitBindUnbindsDone is the way to wait for it.
void handleBindDevice(uint16_t c, MSG_HEADER* msg) {
    Msghandler_queueBindUnbind(c, msg->address, true);
}
void handleUnbindDevice(uint16_t c, MSG_HEADER* msg) {
    Msghandler_queueBindUnbind(c, msg->address, false);
}
void handleGetCurrentFrameNumber(uint16_t c, MSG_HEADER* msg) {
    NetworkServer_sendMsgToConnection(c, echoReply(msg, 12, MSG_GET_CURRENT_FRAME_NUMBER_ACK));
}
// The first 16 payload bytes name the receiving connection. They stay in the forwarded copy, which
// goes out unchanged.
void handleClientMessage(uint16_t, MSG_HEADER* msg) {
    uint8_t uuid[16];
    std::memcpy(uuid, payload(msg), 16);
    // The host's message stays the host's: a copy is sent.
    NetworkServer_sendMsgToConnectionUsingUUID(uuid, Msghandler_dupMsg(msg));
}

// Takes "name=value" text, split at the first '='. "X=REMOVE", in any letter case, deletes setting
// X; "X=" stores it empty; any other value, as in "X=run", is refused with a warning. Text without
// '=' is ignored.
void handleSetCustomDeviceEvent(uint16_t, MSG_HEADER* msg) {
    char* text = payloadText(msg, msg->size);
    char* eq = std::strchr(text, '=');
    if (eq) {
        *eq = '\0';
        const char* name = text;
        const char* value = eq + 1;
        if (strcasecmp(value, "REMOVE") == 0) {
            Config_removeSetting(name);
            Globals_syslog(LOG_LEVEL_INFO, "Removed custom event \"%s=%s\"", name, value);
        } else if (value[0]) {
            Globals_syslog(LOG_LEVEL_WARNING,
                           "Not setting custom event \"%s=%s\". Please edit config.ini directly "
                           "instead",
                           name, value);
        } else {
            Config_setSetting(name, "");
            Globals_syslog(LOG_LEVEL_INFO, "Set custom event \"%s=%s\"", name, value);
        }
    }
    std::free(text);
}

void handleIgnoreDeviceRequest(uint16_t c, MSG_HEADER* msg) {
    const uint8_t* p = payload(msg);
    char serial[129] = {0};
    // The serial is optional: 133 is 4 bytes of ids, 1 flag byte and 128 of serial. A shorter
    // request, or one with the flag at 0, matches by ids alone and passes null.
    bool bySerial = msg->size >= 133 && p[4] != 0;
    // The buffer has 129 bytes, so a serial that fills all 128 is still NUL-terminated.
    if (bySerial)
        std::memcpy(serial, p + 5, 128);
    Devicemanager_addDeviceIgnore(c, u16(p), u16(p + 2), bySerial ? serial : nullptr);
}

void handleUnignoreDeviceRequest(uint16_t c, MSG_HEADER* msg) {
    char* text = payloadText(msg, msg->size);
    Devicemanager_removeDeviceIgnore(c, text);
    std::free(text);
}

void handleSetDevicePassword(uint16_t c, MSG_HEADER* msg) {
    // The length goes along with the pointer because the payload need not end in a NUL.
    Devicemanager_setDevicePassword(c, msg->address, static_cast<int>(msg->size),
                                    reinterpret_cast<const char*>(payload(msg)));
    NetworkServer_sendMsgToConnection(
        c, Msghandler_takeMsg(0, MSG_SET_DEVICE_PASSWORD_ACK, 0, 0, 0, 0, msg->address));
}

void handleListIgnoredDevices(uint16_t c, MSG_HEADER*) {
    char* list = Config_getSetting("IgnoredDevices", Devicemanager_getDefaultDeviceIgnore(), true);
    const char* text = list ? list : "";
    // Counts the terminator, so an empty or absent list is still sent as one zero byte.
    uint32_t size = static_cast<uint32_t>(std::strlen(text) + 1);
    MSG_HEADER* reply = Msghandler_takeMsg(size, MSG_LIST_IGNORED_DEVICES_ACK, 0, 0, 0, 0, 0);
    std::memcpy(at(reply, 33), text, size);
    std::free(list);
    NetworkServer_sendMsgToConnection(c, reply);
}

// Sends nothing when the device is not bound or a time cannot be had; the client then gets no
// reply at all.
void handleGetTimeInUse(uint16_t c, MSG_HEADER* msg) {
    if (!Devicemanager_isBound(msg->address))
        return;
    int64_t bound = Devicemanager_getBoundTime(msg->address);
    struct timespec ts;
    if (bound < 0 || clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return;
    // Both times must be seconds of the monotonic clock, which setting the system date does not
    // shift. Bound at 1000 and asked at 1090 gives 90.
    int64_t seconds = static_cast<int64_t>(ts.tv_sec) - bound;
    MSG_HEADER* reply = echoReply(msg, 8, MSG_GET_TIME_IN_USE_ACK);
    std::memcpy(at(reply, 33), &seconds, 8);
    NetworkServer_sendMsgToConnection(c, reply);
}

void handleClaimPort(uint16_t, MSG_HEADER* msg) {
    Devicemanager_claimPort(msg->address);
}
void handleReleasePort(uint16_t, MSG_HEADER* msg) {
    Devicemanager_releasePort(msg->address);
}

// ---- workers ----

struct RENAME_ARGS {
    uint16_t connectionId;
    // handleRenameServer copies at most 127 characters into this zeroed array, so it is always
    // terminated.
    char name[128];
};

// Stores the name before announcing the change, so that a client reacting to the message finds the
// new name.
void storeServerName(const char* name) {
    Config_setSetting("ServerName", name);
    NetworkServer_sendMsgToAllConnections(Msghandler_generateServerConfigChangeMsg());
}

// Runs on a worker and owns its arguments. Without an OnServerRename command the rename takes
// effect directly. With one, the exit code decides: 1 stores the name, 2 tells the client that it
// lacks permission, and any other code, 0 included, leaves the name as it was.
void* renameServerThreadRoutine(void* arg) {
    RENAME_ARGS* args = static_cast<RENAME_ARGS*>(arg);
    char* command = Config_getSetting("OnServerRename", nullptr, false);
    if (!command) {
        storeServerName(args->name);
        std::free(args);
        return nullptr;
    }
    char clientIp[64] = {0};
    struct sockaddr_storage peer = NetworkServer_getConnectionPeerAddr(args->connectionId);
    nice_ntop(&peer, clientIp, sizeof(clientIp));
    char clientId[64] = {0};
    NetworkServer_getConnectionClientId(args->connectionId, clientId);
    char connText[16];
    std::snprintf(connText, sizeof(connText), "%u", args->connectionId);
    const char* replacements[] = {"$NEW_NAME$",  args->name, "$CLIENT_IP$",     clientIp,
                                  "$CLIENT_ID$", clientId,   "$CONNECTION_ID$", connText};
    // The 8 counts array entries, meaning four placeholder and value pairs. It must grow by 2 with
    // each pair added.
    COMMAND_RESULT r = Hooks_runCommand(command, replacements, 8, nullptr);
    // The order matters: an exit code says something only once the command has started and was not
    // ended by a signal.
    if (!r.started) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d starting onServerRename \"%s\", %s", r.error,
                       command, strerror(r.error));
    } else if (r.signal) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d (%s) unhandled signal %d:%d running onRenameServer",
                       EINTR, strerror(EINTR), r.rawStatus >> 8, r.signal);
    } else if (r.exitCode == 2) {
        NetworkServer_sendMsgToConnection(
            args->connectionId, Msghandler_generateServerMsg("INSUFFICIENT_PERMISSIONS_MSG"));
    } else if (r.exitCode == 1) {
        storeServerName(args->name);
    }
    std::free(command);
    std::free(args);
    return nullptr;
}

// The text is copied because the message is valid only during this call, while the worker may run
// the external command long after it.
void handleRenameServer(uint16_t c, MSG_HEADER* msg) {
    RENAME_ARGS* args = static_cast<RENAME_ARGS*>(std::calloc(1, sizeof(RENAME_ARGS)));
    args->connectionId = c;
    char* text = payloadText(msg, 127);
    std::memcpy(args->name, text, std::strlen(text));
    std::free(text);
    Globals_spawnWorker(renameServerThreadRoutine, args);
}

struct NICKNAME_ARGS {
    uint16_t connectionId;
    // The worker's own duplicate, released at the end of its routine.
    MSG_HEADER* msg;
};

// The vendor id is at payload offset 0, the product id at 2, the device address at 4 and the new
// nickname from 8. Unlike OnServerRename, exit status 0 accepts the change here; 2 reports missing
// permission, and others drop the request silently.
void* setDeviceNicknameThreadRoutine(void* arg) {
    NICKNAME_ARGS* args = static_cast<NICKNAME_ARGS*>(arg);
    const uint8_t* p = payload(args->msg);
    uint16_t vid = u16(p), pid = u16(p + 2);
    uint32_t address = u32(p + 4);
    char* devPath = nullptr;
    char* descriptors = nullptr;
    Devicemanager_lookupDevPathDescriptorsFromAddress(address, &devPath, &descriptors);
    // Read before the hook runs and the change is applied, so that $NICKNAME$ still stands for the
    // old name.
    char current[64] = {0};
    Msghandler_currentNickname(args->msg, current);
    char requested[64] = {0};
    // Copying 63 of 64 bytes leaves the last one zero, which terminates a nickname that fills its
    // field.
    std::memcpy(requested, p + 8, 63);
    char clientId[64] = {0};
    NetworkServer_getConnectionClientId(args->connectionId, clientId);
    char clientIp[64] = {0};
    struct sockaddr_storage peer = NetworkServer_getConnectionPeerAddr(args->connectionId);
    nice_ntop(&peer, clientIp, sizeof(clientIp));
    const char* replacements[] = {"$NICKNAME$",  current,  "$NEW_NICKNAME$", requested,
                                  "$CLIENT_ID$", clientId, "$CLIENT_IP$",    clientIp};
    // Starts at 0, so the change goes through if no hook sets a status.
    int exitStatus = 0;
    Devicemanager_processEventHook("onChangeNickname", vid, pid, nullptr, devPath ? devPath : "",
                                   address, descriptors, replacements, 8, &exitStatus);
    if (exitStatus == 0) {
        // Applied before the device information is sent out, so that the broadcast can carry the
        // new nickname.
        Msghandler_applyNickname(args->msg);
        Devicemanager_sendDeviceInfoToAllConnections(address);
    } else if (exitStatus == 2) {
        NetworkServer_sendMsgToConnection(
            args->connectionId, Msghandler_generateServerMsg("INSUFFICIENT_PERMISSIONS_MSG"));
    }
    std::free(devPath);
    std::free(descriptors);
    Msghandler_releaseMsg(args->msg);
    std::free(args);
    return nullptr;
}

void handleSetDeviceNickname(uint16_t c, MSG_HEADER* msg) {
    NICKNAME_ARGS* args = static_cast<NICKNAME_ARGS*>(std::calloc(1, sizeof(NICKNAME_ARGS)));
    args->connectionId = c;
    args->msg = Msghandler_dupMsg(msg);
    Globals_spawnWorker(setDeviceNicknameThreadRoutine, args);
}

}  // namespace

// Indexes the table by message type, so it must reach up to the highest type used here. Types not
// listed keep whatever entry the caller put there. A new type also needs its layout covered by
// Msghandler_checkRequest, since the handlers read their payload without checking its size again.
void Msghandler_fillHandlers(MSG_HANDLER_FN* map) {
    // The types mapped to handleNothing are accepted but have no effect and get no reply from this
    // table.
    map[MSG_SERVER_LOGIN] = handleNothing;
    map[MSG_SERVER_LOGOUT] = handleServerLogout;
    map[MSG_DEVICE_ENUM] = handleUsbEnum;
    map[MSG_SERVER_PING] = handleServerPing;
    map[MSG_URB_CTRLTRANSFER] = handleCtrlTransfer;
    map[MSG_CLIENT_PING_ACK] = handleClientPingAck;
    map[MSG_BI_SUBMIT_URB] = handleBulkInterruptTransfer;
    map[MSG_GET_PORT_STATUS] = handleGetPortStatus;
    map[MSG_RESET_PORT] = handleResetPort;
    map[MSG_DEVICE_BIND] = handleBindDevice;
    map[MSG_CLEAR_HALT] = handleClearHalt;
    map[MSG_RESET_EP] = handleResetEndpoint;
    map[MSG_ABORT_EP] = handleAbortEndpoint;
    map[MSG_GET_CURRENT_FRAME_NUMBER] = handleGetCurrentFrameNumber;
    map[MSG_DEVICE_UNBIND] = handleUnbindDevice;
    map[MSG_ISO_TRANSFER_URB] = handleIsoTransfer;
    map[MSG_RENAME_SERVER] = handleRenameServer;
    map[MSG_SET_DEVICE_NICKNAME] = handleSetDeviceNickname;
    map[MSG_CLIENT_MESSAGE] = handleClientMessage;
    map[MSG_SET_CUSTOM_DEVICE_EVENT] = handleSetCustomDeviceEvent;
    map[MSG_POWER_PORT] = handlePowerPort;
    map[MSG_RESET_EP_CLEAR_HALT] = handleResetEndpointClearHalt;
    map[MSG_RESET_PORT_WITH_SELECT] = handleResetPortWithSelect;
    map[MSG_HUB_REQUEST] = handleHubRequest;
    map[MSG_IGNORE_DEVICE_REQUEST] = handleIgnoreDeviceRequest;
    map[MSG_ADD_REVERSE_CLIENT] = handleNothing;
    map[MSG_REMOVE_REVERSE_CLIENT] = handleNothing;
    map[MSG_LIST_REVERSE_CLIENTS] = handleNothing;
    map[MSG_SET_DEVICE_PASSWORD] = handleSetDevicePassword;
    map[MSG_SERVER_COMMAND] = handleNothing;
    map[MSG_ALLOCATE_STREAMS] = handleAllocStreams;
    map[MSG_FREE_STREAMS] = handleFreeStreams;
    // Shares the bulk handler, which looks at the message type to tell whether the field at offset
    // 5 is also a stream number.
    map[MSG_BULK_STREAM_SUBMIT] = handleBulkInterruptTransfer;
    map[MSG_ISO_TRANSFER_URB_V2] = handleIsoTransfer;
    map[MSG_LIST_IGNORED_DEVICES] = handleListIgnoredDevices;
    map[MSG_UNIGNORE_DEVICE_REQUEST] = handleUnignoreDeviceRequest;
    map[MSG_GET_TIME_IN_USE] = handleGetTimeInUse;
    map[MSG_CLAIM_PORT] = handleClaimPort;
    map[MSG_RELEASE_PORT] = handleReleasePort;
}
