// Device control on usbfs: capture and hand-back, reset, configuration and
// interface selection, endpoints, streams, and hub and port requests.
#include "devicemanager_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devicemanager.h"
#include "globals.h"
#include "hooks.h"
#include "msghandler.h"
#include "network_server.h"
#include "usb_platform.h"

namespace {

// Bounds the claim and release loops below. Both count up from interface 0 and may end sooner, at
// the first number the ioctl refuses.
constexpr int kMaxClaimedInterfaces = 8;
// Bounds the driver scan in captureDeviceImpl, which looks at each of the 16 numbers because an
// interface without a driver does not end that scan.
constexpr int kMaxDriverInterfaces = 16;

int platformIoctl(int fd, unsigned long request, void* arg) {
    return Platform_get()->nodeIoctl(fd, request, arg);
}

// Accepts a negative descriptor and does nothing with it, so callers can pass the result of a
// failed open or duplication.
void platformClose(int fd) {
    if (fd >= 0)
        Platform_get()->nodeClose(fd);
}

// A private duplicate of the device's node (or of its parent hub's node),
// so that a removal closing the device's own descriptor cannot pull the
// node away from an operation under way. -1 when there is none.
int dupDeviceNode(uint32_t address, bool parentHub) {
    int fd = -1;
    // The duplication happens inside the callback, under the devices lock, so the source
    // descriptor cannot be closed between reading and duplicating it. The caller owns the result
    // and ends with platformClose.
    Devicemanager_with(address, [&](DEVICE* d) {
        int src = parentHub ? d->hubFd : d->fd;
        if (src >= 0)
            fd = Platform_get()->nodeDup(src);
    });
    return fd;
}

// Works upward from interface 0 and stops at the first failure, so it relies on the claimed
// interfaces being numbered without a gap. With interfaces 0 and 1 claimed, the call for 2 fails
// and ends the loop.
void releaseAllInterfaces(int fd) {
    for (unsigned i = 0; i < kMaxClaimedInterfaces; ++i) {
        unsigned interface = i;
        if (platformIoctl(fd, USBDEVFS_RELEASEINTERFACE, &interface) != 0)
            break;
    }
}

// Counterpart of releaseAllInterfaces, run after a reset or a configuration change to take the
// interfaces back. Failures are not reported: the first one is taken as the end of the interface
// list.
void claimAllInterfaces(int fd) {
    for (unsigned i = 0; i < kMaxClaimedInterfaces; ++i) {
        struct usbdevfs_disconnect_claim dc;
        std::memset(&dc, 0, sizeof(dc));
        dc.interface = i;
        // With no flags set, usbfs detaches whatever driver holds the interface before claiming
        // it, in one step, so that no kernel driver can bind in between.
        dc.flags = 0;
        if (platformIoctl(fd, USBDEVFS_DISCONNECT_CLAIM, &dc) != 0)
            break;
    }
}

// Returns the ioctl's result: for a control transfer that is the number of data bytes moved, so 0
// or more is success and a request without data succeeds with 0. The direction bit in requestType
// decides whether data is read or filled.
int controlRequest(int fd, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                   uint16_t length, void* data, unsigned timeoutMs) {
    struct usbdevfs_ctrltransfer ct;
    std::memset(&ct, 0, sizeof(ct));
    ct.bRequestType = requestType;
    ct.bRequest = request;
    ct.wValue = value;
    ct.wIndex = index;
    ct.wLength = length;
    ct.timeout = timeoutMs;
    ct.data = data;
    return platformIoctl(fd, USBDEVFS_CONTROL, &ct);
}

bool isZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i])
            return false;
    }
    return true;
}

// Writes text to a sysfs file on a freshly opened descriptor; false and a
// log line when it cannot be opened or the write is short.
enum WRITE_RESULT { WRITE_OK, WRITE_OPEN_FAILED, WRITE_SHORT };
// The three results let the caller tell a missing or forbidden file from a refused write.
// savedErrno has a meaning for the two failures alone.
WRITE_RESULT writeSysfs(const char* path, const char* text, int* savedErrno) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *savedErrno = errno;
        return WRITE_OPEN_FAILED;
    }
    size_t len = std::strlen(text);
    // sysfs takes a value as one write, so the text goes out in a single call and a partial count
    // is a failure. errno is saved before the close, which could change it.
    ssize_t n = ::write(fd, text, len);
    *savedErrno = errno;
    ::close(fd);
    return n == static_cast<ssize_t>(len) ? WRITE_OK : WRITE_SHORT;
}

// One request handed to a worker thread. It is allocated zeroed, so fields a request type does not
// use stay null or 0. The routine that runs it frees it, after the completion; the buffers, status
// and context it points to are not freed here.
struct PORT_WORK {
    uint32_t address;
    char power;
    uint8_t bRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    char* dataToSend;
    char* rxBuffer;
    uint16_t* status;
    OP_COMPLETION completion;
    void* context;
};

// A request that must not reach the device completes as for an absent one.
void* absentPortWorkRoutine(void* arg) {
    PORT_WORK* work = static_cast<PORT_WORK*>(arg);
    // The status is cleared before the completion runs, because the completion is the caller's
    // signal that it may read it.
    if (work->status)
        *work->status = 0;
    if (work->completion)
        work->completion(-19, work->context);
    std::free(work);
    return nullptr;
}

// The treat-as-absent mark belongs to the calling thread, so it has to be read here, before the
// hand-over. The worker thread would not see it.
void spawnPortWork(void* (*routine)(void*), PORT_WORK* work) {
    Globals_spawnWorker(Devicemanager_treatAsAbsent() ? absentPortWorkRoutine : routine, work);
}

bool hubContainerId(uint32_t hubAddress, uint8_t* containerId) {
    bool present = Devicemanager_with(
        hubAddress, [&](DEVICE* d) { std::memcpy(containerId, d->containerID, 16); });
    // An ID of sixteen zero bytes counts as having none. Otherwise two unrelated hubs without an
    // ID would compare equal and be taken for companions.
    return present && !isZero(containerId, 16);
}

// Sends one port-power request to the hub and, when it has a USB 3
// companion, to the companion too; the companion's result counts. The
// library's own switch waits up to 2 s with no data; a peer's hub request
// keeps its own OUT data and the 500 ms of every hub request.
int sendToHubAndCompanion(uint32_t hubAddress, int hubFd, uint8_t requestType, uint8_t request,
                          uint16_t value, uint16_t index, uint16_t length, void* data,
                          unsigned timeoutMs) {
    // The hub itself is always served first. If no companion is found this result stands,
    // otherwise the companion's replaces it, even when this one failed.
    int r = controlRequest(hubFd, requestType, request, value, index, length, data, timeoutMs);
    uint8_t containerId[16];
    if (hubContainerId(hubAddress, containerId)) {
        int companion = -1;
        if (findCompanionHub(hubFd, containerId, &companion)) {
            // The same index goes to both hubs: the two halves of a USB 3 hub are expected to
            // number their shared ports alike. The descriptor came from findCompanionHub and has
            // to be closed here.
            r = controlRequest(companion, requestType, request, value, index, length, data,
                               timeoutMs);
            platformClose(companion);
        }
    }
    return r;
}

// Switches one port of the hub at hubAddress, on a duplicate of the hub's own node. Returns -19 if
// the hub is absent or has no open node.
int powerPortImpl(uint32_t hubAddress, uint8_t port, bool on) {
    int hubFd = dupDeviceNode(hubAddress, false);
    if (hubFd < 0)
        return -19;
    // Request 3 sets and request 1 clears a port feature, and value 8 selects port power.
    // Switching port 4 on thus sends 0x23, 3, 8, 4 with no data.
    int r = sendToHubAndCompanion(hubAddress, hubFd, 0x23, on ? 3 : 1, 8, port, 0, nullptr, 2000);
    platformClose(hubFd);
    return r;
}

char matchCacheAddress(void* element, void* address) {
    return static_cast<POWER_PORT_CACHE_ITEM*>(element)->deviceAddress ==
           *static_cast<uint32_t*>(address);
}

// Cutting a port's power makes its device disappear from the table, and with it the record of
// which hub and port it sat on. The routine therefore notes hub and port in the power port cache
// while the device is present, and looks them up there when a later request names a device that is
// gone.
void* powerPortThreadRoutine(void* arg) {
    PORT_WORK* work = static_cast<PORT_WORK*>(arg);
    uint32_t address = work->address;
    uint32_t hubAddress = 0;
    uint8_t port = 0;
    bool present = false;
    Devicemanager_with(address, [&](DEVICE* d) {
        // A device with no parent hub address has no port to switch. It is handled like an absent
        // one and falls through to the cache lookup.
        if (d->parentHubAddress != 0) {
            present = true;
            hubAddress = d->parentHubAddress;
            port = d->parentHubPort;
        }
    });
    PLIST cache = Devicemanager_getPowerPortCache();
    int result;
    if (present) {
        // The entry is made before the switch, because after it the device may already be gone.
        // The containment test keeps a second request for the same address from adding a
        // duplicate.
        if (port != 0 && cache && !list_contains(cache, matchCacheAddress, &address)) {
            POWER_PORT_CACHE_ITEM* item =
                static_cast<POWER_PORT_CACHE_ITEM*>(std::calloc(1, sizeof(POWER_PORT_CACHE_ITEM)));
            item->deviceAddress = address;
            item->parentHubAddress = hubAddress;
            item->parentHubPort = port;
            list_add(cache, item);
        }
    }
    result = -19;
    if (!present && cache) {
        // Starts as zeros so that a lookup without a match leaves hub and port at 0. The test
        // below then skips the switch and the result stays -19.
        POWER_PORT_CACHE_ITEM found = {0, 0, 0};
        list_operation(
            cache, matchCacheAddress,
            [](void* element, void* out) {
                *static_cast<POWER_PORT_CACHE_ITEM*>(out) =
                    *static_cast<POWER_PORT_CACHE_ITEM*>(element);
            },
            &address, &found, HINT_ONE_ONLY);
        hubAddress = found.parentHubAddress;
        port = found.parentHubPort;
    }
    if (hubAddress != 0 && port != 0) {
        result = powerPortImpl(hubAddress, port, work->power != 0);
    }
    if (result != 0)
        Globals_syslog(LOG_LEVEL_INFO, "switchHubPortPower failed %d", result);
    if (work->completion)
        work->completion(result, work->context);
    std::free(work);
    return nullptr;
}

// Runs a peer's hub request on the hub's own node. For example 0x23, 3 with value 8 and index 4 is
// port power, and goes to the companion as well, while 0xA3, 0 reads a port's status from this hub
// alone.
void* hubRequestThreadRoutine(void* arg) {
    PORT_WORK* work = static_cast<PORT_WORK*>(arg);
    int result = -19;
    int hubFd = dupDeviceNode(work->address, false);
    if (hubFd >= 0) {
        // The top bit of the request type is the transfer direction. It selects rxBuffer for data
        // coming from the hub and dataToSend for data going to it.
        bool in = (work->bRequestType & 0x80) != 0;
        bool portPower = work->bRequestType == 0x23 &&
                         (work->bRequest == 1 || work->bRequest == 3) && work->wValue == 8;
        if (!in && portPower) {
            result = sendToHubAndCompanion(work->address, hubFd, work->bRequestType, work->bRequest,
                                           work->wValue, work->wIndex, work->wLength,
                                           work->dataToSend, 500);
        } else {
            result = controlRequest(hubFd, work->bRequestType, work->bRequest, work->wValue,
                                    work->wIndex, work->wLength,
                                    in ? work->rxBuffer : work->dataToSend, 500);
        }
        platformClose(hubFd);
    }
    if (work->completion)
        work->completion(result, work->context);
    std::free(work);
    return nullptr;
}

// Asks the parent hub for the state of the device's port. Without a node for the hub, a plausible
// status is built from the recorded speed instead.
void* portStatusThreadRoutine(void* arg) {
    PORT_WORK* work = static_cast<PORT_WORK*>(arg);
    int result = -19;
    uint16_t status = 0;
    bool present = false;
    uint8_t speed = 0, port = 0;
    bool hasHubNode = false;
    // The values are copied out under the devices lock, so the slow hub request below runs without
    // holding it.
    Devicemanager_with(work->address, [&](DEVICE* d) {
        present = true;
        speed = d->speed;
        port = d->parentHubPort;
        hasHubNode = d->hubFd >= 0;
    });
    if (present && !hasHubNode) {
        // Connected, enabled and powered, with the speed bit.
        status = speed == 0 ? 0x0303 : speed == 2 ? 0x0503 : 0x0103;
    } else if (present) {
        int hubFd = dupDeviceNode(work->address, true);
        if (hubFd >= 0) {
            uint8_t buffer[4] = {0};
            // Reads four bytes from the port, of which the first two are the status, low byte
            // first. Bytes 03 05 give 0x0503: connected, enabled, powered and high speed.
            result = controlRequest(hubFd, 0xA3, 0, 0, port, 4, buffer, 2000);
            status = result >= 0 ? static_cast<uint16_t>(buffer[0] | (buffer[1] << 8)) : 0;
            platformClose(hubFd);
        } else {
            // The hub's node was there at the first look but could not be duplicated now, for
            // instance because the device was removed in between, so the status comes from the
            // speed as above.
            status = speed == 0 ? 0x0303 : speed == 2 ? 0x0503 : 0x0103;
        }
    }
    if (work->status)
        *work->status = status;
    if (work->completion)
        work->completion(result, work->context);
    std::free(work);
    return nullptr;
}

// Claims or releases the port the device is plugged into, through the parent hub's node. While a
// port is claimed, the kernel leaves a device that appears on it unconfigured, so its drivers do
// not take it first.
int claimOrReleasePort(uint32_t address, bool claim) {
    const char* verb = claim ? "CLAIM" : "RELEASE";
    uint8_t port = 0;
    if (!Devicemanager_with(address, [&](DEVICE* d) { port = d->parentHubPort; })) {
        Globals_syslog(LOG_LEVEL_WARNING,
                       "Warning, error %d dynamically %sing port for device %u, %s", ENODEV, verb,
                       address, strerror(ENODEV));
        return -19;
    }
    int hubFd = dupDeviceNode(address, true);
    if (hubFd < 0)
        return -19;
    unsigned int portArg = port;
    int r = platformIoctl(hubFd, claim ? USBDEVFS_CLAIM_PORT : USBDEVFS_RELEASE_PORT, &portArg);
    // Saved at once, since the close that follows may overwrite errno before it is logged.
    int err = errno;
    platformClose(hubFd);
    if (r != 0) {
        Globals_syslog(LOG_LEVEL_WARNING,
                       "Warning, error %d dynamically %sing port %d for device %u, %s", err, verb,
                       port, address, strerror(err));
    } else {
        Globals_syslog(LOG_LEVEL_INFO, "Dynamically %s port %d for device %u",
                       claim ? "CLAIMed" : "RELEASEd", port, address);
    }
    return r;
}

}  // namespace

// Takes the device away from its kernel drivers, then resets it so that it starts from a known
// state. Returns 1 on success and -1 on failure, in which case the requesting connection is also
// sent a message. A missing node is not an error at this point: the detaching is skipped and the
// reset decides the outcome.
int captureDeviceImpl(uint32_t deviceAddress, uint16_t connectionId) {
    int fd = dupDeviceNode(deviceAddress, false);
    if (fd >= 0) {
        for (unsigned i = 0; i < kMaxDriverInterfaces; ++i) {
            struct usbdevfs_getdriver gd;
            std::memset(&gd, 0, sizeof(gd));
            gd.interface = i;
            // The query fails for an interface without a driver as well as for one that does not
            // exist. The scan goes on, because a later interface may still have a driver.
            if (platformIoctl(fd, USBDEVFS_GETDRIVER, &gd) != 0)
                continue;
            gd.driver[sizeof(gd.driver) - 1] = '\0';
            // An interface held by usbfs is already under user space control, so it must not be
            // detached.
            if (gd.driver[0] == '\0' || std::strstr(gd.driver, "usbfs"))
                continue;
            // USBDEVFS_DISCONNECT acts on one interface and has to be wrapped in USBDEVFS_IOCTL,
            // which carries the interface number.
            struct usbdevfs_ioctl command;
            std::memset(&command, 0, sizeof(command));
            command.ifno = static_cast<int>(i);
            command.ioctl_code = USBDEVFS_DISCONNECT;
            command.data = nullptr;
            platformIoctl(fd, USBDEVFS_IOCTL, &command);
        }
        platformClose(fd);
    }
    int result = synchronousResetPort(deviceAddress);
    if (result < 0) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d resetting device 0x%04x/0x%04x for capture", result,
                       getIdVendor(deviceAddress), getIdProduct(deviceAddress));
        char text[512];
        std::snprintf(text, sizeof(text), "Error \"%s\" (%d) trying to use this device.",
                      strerror(-result), result);
        NetworkServer_sendMsgToConnection(connectionId, Msghandler_generateServerMsg(text));
        return -1;
    }
    return 1;
}

// Gives up the interface claims and forgets the configuration last selected, with -1 standing for
// none. It does not bring the kernel's drivers back; Devicemanager_passDeviceToKernel does that.
void uncaptureDeviceImpl(uint32_t deviceAddress) {
    int fd = dupDeviceNode(deviceAddress, false);
    if (fd < 0)
        return;
    releaseAllInterfaces(fd);
    platformClose(fd);
    Devicemanager_with(deviceAddress, [](DEVICE* d) { d->lastConfigSelected = -1; });
}

void Devicemanager_passDeviceToKernel(uint32_t address, uint16_t idVendor, uint16_t idProduct,
                                      const char* devPath) {
    HOOK_RESULT hook =
        Devicemanager_processEventHook("onPassToKernel", idVendor, idProduct, nullptr, devPath,
                                       address, nullptr, nullptr, 0, nullptr);
    // Both outcomes end the hand-over: the hook has either done the work itself or failed, and the
    // built-in steps are not tried after a failure.
    if (hook == HOOK_DONE || hook == HOOK_FAILED)
        return;
    char name[256] = {0};
    std::snprintf(name, sizeof(name), "%s", Globals_trimPath(devPath ? devPath : ""));

    char bindPath[4096];
    Platform_sysPath(bindPath, sizeof(bindPath), "/sys/bus/usb/drivers/usb/bind");
    int err = 0;
    // The device has to be bound to the generic usb driver first. That driver selects a
    // configuration, and this creates the interfaces that the loop below probes.
    WRITE_RESULT w = writeSysfs(bindPath, name, &err);
    if (w == WRITE_OPEN_FAILED) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d opening usb bind, %s", err, strerror(err));
        return;
    }
    if (w == WRITE_SHORT) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d writing \"%s\" to usb bind, %s", err, name,
                       strerror(err));
        return;
    }
    char probePath[4096];
    Platform_sysPath(probePath, sizeof(probePath), "/sys/bus/usb/drivers_probe");
    // Offers the interfaces to the kernel's drivers one at a time, as names under configuration 1.
    // For a device 1-2 the writes are 1-2:1.0, then 1-2:1.1, until the next name does not exist.
    // Interface 0 is tried without a check, so a device that lacks it ends in the logged short
    // write.
    for (int n = 0;; ++n) {
        char interface[300];
        std::snprintf(interface, sizeof(interface), "%s:1.%d", name, n);
        w = writeSysfs(probePath, interface, &err);
        if (w == WRITE_OPEN_FAILED)
            return;
        if (w == WRITE_SHORT) {
            Globals_syslog(LOG_LEVEL_ERR, "Error %d writing \"%s\" to usb drivers_probe, %s", err,
                           interface, strerror(err));
            return;
        }
        // The next interface exists beside the device path, or among the
        // bus's device links when the path is the canonical one.
        char next[4096], busEntry[600], busPath[4096];
        std::snprintf(next, sizeof(next), "%s:1.%d", devPath ? devPath : "", n + 1);
        std::snprintf(busEntry, sizeof(busEntry), "/sys/bus/usb/devices/%s:1.%d", name, n + 1);
        Platform_sysPath(busPath, sizeof(busPath), busEntry);
        if (!Globals_fileExists(next) && !Globals_fileExists(busPath))
            return;
    }
}

// Releases the interfaces, resets, and claims them again. The claim follows a failed reset too, so
// that kernel drivers do not get the interfaces either way. The value returned is that of the last
// reset attempt.
int resetPortImpl(uint32_t deviceAddress) {
    int fd = dupDeviceNode(deviceAddress, false);
    if (fd < 0)
        return -19;
    releaseAllInterfaces(fd);
    int r = platformIoctl(fd, USBDEVFS_RESET, nullptr);
    if (r != 0 && errno == EBUSY) {
        Globals_syslog(LOG_LEVEL_INFO, "Resetting device %u but it was busy, trying again in 1 sec",
                       deviceAddress);
        // One retry after a second, on the calling thread, which is blocked for that time.
        Globals_milliSleep(1000);
        r = platformIoctl(fd, USBDEVFS_RESET, nullptr);
    }
    claimAllInterfaces(fd);
    platformClose(fd);
    return r;
}

int setConfigurationImpl(uint32_t deviceAddress, int config) {
    uint16_t vid = 0, pid = 0;
    char devPath[255] = {0};
    // Copies what the hook needs while the devices lock is held, so that the hook itself runs
    // without it.
    Devicemanager_with(deviceAddress, [&](DEVICE* d) {
        vid = d->idVendor;
        pid = d->idProduct;
        std::memcpy(devPath, d->devPath, sizeof(devPath));
    });
    HOOK_RESULT hook =
        Devicemanager_processEventHook("onSetConfiguration", vid, pid, nullptr, devPath,
                                       deviceAddress, nullptr, nullptr, 0, nullptr);
    // A hook may replace the built-in configuration change: done returns 1 and failed returns -1,
    // and in both cases neither the device nor lastConfigSelected is touched here.
    if (hook == HOOK_DONE)
        return 1;
    if (hook == HOOK_FAILED)
        return -1;
    int fd = dupDeviceNode(deviceAddress, false);
    if (fd < 0)
        return -19;
    // usbfs refuses a configuration change with EBUSY while an interface is claimed, so the claims
    // must go first. They are taken again below, on the interfaces of the new configuration.
    releaseAllInterfaces(fd);
    int value = config;
    int r = platformIoctl(fd, USBDEVFS_SETCONFIGURATION, &value);
    if (r != 0 && errno == EBUSY) {
        Globals_syslog(
            LOG_LEVEL_INFO,
            "Setting configuration %d for device %u but it was busy, trying again in 1 sec", config,
            deviceAddress);
        Globals_milliSleep(1000);
        value = config;
        r = platformIoctl(fd, USBDEVFS_SETCONFIGURATION, &value);
    }
    claimAllInterfaces(fd);
    platformClose(fd);
    Devicemanager_with(deviceAddress,
                       [&](DEVICE* d) { d->lastConfigSelected = static_cast<int8_t>(config); });
    return r;
}

int Devicemanager_syncSetConfig(uint32_t deviceAddress, int config) {
    // For usbfs -1 means the unconfigured state, whereas 0 would be looked up as a configuration
    // with that number. A request for configuration 0 is translated accordingly.
    return setConfigurationImpl(deviceAddress, config == 0 ? -1 : config);
}

int setInterfaceImpl(uint32_t deviceAddress, int interface, int altSetting) {
    int fd = dupDeviceNode(deviceAddress, false);
    if (fd < 0)
        return -19;
    struct usbdevfs_setinterface si;
    si.interface = static_cast<unsigned>(interface);
    si.altsetting = static_cast<unsigned>(altSetting);
    int r = platformIoctl(fd, USBDEVFS_SETINTERFACE, &si);
    // Kept before the close can change it. Unlike the other ioctl wrappers here, this method
    // returns the negated errno, for example -EINVAL for an alternate setting the interface does
    // not have.
    int err = errno;
    platformClose(fd);
    return r == 0 ? 0 : -err;
}

// Shared body of clear-halt and endpoint reset, which differ just in the ioctl.
static int endpointOp(uint32_t deviceAddress, int ep, unsigned long request) {
    int fd = dupDeviceNode(deviceAddress, false);
    if (fd < 0)
        return -19;
    // Transfers still under way on the endpoint are aborted before its state changes. The count
    // covers the whole device, so the abort may also be called when this endpoint has nothing
    // pending.
    if (getInflightsCount(deviceAddress) > 0)
        abortEndpointImpl(deviceAddress, ep);
    // The narrowing keeps the address with its direction bit and drops any sign extension: an ep
    // that arrives as -127 becomes 0x81, the IN endpoint 1.
    unsigned int endpoint = static_cast<uint8_t>(ep);
    int r = platformIoctl(fd, request, &endpoint);
    platformClose(fd);
    return r;
}

int clearHaltImpl(uint32_t deviceAddress, int ep) {
    return endpointOp(deviceAddress, ep, USBDEVFS_CLEAR_HALT);
}

int resetEpImpl(uint32_t deviceAddress, int ep) {
    return endpointOp(deviceAddress, ep, USBDEVFS_RESETEP);
}

static int streamsOp(uint32_t deviceAddress, int num_streams, int num_eps, const uint8_t* eps,
                     unsigned long request) {
    int fd = dupDeviceNode(deviceAddress, false);
    if (fd < 0)
        return -19;
    // Clamped before the size is computed, since a negative count converted to size_t would wrap
    // to a huge value.
    if (num_eps < 0)
        num_eps = 0;
    // The endpoint addresses follow the fixed header directly, one byte each. With two endpoints
    // the block is the 8-byte header plus 2, 10 bytes in all.
    size_t size = sizeof(struct usbdevfs_streams) + static_cast<size_t>(num_eps);
    struct usbdevfs_streams* streams = static_cast<struct usbdevfs_streams*>(std::calloc(1, size));
    streams->num_streams = static_cast<unsigned>(num_streams);
    streams->num_eps = static_cast<unsigned>(num_eps);
    if (eps && num_eps > 0)
        std::memcpy(streams->eps, eps, static_cast<size_t>(num_eps));
    int r = platformIoctl(fd, request, streams);
    std::free(streams);
    platformClose(fd);
    return r;
}

int allocateStreamsImpl(uint32_t deviceAddress, int num_streams, int num_eps, uint8_t* eps) {
    return streamsOp(deviceAddress, num_streams, num_eps, eps, USBDEVFS_ALLOC_STREAMS);
}

int freeStreamsImpl(uint32_t deviceAddress, int num_eps, uint8_t* eps) {
    // The stream count is 0 because usbfs does not use it when freeing; the endpoint list alone
    // says what to free.
    return streamsOp(deviceAddress, 0, num_eps, eps, USBDEVFS_FREE_STREAMS);
}

// Returns without waiting for the switch. The completion is called from a worker thread with the
// result, or with -19 if the calling thread is marked treat-as-absent.
void Devicemanager_powerPort(uint32_t deviceAddress, char power, OP_COMPLETION completion,
                             void* context) {
    PORT_WORK* work = static_cast<PORT_WORK*>(std::calloc(1, sizeof(PORT_WORK)));
    work->address = deviceAddress;
    work->power = power;
    work->completion = completion;
    work->context = context;
    spawnPortWork(powerPortThreadRoutine, work);
}

void Devicemanager_hubRequest(uint32_t deviceAddress, uint8_t bRequestType, uint8_t bRequest,
                              uint16_t wValue, uint16_t wIndex, uint16_t wLength, char* dataToSend,
                              char* rxBuffer, OP_COMPLETION completion, void* context) {
    PORT_WORK* work = static_cast<PORT_WORK*>(std::calloc(1, sizeof(PORT_WORK)));
    work->address = deviceAddress;
    work->bRequestType = bRequestType;
    work->bRequest = bRequest;
    work->wValue = wValue;
    work->wIndex = wIndex;
    work->wLength = wLength;
    // The two buffers are passed on as pointers and not copied, so they must stay valid until the
    // completion has been called.
    work->dataToSend = dataToSend;
    work->rxBuffer = rxBuffer;
    work->completion = completion;
    work->context = context;
    spawnPortWork(hubRequestThreadRoutine, work);
}

void Devicemanager_getPortStatus(uint32_t deviceAddress, uint16_t* status, OP_COMPLETION completion,
                                 void* context) {
    PORT_WORK* work = static_cast<PORT_WORK*>(std::calloc(1, sizeof(PORT_WORK)));
    work->address = deviceAddress;
    // The worker writes through this pointer before it calls the completion, so the target must
    // live until then.
    work->status = status;
    work->completion = completion;
    work->context = context;
    spawnPortWork(portStatusThreadRoutine, work);
}

// Unlike port power and port status, claiming and releasing run on the calling thread and give
// their result directly.
int Devicemanager_claimPort(uint32_t deviceAddress) {
    return claimOrReleasePort(deviceAddress, true);
}

int Devicemanager_releasePort(uint32_t deviceAddress) {
    return claimOrReleasePort(deviceAddress, false);
}

// Reads the port count and the power switching mode from a hub's descriptors. Both outputs are
// written on success alone, and a device that does not answer as a hub yields false.
bool getNumPortsPPPS(int fd, uint8_t* numPorts, char* ppps) {
    uint8_t device[18] = {0};
    if (controlRequest(fd, 0x80, 6, 0x0100, 0, sizeof(device), device, 2000) != 18)
        return false;
    // The USB version, low byte first, decides which hub descriptor to ask for. Bytes 10 02 give
    // 0x0210 and type 0x29, while 00 03 give 0x0300 and type 0x2A, the SuperSpeed form.
    uint16_t bcdUSB = static_cast<uint16_t>(device[2] | (device[3] << 8));
    uint8_t hub[15] = {0};
    int n =
        controlRequest(fd, 0xA0, 6, bcdUSB < 0x0300 ? 0x2900 : 0x2A00, 0, sizeof(hub), hub, 2000);
    // Port count and characteristics are at offsets 2 and 3, so at least four bytes must have
    // arrived. The low two bits of the latter are the power switching mode.
    if (n < 4)
        return false;
    *numPorts = hub[2];
    *ppps = static_cast<char>(hub[3] & 0x03);
    return true;
}

// Reads the BOS descriptor in two steps, first its 5-byte header to learn the total length, then
// the whole. It then walks the capabilities for the container ID, and leaves containerId untouched
// when there is none.
bool getHubContainerId(int hubFd, uint8_t* containerId) {
    uint8_t head[5] = {0};
    if (controlRequest(hubFd, 0x80, 6, 0x0F00, 0, sizeof(head), head, 500) < 5)
        return false;
    if (head[4] == 0)
        return false;
    uint16_t total = static_cast<uint16_t>(head[2] | (head[3] << 8));
    if (total < 5)
        return false;
    uint8_t* bos = static_cast<uint8_t*>(std::calloc(1, total));
    int n = controlRequest(hubFd, 0x80, 6, 0x0F00, 0, total, bos, 500);
    bool found = false;
    if (n > 0) {
        // The walk is bounded by the bytes received, not by the total the hub announced.
        size_t length = static_cast<size_t>(n);
        // Capabilities start after the header and each gives its own length. With lengths 7, 10
        // and 20 in a total of 42, pos goes 5, 12, 22; the third has type 4 and ends exactly at
        // 42, so its ID is copied from offset 26.
        for (size_t pos = 5; pos + 3 <= length;) {
            uint8_t bLength = bos[pos];
            // A length of 0 would leave pos where it is and the loop would not end.
            if (bLength == 0)
                break;
            if (bos[pos + 2] == 4 && pos + 20 <= length && bLength >= 20) {
                std::memcpy(containerId, bos + pos + 4, 16);
                found = true;
                break;
            }
            pos += bLength;
        }
    }
    std::free(bos);
    return found;
}

// Returns a newly allocated string that the caller frees, or null if the key is not there. Values
// longer than 127 characters are cut, and the zeroed buffer supplies the terminator.
char* getUeventValue(const char* uevent, const char* key) {
    if (!uevent || !key)
        return nullptr;
    size_t keyLen = std::strlen(key);
    for (const char* line = uevent; line && *line;) {
        // The key must begin the line and be followed by an equals sign, so looking up TYPE does
        // not stop at a DEVTYPE line.
        if (std::strncmp(line, key, keyLen) == 0 && line[keyLen] == '=') {
            const char* value = line + keyLen + 1;
            size_t n = std::strcspn(value, "\n");
            char* out = static_cast<char*>(std::calloc(1, 128));
            std::memcpy(out, value, n < 127 ? n : 127);
            return out;
        }
        line = std::strchr(line, '\n');
        if (line)
            ++line;
    }
    return nullptr;
}

// A USB 3 hub shows up as two devices, one per bus speed, that report the same container ID. This
// searches the present USB devices for the other half. On true the caller owns the opened node in
// companionHubFd and must close it; on false that output is unchanged.
bool findCompanionHub(int thisHubFd, uint8_t* thisContainerId, int* companionHubFd) {
    char fdLink[4096], fdName[64], ownPath[4096] = {0};
    std::snprintf(fdName, sizeof(fdName), "/proc/self/fd/%d", thisHubFd);
    Platform_procPath(fdLink, sizeof(fdLink), fdName);
    // Finds out which node the given descriptor has open, so that the search can leave this hub
    // out. readlink adds no terminator, hence the zeroed buffer and the byte held back.
    ssize_t n = ::readlink(fdLink, ownPath, sizeof(ownPath) - 1);
    if (n <= 0)
        return false;
    uint8_t ports = 0;
    char ppps = 0;
    if (!getNumPortsPPPS(thisHubFd, &ports, &ppps))
        return false;

    char devicesDir[4096];
    Platform_sysPath(devicesDir, sizeof(devicesDir), "/sys/bus/usb/devices");
    DIR* dir = ::opendir(devicesDir);
    if (!dir)
        return false;
    bool found = false;
    while (struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char ueventPath[4400];
        std::snprintf(ueventPath, sizeof(ueventPath), "%s/%s/uevent", devicesDir, entry->d_name);
        int ufd = ::open(ueventPath, O_RDONLY | O_CLOEXEC);
        if (ufd < 0)
            continue;
        char uevent[513] = {0};
        ssize_t got = ::read(ufd, uevent, 512);
        ::close(ufd);
        if (got <= 0)
            continue;
        char* devType = getUeventValue(uevent, "DEVTYPE");
        char* type = getUeventValue(uevent, "TYPE");
        char* devName = getUeventValue(uevent, "DEVNAME");
        // Interfaces are listed in the same directory, so the entry must be a whole device. A TYPE
        // starting with 9/ is the hub device class, and a node name is needed to open it.
        bool hub = devType && std::strcmp(devType, "usb_device") == 0 && type &&
                   std::strncmp(type, "9/", 2) == 0 && devName && devName[0];
        char nodePath[4096] = {0};
        if (hub) {
            char rel[300];
            std::snprintf(rel, sizeof(rel), "/dev/%s", devName);
            Platform_devPath(nodePath, sizeof(nodePath), rel);
        }
        std::free(devType);
        std::free(type);
        std::free(devName);
        // The hub itself would pass each comparison below, so it has to be excluded by its node
        // path.
        if (!hub || std::strcmp(nodePath, ownPath) == 0)
            continue;
        int fd = Platform_get()->nodeOpen(nodePath, O_RDWR);
        if (fd < 0)
            continue;
        uint8_t otherPorts = 0;
        char otherPpps = 0;
        uint8_t otherId[16] = {0};
        // Port count and power switching mode must agree as well as the container ID. They are
        // compared first, which spares hubs that differ the further descriptor requests.
        if (getNumPortsPPPS(fd, &otherPorts, &otherPpps) && otherPorts == ports &&
            otherPpps == ppps && getHubContainerId(fd, otherId) &&
            std::memcmp(otherId, thisContainerId, 16) == 0) {
            *companionHubFd = fd;
            found = true;
            break;
        }
        // Candidates that do not match are closed here. The match leaves the loop before this line
        // and stays open for the caller.
        platformClose(fd);
    }
    ::closedir(dir);
    return found;
}
