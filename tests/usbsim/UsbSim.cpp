/*
 * Simulates a USB bus for a library that talks to usbfs. It builds a temporary tree of sysfs, proc
 * and device files, and answers opens, ioctls, polls and hot-plug reads through a table of
 * function pointers. The table's calls land in Bus methods, which find the device behind a
 * descriptor. A submitted URB runs at once or waits in pending_ for the engine thread, then moves
 * to the completed queue of its File, from which the reap ioctl takes it. mutex_ guards this
 * state, and the methods named Locked expect their caller to hold it.
 */
#include "UsbSim.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace usbsim {

namespace {

// The table's functions carry no context argument, so they reach the one live bus through this
// pointer. They use it unchecked: the table may be called only while a Bus exists.
Bus* g_bus = nullptr;

int simOpen(const char* path, int flags) {
    return g_bus->Open(path, flags);
}
int simClose(int fd) {
    return g_bus->Close(fd);
}
int simDup(int fd) {
    return g_bus->Dup(fd);
}
int simIoctl(int fd, unsigned long request, void* arg) {
    return g_bus->Ioctl(fd, request, arg);
}
int simPoll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    return g_bus->Poll(fds, count, timeoutMs);
}
int simMknod(const char* path, mode_t mode, dev_t dev) {
    return g_bus->Mknod(path, mode, dev);
}
int simFstat(int fd, struct stat* st) {
    return g_bus->Fstat(fd, st);
}
int simClock(struct timespec* now) {
    return g_bus->ClockNow(now);
}
// Hot-plug events arrive on one end of a datagram socket pair; the bus
// keeps the other end and writes kernel-format events to it.
int simUeventOpen() {
    return g_bus->UeventOpen();
}
ssize_t simUeventRecv(int fd, void* buffer, size_t length, int flags) {
    // The library's end of the pair is an ordinary socket, so receive and close go to the system
    // directly. It is not entered in fds_, and Bus::Close would answer EBADF for it.
    return ::recv(fd, buffer, length, flags);
}
int simUeventClose(int fd) {
    return ::close(fd);
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Lower-case hex without leading zeros, as the PRODUCT key has it: 0x046d gives "46d".
std::string hex4(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%x", v);
    return buf;
}

// bNumInterfaces of the configuration whose value is configValue; -1 if none.
int interfacesOfConfig(const std::vector<uint8_t>& d, int configValue) {
    // The 18-byte device descriptor comes first, then the configurations back to back. Each step
    // adds the configuration's little-endian total length: bytes 20 00 mean 32, so the walk goes
    // from 18 to 50.
    size_t pos = 18;
    while (pos + 9 <= d.size() && d[pos] >= 9 && d[pos + 1] == 2) {
        size_t total = d[pos + 2] | (d[pos + 3] << 8);
        if (d[pos + 5] == configValue)
            return d[pos + 4];
        // A total of zero would keep the walk on the same spot for ever.
        if (total == 0)
            break;
        pos += total;
    }
    return -1;
}

// The port is the number after the last dot, or after the dash when there is no dot: "1-2.4" gives
// 4 and "1-2" gives 2. A name with neither gives 0.
unsigned portOf(const std::string& name) {
    size_t dot = name.rfind('.');
    size_t dash = name.rfind('-');
    size_t at = dot != std::string::npos ? dot : dash;
    return at == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(name.c_str() + at + 1));
}

// Names for the log lines written by the general part of Ioctl. Submit, reap and discard are
// handled before that part and do not come here.
const char* requestName(unsigned long request) {
    switch (request) {
        case USBDEVFS_GETDRIVER:
            return "GETDRIVER";
        case USBDEVFS_IOCTL:
            return "IOCTL";
        case USBDEVFS_DISCONNECT_CLAIM:
            return "DISCONNECT_CLAIM";
        case USBDEVFS_CLAIMINTERFACE:
            return "CLAIMINTERFACE";
        case USBDEVFS_RELEASEINTERFACE:
            return "RELEASEINTERFACE";
        case USBDEVFS_RESET:
            return "RESET";
        case USBDEVFS_SETCONFIGURATION:
            return "SETCONFIGURATION";
        case USBDEVFS_SETINTERFACE:
            return "SETINTERFACE";
        case USBDEVFS_CLEAR_HALT:
            return "CLEAR_HALT";
        case USBDEVFS_RESETEP:
            return "RESETEP";
        case USBDEVFS_ALLOC_STREAMS:
            return "ALLOC_STREAMS";
        case USBDEVFS_FREE_STREAMS:
            return "FREE_STREAMS";
        case USBDEVFS_CLAIM_PORT:
            return "CLAIM_PORT";
        case USBDEVFS_RELEASE_PORT:
            return "RELEASE_PORT";
        case USBDEVFS_CONTROL:
            return "CONTROL";
        default:
            return "UNKNOWN";
    }
}

}  // namespace

std::vector<uint8_t> LoadHexFixture(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("missing fixture " + path);
    std::vector<uint8_t> bytes;
    std::string line;
    while (std::getline(in, line)) {
        // Without a '#', find gives npos and the whole line is kept. "12 01 # length" yields the
        // two bytes 0x12 and 0x01, and a word that is not hex makes stoul throw.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string word;
        while (words >> word)
            bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    }
    return bytes;
}

std::string FixturePath(const std::string& name) {
    return std::string(TEAMLINE_SOURCE_DIR) + "/tests/fixtures/usb/" + name;
}

// Stands for an open file as the kernel sees it, not for a descriptor. Dup lets several
// descriptors share one File, so a URB sent on one can be reaped on another. The queued URBs are
// the caller's memory.
struct Bus::File {
    std::string device;
    std::deque<struct usbdevfs_urb*> completed;
};

// An accepted URB that has not run yet. The shared File keeps the queue for its completion alive,
// while the device is kept by name and looked up again when the URB runs.
struct Bus::Pending {
    struct usbdevfs_urb* urb;
    std::shared_ptr<File> file;
    std::string device;
    std::chrono::steady_clock::time_point due;
    // The engine passes over such an entry. It leaves the list when it is discarded, when a failed
    // bulk URB ahead of it cancels it, or when the last descriptor of its File is closed.
    bool never;
    // Bulk and interrupt OUT data taken in at submission, as usbfs copies
    // it from the caller then: the caller's buffer may be reused at once.
    std::vector<uint8_t> out{};
};

struct Bus::Device {
    // Keyed by the full endpoint address with its direction bit, so 0x01 and 0x81 have separate
    // scripts and counts. The loop buffer below is shared by the whole device instead, which is
    // how an OUT endpoint feeds an IN one.
    std::map<unsigned, EndpointScript> scripts;
    std::map<unsigned, int> submitCount;
    // Bytes written to a loopback OUT endpoint, one block per OUT URB, in
    // order; loopHead bytes of the first block have been read back. Blocks
    // read to the end go to loopSpare for later OUT URBs, so a backlog is
    // never shifted and no memory is taken afresh per transfer: each byte is
    // copied once in and once out, as a device's buffer would have it.
    std::deque<std::vector<uint8_t>> loop;
    size_t loopHead = 0;
    std::vector<std::vector<uint8_t>> loopSpare;
    // Where OUT data goes when nothing keeps it: the kernel copies every OUT
    // buffer out of the caller's memory, and so does the simulator, so that
    // a transfer's cost includes touching its data.
    std::vector<uint8_t> outSink;
    // Set for an endpoint when a bulk URB fails in RunUrbLocked, and cleared by the next bulk
    // submission without the continuation flag, which starts a new transfer.
    std::map<unsigned, bool> disabledBulk;
    DevicePlan plan;
    fs::path dir;
    std::string node;
    // Goes false on unplug or when the hub port loses power. The record, its folder and its open
    // descriptors stay, so that Replug can bring the same device back.
    bool present = true;
    int config = 1;
    struct Iface {
        std::string driver;
        bool claimed = false;
        int alt = 0;
    };
    std::vector<Iface> ifaces;
    bool resetBusyOnce = false;
    int resetErr = 0;
    bool configBusyOnce = false;
    // Index 0 is port 1, whereas `children` uses the port number itself as its key.
    std::vector<bool> portPower;
    std::map<unsigned, std::string> children;
};

Bus::Bus(const std::string& osRelease) {
    if (g_bus)
        throw std::runtime_error("one simulated bus at a time");
    // The tree lives under the caller's temporary folder, as TMPDIR names it.
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/usbsim.XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed in " + tmpl);
    root_ = tmpl;
    pending_ = new std::vector<Pending>();
    fs::create_directories(root_ + "/proc/sys/kernel");
    writeText(root_ + "/proc/sys/kernel/osrelease", osRelease + "\n");
    // Process-wide entries stay the real ones.
    fs::create_symlink("/proc/self", root_ + "/proc/self");
    fs::create_directories(root_ + "/sys/bus/usb/devices");
    fs::create_directories(root_ + "/sys/bus/usb/drivers/usb");
    fs::create_directories(root_ + "/sys/devices/sim");
    fs::create_directories(root_ + "/dev/bus/usb");
    fs::create_directories(root_ + "/run");
    nodeDir_ = root_ + "/run/QXUsb";
    // The table keeps bare pointers into root_ and nodeDir_, so neither string may change for as
    // long as the table is in use.
    table_.sysRoot = root_.c_str();
    table_.devRoot = root_.c_str();
    table_.procRoot = root_.c_str();
    table_.nodeDir = nodeDir_.c_str();
    table_.nodeFstat = simFstat;
    table_.nodeOpen = simOpen;
    table_.nodeClose = simClose;
    table_.nodeDup = simDup;
    table_.nodeIoctl = simIoctl;
    table_.nodePoll = simPoll;
    table_.nodeMknod = simMknod;
    table_.ueventOpen = simUeventOpen;
    table_.ueventRecv = simUeventRecv;
    table_.ueventClose = simUeventClose;
    table_.clockMonotonic = simClock;
    table_.timings = kUsbfsRealTimings;
    table_.powerCycleDelayMs = kPowerCyclePauseMs;
    // Set before the threads start and before the table can be used, because the sim functions
    // follow it without a check.
    g_bus = this;
    StartRecorder(root_ + "/sys/bus/usb/drivers/usb/bind", &bindText_);
    StartRecorder(root_ + "/sys/bus/usb/drivers_probe", &probeText_);
    engine_ = std::thread([this] { EngineLoop(); });
}

Bus::~Bus() {
    {
        // Set under the lock so that the engine cannot test the flag, miss the notification below
        // and then sleep on. The recorders look at the flag at least every 50 ms.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    engineCv_.notify_all();
    for (Recorder& r : recorders_)
        r.thread.join();
    engine_.join();
    // Only after the join: the engine thread works on this list until it ends.
    delete pending_;
    // Closes what the library left open, then the tree below goes with the errors ignored.
    for (auto& entry : fds_)
        ::close(entry.first);
    if (ueventPeer_ >= 0)
        ::close(ueventPeer_);
    g_bus = nullptr;
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void Bus::StartRecorder(const std::string& path, std::string* sink) {
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    // The recorder holds the FIFO open for reading and writing for its whole
    // life: the library's opens for writing never block and its writes
    // never meet a missing reader; the recorder stops on the stop flag.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open recorder FIFO");
    Recorder r;
    r.path = path;
    r.thread = std::thread([this, fd, sink] {
        char buf[512];
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_)
                    break;
            }
            // The short time-out bounds how long a stop takes when nobody writes.
            struct pollfd pfd = {fd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0)
                continue;
            ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n <= 0)
                continue;
            // Text is appended in the order read. Two writes may arrive joined in one read, so the
            // recorded text has no reliable mark between them unless the writer sent one.
            std::lock_guard<std::mutex> lock(mutex_);
            sink->append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
    });
    recorders_.push_back(std::move(r));
}

void Bus::AddDevice(const DevicePlan& plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto d = std::make_unique<Device>();
    d->plan = plan;
    fs::path parentDir;
    {
        // A root hub such as "usb1" is created when first named. Any other parent must have been
        // added before its child, or this throws.
        Device* parent = plan.parent.rfind("usb", 0) == 0 ? EnsureRootHubLocked(plan.parent)
                                                          : FindLocked(plan.parent);
        if (!parent)
            throw std::runtime_error("unknown parent " + plan.parent);
        parentDir = parent->dir;
        // "1-2.3" below "1-2" takes port 3 there. The hub's status replies and port power
        // switching find the child through this entry.
        unsigned port = portOf(plan.name);
        parent->children[port] = plan.name;
    }
    d->dir = parentDir / plan.name;
    fs::create_directories(d->dir);
    const auto& desc = plan.descriptors;
    // Identity fields are little-endian in the device descriptor: bytes 6d 04 at offset 8 give
    // vendor 0x046d. A descriptor too short for a field gives 0 rather than a read past the end.
    unsigned vid = desc.size() > 11 ? desc[8] | (desc[9] << 8) : 0;
    unsigned pid = desc.size() > 11 ? desc[10] | (desc[11] << 8) : 0;
    unsigned rel = desc.size() > 13 ? desc[12] | (desc[13] << 8) : 0;
    unsigned cls = desc.size() > 4 ? desc[4] : 0;
    char devName[64];
    std::snprintf(devName, sizeof(devName), "bus/usb/%03d/%03d", plan.busnum, plan.devnum);
    std::ostringstream uevent;
    // The minor number is (bus - 1) * 128 + device - 1, so bus 2, device 3 gives 130. Open uses
    // the same formula to find the device of a node made by Mknod, and the two must stay alike.
    uevent << "MAJOR=189\nMINOR=" << ((plan.busnum - 1) * 128 + plan.devnum - 1)
           << "\nDEVNAME=" << devName << "\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=" << hex4(vid)
           << "/" << hex4(pid) << "/" << hex4(rel) << "\nTYPE=" << cls
           << "/0/0\nBUSNUM=" << plan.busnum << "\nDEVNUM=" << plan.devnum << "\n";
    writeText(d->dir / "uevent", uevent.str());
    writeText(d->dir / "descriptors", std::string(desc.begin(), desc.end()));
    writeText(d->dir / "speed", plan.speed + "\n");
    if (!plan.product.empty())
        writeText(d->dir / "product", plan.product + "\n");
    if (!plan.manufacturer.empty())
        writeText(d->dir / "manufacturer", plan.manufacturer + "\n");
    if (!plan.serial.empty())
        writeText(d->dir / "serial", plan.serial + "\n");
    // Class 9 is a hub, the kind of device that reports a number of ports.
    if (cls == 9)
        writeText(d->dir / "maxchild", std::to_string(plan.numPorts) + "\n");
    // A new device starts in configuration 1, hence the fixed ":1." in the interface names. When
    // the plan lists fewer drivers than there are interfaces, the rest start with none.
    int numIfaces = interfacesOfConfig(desc, 1);
    for (int i = 0; i < std::max(numIfaces, 0); ++i) {
        Device::Iface iface;
        if (static_cast<size_t>(i) < plan.drivers.size())
            iface.driver = plan.drivers[i];
        d->ifaces.push_back(iface);
        fs::create_directories(d->dir / (plan.name + ":1." + std::to_string(i)));
    }
    d->portPower.assign(plan.numPorts, true);
    d->node = root_ + "/dev/" + devName;
    // Without the file, the node path is known but opening it fails in the system call, as Open
    // still matches the path to this device first.
    if (plan.withNode) {
        fs::create_directories(fs::path(d->node).parent_path());
        writeText(d->node, "");
    }
    // Taken before the move. The object stays where it is on the heap, so the pointer remains good
    // after the map owns it.
    Device* raw = d.get();
    devices_[plan.name] = std::move(d);
    // The links come last, so a reader that goes through the device folder finds the files behind
    // them already written.
    Replug(raw);
}

Bus::Device* Bus::EnsureRootHubLocked(const std::string& name) {
    if (Device* existing = FindLocked(name))
        return existing;
    auto d = std::make_unique<Device>();
    d->plan.name = name;
    // Skips the three letters of "usb": "usb2" is bus 2, and its minor number below is (2 - 1) *
    // 128 = 128.
    d->plan.busnum = std::atoi(name.c_str() + 3);
    d->plan.devnum = 1;
    d->plan.descriptors = LoadHexFixture(FixturePath("hub.hex"));
    d->plan.product = "Sim root hub";
    d->plan.manufacturer = "Sim kernel";
    d->plan.numPorts = 8;
    d->dir = fs::path(root_) / "sys/devices/sim" / name;
    fs::create_directories(d->dir);
    char devName[64];
    std::snprintf(devName, sizeof(devName), "bus/usb/%03d/001", d->plan.busnum);
    std::ostringstream uevent;
    uevent << "MAJOR=189\nMINOR=" << (d->plan.busnum - 1) * 128 << "\nDEVNAME=" << devName
           << "\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=1d6b/2/601\nTYPE=9/0/1\nBUSNUM="
           << d->plan.busnum << "\nDEVNUM=1\n";
    writeText(d->dir / "uevent", uevent.str());
    const auto& desc = d->plan.descriptors;
    writeText(d->dir / "descriptors", std::string(desc.begin(), desc.end()));
    writeText(d->dir / "speed", "480\n");
    writeText(d->dir / "product", d->plan.product + "\n");
    writeText(d->dir / "manufacturer", d->plan.manufacturer + "\n");
    writeText(d->dir / "maxchild", "8\n");
    // The root hub's interface is named after the bus, port 0.
    std::string ifName = std::to_string(d->plan.busnum) + "-0:1.0";
    fs::create_directories(d->dir / ifName);
    fs::path links = fs::path(root_) / "sys/bus/usb/devices";
    // Link errors are dropped on purpose of the call form used: with an error code given,
    // create_symlink reports a link that is already there without throwing.
    std::error_code ec;
    fs::create_symlink(d->dir, links / name, ec);
    fs::create_symlink(d->dir / ifName, links / ifName, ec);
    d->portPower.assign(8, true);
    d->node = root_ + "/dev/" + devName;
    fs::create_directories(fs::path(d->node).parent_path());
    writeText(d->node, "");
    Device* raw = d.get();
    // The interface exists in the tree only. `ifaces` stays empty, so on a root hub CLAIMINTERFACE
    // fails with ENOENT and GETDRIVER with ENODATA.
    devices_[name] = std::move(d);
    return raw;
}

std::string Bus::KernelPath(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = FindLocked(name);
    if (!d)
        return std::string();
    // Cuts off the root and the four letters of "/sys", which leaves the path as the kernel names
    // it, such as "/devices/sim/usb1/1-2".
    return d->dir.string().substr(root_.size() + 4);
}

// On add the device is announced before its interfaces, on remove after them, so a listener does
// not meet an interface whose device it has not heard of.
void Bus::SendEventLocked(Device* d, bool add) {
    if (ueventPeer_ < 0)
        return;
    std::string kernelPath = d->dir.string().substr(root_.size() + 4);
    const char* action = add ? "add" : "remove";
    auto send = [&](const std::string& path, const std::string& keys) {
        // The datagram starts with "add@/devices/..." and each part, the header included, ends in
        // a NUL. The lines of the uevent file become further keys, with the NUL in place of the
        // newline.
        std::string dg = std::string(action) + "@" + path;
        dg.push_back('\0');
        dg += std::string("ACTION=") + action;
        dg.push_back('\0');
        dg += "DEVPATH=" + path;
        dg.push_back('\0');
        dg += "SUBSYSTEM=usb";
        dg.push_back('\0');
        std::istringstream lines(keys);
        std::string line;
        while (std::getline(lines, line)) {
            dg += line;
            dg.push_back('\0');
        }
        // Must not block, since mutex_ is held here. When the socket is full the event is dropped,
        // as events can be lost on a real system.
        ssize_t sent = ::send(ueventPeer_, dg.data(), dg.size(), MSG_DONTWAIT);
        (void)sent;
    };
    // Readable for a removed device too, because Unplug takes away the links and leaves the
    // device's own folder.
    std::ifstream in(d->dir / "uevent");
    std::string keys((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (add)
        send(kernelPath, keys);
    for (size_t i = 0; i < d->ifaces.size(); ++i) {
        send(kernelPath + "/" + d->plan.name + ":1." + std::to_string(i),
             "DEVTYPE=usb_interface\n");
    }
    if (!add)
        send(kernelPath, keys);
}

void Bus::Plug(const DevicePlan& plan) {
    AddDevice(plan);
    // Locked only now, since AddDevice takes the same mutex itself and it cannot be locked twice
    // by one thread.
    std::lock_guard<std::mutex> lock(mutex_);
    SendEventLocked(FindLocked(plan.name), true);
}

void Bus::Unplug(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = FindLocked(name);
    if (!d)
        return;
    // The remove event goes out even when the device is already absent, for example after
    // UnplugDevice, which takes it away without an event.
    if (d->present)
        Unplug(d);
    SendEventLocked(d, false);
}

bool Bus::SendUevent(const std::string& datagram) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ueventPeer_ < 0)
        return false;
    // True only when the datagram went out whole. It is sent as given, so malformed events can be
    // tried as well.
    return ::send(ueventPeer_, datagram.data(), datagram.size(), MSG_DONTWAIT) ==
           static_cast<ssize_t>(datagram.size());
}

int Bus::UeventOpen() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // One listener at a time: a second open closes the bus's end of the earlier pair, and events
    // go to the newest socket. The end returned belongs to the caller.
    if (ueventPeer_ >= 0)
        ::close(ueventPeer_);
    ueventPeer_ = sv[1];
    return sv[0];
}

int Bus::Fstat(int fd, struct stat* st) {
    if (::fstat(fd, st) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = madeFds_.find(fd);
    if (it != madeFds_.end()) {
        auto node = madeNodes_.find(it->second);
        // The inode must still be the one Mknod created. If the path has since been replaced by
        // another file, that file's real type is reported. The type comes from the recorded mode,
        // while the permission bits stay those of the file on disk.
        if (node != madeNodes_.end() && node->second.ino == st->st_ino) {
            st->st_mode = (node->second.mode & S_IFMT) | (st->st_mode & 07777);
            st->st_rdev = node->second.dev;
        }
    }
    return 0;
}

// Links the device (and its interfaces) into the bus's device folder.
void Bus::Replug(Device* d) {
    fs::path links = fs::path(root_) / "sys/bus/usb/devices";
    std::error_code ec;
    fs::create_symlink(d->dir, links / d->plan.name, ec);
    for (size_t i = 0; i < d->ifaces.size(); ++i) {
        std::string ifName = d->plan.name + ":1." + std::to_string(i);
        fs::create_symlink(d->dir / ifName, links / ifName, ec);
    }
    d->present = true;
}

// Removes the links only, so the folder, the node and open descriptors outlive the device. The
// notification lets a blocked Poll report the hang-up at once. URBs that are waiting stay in
// pending_.
void Bus::Unplug(Device* d) {
    fs::path links = fs::path(root_) / "sys/bus/usb/devices";
    std::error_code ec;
    fs::remove(links / d->plan.name, ec);
    for (size_t i = 0; i < d->ifaces.size(); ++i) {
        fs::remove(links / (d->plan.name + ":1." + std::to_string(i)), ec);
    }
    d->present = false;
    cv_.notify_all();
}

Bus::Device* Bus::FindLocked(const std::string& name) const {
    auto it = devices_.find(name);
    return it == devices_.end() ? nullptr : it->second.get();
}

// Gives null for a descriptor the bus did not open and for one that belongs to no device. Ioctl
// answers ENOTTY in both cases.
Bus::Device* Bus::ByFdLocked(int fd) const {
    auto it = fds_.find(fd);
    return it == fds_.end() ? nullptr : FindLocked(it->second);
}

std::string Bus::NodePath(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = FindLocked(name);
    return d ? d->node : std::string();
}

std::string Bus::SysPath(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = FindLocked(name);
    return d ? d->dir.string() : std::string();
}

// Arms a single EBUSY for the next RESET. An error set by SetResetError takes precedence and
// leaves this armed. The device must have been added before.
void Bus::SetResetBusyOnce(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    FindLocked(name)->resetBusyOnce = true;
}
// Stays in force for each later RESET until it is set back to 0.
void Bus::SetResetError(const std::string& name, int err) {
    std::lock_guard<std::mutex> lock(mutex_);
    FindLocked(name)->resetErr = err;
}
void Bus::SetConfigBusyOnce(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    FindLocked(name)->configBusyOnce = true;
}

// Freezes the time that ClockNow reports at the present moment. URB delays and Poll time-outs run
// on steady_clock and are not held by this.
void Bus::HoldClock() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::lock_guard<std::mutex> lock(clockMutex_);
    heldClock_ = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    clockHeld_ = true;
}

// Takes effect only after HoldClock: until then ClockNow gives the real time, and HoldClock
// overwrites whatever was added before it.
void Bus::AdvanceClock(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> lock(clockMutex_);
    heldClock_ += by;
}

int Bus::ClockNow(struct timespec* now) const {
    {
        std::lock_guard<std::mutex> lock(clockMutex_);
        if (clockHeld_) {
            // Splits nanoseconds into the two fields: 5250000000 becomes 5 s and 250000000 ns.
            now->tv_sec = static_cast<time_t>(heldClock_.count() / 1000000000LL);
            now->tv_nsec = static_cast<long>(heldClock_.count() % 1000000000LL);
            return 0;
        }
    }
    return clock_gettime(CLOCK_MONOTONIC, now);
}

std::vector<std::string> Bus::IoctlLog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::vector<std::string> Bus::IoctlLogFor(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // The space keeps names apart that share a beginning: "1-2 " does not match the lines of
    // "1-2.1". MKNOD lines begin with that word and so belong to no device here.
    std::string prefix = name + " ";
    for (const std::string& line : log_) {
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(prefix.size()));
    }
    return out;
}

void Bus::ClearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
    // The control records are cleared along with the log. URB records have their own ClearUrbs.
    controls_.clear();
}

std::string Bus::BindText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bindText_;
}

std::string Bus::ProbeText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return probeText_;
}

// The lengths are totals since the bus was made, so a caller adds what it expects to what was
// there already. It looks every 5 ms, because the recorders append without a notification.
bool Bus::WaitForText(size_t bindLength, size_t probeLength, int timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (bindText_.size() >= bindLength && probeText_.size() >= probeLength)
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Bus::Driver(const std::string& name, unsigned interface) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = FindLocked(name);
    return d && interface < d->ifaces.size() ? d->ifaces[interface].driver : std::string();
}

bool Bus::Claimed(const std::string& name, unsigned interface) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = FindLocked(name);
    return d && interface < d->ifaces.size() && d->ifaces[interface].claimed;
}

int Bus::CurrentConfig(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = FindLocked(name);
    return d ? d->config : -1;
}

bool Bus::Present(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = FindLocked(name);
    return d && d->present;
}

bool Bus::PortPowered(const std::string& hub, unsigned port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = FindLocked(hub);
    return d && port >= 1 && port <= d->portPower.size() && d->portPower[port - 1];
}

int Bus::OpenNodeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts each open descriptor, including duplicates and plain files opened through the table.
    return static_cast<int>(fds_.size());
}

void Bus::LogLocked(const std::string& line) {
    log_.push_back(line);
}

int Bus::Open(const char* path, int flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : devices_) {
        Device* d = entry.second.get();
        // The path is compared as text, so it has to be spelt just as AddDevice built it.
        if (d->node != path)
            continue;
        // The node file is still on disk after an unplug, so the missing device has to be reported
        // here.
        if (!d->present) {
            errno = ENOENT;
            return -1;
        }
        int fd = ::open(path, (flags & O_ACCMODE) | O_CLOEXEC);
        if (fd >= 0) {
            fds_[fd] = entry.first;
            auto file = std::make_shared<File>();
            file->device = entry.first;
            files_[fd] = file;
        }
        return fd;
    }
    // A node the library made: it stands for the device of its number.
    auto made = madeNodes_.find(path);
    if (made != madeNodes_.end()) {
        int fd = ::open(path, (flags & (O_ACCMODE | O_NOFOLLOW)) | O_CLOEXEC);
        if (fd < 0)
            return -1;
        struct stat st;
        std::string owner;
        // A file put in place of the made node has another inode and gets no device. Otherwise the
        // number decides: 189:130 belongs to bus 2, device 3. A number that fits no device leaves
        // the owner empty, and ioctls on it fail with ENOTTY.
        if (::fstat(fd, &st) == 0 && st.st_ino == made->second.ino) {
            for (auto& entry : devices_) {
                const DevicePlan& sp = entry.second->plan;
                if (makedev(189, (sp.busnum - 1) * 128 + sp.devnum - 1) == made->second.dev)
                    owner = entry.first;
            }
        }
        fds_[fd] = owner;
        madeFds_[fd] = path;
        // An unplugged owner is accepted here. The descriptor opens, and later requests on it fail
        // with ENODEV.
        if (!owner.empty()) {
            auto file = std::make_shared<File>();
            file->device = owner;
            files_[fd] = file;
        }
        return fd;
    }
    // Anything else is opened as the plain file it is.
    int fd = ::open(path, (flags & (O_ACCMODE | O_NOFOLLOW)) | O_CLOEXEC);
    // Entered without a device so that Close and Dup recognise the descriptor.
    if (fd >= 0)
        fds_[fd] = std::string();
    return fd;
}

int Bus::Close(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fds_.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    madeFds_.erase(fd);
    auto it = files_.find(fd);
    if (it != files_.end()) {
        std::shared_ptr<File> file = it->second;
        files_.erase(it);
        // The URBs belong to the File, not to this descriptor. While a duplicate still shares it,
        // they keep running and can be reaped there.
        bool last = true;
        for (auto& f : files_) {
            if (f.second == file)
                last = false;
        }
        // Closing the last descriptor of an open file ends its URBs: the
        // bus never touches their buffers again.
        if (last) {
            std::vector<Pending> keep;
            for (Pending& p : *pending_) {
                if (p.file != file)
                    keep.push_back(p);
            }
            pending_->swap(keep);
            file->completed.clear();
        }
    }
    // Closed last and still under the lock. The number is free for reuse only once its entries are
    // gone, so a new open in another thread cannot lose its own entries to this call.
    return ::close(fd);
}

int Bus::Dup(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return -1;
    }
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) {
        // The copy gets the same owner and the same File. Both descriptors see one completion
        // queue, and URBs end only when both are closed.
        fds_[copy] = it->second;
        files_[copy] = files_[fd];
    }
    return copy;
}

// Stands for the real call: a plain file with the asked permissions, whose
// type and number Fstat reports as the library asked.
int Bus::Mknod(const char* path, mode_t mode, dev_t dev) {
    // Fails if the path exists, as mknod does. The permissions are set afterwards with fchmod,
    // because those given to open are narrowed by the umask.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    ::fchmod(fd, mode & 07777);
    struct stat st;
    ::fstat(fd, &st);
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    // The inode is kept to tell this file from a later one at the same path. A node 189:4 with
    // mode 0660 is logged as "MKNOD path 189:4 660".
    madeNodes_[path] = MadeNode{mode, dev, st.st_ino};
    char line[64];
    std::snprintf(line, sizeof(line), " %u:%u %o", major(dev), minor(dev),
                  static_cast<unsigned>(mode & 07777));
    LogLocked(std::string("MKNOD ") + path + line);
    return 0;
}

// Switching a port off unplugs the device directly on it, and switching it on plugs it back in. No
// hot-plug event is sent for either. The power state is kept for a port without a device too.
void Bus::SetPortPowerLocked(Device* hub, unsigned port, bool on) {
    if (port < 1 || port > hub->portPower.size())
        return;
    hub->portPower[port - 1] = on;
    auto child = hub->children.find(port);
    if (child == hub->children.end())
        return;
    Device* d = FindLocked(child->second);
    if (!d)
        return;
    if (on && !d->present)
        Replug(d);
    if (!on && d->present)
        Unplug(d);
}

// Answers a control request from the plan with the byte count, or -1 with errno set. Requests it
// does not know fail with EPIPE, which is how a stalled control request looks to the caller. The
// caller holds mutex_.
int Bus::Control(Device* d, void* arg, std::string* logLine) {
    auto* ct = static_cast<struct usbdevfs_ctrltransfer*>(arg);
    char buf[96];
    std::snprintf(buf, sizeof(buf), " %02x %02x %04x %04x %u", ct->bRequestType, ct->bRequest,
                  ct->wValue, ct->wIndex, ct->wLength);
    *logLine += buf;
    // Recorded before the request is judged, so refused requests show up in Controls as well.
    ControlRecord record{d->plan.name, ct->bRequestType, ct->bRequest, ct->wValue, ct->wIndex,
                         ct->timeout, {}};
    // Bit 7 clear means data towards the device. The bytes are copied now because the caller's
    // buffer is good only during the call.
    if (!(ct->bRequestType & 0x80) && ct->data && ct->wLength > 0) {
        const auto* out = static_cast<const uint8_t*>(ct->data);
        record.outData.assign(out, out + ct->wLength);
    }
    controls_.push_back(std::move(record));
    const auto& desc = d->plan.descriptors;
    bool hub = desc.size() > 4 && desc[4] == 9;
    std::vector<uint8_t> reply;
    if (ct->bRequestType == 0x80 && ct->bRequest == 6 && ct->wValue == 0x0100) {
        reply.assign(desc.begin(), desc.begin() + std::min<size_t>(18, desc.size()));
    } else if (hub && ct->bRequestType == 0xA0 && ct->bRequest == 6 &&
               (ct->wValue == 0x2900 || ct->wValue == 0x2A00)) {
        // A hub descriptor: type 0x29 with 9 bytes for USB 2, or type 0x2A with three more, 12 in
        // all, for USB 3. The fourth byte carries the power-switching mode in its low two bits,
        // and the 50 stands for 100 ms from power-on to power good.
        reply = {ct->wValue == 0x2900 ? uint8_t(9) : uint8_t(12),
                 static_cast<uint8_t>(ct->wValue >> 8),
                 d->plan.numPorts,
                 static_cast<uint8_t>(d->plan.ppps & 3),
                 0,
                 50,
                 100,
                 0,
                 0xff};
        if (ct->wValue == 0x2A00)
            reply.insert(reply.end(), {0, 0, 0});
    } else if (ct->bRequestType == 0x80 && ct->bRequest == 6 && ct->wValue == 0x0F00) {
        if (!d->plan.hasContainerId) {
            errno = EPIPE;
            return -1;
        }
        // Five header bytes announce 25 bytes in total and one capability. That is the container
        // id capability of 20 bytes: four of its own header, then the 16 of the id. The 25 holds
        // only if containerId has 16 bytes.
        reply = {5, 0x0F, 25, 0, 1, 20, 0x10, 4, 0};
        reply.insert(reply.end(), d->plan.containerId.begin(), d->plan.containerId.end());
    } else if (hub && ct->bRequestType == 0xA3 && ct->bRequest == 0) {
        unsigned port = ct->wIndex;
        if (port < 1 || port > d->portPower.size()) {
            errno = EPIPE;
            return -1;
        }
        // Port status bits: 0x0100 powered, 0x0003 connected and enabled, 0x0400 high speed. A
        // powered port with a present 480 device gives 0x0503, sent as 03 05 00 00.
        uint16_t status = d->portPower[port - 1] ? 0x0100 : 0;
        auto child = d->children.find(port);
        if (child != d->children.end()) {
            Device* c = FindLocked(child->second);
            if (c && c->present)
                status |= 0x0003 | (c->plan.speed == "480" ? 0x0400 : 0);
        }
        reply = {static_cast<uint8_t>(status & 0xff), static_cast<uint8_t>(status >> 8), 0, 0};
    } else if (hub && ct->bRequestType == 0x23 && (ct->bRequest == 1 || ct->bRequest == 3) &&
               ct->wValue == 8) {
        // Feature 8 is port power: request 3 sets it and request 1 clears it. A port number out of
        // range changes nothing and still succeeds.
        SetPortPowerLocked(d, ct->wIndex, ct->bRequest == 3);
        return 0;
    } else {
        errno = EPIPE;
        return -1;
    }
    // Cut to what the caller has room for. A first read of 5 bytes gets just the header, from
    // which the full length can be learnt.
    size_t n = std::min<size_t>(reply.size(), ct->wLength);
    if (n && ct->data)
        std::memcpy(ct->data, reply.data(), n);
    return static_cast<int>(n);
}

int Bus::Ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = ByFdLocked(fd);
    if (!d) {
        errno = ENOTTY;
        return -1;
    }
    // Handled before the check for a missing device, so URBs that completed before an unplug can
    // still be reaped. ENODEV comes only once the queue is empty. Reaps are not logged, as a
    // caller may poll with them often.
    if (request == USBDEVFS_REAPURBNDELAY) {
        std::shared_ptr<File> file = files_[fd];
        if (file && !file->completed.empty()) {
            *static_cast<void**>(arg) = file->completed.front();
            file->completed.pop_front();
            return 0;
        }
        errno = d->present ? EAGAIN : ENODEV;
        return -1;
    }
    if (request == USBDEVFS_DISCARDURB) {
        std::shared_ptr<File> file = files_[fd];
        // The kernel only compares the pointer, but the library promises to
        // discard nothing it may already have freed: the URB is read here
        // whether or not it is still pending, so that a discard of freed
        // memory shows up under the address sanitizer.
        unsigned endpoint = static_cast<volatile struct usbdevfs_urb*>(arg)->endpoint;
        char buf[64];
        std::snprintf(buf, sizeof(buf), " ep=%02x", endpoint);
        // Like the kernel, a device that is gone cancels nothing: its URBs
        // stay with the node until it is closed.
        if (!d->present) {
            LogLocked(d->plan.name + " DISCARDURB" + buf + " -> ENODEV");
            errno = ENODEV;
            return -1;
        }
        for (size_t i = 0; i < pending_->size(); ++i) {
            // The File must match as well: a URB sent through another open of the same device is
            // not found here.
            if ((*pending_)[i].urb == arg && (*pending_)[i].file == file) {
                // Copied out before the erase. A discarded URB is not dropped but completed with
                // -ECONNRESET, and the caller still has to reap it before it may free it.
                Pending p = (*pending_)[i];
                pending_->erase(pending_->begin() + static_cast<long>(i));
                p.urb->actual_length = 0;
                CompleteLocked(p, -ECONNRESET);
                LogLocked(d->plan.name + " DISCARDURB" + buf + " -> 0");
                return 0;
            }
        }
        // Reached also for a URB that completed before the discard came. It is waiting in the
        // queue with its own status.
        LogLocked(d->plan.name + " DISCARDURB" + buf + " -> EINVAL");
        errno = EINVAL;
        return -1;
    }
    if (request == USBDEVFS_SUBMITURB) {
        std::string line = d->plan.name + " SUBMITURB";
        int rc = SubmitLocked(d, fd, arg, &line);
        // Kept aside, because building and storing the log line may change errno.
        int err = errno;
        line += rc < 0 ? " -> " + std::string(strerrorname_np(err) ? strerrorname_np(err) : "?")
                       : " -> 0";
        LogLocked(line);
        errno = err;
        return rc;
    }
    // A finished line reads like "1-2 CLAIMINTERFACE if=0 -> EBUSY", or ends in the return value
    // on success.
    std::string line = d->plan.name + " " + requestName(request);
    int rc = 0;
    int err = 0;
    // Keeps the error in a local until the line is logged. errno itself is set just before the
    // return.
    auto fail = [&](int e) {
        rc = -1;
        err = e;
    };
    auto ifaceArg = [&](unsigned i) { line += " if=" + std::to_string(i); };
    if (!d->present) {
        fail(ENODEV);
    } else {
        switch (request) {
            case USBDEVFS_GETDRIVER: {
                auto* gd = static_cast<struct usbdevfs_getdriver*>(arg);
                ifaceArg(gd->interface);
                if (gd->interface < d->ifaces.size() && !d->ifaces[gd->interface].driver.empty()) {
                    std::snprintf(gd->driver, sizeof(gd->driver), "%s",
                                  d->ifaces[gd->interface].driver.c_str());
                } else {
                    fail(ENODATA);
                }
                break;
            }
            case USBDEVFS_IOCTL: {
                auto* cmd = static_cast<struct usbdevfs_ioctl*>(arg);
                unsigned i = static_cast<unsigned>(cmd->ifno);
                // The inner request is what matters to a reader of the log, so the line is started
                // afresh with it. An interface held by "usbfs" or by no driver has nothing to
                // detach and gives ENODATA.
                if (cmd->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                    line = d->plan.name + " IOCTL(DISCONNECT)";
                    ifaceArg(i);
                    if (i < d->ifaces.size() && !d->ifaces[i].driver.empty() &&
                        d->ifaces[i].driver != "usbfs") {
                        d->ifaces[i].driver.clear();
                    } else {
                        fail(ENODATA);
                    }
                } else {
                    fail(ENOTTY);
                }
                break;
            }
            case USBDEVFS_DISCONNECT_CLAIM: {
                auto* dc = static_cast<struct usbdevfs_disconnect_claim*>(arg);
                ifaceArg(dc->interface);
                // Takes the interface over in one step from whatever driver holds it.
                // CLAIMINTERFACE, in contrast, refuses with EBUSY while another driver is bound.
                if (dc->interface < d->ifaces.size()) {
                    d->ifaces[dc->interface].driver = "usbfs";
                    d->ifaces[dc->interface].claimed = true;
                } else {
                    fail(EINVAL);
                }
                break;
            }
            case USBDEVFS_CLAIMINTERFACE: {
                unsigned i = *static_cast<unsigned*>(arg);
                ifaceArg(i);
                if (i >= d->ifaces.size()) {
                    fail(ENOENT);
                } else if (!d->ifaces[i].driver.empty() && d->ifaces[i].driver != "usbfs") {
                    fail(EBUSY);
                } else {
                    // Claims are kept per interface and not per descriptor, so claiming one that
                    // is already with "usbfs" succeeds again.
                    d->ifaces[i].driver = "usbfs";
                    d->ifaces[i].claimed = true;
                }
                break;
            }
            case USBDEVFS_RELEASEINTERFACE: {
                unsigned i = *static_cast<unsigned*>(arg);
                ifaceArg(i);
                if (i < d->ifaces.size() && d->ifaces[i].claimed) {
                    // The interface is left without a driver. The one that held it before the
                    // claim does not come back by itself.
                    d->ifaces[i].claimed = false;
                    d->ifaces[i].driver.clear();
                } else {
                    fail(EINVAL);
                }
                break;
            }
            case USBDEVFS_RESET:
                // A standing error is looked at first. The single EBUSY is used up by the call
                // that reports it, so a second try succeeds.
                if (d->resetErr) {
                    fail(d->resetErr);
                } else if (d->resetBusyOnce) {
                    d->resetBusyOnce = false;
                    fail(EBUSY);
                }
                break;
            case USBDEVFS_SETCONFIGURATION: {
                int value = *static_cast<int*>(arg);
                line += " " + std::to_string(value);
                if (d->configBusyOnce) {
                    d->configBusyOnce = false;
                    fail(EBUSY);
                } else if (value <= 0) {
                    // Zero or less means unconfigured: the device has no interfaces, and interface
                    // requests fail until a configuration is set.
                    d->config = 0;
                    d->ifaces.clear();
                } else {
                    // Looked up in the descriptors, so a value that no configuration has fails
                    // with EINVAL and leaves the old state. On success the interfaces start fresh,
                    // with no drivers and no claims.
                    int n = interfacesOfConfig(d->plan.descriptors, value);
                    if (n < 0) {
                        fail(EINVAL);
                    } else {
                        d->config = value;
                        d->ifaces.assign(static_cast<size_t>(n), Device::Iface());
                    }
                }
                break;
            }
            case USBDEVFS_SETINTERFACE: {
                auto* si = static_cast<struct usbdevfs_setinterface*>(arg);
                ifaceArg(si->interface);
                line += " alt=" + std::to_string(si->altsetting);
                // Alternate setting 0 is the only one accepted.
                if (si->interface < d->ifaces.size() && si->altsetting == 0) {
                    d->ifaces[si->interface].alt = 0;
                } else {
                    fail(EINVAL);
                }
                break;
            }
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESETEP: {
                char ep[16];
                std::snprintf(ep, sizeof(ep), " ep=%02x", *static_cast<unsigned*>(arg));
                line += ep;
                break;
            }
            case USBDEVFS_ALLOC_STREAMS:
            case USBDEVFS_FREE_STREAMS: {
                auto* s = static_cast<struct usbdevfs_streams*>(arg);
                line += " streams=" + std::to_string(s->num_streams) +
                        " eps=" + std::to_string(s->num_eps);
                // Success is not 0 here: as in the kernel, the call returns the number of streams
                // granted. All that were asked for are granted, so 16 asked gives "-> 16".
                rc = request == USBDEVFS_ALLOC_STREAMS ? static_cast<int>(s->num_streams) : 0;
                break;
            }
            case USBDEVFS_CLAIM_PORT:
            case USBDEVFS_RELEASE_PORT: {
                unsigned port = *static_cast<unsigned*>(arg);
                line += " port=" + std::to_string(port);
                // Checks the range only. Who holds a port is not kept, so claiming twice succeeds.
                if (port < 1 || port > d->portPower.size())
                    fail(EINVAL);
                break;
            }
            case USBDEVFS_CONTROL:
                rc = Control(d, arg, &line);
                // Control reports through errno, which has to be picked up before the log line is
                // built.
                if (rc < 0)
                    err = errno;
                break;
            default:
                fail(ENOTTY);
        }
    }
    line += rc < 0 ? " -> " + std::string(strerrorname_np(err) ? strerrorname_np(err) : "?")
                   : " -> " + std::to_string(rc);
    LogLocked(line);
    if (rc < 0)
        errno = err;
    return rc;
}

void Bus::SetEndpoint(const std::string& name, unsigned endpoint, const EndpointScript& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = FindLocked(name);
    d->scripts[endpoint] = script;
    // Counting starts again from here, so a failSubmitAt of 0 means the next submission on this
    // endpoint.
    d->submitCount[endpoint] = 0;
}

void Bus::FailNextPollWithEintr() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Used up by the next Poll that includes a descriptor of the bus. A poll on other descriptors
    // alone leaves it armed.
    failPollEintr_ = true;
}

void Bus::UnplugDevice(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = FindLocked(name);
    if (d && d->present)
        Unplug(d);
}

std::vector<UrbRecord> Bus::Urbs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return urbs_;
}

std::vector<ControlRecord> Bus::Controls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return controls_;
}

void Bus::ClearUrbs() {
    std::lock_guard<std::mutex> lock(mutex_);
    urbs_.clear();
}

int Bus::PendingUrbCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts URBs that have not run. One that is complete but not yet reaped is no longer among
    // them.
    return static_cast<int>(pending_->size());
}

int Bus::PollEintrCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pollEintrCount_;
}

int Bus::SubmitLocked(Device* d, int fd, void* arg, std::string* line) {
    auto* urb = static_cast<struct usbdevfs_urb*>(arg);
    unsigned ep = urb->endpoint;
    char buf[128];
    std::snprintf(buf, sizeof(buf), " type=%d ep=%02x flags=%u len=%d n=%d", urb->type, ep,
                  urb->flags, urb->buffer_length,
                  urb->type == USBDEVFS_URB_TYPE_ISO ? urb->number_of_packets : 0);
    *line += buf;
    // Recorded before any check, so Urbs also lists submissions that are refused below.
    urbs_.push_back({d->plan.name, urb->type, ep, urb->flags, urb->buffer_length,
                     urb->type == USBDEVFS_URB_TYPE_ISO ? urb->number_of_packets : 0});
    if (!d->present) {
        errno = ENODEV;
        return -1;
    }
    EndpointScript script = d->scripts.count(ep) ? d->scripts[ep] : EndpointScript();
    // Counted from 0 and including failed submissions: failSubmitAt 2 makes the third one fail.
    // Submissions to an absent device have already returned and do not count.
    int count = d->submitCount[ep]++;
    if (script.failSubmitAt == count) {
        errno = script.failErrno;
        return -1;
    }
    if (urb->type == USBDEVFS_URB_TYPE_BULK) {
        // A URB without the continuation flag opens a new transfer and lifts the block.
        // Continuations are refused while it stands, so the rest of a failed transfer cannot slip
        // in after its failed part.
        if (!(urb->flags & USBDEVFS_URB_BULK_CONTINUATION)) {
            d->disabledBulk[ep] = false;
        } else if (d->disabledBulk[ep]) {
            errno = EREMOTEIO;
            return -1;
        }
    }
    if (urb->type == USBDEVFS_URB_TYPE_ISO && urb->number_of_packets <= 0) {
        errno = EINVAL;
        return -1;
    }
    if (urb->buffer_length < 0 || (urb->buffer_length > 0 && !urb->buffer)) {
        errno = EFAULT;
        return -1;
    }
    // The due time is fixed at submission, and so is `never`. What the script says about data and
    // status is looked up again when the URB runs.
    Pending p{urb, files_[fd], d->plan.name,
              std::chrono::steady_clock::now() + std::chrono::milliseconds(script.delayMs),
              script.kind == EndpointScript::kNever};
    const bool bulkOut = (urb->type == USBDEVFS_URB_TYPE_BULK ||
                          urb->type == USBDEVFS_URB_TYPE_INTERRUPT) &&
                         !(ep & 0x80);
    // With no delay the URB completes before the ioctl returns. Its OUT data is then read straight
    // from the caller's buffer, so no copy is needed.
    if (script.delayMs == 0 && !p.never) {
        RunUrbLocked(p);
    } else {
        if (bulkOut && urb->buffer_length > 0) {
            const auto* data = static_cast<const uint8_t*>(urb->buffer);
            p.out.assign(data, data + urb->buffer_length);
        }
        pending_->push_back(std::move(p));
        // The engine may be asleep until a later due time, or for an hour when nothing was due,
        // and has to work out its wake-up again.
        engineCv_.notify_one();
    }
    return 0;
}

// Hands the URB back by putting it in its File's queue and waking Poll. The status and lengths
// must be final by now, since the library may reap and free it as soon as mutex_ is released.
void Bus::CompleteLocked(Pending p, int status) {
    p.urb->status = status;
    p.file->completed.push_back(p.urb);
    cv_.notify_all();
}

// Carries out one URB against its endpoint's script.
void Bus::RunUrbLocked(Pending& p) {
    Device* d = FindLocked(p.device);
    struct usbdevfs_urb* urb = p.urb;
    unsigned ep = urb->endpoint;
    EndpointScript script = d && d->scripts.count(ep) ? d->scripts[ep] : EndpointScript();
    auto* data = static_cast<uint8_t*>(urb->buffer);
    int status = 0;
    urb->actual_length = 0;
    urb->error_count = 0;
    // A stall ends a URB of any type with -EPIPE and no data moved.
    if (script.kind == EndpointScript::kStall) {
        CompleteLocked(p, -EPIPE);
        return;
    }
    switch (urb->type) {
        case USBDEVFS_URB_TYPE_CONTROL: {
            // The buffer starts with the 8-byte setup packet, and the data follows it.
            if (urb->buffer_length < 8) {
                status = -EINVAL;
                break;
            }
            uint8_t rt = data[0], rq = data[1];
            uint16_t value = static_cast<uint16_t>(data[2] | (data[3] << 8));
            uint16_t length = static_cast<uint16_t>(data[6] | (data[7] << 8));
            uint8_t* payload = data + 8;
            // The length in the setup packet may exceed the buffer. With 72 bytes in the buffer,
            // at most 64 are used after the setup.
            if (length > urb->buffer_length - 8)
                length = static_cast<uint16_t>(urb->buffer_length - 8);
            if (rt & 0x80) {
                size_t n = length;
                // The device descriptor comes from the plan, at most 18 bytes of it. Other reads
                // are filled with 0, 1, 2 and so on, a pattern by which a test can spot shifted or
                // missing bytes.
                if (rt == 0x80 && rq == 6 && value == 0x0100 && d) {
                    n = std::min<size_t>({length, 18, d->plan.descriptors.size()});
                    std::memcpy(payload, d->plan.descriptors.data(), n);
                } else {
                    if (script.kind == EndpointScript::kShort)
                        n = std::min<size_t>(n, script.shortLength);
                    for (size_t i = 0; i < n; ++i)
                        payload[i] = static_cast<uint8_t>(i);
                }
                urb->actual_length = static_cast<int>(n);
            } else {
                urb->actual_length = length;
            }
            break;
        }
        case USBDEVFS_URB_TYPE_BULK:
        case USBDEVFS_URB_TYPE_INTERRUPT: {
            int len = urb->buffer_length;
            if (ep & 0x80) {
                int n = len;
                if (script.kind == EndpointScript::kLoopback && d) {
                    size_t copied = 0;
                    // One read may take several blocks and end inside one. With two blocks of 512
                    // bytes, a read of 600 takes 512 and 88, and loopHead stays at 88 for the
                    // next. Blocks are not stored empty, so each round moves on.
                    while (copied < static_cast<size_t>(len) && !d->loop.empty()) {
                        std::vector<uint8_t>& block = d->loop.front();
                        const size_t take =
                            std::min(static_cast<size_t>(len) - copied, block.size() - d->loopHead);
                        std::memcpy(data + copied, block.data() + d->loopHead, take);
                        copied += take;
                        d->loopHead += take;
                        if (d->loopHead == block.size()) {
                            // Holds at most eight spare blocks, so a long backlog once read does
                            // not keep all its memory.
                            if (d->loopSpare.size() < 8)
                                d->loopSpare.push_back(std::move(block));
                            d->loop.pop_front();
                            d->loopHead = 0;
                        }
                    }
                    // With nothing written yet the read completes at once with 0 bytes. It does
                    // not wait for data.
                    n = static_cast<int>(copied);
                } else {
                    if (script.kind == EndpointScript::kShort)
                        n = std::min<int>(len, static_cast<int>(script.shortLength));
                    for (int i = 0; i < n; ++i)
                        data[i] = static_cast<uint8_t>(i);
                }
                urb->actual_length = n;
                // A short read is an error only when the caller flagged it so. The bytes that came
                // stay in the buffer and in actual_length. For a bulk URB this error leads to the
                // cancelling below.
                if (n < len && (urb->flags & USBDEVFS_URB_SHORT_NOT_OK))
                    status = -EREMOTEIO;
            } else {
                // A URB that waited runs on the data its submission took in.
                const uint8_t* sent = p.out.empty() ? data : p.out.data();
                if (script.kind == EndpointScript::kLoopback && d) {
                    if (len > 0) {
                        std::vector<uint8_t> block;
                        if (!d->loopSpare.empty()) {
                            block = std::move(d->loopSpare.back());
                            d->loopSpare.pop_back();
                        }
                        // Assigning into a spare block reuses its memory when that is large
                        // enough.
                        block.assign(sent, sent + len);
                        d->loop.push_back(std::move(block));
                    }
                } else if (d && len > 0) {
                    // Grows to the largest transfer so far and is not shrunk. Its content is not
                    // read back.
                    if (d->outSink.size() < static_cast<size_t>(len))
                        d->outSink.resize(static_cast<size_t>(len));
                    std::memcpy(d->outSink.data(), sent, static_cast<size_t>(len));
                }
                urb->actual_length = len;
            }
            break;
        }
        case USBDEVFS_URB_TYPE_ISO: {
            int offset = 0, total = 0;
            for (int k = 0; k < urb->number_of_packets; ++k) {
                auto& pk = urb->iso_frame_desc[k];
                unsigned actual = pk.length;
                // The list of actual lengths repeats over the packets: with {100, 0}, packets 0
                // and 2 deliver up to 100 bytes and packet 1 none.
                if ((ep & 0x80) && !script.isoActual.empty())
                    actual = std::min<unsigned>(pk.length,
                                                script.isoActual[k % script.isoActual.size()]);
                if (ep & 0x80 && offset + static_cast<int>(actual) <= urb->buffer_length) {
                    // The fill byte names the packet: 0xA0 for the first, 0xA1 for the second, so
                    // a test can see which packet the data came from.
                    std::memset(data + offset, 0xA0 + k, actual);
                }
                pk.actual_length = actual;
                pk.status = 0;
                // Packets sit in the buffer at their full length, not at what arrived. Two packets
                // of 1024 bytes that each bring 100 start at 0 and 1024, while the total is 200.
                offset += static_cast<int>(pk.length);
                total += static_cast<int>(actual);
            }
            urb->actual_length = total;
            break;
        }
        default:
            status = -EINVAL;
    }
    if (status < 0 && urb->type == USBDEVFS_URB_TYPE_BULK && d) {
        // Like the kernel: the continuation URBs queued behind a failed
        // bulk URB are cancelled and later ones refused.
        d->disabledBulk[ep] = true;
        // Only continuations on the same File and endpoint are cancelled. The failed URB itself is
        // not in the list: it was taken out by the engine or has not been put in.
        std::vector<Pending> keep;
        std::vector<Pending> cancel;
        for (Pending& q : *pending_) {
            if (q.file == p.file && q.urb->endpoint == ep &&
                (q.urb->flags & USBDEVFS_URB_BULK_CONTINUATION))
                cancel.push_back(q);
            else
                keep.push_back(q);
        }
        pending_->swap(keep);
        // The failed URB is queued ahead of those it cancels, so a caller that reaps in order sees
        // the cause before the -ECONNRESET entries.
        CompleteLocked(p, status);
        for (Pending& q : cancel) {
            q.urb->actual_length = 0;
            CompleteLocked(q, -ECONNRESET);
        }
        return;
    }
    CompleteLocked(p, status);
}

void Bus::EngineLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        auto now = std::chrono::steady_clock::now();
        // The longest sleep when no URB has a due time. A new submission or the stop wakes the
        // thread earlier.
        auto next = now + std::chrono::hours(1);
        bool ran = false;
        for (size_t i = 0; i < pending_->size(); ++i) {
            Pending& p = (*pending_)[i];
            if (p.never)
                continue;
            if (p.due <= now) {
                // Moved out before it runs. RunUrbLocked may swap the whole list, and a reference
                // into it would then be dead.
                Pending due = std::move(p);
                pending_->erase(pending_->begin() + static_cast<long>(i));
                RunUrbLocked(due);
                ran = true;
                // The erase has shifted the indexes, so the scan starts over. Of several URBs that
                // are due, the one submitted first runs first, even if another was due earlier.
                break;
            }
            next = std::min(next, p.due);
        }
        // The wait gives up mutex_, which is otherwise held throughout. After a URB has run, the
        // list is scanned again without sleeping, as more may be due.
        if (!ran)
            engineCv_.wait_until(lock, next);
    }
}

int Bus::Poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool ours = false;
    for (nfds_t i = 0; i < count; ++i)
        ours = ours || files_.count(fds[i].fd) > 0;
    if (!ours) {
        // Released first, since a real poll may block for the whole time-out and would stop the
        // rest of the bus meanwhile.
        lock.unlock();
        return ::poll(fds, count, timeoutMs);
    }
    if (failPollEintr_) {
        failPollEintr_ = false;
        ++pollEintrCount_;
        errno = EINTR;
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = 0;
            auto it = files_.find(fds[i].fd);
            // In a set that has at least one descriptor of the bus, any other is reported as
            // invalid, because it is not passed on to the system's poll.
            if (it == files_.end()) {
                fds[i].revents = POLLNVAL;
                ++ready;
                continue;
            }
            // As in usbfs, POLLOUT means that a URB is ready to be reaped. It is reported only if
            // asked for, whereas the error bits below are set regardless.
            if (!it->second->completed.empty())
                fds[i].revents |= static_cast<short>(fds[i].events & POLLOUT);
            Device* d = FindLocked(it->second->device);
            if (!d || !d->present)
                fds[i].revents |= POLLERR | POLLHUP;
            if (fds[i].revents)
                ++ready;
        }
        if (ready > 0 || timeoutMs == 0)
            return ready;
        if (stopping_ || std::chrono::steady_clock::now() >= deadline)
            return 0;
        // Woken by a completion, an unplug or the stop. The loop then looks at the descriptors
        // again, as the event may concern another one.
        cv_.wait_until(lock, deadline);
    }
}

}  // namespace usbsim
