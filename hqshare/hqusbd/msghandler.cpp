/*
 * Receives protocol messages, checks their payload and routes them by type byte to a handler
 * table, and builds several of the messages the server sends. Msghandler_handleMsg is the entry
 * point: a malformed request is refused before its handler can read it, and device requests for an
 * unbound address run in an "absent" mode. Binds and unbinds are queued to one worker thread, with
 * a counter that lets callers wait for it. Nicknames live in a shared list that is matched by
 * serial, address or product. Msghandler_Constructor must run before the queue and the nicknames
 * work, and Msghandler_Destructor stops the worker before it frees the queue.
 */
#include "msghandler.h"

#include <netinet/in.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "blockcache.h"
#include "configmanager.h"
#include "devicemanager.h"
#include "globals.h"
#include "list.h"
#include "msghandlers_impl.h"
#include "network_server.h"

namespace {

typedef void (*MSG_HANDLER)(uint16_t connectionId, MSG_HEADER* msg);
// Indexed by message type, with slots 0 to 254; type 255 has none and is turned away in
// Msghandler_handleMsg. A null slot means the type is unknown.
MSG_HANDLER handlerMap[255];

// Both lists are null before construction and after destruction, and the functions that queue
// requests or look up nicknames return quietly in that state.
PLIST bindUnbinds = nullptr;
PLIST nicknames = nullptr;
pthread_t bindUnbindThread;
bool bindUnbindThreadStarted = false;
// Requests queued and not yet carried out, so a caller can wait until the
// worker has finished with everything it was given.
pthread_mutex_t bindUnbindCountMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t bindUnbindCountCond = PTHREAD_COND_INITIALIZER;
int bindUnbindsPending = 0;

// Called with 1 before a request is queued and with -1 after it has been carried out. Reaching
// zero wakes everyone in Msghandler_waitBindUnbindsDone.
void countBindUnbind(int delta) {
    pthread_mutex_lock(&bindUnbindCountMutex);
    bindUnbindsPending += delta;
    if (bindUnbindsPending == 0)
        pthread_cond_broadcast(&bindUnbindCountCond);
    pthread_mutex_unlock(&bindUnbindCountMutex);
}

struct BIND_UNBIND_REQUEST {
    uint16_t connectionId;
    uint32_t address;
    bool bind;
};

// A single thread drains the queue, so binds and unbinds run one at a time in the order they were
// queued. A null element ends the loop.
void* bindUnbindThreadRoutine(void*) {
    for (;;) {
        BIND_UNBIND_REQUEST* request =
            static_cast<BIND_UNBIND_REQUEST*>(list_takeheadblocking(bindUnbinds));
        if (!request)
            break;
        // A bind for an address that is already bound is dropped without a reply from here, but
        // still counts as carried out below.
        if (!request->bind) {
            Devicemanager_unbind(request->connectionId, request->address);
        } else if (!Devicemanager_isBound(request->address)) {
            Devicemanager_bind(request->connectionId, request->address);
        }
        std::free(request);
        // Counted down last, so a waiter that sees zero can rely on the bind or unbind having
        // returned.
        countBindUnbind(-1);
    }
    return nullptr;
}

// Carries the device to look for into the list walk and the result out of it. done makes the first
// match win, because the walk itself goes on to the end.
struct NICKNAME_LOOKUP {
    uint32_t address;
    uint16_t idVendor;
    uint16_t idProduct;
    const char* serial;
    char* buffer;
    bool done;
};

void matchNickname(void* element, void* arg) {
    PDEVICE_NICKNAME entry = static_cast<PDEVICE_NICKNAME>(element);
    NICKNAME_LOOKUP* lookup = static_cast<NICKNAME_LOOKUP*>(arg);
    if (lookup->done)
        return;
    bool hasSerial = lookup->serial && lookup->serial[0];
    bool match;
    // An entry is one of three kinds. Vendor 0 marks an entry by serial, as
    // Msghandler_applyNickname leaves the ids zero there. Vendor and product 0xffff mark an entry
    // by address alone. The rest compare both ids, with address 0 as a wildcard: vendor 0x1234,
    // product 0x5678, address 0 names every device with those ids.
    if (entry->vendor == 0 && hasSerial) {
        match = strncmp(entry->serial, lookup->serial, sizeof(entry->serial)) == 0;
    } else if (entry->vendor == 0xffff && entry->product == 0xffff) {
        match = entry->address == lookup->address;
    } else {
        match = entry->vendor == lookup->idVendor && entry->product == lookup->idProduct &&
                (entry->address == 0 || entry->address == lookup->address);
    }
    if (match) {
        // The target buffer must hold 64 bytes; this length is fixed here and not passed along by
        // the callers.
        Globals_copyText(lookup->buffer, 64, entry->nickname);
        lookup->done = true;
    }
}

// Copies bytes instead of casting, since payload fields sit at odd offsets such as 9 or 13. The
// value is taken in the host's byte order.
uint32_t readU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t readU16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// A request that fails validation gets its normal reply with the error;
// requests that have no reply of their own are dropped with a log line.
void rejectRequest(uint16_t connectionId, const MSG_HEADER* msg, int error) {
    // These defaults fit the replies that carry just a 32-bit result; the cases below change what
    // differs. resultOffset counts from the start of the message, header included, so the control
    // transfer's 41 lies eight bytes further into the payload than the usual 33.
    uint8_t replyType = 0;
    uint32_t replySize = 4;
    uint32_t resultOffset = 33;
    switch (msg->type) {
        case MSG_URB_CTRLTRANSFER:
            replyType = MSG_URB_CTRLTRANSFER_ACK;
            replySize = 16;
            resultOffset = 41;
            break;
        case MSG_BI_SUBMIT_URB:
        case MSG_BULK_STREAM_SUBMIT:
            replyType = MSG_BI_SUBMIT_URB_ACK;
            break;
        case MSG_ISO_TRANSFER_URB:
        case MSG_ISO_TRANSFER_URB_V2:
            replyType = MSG_ISO_TRANSFER_URB_ACK;
            replySize = 12;
            break;
        case MSG_GET_PORT_STATUS:
            replyType = MSG_GET_PORT_STATUS_ACK;
            replySize = 6;
            break;
        case MSG_RESET_PORT:
        case MSG_RESET_PORT_WITH_SELECT:
            replyType = MSG_RESET_PORT_ACK;
            break;
        case MSG_CLEAR_HALT:
            replyType = MSG_CLEAR_HALT_ACK;
            break;
        case MSG_RESET_EP:
            replyType = MSG_RESET_EP_ACK;
            break;
        case MSG_ABORT_EP:
            replyType = MSG_ABORT_EP_ACK;
            break;
        case MSG_RESET_EP_CLEAR_HALT:
            replyType = MSG_RESET_EP_CLEAR_HALT_ACK;
            break;
        case MSG_POWER_PORT:
            replyType = MSG_POWER_PORT_ACK;
            break;
        case MSG_HUB_REQUEST:
            replyType = MSG_HUB_REQUEST_ACK;
            break;
        case MSG_ALLOCATE_STREAMS:
            replyType = MSG_ALLOCATE_STREAMS_ACK;
            break;
        case MSG_FREE_STREAMS:
            replyType = MSG_FREE_STREAMS_ACK;
            break;
        default:
            Globals_syslog(LOG_LEVEL_WARNING,
                           "Warning, dropped a malformed message of type %d with a payload of %u "
                           "bytes",
                           msg->type, msg->size);
            return;
    }
    Globals_syslog(LOG_LEVEL_WARNING,
                   "Warning, refused a malformed message of type %d with a payload of %u bytes, %d",
                   msg->type, msg->size, error);
    // The identifying fields and the address are copied from the request, so the refusal carries
    // the same ones as the request it answers.
    MSG_HEADER* reply = Msghandler_takeMsg(replySize, replyType, msg->request, msg->response,
                                           msg->chain, msg->handler, msg->address);
    int32_t result = error;
    std::memcpy(reinterpret_cast<uint8_t*>(reply) + resultOffset, &result, 4);
    NetworkServer_sendMsgToConnection(connectionId, reply);
}

// Requests that act on one device.
bool isDeviceOperation(uint8_t type) {
    // A type missing here reaches its handler even when the device is not bound, so a new request
    // that touches a device belongs in this list. MSG_CLAIM_PORT and MSG_RELEASE_PORT are left out
    // because Msghandler_handleMsg drops them itself for unbound devices.
    switch (type) {
        case MSG_URB_CTRLTRANSFER:
        case MSG_BI_SUBMIT_URB:
        case MSG_GET_PORT_STATUS:
        case MSG_RESET_PORT:
        case MSG_CLEAR_HALT:
        case MSG_RESET_EP:
        case MSG_ABORT_EP:
        case MSG_ISO_TRANSFER_URB:
        case MSG_POWER_PORT:
        case MSG_RESET_EP_CLEAR_HALT:
        case MSG_RESET_PORT_WITH_SELECT:
        case MSG_HUB_REQUEST:
        case MSG_ALLOCATE_STREAMS:
        case MSG_FREE_STREAMS:
        case MSG_BULK_STREAM_SUBMIT:
        case MSG_ISO_TRANSFER_URB_V2:
            return true;
        default:
            return false;
    }
}

}  // namespace

MSG_HEADER* Msghandler_takeMsg(uint32_t size, uint8_t type, int32_t request, int32_t response,
                               int32_t chain, uint64_t handler, uint32_t address) {
    return Msghandler_takeMsgPartlyCleared(size, size, type, request, response, chain, handler,
                                           address);
}

// Zeroes the header and the first cleared bytes of the payload, capped at size. With size 1000 and
// cleared 12, the last 988 bytes have no defined content, and the caller must write them before
// the message is sent.
MSG_HEADER* Msghandler_takeMsgPartlyCleared(uint32_t size, uint32_t cleared, uint8_t type,
                                            int32_t request, int32_t response, int32_t chain,
                                            uint64_t handler, uint32_t address) {
    size_t total = sizeof(MSG_HEADER) + size;
    MSG_HEADER* msg = static_cast<MSG_HEADER*>(blockcache::take(total));
    std::memset(msg, 0, sizeof(MSG_HEADER) + (cleared < size ? cleared : size));
    msg->type = type;
    msg->timeout = 0;
    msg->request = request;
    msg->response = response;
    msg->chain = chain;
    msg->handler = handler;
    msg->address = address;
    // size counts the payload alone, without the header; the length checks and the copying code
    // depend on that.
    msg->size = size;
    return msg;
}

// The amount copied comes from msg->size, so the header must already be known to match the memory
// behind it. Null gives null.
MSG_HEADER* Msghandler_dupMsg(const MSG_HEADER* msg) {
    if (!msg)
        return nullptr;
    size_t total = sizeof(MSG_HEADER) + msg->size;
    MSG_HEADER* copy = static_cast<MSG_HEADER*>(std::malloc(total));
    std::memcpy(copy, msg, total);
    return copy;
}

void Msghandler_releaseMsg(MSG_HEADER* msg) {
    blockcache::give(msg);
}

bool Msghandler_checkHeader(const void* buffer, size_t length) {
    if (!buffer || length < sizeof(MSG_HEADER))
        return false;
    // The header is copied out because the buffer need not be aligned for it. The comparison
    // subtracts from length, which the test above keeps from going below zero, rather than adding
    // to a size the peer chose. Extra bytes after the payload are accepted.
    MSG_HEADER header;
    std::memcpy(&header, buffer, sizeof(header));
    return header.size <= length - sizeof(MSG_HEADER);
}

// Returns 0 for an acceptable request, -EINVAL when the payload is too short or inconsistent, and
// -ENOMEM when the requested amount is over the limit. It reads up to msg->size bytes of payload,
// so Msghandler_checkHeader's condition must hold first.
int Msghandler_checkRequest(const MSG_HEADER* msg) {
    if (!msg)
        return -EINVAL;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(msg) + sizeof(MSG_HEADER);
    // Kept in 64 bits so that sums with the peer's lengths cannot wrap: a length of 0xffffffff
    // plus 13 would come out as 12 in 32 bits and pass.
    const uint64_t size = msg->size;
    auto has = [&](uint64_t need) { return size >= need; };
    switch (msg->type) {
        case MSG_URB_CTRLTRANSFER: {
            if (!has(16))
                return -EINVAL;
            // The USB setup packet starts at byte 8: its top bit gives the direction and its
            // length field is at byte 14. Data follows for OUT transfers alone, so an OUT request
            // of 64 bytes needs a payload of 80.
            bool in = (p[8] & 0x80) != 0;
            return in || has(16ull + readU16(p + 14)) ? 0 : -EINVAL;
        }
        case MSG_BI_SUBMIT_URB:
        case MSG_BULK_STREAM_SUBMIT: {
            if (!has(13))
                return -EINVAL;
            // Bit 7 of the endpoint address means IN. An OUT request must bring its data after the
            // 13 fixed bytes, so 512 bytes of data need a payload of 525.
            bool in = (p[0] & 0x80) != 0;
            uint64_t length = readU32(p + 9);
            if (!in && !has(13ull + length))
                return -EINVAL;
            // The limit matters for IN requests too, because their length is a bare number with no
            // data behind it to prove it.
            return length + 4 > kMaxReplyOrDataSize ? -ENOMEM : 0;
        }
        case MSG_ISO_TRANSFER_URB:
        case MSG_ISO_TRANSFER_URB_V2: {
            if (!has(17))
                return -EINVAL;
            bool in = (p[0] & 0x80) != 0;
            uint64_t length = readU32(p + 5);
            uint64_t packets = readU32(p + 13);
            // Bounding the packet count first keeps the product and the loop below small.
            if (packets == 0 || packets > 0xffff)
                return -EINVAL;
            // Seventeen fixed bytes, then 12 per packet, then the data of an OUT transfer: 8
            // packets need 113 bytes, and with 1024 bytes of OUT data 1137. This test must come
            // before the loop, which reads the packet entries.
            uint64_t need = 17ull + 12ull * packets;
            if (!has(need) || (!in && !has(need + length)))
                return -EINVAL;
            // Each entry starts with its packet's length. Together they may stay below the
            // transfer's length but not exceed it, or packets would reach past the data.
            uint64_t sum = 0;
            for (uint64_t k = 0; k < packets; ++k)
                sum += readU32(p + 17 + 12 * k);
            if (sum > length)
                return -EINVAL;
            // The reply holds 12 bytes, 12 per packet and, for IN, the data: 8 packets with 8192
            // bytes make 8300. length is tested separately because an OUT transfer's data does not
            // enter that sum.
            return 12 + 12 * packets + (in ? length : 0) > kMaxReplyOrDataSize ||
                           length > kMaxReplyOrDataSize
                       ? -ENOMEM
                       : 0;
        }
        case MSG_CLEAR_HALT:
        case MSG_RESET_EP:
        case MSG_ABORT_EP:
        case MSG_RESET_EP_CLEAR_HALT:
        case MSG_POWER_PORT:
        case MSG_IGNORE_DEVICE_REQUEST:
            return has(4) ? 0 : -EINVAL;
        case MSG_RESET_PORT_WITH_SELECT:
            // All 18 bytes are required whatever p[1] says, which leaves 16 after the first two,
            // as many as p[1] may name.
            return has(18) && p[1] <= 16 ? 0 : -EINVAL;
        case MSG_HUB_REQUEST: {
            if (!has(8))
                return -EINVAL;
            // Here the setup packet opens the payload, so its length field is at byte 6 and OUT
            // data starts at byte 8.
            bool in = (p[0] & 0x80) != 0;
            return in || has(8ull + readU16(p + 6)) ? 0 : -EINVAL;
        }
        case MSG_ALLOCATE_STREAMS:
        case MSG_FREE_STREAMS: {
            if (!has(8))
                return -EINVAL;
            // One byte per endpoint follows the 8 fixed bytes, so 4 endpoints need 12 bytes.
            uint64_t eps = readU32(p + 4);
            return eps <= 30 && has(8ull + eps) ? 0 : -EINVAL;
        }
        case MSG_SET_DEVICE_NICKNAME:
            return has(72) ? 0 : -EINVAL;
        case MSG_CLIENT_MESSAGE:
            return has(32) ? 0 : -EINVAL;
        default:
            // Types without a case pass with any payload size, so their handlers must look at
            // msg->size before they read.
            return 0;
    }
}

bool Msghandler_findFirstInterface(const uint8_t* descriptors, uint32_t address,
                                   uint8_t classes[3]) {
    // Reads past the end yield 0, which the loop takes for an empty descriptor, so a chain that
    // runs off the buffer ends the search.
    auto at = [&](size_t i) -> uint8_t { return i < kDescriptorsSize ? descriptors[i] : 0; };
    // The first 18 bytes are the device descriptor and the next 9 the configuration descriptor, so
    // the search starts at 27. Each step advances by the descriptor's own length: an 8-byte one at
    // 27 leads to 35. Zero has to stop the loop, since it would not advance.
    for (size_t pos = 27;;) {
        uint8_t length = at(pos);
        if (length == 0) {
            Globals_syslog(LOG_LEVEL_INFO, "Empty descriptor for device at address %u!", address);
            return false;
        }
        // Type 4 is an interface descriptor, with class, subclass and protocol at offsets 5 to 7.
        if (at(pos + 1) == 4) {
            classes[0] = at(pos + 5);
            classes[1] = at(pos + 6);
            classes[2] = at(pos + 7);
            return true;
        }
        pos += length;
    }
}

MSG_HEADER* Msghandler_generateDeviceInfoMsg(uint32_t address, uint16_t idVendor,
                                             uint16_t idProduct, uint8_t state, const char* vendor,
                                             const char* product, const char* serial,
                                             const uint8_t* descriptors, const uint8_t* connUuid,
                                             const struct sockaddr_storage* peerAddr,
                                             const char* clientId, const char* hostname,
                                             const MSG_HEADER* inMsg) {
    // An answer to a request repeats that request's identifiers and header address; without one
    // they are zero. The device's own address travels in the payload either way.
    MSG_HEADER* msg =
        inMsg ? Msghandler_takeMsg(kDeviceInfoPayloadSize, MSG_DEVICE_INFO, inMsg->request,
                                   inMsg->response, inMsg->chain, inMsg->handler, inMsg->address)
              : Msghandler_takeMsg(kDeviceInfoPayloadSize, MSG_DEVICE_INFO, 0, 0, 0, 0, 0);
    DEVICE_INFO_MSG* info = reinterpret_cast<DEVICE_INFO_MSG*>(msg);
    info->idVendor = idVendor;
    info->idProduct = idProduct;
    Globals_copyText(info->vendor, sizeof(info->vendor), vendor);
    Globals_copyText(info->product, sizeof(info->product), product);
    info->address = address;
    info->state = state;
    if (connUuid)
        std::memcpy(info->boundConnectionuuid, connUuid, 16);
    if (peerAddr) {
        if (peerAddr->ss_family == AF_INET) {
            const sockaddr_in* in4 = reinterpret_cast<const sockaddr_in*>(peerAddr);
            std::memcpy(&info->boundConnectionIp, &in4->sin_addr, 4);
        } else if (peerAddr->ss_family == AF_INET6) {
            const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(peerAddr);
            // An IPv4 peer on an IPv6 socket appears as a mapped address, whose last four bytes
            // are the IPv4 address. It is reported in the IPv4 field, and the field not used stays
            // zero.
            if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
                std::memcpy(&info->boundConnectionIp, &in6->sin6_addr.s6_addr[12], 4);
            } else {
                std::memcpy(info->boundConnectionIp6, &in6->sin6_addr, 16);
            }
        }
    }
    char nickname[64] = {0};
    // The product id goes before the vendor id here, the reverse of this function's own
    // parameters; both have the same type, so the compiler would not notice a swap.
    Msghandler_getNickname(address, idProduct, idVendor, serial, nickname);
    Globals_copyText(info->nickname, sizeof(info->nickname), nickname);
    if (descriptors) {
        // Byte 17 ends the device descriptor, and byte 22 is offset 4 of the configuration
        // descriptor that starts at 18.
        info->numConfigurations = descriptors[17];
        info->numInterfacesInFirstConfiguration = descriptors[22];
        uint8_t classes[3] = {0, 0, 0};
        if (Msghandler_findFirstInterface(descriptors, address, classes)) {
            info->firstInterfaceClass = classes[0];
            info->firstInterfaceSubClass = classes[1];
            info->firstInterfaceProtocol = classes[2];
        }
    }
    Globals_copyText(info->clientId, sizeof(info->clientId), clientId);
    Globals_copyText(info->deviceSerial, sizeof(info->deviceSerial), serial);
    Globals_copyText(info->boundHostname, sizeof(info->boundHostname), hostname);
    return msg;
}

// descriptors, when given, must hold kDescriptorsSize bytes, as that many are copied; when null
// the field stays zero.
MSG_HEADER* Msghandler_generateBindAckMsg(uint32_t address, uint8_t speed,
                                          const uint8_t* descriptors, const char* serial,
                                          const char* product, int32_t result) {
    MSG_HEADER* msg =
        Msghandler_takeMsg(kBindAckPayloadSize, MSG_DEVICE_BIND_ACK, 0, 0, 0, 0, address);
    DEVICE_BIND_ACK_MSG* ack = reinterpret_cast<DEVICE_BIND_ACK_MSG*>(msg);
    ack->result = result;
    ack->speed = speed;
    if (descriptors)
        std::memcpy(ack->descriptors, descriptors, kDescriptorsSize);
    Globals_copyText(ack->description, sizeof(ack->description), product);
    Globals_copyText(ack->serial, sizeof(ack->serial), serial);
    return msg;
}

MSG_HEADER* Msghandler_generateUnbindAckMsg(uint32_t address, bool wasKicked) {
    MSG_HEADER* msg =
        Msghandler_takeMsg(kUnbindAckPayloadSize, MSG_DEVICE_UNBIND_ACK, 0, 0, 0, 0, address);
    // The result tells the peer why the binding ended: 2 when it was kicked, 1 otherwise.
    reinterpret_cast<DEVICE_UNBIND_ACK_MSG*>(msg)->result = wasKicked ? 2 : 1;
    return msg;
}

MSG_HEADER* Msghandler_generateServerMsg(const char* messageText) {
    const char* text = messageText ? messageText : "";
    // The terminating zero is sent too, so "abc" makes a payload of 4 bytes, and null or empty
    // text one of 1.
    uint32_t size = static_cast<uint32_t>(std::strlen(text) + 1);
    MSG_HEADER* msg = Msghandler_takeMsg(size, MSG_SERVER_MESSAGE, 0, 0, 0, 0, 0);
    std::memcpy(Msghandler_payload(msg), text, size);
    return msg;
}

MSG_HEADER* Msghandler_generateServerConfigChangeMsg() {
    char* name = Config_getSetting("ServerName", platform.defaultServerName, true);
    if (name && std::strstr(name, "$HOSTNAME$")) {
        char* hostSetting = Config_getSetting("Hostname", "$HOSTNAME$", true);
        char host[255] = {0};
        // A configured Hostname wins. If it is absent or still the bare marker, the system's name
        // is used. One byte less is passed to gethostname, so a truncated name stays terminated by
        // the zeroed buffer.
        if (hostSetting && std::strcmp(hostSetting, "$HOSTNAME$") != 0) {
            Globals_copyText(host, sizeof(host), hostSetting);
        } else if (gethostname(host, sizeof(host) - 1) != 0) {
            int err = errno;
            Globals_syslog(LOG_LEVEL_ERR, "Error %d calling gethostname, %s", err, strerror(err));
            host[0] = '\0';
        }
        std::free(hostSetting);
        char* replaced = Globals_strReplace(name, "$HOSTNAME$", host);
        std::free(name);
        name = replaced;
    }
    MSG_HEADER* msg =
        Msghandler_takeMsg(kServerConfigPayloadSize, MSG_SERVER_CONFIG_CHANGE, 0, 0, 0, 0, 0);
    Globals_copyText(reinterpret_cast<SERVER_CONFIG_MSG*>(msg)->serverName, 128, name);
    std::free(name);
    return msg;
}

bool Msghandler_Constructor() {
    std::memset(handlerMap, 0, sizeof(handlerMap));
    Msghandler_fillHandlers(handlerMap);
    if (!nicknames)
        nicknames = takeList();
    if (!bindUnbinds)
        bindUnbinds = takeList();
    // The worker blocks on bindUnbinds at once, so the list has to exist before the thread starts.
    int rc = Globals_createThread(&bindUnbindThread, bindUnbindThreadRoutine, nullptr);
    if (rc != 0) {
        Globals_syslog(LOG_LEVEL_ERR,
                       "Failed to create bindUnbindProcessingThread due to error %d (%s)", rc,
                       strerror(rc));
        return false;
    }
    // Set after a successful start, so the destructor does not join a thread that was not created.
    bindUnbindThreadStarted = true;
    return true;
}

void Msghandler_Destructor() {
    // Nickname and rename workers use the lists below.
    Globals_joinWorkers();
    blockcache::clear();
    if (nicknames) {
        list_removeAll(nicknames, list_freeSimpleElement, nullptr);
        releaseList(nicknames);
        nicknames = nullptr;
    }
    if (bindUnbinds) {
        if (bindUnbindThreadStarted) {
            // The null marker goes to the end of the queue, so requests already waiting are still
            // carried out before the worker leaves. What is queued behind the marker is freed
            // below without being run.
            list_add(bindUnbinds, nullptr);
            pthread_join(bindUnbindThread, nullptr);
            bindUnbindThreadStarted = false;
        }
        list_removeAll(bindUnbinds, list_freeSimpleElement, nullptr);
        releaseList(bindUnbinds);
        bindUnbinds = nullptr;
        // Requests dropped unrun no longer keep a waiter waiting.
        pthread_mutex_lock(&bindUnbindCountMutex);
        bindUnbindsPending = 0;
        pthread_cond_broadcast(&bindUnbindCountCond);
        pthread_mutex_unlock(&bindUnbindCountMutex);
    }
}

void Msghandler_handleMsg(uint16_t connectionId, MSG_HEADER* msg) {
    MSG_HANDLER handler = msg->type < 255 ? handlerMap[msg->type] : nullptr;
    if (!handler) {
        Globals_syslog(LOG_LEVEL_WARNING,
                       "Warning, this server has received an unknown message of type %d",
                       msg->type);
        return;
    }
    // Checked before the device's state, so a malformed request gets its error even if the address
    // is not bound. handler can then rely on the sizes tested there.
    int check = Msghandler_checkRequest(msg);
    if (check != 0) {
        rejectRequest(connectionId, msg, check);
        return;
    }
    // A peer acts only on a device that is bound: any other address is
    // answered as if the device were gone, and never reaches the hardware.
    if (isDeviceOperation(msg->type) && !Devicemanager_isBound(msg->address)) {
        Devicemanager_setTreatAsAbsent(true);
        handler(connectionId, msg);
        Devicemanager_setTreatAsAbsent(false);
        return;
    }
    if ((msg->type == MSG_CLAIM_PORT || msg->type == MSG_RELEASE_PORT) &&
        !Devicemanager_isBound(msg->address)) {
        Globals_syslog(LOG_LEVEL_DEBUG, "Dropped a port request of type %d for unbound device %u",
                       msg->type, msg->address);
        return;
    }
    handler(connectionId, msg);
}

namespace {
// Makes the removal and the addition in Msghandler_applyNickname one step among its callers, as
// each of the two locks the list separately.
pthread_mutex_t setDeviceNicknameMutex = PTHREAD_MUTEX_INITIALIZER;

struct NICKNAME_REQUEST {
    int32_t vendor;
    int32_t product;
    uint32_t address;
    char serial[128];
    bool bySerial;
};

char nicknameRequestMatches(void* element, void* arg) {
    PDEVICE_NICKNAME e = static_cast<PDEVICE_NICKNAME>(element);
    NICKNAME_REQUEST* r = static_cast<NICKNAME_REQUEST*>(arg);
    // A request by serial also matches the address-only entry for the same address, so setting a
    // name by serial replaces it. Other requests match on the exact vendor, product and address,
    // without wildcards.
    if (r->bySerial) {
        return strncmp(e->serial, r->serial, sizeof(e->serial)) == 0 ||
               (e->address == r->address && e->vendor == 0xffff && e->product == 0xffff);
    }
    return e->vendor == r->vendor && e->product == r->product && e->address == r->address;
}

// The device part of a nickname request (vendor, product, address and, in
// the 200-byte form, a serial); false when the payload is too short.
bool parseNicknameRequest(const MSG_HEADER* request, NICKNAME_REQUEST* r) {
    if (!request || request->size < 72)
        return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(request) + sizeof(MSG_HEADER);
    std::memset(r, 0, sizeof(*r));
    // The payload holds vendor at 0, product at 2, address at 4, the nickname from 8 to 71 and, in
    // the long form, the serial from 72.
    r->vendor = readU16(p);
    r->product = readU16(p + 2);
    r->address = readU32(p + 4);
    if (request->size >= 200)
        std::memcpy(r->serial, p + 72, 127);
    r->bySerial = request->size == 200 && r->serial[0];
    return true;
}
}  // namespace

void Msghandler_applyNickname(const MSG_HEADER* request) {
    NICKNAME_REQUEST r;
    if (!nicknames || !parseNicknameRequest(request, &r))
        return;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(request) + sizeof(MSG_HEADER);
    char nickname[64] = {0};
    // Copying 63 of the 64 bytes keeps the final zero in place.
    std::memcpy(nickname, p + 8, 63);
    pthread_mutex_lock(&setDeviceNicknameMutex);
    // Matching entries go in any case, so an empty nickname amounts to deleting the name.
    list_remove(nicknames, nicknameRequestMatches, list_freeSimpleElement, &r, nullptr);
    if (nickname[0]) {
        PDEVICE_NICKNAME e = static_cast<PDEVICE_NICKNAME>(std::calloc(1, sizeof(DEVICE_NICKNAME)));
        Globals_copyText(e->nickname, sizeof(e->nickname), nickname);
        // An entry by serial leaves vendor, product and address at zero, and matchNickname
        // recognises it by that zero vendor.
        if (request->size >= 200 && r.serial[0]) {
            Globals_copyText(e->serial, sizeof(e->serial), r.serial);
        } else {
            e->vendor = r.vendor;
            e->product = r.product;
            e->address = r.address;
        }
        list_add(nicknames, e);
    }
    pthread_mutex_unlock(&setDeviceNicknameMutex);
}

// Finds the entry that Msghandler_applyNickname would replace for this request, which can differ
// from the name Msghandler_getNickname gives the device. buffer needs 64 bytes and is left
// untouched if nothing matches or the request is too short.
void Msghandler_currentNickname(const MSG_HEADER* request, char* buffer) {
    NICKNAME_REQUEST r;
    if (!nicknames || !parseNicknameRequest(request, &r))
        return;
    struct Ctx {
        NICKNAME_REQUEST* r;
        char* buffer;
        bool done;
    } ctx{&r, buffer, false};
    list_operation(
        nicknames, nullptr,
        [](void* element, void* arg) {
            Ctx* c = static_cast<Ctx*>(arg);
            if (!c->done && nicknameRequestMatches(element, c->r)) {
                Globals_copyText(c->buffer, 64, static_cast<PDEVICE_NICKNAME>(element)->nickname);
                c->done = true;
            }
        },
        nullptr, &ctx, HINT_MULTIPLE);
}

// Returns before the work is done; Msghandler_waitBindUnbindsDone waits for it. The worker frees
// the request.
void Msghandler_queueBindUnbind(uint16_t connectionId, uint32_t address, bool bind) {
    if (!bindUnbinds)
        return;
    BIND_UNBIND_REQUEST* request =
        static_cast<BIND_UNBIND_REQUEST*>(std::calloc(1, sizeof(BIND_UNBIND_REQUEST)));
    request->connectionId = connectionId;
    request->address = address;
    request->bind = bind;
    // Counted before it is queued. The other way round, a quick worker could take the count from 0
    // to -1 first, and a waiter would return although this call had not finished queueing.
    countBindUnbind(1);
    list_add(bindUnbinds, request);
}

// Must not be called from the worker itself, whose current request still counts as pending and
// would keep it waiting forever. Requests added meanwhile prolong the wait.
void Msghandler_waitBindUnbindsDone() {
    pthread_mutex_lock(&bindUnbindCountMutex);
    while (bindUnbindsPending > 0)
        pthread_cond_wait(&bindUnbindCountCond, &bindUnbindCountMutex);
    pthread_mutex_unlock(&bindUnbindCountMutex);
}

// buffer needs 64 bytes and keeps its content when no entry matches, so callers should clear it
// first. If several entries match, the one added earliest wins.
void Msghandler_getNickname(uint32_t address, uint16_t idProduct, uint16_t idVendor,
                            const char* serial, char* buffer) {
    if (!nicknames || !buffer)
        return;
    NICKNAME_LOOKUP lookup = {address, idVendor, idProduct, serial, buffer, false};
    list_operation(nicknames, nullptr, matchNickname, nullptr, &lookup, HINT_MULTIPLE);
}
