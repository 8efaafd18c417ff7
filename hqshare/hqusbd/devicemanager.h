#pragma once
// The device manager: the table of present devices, the bindings that lend
// them to connections, and one ordered operation queue per device.
#include <pthread.h>

#include <cstdint>

#include "list.h"
#include "usbmsg.h"

enum DEVICE_STATE : uint8_t {
    DEVICE_STATE_REMOVING = 0,
    DEVICE_STATE_FREE = 1,
    DEVICE_STATE_BOUND = 3
};

struct DEVICE {
    uint16_t idVendor;
    uint16_t idProduct;
    char vendor[64];
    char product[64];
    uint8_t descriptors[kDescriptorsSize];
    char description[64];
    char serial[128];
    uint8_t state;
    uint8_t speed;
    uint8_t parentHubPort;
    uint32_t parentHubAddress;
    uint8_t parentHubContainerID[16];
    uint8_t parentHubContainerIDPrefix;
    uint8_t containerID[16];
    uint8_t containerIDPrefix;
    uint8_t numPorts;
    uint32_t address;
    char devPath[255];
    int8_t lastConfigSelected;
    pthread_t reapThread;
    PLIST ops;
    pthread_t opProcessorThread;
    bool shutdownReapThread;
    PLIST inflightURBs;
    int fd;
    int hubFd;
    pthread_t manualCompletionThread;
    PLIST manualCompletions;
    char devName[255];
    bool onRemoveDeleteDevName;
    // Set once a removal has begun, so that a second one does nothing.
    bool removing;
    bool opProcessorStarted;
    // Operations queued and not yet finished by the operation worker.
    int opsPending;
    // Held by the operation worker while it runs an operation, and by a
    // caller that submits a transfer itself while the worker is idle, so
    // that the device's submissions and operations never overlap.
    pthread_mutex_t submitTurn;
    bool reapThreadStarted;
    bool manualCompletionThreadStarted;
};

// What the event monitor adds to a device record: its open nodes.
struct DEVICE_EXTRAS {
    int fd;
    int hubFd;
    bool onRemoveDeleteDevName;
    char devName[255];
};

struct BINDING {
    uint16_t id;
    uint16_t connectionId;
    uint32_t deviceAddress;
    int64_t boundTime;
    char clientId[64];
    // Set by the one unbinding that ends this binding.
    bool unbinding;
};

enum OP_TYPE {
    CLEAR_HALT_OP_TYPE = 0,
    ABORT_EP_OP_TYPE = 1,
    RESET_EP_OP_TYPE = 2,
    RESET_PORT_OP_TYPE = 3,
    RESET_PORT_WITH_SELECT_OP_TYPE = 4,
    BULK_INT_OP_TYPE = 5,
    ALLOCATE_STREAMS_OP_TYPE = 6,
    FREE_STREAMS_OP_TYPE = 7,
    ABORT_EP_RESET_EP_CLEAR_HALT_OP_TYPE = 8,
    ISO_OP_TYPE = 9,
    CONTROL_OP_TYPE = 10,
};

typedef void (*OP_COMPLETION)(int result, void* context);
typedef void (*STREAMS_COMPLETION)(void* context, int result, uint16_t connectionId);
typedef void (*TRANSFER_COMPLETION)(void* context, int status, int actualLength, int16_t errorCount,
                                    int startFrame, uint16_t connectionId);

struct OP_ARGS {
    uint32_t deviceAddress;
    int ep;
    OP_COMPLETION completionHandler;
    void* context;
    OP_TYPE type;
    bool* added;
    uint16_t connectionId;
    int8_t config;
    int8_t numInterfaces;
    char* interfaces;
    int num_streams;
    int num_eps;
    uint8_t* eps;
    STREAMS_COMPLETION allocateFreeStreamsCompletionHandler;
    uint32_t bi_flags;
    uint8_t bi_type;
    int32_t bi_length;
    void* bi_txBuffer;
    void* bi_rxBuffer;
    uint32_t bi_streamId;
    TRANSFER_COMPLETION bi_completionHandler;
    uint16_t iso_numberOfPackets;
    int32_t iso_transferBufferLength;
    void* iso_txBuffer;
    void* iso_rxBuffer;
    ISO_PACKET_DESCRIPTOR* iso_rxIsoFrames;
    ISO_PACKET_DESCRIPTOR* iso_txIsoFrames;
    TRANSFER_COMPLETION iso_completionHandler;
    uint32_t ctrl_flags;
    uint8_t ctrl_bmRequestType;
    uint8_t ctrl_bRequest;
    uint16_t ctrl_wValue;
    uint16_t ctrl_wIndex;
    uint16_t ctrl_wLength;
    void* ctrl_txBuffer;
    void* ctrl_rxBuffer;
    TRANSFER_COMPLETION ctrl_completionHandler;
};

struct POWER_PORT_CACHE_ITEM {
    uint32_t deviceAddress;
    uint32_t parentHubAddress;
    uint8_t parentHubPort;
};

// Lifecycle.
char Devicemanager_start();
void Devicemanager_stop();
PLIST Devicemanager_getDevices();
PLIST Devicemanager_getPowerPortCache();

// Hand-off from the event monitor.
DEVICE* Devicemanager_takeDevice(uint32_t address, const char* devPath, const char* vendor,
                                 const char* product, char speed, const char* descriptors,
                                 const char* serial, uint8_t parentHubPort,
                                 uint32_t parentHubAddress, uint8_t* parentHubContainerID,
                                 uint8_t parentHubContainerIDPrefix, uint8_t* containerID,
                                 uint8_t containerIDPrefix, uint8_t numPorts);
void Devicemanager_setupDeviceExtras(DEVICE* device, DEVICE_EXTRAS* extras);
void Devicemanager_deviceConnected(DEVICE* device);
void Devicemanager_deviceDisconnected(uint32_t deviceAddress);
// Takes a present device off the table without it having gone (a bound
// device is unbound first), as an ignore request does.
void Devicemanager_removeIgnoredDevice(uint32_t deviceAddress);

// Queries.
char Devicemanager_alreadyHasDevice(uint32_t address);
char deviceExists(uint32_t address);
char Devicemanager_isBound(uint32_t deviceAddress);
int64_t Devicemanager_getBoundTime(uint32_t deviceAddress);
uint16_t getIdVendor(uint32_t address);
uint16_t getIdProduct(uint32_t address);
uint8_t getSpeed(uint32_t address);
char isHub(uint32_t address);
uint8_t getParentHubPort(uint32_t address);
uint32_t Devicemanager_getParentHubAddress(uint32_t address);
int getInflightsCount(uint32_t address);
char* getDescriptors(uint32_t address);
char* getDevPath(uint32_t address, char* devPath);
void Devicemanager_lookupDevPathDescriptorsFromAddress(uint32_t deviceAddress, char** devPath,
                                                       char** descriptors);
uint16_t getBindingConnectionId(uint16_t bindingId);
uint32_t getBindingDeviceAddress(uint16_t bindingId);
uint8_t Devicemanager_determineContainerIDPrefix(const char* hubDevPath, uint8_t* containerID);

// Bindings.
void Devicemanager_bind(uint16_t connectionId, uint32_t deviceAddress);
void Devicemanager_unbind(uint16_t connectionId, uint32_t deviceAddress);
void Devicemanager_unbindAllForConnection(uint16_t connectionId);

// Announcements.
void Devicemanager_sendDeviceInfoToAllConnections(uint32_t address);
void Devicemanager_sendAllDeviceInfoToConnection(uint16_t connectionId, MSG_HEADER* inMsg);

// Queued operations.
void Devicemanager_clearHalt(uint32_t deviceAddress, int ep, OP_COMPLETION completion,
                             void* context);
void Devicemanager_resetEndpoint(uint32_t deviceAddress, int ep, OP_COMPLETION completion,
                                 void* context);
void Devicemanager_abortEndpoint(uint32_t deviceAddress, int ep, OP_COMPLETION completion,
                                 void* context);
void Devicemanager_abortEpResetEpClearHalt(uint32_t deviceAddress, int ep, OP_COMPLETION completion,
                                           void* context);
void Devicemanager_resetPort(uint32_t deviceAddress, OP_COMPLETION completion, void* context);
void Devicemanager_resetPortWithSelect(uint32_t deviceAddress, char config, char numInterfaces,
                                       char* interfaces, OP_COMPLETION completion, void* context);
void Devicemanager_allocateStreams(uint32_t deviceAddress, unsigned num_streams, unsigned num_eps,
                                   uint8_t* eps, uint16_t connectionId,
                                   STREAMS_COMPLETION completion, void* context);
void Devicemanager_freeStreams(uint32_t deviceAddress, unsigned num_eps, uint8_t* eps,
                               uint16_t connectionId, STREAMS_COMPLETION completion, void* context);
void Devicemanager_bulkInterruptTransfer(uint32_t deviceAddress, uint8_t ep, uint32_t flags,
                                         uint8_t type, int32_t length, void* txBuffer,
                                         void* rxBuffer, uint32_t streamId, void* context,
                                         uint16_t connectionId, TRANSFER_COMPLETION completion);
// Submits a bulk or interrupt transfer on the calling thread when the device
// has nothing queued before it, so that the URBs point straight into the
// caller's buffers: usbfs takes OUT data in at submission, so txBuffer need
// only live for this call. The completion follows from the device's threads
// as for a queued transfer. False when the transfer has to wait its turn
// (or the device is absent or going): nothing was started, and the caller
// queues it with Devicemanager_bulkInterruptTransfer and a buffer of its own.
bool Devicemanager_bulkInterruptTransferNow(uint32_t deviceAddress, uint8_t ep, uint32_t flags,
                                            uint8_t type, int32_t length, void* txBuffer,
                                            void* rxBuffer, uint32_t streamId, void* context,
                                            uint16_t connectionId, TRANSFER_COMPLETION completion);
void Devicemanager_isoTransfer(uint32_t deviceAddress, uint8_t ep, uint16_t numberOfPackets,
                               int32_t transferBufferLength, void* txBuffer, void* rxBuffer,
                               ISO_PACKET_DESCRIPTOR* rxIsoFrames,
                               ISO_PACKET_DESCRIPTOR* txIsoFrames, void* context,
                               uint16_t connectionId, TRANSFER_COMPLETION completion);
void Devicemanager_ctrlTransfer(uint32_t deviceAddress, uint8_t ep, uint32_t flags,
                                uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                uint16_t wIndex, uint16_t wLength, void* txBuffer, void* rxBuffer,
                                void* context, uint16_t connectionId,
                                TRANSFER_COMPLETION completion);
int synchronousResetPort(uint32_t deviceAddress);

// While set on the calling thread, the device operations it starts (the
// queued operations above, port status, port power and hub requests) do not
// reach the device: each completes with -19 from another thread, exactly as
// for an absent device. The dispatch sets it for requests naming a device
// that is not bound.
void Devicemanager_setTreatAsAbsent(bool absent);
bool Devicemanager_treatAsAbsent();

// Runs fn on the device with the devices lock held; false when absent.
bool Devicemanager_withDevice(uint32_t address, void (*fn)(DEVICE* device, void* arg), void* arg);

template <class F>
bool Devicemanager_with(uint32_t address, F&& f) {
    struct Ctx {
        F* f;
    } ctx{&f};
    return Devicemanager_withDevice(
        address, [](DEVICE* device, void* arg) { (*static_cast<Ctx*>(arg)->f)(device); }, &ctx);
}
