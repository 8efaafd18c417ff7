#pragma once
// A simulated USB bus for the USB sharing library's tests: a temporary root
// with a minimal sysfs tree, placeholder device-node files that are opened
// for real, and a platform table whose ioctls act on simulated devices.
// One bus exists at a time (the table's functions are plain C functions).
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usb_platform.h"
#include "Wait.h"

namespace usbsim {

// Reads descriptor bytes from a fixture: hexadecimal pairs, blanks and
// newlines ignored, '#' starts a comment to the line end.
std::vector<uint8_t> LoadHexFixture(const std::string& path);
std::string FixturePath(const std::string& name);

struct DevicePlan {
    std::string name;    // sysfs name, e.g. "1-1.2"
    std::string parent;  // parent's sysfs name ("usb1" for a root port)
    int busnum = 1;
    int devnum = 2;
    std::vector<uint8_t> descriptors;  // device descriptor, then configurations
    std::string speed = "480";
    std::string product;  // empty: no product file
    std::string manufacturer;
    std::string serial;
    std::vector<std::string> drivers;  // kernel driver per interface of config 1
    // Hubs.
    bool withNode = true;  // false: no node under /dev (the library makes one)
    uint8_t numPorts = 0;
    uint8_t ppps = 1;  // per-port power switching
    bool hasContainerId = false;
    std::array<uint8_t, 16> containerId{};
};

// How an endpoint answers URBs. Without a script, control IN answers
// GET_DESCRIPTOR(device) with the descriptors and fills other IN data with
// a counting pattern; bulk, interrupt and iso IN fill the whole buffer with
// the pattern; OUT accepts everything.
struct EndpointScript {
    enum Kind {
        kDefault,
        kLoopback,  // OUT data is kept; IN returns it (short when less is kept)
        kStall,     // every URB ends with -EPIPE
        kNever,     // URBs complete only when discarded
        kShort,     // IN URBs transfer shortLength bytes at most
    };
    Kind kind = kDefault;
    int delayMs = 0;  // completion this long after submission
    uint32_t shortLength = 0;
    // Iso IN: actual length per packet, cycled; empty: the whole packet.
    std::vector<uint32_t> isoActual;
    // The n-th submission (from 0) on this endpoint fails with failErrno.
    int failSubmitAt = -1;
    int failErrno = 0;
};

// One submitted URB as the bus saw it.
struct UrbRecord {
    std::string device;
    int type;
    unsigned endpoint;
    unsigned flags;
    int bufferLength;
    int packets;
};

// One control transfer through the usbfs control call, as the device saw
// it: the time-out and the OUT data the caller gave.
struct ControlRecord {
    std::string device;
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    unsigned timeoutMs;
    std::vector<uint8_t> outData;
};

// The bus's port power-cycle pause: long enough to be measured, short
// enough not to hold a test up.
constexpr int kPowerCyclePauseMs = 200;
// Short transfer-engine waits: a control time-out of 300 ms, a 20 ms reaper
// poll, quick removals.
constexpr USBFS_TIMINGS kShortTimings = {300, 20, 300, 20, 20};

class Bus {
public:
    // The release text decides the library's URB sizes ("3.2.0-sim" gives
    // small URBs).
    explicit Bus(const std::string& osRelease = "6.1.0-sim");
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    const USB_PLATFORM* platform() const { return &table_; }
    // The table starts with the real waits. Change them before the library
    // binds a device: its reapers read them unlocked.
    void SetTimings(const USBFS_TIMINGS& timings) { table_.timings = timings; }
    const std::string& root() const { return root_; }

    // Adds a device silently; a parent named "usb<n>" is made as the root
    // hub of bus n (folder devices/sim/usb<n>, link usb<n>, node 00n/001).
    void AddDevice(const DevicePlan& plan);
    // Hot-plug: edit the tree and send kernel-format events ("add@" or
    // "remove@" with NUL-separated keys) for the device and its interfaces
    // on the uevent socket that the table's uevent open returned.
    void Plug(const DevicePlan& plan);
    void Unplug(const std::string& name);
    // Sends one raw datagram on the uevent socket; false when none is open.
    bool SendUevent(const std::string& datagram);
    // The kernel path of a device, "/devices/sim/usb1/1-1".
    std::string KernelPath(const std::string& name) const;
    std::string NodePath(const std::string& name) const;
    std::string SysPath(const std::string& name) const;  // canonical device folder

    // Failure injection.
    void SetResetBusyOnce(const std::string& name);
    void SetResetError(const std::string& name, int err);
    void SetConfigBusyOnce(const std::string& name);

    // URB engine.
    void SetEndpoint(const std::string& name, unsigned endpoint, const EndpointScript& script);
    void FailNextPollWithEintr();
    // The device vanishes: URBs fail with ENODEV, polls report POLLERR|POLLHUP,
    // URBs in flight never complete (closing the node drops them).
    void UnplugDevice(const std::string& name);
    std::vector<UrbRecord> Urbs() const;
    std::vector<ControlRecord> Controls() const;
    void ClearUrbs();
    int PendingUrbCount() const;
    int PollEintrCount() const;

    // The clock the library keeps control deadlines on: the kernel's
    // monotonic clock until HoldClock, then standing still but for
    // AdvanceClock, so that a test decides when a deadline has passed.
    void HoldClock();
    void AdvanceClock(std::chrono::milliseconds by);
    int ClockNow(struct timespec* now) const;

    // Observations.
    std::vector<std::string> IoctlLog() const;
    std::vector<std::string> IoctlLogFor(const std::string& name) const;
    void ClearLog();
    // What was written to the usb bind file and to drivers_probe, in order.
    // Both are FIFOs read by a recorder thread; writes that follow each
    // other closely may arrive in one read, so the texts are kept joined.
    std::string BindText() const;
    std::string ProbeText() const;
    // Waits until the joined texts are at least this long.
    bool WaitForText(size_t bindLength, size_t probeLength, int timeoutMs = testsupport::kWaitLimitMs) const;
    std::string Driver(const std::string& name, unsigned interface) const;
    bool Claimed(const std::string& name, unsigned interface) const;
    int CurrentConfig(const std::string& name) const;
    bool Present(const std::string& name) const;
    bool PortPowered(const std::string& hub, unsigned port) const;
    int OpenNodeCount() const;

    // Entry points of the table (public for the C trampolines).
    int Open(const char* path, int flags);
    int Close(int fd);
    int Dup(int fd);
    int Ioctl(int fd, unsigned long request, void* arg);
    int Mknod(const char* path, mode_t mode, dev_t dev);
    int Fstat(int fd, struct stat* st);
    int UeventOpen();
    int Poll(struct pollfd* fds, nfds_t count, int timeoutMs);

    struct Device;
    struct File;
    struct Pending;

private:
    Device* FindLocked(const std::string& name) const;
    Device* ByFdLocked(int fd) const;
    void LogLocked(const std::string& line);
    int Control(Device* d, void* arg, std::string* logLine);
    void SetPortPowerLocked(Device* hub, unsigned port, bool on);
    void Unplug(Device* d);
    Device* EnsureRootHubLocked(const std::string& name);
    void SendEventLocked(Device* d, bool add);
    void Replug(Device* d);
    void StartRecorder(const std::string& path, std::string* sink);
    int SubmitLocked(Device* d, int fd, void* arg, std::string* line);
    void CompleteLocked(Pending p, int status);
    void RunUrbLocked(Pending& p);
    void EngineLoop();

    std::string root_;
    std::string nodeDir_;
    USB_PLATFORM table_{};
    mutable std::mutex clockMutex_;
    bool clockHeld_ = false;
    std::chrono::nanoseconds heldClock_{0};  // guarded by clockMutex_
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Device>> devices_;
    std::map<int, std::string> fds_;
    std::map<int, std::shared_ptr<File>> files_;
    std::vector<Pending>* pending_ = nullptr;
    // Pollers wait on cv_ (a URB completed, a device went away); the engine
    // waits on engineCv_ (a delayed URB was queued). Kept apart so that a
    // completion does not wake the engine to fight the reaper for the lock.
    std::condition_variable cv_;
    std::condition_variable engineCv_;
    std::thread engine_;
    bool failPollEintr_ = false;
    int pollEintrCount_ = 0;
    std::vector<UrbRecord> urbs_;
    std::vector<ControlRecord> controls_;
    // Nodes made through the table: path to (mode, device number).
    struct MadeNode {
        mode_t mode;
        dev_t dev;
        ino_t ino;
    };
    std::map<std::string, MadeNode> madeNodes_;
    std::map<int, std::string> madeFds_;
    int ueventPeer_ = -1;
    std::vector<std::string> log_;
    std::string bindText_;
    std::string probeText_;
    struct Recorder {
        std::string path;
        std::thread thread;
    };
    std::vector<Recorder> recorders_;
    bool stopping_ = false;
};

}  // namespace usbsim
