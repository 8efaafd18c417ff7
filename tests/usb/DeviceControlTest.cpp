// Hub and port control on the simulated bus: port power with the power-port
// cache and USB 3 companions, port status, hub requests and port claims.
#include "UsbTestSupport.h"
#include "devicemanager_linux.h"

using namespace usbtest;

namespace {

// Turns one completion callback into something a test can wait on. Its address is passed as the
// context, so it has to live until the callback has run.
struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int result = 0;
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a callback that ran before the wait began, as well as spurious
        // wake-ups. False means the wait limit passed.
        return cv.wait_for(lock, testsupport::kWaitLimit, [&] { return done; });
    }
    static void Complete(int result, void* context) {
        Done* d = static_cast<Done*>(context);
        std::lock_guard<std::mutex> lock(d->mutex);
        d->result = result;
        d->done = true;
        // Notifying under the lock keeps the waiter from returning, and its Done on the stack from
        // going away, while cv is still being used.
        d->cv.notify_all();
    }
};

// Switches the port a device hangs on and blocks for the answer: 0 on success, otherwise a
// negative error number such as -19 (ENODEV).
int PowerPort(uint32_t address, bool on) {
    Done d;
    Devicemanager_powerPort(address, on ? 1 : 0, Done::Complete, &d);
    EXPECT_TRUE(d.Wait());
    return d.result;
}

class DeviceControlTest : public SimLibraryTest {};

TEST_F(DeviceControlTest, PortPowerOffDropsTheChildAndOnFindsThePortThroughTheCache) {
    PlugStandardTree();
    EXPECT_EQ(PowerPort(mouse_, false), 0);
    EXPECT_FALSE(bus_->Present("1-1.3"));
    EXPECT_FALSE(bus_->PortPowered("1-1", 3));
    // The monitor reports the removal; the test stands in for it.
    Devicemanager_deviceDisconnected(mouse_);
    // With the device forgotten, the power-on below has only the remembered port to go by.
    ASSERT_FALSE(Devicemanager_alreadyHasDevice(mouse_));

    EXPECT_EQ(PowerPort(mouse_, true), 0);
    EXPECT_TRUE(bus_->Present("1-1.3"));
    EXPECT_TRUE(bus_->PortPowered("1-1", 3));
    auto hubLog = bus_->IoctlLogFor("1-1");
    // The fields are request type, request, value, index, length and result. 23 01 0008 0003
    // clears the port power feature (8) on port 3, and 23 03 sets it.
    EXPECT_NE(std::find(hubLog.begin(), hubLog.end(), "CONTROL 23 01 0008 0003 0 -> 0"),
              hubLog.end());
    EXPECT_NE(std::find(hubLog.begin(), hubLog.end(), "CONTROL 23 03 0008 0003 0 -> 0"),
              hubLog.end());
}

TEST_F(DeviceControlTest, PortPowerWithoutAnyKnownPortIsNoDevice) {
    PlugStandardTree();
    EXPECT_EQ(PowerPort(4711, true), -19);
    EXPECT_TRUE(host_.HasLog("switchHubPortPower failed -19"));
}

TEST_F(DeviceControlTest, PortPowerReachesBothHalvesOfAUsb3Hub) {
    // The same container id on both hubs marks them as halves of one device; the mouse is plugged
    // only below the high-speed half.
    std::array<uint8_t, 16> containerId = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    auto ss = Plan("2-1", "usb2", 2, "usb3_hub_superspeed.hex", {"hub"});
    ss.busnum = 2;
    ss.speed = "5000";
    ss.hasContainerId = true;
    ss.containerId = containerId;
    auto hs = Plan("1-1", "usb1", 2, "usb3_hub_highspeed.hex", {"hub"});
    hs.hasContainerId = true;
    hs.containerId = containerId;
    Plug(ss);
    Plug(hs);
    auto mouse = Plan("1-1.3", "1-1", 4, "hid_mouse.hex", {"usbhid"});
    uint32_t address = Plug(mouse);
    bus_->ClearLog();
    EXPECT_EQ(PowerPort(address, false), 0);
    auto countPowerOff = [&](const std::string& hub) {
        int n = 0;
        for (const std::string& line : bus_->IoctlLogFor(hub)) {
            n += line == "CONTROL 23 01 0008 0003 0 -> 0";
        }
        return n;
    };
    EXPECT_EQ(countPowerOff("1-1"), 1);
    EXPECT_EQ(countPowerOff("2-1"), 1);
    EXPECT_FALSE(bus_->PortPowered("2-1", 3));
}

TEST_F(DeviceControlTest, PortPowerTimeOutsAndDataOfOwnSwitchAndPeerRequest) {
    std::array<uint8_t, 16> containerId = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    auto ss = Plan("2-1", "usb2", 2, "usb3_hub_superspeed.hex", {"hub"});
    ss.busnum = 2;
    ss.speed = "5000";
    ss.hasContainerId = true;
    ss.containerId = containerId;
    auto hs = Plan("1-1", "usb1", 2, "usb3_hub_highspeed.hex", {"hub"});
    hs.hasContainerId = true;
    hs.containerId = containerId;
    Plug(ss);
    const uint32_t hub = Plug(hs);
    const uint32_t address = Plug(Plan("1-1.3", "1-1", 4, "hid_mouse.hex", {"usbhid"}));
    // Picks port power requests by type 0x23 and feature 8. The request code is not checked, so
    // switching on would count as well as switching off.
    auto powerRequests = [&] {
        std::vector<usbsim::ControlRecord> found;
        for (const usbsim::ControlRecord& c : bus_->Controls())
            if (c.requestType == 0x23 && c.value == 8)
                found.push_back(c);
        return found;
    };
    // The library's own switch is expected with 2000 ms and no data; a peer's hub request with 500
    // ms and its two bytes passed on unchanged.
    struct Case {
        const char* what;
        bool peerRequest;
        unsigned timeoutMs;
        std::vector<uint8_t> data;
    } cases[] = {
        {"the library's own switch", false, 2000, {}},
        {"the peer's hub request with OUT data", true, 500, {0xAB, 0xCD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bus_->ClearLog();
        if (c.peerRequest) {
            Done d;
            char data[2] = {char(0xAB), char(0xCD)};
            // This call names the hub itself, with port 3 as the index, whereas PowerPort is given
            // the child and the hub has to be found from it.
            Devicemanager_hubRequest(hub, 0x23, 1, 8, 3, 2, data, nullptr, Done::Complete, &d);
            ASSERT_TRUE(d.Wait());
        } else {
            ASSERT_EQ(0, PowerPort(address, false));
        }
        // Both halves of the hub get the same request.
        const auto sent = powerRequests();
        ASSERT_EQ(2u, sent.size());
        for (const usbsim::ControlRecord& r : sent) {
            EXPECT_EQ(c.timeoutMs, r.timeoutMs) << r.device;
            EXPECT_EQ(c.data, r.outData) << r.device;
            EXPECT_EQ(3, r.index);
        }
    }
}

TEST_F(DeviceControlTest, PortStatus) {
    PlugStandardTree();
    auto orphan = Plan("1-4", "usb1", 9, "storage_hid_composite.hex", {"usb-storage", "usbhid"});
    uint32_t noHubNode = Plug(orphan);
    // The status holds bits of the USB port status word: 0x0001 connected, 0x0002 enabled, 0x0100
    // powered, 0x0400 high speed. 0x0503 has all four; 0x0103 lacks the speed bit, which means
    // full speed. Without a hub node the result is -19, yet the status is still filled in. A
    // result of 4 is the byte count of the hub's answer.
    struct Case {
        const char* what;
        uint32_t address;
        int result;
        uint16_t status;
    } cases[] = {
        {"high speed, no parent hub node", noHubNode, -19, 0x0503},
        {"absent device", 4711, -19, 0},
        {"full-speed mouse on the hub", mouse_, 4, 0x0103},
        {"high-speed device on the hub", composite_, 4, 0x0503},
    };
    for (const Case& c : cases) {
        Done d;
        // A start value that no case expects shows that the call writes the status even for an
        // absent device, where 0 is expected.
        uint16_t status = 0xffff;
        Devicemanager_getPortStatus(c.address, &status, Done::Complete, &d);
        ASSERT_TRUE(d.Wait()) << c.what;
        EXPECT_EQ(d.result, c.result) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
    }
}

TEST_F(DeviceControlTest, HubRequestsGoToTheHubsOwnNode) {
    PlugStandardTree();
    Done d;
    char rx[4] = {0};
    Devicemanager_hubRequest(hub_, 0xA3, 0, 0, 2, 4, nullptr, rx, Done::Complete, &d);
    ASSERT_TRUE(d.Wait());
    EXPECT_EQ(d.result, 4);
    // The port status arrives little-endian: 03 05 reads as 0x0503, the high-speed device on port
    // 2.
    EXPECT_EQ(static_cast<uint8_t>(rx[0]), 0x03);
    EXPECT_EQ(static_cast<uint8_t>(rx[1]), 0x05);

    Done absent;
    Devicemanager_hubRequest(4711, 0xA3, 0, 0, 2, 4, nullptr, rx, Done::Complete, &absent);
    ASSERT_TRUE(absent.Wait());
    EXPECT_EQ(absent.result, -19);
}

TEST_F(DeviceControlTest, ClaimingPorts) {
    PlugStandardTree();
    EXPECT_EQ(Devicemanager_claimPort(4711), -19);
    // The log gives the error as a positive 19, while the call returns -19.
    EXPECT_TRUE(host_.HasLog(
        "Warning, error 19 dynamically CLAIMing port for device 4711, No such device"));
    EXPECT_EQ(Devicemanager_claimPort(mouse_), 0);
    EXPECT_TRUE(host_.HasLog("Dynamically CLAIMed port 3 for device 113"));
    EXPECT_EQ(Devicemanager_releasePort(mouse_), 0);
    EXPECT_TRUE(host_.HasLog("Dynamically RELEASEd port 3 for device 113"));
}

TEST_F(DeviceControlTest, EndpointAndStreamOperationsReachTheNode) {
    PlugStandardTree();
    // Only the low byte of 0x181 reaches the node, which logs ep=81.
    EXPECT_EQ(clearHaltImpl(composite_, 0x181), 0);
    EXPECT_EQ(resetEpImpl(composite_, 0x02), 0);
    uint8_t eps[2] = {0x81, 0x02};
    EXPECT_EQ(allocateStreamsImpl(composite_, 8, 2, eps), 8);
    EXPECT_EQ(freeStreamsImpl(composite_, 2, eps), 0);
    auto log = bus_->IoctlLogFor("1-1.2");
    // Each of the four calls adds one line, so the last four belong to them and earlier traffic is
    // skipped.
    std::vector<std::string> tail(log.end() - 4, log.end());
    EXPECT_THAT(tail, ::testing::ElementsAre("CLEAR_HALT ep=81 -> 0", "RESETEP ep=02 -> 0",
                                             "ALLOC_STREAMS streams=8 eps=2 -> 8",
                                             "FREE_STREAMS streams=0 eps=2 -> 0"));
    struct {
        int r;
    } absent[] = {{clearHaltImpl(4711, 1)},
                  {resetEpImpl(4711, 1)},
                  {resetPortImpl(4711)},
                  {setInterfaceImpl(4711, 0, 0)},
                  {allocateStreamsImpl(4711, 1, 2, eps)}};
    for (auto& a : absent)
        EXPECT_EQ(a.r, -19);
}

}  // namespace
