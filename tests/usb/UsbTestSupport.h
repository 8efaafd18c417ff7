/*
 * Runs the library against a simulated USB bus and keeps a copy of each message and log line it
 * hands to the host. SetUp installs the bus as the platform and starts the library with host_ as
 * the callback parameter; TearDown stops the library before the bus goes away. Plug puts a device
 * on the bus and then drives the device manager directly, while the test reads the results from
 * HostRecorder. The callbacks may run on other threads than the test, so one mutex guards both
 * recorded lists.
 */
#pragma once
// A test fixture that runs the library's objects on the simulated bus and
// records everything the host would receive.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QXUsbStubCtrl.h"
#include "UsbSim.h"
#include "devicemanager.h"
#include "eventmanager_linux.h"
#include "globals.h"
#include "usb_platform.h"
#include "usbmsg.h"
#include "Wait.h"

namespace usbtest {

inline int TaskCount() {
    // A sanitizer runtime starts a helper thread with the first thread of
    // the process; start one first so that counts compare like with like.
    static bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    while (struct dirent* e = readdir(dir)) {
        // Skips "." and ".."; the remaining entries are one per thread of this process.
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(dir);
    return n;
}

// Owns a full copy of one message, header included, so offsets count from the start of the header
// and the payload begins at 33.
struct Recorded {
    uint8_t type;
    uint32_t address;
    std::vector<uint8_t> bytes;
    std::thread::id thread;  // the thread the library called back on
    int32_t Int(size_t offset) const {
        int32_t v;
        // Fields sit at unaligned offsets such as 5 and 165, so the value is copied out and not
        // read through a cast pointer. The caller must make sure that offset + 4 bytes exist.
        std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }
    // Reads up to the first zero byte, so the payload must contain one.
    std::string Text() const {
        return std::string(reinterpret_cast<const char*>(bytes.data() + 33));
    }
};

// Records the host callbacks; safe for concurrent calls.
class HostRecorder {
public:
    static void OnLog(const char* text, void* param) {
        auto* self = static_cast<HostRecorder*>(param);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->logs_.push_back(text);
    }
    static void OnMsg(MSG_HEADER* msg, void* param) {
        auto* self = static_cast<HostRecorder*>(param);
        Recorded r;
        r.type = msg->type;
        r.address = msg->address;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(msg);
        // Copies header and payload before taking the lock, so the record does not depend on msg
        // after the return and the lock is held only for the append.
        r.bytes.assign(p, p + sizeof(MSG_HEADER) + msg->size);
        r.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->msgs_.push_back(std::move(r));
        self->cv_.notify_all();
    }
    // Returns a snapshot, so a caller can walk it without the lock while new messages arrive.
    std::vector<Recorded> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return msgs_;
    }
    std::vector<std::string> Logs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return logs_;
    }
    bool HasLog(const std::string& text) {
        for (const std::string& l : Logs()) {
            if (l == text)
                return true;
        }
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        msgs_.clear();
        logs_.clear();
    }
    // Counts all messages since the start or the last Clear, not just new ones: with 2 already
    // recorded, waiting for 3 needs one more. Returns false on timeout.
    bool WaitForCount(size_t n, int timeoutMs = testsupport::kWaitLimitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return msgs_.size() >= n; });
    }
    // One line per message: "<kind> <address> <detail>".
    std::vector<std::string> Transcript() {
        std::vector<std::string> out;
        for (const Recorded& r : Messages()) {
            switch (r.type) {
                case MSG_DEVICE_INFO:
                    // This kind takes its address from the payload at offset 165, with the state
                    // byte right behind it at 169; the acknowledgements take theirs from the
                    // header.
                    out.push_back("DEVICE_INFO " + std::to_string(r.Int(165)) +
                                  " state=" + std::to_string(r.bytes[169]));
                    break;
                case MSG_DEVICE_BIND_ACK:
                    out.push_back("BIND_ACK " + std::to_string(r.address) +
                                  " result=" + std::to_string(r.Int(33)));
                    break;
                case MSG_DEVICE_UNBIND_ACK:
                    out.push_back("UNBIND_ACK " + std::to_string(r.address) +
                                  " result=" + std::to_string(r.Int(33)));
                    break;
                case MSG_SERVER_MESSAGE:
                    out.push_back("SERVER_MESSAGE " + r.Text());
                    break;
                default:
                    out.push_back("TYPE " + std::to_string(r.type));
            }
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Recorded> msgs_;
    std::vector<std::string> logs_;
};

inline std::vector<uint8_t> Fixture(const std::string& name) {
    return usbsim::LoadHexFixture(usbsim::FixturePath(name));
}

// The library initialised on a fresh simulated bus.
class SimLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Counted before the bus and the library exist, so a test can compare against it later. A
        // derived fixture must change limit_, osRelease_ or timings_ before this method runs.
        tasksBefore_ = TaskCount();
        bus_ = std::make_unique<usbsim::Bus>(osRelease_);
        bus_->SetTimings(timings_);
        // The platform has to be in place before QxuscInit, so that the library starts on the
        // simulated bus.
        Platform_set(bus_->platform());
        ASSERT_EQ(QxuscInit(limit_, HostRecorder::OnLog, HostRecorder::OnMsg, &host_),
                  QXUsbStubCtrl::RESULT_OK);
    }
    void TearDown() override {
        // The release comes first, while bus and host_ are still alive; the platform pointer is
        // cleared next so that it never points to a destroyed bus.
        QxuscRelease();
        Platform_set(nullptr);
        bus_.reset();
    }

    // Adds a device to the bus and hands it to the device manager as the
    // event monitor will.
    uint32_t Plug(usbsim::DevicePlan plan, bool withHubNode = true) {
        bus_->AddDevice(plan);
        uint32_t address = Eventmanager_calcAddress(plan.name.c_str());
        // The device manager gets a buffer of fixed size with zeros behind the real descriptors,
        // which must not be longer than kDescriptorsSize.
        std::vector<uint8_t> descriptors(kDescriptorsSize, 0);
        std::memcpy(descriptors.data(), plan.descriptors.data(), plan.descriptors.size());
        // Turns the speed text into a code from 0 to 3; anything other than the three listed
        // texts, such as "5000", becomes 3.
        uint8_t speed = plan.speed == "1.5"   ? 0
                        : plan.speed == "12"  ? 1
                        : plan.speed == "480" ? 2
                                              : 3;
        // True when the parent's name starts with "usb": "usb1" gives hub address 0, while "1-1"
        // gives the address calculated from that name.
        bool rootPort = plan.parent.rfind("usb", 0) == 0;
        uint32_t hubAddress = rootPort ? 0 : Eventmanager_calcAddress(plan.parent.c_str());
        // The port is the number after the last dot or dash: "1-1.2" gives 2 and "1-1" gives 1.
        size_t sep = plan.name.find_last_of(".-");
        uint8_t port = static_cast<uint8_t>(std::atoi(plan.name.c_str() + sep + 1));
        std::string devPath = bus_->SysPath(plan.name);
        DEVICE* d = Devicemanager_takeDevice(
            address, devPath.c_str(),
            plan.manufacturer.empty() ? "0x0000" : plan.manufacturer.c_str(),
            plan.product.empty() ? "0x0000" : plan.product.c_str(), static_cast<char>(speed),
            reinterpret_cast<const char*>(descriptors.data()), plan.serial.c_str(), port,
            hubAddress, nullptr, 0, plan.hasContainerId ? plan.containerId.data() : nullptr, 0,
            plan.numPorts);
        DEVICE_EXTRAS extras;
        std::memset(&extras, 0, sizeof(extras));
        std::string node = bus_->NodePath(plan.name);
        extras.fd = Platform_get()->nodeOpen(node.c_str(), O_RDWR);
        // Stays -1 for a device on a root port, or when the test asks for no hub node.
        extras.hubFd = -1;
        if (!rootPort && withHubNode) {
            extras.hubFd = Platform_get()->nodeOpen(bus_->NodePath(plan.parent).c_str(), O_WRONLY);
        }
        std::snprintf(extras.devName, sizeof(extras.devName), "%s", node.c_str());
        // The extras carry the open descriptors, which Plug itself does not close. They are
        // attached first so that the device already has them when it is reported as connected.
        Devicemanager_setupDeviceExtras(d, &extras);
        Devicemanager_deviceConnected(d);
        return address;
    }

    static usbsim::DevicePlan Plan(const std::string& name, const std::string& parent, int devnum,
                                   const std::string& fixture,
                                   std::vector<std::string> drivers = {}) {
        usbsim::DevicePlan s;
        s.name = name;
        s.parent = parent;
        s.devnum = devnum;
        s.descriptors = Fixture(fixture);
        // Takes the fixture name up to its first dot, so "hub.hex" gives "Sim hub".
        s.product = "Sim " + fixture.substr(0, fixture.find('.'));
        s.manufacturer = "Sim Maker";
        s.drivers = std::move(drivers);
        // Byte 4 of a USB device descriptor is the device class, and 9 means hub. The fixture must
        // hold at least five bytes.
        if (s.descriptors[4] == 9)
            s.numPorts = 4;
        return s;
    }

    // The standard tree: a hub on root port 1, a composite device on its
    // port 2 and a mouse on its port 3.
    void PlugStandardTree() {
        // The hub goes in first because plugging a child opens the node of its parent on the bus.
        hub_ = Plug(Plan("1-1", "usb1", 2, "hub.hex", {"hub"}));
        composite_ =
            Plug(Plan("1-1.2", "1-1", 3, "storage_hid_composite.hex", {"usb-storage", "usbhid"}));
        auto mouse = Plan("1-1.3", "1-1", 4, "hid_mouse.hex", {"usbhid"});
        mouse.speed = "12";
        mouse_ = Plug(mouse);
    }

    int limit_ = 4;
    std::string osRelease_ = "6.1.0-sim";
    USBFS_TIMINGS timings_ = usbsim::kShortTimings;
    int tasksBefore_ = 0;
    // Its address is the callback parameter, so it has to outlive QxuscRelease; as a member it
    // does, since TearDown runs before destruction.
    HostRecorder host_;
    std::unique_ptr<usbsim::Bus> bus_;
    // Addresses returned by Plug; they stay 0 until PlugStandardTree runs.
    uint32_t hub_ = 0, composite_ = 0, mouse_ = 0;
};

}  // namespace usbtest
