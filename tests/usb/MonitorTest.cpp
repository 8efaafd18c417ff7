// The device event monitor on the simulated bus: enumeration at init, the
// kernel events of plug and unplug, private device nodes and addresses that
// two sysfs paths share.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>

#include "UsbTestSupport.h"
#include "devicemanager_linux.h"
#include "Wait.h"

namespace usbtest {
namespace {

// Polls about every 10 ms and counts only the time slept, so a slow predicate stretches the real
// wait beyond timeoutMs. The check after the loop gives the condition one last chance after the
// final sleep, and is the only check when the timeout is zero. The predicate runs many times, so
// it must be cheap and free of side effects.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = testsupport::kWaitLimitMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The text is copied inside the callback, so nothing of the DEVICE is used after
// Devicemanager_with returns. If the callback is not run, the result is an empty string, just as
// for a device whose product is empty.
std::string ProductOf(uint32_t address) {
    std::string out;
    Devicemanager_with(address, [&](DEVICE* d) { out = d->product; });
    return out;
}

// Devices go onto the bus before the library starts, so that init finds
// them by enumeration.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = std::make_unique<usbsim::Bus>();
        bus_->SetTimings(usbsim::kShortTimings);
        // The simulated platform must be in place before Init, because enumeration then finds the
        // devices on this bus.
        Platform_set(bus_->platform());
    }
    // A failed ASSERT leaves only this helper, not the calling test. inited_ then stays false, so
    // TearDown does not release a library that never started.
    void Init() {
        ASSERT_EQ(QxuscInit(4, HostRecorder::OnLog, HostRecorder::OnMsg, &host_),
                  QXUsbStubCtrl::RESULT_OK);
        inited_ = true;
    }
    // The order matters: the library is released while the simulated platform is still installed,
    // then the platform is unset, and only then is the bus behind it destroyed.
    void TearDown() override {
        if (inited_)
            QxuscRelease();
        Platform_set(nullptr);
        bus_.reset();
    }
    // Reads the address as an integer at offset 165 and the state from the byte right after it, at
    // 169. Repeated announcements are kept, in message order, so the size checks in the tests also
    // catch a device announced twice.
    std::vector<uint32_t> Announced() {
        std::vector<uint32_t> out;
        for (const Recorded& r : host_.Messages()) {
            if (r.type == MSG_DEVICE_INFO && r.bytes[169] == DEVICE_STATE_FREE)
                out.push_back(static_cast<uint32_t>(r.Int(165)));
        }
        return out;
    }
    bool LogContains(const std::string& part) {
        for (const std::string& l : host_.Logs()) {
            if (l.find(part) != std::string::npos)
                return true;
        }
        return false;
    }
    // Returns the plan by value, so a test can change its speed, product or node before adding it
    // to the bus. The name also decides the address the library uses: "1-1.3" becomes 113.
    static usbsim::DevicePlan Mouse(const std::string& name, const std::string& parent,
                                    int devnum) {
        usbsim::DevicePlan s;
        s.name = name;
        s.parent = parent;
        s.devnum = devnum;
        s.descriptors = Fixture("hid_mouse.hex");
        s.product = "Sim Mouse";
        // The underscore is deliberate: the init test expects the library to report this vendor as
        // "Sim Maker", with a space.
        s.manufacturer = "Sim_Maker";
        s.drivers = {"usbhid"};
        return s;
    }
    static usbsim::DevicePlan Hub(const std::string& name, const std::string& parent, int devnum) {
        usbsim::DevicePlan s;
        s.name = name;
        s.parent = parent;
        s.devnum = devnum;
        s.descriptors = Fixture("hub.hex");
        s.product = "Sim Hub";
        s.drivers = {"hub"};
        s.numPorts = 4;
        return s;
    }

    // Init hands its address to the library as callback context, so it has to outlive the release
    // in TearDown. It does, as members are destroyed only after TearDown.
    HostRecorder host_;
    std::unique_ptr<usbsim::Bus> bus_;
    bool inited_ = false;
};

TEST_F(MonitorTest, InitAnnouncesDevicesButNotRootHubOrHub) {
    bus_->AddDevice(Hub("1-1", "usb1", 2));
    auto low = Mouse("1-1.3", "1-1", 3);
    low.speed = "1.5";
    // With no product text the library falls back to the product id, which is checked below as
    // "0x" and four hex digits.
    low.product.clear();
    bus_->AddDevice(low);
    auto super = Mouse("1-4", "usb1", 4);
    super.speed = "5000";
    bus_->AddDevice(super);
    Init();

    std::vector<uint32_t> announced = Announced();
    // Sorted because the order in which enumeration announces devices is not under test.
    std::sort(announced.begin(), announced.end());
    // An address is the digits of the sysfs name run together: "1-4" gives 14 and "1-1.3" gives
    // 113.
    EXPECT_EQ(announced, (std::vector<uint32_t>{14, 113}));
    EXPECT_TRUE(Devicemanager_alreadyHasDevice(11)) << "the hub is held, not announced";
    EXPECT_FALSE(Devicemanager_alreadyHasDevice(1)) << "usb1 has no parent hub";
    EXPECT_EQ(getParentHubPort(113), 3);
    EXPECT_EQ(getParentHubPort(14), 4);
    EXPECT_EQ(Devicemanager_getParentHubAddress(113), 11u);
    EXPECT_EQ(getSpeed(113), 0);
    EXPECT_EQ(getSpeed(14), 3);
    char pidText[8];
    // The product id is stored low byte first at offsets 10 and 11 of the device descriptor, so
    // byte 11 is printed first. Bytes 0x34, 0x12 would give "1234".
    std::snprintf(pidText, sizeof(pidText), "%02x%02x", low.descriptors[11], low.descriptors[10]);
    EXPECT_EQ(ProductOf(113), std::string("0x") + pidText);
    EXPECT_EQ(ProductOf(14), "Sim Mouse");
    std::string vendor;
    Devicemanager_with(14, [&](DEVICE* d) { vendor = d->vendor; });
    EXPECT_EQ(vendor, "Sim Maker");
    // A second enumeration adds nothing twice.
    host_.Clear();
    EXPECT_EQ(QxuscDeviceChanged(), QXUsbStubCtrl::RESULT_OK);
    EXPECT_TRUE(Announced().empty());
}

TEST_F(MonitorTest, KernelEventsAddAndRemoveDevices) {
    bus_->AddDevice(Hub("1-1", "usb1", 2));
    Init();
    host_.Clear();
    std::string hubPath = bus_->KernelPath("1-1");
    // Other actions, interfaces and malformed texts are not device events.
    const std::string ignored[] = {
        std::string("bind@") + hubPath + std::string("\0ACTION=bind", 12),
        std::string("change@") + hubPath,
        "add@" + hubPath + "/1-1:1.0",
        "add@",
        "remove@relative/1-1",
        "add@" + hubPath + "/../1-9",
    };
    // The embedded NUL in the first text needs the explicit length 12 (one NUL and eleven
    // characters); without it the string would end before ACTION.
    for (const std::string& dg : ignored)
        ASSERT_TRUE(bus_->SendUevent(dg));

    // This event is sent behind the ignored ones. When 112 shows up as the sole announcement, the
    // earlier texts have been passed over without adding a device.
    bus_->Plug(Mouse("1-1.2", "1-1", 3));
    ASSERT_TRUE(WaitFor([&] { return Announced().size() == 1; }));
    EXPECT_EQ(Announced()[0], 112u);

    // The device is bound first so that unplugging has to end the binding too: the host must get
    // the unbind acknowledgement before the device info.
    ASSERT_EQ(QxuscAttach(112), QXUsbStubCtrl::RESULT_OK);
    ASSERT_TRUE(WaitFor([&] { return Devicemanager_isBound(112); }));
    host_.Clear();
    bus_->Unplug("1-1.2");
    ASSERT_TRUE(WaitFor([&] { return !Devicemanager_alreadyHasDevice(112); }));
    // Waited for separately, because the device's disappearance from the manager does not show
    // that both messages have reached the host.
    ASSERT_TRUE(WaitFor([&] { return host_.Messages().size() >= 2; }));
    std::vector<std::string> t = host_.Transcript();
    ASSERT_GE(t.size(), 2u);
    // rfind with position 0 is a prefix test, so whatever follows the address in the transcript
    // line is left open.
    EXPECT_EQ(t[0].rfind("UNBIND_ACK 112", 0), 0u) << t[0];
    EXPECT_EQ(t.back(), "DEVICE_INFO 112 state=0");
}

TEST_F(MonitorTest, MissingNodeIsMadePrivateAndRemovedWithTheDevice) {
    bus_->AddDevice(Hub("1-1", "usb1", 2));
    auto mouse = Mouse("1-1.4", "1-1", 5);
    mouse.withNode = false;
    bus_->AddDevice(mouse);
    Init();
    ASSERT_TRUE(Devicemanager_alreadyHasDevice(114));
    // The node name holds the bus and device numbers padded to three digits: bus 1 and devnum 5
    // give 001_005.
    std::string node = bus_->root() + "/run/QXUsb/bus_usb_001_005";
    struct stat st;
    // lstat does not follow links, so the mode checked is that of the node itself.
    ASSERT_EQ(lstat(node.c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(lstat((bus_->root() + "/run/QXUsb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    bool logged = false;
    // Linux numbers USB device nodes with major 189 and minor (bus - 1) * 128 + (devnum - 1). Bus
    // 1, device 5 gives minor 4.
    for (const std::string& l : bus_->IoctlLog())
        logged = logged || l == "MKNOD " + node + " 189:4 600";
    EXPECT_TRUE(logged);

    bus_->Unplug("1-1.4");
    ASSERT_TRUE(WaitFor([&] { return !Devicemanager_alreadyHasDevice(114); }));
    // The node gets its own wait, since the device may leave the manager before its file is
    // unlinked.
    EXPECT_TRUE(WaitFor([&] { return lstat(node.c_str(), &st) != 0; }));
}

TEST_F(MonitorTest, WhatStandsAtTheNodeNameIsNotUsed) {
    for (bool symlink : {false, true}) {
        SCOPED_TRACE(symlink ? "symbolic link" : "regular file");
        // The framework has already run SetUp, so each round takes down what stands and builds a
        // new bus. The second round thereby also releases the library started in the first.
        TearDown();
        host_.Clear();
        SetUp();
        bus_->AddDevice(Hub("1-1", "usb1", 2));
        auto mouse = Mouse("1-1.4", "1-1", 5);
        mouse.withNode = false;
        bus_->AddDevice(mouse);
        std::string dir = bus_->root() + "/run/QXUsb";
        // The directory is made ahead of Init, so that something can already occupy the node's
        // name when the library wants to create it.
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        std::string node = dir + "/bus_usb_001_005";
        std::string target = bus_->root() + "/target";
        { std::ofstream(target) << "keep"; }
        if (symlink)
            ASSERT_EQ(::symlink(target.c_str(), node.c_str()), 0);
        else
            std::ofstream(node) << "keep";
        Init();
        EXPECT_FALSE(Devicemanager_alreadyHasDevice(114));
        EXPECT_TRUE(LogContains(node));
        struct stat st;
        EXPECT_EQ(lstat(node.c_str(), &st), 0) << "left alone";
        // The entry must keep its kind: a link is still a link and a file is still not one, so it
        // was not replaced.
        EXPECT_EQ(symlink, S_ISLNK(st.st_mode));
    }
}

// "1-14" and "1-1.4" both run together to 114. The first path to claim the address keeps it, and
// the later one is refused with a log line.
TEST_F(MonitorTest, SharedAddressIsRefusedAndRemovalNeedsTheSamePath) {
    bus_->AddDevice(Hub("1-1", "usb1", 2));
    bus_->AddDevice(Mouse("1-14", "usb1", 3));
    Init();
    ASSERT_TRUE(Devicemanager_alreadyHasDevice(114));
    std::string first = bus_->SysPath("1-14");
    bus_->Plug(Mouse("1-1.4", "1-1", 4));
    std::string second = bus_->SysPath("1-1.4");
    // Waiting for a log line that names both paths shows that the second plug was handled; without
    // it the checks below could pass before the event was read.
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string& l : host_.Logs()) {
            if (l.find(second) != std::string::npos && l.find(first) != std::string::npos)
                return true;
        }
        return false;
    }));
    char held[255] = {0};
    getDevPath(114, held);
    EXPECT_EQ(std::string(held), first);
    // Unplugging the refused one leaves the first in place.
    bus_->Unplug("1-1.4");
    bus_->Plug(Mouse("1-5", "usb1", 6));  // a marker event behind it
    // Once 15 is present, the removal sent before it has been dealt with, so finding 114 still
    // held is not just a matter of being early.
    ASSERT_TRUE(WaitFor([&] { return Devicemanager_alreadyHasDevice(15); }));
    EXPECT_TRUE(Devicemanager_alreadyHasDevice(114));
    bus_->Unplug("1-14");
    EXPECT_TRUE(WaitFor([&] { return !Devicemanager_alreadyHasDevice(114); }));
}

TEST_F(MonitorTest, NodesMadeForHubsAreGoneAfterRelease) {
    auto hub = Hub("1-1", "usb1", 2);
    hub.withNode = false;
    bus_->AddDevice(hub);
    bus_->AddDevice(Mouse("1-1.2", "1-1", 3));
    Init();
    ASSERT_TRUE(Devicemanager_alreadyHasDevice(112));
    std::string node = bus_->root() + "/run/QXUsb/bus_usb_001_002";
    struct stat st;
    EXPECT_EQ(lstat(node.c_str(), &st), 0);
    QxuscRelease();
    // Keeps TearDown from releasing the library a second time.
    inited_ = false;
    EXPECT_NE(lstat(node.c_str(), &st), 0);
}

// The pure parts: event texts and the address and port rules.
TEST(MonitorParser, KernelEventTexts) {
    // The length 34 in the first case is 23 characters of action and path, the NUL, and the ten
    // characters of "ACTION=add". The path ends at a NUL, a newline or the end of the data.
    struct Case {
        std::string datagram;
        bool device;
        bool add;
        const char* path;
    } cases[] = {
        {std::string("add@/devices/x/usb1/1-1\0ACTION=add", 34), true, true, "/devices/x/usb1/1-1"},
        {"remove@/devices/x/usb1/1-1.4", true, false, "/devices/x/usb1/1-1.4"},
        {"add@/devices/x/usb1/1-1\nmore", true, true, "/devices/x/usb1/1-1"},
        {"add@/devices/x/usb1", true, true, "/devices/x/usb1"},
        {"add@/devices/x/usb1/1-1:1.0", false, false, ""},
        {"bind@/devices/x/usb1/1-1", false, false, ""},
        {"change@/devices/x/usb1/1-1", false, false, ""},
        {"add@", false, false, ""},
        {"add", false, false, ""},
        {"add@/devices/x/.hidden", false, false, ""},
        {"add@/" + std::string(300, 'a') + "/1-1", false, false, ""},
    };
    for (const Case& c : cases) {
        UEVENT_INFO info;
        // Filled with non-zero bytes for each case, so a path left without its terminator or an
        // add flag left unset does not pass by luck.
        std::memset(&info, 0x7f, sizeof(info));
        // Copied so that a read past the length would be caught by ASan.
        std::vector<char> data(c.datagram.begin(), c.datagram.end());
        EXPECT_EQ(Eventmanager_parseKernelEvent(data.data(), data.size(), &info), c.device)
            << c.datagram;
        if (c.device) {
            EXPECT_EQ(info.add, c.add);
            EXPECT_STREQ(info.devPath, c.path);
        }
    }
    EXPECT_EQ(Eventmanager_calcAddress("/sys/bus/usb/devices/1-1.4"), 114u);
    EXPECT_EQ(Eventmanager_calcAddress("2-3"), 23u);
    // The port is the last number of the name: after the dot in "1-1.3", after the dash in "1-4".
    EXPECT_EQ(Eventmanager_portFromPath("/x/1-1.3"), 3);
    EXPECT_EQ(Eventmanager_portFromPath("/x/1-4"), 4);
    EXPECT_EQ(Eventmanager_speedFromText("1.5"), 0);
    EXPECT_EQ(Eventmanager_speedFromText("12"), 1);
    EXPECT_EQ(Eventmanager_speedFromText("480"), 2);
    EXPECT_EQ(Eventmanager_speedFromText("5000"), 3);
}

TEST(MonitorParser, UeventValues) {
    std::string longValue(200, 'v');
    std::string text =
        "MAJOR=189\nPRODUCT=46d/c52b/1201\nXTYPE=1\nTYPE=9/0/1\nLONG=" + longValue + "\nLAST=end";
    // Keys must match whole names. TYPE must not pick up the XTYPE line before it, and AJOR must
    // not match inside MAJOR.
    struct Case {
        const char* key;
        const char* value;  // null: absent
    } cases[] = {{"MAJOR", "189"}, {"PRODUCT", "46d/c52b/1201"}, {"TYPE", "9/0/1"},
                 {"LAST", "end"},  {"DEVNAME", nullptr},         {"AJOR", nullptr}};
    for (const Case& c : cases) {
        char* v = getUeventValue(text.c_str(), c.key);
        if (c.value)
            EXPECT_STREQ(v, c.value) << c.key;
        else
            EXPECT_EQ(v, nullptr) << c.key;
        // The value is heap memory owned by the caller. Freeing the null result of an absent key
        // does nothing.
        std::free(v);
    }
    char* v = getUeventValue(text.c_str(), "LONG");
    // Values are cut to 127 characters, so the 200 given here come back shortened rather than
    // refused.
    EXPECT_EQ(std::string(v), longValue.substr(0, 127));
    std::free(v);
}

// Container ids come from the BOS descriptor: a hub of USB 2.01 or later
// gives its own, every device gives the one its parent hub reports; other
// devices and older hubs keep zeros.
TEST_F(MonitorTest, ContainerIdsOfHubsAndOfTheirChildren) {
    const std::array<uint8_t, 16> x = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Differs from x in its first and last bytes, so mixed-up ids or a copy cut short would show
    // in the comparison.
    const std::array<uint8_t, 16> y = {0xa5, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0x77};
    const std::array<uint8_t, 16> none{};
    auto usb3Hub = Hub("1-1", "usb1", 2);
    usb3Hub.descriptors = Fixture("usb3_hub_highspeed.hex");  // bcdUSB 2.10
    usb3Hub.hasContainerId = true;
    usb3Hub.containerId = x;
    auto oldHub = Hub("1-2", "usb1", 3);  // bcdUSB 2.00: never asked for its own
    oldHub.hasContainerId = true;
    oldHub.containerId = y;
    auto plainHub = Hub("1-3", "usb1", 4);
    plainHub.descriptors = Fixture("usb3_hub_highspeed.hex");
    auto device = Mouse("1-4", "usb1", 5);  // not a hub, though it has one
    // Byte 2 is the low byte of bcdUSB, set to the .10 that the newer hubs carry.
    device.descriptors[2] = 0x10;
    device.hasContainerId = true;
    device.containerId = y;
    for (const auto& plan : {usb3Hub, oldHub, plainHub, device, Mouse("1-1.2", "1-1", 6),
                             Mouse("1-2.1", "1-2", 7), Mouse("1-3.1", "1-3", 8)})
        bus_->AddDevice(plan);
    Init();
    // Row 12 and its child 121 differ on purpose: the old hub shows no id of its own, yet its
    // child still gets y as the parent id. Hub 13 reports no id, so both it and 131 stay at zeros.
    struct Case {
        uint32_t address;
        std::array<uint8_t, 16> own;
        std::array<uint8_t, 16> parent;
    } cases[] = {
        {11, x, none},    {112, none, x},    {12, none, none}, {121, none, y},
        {13, none, none}, {131, none, none}, {14, none, none},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 16> own{}, parent{};
        // Starts at -1, which fails the final check unless the callback has replaced it.
        int prefixes = -1;
        ASSERT_TRUE(Devicemanager_with(c.address, [&](DEVICE* d) {
            std::memcpy(own.data(), d->containerID, 16);
            std::memcpy(parent.data(), d->parentHubContainerID, 16);
            prefixes = d->containerIDPrefix + d->parentHubContainerIDPrefix;
        })) << c.address;
        EXPECT_EQ(own, c.own) << c.address;
        EXPECT_EQ(parent, c.parent) << c.address;
        EXPECT_EQ(prefixes, 0) << c.address;
    }
}

}  // namespace
}  // namespace usbtest
