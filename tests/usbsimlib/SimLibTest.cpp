// The simulated-bus sharing library: its scenario files, and the library
// loaded with dlopen the way the USB service loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "HqWire.h"
#include "QXUsbStubCtrl.h"
#include "SimControl.h"
#include "SimScenario.h"
#include "TestSupport.h"
#include "Wait.h"

namespace {

using namespace std::chrono_literals;

std::string ScenarioText() {
    return testsupport::ReadFile(SIMLIB_SCENARIO);
}

TEST(SimScenarioTest, CompositeScenarioDescribesTheTestDevice) {
    usbsimlib::Scenario s;
    std::string error;
    ASSERT_TRUE(usbsimlib::ParseScenario(ScenarioText(), &s, &error)) << error;
    ASSERT_EQ(s.devices.size(), 1u);
    const auto& d = s.devices[0];
    EXPECT_EQ(d.plan.name, "1-1");
    EXPECT_EQ(d.plan.product, "Sim Composite");
    EXPECT_EQ(d.plan.descriptors.size(), 18u + 57u);
    EXPECT_EQ(d.plan.drivers, (std::vector<std::string>{"usbhid", "usbtest"}));
    EXPECT_EQ(d.endpoints.at(0x02).kind, usbsim::EndpointScript::kLoopback);
    EXPECT_EQ(d.endpoints.at(0x81).delayMs, 2);
    EXPECT_TRUE(d.present);

    // The first configuration is everything behind the device descriptor;
    // strings are UTF-16LE at the indexes the device descriptor names.
    EXPECT_EQ(usbsimlib::DescriptorFor(d.plan, 2, 0).size(), 57u);
    EXPECT_EQ(usbsimlib::DescriptorFor(d.plan, 3, 0), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    auto product = usbsimlib::DescriptorFor(d.plan, 3, 2);
    ASSERT_EQ(product.size(), 2u + 2 * 13);
    EXPECT_EQ(product[0], 28);
    EXPECT_EQ(product[2], 'S');
    EXPECT_EQ(product[3], 0);
    EXPECT_TRUE(usbsimlib::DescriptorFor(d.plan, 3, 9).empty());
    EXPECT_TRUE(usbsimlib::DescriptorFor(d.plan, 2, 1).empty());
}

TEST(SimScenarioTest, MalformedFilesNameTheLine) {
    const std::string device = "device 1-1\ndescriptors " + std::string(27 * 3, ' ');
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"product x\n", "line 1: 'product' before any device"},
        {"device 1-1\ndescriptors 12 zz\n", "line 2: bad descriptor byte 'zz'"},
        {"device 1-1\nendpoint 81 bouncy\n", "line 2: unknown endpoint kind 'bouncy'"},
        {"device 1-1\nendpoint 81 default delay x\n", "line 2: bad delay"},
        {"device 1-1\ndevnum 300\n", "line 2: bad devnum"},
        {"device 1-1\npresent maybe\n", "line 2: present takes yes or no"},
        {"device 1-1\ncolour red\n", "line 2: unknown key 'colour'"},
        {"device\n", "line 1: device without a name"},
        {"device 1-1\ndescriptors 12 01\n",
         "line 2: device 1-1 needs a device and a configuration descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        usbsimlib::Scenario s;
        std::string error;
        EXPECT_FALSE(usbsimlib::ParseScenario(c.text, &s, &error));
        EXPECT_EQ(error, c.error);
    }
}

// What the library hands its host.
struct Host {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> messages;

    static void OnLog(const char*, void*) {}
    static void OnMsg(MSG_HEADER* msg, void* param) {
        auto* self = static_cast<Host*>(param);
        const auto* p = reinterpret_cast<const uint8_t*>(msg);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->messages.emplace_back(p, p + 33 + msg->size);
        self->cv.notify_all();
    }
    // The first message of `type` with `handler`, waiting for it.
    std::vector<uint8_t> WaitFor(uint8_t type, uint64_t handler = 0) {
        std::unique_lock<std::mutex> lock(mutex);
        std::vector<uint8_t> found;
        cv.wait_for(lock, testsupport::kWaitLimit, [&] {
            for (const auto& m : messages)
                if (m[0] == type && (handler == 0 || hqwire::Get64(&m[17]) == handler)) {
                    found = m;
                    return true;
                }
            return false;
        });
        return found;
    }
};

class SimLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The scenario's interrupt endpoint answers each poll after 2 ms, so
        // whether two polls are ever in flight at once would depend on how
        // fast the second follows the first. Here it holds every poll until
        // the library gives it up, so the two are always in flight together.
        std::string scenario = ScenarioText();
        const std::string polled = "endpoint 81 default delay 2";
        const size_t at = scenario.find(polled);
        ASSERT_NE(at, std::string::npos);
        scenario.replace(at, polled.size(), "endpoint 81 never");
        testsupport::WriteFile(dir_ / "held-polls.scenario", scenario);
        setenv("QXUSB_SIM_SCENARIO", (dir_ / "held-polls.scenario").c_str(), 1);
        setenv("QXUSB_SIM_RECORD", (dir_ / "record").c_str(), 1);
        handle_ = dlopen(SIMLIB_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        init_ = reinterpret_cast<decltype(init_)>(dlsym(handle_, "QxuscInit"));
        list_ = reinterpret_cast<decltype(list_)>(dlsym(handle_, "QxuscGetDeviceList"));
        handleMsg_ = reinterpret_cast<decltype(handleMsg_)>(dlsym(handle_, "QxuscHandleDeviceMsg"));
        release_ = reinterpret_cast<decltype(release_)>(dlsym(handle_, "QxuscRelease"));
        ASSERT_TRUE(init_ && list_ && handleMsg_ && release_);
        ASSERT_EQ(init_(4, &Host::OnLog, &Host::OnMsg, &host_), 0);
    }
    std::vector<QXUsbStubCtrl::DeviceInfo> List() {
        int n = 0;
        EXPECT_EQ(list_(nullptr, &n), 0);
        std::vector<QXUsbStubCtrl::DeviceInfo> devices(size_t(std::max(n, 0)));
        if (n > 0) {
            EXPECT_EQ(list_(devices.data(), &n), 0);
        }
        return devices;
    }
    void Send(std::vector<uint8_t> m) { handleMsg_(reinterpret_cast<MSG_HEADER*>(m.data())); }
    // Lists, finds the scenario device and binds it.
    uint32_t Bind() {
        auto devices = List();
        EXPECT_EQ(devices.size(), 1u);
        if (devices.empty())
            return 0;
        EXPECT_EQ(devices[0].VendorID, 0x1209);
        EXPECT_EQ(devices[0].ProductID, 0x0001);
        const uint32_t address = devices[0].Address;
        Send(hqwire::MakeMessage(hqwire::kDeviceBind, address, 0));
        auto ack = host_.WaitFor(hqwire::kDeviceBindAck);
        EXPECT_FALSE(ack.empty());
        if (!ack.empty()) {
            EXPECT_EQ(hqwire::Get32(&ack[33]), 1u);
        }
        return address;
    }

    testsupport::TempDir dir_;
    Host host_;
    void* handle_ = nullptr;
    decltype(&QxuscInit) init_ = nullptr;
    decltype(&QxuscGetDeviceList) list_ = nullptr;
    decltype(&QxuscHandleDeviceMsg) handleMsg_ = nullptr;
    decltype(&QxuscRelease) release_ = nullptr;
};

TEST_F(SimLibraryTest, BoundDeviceAnswersDescriptorsLoopbackAndParallelPolls) {
    const uint32_t address = Bind();
    ASSERT_NE(address, 0u);

    // Configuration and product string come from the scenario.
    Send(hqwire::MakeControl(address, 11, 0x80, 6, 0x0200, 0, 255));
    auto config = hqwire::ParseControlReply(host_.WaitFor(hqwire::kCtrlTransferAck, 11));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->actual, 57);
    ASSERT_EQ(config->data.size(), 57u);
    EXPECT_EQ(config->data[0], 9);
    EXPECT_EQ(config->data[2], 57);
    Send(hqwire::MakeControl(address, 12, 0x80, 6, 0x0302, 0x0409, 255));
    auto name = hqwire::ParseControlReply(host_.WaitFor(hqwire::kCtrlTransferAck, 12));
    ASSERT_TRUE(name);
    ASSERT_EQ(name->actual, 28);
    EXPECT_EQ(name->data[2], 'S');

    // Bulk loopback returns what went out.
    const std::vector<uint8_t> pattern = {1, 2, 3, 4, 5, 6, 7};
    Send(hqwire::MakeSubmit(address, 21, 0x02, hqwire::kUrbBulk, 0, pattern));
    ASSERT_FALSE(host_.WaitFor(hqwire::kSubmitUrbAck, 21).empty());
    Send(hqwire::MakeSubmit(address, 22, 0x82, hqwire::kUrbBulk, 512));
    auto back = hqwire::ParseSubmitReply(host_.WaitFor(hqwire::kSubmitUrbAck, 22));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, pattern);
    // Loopback is a byte stream: an IN may end inside one OUT transfer's
    // bytes and the next one goes on across into the following transfer's.
    // One OUT at a time: the peak on 0x02 is checked below.
    Send(hqwire::MakeSubmit(address, 23, 0x02, hqwire::kUrbBulk, 0, {10, 11, 12, 13, 14, 15}));
    ASSERT_FALSE(host_.WaitFor(hqwire::kSubmitUrbAck, 23).empty());
    Send(hqwire::MakeSubmit(address, 24, 0x02, hqwire::kUrbBulk, 0, {20, 21, 22}));
    ASSERT_FALSE(host_.WaitFor(hqwire::kSubmitUrbAck, 24).empty());
    Send(hqwire::MakeSubmit(address, 25, 0x82, hqwire::kUrbBulk, 4));
    auto head = hqwire::ParseSubmitReply(host_.WaitFor(hqwire::kSubmitUrbAck, 25));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->data, (std::vector<uint8_t>{10, 11, 12, 13}));
    Send(hqwire::MakeSubmit(address, 26, 0x82, hqwire::kUrbBulk, 512));
    auto rest = hqwire::ParseSubmitReply(host_.WaitFor(hqwire::kSubmitUrbAck, 26));
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->data, (std::vector<uint8_t>{14, 15, 20, 21, 22}));

    // Two polls at once are counted as two in flight on 0x81 (held by the
    // endpoint until the release gives them up).
    Send(hqwire::MakeSubmit(address, 31, 0x81, hqwire::kUrbInterrupt, 8));
    Send(hqwire::MakeSubmit(address, 32, 0x81, hqwire::kUrbInterrupt, 8));
    std::string log;
    EXPECT_TRUE(testsupport::WaitFor([&] {
        log = usbsimlib::SimCommand(::getpid(), "log");
        return usbsimlib::PeakInFlight(log, "1-1", 0x81) == 2;
    })) << log;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(usbsimlib::PeakInFlight(log, "1-1", 0x02), 1);
    EXPECT_EQ(usbsimlib::PeakInFlight(log, "1-1", 0x83), -1);
    std::string joined;
    for (const auto& l : usbsimlib::IoctlLines(log))
        joined += l + "\n";
    for (const char* step : {"GETDRIVER", "DISCONNECT", "RESET", "DISCONNECT_CLAIM"})
        EXPECT_NE(joined.find(step), std::string::npos) << step << "\n" << joined;

    // Released, the device goes back to its drivers; the record written at
    // unload shows it.
    release_();
    dlclose(handle_);
    const std::string record = testsupport::ReadFile(dir_ / "record");
    EXPECT_EQ(usbsimlib::WrittenText(record, "bind"), "1-1") << record;
    EXPECT_NE(usbsimlib::WrittenText(record, "probe").find("1-1:1.0"), std::string::npos) << record;
}

TEST_F(SimLibraryTest, UnplugReachesTheLibraryAndUnknownCommandsAreRefused) {
    const uint32_t address = Bind();
    ASSERT_NE(address, 0u);
    EXPECT_EQ(usbsimlib::SimCommand(::getpid(), "dance"), "error unknown command\n");
    EXPECT_EQ(usbsimlib::SimCommand(::getpid(), "plug"), "error nothing to plug\n");
    EXPECT_EQ(usbsimlib::SimCommand(::getpid(), "unplug 1-1"), "ok\n");
    // The bound device's unbind acknowledgement announces the removal.
    auto unbind = host_.WaitFor(hqwire::kUnbindAck);
    ASSERT_FALSE(unbind.empty());
    EXPECT_EQ(hqwire::Get32(&unbind[25]), address);
    EXPECT_TRUE(testsupport::WaitFor([&] { return List().empty(); }));
    release_();
}

}  // namespace
