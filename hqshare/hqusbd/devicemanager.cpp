/*
 * Keeps a list of known USB devices and a list of which connection holds which device, and runs
 * requests against those devices. A record built by Devicemanager_takeDevice goes into service in
 * Devicemanager_deviceConnected, with its own worker thread, and leaves through deviceRemove.
 * Queued requests travel as OP_ARGS records through queueOp to that worker, where runOp calls the
 * platform code and the outcome reaches the caller's completion handler. Records are reached by
 * callbacks run inside a list operation, which mostly copy out what is needed for messages and
 * hooks later. Devicemanager_start must succeed first, since the lists are null before it and
 * again after Devicemanager_stop.
 */
#include "devicemanager.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "configmanager.h"
#include "devicemanager_linux.h"
#include "globals.h"
#include "hooks.h"
#include "msghandler.h"
#include "network_server.h"

namespace {

// A record belongs to this list, and removing the entry frees it. A DEVICE pointer must therefore
// not be kept beyond the callback that received it, unless something else holds off the removal.
PLIST devices = nullptr;
// Holds one entry per held device: Devicemanager_bind looks for an existing entry under
// g_bindMutex before it adds one, so a lookup by device address has a single answer.
PLIST bindings = nullptr;
PLIST powerPortCache = nullptr;
// Held from the binding limit test to the insertion of the binding, so that
// two binds cannot pass the limit together.
pthread_mutex_t g_bindMutex = PTHREAD_MUTEX_INITIALIZER;

// The match functions get their key as an untyped pointer and read it at a fixed width: 32 bits
// for a device address, 16 for a binding id. A caller must pass the address of a variable of
// exactly that type, or the comparison reads the wrong bytes.
char matchDeviceAddress(void* element, void* address) {
    return static_cast<DEVICE*>(element)->address == *static_cast<uint32_t*>(address);
}
char matchBindingDevice(void* element, void* address) {
    return static_cast<BINDING*>(element)->deviceAddress == *static_cast<uint32_t*>(address);
}
char matchBindingId(void* element, void* id) {
    return static_cast<BINDING*>(element)->id == *static_cast<uint16_t*>(id);
}

// Runs f on one matching binding and tells whether there was one. list_operation takes a plain
// function pointer with a single argument, so f travels by address in ctx and a lambda without
// captures calls it. Since f runs inside the list operation, callers just copy fields or set flags
// there and do the slow work afterwards.
template <class F>
bool withBinding(LIST_MATCH_FUNCTION match, void* key, F&& f) {
    struct Ctx {
        F* f;
        bool found;
    } ctx{&f, false};
    if (!bindings)
        return false;
    list_operation(
        bindings, match,
        [](void* element, void* arg) {
            Ctx* c = static_cast<Ctx*>(arg);
            (*c->f)(static_cast<BINDING*>(element));
            c->found = true;
        },
        key, &ctx, HINT_ONE_ONLY);
    return ctx.found;
}

// Seconds from a clock that setting the date does not move, so a bound time can be compared with a
// later reading. A failed read gives 0, which stays distinct from the -1 that
// Devicemanager_getBoundTime returns for an unbound device.
int64_t monotonicSeconds() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<int64_t>(ts.tv_sec);
}

const char* speedText(uint8_t speed) {
    switch (speed) {
        case 0:
            return "Low";
        case 1:
            return "Full";
        case 2:
            return "High";
        default:
            return "Super";
    }
}

// What an announcement needs of a device, copied under the lock.
struct DEVICE_SNAPSHOT {
    uint32_t address;
    uint16_t idVendor;
    uint16_t idProduct;
    uint8_t state;
    uint8_t speed;
    char vendor[64];
    char product[64];
    char serial[128];
    char devPath[255];
    uint8_t descriptors[kDescriptorsSize];
};

// Copies the record within one list operation so that its fields belong together, then lets the
// caller work without the list. Returns null for an unknown address; otherwise the caller frees
// the copy. Later changes to the device do not reach it, so buildDeviceInfo takes the state to
// report as its own argument.
DEVICE_SNAPSHOT* snapshotDevice(uint32_t address) {
    DEVICE_SNAPSHOT* snap = static_cast<DEVICE_SNAPSHOT*>(std::calloc(1, sizeof(DEVICE_SNAPSHOT)));
    bool found = Devicemanager_with(address, [&](DEVICE* d) {
        snap->address = d->address;
        snap->idVendor = d->idVendor;
        snap->idProduct = d->idProduct;
        snap->state = d->state;
        snap->speed = d->speed;
        // The text arrays are copied whole, terminators included, at the size of the snapshot's
        // array, so the array sizes in both structs have to stay in step.
        std::memcpy(snap->vendor, d->vendor, sizeof(snap->vendor));
        std::memcpy(snap->product, d->product, sizeof(snap->product));
        std::memcpy(snap->serial, d->serial, sizeof(snap->serial));
        std::memcpy(snap->devPath, d->devPath, sizeof(snap->devPath));
        std::memcpy(snap->descriptors, d->descriptors, kDescriptorsSize);
    });
    if (!found) {
        std::free(snap);
        return nullptr;
    }
    return snap;
}

// Builds the message from a snapshot and adds the holder's identity when withBindingData is set
// and a binding exists. Otherwise the uuid, peer, client id and hostname arguments are null, which
// keeps zeroed buffers from being reported as data.
MSG_HEADER* buildDeviceInfo(const DEVICE_SNAPSHOT* snap, uint8_t state, bool withBindingData,
                            const MSG_HEADER* inMsg) {
    char clientId[64] = {0};
    bool bound = false;
    uint16_t connectionId = 0;
    if (withBindingData) {
        uint32_t address = snap->address;
        // Just two fields are taken inside the lookup. The NetworkServer calls follow once it has
        // ended, so they do not run inside an operation on the bindings list.
        bound = withBinding(matchBindingDevice, &address, [&](BINDING* b) {
            std::memcpy(clientId, b->clientId, sizeof(clientId));
            connectionId = b->connectionId;
        });
    }
    uint8_t uuid[16] = {0};
    char hostname[64] = {0};
    struct sockaddr_storage peer;
    std::memset(&peer, 0, sizeof(peer));
    if (bound) {
        NetworkServer_getConnectionUuid(connectionId, uuid);
        NetworkServer_getConnectionClientHostname(connectionId, hostname);
        peer = NetworkServer_getConnectionPeerAddr(connectionId);
    }
    return Msghandler_generateDeviceInfoMsg(
        snap->address, snap->idVendor, snap->idProduct, state, snap->vendor, snap->product,
        snap->serial, snap->descriptors, bound ? uuid : nullptr, bound ? &peer : nullptr,
        bound ? clientId : nullptr, bound ? hostname : nullptr, inMsg);
}

// Hubs go only to connections of version 5.5.8 or later; the host has none.
void announce(const DEVICE_SNAPSHOT* snap, MSG_HEADER* msg) {
    // Byte 4 of a USB device descriptor is the device class, and class 9 is a hub. The same test
    // is repeated in isHub, Devicemanager_bind and Devicemanager_sendAllDeviceInfoToConnection, so
    // a change here has to be made there too.
    if (snap->descriptors[4] == 9) {
        NetworkServer_sendMsgToAllConnectionsClientVerGE(msg, 5, 5, 8);
    } else {
        NetworkServer_sendMsgToAllConnections(msg);
    }
}

// ---- operation queue ----

struct OP_WORKER_ARGS {
    // Used to look the record up again after an operation, to lower opsPending.
    uint32_t address;
    // The queue itself is passed along, so the worker can block on it without staying inside a
    // lookup of the device.
    PLIST ops;
    // The device's submission turn; the record outlives the worker, since
    // removal joins the worker before it frees the record.
    pthread_mutex_t* turn;
};

// Completes an operation that never reached a device with -19.
void completeAbsent(OP_ARGS* op) {
    // The handlers have different signatures, so the type picks the right one, and a null handler
    // is skipped. Neither op nor its eps array is freed here; that stays with the caller.
    switch (op->type) {
        case BULK_INT_OP_TYPE:
            if (op->bi_completionHandler) {
                op->bi_completionHandler(op->context, -19, 0, 0, 0, op->connectionId);
            }
            break;
        case ISO_OP_TYPE:
            if (op->iso_completionHandler) {
                op->iso_completionHandler(op->context, -19, 0, 0, 0, op->connectionId);
            }
            break;
        case CONTROL_OP_TYPE:
            if (op->ctrl_completionHandler) {
                op->ctrl_completionHandler(op->context, -19, 0, 0, 0, op->connectionId);
            }
            break;
        case ALLOCATE_STREAMS_OP_TYPE:
        case FREE_STREAMS_OP_TYPE:
            if (op->allocateFreeStreamsCompletionHandler) {
                op->allocateFreeStreamsCompletionHandler(op->context, -19, op->connectionId);
            }
            break;
        // Endpoint and port operations share completionHandler, whose arguments run the other way
        // round: result first, then context.
        default:
            if (op->completionHandler)
                op->completionHandler(-19, op->context);
            break;
    }
}

// Thread entry for a request that could not be queued. It owns op and frees it once the handler
// has run; queueOp has already taken op->eps out and frees that array itself.
void* absentCompletionRoutine(void* arg) {
    OP_ARGS* op = static_cast<OP_ARGS*>(arg);
    completeAbsent(op);
    std::free(op);
    return nullptr;
}

// Kept per thread, so making devices look absent affects the requests of the thread that set it
// and leaves other threads alone.
thread_local bool t_treatAsAbsent = false;

// Hands op to the device's worker, or has it answered as absent when the device is unknown,
// deviceRemove has already detached the queue, or this thread treats devices as absent. Either way
// op now belongs to another thread and the caller must not touch it. A request that arrives early
// in a removal is still queued; deviceRemove answers what the worker leaves behind.
void queueOp(OP_ARGS* op) {
    bool added = false;
    op->added = &added;
    Devicemanager_with(op->deviceAddress, [&](DEVICE* d) {
        if (d->ops && !t_treatAsAbsent) {
            // The count rises in the lookup that adds the entry and falls after the worker has run
            // it. Devicemanager_bulkInterruptTransferNow reads it to learn whether an earlier
            // request is still waiting, so queueing without counting would let a later transfer
            // overtake.
            d->opsPending++;
            list_add(d->ops, op);
            added = true;
        }
    });
    if (!added) {
        // The entry point returns first; the completion follows on a worker.
        uint8_t* eps = op->eps;
        // The worker frees op, perhaps before this method goes on, so the array pointer is saved
        // first and taken out of op. op->added is cleared as well, since it points at a local
        // variable that ends with this call.
        op->eps = nullptr;
        op->added = nullptr;
        Globals_spawnWorker(absentCompletionRoutine, op);
        std::free(eps);
    }
}

// The zeroed memory matters: a handler or eps array that the caller does not set stays null, and
// both completeAbsent and the final std::free rely on that.
OP_ARGS* newOp(uint32_t address, OP_TYPE type) {
    OP_ARGS* op = static_cast<OP_ARGS*>(std::calloc(1, sizeof(OP_ARGS)));
    op->deviceAddress = address;
    op->type = type;
    return op;
}

// Lets the hook for this event act before the platform code. HOOK_DONE ends the operation with 1
// and HOOK_FAILED with -1, both without the platform call; other results go on to impl, or to
// resetPortImpl when useEp is false. A result of 0 therefore comes from the platform call, while 1
// means that the hook did the work.
int runHookedOp(const char* event, uint32_t address, int (*impl)(uint32_t, int), int ep,
                bool useEp) {
    uint16_t vid = getIdVendor(address), pid = getIdProduct(address);
    // Cleared first because getDevPath leaves the buffer untouched when the device is gone; the
    // hook then gets an empty string.
    char devPath[255] = {0};
    getDevPath(address, devPath);
    char product[64] = {0};
    Devicemanager_with(address, [&](DEVICE* d) { std::memcpy(product, d->product, 64); });
    HOOK_RESULT hook = Devicemanager_processEventHook(event, vid, pid, product, devPath, address,
                                                      nullptr, nullptr, 0, nullptr);
    if (hook == HOOK_DONE)
        return 1;
    if (hook == HOOK_FAILED)
        return -1;
    return useEp ? impl(address, ep) : resetPortImpl(address);
}

// Runs one operation on the worker thread while the device's turn is held. Endpoint, port and
// stream operations have their result when the platform call returns, so their handler is called
// here. Bulk, interrupt, isochronous and control transfers pass the handler on to the platform
// code instead, so calling it here too would answer them twice.
void runOp(OP_ARGS* op) {
    uint32_t address = op->deviceAddress;
    switch (op->type) {
        case CLEAR_HALT_OP_TYPE: {
            int r = runHookedOp("onClearHalt", address, clearHaltImpl, op->ep, true);
            if (op->completionHandler)
                op->completionHandler(r, op->context);
            break;
        }
        case ABORT_EP_OP_TYPE:
            // An abort goes straight to the platform code without a hook, and its handler is told
            // 0.
            abortEndpointImpl(address, op->ep);
            if (op->completionHandler)
                op->completionHandler(0, op->context);
            break;
        case RESET_EP_OP_TYPE: {
            int r = runHookedOp("onResetEp", address, resetEpImpl, op->ep, true);
            if (op->completionHandler)
                op->completionHandler(r, op->context);
            break;
        }
        case RESET_PORT_OP_TYPE: {
            int r = runHookedOp("onReset", address, nullptr, 0, false);
            if (op->completionHandler)
                op->completionHandler(r, op->context);
            break;
        }
        case RESET_PORT_WITH_SELECT_OP_TYPE: {
            int r = runHookedOp("onReset", address, nullptr, 0, false);
            // The configuration and alternate settings are selected after a reset that returned 0;
            // a reset taken over by the hook returns 1 and skips them. With config 1,
            // numInterfaces 2 and interfaces {0, 2}, the calls are setConfigurationImpl(address,
            // 1), setInterfaceImpl(address, 0, 0) and setInterfaceImpl(address, 1, 2). The first
            // nonzero result stops the sequence and is what the handler gets.
            if (r == 0 && op->config != 0) {
                r = setConfigurationImpl(address, static_cast<uint8_t>(op->config));
                for (int i = 0; r == 0 && i < op->numInterfaces; ++i) {
                    r = setInterfaceImpl(address, i, static_cast<uint8_t>(op->interfaces[i]));
                }
            }
            if (op->completionHandler)
                op->completionHandler(r, op->context);
            break;
        }
        case BULK_INT_OP_TYPE:
            bulkInterruptTransferImpl(address, static_cast<uint8_t>(op->ep), op->bi_flags,
                                      op->bi_type, op->bi_length, op->bi_txBuffer, op->bi_rxBuffer,
                                      op->bi_streamId, op->context, op->connectionId,
                                      op->bi_completionHandler);
            break;
        case ALLOCATE_STREAMS_OP_TYPE: {
            int r = allocateStreamsImpl(address, op->num_streams, op->num_eps, op->eps);
            // Freed before the handler runs. The pointer must be cleared because the worker loop
            // frees op->eps again after runOp; freeing null does nothing.
            std::free(op->eps);
            op->eps = nullptr;
            if (op->allocateFreeStreamsCompletionHandler) {
                op->allocateFreeStreamsCompletionHandler(op->context, r, op->connectionId);
            }
            break;
        }
        case FREE_STREAMS_OP_TYPE: {
            int r = freeStreamsImpl(address, op->num_eps, op->eps);
            std::free(op->eps);
            op->eps = nullptr;
            if (op->allocateFreeStreamsCompletionHandler) {
                op->allocateFreeStreamsCompletionHandler(op->context, r, op->connectionId);
            }
            break;
        }
        case ABORT_EP_RESET_EP_CLEAR_HALT_OP_TYPE:
            // The three steps run to the end whatever the two later ones return, and the handler
            // is told 0.
            abortEndpointImpl(address, op->ep);
            runHookedOp("onResetEp", address, resetEpImpl, op->ep, true);
            runHookedOp("onClearHalt", address, clearHaltImpl, op->ep, true);
            if (op->completionHandler)
                op->completionHandler(0, op->context);
            break;
        case ISO_OP_TYPE:
            isoTransferImpl(address, static_cast<uint8_t>(op->ep), op->iso_numberOfPackets,
                            op->iso_transferBufferLength, op->iso_txBuffer, op->iso_rxBuffer,
                            op->iso_rxIsoFrames, op->iso_txIsoFrames, op->context, op->connectionId,
                            op->iso_completionHandler);
            break;
        case CONTROL_OP_TYPE:
            ctrlTransferImpl(address, static_cast<uint8_t>(op->ep), op->ctrl_flags,
                             op->ctrl_bmRequestType, op->ctrl_bRequest, op->ctrl_wValue,
                             op->ctrl_wIndex, op->ctrl_wLength, op->ctrl_txBuffer,
                             op->ctrl_rxBuffer, op->context, op->connectionId,
                             op->ctrl_completionHandler);
            break;
    }
}

// One such thread serves one device, so its queued requests run one at a time in queue order. A
// null entry, added by deviceRemove, ends the loop. The thread owns args and each op it takes, and
// frees them.
void* opProcessorThreadRoutine(void* arg) {
    OP_WORKER_ARGS* args = static_cast<OP_WORKER_ARGS*>(arg);
    for (;;) {
        OP_ARGS* op = static_cast<OP_ARGS*>(list_takeheadblocking(args->ops));
        if (!op)
            break;
        // Keeps Devicemanager_bulkInterruptTransferNow from submitting on another thread in the
        // middle of this operation.
        pthread_mutex_lock(args->turn);
        runOp(op);
        pthread_mutex_unlock(args->turn);
        // Lowered after the turn is given back, so for a moment the turn is free while the count
        // is still 1. A direct transfer tried in that moment is declined, which costs a trip
        // through the queue but does not disturb the order.
        Devicemanager_with(args->address, [&](DEVICE* d) { d->opsPending--; });
        std::free(op->eps);
        std::free(op);
    }
    std::free(args);
    return nullptr;
}

// ---- bindings ----

const char* bindErrorText(int result) {
    // Text for the log; the client gets the number itself in the bind acknowledgement.
    switch (result) {
        case -1:
            return "BIND_ERROR";
        case -2:
            return "BIND MAX_DEVICES_EXCEEDED";
        case -4:
            return "BIND_UNAUTHORIZED";
        case -5:
            return "BIND_MAX_CLIENTS_EXCEEDED";
        case -6:
            return "BIND_TRY_AGAIN";
        case -7:
            return "BIND_PASSWORD_REQUIRED";
        default:
            return "BIND UNKNOWN ERROR";
    }
}

void logBindFailure(uint32_t address, uint16_t vid, uint16_t pid, uint16_t connectionId,
                    int result) {
    Globals_syslog(LOG_LEVEL_ERR, "Error binding device %u [%04x:%04x] to connection %u, %s",
                   address, vid, pid, connectionId, bindErrorText(result));
}

void handBackIfAutoAttach(uint32_t address, uint16_t vid, uint16_t pid, const char* devPath) {
    // The setting, or the platform's default when it is not set, decides whether the kernel gets
    // the device back; ANDROID is left out whatever the setting says. Both callers release the
    // capture first, since the device has to be let go before it can be handed on.
    if (Config_getBoolSetting("AutoAttachToKernel", platform.defaultAutoAttachToKernel) &&
        platform.type != ANDROID) {
        Devicemanager_passDeviceToKernel(address, vid, pid, devPath);
    }
}

// Ends a binding in a fixed order: claim it, run the hook and the deauthorization command while it
// still exists, release the device, drop the entry, then tell the clients. sendUnbind false marks
// a device that is going away: the hook sees $SURPRISE_UNBOUND$ as 1, and the FREE announcement is
// left out because deviceRemove announces REMOVING itself.
void unbindDevice(uint16_t bindingId, bool sendUnbind, bool wasKicked) {
    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool claimed = false;
    char bindingClientId[64] = {0};
    withBinding(matchBindingId, &bindingId, [&](BINDING* b) {
        // The claim is made inside the lookup. When two threads unbind at once, say for a client's
        // request and a device removal, one sets the flag and the other leaves at the test below.
        // An unknown binding id ends the same way.
        if (!b->unbinding) {
            b->unbinding = true;
            claimed = true;
            address = b->deviceAddress;
            connectionId = b->connectionId;
            // One byte less than the buffer is copied into zeroed memory, so the text is sure to
            // end with a zero.
            std::memcpy(bindingClientId, b->clientId, sizeof(bindingClientId) - 1);
        }
    });
    if (!claimed)
        return;

    uint16_t vid = 0, pid = 0;
    char devPath[255] = {0};
    char serial[128] = {0};
    Devicemanager_with(address, [&](DEVICE* d) {
        vid = d->idVendor;
        pid = d->idProduct;
        std::memcpy(devPath, d->devPath, sizeof(devPath));
        std::memcpy(serial, d->serial, sizeof(serial));
    });
    char nickname[64] = {0};
    Msghandler_getNickname(address, pid, vid, serial, nickname);
    char clientId[64] = {0};
    // The hook gets the id the connection has now, whereas the deauthorization command gets
    // bindingClientId, the one stored when the device was bound.
    NetworkServer_getConnectionClientId(connectionId, clientId);
    struct sockaddr_storage peer = NetworkServer_getConnectionPeerAddr(connectionId);
    char clientIp[64] = {0};
    nice_ntop(&peer, clientIp, sizeof(clientIp));
    char connText[16];
    std::snprintf(connText, sizeof(connText), "%u", connectionId);
    // Names and values alternate, and the count passed with them is of strings, not pairs: five
    // pairs make 10. Adding a pair means raising the count by 2.
    const char* replacements[] = {"$SURPRISE_UNBOUND$", sendUnbind ? "0" : "1",
                                  "$CLIENT_ID$",        clientId,
                                  "$CLIENT_IP$",        clientIp,
                                  "$CONNECTION_ID$",    connText,
                                  "$NICKNAME$",         nickname};
    char* descriptors = getDescriptors(address);
    Devicemanager_processEventHook("onUnbind", vid, pid, nullptr, devPath, address, descriptors,
                                   replacements, 10, nullptr);
    std::free(descriptors);

    char* deauthCommand = Config_getSetting("ClientDeauthorization", nullptr, false);
    if (deauthCommand) {
        Hooks_deauthorizeClient(deauthCommand, address, vid, pid, serial, devPath, bindingClientId,
                                clientIp, nickname);
        std::free(deauthCommand);
    }

    uncaptureDeviceImpl(address);
    handBackIfAutoAttach(address, vid, pid, devPath);

    // FREE is set before the entry leaves the list. A new bind cannot add its own entry until the
    // old one is gone, so its BOUND comes after this FREE and is not overwritten by it.
    Devicemanager_with(address, [&](DEVICE* d) { d->state = DEVICE_STATE_FREE; });
    list_remove(bindings, matchBindingId, list_freeSimpleElement, &bindingId, nullptr);

    Globals_syslog(LOG_LEVEL_INFO, "Device %u [%04x:%04x] %sUNBOUND from connection %d", address,
                   vid, pid, sendUnbind ? "" : "SURPRISE ", connectionId);
    // The former holder is told in both cases. wasKicked is true when another connection asked for
    // the unbind and was allowed it.
    NetworkServer_sendMsgToConnection(connectionId,
                                      Msghandler_generateUnbindAckMsg(address, wasKicked));
    if (sendUnbind) {
        DEVICE_SNAPSHOT* snap = snapshotDevice(address);
        if (snap) {
            announce(snap, buildDeviceInfo(snap, DEVICE_STATE_FREE, false, nullptr));
            std::free(snap);
        }
    }
}

// Takes a device out of service and frees its record. The order is what gets requests answered:
// unbind, end the worker, wait for a direct submission, stop the platform side, drain the queue,
// drop the record, announce. physicallyRemoved decides just whether the onDeviceUnplug hook runs.
void deviceRemove(uint32_t address, bool physicallyRemoved) {
    bool claimed = false;
    Devicemanager_with(address, [&](DEVICE* d) {
        // The first caller sets the flag and does the work; a second one for the same device
        // returns at once. From here on Devicemanager_bind and the direct transfer path turn the
        // device away, while queueOp still accepts requests.
        if (!d->removing) {
            d->removing = true;
            claimed = true;
        }
    });
    if (!claimed)
        return;

    uint16_t bindingId = 0;
    bool bound = withBinding(matchBindingDevice, &address, [&](BINDING* b) { bindingId = b->id; });
    if (bound)
        unbindDevice(bindingId, false, false);

    // Has to follow the unbind, which puts the state back to FREE.
    Devicemanager_with(address, [&](DEVICE* d) { d->state = DEVICE_STATE_REMOVING; });
    // Taken while the record still exists. The log lines, the hook and the last announcement read
    // from this copy, and that announcement is sent after the record has been freed.
    DEVICE_SNAPSHOT* snap = snapshotDevice(address);
    Globals_syslog(LOG_LEVEL_INFO, "Unmanaging device %u [%04x:%04x]", address, snap->idVendor,
                   snap->idProduct);
    if (physicallyRemoved) {
        char nickname[64] = {0};
        Msghandler_getNickname(address, snap->idProduct, snap->idVendor, snap->serial, nickname);
        const char* replacements[] = {"$NICKNAME$", nickname,    "$SERIAL$",
                                      snap->serial, "$PRODUCT$", snap->product};
        Devicemanager_processEventHook(
            "onDeviceUnplug", snap->idVendor, snap->idProduct, nullptr, snap->devPath, address,
            reinterpret_cast<char*>(snap->descriptors), replacements, 6, nullptr);
    }

    // The end marker lets operations queued before it run; the worker ends.
    // It is joined before the transfer machinery stops, not after: the other
    // way round, the worker could still submit a URB (or reset, or set a
    // configuration) while the node is being closed and its reaper joined,
    // and that URB would never be reaped nor answered. With the worker gone
    // first, every URB in flight was submitted by it and the removal below
    // discards and answers all of them.
    pthread_t worker;
    bool hasWorker = false;
    Devicemanager_with(address, [&](DEVICE* d) {
        if (d->ops && d->opProcessorStarted) {
            list_add(d->ops, nullptr);
            worker = d->opProcessorThread;
            hasWorker = true;
        }
    });
    // Joined outside the lookup, because the worker itself has to enter the devices list to lower
    // opsPending before it can reach the end marker.
    if (hasWorker)
        pthread_join(worker, nullptr);
    // A transfer being submitted on a caller's thread ends its submission
    // before the node closes; no new one starts once removing is set.
    pthread_mutex_t* turn = nullptr;
    Devicemanager_with(address, [&](DEVICE* d) { turn = &d->submitTurn; });
    if (turn) {
        pthread_mutex_lock(turn);
        pthread_mutex_unlock(turn);
    }

    deviceRemoveImpl(address);

    PLIST ops = nullptr;
    PLIST inflight = nullptr;
    // From here queueOp finds no queue and has new requests answered as absent, while those
    // already in the list are left to this thread. Swapping the pointer inside the lookup leaves
    // no gap in which a request could get lost.
    Devicemanager_with(address, [&](DEVICE* d) {
        ops = d->ops;
        d->ops = nullptr;
        inflight = d->inflightURBs;
        d->inflightURBs = nullptr;
    });
    if (ops) {
        if (list_size(ops) > 0) {
            Globals_syslog(LOG_LEVEL_WARNING, "Warning, device being removed with ops outstanding");
        }
        // Requests queued behind the end marker still get their answer.
        for (;;) {
            // The size is tested first because list_takeheadblocking would wait on an empty list,
            // with nobody left to add to it.
            if (list_size(ops) == 0)
                break;
            OP_ARGS* op = static_cast<OP_ARGS*>(list_takeheadblocking(ops));
            if (!op)
                continue;
            completeAbsent(op);
            std::free(op->eps);
            std::free(op);
        }
        releaseList(ops);
    }
    if (inflight) {
        int n = list_size(inflight);
        if (n > 0) {
            Globals_syslog(LOG_LEVEL_WARNING,
                           "Warning, unbinding device at %s with %u outstanding in-flight URBs",
                           snap->devPath, static_cast<unsigned>(n));
            list_removeAll(inflight, list_freeSimpleElement, nullptr);
        }
        releaseList(inflight);
    }

    // Frees the record, so the worker, the turn and the two lists reached through it must be
    // finished with by now.
    list_remove(devices, matchDeviceAddress, list_freeSimpleElement, &address, nullptr);
    announce(snap, buildDeviceInfo(snap, DEVICE_STATE_REMOVING, false, nullptr));
    std::free(snap);
}

}  // namespace

// Runs fn on the record inside the list operation and tells whether the address was known. The
// list pointer is read once into a local, so Devicemanager_stop cannot set it to null between the
// test and the use.
bool Devicemanager_withDevice(uint32_t address, void (*fn)(DEVICE*, void*), void* arg) {
    struct Ctx {
        void (*fn)(DEVICE*, void*);
        void* arg;
        bool found;
    } ctx{fn, arg, false};
    PLIST list = devices;
    if (!list)
        return false;
    list_operation(
        list, matchDeviceAddress,
        [](void* element, void* a) {
            Ctx* c = static_cast<Ctx*>(a);
            c->fn(static_cast<DEVICE*>(element), c->arg);
            c->found = true;
        },
        &address, &ctx, HINT_ONE_ONLY);
    return ctx.found;
}

// Returns 1 when running and 0 when the platform start failed. The lists are made first, so that a
// device reported while the platform code starts has a place to go. After a failure they are
// released and set back to null, which leaves the manager stopped.
char Devicemanager_start() {
    devices = takeList();
    bindings = takeList();
    powerPortCache = takeList();
    if (!deviceManagerStartImpl()) {
        releaseList(devices);
        releaseList(bindings);
        releaseList(powerPortCache);
        devices = bindings = powerPortCache = nullptr;
        return 0;
    }
    return 1;
}

void Devicemanager_stop() {
    if (!devices)
        return;
    // deviceRemove changes the list and waits for threads, so it cannot run inside the list
    // operation: one address is picked, the operation ends, then that device is removed. The
    // search starts over each round and comes to an end because deviceRemove marks its device, and
    // marked devices are passed over.
    for (;;) {
        uint32_t address = 0;
        bool any = false;
        // Takes the first device whose removal has not begun.
        std::pair<uint32_t*, bool*> out(&address, &any);
        list_operation(
            devices, nullptr,
            [](void* element, void* arg) {
                DEVICE* d = static_cast<DEVICE*>(element);
                auto* o = static_cast<std::pair<uint32_t*, bool*>*>(arg);
                if (!d->removing && !*o->second) {
                    *o->first = d->address;
                    *o->second = true;
                }
            },
            nullptr, &out, HINT_MULTIPLE);
        if (!any)
            break;
        // False leaves out the onDeviceUnplug hook, as the devices are still plugged in.
        deviceRemove(address, false);
    }
    if (list_size(bindings) > 0) {
        Globals_syslog(LOG_LEVEL_WARNING,
                       "Warning, stopping DeviceManager while there are bound devices");
    }
    PLIST d = devices, b = bindings, p = powerPortCache;
    // The globals become null before the lists are freed, so a lookup that starts from now on
    // reports nothing found.
    devices = bindings = powerPortCache = nullptr;
    list_removeAll(d, list_freeSimpleElement, nullptr);
    releaseList(d);
    list_removeAll(b, list_freeSimpleElement, nullptr);
    releaseList(b);
    list_removeAll(p, list_freeSimpleElement, nullptr);
    releaseList(p);
    deviceManagerStopImpl();
}

PLIST Devicemanager_getDevices() {
    return devices;
}
PLIST Devicemanager_getPowerPortCache() {
    return powerPortCache;
}

// Builds a record that no other thread can see until Devicemanager_deviceConnected shares it. Null
// descriptors leave the zeroed block in place; both ids are then 0, and Devicemanager_bind turns
// such a device away.
DEVICE* Devicemanager_takeDevice(uint32_t address, const char* devPath, const char* vendor,
                                 const char* product, char speed, const char* descriptors,
                                 const char* serial, uint8_t parentHubPort,
                                 uint32_t parentHubAddress, uint8_t* parentHubContainerID,
                                 uint8_t parentHubContainerIDPrefix, uint8_t* containerID,
                                 uint8_t containerIDPrefix, uint8_t numPorts) {
    DEVICE* d = static_cast<DEVICE*>(std::calloc(1, sizeof(DEVICE)));
    if (descriptors)
        std::memcpy(d->descriptors, descriptors, kDescriptorsSize);
    // USB stores 16-bit numbers low byte first, with the vendor id at offset 8 and the product id
    // at offset 10. Bytes 0x34 and 0x12 give 0x34 | 0x1200 = 0x1234, whatever the byte order of
    // the host.
    d->idVendor = static_cast<uint16_t>(d->descriptors[8] | (d->descriptors[9] << 8));
    d->idProduct = static_cast<uint16_t>(d->descriptors[10] | (d->descriptors[11] << 8));
    Globals_copyText(d->serial, sizeof(d->serial), serial);
    Globals_copyText(d->vendor, sizeof(d->vendor), vendor);
    Globals_copyText(d->product, sizeof(d->product), product);
    Globals_copyText(d->devPath, sizeof(d->devPath), devPath);
    d->speed = static_cast<uint8_t>(speed);
    d->parentHubPort = parentHubPort;
    d->parentHubAddress = parentHubAddress;
    if (parentHubContainerID)
        std::memcpy(d->parentHubContainerID, parentHubContainerID, 16);
    d->parentHubContainerIDPrefix = parentHubContainerIDPrefix;
    if (containerID)
        std::memcpy(d->containerID, containerID, 16);
    d->containerIDPrefix = containerIDPrefix;
    d->numPorts = numPorts;
    d->address = address;
    d->lastConfigSelected = -1;
    d->inflightURBs = takeList();
    d->ops = takeList();
    pthread_mutex_init(&d->submitTurn, nullptr);
    d->state = DEVICE_STATE_FREE;
    d->fd = -1;
    d->hubFd = -1;
    return d;
}

void Devicemanager_setupDeviceExtras(DEVICE* device, DEVICE_EXTRAS* extras) {
    device->fd = extras->fd;
    device->hubFd = extras->hubFd;
    device->onRemoveDeleteDevName = extras->onRemoveDeleteDevName;
    std::memcpy(device->devName, extras->devName, sizeof(device->devName));
    // The source may fill the array to its last byte, so the end of the text is forced.
    device->devName[sizeof(device->devName) - 1] = '\0';
    device->manualCompletions = takeList();
}

// Puts a finished record into service and gives it to the devices list. After list_add the pointer
// is not used again, since another thread may remove the device at once; the later steps work from
// a snapshot or a new lookup.
void Devicemanager_deviceConnected(DEVICE* device) {
    uint32_t address = device->address;
    Globals_syslog(LOG_LEVEL_INFO, "Found %s speed device [%04x:%04x] \"%s, %s\" at address %u",
                   speedText(device->speed), device->idVendor, device->idProduct, device->vendor,
                   device->product, address);
    // The worker starts before the record is shared, so its handle is set
    // while nobody else can see the record.
    OP_WORKER_ARGS* args = static_cast<OP_WORKER_ARGS*>(std::calloc(1, sizeof(OP_WORKER_ARGS)));
    args->address = address;
    args->ops = device->ops;
    args->turn = &device->submitTurn;
    if (Globals_createThread(&device->opProcessorThread, opProcessorThreadRoutine, args) == 0) {
        device->opProcessorStarted = true;
        char name[16];
        // Linux limits a thread name to 16 bytes with its terminator. The longest one here,
        // op4294967295, takes 12 characters and the terminator.
        std::snprintf(name, sizeof(name), "op%u", address);
        pthread_setname_np(device->opProcessorThread, name);
    } else {
        // No thread took over args, so it is freed here. opProcessorStarted stays false, which
        // tells deviceRemove that there is nothing to join.
        std::free(args);
    }
    list_add(devices, device);

    DEVICE_SNAPSHOT* snap = snapshotDevice(address);
    if (!snap)
        return;
    char nickname[64] = {0};
    Msghandler_getNickname(address, snap->idProduct, snap->idVendor, snap->serial, nickname);
    const char* replacements[] = {"$NICKNAME$", nickname,    "$SERIAL$",
                                  snap->serial, "$PRODUCT$", snap->product};
    Devicemanager_processEventHook(
        "onEnumeration", snap->idVendor, snap->idProduct, nullptr, snap->devPath, address,
        reinterpret_cast<char*>(snap->descriptors), replacements, 6, nullptr);
    announce(snap, buildDeviceInfo(snap, DEVICE_STATE_FREE, false, nullptr));
    std::free(snap);
    // The new lookup keeps the record in place while deviceAddImpl works on it, and skips the call
    // if the device went away during the hook. By now the worker runs and the clients have heard
    // of the device.
    Devicemanager_with(address, [&](DEVICE* d) { deviceAddImpl(d); });
}

void Devicemanager_deviceDisconnected(uint32_t deviceAddress) {
    deviceRemove(deviceAddress, true);
}

// The same removal as for a disconnected device, but without the onDeviceUnplug hook.
void Devicemanager_removeIgnoredDevice(uint32_t deviceAddress) {
    deviceRemove(deviceAddress, false);
}

char Devicemanager_alreadyHasDevice(uint32_t address) {
    // An empty callback turns the lookup into a plain test. The answer may be out of date as soon
    // as it is returned, so it cannot stand in for a claim on the device.
    return Devicemanager_with(address, [](DEVICE*) {}) ? 1 : 0;
}
char deviceExists(uint32_t address) {
    return Devicemanager_alreadyHasDevice(address);
}

char Devicemanager_isBound(uint32_t deviceAddress) {
    return withBinding(matchBindingDevice, &deviceAddress, [](BINDING*) {}) ? 1 : 0;
}

// Returns -1 for an unbound device, otherwise seconds of the monotonic clock, not a calendar time.
int64_t Devicemanager_getBoundTime(uint32_t deviceAddress) {
    int64_t t = -1;
    withBinding(matchBindingDevice, &deviceAddress, [&](BINDING* b) { t = b->boundTime; });
    return t;
}

// Like the number getters after it, this gives a default for an unknown address, here 0, which
// cannot be told from a stored 0. Each call is a lookup of its own, so values that must belong
// together should come from snapshotDevice.
uint16_t getIdVendor(uint32_t address) {
    uint16_t v = 0;
    Devicemanager_with(address, [&](DEVICE* d) { v = d->idVendor; });
    return v;
}
uint16_t getIdProduct(uint32_t address) {
    uint16_t v = 0;
    Devicemanager_with(address, [&](DEVICE* d) { v = d->idProduct; });
    return v;
}
uint8_t getSpeed(uint32_t address) {
    // An unknown device reads as 2, which speedText calls High, and not as 0, which would be Low.
    uint8_t v = 2;
    Devicemanager_with(address, [&](DEVICE* d) { v = d->speed; });
    return v;
}
char isHub(uint32_t address) {
    char v = 0;
    Devicemanager_with(address, [&](DEVICE* d) { v = d->descriptors[4] == 9; });
    return v;
}
uint8_t getParentHubPort(uint32_t address) {
    uint8_t v = 0;
    Devicemanager_with(address, [&](DEVICE* d) { v = d->parentHubPort; });
    return v;
}
uint32_t Devicemanager_getParentHubAddress(uint32_t address) {
    uint32_t v = 0;
    Devicemanager_with(address, [&](DEVICE* d) { v = d->parentHubAddress; });
    return v;
}
int getInflightsCount(uint32_t address) {
    int v = 0;
    Devicemanager_with(address, [&](DEVICE* d) {
        // deviceRemove takes the list out of the record before it drops the record, so in between
        // the count is 0.
        if (d->inflightURBs)
            v = list_size(d->inflightURBs);
    });
    return v;
}
// The caller frees the copy. An unknown address gives a block of zeroes, not null.
char* getDescriptors(uint32_t address) {
    char* copy = static_cast<char*>(std::calloc(1, kDescriptorsSize));
    Devicemanager_with(address,
                       [&](DEVICE* d) { std::memcpy(copy, d->descriptors, kDescriptorsSize); });
    return copy;
}
char* getDevPath(uint32_t address, char* devPath) {
    // Writes 255 bytes, so the caller's buffer must hold that many. An unknown address leaves it
    // as it was.
    Devicemanager_with(address, [&](DEVICE* d) { std::memcpy(devPath, d->devPath, 255); });
    return devPath;
}
void Devicemanager_lookupDevPathDescriptorsFromAddress(uint32_t deviceAddress, char** devPath,
                                                       char** descriptors) {
    // Both results are left alone for an unknown address, so the caller has to set them to null
    // beforehand to tell the cases apart. When they are set, the caller frees both.
    Devicemanager_with(deviceAddress, [&](DEVICE* d) {
        *devPath = static_cast<char*>(std::malloc(255));
        std::memcpy(*devPath, d->devPath, 255);
        *descriptors = static_cast<char*>(std::malloc(kDescriptorsSize));
        std::memcpy(*descriptors, d->descriptors, kDescriptorsSize);
    });
}
uint16_t getBindingConnectionId(uint16_t bindingId) {
    uint16_t v = 0;
    withBinding(matchBindingId, &bindingId, [&](BINDING* b) { v = b->connectionId; });
    return v;
}
uint32_t getBindingDeviceAddress(uint16_t bindingId) {
    uint32_t v = 0;
    withBinding(matchBindingId, &bindingId, [&](BINDING* b) { v = b->deviceAddress; });
    return v;
}
uint8_t Devicemanager_determineContainerIDPrefix(const char*, uint8_t*) {
    return 0;
}

// Tries to give a device to a connection and answers with a bind acknowledgement. A device that is
// unknown, bound, being removed or a hub, or that lacks ids, descriptors or a path, ends the
// request without an answer. The others go through the onBind hook, the limit, the authorization
// and the capture, in that order.
void Devicemanager_bind(uint16_t connectionId, uint32_t deviceAddress) {
    bool proceed = false;
    Devicemanager_with(deviceAddress, [&](DEVICE* d) {
        // An early test that drops hopeless requests without the mutex. It is not final, since
        // another bind may finish after it; the Devicemanager_isBound test under g_bindMutex
        // settles that.
        proceed = d->state != DEVICE_STATE_BOUND && d->descriptors[4] != 9 && !d->removing;
    });
    if (!proceed)
        return;

    DEVICE_SNAPSHOT* snap = snapshotDevice(deviceAddress);
    if (!snap)
        return;
    bool descriptorsEmpty = true;
    for (size_t i = 0; i < kDescriptorsSize && descriptorsEmpty; ++i) {
        descriptorsEmpty = snap->descriptors[i] == 0;
    }
    bool pathEmpty = true;
    for (size_t i = 0; i < sizeof(snap->devPath) && pathEmpty; ++i) {
        pathEmpty = snap->devPath[i] == 0;
    }
    if (snap->idVendor == 0 || snap->idProduct == 0 || descriptorsEmpty || pathEmpty) {
        std::free(snap);
        return;
    }
    char clientId[64] = {0};
    NetworkServer_getConnectionClientId(connectionId, clientId);
    struct sockaddr_storage peer = NetworkServer_getConnectionPeerAddr(connectionId);
    char clientIp[64] = {0};
    nice_ntop(&peer, clientIp, sizeof(clientIp));
    char hostname[64] = {0};
    NetworkServer_getConnectionClientHostname(connectionId, hostname);
    char connText[16];
    std::snprintf(connText, sizeof(connText), "%u", connectionId);
    char nickname[64] = {0};
    Msghandler_getNickname(deviceAddress, snap->idProduct, snap->idVendor, snap->serial, nickname);
    const char* replacements[] = {
        "$CLIENT_ID$", clientId,          "$CLIENT_IP$", clientIp,     "$CLIENT_HOSTNAME$",
        hostname,      "$CONNECTION_ID$", connText,      "$NICKNAME$", nickname,
        "$SERIAL$",    snap->serial,      "$PRODUCT$",   snap->product};
    // Runs before the limit and the authorization, and its result is not used, so it reports an
    // attempt and cannot refuse it.
    Devicemanager_processEventHook(
        "onBind", snap->idVendor, snap->idProduct, nullptr, snap->devPath, deviceAddress,
        reinterpret_cast<char*>(snap->descriptors), replacements, 14, nullptr);

    // Held through authorization and capture, so a second bind waits here and then sees the new
    // count and entry. A way out added below has to unlock first; the present ones do so before
    // they send or log.
    pthread_mutex_lock(&g_bindMutex);
    int existing = list_size(bindings);
    // The count does not include the binding being made. With a limit of 2, one existing binding
    // lets this one through, while two refuse it with -99.
    if (existing >= g_nMaxBindingNum) {
        pthread_mutex_unlock(&g_bindMutex);
        Globals_syslog(LOG_LEVEL_ERR, "too much stub device, %d", g_nMaxBindingNum);
        NetworkServer_sendMsgToConnection(
            connectionId,
            Msghandler_generateBindAckMsg(deviceAddress, snap->speed, snap->descriptors,
                                          snap->serial, snap->product, -99));
        logBindFailure(deviceAddress, snap->idVendor, snap->idProduct, connectionId, -99);
        std::free(snap);
        return;
    }
    if (Devicemanager_isBound(deviceAddress)) {
        // Another bind of the same device got here first.
        pthread_mutex_unlock(&g_bindMutex);
        std::free(snap);
        return;
    }
    // With "ClientAuthorization" set, its command decides before capture.
    bool captureTried = true;
    int result = 0;
    char* authCommand = Config_getSetting("ClientAuthorization", nullptr, false);
    if (authCommand) {
        int numBindings = list_size(bindings);
        int auth = Hooks_authorizeClient(authCommand, connectionId, deviceAddress, snap->idVendor,
                                         snap->idProduct, snap->serial, snap->devPath, numBindings,
                                         clientId, sizeof(clientId));
        std::free(authCommand);
        // A refusal leaves the device untouched, so the failure path must not release it or hand
        // it to the kernel. Without authorization the capture is tried as a matter of course,
        // hence the initial true.
        captureTried = auth == AUTH_OK;
        // Zero or more means captured. The other authorization outcomes become negative numbers,
        // which the client gets in the acknowledgement; one that is not named here counts as -1.
        result = auth == AUTH_OK                 ? captureDeviceImpl(deviceAddress, connectionId)
                 : auth == AUTH_UNAUTHORIZED     ? -4
                 : auth == AUTH_INVALID_PASSWORD ? -7
                 : auth == AUTH_INVALID_USERNAME_AND_PASSWORD ? -8
                                                              : -1;
    } else {
        result = captureDeviceImpl(deviceAddress, connectionId);
    }
    if (result >= 0) {
        BINDING* b = static_cast<BINDING*>(std::calloc(1, sizeof(BINDING)));
        b->id = Globals_getId();
        b->connectionId = connectionId;
        b->deviceAddress = deviceAddress;
        b->boundTime = monotonicSeconds();
        Globals_copyText(b->clientId, sizeof(b->clientId), clientId);
        list_add(bindings, b);
        // Set after the entry is in the list and while g_bindMutex is still held, so a later bind
        // is stopped by either sign.
        Devicemanager_with(deviceAddress, [&](DEVICE* d) { d->state = DEVICE_STATE_BOUND; });
    }
    pthread_mutex_unlock(&g_bindMutex);

    if (result >= 0) {
        Globals_syslog(LOG_LEVEL_INFO, "Device %u [%04x:%04x] BOUND to connection %u, %d",
                       deviceAddress, snap->idVendor, snap->idProduct, connectionId, existing);
        NetworkServer_sendMsgToConnection(
            connectionId,
            Msghandler_generateBindAckMsg(deviceAddress, snap->speed, snap->descriptors,
                                          snap->serial, snap->product, result));
        // A fresh copy, since the first was taken before the hook and the capture. If the device
        // has vanished meanwhile, nothing is announced.
        DEVICE_SNAPSHOT* now = snapshotDevice(deviceAddress);
        if (now) {
            announce(now, buildDeviceInfo(now, DEVICE_STATE_BOUND, true, nullptr));
            std::free(now);
        }
    } else {
        // A failed capture must not leave the device without its drivers.
        if (captureTried) {
            uncaptureDeviceImpl(deviceAddress);
            handBackIfAutoAttach(deviceAddress, snap->idVendor, snap->idProduct, snap->devPath);
        }
        NetworkServer_sendMsgToConnection(
            connectionId,
            Msghandler_generateBindAckMsg(deviceAddress, snap->speed, snap->descriptors,
                                          snap->serial, snap->product, result));
        // -6 asks the client to try again, so it is answered but not logged as an error.
        if (result != -6) {
            logBindFailure(deviceAddress, snap->idVendor, snap->idProduct, connectionId, result);
        }
    }
    std::free(snap);
}

// A connection ends its own binding at once. For one held by another connection
// Devicemanager_approveKick has to agree, and the holder is then told that it was kicked. The
// unbind goes by binding id, so if that binding ended while the kick was being decided,
// unbindDevice finds nothing and returns.
void Devicemanager_unbind(uint16_t connectionId, uint32_t deviceAddress) {
    uint16_t bindingId = 0;
    uint16_t holder = 0;
    uint32_t boundAddress = 0;
    if (!withBinding(matchBindingDevice, &deviceAddress, [&](BINDING* b) {
            bindingId = b->id;
            holder = b->connectionId;
            boundAddress = b->deviceAddress;
        })) {
        return;
    }
    if (boundAddress != deviceAddress)
        return;
    bool kicked = false;
    if (holder != connectionId) {
        if (!Devicemanager_approveKick(connectionId, holder, deviceAddress))
            return;
        kicked = true;
    }
    unbindDevice(bindingId, true, kicked);
}

void Devicemanager_unbindAllForConnection(uint16_t connectionId) {
    if (!bindings)
        return;
    // unbindDevice takes entries out of the list, so the ids are collected first and worked
    // through after the list operation. A binding that another thread ends in between is not found
    // again and is passed over.
    struct Ids {
        uint16_t connectionId;
        uint16_t ids[256];
        int count;
    } ids{connectionId, {}, 0};
    list_operation(
        bindings, nullptr,
        [](void* element, void* arg) {
            BINDING* b = static_cast<BINDING*>(element);
            Ids* out = static_cast<Ids*>(arg);
            // The count test keeps the write inside the array of 256 ids.
            if (b->connectionId == out->connectionId && out->count < 256) {
                out->ids[out->count++] = b->id;
            }
        },
        nullptr, &ids, HINT_MULTIPLE);
    for (int i = 0; i < ids.count; ++i)
        unbindDevice(ids.ids[i], true, false);
}

void Devicemanager_sendDeviceInfoToAllConnections(uint32_t address) {
    DEVICE_SNAPSHOT* snap = snapshotDevice(address);
    if (!snap)
        return;
    announce(snap, buildDeviceInfo(snap, snap->state, true, nullptr));
    std::free(snap);
}

// Sends one connection a message per known device. The addresses are copied first and each device
// is then looked up again, so one that was removed in between is passed over instead of being read
// after it was freed.
void Devicemanager_sendAllDeviceInfoToConnection(uint16_t connectionId, MSG_HEADER* inMsg) {
    if (!devices)
        return;
    struct Addresses {
        uint32_t list[512];
        int count;
    };
    Addresses* addresses = static_cast<Addresses*>(std::calloc(1, sizeof(Addresses)));
    list_operation(
        devices, nullptr,
        [](void* element, void* arg) {
            Addresses* a = static_cast<Addresses*>(arg);
            if (a->count < 512)
                a->list[a->count++] = static_cast<DEVICE*>(element)->address;
        },
        nullptr, addresses, HINT_MULTIPLE);
    for (int i = 0; i < addresses->count; ++i) {
        DEVICE_SNAPSHOT* snap = snapshotDevice(addresses->list[i]);
        if (!snap)
            continue;
        // The version rule of announce, applied to a single connection.
        if (snap->descriptors[4] == 9 &&
            !NetworkServer_connectionClientVerGE(connectionId, 5, 5, 8)) {
            std::free(snap);
            continue;
        }
        NetworkServer_sendMsgToConnection(connectionId,
                                          buildDeviceInfo(snap, snap->state, true, inMsg));
        std::free(snap);
    }
    std::free(addresses);
}

// Endpoint operations differ only in their type: queue one for the device's
// operation worker.
static void queueEndpointOp(uint32_t deviceAddress, OP_TYPE type, int ep, OP_COMPLETION completion,
                            void* context) {
    OP_ARGS* op = newOp(deviceAddress, type);
    op->ep = ep;
    op->completionHandler = completion;
    op->context = context;
    queueOp(op);
}

// Returns without waiting, like the other queued requests. The completion runs on another thread,
// with the worker's result or with -19 when there is no device, so context must stay valid until
// then.
void Devicemanager_clearHalt(uint32_t deviceAddress, int ep, OP_COMPLETION completion,
                             void* context) {
    queueEndpointOp(deviceAddress, CLEAR_HALT_OP_TYPE, ep, completion, context);
}

void Devicemanager_resetEndpoint(uint32_t deviceAddress, int ep, OP_COMPLETION completion,
                                 void* context) {
    queueEndpointOp(deviceAddress, RESET_EP_OP_TYPE, ep, completion, context);
}

void Devicemanager_abortEndpoint(uint32_t deviceAddress, int ep, OP_COMPLETION completion,
                                 void* context) {
    queueEndpointOp(deviceAddress, ABORT_EP_OP_TYPE, ep, completion, context);
}

// One entry for the three steps, so no other queued request of this device can slip in between
// them.
void Devicemanager_abortEpResetEpClearHalt(uint32_t deviceAddress, int ep, OP_COMPLETION completion,
                                           void* context) {
    queueEndpointOp(deviceAddress, ABORT_EP_RESET_EP_CLEAR_HALT_OP_TYPE, ep, completion, context);
}

void Devicemanager_resetPort(uint32_t deviceAddress, OP_COMPLETION completion, void* context) {
    OP_ARGS* op = newOp(deviceAddress, RESET_PORT_OP_TYPE);
    op->completionHandler = completion;
    op->context = context;
    queueOp(op);
}

void Devicemanager_resetPortWithSelect(uint32_t deviceAddress, char config, char numInterfaces,
                                       char* interfaces, OP_COMPLETION completion, void* context) {
    OP_ARGS* op = newOp(deviceAddress, RESET_PORT_WITH_SELECT_OP_TYPE);
    // Whether char is signed depends on the platform, and int8_t makes the stored value the same
    // on each. A configuration of 200 is read as -56 here and becomes 200 again at the uint8_t
    // cast in runOp.
    op->config = static_cast<int8_t>(config);
    op->numInterfaces = static_cast<int8_t>(numInterfaces);
    // The pointer is stored, not the settings behind it, and runOp reads them later. The array
    // must last until the completion and, unlike eps, is not freed here.
    op->interfaces = interfaces;
    op->completionHandler = completion;
    op->context = context;
    queueOp(op);
}

// Takes over eps, which must come from malloc: it is freed once the operation has run or has been
// answered as absent, and the caller must not use it again.
void Devicemanager_allocateStreams(uint32_t deviceAddress, unsigned num_streams, unsigned num_eps,
                                   uint8_t* eps, uint16_t connectionId,
                                   STREAMS_COMPLETION completion, void* context) {
    OP_ARGS* op = newOp(deviceAddress, ALLOCATE_STREAMS_OP_TYPE);
    op->num_streams = static_cast<int>(num_streams);
    op->num_eps = static_cast<int>(num_eps);
    op->eps = eps;
    op->connectionId = connectionId;
    op->allocateFreeStreamsCompletionHandler = completion;
    op->context = context;
    queueOp(op);
}

// Takes over eps in the same way as Devicemanager_allocateStreams.
void Devicemanager_freeStreams(uint32_t deviceAddress, unsigned num_eps, uint8_t* eps,
                               uint16_t connectionId, STREAMS_COMPLETION completion,
                               void* context) {
    OP_ARGS* op = newOp(deviceAddress, FREE_STREAMS_OP_TYPE);
    op->num_eps = static_cast<int>(num_eps);
    op->eps = eps;
    op->connectionId = connectionId;
    op->allocateFreeStreamsCompletionHandler = completion;
    op->context = context;
    queueOp(op);
}

// The buffers are passed on as pointers and must last until the completion reports; nothing in
// this path frees them.
void Devicemanager_bulkInterruptTransfer(uint32_t deviceAddress, uint8_t ep, uint32_t flags,
                                         uint8_t type, int32_t length, void* txBuffer,
                                         void* rxBuffer, uint32_t streamId, void* context,
                                         uint16_t connectionId, TRANSFER_COMPLETION completion) {
    OP_ARGS* op = newOp(deviceAddress, BULK_INT_OP_TYPE);
    op->ep = ep;
    op->bi_flags = flags;
    op->bi_type = type;
    op->bi_length = length;
    op->bi_txBuffer = txBuffer;
    op->bi_rxBuffer = rxBuffer;
    op->bi_streamId = streamId;
    op->context = context;
    op->connectionId = connectionId;
    op->bi_completionHandler = completion;
    queueOp(op);
}

// Submits on the calling thread, without the switch to the worker, when that cannot change the
// order of requests. False means that nothing was submitted and that completion will not be
// called, so the caller still has the request and can queue it with
// Devicemanager_bulkInterruptTransfer.
bool Devicemanager_bulkInterruptTransferNow(uint32_t deviceAddress, uint8_t ep, uint32_t flags,
                                            uint8_t type, int32_t length, void* txBuffer,
                                            void* rxBuffer, uint32_t streamId, void* context,
                                            uint16_t connectionId, TRANSFER_COMPLETION completion) {
    if (t_treatAsAbsent)
        return false;
    // The turn is tried, never waited for, under the devices lock: the
    // worker takes the turn before that lock, so waiting here could deadlock.
    // With nothing pending, every earlier request of this device has been
    // submitted, so submitting now keeps the request order.
    bool mine = false;
    pthread_mutex_t* turn = nullptr;
    Devicemanager_with(deviceAddress, [&](DEVICE* d) {
        // deviceRemove sets removing first and takes the turn later. Either this test sees the
        // flag, or deviceRemove waits at the turn until the submission below has ended.
        if (d->ops && d->opProcessorStarted && !d->removing && d->opsPending == 0 &&
            pthread_mutex_trylock(&d->submitTurn) == 0) {
            mine = true;
            turn = &d->submitTurn;
        }
    });
    if (!mine)
        return false;
    // Runs outside the devices lookup with just the turn held. If the worker takes a new request
    // meanwhile, it waits for the turn before running it.
    bulkInterruptTransferImpl(deviceAddress, ep, flags, type, length, txBuffer, rxBuffer, streamId,
                              context, connectionId, completion);
    pthread_mutex_unlock(turn);
    return true;
}

// The packet descriptor arrays are stored as pointers, like the buffers, and must last just as
// long.
void Devicemanager_isoTransfer(uint32_t deviceAddress, uint8_t ep, uint16_t numberOfPackets,
                               int32_t transferBufferLength, void* txBuffer, void* rxBuffer,
                               ISO_PACKET_DESCRIPTOR* rxIsoFrames,
                               ISO_PACKET_DESCRIPTOR* txIsoFrames, void* context,
                               uint16_t connectionId, TRANSFER_COMPLETION completion) {
    OP_ARGS* op = newOp(deviceAddress, ISO_OP_TYPE);
    op->ep = ep;
    op->iso_numberOfPackets = numberOfPackets;
    op->iso_transferBufferLength = transferBufferLength;
    op->iso_txBuffer = txBuffer;
    op->iso_rxBuffer = rxBuffer;
    op->iso_rxIsoFrames = rxIsoFrames;
    op->iso_txIsoFrames = txIsoFrames;
    op->context = context;
    op->connectionId = connectionId;
    op->iso_completionHandler = completion;
    queueOp(op);
}

// Goes through the queue without a direct path, so a control request made after a queued reset
// also runs after it.
void Devicemanager_ctrlTransfer(uint32_t deviceAddress, uint8_t ep, uint32_t flags,
                                uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                uint16_t wIndex, uint16_t wLength, void* txBuffer, void* rxBuffer,
                                void* context, uint16_t connectionId,
                                TRANSFER_COMPLETION completion) {
    OP_ARGS* op = newOp(deviceAddress, CONTROL_OP_TYPE);
    op->ep = ep;
    op->ctrl_flags = flags;
    op->ctrl_bmRequestType = bmRequestType;
    op->ctrl_bRequest = bRequest;
    op->ctrl_wValue = wValue;
    op->ctrl_wIndex = wIndex;
    op->ctrl_wLength = wLength;
    op->ctrl_txBuffer = txBuffer;
    op->ctrl_rxBuffer = rxBuffer;
    op->context = context;
    op->connectionId = connectionId;
    op->ctrl_completionHandler = completion;
    queueOp(op);
}

// Stays in force on this thread until it is called with false. Requests queued meanwhile are
// completed with -19 although the device exists, and the direct transfer path returns false.
void Devicemanager_setTreatAsAbsent(bool absent) {
    t_treatAsAbsent = absent;
}

bool Devicemanager_treatAsAbsent() {
    return t_treatAsAbsent;
}

namespace {
struct SYNC_RESET {
    // Guards done and result, which the completing thread writes and the waiting thread reads.
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool done;
    int result;
};
void syncResetCompletion(int result, void* context) {
    SYNC_RESET* s = static_cast<SYNC_RESET*>(context);
    pthread_mutex_lock(&s->mutex);
    s->result = result;
    s->done = true;
    // Signalled with the mutex held. The waiter needs that mutex to leave its wait, so it cannot
    // return and destroy the condition while this call is still using it.
    pthread_cond_signal(&s->cond);
    pthread_mutex_unlock(&s->mutex);
}
}  // namespace

// Turns the queued reset into a call that waits, and returns what the completion was told: 1 if
// the hook did the reset, -1 if the hook failed, -19 without a device, otherwise the platform's
// result. It must not be called on the device's own worker or inside a device lookup, since the
// worker that has to complete the reset would then be held up by the wait.
int synchronousResetPort(uint32_t deviceAddress) {
    SYNC_RESET s;
    pthread_mutex_init(&s.mutex, nullptr);
    pthread_cond_init(&s.cond, nullptr);
    s.done = false;
    s.result = -19;
    Devicemanager_resetPort(deviceAddress, syncResetCompletion, &s);
    pthread_mutex_lock(&s.mutex);
    // The completion may have run before the wait begins, and a wait may also end without a
    // signal; testing done covers both.
    while (!s.done)
        pthread_cond_wait(&s.cond, &s.mutex);
    pthread_mutex_unlock(&s.mutex);
    pthread_cond_destroy(&s.cond);
    pthread_mutex_destroy(&s.mutex);
    return s.result;
}
