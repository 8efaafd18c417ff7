/*
 * Finds USB devices through sysfs and kernel uevents and hands them to the device manager. Start
 * opens the netlink socket, scans the bus folder once, and then lets the uevent thread work off
 * what the netlink thread has queued meanwhile. Scan and add events both end in deviceAdded, which
 * filters the device, finds its parent hub and gets a node, and then in deviceConnected, which
 * reads the sysfs files and passes the open descriptors on. A device is known by a number built
 * from its folder name; since two names can give the same number, the canonical folder path is
 * compared as well.
 */
#include "eventmanager_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "configmanager.h"
#include "devicemanager.h"
#include "devicemanager_linux.h"
#include "globals.h"
#include "hooks.h"
#include "list.h"
#include "usb_platform.h"

namespace {

// The netlink thread appends malloc'ed UEVENT_INFO elements and the uevent thread takes and frees
// them. A null element tells the uevent thread to end. The list exists only between start and
// stop.
PLIST uevents = nullptr;
pthread_t monitoringThread;
pthread_t ueventProcessorThread;
// These two flags tell stop which threads really run, because joining a pthread_t that was never
// started is undefined.
bool monitoringThreadStarted = false;
bool ueventThreadStarted = false;
std::atomic<bool> monitoringThreadShutdown{false};
std::atomic<bool> ueventThreadShutdown{false};
// An eventfd that gets the netlink thread out of poll at stop. It is -1 when there is none; poll
// skips negative descriptors, so the thread then notices the shutdown flag after its one-second
// timeout at the latest.
int wakeFd = -1;

std::mutex cleanupMutex;
// Paths of nodes made for parent hubs, unlinked at stop. A node made for a device being added is
// not listed here; its deletion is requested through onRemoveDeleteDevName in the device's extras.
std::vector<std::string> hubDeviceCleanups;

// Enumeration and the uevent thread may both add devices; the check for a
// held address and the hand-over happen under this lock. Recursive: the
// announcement of a new device may make the host ask for an enumeration.
std::recursive_mutex addMutex;

// Owns a malloc'ed text, such as a getUeventValue result, and frees it on every way out of a
// scope. Copying is deleted because two owners would free the same pointer twice. The text may be
// null, so test the object before reading through get().
struct FreeText {
    char* p;
    explicit FreeText(char* text) : p(text) {}
    ~FreeText() { std::free(p); }
    FreeText(const FreeText&) = delete;
    FreeText& operator=(const FreeText&) = delete;
    const char* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The device's sysfs folder below the platform's root.
bool sysFolder(const char* devPath, char* out, size_t size) {
    const char* root = Platform_get()->sysRoot;
    // A path that already lies below the platform's root is copied unchanged; prefixing it again
    // would name a folder that does not exist. A result that does not fit counts as failure
    // instead of being cut.
    if (root && *root && startsWith(devPath, root)) {
        int n = std::snprintf(out, size, "%s", devPath);
        return n >= 0 && static_cast<size_t>(n) < size;
    }
    if (startsWith(devPath, "/sys"))
        return Platform_sysPath(out, size, devPath);
    // Uevent paths come without the mount point: "/devices/x/1-1" becomes "/sys/devices/x/1-1"
    // before the platform maps it.
    std::string p = std::string("/sys") + (devPath[0] == '/' ? "" : "/") + devPath;
    return Platform_sysPath(out, size, p.c_str());
}

// Reads at most max bytes of a file; -1 with errno when it cannot be opened.
ssize_t readFile(const char* path, char* buffer, size_t max) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    // A single read may return less than asked, so reading goes on until the buffer is full, the
    // file ends or an error comes. An error after the open is not reported as -1: the bytes read
    // so far are returned, which may be 0.
    while (got < max) {
        ssize_t n = ::read(fd, buffer + got, max - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // close may change errno, and callers log the value left by the reads.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return static_cast<ssize_t>(got);
}

// A small text file of the device folder, line end cut off; false when the
// file cannot be opened (errno set) or is empty (errno 0).
bool readLine(const char* folder, const char* name, char* out, size_t size) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof(path), "%s/%s", folder, name);
    std::memset(out, 0, size);
    // One byte is held back, so the zeroed buffer stays terminated even when the file fills it.
    ssize_t n = readFile(path, out, size - 1);
    if (n <= 0) {
        if (n == 0)
            errno = 0;
        return false;
    }
    Globals_stripNewLine(out);
    return true;
}

const char* lastComponent(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void closeNode(int fd) {
    if (fd >= 0)
        Platform_get()->nodeClose(fd);
}

// A platform table may bring its own fstat to match its nodeOpen; without one the system call is
// used.
int nodeFstat(int fd, struct stat* st) {
    const USB_PLATFORM* p = Platform_get();
    return p->nodeFstat ? p->nodeFstat(fd, st) : ::fstat(fd, st);
}

// The node path of a uevent: DEVICE, else DEVNAME. A value that exists or
// begins with "/" is taken as it stands; else below /proc, else below /dev
// when present there, else the bare value (the node is then made).
bool getDevicePath(const char* uevent, std::string* path, bool* exists) {
    FreeText value(getUeventValue(uevent, "DEVICE"));
    if (!value)
        value.p = getUeventValue(uevent, "DEVNAME");
    if (!value || !*value.get())
        return false;
    char full[PATH_MAX];
    const char* v = value.get();
    if (v[0] == '/') {
        // An absolute value is mapped through the platform's own /proc or /dev. The result is true
        // even when nothing stands there, and only exists tells the caller to make a node.
        if (startsWith(v, "/proc/"))
            Platform_procPath(full, sizeof(full), v);
        else
            Platform_devPath(full, sizeof(full), v);
        *path = full;
        *exists = Globals_fileExists(full);
        return true;
    }
    // For example, "bus/usb/001/004" is tried as "/proc/bus/usb/001/004", then as
    // "/dev/bus/usb/001/004", and is otherwise returned bare for createDeviceFile to turn into a
    // file name.
    std::string proc = std::string("/proc/") + v;
    if (Platform_procPath(full, sizeof(full), proc.c_str()) && Globals_fileExists(full)) {
        *path = full;
        *exists = true;
        return true;
    }
    std::string dev = std::string("/dev/") + v;
    if (Platform_devPath(full, sizeof(full), dev.c_str()) && Globals_fileExists(full)) {
        *path = full;
        *exists = true;
        return true;
    }
    *path = v;
    *exists = false;
    return true;
}

// Accepts only a text that is a decimal number to its very end and not above max; out is left
// untouched on failure. strtoul would take "-1" and wrap it to the largest value, which the max
// test then refuses.
bool parseNumber(const char* text, unsigned long max, unsigned long* out) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

// Makes (or finds) the private node for a device whose node is missing and
// opens it. Only a character device with the expected number is used:
// whatever else stands at that name is logged and left alone. Returns the
// open descriptor or -1; path receives the node's path.
int createDeviceFile(const std::string& name, const char* uevent, int openFlags,
                     std::string* path) {
    FreeText majorText(getUeventValue(uevent, "MAJOR"));
    FreeText minorText(getUeventValue(uevent, "MINOR"));
    unsigned long major = 0, minor = 0;
    // The limits are the largest values of a 12-bit major and a 20-bit minor number, so makedev
    // below gets numbers that fit a Linux device number.
    if (!parseNumber(majorText.get(), 4095, &major) ||
        !parseNumber(minorText.get(), 1048575, &minor)) {
        Globals_syslog(LOG_LEVEL_ERR, "Error, no valid MAJOR and MINOR for device node %s",
                       name.c_str());
        return -1;
    }
    std::string fileName = name;
    // Slashes are replaced so that the node lies directly in the node folder: "bus/usb/001/004"
    // becomes "bus_usb_001_004". With no slash left, only "." and ".." could still name something
    // other than an entry of that folder.
    for (char& c : fileName) {
        if (c == '/')
            c = '_';
    }
    if (fileName.empty() || fileName == "." || fileName == "..")
        return -1;
    const char* dir = Platform_get()->nodeDir;
    if (!dir || !*dir)
        return -1;
    // A folder left from an earlier run is fine, hence EEXIST is let through; what actually stands
    // there is tested next.
    if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d creating node folder %s, %s", errno, dir,
                       std::strerror(errno));
        return -1;
    }
    struct stat dst;
    // lstat does not follow links, so a symbolic link in place of the folder is refused too.
    if (::lstat(dir, &dst) != 0 || !S_ISDIR(dst.st_mode)) {
        Globals_syslog(LOG_LEVEL_ERR, "Error, node folder %s is not a folder", dir);
        return -1;
    }
    *path = std::string(dir) + "/" + fileName;
    dev_t expected = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    struct stat st;
    // A node is made only when nothing has that name. An existing entry is neither replaced nor
    // deleted; it has to pass the checks after the open like a new one.
    if (::lstat(path->c_str(), &st) != 0) {
        if (Platform_get()->nodeMknod(path->c_str(), S_IFCHR | 0600, expected) != 0) {
            Globals_syslog(LOG_LEVEL_ERR, "Error %d creating device node at %s, %s", errno,
                           path->c_str(), std::strerror(errno));
            return -1;
        }
    }
    // O_NOFOLLOW makes the open fail on a symbolic link instead of opening its target.
    int fd = Platform_get()->nodeOpen(path->c_str(), openFlags | O_NOFOLLOW);
    if (fd < 0) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d opening device node at %s, %s; it is not used",
                       errno, path->c_str(), std::strerror(errno));
        return -1;
    }
    // The test runs on the open descriptor, not on the path, so what was checked is exactly what
    // the caller gets, even if the name is changed in between.
    if (nodeFstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != expected) {
        Globals_syslog(LOG_LEVEL_ERR,
                       "Error, %s is not the device node %lu:%lu; it is left alone and not used",
                       path->c_str(), major, minor);
        closeNode(fd);
        return -1;
    }
    return fd;
}

// What deviceConnected needs to know of the hub a device is plugged into; it is filled by
// getParentHub.
struct PARENT_HUB {
    std::string path;  // canonical sysfs folder
    uint32_t address = 0;
    std::string node;
};

// The parent folder of the canonical device folder, when it is a USB
// device; root hubs have none.
bool getParentHub(const char* canonical, PARENT_HUB* hub) {
    std::string parent(canonical);
    size_t slash = parent.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    // Cutting the last component of ".../usb1/1-1/1-1.4" leaves ".../usb1/1-1", the hub. This
    // works only on the resolved path, since the entries in the bus folder are links lying side by
    // side.
    parent.resize(slash);
    // The folder above a root hub is usually its controller; a PCI name such as "0000:00:14.0"
    // fails this test because of its colons.
    if (!Eventmanager_isDevice(lastComponent(parent.c_str())))
        return false;
    FreeText uevent(Eventmanager_loadDevPathFile(parent.c_str(), "uevent", true));
    if (!uevent) {
        Globals_syslog(LOG_LEVEL_ERR,
                       "Error loading uevent from parent hub calculated to be at %s from device "
                       "path %s",
                       parent.c_str(), canonical);
        return false;
    }
    FreeText type(getUeventValue(uevent.get(), "TYPE"));
    // TYPE starts with the device class in decimal, and 9 is the USB hub class.
    if (!type || type.get()[0] != '9') {
        Globals_syslog(LOG_LEVEL_ERR, "Error, parent of %s is not a hub", canonical);
        return false;
    }
    hub->path = parent;
    hub->address = Eventmanager_calcAddress(parent.c_str());
    bool exists = false;
    if (!getDevicePath(uevent.get(), &hub->node, &exists)) {
        Globals_syslog(LOG_LEVEL_ERR,
                       "Error, parent hub does not contain a uevent DEVICE or DEVPATH entry");
        return false;
    }
    if (!exists) {
        std::string made;
        // The descriptor is closed again at once, because only the node itself is wanted here;
        // deviceConnected opens it later by its path.
        int fd = createDeviceFile(hub->node, uevent.get(), O_WRONLY, &made);
        if (fd < 0) {
            Globals_syslog(LOG_LEVEL_WARNING,
                           "Warning, some features may not be available, error %d making parent "
                           "hub node at %s, %s",
                           errno, made.c_str(), std::strerror(errno));
            return false;
        }
        closeNode(fd);
        hub->node = made;
        std::lock_guard<std::mutex> lock(cleanupMutex);
        // Several devices behind one hub lead to the same node, so its path is recorded once.
        bool known = false;
        for (const std::string& p : hubDeviceCleanups)
            known = known || p == made;
        if (!known)
            hubDeviceCleanups.push_back(made);
    }
    return true;
}

// Whether the address is held by another sysfs path: then the device is
// refused with a line naming both.
bool addressCollides(uint32_t address, const char* canonical) {
    // A hit is also returned when the same folder holds the address, but then without a log line.
    // That is how an enumeration passes over devices that are already held.
    if (!Devicemanager_alreadyHasDevice(address))
        return false;
    char held[255] = {0};
    getDevPath(address, held);
    if (std::strcmp(held, canonical) != 0) {
        Globals_syslog(LOG_LEVEL_ERR,
                       "Error, device %s has the address %u that %s already holds; it is refused",
                       canonical, address, held);
    }
    return true;
}

// Reads everything the device manager wants to know and creates the device. It takes over fd,
// which may be -1 when the node still has to be opened, and any node made for the device. Each
// failure before the device exists goes through fail, which gives all of this back; once the
// extras are set up, the descriptors belong to the device. deviceAdded calls it with addMutex
// held.
void deviceConnected(const char* canonical, const char* uevent, int fd, const std::string& node,
                     bool onRemoveDeleteDevName, const PARENT_HUB& hub) {
    const size_t kDescriptorsMax = 65553;
    char* descriptors = static_cast<char*>(std::calloc(1, kDescriptorsSize));
    int hubFd = -1;
    char path[PATH_MAX];
    // Captures by reference, so it closes whatever fd and hubFd hold at the moment of failure;
    // closeNode skips those still at -1.
    auto fail = [&] {
        std::free(descriptors);
        closeNode(fd);
        closeNode(hubFd);
        if (onRemoveDeleteDevName)
            ::unlink(node.c_str());
    };
    std::snprintf(path, sizeof(path), "%s/descriptors", canonical);
    ssize_t n = readFile(path, descriptors, kDescriptorsMax);
    if (n < 0) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d opening device descriptors (%s), %s", errno, path,
                       std::strerror(errno));
        return fail();
    }
    if (n == 0) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d reading device descriptors (%s), %s", errno, path,
                       std::strerror(errno));
        return fail();
    }
    char speedText[9];
    // The speed is required, unlike the product, manufacturer and serial texts below, which have
    // substitutes.
    if (!readLine(canonical, "speed", speedText, sizeof(speedText))) {
        if (errno != 0)
            Globals_syslog(LOG_LEVEL_ERR, "Error %d opening device speed %s, %s", errno, canonical,
                           std::strerror(errno));
        else
            Globals_syslog(LOG_LEVEL_ERR, "Error %d reading device speed at %s", errno, canonical);
        return fail();
    }
    uint8_t speed = Eventmanager_speedFromText(speedText);
    // A node made by createDeviceFile arrives already open and checked; a node that was there
    // before is opened only now.
    if (fd < 0) {
        fd = Platform_get()->nodeOpen(node.c_str(), O_RDWR);
        if (fd < 0) {
            Globals_syslog(LOG_LEVEL_ERR, "Error %d opening device (%s) file descriptor, %s", errno,
                           node.c_str(), std::strerror(errno));
            return fail();
        }
    }
    // Failing to open the hub is tolerated: hubFd stays -1 and the device is created without a
    // parent container id.
    if (!hub.node.empty())
        hubFd = Platform_get()->nodeOpen(hub.node.c_str(), O_WRONLY);

    // PRODUCT holds hexadecimal numbers without leading zeros, separated by slashes. "abc/12/100"
    // gives vid 0x0abc and pid 0x0012, so a device without a product text is shown as "0x0012".
    // deviceAdded has made sure that the value is present.
    FreeText productValue(getUeventValue(uevent, "PRODUCT"));
    unsigned long vid = std::strtoul(productValue.get(), nullptr, 16);
    const char* slash = std::strchr(productValue.get(), '/');
    unsigned long pid = slash ? std::strtoul(slash + 1, nullptr, 16) : 0;

    char productFile[129];
    char product[64];
    if (!readLine(canonical, "product", productFile, sizeof(productFile))) {
        if (errno != 0)
            Globals_syslog(LOG_LEVEL_DEBUG,
                           "Warning, could not open device product file %s, error %d (%s)",
                           canonical, errno, std::strerror(errno));
        else
            Globals_syslog(LOG_LEVEL_DEBUG,
                           "Warning, could not read read device product file %s, error %d (%s)",
                           canonical, errno, std::strerror(errno));
        productFile[0] = '\0';
    }
    // The precision of 63 leaves room for the terminator in the 64-byte name; longer texts are cut
    // there.
    if (productFile[0])
        std::snprintf(product, sizeof(product), "%.63s", productFile);
    else
        std::snprintf(product, sizeof(product), "0x%04lx", pid & 0xffff);

    char manufacturer[129];
    char vendor[64];
    // An empty manufacturer text counts as missing, and the vendor id in hex takes its place.
    if (readLine(canonical, "manufacturer", manufacturer, sizeof(manufacturer)) &&
        manufacturer[0]) {
        Globals_charReplace(manufacturer, '_', ' ');
        std::snprintf(vendor, sizeof(vendor), "%.63s", manufacturer);
    } else {
        std::snprintf(vendor, sizeof(vendor), "0x%04lx", vid & 0xffff);
    }
    char serial[129];
    if (!readLine(canonical, "serial", serial, sizeof(serial)))
        serial[0] = '\0';

    uint8_t port = Eventmanager_portFromPath(canonical);
    const uint8_t* d = reinterpret_cast<const uint8_t*>(descriptors);
    uint8_t numPorts = 0;
    uint8_t containerId[16] = {0};
    uint8_t containerPrefix = 0;
    bool hasContainerId = false;
    // Byte 4 of the device descriptor is the class, and 9 means hub. Only hubs have a port count
    // and a container id of their own.
    if (d[4] == 9) {
        char maxchild[16];
        if (readLine(canonical, "maxchild", maxchild, sizeof(maxchild)))
            numPorts = static_cast<uint8_t>(std::atoi(maxchild));
        // bcdUSB is stored low byte first: the bytes 0x10 0x02 give 0x0210. Container ids are part
        // of the BOS descriptor, which devices offer from 0x0201 on, so older hubs are not asked.
        uint16_t bcdUSB = static_cast<uint16_t>(d[2] | (d[3] << 8));
        if (bcdUSB >= 0x0201 && getHubContainerId(fd, containerId)) {
            hasContainerId = true;
            containerPrefix = Devicemanager_determineContainerIDPrefix(canonical, containerId);
        }
    }
    uint8_t parentId[16] = {0};
    uint8_t parentPrefix = 0;
    bool hasParentId = false;
    // This is the container id of the hub above the device, read for every kind of device, while
    // the block before it reads the device's own.
    if (hubFd >= 0 && getHubContainerId(hubFd, parentId)) {
        hasParentId = true;
        parentPrefix = Devicemanager_determineContainerIDPrefix(hub.path.c_str(), parentId);
    }

    uint32_t address = Eventmanager_calcAddress(canonical);
    // The last look before the device is created. On a hit the descriptors are closed and a node
    // made for this device is unlinked.
    if (addressCollides(address, canonical))
        return fail();
    DEVICE* device = Devicemanager_takeDevice(
        address, canonical, vendor, product, static_cast<char>(speed), descriptors, serial, port,
        hub.address, hasParentId ? parentId : nullptr, parentPrefix,
        hasContainerId ? containerId : nullptr, containerPrefix, numPorts);
    std::free(descriptors);
    DEVICE_EXTRAS extras;
    // Zeroing first gives the fields not set below a defined value.
    std::memset(&extras, 0, sizeof(extras));
    extras.fd = fd;
    extras.hubFd = hubFd;
    extras.onRemoveDeleteDevName = onRemoveDeleteDevName;
    std::snprintf(extras.devName, sizeof(extras.devName), "%s", node.c_str());
    Devicemanager_setupDeviceExtras(device, &extras);
    Devicemanager_deviceConnected(device);
}

// Acts only for a real add event, never for an enumeration, and only while AutoAttachToKernel is
// off. devPath must be the canonical folder, because the address is computed from it.
void passToKernelIfWanted(bool addEvent, const char* product, const char* devPath) {
    if (!addEvent ||
        Config_getBoolSetting("AutoAttachToKernel", platform.defaultAutoAttachToKernel))
        return;
    unsigned long vid = std::strtoul(product, nullptr, 16);
    const char* slash = std::strchr(product, '/');
    unsigned long pid = slash ? std::strtoul(slash + 1, nullptr, 16) : 0;
    Devicemanager_passDeviceToKernel(Eventmanager_calcAddress(devPath), static_cast<uint16_t>(vid),
                                     static_cast<uint16_t>(pid), devPath);
}

// folder: the device's sysfs folder below the platform root.
void deviceAdded(const char* uevent, const char* folder, bool addEvent) {
    // Interfaces send uevents of their own with another DEVTYPE; only whole devices go further.
    FreeText devType(getUeventValue(uevent, "DEVTYPE"));
    if (!devType || std::strcmp(devType.get(), "usb_device") != 0)
        return;
    std::string node;
    bool nodeExists = false;
    if (!getDevicePath(uevent, &node, &nodeExists)) {
        Globals_syslog(LOG_LEVEL_WARNING,
                       "Finding device path, neither DEVICE nor DEVNAME are available");
        Globals_syslog(LOG_LEVEL_ERR,
                       "Error determining the device path for %s. This device will be "
                       "unavailable for sharing",
                       folder);
        return;
    }
    FreeText product(getUeventValue(uevent, "PRODUCT"));
    FreeText type(getUeventValue(uevent, "TYPE"));
    if (!product || !type) {
        Globals_syslog(LOG_LEVEL_ERR, "Error, the uevent of %s has no TYPE or PRODUCT; skipped",
                       folder);
        return;
    }
    char canonical[PATH_MAX];
    // Entries of /sys/bus/usb/devices are links into the device tree. The resolved path is needed
    // to find the parent hub by cutting the last component, and to compare it with the path stored
    // for a held device.
    if (!::realpath(folder, canonical)) {
        Globals_syslog(LOG_LEVEL_ERR, "Error %d resolving device folder %s, %s", errno, folder,
                       std::strerror(errno));
        return;
    }
    char serial[129];
    if (!readLine(canonical, "serial", serial, sizeof(serial)))
        serial[0] = '\0';

    // Held until the device has been handed over. Without it, an enumeration and an add event
    // could both find the address free and create the same device twice.
    std::lock_guard<std::recursive_mutex> lock(addMutex);
    if (addressCollides(Eventmanager_calcAddress(canonical), canonical))
        return;
    // Ignored devices are turned away before any node is made or opened for them; at most they are
    // passed to the kernel.
    if (Devicemanager_isDeviceIgnored(type.get(), product.get(), canonical, serial)) {
        passToKernelIfWanted(addEvent, product.get(), canonical);
        return;
    }
    // A hub that is not ignored is passed to the kernel as well and still goes on to be added
    // here.
    if (type.get()[0] == '9')
        passToKernelIfWanted(addEvent, product.get(), canonical);
    PARENT_HUB hub;
    // Root hubs end here, as their parent folder is no USB device.
    if (!getParentHub(canonical, &hub))
        return;
    // An existing node belongs to the system, so it is not deleted with the device. A node made
    // below is passed on already open and marked for deletion.
    if (nodeExists) {
        deviceConnected(canonical, uevent, -1, node, false, hub);
        return;
    }
    std::string made;
    int fd = createDeviceFile(node, uevent, O_RDWR, &made);
    if (fd < 0) {
        Globals_syslog(LOG_LEVEL_ERR, "Error making device node at %s", made.c_str());
        return;
    }
    deviceConnected(canonical, uevent, fd, made, true, hub);
}

// Adds each device present in sysfs that is not yet held. It runs on the caller's thread, at start
// and on each reenumeration.
void enumerate() {
    char dirPath[PATH_MAX];
    Platform_sysPath(dirPath, sizeof(dirPath), "/sys/bus/usb/devices");
    DIR* dir = ::opendir(dirPath);
    if (!dir) {
        Globals_syslog(LOG_LEVEL_ERR, "Failed to open /sys/bus/usb/devices, %d (%s)", errno,
                       std::strerror(errno));
        return;
    }
    // The names are collected and the folder is closed before the first device is added, since
    // adding can lead to another enumeration.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        if (Eventmanager_isDevice(e->d_name))
            names.push_back(e->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        std::string path = std::string(dirPath) + "/" + name;
        // Errors are not logged by the loader here, because the line below reports them.
        FreeText uevent(Eventmanager_loadDevPathFile(path.c_str(), "uevent", false));
        if (!uevent) {
            Globals_syslog(LOG_LEVEL_ERR, "Error loading uevent for enumeration");
            continue;
        }
        deviceAdded(uevent.get(), path.c_str(), false);
    }
}

// Opened before the enumeration at start, so that no event between the two
// is lost; the netlink thread then owns the socket.
int openUeventSocket() {
    int fd = Platform_get()->ueventOpen();
    if (fd < 0) {
        int err = errno;
        // The platform call returns -2 when the socket was opened but could not be bound; other
        // negative values mean that it could not be opened.
        if (fd == -2)
            Globals_syslog(LOG_LEVEL_ERR,
                           "Error %d binding netlink socket for monitoring kernel events, %s", err,
                           std::strerror(err));
        else
            Globals_syslog(LOG_LEVEL_ERR,
                           "Error %d opening netlink socket for monitoring kernel events, %s", err,
                           std::strerror(err));
    }
    return fd;
}

// Moves device events from the socket to the uevents list and does nothing slower, so the socket
// is emptied quickly while the uevent thread adds devices. arg carries the socket number itself,
// not a pointer to it.
void* linuxMonitoringThreadRoutine(void* arg) {
    pthread_setname_np(pthread_self(), "uevent-nl");
    const USB_PLATFORM* table = Platform_get();
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    while (!monitoringThreadShutdown.load()) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int r = ::poll(fds, 2, 1000);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A wake through wakeFd also ends up here and goes back to the loop condition, which sees
        // the shutdown flag. The eventfd is not read, so it stays readable.
        if (r == 0 || !(fds[0].revents & POLLIN))
            continue;
        // One wake-up may stand for many messages, so the socket is drained until a read that does
        // not block brings nothing.
        for (;;) {
            // Only the first text of a message, the action and path, is used; the remaining
            // properties are later read from the uevent file in sysfs.
            char buffer[512];
            std::memset(buffer, 0, sizeof(buffer));
            ssize_t n = table->ueventRecv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0)
                break;
            UEVENT_INFO info;
            if (!Eventmanager_parseKernelEvent(buffer, static_cast<size_t>(n), &info))
                continue;
            UEVENT_INFO* queued = static_cast<UEVENT_INFO*>(std::malloc(sizeof(UEVENT_INFO)));
            *queued = info;
            list_add(uevents, queued);
        }
    }
    table->ueventClose(fd);
    return nullptr;
}

// Works off the queued events in order. It owns each element it takes and frees it on both ways
// through the loop.
void* ueventProcessingThreadRoutine(void*) {
    pthread_setname_np(pthread_self(), "uevent-proc");
    while (!ueventThreadShutdown.load()) {
        UEVENT_INFO* event = static_cast<UEVENT_INFO*>(list_takeheadblocking(uevents));
        // Stop queues a null element, as the thread would otherwise stay blocked on an empty list.
        if (!event)
            break;
        char folder[PATH_MAX];
        if (!sysFolder(event->devPath, folder, sizeof(folder))) {
            std::free(event);
            continue;
        }
        uint32_t address = Eventmanager_calcAddress(event->devPath);
        if (!event->add) {
            char held[255] = {0};
            if (deviceExists(address) && getDevPath(address, held)) {
                // A removed folder can no longer be resolved, so the paths are compared as texts.
                // The comparison keeps a device in place when another one, whose name gives the
                // same number, is unplugged.
                if (std::strcmp(held, folder) == 0)
                    Devicemanager_deviceDisconnected(address);
                else
                    Globals_syslog(LOG_LEVEL_DEBUG, "Removal of %s leaves device %u at %s in place",
                                   folder, address, held);
            }
        } else if (!deviceExists(address)) {
            // The device may be gone again by now; the uevent file is then missing and the event
            // is dropped.
            FreeText uevent(Eventmanager_loadDevPathFile(folder, "uevent", true));
            if (uevent)
                deviceAdded(uevent.get(), folder, true);
        } else {
            char canonical[PATH_MAX];
            // The device is not added in either case; the call is made for its log line, which
            // appears when another folder holds the address.
            if (::realpath(folder, canonical))
                addressCollides(address, canonical);
        }
        std::free(event);
    }
    return nullptr;
}

}  // namespace

// Judges by the last path component alone: "usb1" and "1-1.4" are devices, while the interface
// "1-1:1.0" is not because of its colon. Names beginning with "." are refused, which also drops
// the "." and ".." entries of a folder listing.
bool Eventmanager_isDevice(const char* path) {
    if (!path || !*path)
        return false;
    const char* name = lastComponent(path);
    if (name[0] == '.')
        return false;
    if (startsWith(name, "usb"))
        return true;
    return std::strchr(name, ':') == nullptr && name[0] >= '0' && name[0] <= '9';
}

// Takes an add or remove message apart; other actions give false. For "add@/devices/x/1-1" the
// text ends at 18, 4 are skipped and a path of 14 characters remains. data need not be terminated,
// as length limits every access. out may be partly written when the result is false, so use it
// only on true.
bool Eventmanager_parseKernelEvent(const char* data, size_t length, UEVENT_INFO* out) {
    if (!data || !out)
        return false;
    // The first text ends at the first NUL or line feed, or at the end.
    size_t end = 0;
    while (end < length && data[end] != '\0' && data[end] != '\n')
        ++end;
    size_t skip;
    bool add;
    if (end >= 4 && std::memcmp(data, "add@", 4) == 0) {
        skip = 4;
        add = true;
    } else if (end >= 7 && std::memcmp(data, "remove@", 7) == 0) {
        skip = 7;
        add = false;
    } else {
        return false;
    }
    size_t pathLen = end - skip;
    // A path that does not fit with its terminator is refused, since a cut one could name a
    // different device.
    if (pathLen == 0 || pathLen >= sizeof(out->devPath) || data[skip] != '/')
        return false;
    std::memcpy(out->devPath, data + skip, pathLen);
    out->devPath[pathLen] = '\0';
    // A path that climbs out of the device tree is no device.
    if (std::strstr(out->devPath, "/..") != nullptr)
        return false;
    out->add = add;
    return Eventmanager_isDevice(out->devPath);
}

// Maps the sysfs speed in Mbit/s to the device manager's code. Everything not listed, such as
// "5000", "10000" or a null text, gives 3.
uint8_t Eventmanager_speedFromText(const char* text) {
    if (!text)
        return 3;
    if (std::strcmp(text, "1.5") == 0)
        return 0;
    if (std::strcmp(text, "12") == 0)
        return 1;
    if (std::strcmp(text, "480") == 0)
        return 2;
    return 3;
}

// The port is the number after the last dot, or after the dash when there is no dot: "1-1.4" gives
// 4 and "2-3" gives 3. A root hub such as "usb1" has neither and gives 0.
uint8_t Eventmanager_portFromPath(const char* devPath) {
    if (!devPath)
        return 0;
    const char* name = lastComponent(devPath);
    const char* at = std::strrchr(name, '.');
    if (!at)
        at = std::strrchr(name, '-');
    return at ? static_cast<uint8_t>(std::atoi(at + 1)) : 0;
}

// Strings the digits of the trimmed name together and skips everything else: "1-1.4" becomes 114.
// The result is not unique, as "1-11" and "11-1" both give 111, which is why addressCollides
// compares paths. Fifteen digits fit the 64-bit value; the cast then keeps its low 32 bits, so
// long names may wrap.
uint32_t Eventmanager_calcAddress(const char* devPath) {
    if (!devPath)
        return 0;
    const char* name = Globals_trimPath(devPath);
    uint64_t value = 0;
    int digits = 0;
    for (const char* p = name; *p && digits < 15; ++p) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
            ++digits;
        }
    }
    return static_cast<uint32_t>(value);
}

// Returns up to 1023 bytes of a file in the device's folder as a text that the caller must free.
// Null stands for a path that does not fit, a file that cannot be opened and an empty file alike.
char* Eventmanager_loadDevPathFile(const char* devPath, const char* filename, bool showError) {
    if (!devPath || !filename)
        return nullptr;
    char folder[PATH_MAX];
    if (!sysFolder(devPath, folder, sizeof(folder)))
        return nullptr;
    char path[PATH_MAX];
    // A cut path would name another file: refuse it as the open would.
    const int length = std::snprintf(path, sizeof(path), "%s/%s", folder, filename);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) {
        if (showError)
            Globals_syslog(LOG_LEVEL_ERR, "Error %d opening device file '%s', %s", ENAMETOOLONG,
                           path, std::strerror(ENAMETOOLONG));
        return nullptr;
    }
    // The buffer is zeroed and one byte larger than the read, so the text is always terminated.
    char* text = static_cast<char*>(std::calloc(1, 1024));
    ssize_t n = readFile(path, text, 1023);
    if (n <= 0) {
        if (showError) {
            int err = n < 0 ? errno : 0;
            Globals_syslog(LOG_LEVEL_ERR,
                           n < 0 ? "Error %d opening device file '%s', %s"
                                 : "Error %d loading device file '%s', %s",
                           err, path, std::strerror(err));
        }
        std::free(text);
        return nullptr;
    }
    return text;
}

void Eventmanager_start() {
    // The list must exist before the netlink thread runs, because that thread appends to it.
    uevents = takeList();
    monitoringThreadShutdown = false;
    ueventThreadShutdown = false;
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int fd = openUeventSocket();
    // Without a socket the manager still enumerates; devices plugged in later are then found only
    // by a reenumeration.
    if (fd >= 0) {
        monitoringThreadStarted =
            Globals_createThread(&monitoringThread, linuxMonitoringThreadRoutine,
                                 reinterpret_cast<void*>(static_cast<intptr_t>(fd))) == 0;
        // No thread has taken over the socket, so it is closed here.
        if (!monitoringThreadStarted)
            Platform_get()->ueventClose(fd);
    }
    enumerate();
    // Started after the enumeration, so events that arrive during the scan wait in the list. An
    // add event for a device the scan has already found then meets a held address and adds
    // nothing.
    ueventThreadStarted =
        Globals_createThread(&ueventProcessorThread, ueventProcessingThreadRoutine, nullptr) == 0;
}

// Ends the threads in the order of the data flow: the netlink thread is joined first, so nothing
// more is queued by it, and then the uevent thread is told to end. Only after both joins is the
// list released.
void Eventmanager_stop() {
    monitoringThreadShutdown = true;
    if (wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd, &one, sizeof(one));
        (void)ignored;
    }
    if (monitoringThreadStarted)
        pthread_join(monitoringThread, nullptr);
    monitoringThreadStarted = false;
    {
        std::lock_guard<std::mutex> lock(cleanupMutex);
        for (const std::string& p : hubDeviceCleanups)
            ::unlink(p.c_str());
        hubDeviceCleanups.clear();
    }
    // The flag is set before the null element is queued: a busy thread sees the flag after its
    // current event, and a waiting one is woken by the element.
    ueventThreadShutdown = true;
    if (uevents)
        list_add(uevents, nullptr);
    if (ueventThreadStarted)
        pthread_join(ueventProcessorThread, nullptr);
    ueventThreadStarted = false;
    if (uevents) {
        // Events still waiting are freed without being handled.
        list_removeAll(uevents, list_freeSimpleElement, nullptr);
        releaseList(uevents);
        uevents = nullptr;
    }
    // Closed only now, since the netlink thread polled it until it was joined.
    if (wakeFd >= 0)
        ::close(wakeFd);
    wakeFd = -1;
}

// Can be called while an add is in progress on the same thread, which is why addMutex is
// recursive. Devices already held are left as they are.
void Eventmanager_reenumerate() {
    enumerate();
}

// Nothing is left to do here, since deviceAdded drops an ignored device before opening it.
void Eventmanager_deviceIgnored(uint32_t) {}
