// Load-time part of the simulated-bus sharing library. When the process
// names a scenario in QXUSB_SIM_SCENARIO, the simulated bus is built and put
// under the library before anyone can call QxuscInit, and a control socket
// lets tests plug and unplug devices and read what the bus saw:
//
//   abstract socket "qxusb-sim-<pid>", one command line per connection:
//     plug [name]     adds scenario devices that were not present at start
//     unplug [name]   pulls a device (all scenario devices when no name)
//     log             the ioctl log, peak URBs in flight per endpoint and
//                     what was written to the driver bind and probe files
//
// QXUSB_SIM_RECORD names a file that receives the final "log" text when the
// library is unloaded, after the host's release has handed devices back.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "SimScenario.h"
#include "UsbSim.h"
#include "usb_platform.h"

namespace {

// Which URBs are in flight, per device and endpoint, and the most there ever
// were. Control URBs asking for configuration or string descriptors get the
// scenario's bytes when they are reaped: the bus itself only knows the
// device descriptor.
class Tracker {
public:
    // Ties a descriptor to a device name, so that later submits on it can be counted under that
    // device. A descriptor number that comes round again simply replaces its old entry.
    void Opened(int fd, const std::string& device) {
        std::lock_guard<std::mutex> lock(mutex_);
        fdDevice_[fd] = device;
    }
    // Drops the URBs still tracked for this descriptor, since closing the node discards them and
    // no reap will follow. URBs submitted through a duplicate of the descriptor carry another
    // number and stay counted.
    void Closed(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = urbs_.begin(); it != urbs_.end();) {
            if (it->second.fd == fd) {
                --inFlight_[{it->second.device, it->second.endpoint}];
                // The iterator returned by erase is the next element, so the loop steps forward by
                // itself only when nothing was erased.
                it = urbs_.erase(it);
            } else {
                ++it;
            }
        }
        fdDevice_.erase(fd);
    }
    std::string DeviceOf(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = fdDevice_.find(fd);
        return it == fdDevice_.end() ? std::string("?") : it->second;
    }
    // Starts tracking an URB under its address, the same pointer a later reap hands back. With two
    // URBs unreaped the count and the peak are both 2; after one reap and one more submit the
    // count is 2 again and the peak stays 2.
    void Submitted(int fd, usbdevfs_urb* urb, std::vector<uint8_t> fixed) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Looked up here and not through DeviceOf, which would lock the same non-recursive mutex
        // again and deadlock.
        auto it = fdDevice_.find(fd);
        const std::string device = it == fdDevice_.end() ? std::string("?") : it->second;
        urbs_[urb] = {fd, device, urb->endpoint, std::move(fixed)};
        int& n = ++inFlight_[{device, urb->endpoint}];
        int& peak = peak_[{device, urb->endpoint}];
        if (n > peak)
            peak = n;
    }
    // Takes back the in-flight count that Submitted made before the bus gave its answer. An URB
    // that is not tracked is ignored.
    void Refused(usbdevfs_urb* urb) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = urbs_.find(urb);
        if (it == urbs_.end())
            return;
        int& n = inFlight_[{it->second.device, it->second.endpoint}];
        int& peak = peak_[{it->second.device, it->second.endpoint}];
        // A refused submit never was in flight.
        if (n == peak && it->second.raisedPeak)
            --peak;
        --n;
        urbs_.erase(it);
    }
    // Ends tracking of a completed URB and, where Ioctl prepared descriptor bytes for it, puts
    // them into the buffer before the library looks at the result.
    void Reaped(usbdevfs_urb* urb) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = urbs_.find(urb);
        if (it == urbs_.end())
            return;
        --inFlight_[{it->second.device, it->second.endpoint}];
        const auto& fixed = it->second.fixed;
        // A control buffer begins with the 8-byte setup packet, so the length test also keeps the
        // subtraction below from going negative. Failed or discarded URBs keep their result
        // untouched.
        if (!fixed.empty() && urb->status == 0 && urb->buffer_length >= 8) {
            auto* data = static_cast<uint8_t*>(urb->buffer);
            const size_t room = size_t(urb->buffer_length - 8);
            // The requested length is the little-endian word in setup bytes 6 and 7. With 32
            // prepared bytes, a buffer of 17 and a request for 9, the room is 9 and 9 bytes are
            // copied.
            const size_t wLength = size_t(data[6] | (data[7] << 8));
            const size_t n = std::min({fixed.size(), room, wLength});
            std::memcpy(data + 8, fixed.data(), n);
            // usbfs counts only the data stage here, without the setup packet.
            urb->actual_length = int(n);
        }
        urbs_.erase(it);
    }
    // Gives one line per device and endpoint that ever had a submit, such as "peak 1-1 81 4" for
    // four URBs at once on endpoint 0x81. An endpoint never used has no line, which PeakInFlight
    // reports as -1.
    std::string PeakText() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        char buf[64];
        for (const auto& [key, peak] : peak_) {
            std::snprintf(buf, sizeof(buf), " %02x %d\n", key.second & 0xff, peak);
            out += "peak " + key.first + buf;
        }
        return out;
    }

private:
    struct Urb {
        int fd;
        std::string device;
        unsigned endpoint;
        std::vector<uint8_t> fixed;
        bool raisedPeak = false;
    };
    // Guards the four maps below. Each public method takes it for its whole run, so none of them
    // may call another while holding it.
    std::mutex mutex_;
    std::map<int, std::string> fdDevice_;
    // An address stays here from submit until it is refused, reaped or dropped by a close. After
    // that the library may free the URB or submit it again.
    std::map<usbdevfs_urb*, Urb> urbs_;
    std::map<std::pair<std::string, unsigned>, int> inFlight_;
    std::map<std::pair<std::string, unsigned>, int> peak_;
};

// Keeps a recorded text on one log line: a newline becomes a backslash and an n, and a backslash
// is doubled so that the two cases stay distinct.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

// Owns the simulated bus and stands between it and the library. Node open, close, dup and ioctl
// pass through the static functions, which tell the tracker and then forward to the bus's own
// table; the other table entries reach the bus directly. Without a usable scenario no bus is made
// and the library's platform is left alone.
class SimHost {
public:
    SimHost();
    ~SimHost();

    // The wrapped table's entry points.
    static int Open(const char* path, int flags);
    static int Close(int fd);
    static int Dup(int fd);
    static int Ioctl(int fd, unsigned long request, void* arg);

private:
    void ControlLoop();
    std::string Handle(const std::string& line);
    std::string LogText();
    const usbsimlib::ScenarioDevice* FindByNode(const std::string& path) const;

    // Filled by the constructor and not changed afterwards, so the entry points and the control
    // thread read it without a lock.
    usbsimlib::Scenario scenario_;
    std::unique_ptr<usbsim::Bus> bus_;
    // Belongs to the bus and is valid only as long as bus_ is.
    const USB_PLATFORM* inner_ = nullptr;
    // Platform_set receives the address of this copy, so it must stay in place until the
    // destructor sets the platform to null.
    USB_PLATFORM table_{};
    Tracker tracker_;
    std::mutex busMutex_;  // plug and unplug from the control thread
    std::map<std::string, bool> plugged_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::thread control_;
    std::string recordPath_;
};

// The table holds plain function pointers with no context argument, so the static entry points
// find their object here. They use it unchecked, which makes it a precondition that it is set
// before the table is installed.
SimHost* g_host = nullptr;

SimHost::SimHost() {
    const char* path = std::getenv("QXUSB_SIM_SCENARIO");
    if (!path || !*path)
        return;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!in || !usbsimlib::ParseScenario(text.str(), &scenario_, &error)) {
        std::fprintf(stderr, "simulated bus: cannot use scenario %s: %s\n", path,
                     in ? error.c_str() : "unreadable");
        return;
    }
    if (const char* record = std::getenv("QXUSB_SIM_RECORD"))
        recordPath_ = record;
    bus_ = std::make_unique<usbsim::Bus>();
    for (const auto& d : scenario_.devices) {
        if (!d.present)
            continue;
        bus_->AddDevice(d.plan);
        plugged_[d.plan.name] = true;
        for (const auto& [ep, script] : d.endpoints)
            bus_->SetEndpoint(d.plan.name, ep, script);
    }
    inner_ = bus_->platform();
    // Copied whole first, so that only the four entries replaced below differ from the bus's
    // table.
    table_ = *inner_;
    table_.nodeOpen = &SimHost::Open;
    table_.nodeClose = &SimHost::Close;
    table_.nodeDup = &SimHost::Dup;
    table_.nodeIoctl = &SimHost::Ioctl;
    g_host = this;
    Platform_set(&table_);

    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "qxusb-sim-" + std::to_string(::getpid());
    // The name starts at the second byte. The leading zero left by the initialiser puts it in the
    // abstract namespace, where no file is created and the address length, not a terminator, marks
    // the end of the name.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 4) != 0) {
        // The bus is already installed at this point, so the process still runs on simulated
        // devices and merely cannot be steered from outside.
        std::fprintf(stderr, "simulated bus: control socket %s unavailable\n", name.c_str());
        if (listenFd_ >= 0)
            ::close(listenFd_);
        listenFd_ = -1;
        return;
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    control_ = std::thread([this] { ControlLoop(); });
}

// Stops the control thread first, because its commands use the bus. The log is written next, while
// the bus still exists, and only then are the platform, the host pointer and the bus taken down.
SimHost::~SimHost() {
    if (control_.joinable()) {
        uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof(one));
        control_.join();
    }
    if (listenFd_ >= 0)
        ::close(listenFd_);
    if (stopFd_ >= 0)
        ::close(stopFd_);
    if (!bus_)
        return;
    if (!recordPath_.empty()) {
        std::ofstream out(recordPath_, std::ios::trunc);
        out << LogText();
    }
    Platform_set(nullptr);
    g_host = nullptr;
    bus_.reset();
}

// Finds the scenario entry whose node path equals the given one, or null, as for a root hub the
// scenario does not list. The pointer stays valid because the device list does not change.
const usbsimlib::ScenarioDevice* SimHost::FindByNode(const std::string& path) const {
    for (const auto& d : scenario_.devices)
        if (bus_->NodePath(d.plan.name) == path)
            return &d;
    return nullptr;
}

int SimHost::Open(const char* path, int flags) {
    const int fd = g_host->inner_->nodeOpen(path, flags);
    if (fd >= 0) {
        auto* d = g_host->FindByNode(path);
        // A node outside the scenario is tracked under its path, so its URBs still get a peak
        // line.
        g_host->tracker_.Opened(fd, d ? d->plan.name : std::string(path));
    }
    return fd;
}

int SimHost::Close(int fd) {
    // Forgotten before the real close: once the number is free, another thread could open a node
    // under it, and a late Closed would erase that new entry.
    g_host->tracker_.Closed(fd);
    return g_host->inner_->nodeClose(fd);
}

int SimHost::Dup(int fd) {
    const int copy = g_host->inner_->nodeDup(fd);
    // The argument is evaluated before Opened runs, so DeviceOf has released the tracker's mutex
    // by the time Opened takes it.
    if (copy >= 0)
        g_host->tracker_.Opened(copy, g_host->tracker_.DeviceOf(fd));
    return copy;
}

int SimHost::Ioctl(int fd, unsigned long request, void* arg) {
    if (request == USBDEVFS_SUBMITURB) {
        auto* urb = static_cast<usbdevfs_urb*>(arg);
        std::vector<uint8_t> fixed;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= 8 && urb->buffer) {
            const auto* setup = static_cast<const uint8_t*>(urb->buffer);
            // Matches a standard GET_DESCRIPTOR read from the device. The descriptor type is in
            // setup byte 3 and its index in byte 2, so 80 06 01 03 asks for string 1. Type 1, the
            // device descriptor, is left to the bus.
            if (setup[0] == 0x80 && setup[1] == 6 && (setup[3] == 2 || setup[3] == 3)) {
                const std::string device = g_host->tracker_.DeviceOf(fd);
                for (const auto& d : g_host->scenario_.devices)
                    if (d.plan.name == device)
                        fixed = usbsimlib::DescriptorFor(d.plan, setup[3], setup[2]);
            }
        }
        // Counted before the bus sees it: a URB that completes at once may be
        // reaped and freed by the library before the submit call returns.
        g_host->tracker_.Submitted(fd, urb, std::move(fixed));
        const int r = g_host->inner_->nodeIoctl(fd, request, arg);
        if (r != 0)
            g_host->tracker_.Refused(urb);
        return r;
    }
    const int r = g_host->inner_->nodeIoctl(fd, request, arg);
    // For both reap requests the argument points to where the URB's address is stored, and it is
    // filled only on success. The bytes are patched here, before the library sees the URB.
    if (r == 0 && (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) && arg) {
        g_host->tracker_.Reaped(*static_cast<usbdevfs_urb**>(arg));
    }
    return r;
}

std::string SimHost::LogText() {
    std::string out;
    for (const auto& line : bus_->IoctlLog())
        out += "ioctl " + line + "\n";
    out += tracker_.PeakText();
    out += "bind " + Escape(bus_->BindText()) + "\n";
    out += "probe " + Escape(bus_->ProbeText()) + "\n";
    return out;
}

// Runs one command and returns the whole reply. Plug and unplug without a name go through all
// scenario devices, and the reply is an error when none of them changed.
std::string SimHost::Handle(const std::string& line) {
    std::istringstream words(line);
    std::string command, name;
    words >> command >> name;
    if (command == "log")
        return LogText() + "end\n";
    if (command == "plug" || command == "unplug") {
        std::lock_guard<std::mutex> lock(busMutex_);
        int done = 0;
        for (const auto& d : scenario_.devices) {
            if (!name.empty() && d.plan.name != name)
                continue;
            // A device that was absent at start has no entry yet; the lookup creates one that
            // reads false, so it can be plugged.
            if (command == "plug" && !plugged_[d.plan.name]) {
                bus_->Plug(d.plan);
                for (const auto& [ep, script] : d.endpoints)
                    bus_->SetEndpoint(d.plan.name, ep, script);
                plugged_[d.plan.name] = true;
                ++done;
            } else if (command == "unplug" && plugged_[d.plan.name]) {
                bus_->Unplug(d.plan.name);
                ++done;
            }
        }
        return done ? "ok\n" : "error nothing to " + command + "\n";
    }
    return "error unknown command\n";
}

// Serves one connection at a time on a single thread, so commands run one after another. Closing
// the connection after the reply gives SimCommand the end of file its read loop waits for.
void SimHost::ControlLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listening socket, so a stop request wins over a waiting client.
        if (fds[1].revents)
            return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Only this user (or root) may drive the bus.
        ucred cred{};
        socklen_t credLen = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 ||
            (cred.uid != 0 && cred.uid != ::getuid())) {
            ::close(fd);
            continue;
        }
        // A silent client would otherwise block this thread for good, and with it the destructor
        // that joins it. The limit applies to each read or write, not to the whole exchange.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        std::string line;
        char c;
        // Reading ends at a newline, at 256 characters, at end of file or at the time-out, and
        // whatever has arrived by then is taken as the command.
        while (line.size() < 256 && ::read(fd, &c, 1) == 1 && c != '\n')
            line += c;
        const std::string reply = Handle(line);
        size_t sent = 0;
        while (sent < reply.size()) {
            // A stream socket may accept only part of a long log, so the rest is sent from where
            // the last write ended.
            const ssize_t n = ::write(fd, reply.data() + sent, reply.size() - sent);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        ::close(fd);
    }
}

// Built when the library is loaded, before the host can initialise it.
SimHost g_simHost;

}  // namespace
