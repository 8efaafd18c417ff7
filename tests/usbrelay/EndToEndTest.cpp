// Two real USB services, one in stub mode on the simulated bus and one in
// vhci mode on the fake virtual host controller, with the relay double
// carrying device records between them as the client programs of two
// computers would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "DeviceRecord.h"
#include "FakeVhciTranscript.h"
#include "HqWire.h"
#include "Process.h"
#include "ServiceClient.h"
#include "SimControl.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using usbrelay::Relay;
using usbrelay::ServiceClient;

// Waits until `pred` holds, up to `limit`.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = dir_.path() + "/svc";
        Install(folder_);
        stubName_ = "qx-stub-" + std::to_string(::getpid());
        vhciName_ = "qx-vhci-" + std::to_string(::getpid());
    }
    void TearDown() override {
        stubClient_.Close();
        vhciClient_.Close();
        relay_.reset();
        stub_.Signal(SIGINT);
        vhci_.Signal(SIGINT);
        stub_.Wait(testsupport::kWaitLimitMs);
        vhci_.Wait(testsupport::kWaitLimitMs);
    }

    // The service and both libraries side by side, as the service expects.
    void Install(const std::string& folder) {
        fs::create_directories(folder);
        fs::copy_file(QXUSB_BINARY, folder + "/QXUsb", fs::copy_options::overwrite_existing);
        fs::copy_file(SIMLIB_LIBRARY, folder + "/libQXUsbStubCtrl.so",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(FAKEVHCI_LIBRARY, folder + "/libQXUsbVhciCtrl.so",
                      fs::copy_options::overwrite_existing);
    }

    void StartServices() {
        ASSERT_TRUE(stub_.Start({folder_ + "/QXUsb", "--mode", "stub", "--unix", stubName_},
                                {"QXUSB_SIM_SCENARIO=" + std::string(SIMLIB_SCENARIO),
                                 "QXUSB_SIM_RECORD=" + dir_ / "sim-record"},
                                folder_, dir_ / "stub"));
        ASSERT_TRUE(vhci_.Start({folder_ + "/QXUsb", "--mode", "vhci", "--unix", vhciName_},
                                {"FAKEVHCI_TRANSCRIPT=" + dir_ / "transcript"}, folder_,
                                dir_ / "vhci"));
        ASSERT_TRUE(stubClient_.Connect(stubName_)) << ServiceOutput();
        ASSERT_TRUE(vhciClient_.Connect(vhciName_)) << ServiceOutput();
        ASSERT_TRUE(Answers(stubClient_)) << StubLog();
        ASSERT_TRUE(Answers(vhciClient_)) << VhciLog();
        relay_ = std::make_unique<Relay>(stubClient_, vhciClient_);
    }

    // PING until answered. A reply to a command that arrives while the
    // service is still taking the connection on may be lost, so a client
    // first makes sure it is heard.
    static bool Answers(ServiceClient& client) {
        const auto end = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
        while (std::chrono::steady_clock::now() < end) {
            if (!client.Command({{"cmd", 1}}))
                return false;
            if (client.TakeReply(-1, 1000))
                return true;
        }
        return false;
    }

    std::string ServiceOutput() {
        return "stub stderr: " + testsupport::ReadFile(stub_.errPath()) +
               "\nvhci stderr: " + testsupport::ReadFile(vhci_.errPath());
    }
    std::string StubLog() { return testsupport::ReadFile(folder_ + "/log/QXUsbStub.log"); }
    std::string VhciLog() { return testsupport::ReadFile(folder_ + "/log/QXUsbVhci.log"); }
    std::vector<fakevhci::Entry> Transcript() {
        return fakevhci::ParseTranscript(testsupport::ReadFile(dir_ / "transcript"));
    }
    std::string SimLog() { return usbsimlib::SimCommand(stub_.pid(), "log"); }

    // INIT on both sides, LIST on the stub side with HID allowed; the
    // scenario device's hardware id.
    std::string ListScenarioDevice() {
        EXPECT_TRUE(stubClient_.Command({{"cmd", 2}, {"white_list", {{"class", {3}}}}}));
        EXPECT_TRUE(vhciClient_.Command({{"cmd", 2}}));
        auto init = stubClient_.TakeReply(-2);
        EXPECT_TRUE(init) << ServiceOutput();
        EXPECT_TRUE(vhciClient_.TakeReply(-2)) << VhciLog();
        // Allowing HID and naming its endpoint for push mode, as the client
        // program does for a polled device.
        EXPECT_TRUE(stubClient_.Command(
            {{"cmd", 256},
             {"list_id", "e2e"},
             {"white_list",
              {{"class", {3}},
               {"push_mode_list", {{{"vid_pid", 0x12090001}, {"endpointid", 0x81}}}}}}}));
        auto list = stubClient_.TakeReply(-256);
        if (!list)
            return "";
        EXPECT_EQ((*list)["result"], 0);
        EXPECT_EQ((*list)["list_id"], "e2e");
        const auto& devices = (*list)["device_array"];
        EXPECT_EQ(devices.size(), 1u) << list->dump();
        if (devices.size() != 1)
            return "";
        const auto& d = devices[0];
        EXPECT_EQ(d["product_name"], "Sim Composite");
        EXPECT_EQ(d["manufacturer"], "Sim Maker");
        EXPECT_EQ(d["vendor_id"], 0x1209);
        EXPECT_EQ(d["product_id"], 0x0001);
        EXPECT_EQ(d["class"], 3);
        EXPECT_EQ(d["support"], true);
        EXPECT_EQ(d["attached"], false);
        const std::string id = d["hardware_id"];
        EXPECT_EQ(id.substr(0, 8), "12090001");
        return id;
    }

    // VHCI_ATTACH on the vhci side; true when it answers -512 with 0.
    bool Attach(const std::string& id, const json& extra = json::object()) {
        json request = {{"cmd", 512}, {"hardware_id", id}};
        request.update(extra);
        EXPECT_TRUE(vhciClient_.Command(request));
        auto reply = vhciClient_.TakeReply(-512, testsupport::kWaitLimitMs);
        EXPECT_TRUE(reply) << VhciLog();
        if (!reply)
            return false;
        EXPECT_EQ(*reply, json({{"cmd", -512}, {"hardware_id", id}, {"result", 0}}));
        return (*reply)["result"] == 0;
    }

    testsupport::TempDir dir_;
    std::string folder_, stubName_, vhciName_;
    usbrelay::Process stub_, vhci_;
    ServiceClient stubClient_, vhciClient_;
    std::unique_ptr<Relay> relay_;
};

TEST_F(EndToEndTest, DeviceIsRenamedDrivenPushedAndUnplugged) {
    StartServices();
    const std::string id = ListScenarioDevice();
    ASSERT_FALSE(id.empty()) << StubLog();
    ASSERT_TRUE(Attach(id, {{"rename", true}, {"new_device_name", "abc"}}));

    // The bind went through the relay, and the stub side announced it.
    auto attached = relay_->WaitFor(
        [&](const Relay::Seen& s) {
            return s.fromStub && s.type == usbrelay::kReturnAttach && s.hardwareId == id;
        },
        testsupport::kWaitLimitMs);
    ASSERT_TRUE(attached);
    auto record = usbrelay::DecodeRecord(attached->packet.data(), attached->packet.size());
    ASSERT_TRUE(record);
    ASSERT_FALSE(record->payload.empty());
    EXPECT_EQ(record->payload.back(), 0);
    auto bound = json::parse(std::string(reinterpret_cast<const char*>(record->payload.data())),
                             nullptr, false);
    ASSERT_TRUE(bound.is_object());
    EXPECT_EQ(bound["Index"], 0);
    EXPECT_EQ(bound["Vendor"], 0x1209);
    EXPECT_EQ(bound["MountedClass"], 3);
    EXPECT_EQ(bound["SerialNumber"], "SIM0001");

    // The host saw the device descriptor, the new product name as UTF-16LE
    // with length 8, and its bulk data come back unchanged.
    ASSERT_TRUE(Eventually(
        [&] {
            auto events = fakevhci::HostEvents(Transcript(), 1);
            return std::find_if(events.begin(), events.end(), [](const std::string& e) {
                       return e.rfind("poll start", 0) == 0;
                   }) != events.end();
        },
        testsupport::kWaitLimit))
        << testsupport::ReadFile(dir_ / "transcript").substr(0, 4000) << VhciLog();
    const auto events = fakevhci::HostEvents(Transcript(), 1);
    auto has = [&](const std::string& prefix) {
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("device-descriptor 1201000200000040091201000001010203"));
    EXPECT_TRUE(has("product-string actual=8 data=0803610062006300"));
    EXPECT_TRUE(has("set-configuration 0"));
    EXPECT_TRUE(has("loopback ok "));

    const std::string ioctls = SimLog();
    for (const char* step : {"GETDRIVER", "DISCONNECT", "RESET", "DISCONNECT_CLAIM"})
        EXPECT_TRUE(Contains(ioctls, std::string("1-1 ") + step)) << step;

    // After three seconds of polling the stub side offers push mode, the
    // vhci side accepts it, and answers then arrive pushed, two polls in
    // flight on the device.
    auto offer = relay_->WaitFor(
        [](const Relay::Seen& s) { return s.fromStub && s.type == usbrelay::kEnablePush; }, testsupport::kWaitLimitMs);
    ASSERT_TRUE(offer) << StubLog().substr(0, 4000);
    auto offered = usbrelay::DecodeRecord(offer->packet.data(), offer->packet.size());
    ASSERT_TRUE(offered);
    auto o = usbrelay::ReadPushOffer(offered->payload);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->version, 2);
    EXPECT_EQ(o->platform, 6);
    EXPECT_EQ(o->endpoint, 0x81);
    auto accept = relay_->WaitFor(
        [](const Relay::Seen& s) { return !s.fromStub && s.type == usbrelay::kReturnEnablePush; },
        testsupport::kWaitLimitMs);
    ASSERT_TRUE(accept);
    auto accepted = usbrelay::DecodeRecord(accept->packet.data(), accept->packet.size());
    auto a = usbrelay::ReadPushAnswer(accepted->payload);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->enable);
    EXPECT_EQ(a->overlap, 2);
    EXPECT_EQ(a->platform, 6);
    ASSERT_TRUE(relay_->WaitFor(
        [](const Relay::Seen& s) { return s.fromStub && s.type == usbrelay::kRawPushData; }, testsupport::kWaitLimitMs));
    // The push thread fills its window of two and goes no further.
    ASSERT_TRUE(Eventually([&] { return usbsimlib::PeakInFlight(SimLog(), "1-1", 0x81) >= 2; },
                           testsupport::kWaitLimit));
    EXPECT_EQ(usbsimlib::PeakInFlight(SimLog(), "1-1", 0x81), 2);

    // Pulling the device ends it on the vhci side too.
    ASSERT_EQ(usbsimlib::SimCommand(stub_.pid(), "unplug"), "ok\n");
    auto detach = relay_->WaitFor(
        [&](const Relay::Seen& s) {
            return !s.fromStub && s.type == usbrelay::kDetach && s.hardwareId == id;
        },
        testsupport::kWaitLimitMs);
    ASSERT_TRUE(detach) << VhciLog().substr(0, 4000);
    auto d = usbrelay::DecodeRecord(detach->packet.data(), detach->packet.size());
    ASSERT_TRUE(d);
    auto reason = usbrelay::ReadDetach(d->payload);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->reason, 0);
    EXPECT_EQ(reason->source, 2);
    EXPECT_TRUE(Contains(VhciLog(), "recv unbind ack, device has been removed by stub side"));
    // The controller hears of it twice: the unbind acknowledgement, then the
    // detach of the virtual device.
    ASSERT_TRUE(Eventually(
        [&] {
            auto t = Transcript();
            return std::any_of(t.begin(), t.end(), [](const fakevhci::Entry& e) {
                return e.kind == "msg" && e.header.type == hqwire::kUnbindAck &&
                       e.header.address == 1;
            });
        },
        testsupport::kWaitLimit));
    EXPECT_TRUE(Eventually(
        [&] {
            auto t = Transcript();
            return std::any_of(t.begin(), t.end(), [](const fakevhci::Entry& e) {
                return e.kind == "detach" && e.address == 1;
            });
        },
        testsupport::kWaitLimit));
}

TEST_F(EndToEndTest, SigintWhileAttachedStopsBothAndHandsTheDeviceBack) {
    StartServices();
    const std::string id = ListScenarioDevice();
    ASSERT_FALSE(id.empty()) << StubLog();
    ASSERT_TRUE(Attach(id));

    stub_.Signal(SIGINT);
    vhci_.Signal(SIGINT);
    const int stubStatus = stub_.Wait(testsupport::kWaitLimitMs);
    const int vhciStatus = vhci_.Wait(testsupport::kWaitLimitMs);
    ASSERT_TRUE(WIFEXITED(stubStatus)) << stubStatus;
    ASSERT_TRUE(WIFEXITED(vhciStatus)) << vhciStatus;
    EXPECT_EQ(WEXITSTATUS(stubStatus), 0);
    EXPECT_EQ(WEXITSTATUS(vhciStatus), 0);
    EXPECT_TRUE(Contains(StubLog(), "===== STOP"));
    EXPECT_TRUE(Contains(VhciLog(), "===== STOP"));
    // The library gave the device back to the kernel's drivers at release.
    const std::string record = testsupport::ReadFile(dir_ / "sim-record");
    EXPECT_EQ(usbsimlib::WrittenText(record, "bind"), "1-1") << record;
    EXPECT_TRUE(Contains(usbsimlib::WrittenText(record, "probe"), "1-1:1.0")) << record;
}

TEST_F(EndToEndTest, RefusesBindsAndMessagesTheRulesDoNotAllow) {
    StartServices();
    // Nothing allowed yet: a bind of the device is refused as unsupported.
    ASSERT_TRUE(stubClient_.Command({{"cmd", 2}}));
    ASSERT_TRUE(stubClient_.TakeReply(-2));
    ASSERT_TRUE(stubClient_.Command({{"cmd", 256}}));
    auto list = stubClient_.TakeReply(-256);
    ASSERT_TRUE(list);
    ASSERT_EQ((*list)["device_array"].size(), 1u);
    const std::string id = (*list)["device_array"][0]["hardware_id"];
    EXPECT_EQ((*list)["device_array"][0]["support"], false);
    relay_.reset();  // the test talks to the stub side directly from here

    const uint32_t address = uint32_t(std::stoul(id.substr(8), nullptr, 16));
    auto bind = hqwire::MakeMessage(hqwire::kDeviceBind, address, 0);
    ASSERT_TRUE(stubClient_.Device(usbrelay::EncodeRecord(id, usbrelay::kRawData, bind)));
    auto refused = stubClient_.TakeRecord(usbrelay::kDetach, testsupport::kWaitLimitMs);
    ASSERT_TRUE(refused) << StubLog();
    EXPECT_EQ(refused->hardwareId, id);
    auto reason = usbrelay::ReadDetach(refused->payload);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->reason, 5);

    // Allowed and bound, a control request naming another address goes
    // nowhere, while the same request with the right address is answered.
    ASSERT_TRUE(stubClient_.Command({{"cmd", 256}, {"white_list", {{"class", {3}}}}}));
    ASSERT_TRUE(stubClient_.TakeReply(-256));
    ASSERT_TRUE(stubClient_.Device(usbrelay::EncodeRecord(id, usbrelay::kRawData, bind)));
    ASSERT_TRUE(stubClient_.TakeRecord(usbrelay::kReturnAttach, testsupport::kWaitLimitMs)) << StubLog();
    auto foreign = hqwire::MakeControl(address + 1, 77, 0x80, 6, 0x0100, 0, 18);
    ASSERT_TRUE(stubClient_.Device(usbrelay::EncodeRecord(id, usbrelay::kRawData, foreign)));
    auto own = hqwire::MakeControl(address, 78, 0x80, 6, 0x0100, 0, 18);
    ASSERT_TRUE(stubClient_.Device(usbrelay::EncodeRecord(id, usbrelay::kRawData, own)));
    auto handled = [](uint64_t handler) {
        return [handler](const usbrelay::DeviceRecord& r) {
            auto h = hqwire::ParseHeader(r.payload.data(), r.payload.size());
            return h && h->type == hqwire::kCtrlTransferAck && h->handler == handler;
        };
    };
    ASSERT_TRUE(stubClient_.TakeRecord(usbrelay::kRawData, 5000, handled(78)));
    EXPECT_FALSE(stubClient_.TakeRecord(usbrelay::kRawData, 500, handled(77)));

    // Server administration from the client is not passed on: the library
    // would answer neither anyway, and the service still answers PING.
    for (uint8_t type : {uint8_t(47), uint8_t(40)}) {
        auto admin = hqwire::MakeMessage(type, address, 4);
        std::memcpy(admin.data() + 33, "x=y", 4);
        ASSERT_TRUE(stubClient_.Device(usbrelay::EncodeRecord(id, usbrelay::kRawData, admin)));
    }
    ASSERT_TRUE(stubClient_.Command({{"cmd", 1}}));
    EXPECT_EQ(stubClient_.TakeReply(-1), json({{"cmd", -1}, {"result", 0}}));
}

// Peer checks need a second user: run as root, the double drops to 65534.
class RefusalTest : public EndToEndTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run a client as another user";
        EndToEndTest::SetUp();
        // The other user must reach the double and the service's folder.
        ::chmod(dir_.path().c_str(), 0755);
    }
    void RunDouble(const std::string& program, const std::string& request, int* status,
                   std::string* out) {
        usbrelay::Process p;
        p.Start({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                 program, stubName_, request, "2000"},
                {}, "/", dir_ / "double");
        *status = p.Wait(testsupport::kWaitLimitMs);
        *out = testsupport::ReadFile(p.outPath());
    }
};

TEST_F(RefusalTest, OtherUserIsClosedUnlessItIsTheInstalledClient) {
    // Service at <app>/lib/QXUsb/QXUsb, client program at <app>.
    folder_ = dir_.path() + "/app/lib/QXUsb";
    Install(folder_);
    for (const std::string& p : {dir_.path() + "/app", dir_.path() + "/app/lib", folder_})
        ::chmod(p.c_str(), 0755);
    StartServices();
    const std::string id = ListScenarioDevice();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(Attach(id));

    // A stranger is closed at once and gets no PING answer; the active
    // client keeps its device.
    fs::copy_file(USBRELAY_CLIENT, dir_ / "stranger");
    ::chmod((dir_ / "stranger").c_str(), 0755);
    int status = 0;
    std::string out;
    RunDouble(dir_ / "stranger", R"({"cmd":1})", &status, &out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << out;
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(stubClient_.closed());
    ASSERT_TRUE(stubClient_.Command({{"cmd", 1}}));
    EXPECT_TRUE(stubClient_.TakeReply(-1));
    EXPECT_FALSE(
        relay_->WaitFor([](const Relay::Seen& s) { return s.type == usbrelay::kDetach; }, 500));

    // The same program installed as the client program is accepted once
    // no client of another user is active (such a client is never
    // replaced by a non-root peer).
    relay_.reset();
    stubClient_.Close();
    vhciClient_.Close();
    const std::string installed = dir_.path() + "/app/corvantis-teamline";
    fs::copy_file(USBRELAY_CLIENT, installed);
    ::chmod(installed.c_str(), 0755);
    RunDouble(installed, R"({"cmd":1})", &status, &out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << StubLog();
    EXPECT_EQ(json::parse(out, nullptr, false), json({{"cmd", -1}, {"result", 0}}));
}

}  // namespace
