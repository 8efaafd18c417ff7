// The device manager and device control on the simulated bus, observed
// through what the host receives and what the bus was asked to do.
#include <thread>

#include "UsbTestSupport.h"
#include "devicemanager_linux.h"

using namespace usbtest;
using ::testing::ElementsAre;

namespace {

// Adds one shared check to the simulated-bus fixture. The tests drive the library directly and
// read the outcome from two sides: host_ records the messages and log lines, and bus_ records the
// ioctls and the text written to the bind and probe files.
class DeviceManagerTest : public SimLibraryTest {
protected:
    // The device name went to the bind file, then each interface of
    // configuration 1 to the probe file, in order.
    void ExpectHandedBack(const std::string& name, int interfaces) {
        // The probe writes are compared as one run of text without separators: for "1-1.2" with 2
        // interfaces the expected string is "1-1.2:1.01-1.2:1.1".
        std::string probe;
        for (int i = 0; i < interfaces; ++i)
            probe += name + ":1." + std::to_string(i);
        // Waits on the lengths first, so that the comparisons below see complete text. A failing
        // ASSERT in this helper leaves only the helper, and the calling test goes on.
        ASSERT_TRUE(bus_->WaitForText(name.size(), probe.size()));
        EXPECT_EQ(bus_->BindText(), name);
        EXPECT_EQ(bus_->ProbeText(), probe);
    }
};

TEST_F(DeviceManagerTest, ArrivalAnnouncesDevicesButNeverHubs) {
    PlugStandardTree();
    EXPECT_THAT(host_.Transcript(),
                ElementsAre("DEVICE_INFO 112 state=1", "DEVICE_INFO 113 state=1"));
    // The hub is held all the same.
    int count = 0;
    // A null list with a count of 0 is a pure size query. The answer of 3 covers the hub, the
    // composite device and the mouse, one more than the two announcements above.
    ASSERT_EQ(QxuscGetDeviceList(nullptr, &count), QXUsbStubCtrl::RESULT_OK);
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(
        host_.HasLog("Found High speed device [1234:5678] \"Sim Maker, Sim storage_hid_composite\" "
                     "at address 112"));
}

TEST_F(DeviceManagerTest, AttachCapturesFromKernelDriversThenAnnouncesBound) {
    PlugStandardTree();
    // Plugging in has already produced announcements and bus traffic. Both records are emptied so
    // that the exact lists below describe the attach alone.
    host_.Clear();
    bus_->ClearLog();
    ASSERT_EQ(QxuscAttach(composite_), QXUsbStubCtrl::RESULT_OK);
    EXPECT_THAT(host_.Transcript(),
                ElementsAre("BIND_ACK 112 result=1", "DEVICE_INFO 112 state=3"));
    // Index 1 is the DEVICE_INFO, since the transcript check above fixed BIND_ACK at index 0. The
    // text at byte 259 is compared up to its NUL.
    Recorded info = host_.Messages()[1];
    EXPECT_STREQ(reinterpret_cast<const char*>(info.bytes.data() + 259), "Corvantis");

    std::vector<std::string> expected;
    // The attach asks for a driver on each of the 16 interface numbers 0 to 15, whatever the
    // device really has. Here only 0 and 1 have one, so 2 to 15 answer ENODATA.
    for (int i = 0; i < 16; ++i) {
        std::string s = std::to_string(i);
        if (i == 0) {
            // A driver that is found is disconnected at once, before the next interface number is
            // asked about. The expected log therefore alternates for 0 and 1 instead of grouping
            // the two kinds of call.
            expected.push_back("GETDRIVER if=0 -> 0");
            expected.push_back("IOCTL(DISCONNECT) if=0 -> 0");
        } else if (i == 1) {
            expected.push_back("GETDRIVER if=1 -> 0");
            expected.push_back("IOCTL(DISCONNECT) if=1 -> 0");
        } else {
            expected.push_back("GETDRIVER if=" + s + " -> ENODATA");
        }
    }
    // Nothing is claimed yet, so this release fails. The failure does not stop the attach: the
    // reset follows it directly.
    expected.push_back("RELEASEINTERFACE if=0 -> EINVAL");
    expected.push_back("RESET -> 0");
    // Claims come after the reset and run upward from interface 0. The refusal at interface 2 ends
    // them, and the bind still succeeds with the two interfaces claimed.
    expected.push_back("DISCONNECT_CLAIM if=0 -> 0");
    expected.push_back("DISCONNECT_CLAIM if=1 -> 0");
    expected.push_back("DISCONNECT_CLAIM if=2 -> EINVAL");
    EXPECT_EQ(bus_->IoctlLogFor("1-1.2"), expected);
    EXPECT_TRUE(bus_->Claimed("1-1.2", 0));
    EXPECT_TRUE(bus_->Claimed("1-1.2", 1));

    // A second attach of a device that is already bound has its own return code and tells the host
    // nothing, so the first binding is not announced twice.
    host_.Clear();
    EXPECT_EQ(QxuscAttach(composite_), QXUsbStubCtrl::RESULT_ERROR_BIND_TWICE);
    EXPECT_TRUE(host_.Messages().empty());
}

TEST_F(DeviceManagerTest, DriverNamedUsbfsIsLeftAlone) {
    // The hub goes in first because the mouse's plan names "1-1" as its parent.
    hub_ = Plug(Plan("1-1", "usb1", 2, "hub.hex", {"hub"}));
    uint32_t mouse = Plug(Plan("1-1.3", "1-1", 4, "hid_mouse.hex", {"usbfs"}));
    bus_->ClearLog();
    QxuscAttach(mouse);
    auto log = bus_->IoctlLogFor("1-1.3");
    // Guards the two index reads below, which would run off a shorter log.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "GETDRIVER if=0 -> 0");
    // With an ordinary driver on interface 0 the second entry would be IOCTL(DISCONNECT). Finding
    // the query for interface 1 here shows that no disconnect was tried for usbfs.
    EXPECT_EQ(log[1], "GETDRIVER if=1 -> ENODATA");
}

TEST_F(DeviceManagerTest, BindsThatCannotProceedSendNothing) {
    PlugStandardTree();
    auto noVendor = Plan("1-1.4", "1-1", 5, "hid_mouse.hex", {"usbhid"});
    // Bytes 8 and 9 of a device descriptor are the vendor id, low byte first. Clearing both gives
    // the device vendor 0.
    noVendor.descriptors[8] = 0;
    noVendor.descriptors[9] = 0;
    uint32_t zeroVendor = Plug(noVendor);
    // The mouse is bound before the record is cleared, so that the "bound" row meets an existing
    // binding and its own acknowledgement is not counted.
    QxuscAttach(mouse_);
    host_.Clear();
    struct Case {
        const char* what;
        uint32_t address;
    } cases[] = {{"hub", hub_}, {"bound", mouse_}, {"vendor 0", zeroVendor}, {"absent", 4242}};
    // The host record is not cleared between rows, so a stray message fails its own row and the
    // ones after it. The first row reported is the one to look at.
    for (const Case& c : cases) {
        Devicemanager_bind(1, c.address);
        EXPECT_TRUE(host_.Messages().empty()) << c.what;
    }
}

TEST_F(DeviceManagerTest, FifthBindHitsTheLimit) {
    // Names "1-2" to "1-6" give addresses 12 to 16: the digits of the name are joined. The fifth
    // device is therefore the 16 in the expected messages.
    std::vector<uint32_t> addresses;
    for (int i = 0; i < 5; ++i) {
        addresses.push_back(
            Plug(Plan("1-" + std::to_string(i + 2), "usb1", 10 + i, "hid_mouse.hex", {"usbhid"})));
    }
    for (int i = 0; i < 4; ++i)
        QxuscAttach(addresses[i]);
    host_.Clear();
    // The return value is RESULT_OK although the bind is refused. The outcome travels only in the
    // acknowledgement, here with result -99.
    EXPECT_EQ(QxuscAttach(addresses[4]), QXUsbStubCtrl::RESULT_OK);
    EXPECT_THAT(host_.Transcript(), ElementsAre("BIND_ACK 16 result=-99"));
    EXPECT_TRUE(host_.HasLog("too much stub device, 4"));
    EXPECT_TRUE(
        host_.HasLog("Error binding device 16 [046d:c077] to connection 1, BIND UNKNOWN ERROR"));
    QXUsbStubCtrl::DeviceInfo* list = new QXUsbStubCtrl::DeviceInfo[5];
    // On entry the count is the capacity of the list, five records for five devices.
    int count = 5;
    QxuscGetDeviceList(list, &count);
    // Copied to a local before comparing, since the record is packed and the macro takes
    // references. Index 4 is the device plugged last.
    uint32_t fifth = list[4].Address;
    EXPECT_EQ(fifth, 16u);
    // The status uses the same numbers as the state in DEVICE_INFO messages: 1 for present but not
    // bound, 3 for bound.
    EXPECT_EQ(list[4].StatusMask, 1);
    EXPECT_EQ(list[0].StatusMask, 3);
    delete[] list;
}

TEST_F(DeviceManagerTest, DeviceListCountsAndFillsAsTheCallerAsked) {
    // Vendor 046d, product c52b at sysfs name 1-234: address 1234.
    auto receiver = Plan("1-234", "usb1", 7, "hid_mouse.hex", {"usbhid"});
    // The descriptor stores both ids low byte first: 0x046d becomes 6d 04 at bytes 8 and 9, and
    // 0xc52b becomes 2b c5 at bytes 10 and 11.
    receiver.descriptors[8] = 0x6d;
    receiver.descriptors[9] = 0x04;
    receiver.descriptors[10] = 0x2b;
    receiver.descriptors[11] = 0xc5;
    ASSERT_EQ(Plug(receiver), 1234u);
    Plug(Plan("1-3", "usb1", 8, "hid_mouse.hex", {"usbhid"}));

    QXUsbStubCtrl::DeviceInfo list[4];
    for (auto& info : list) {
        std::memset(&info, 0, sizeof(info));
        // 0xAAAA is 43690, which is neither of the two addresses in use (1234 and 13). A record
        // that still shows it was not written by the call.
        info.Address = 0xAAAA;
    }
    // The record is packed: its address is read by value, never bound to a
    // reference (the comparison macros take references).
    auto address = [&list](int i) -> uint32_t { return list[i].Address; };
    // Room for none while devices exist: only the number is stored.
    int count = 0;
    ASSERT_EQ(QxuscGetDeviceList(list, &count), QXUsbStubCtrl::RESULT_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(address(0), 0xAAAAu);
    // Room for more: the caller's count stays, records past the devices are
    // left as they were.
    count = 4;
    ASSERT_EQ(QxuscGetDeviceList(list, &count), QXUsbStubCtrl::RESULT_OK);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(address(2), 0xAAAAu);
    EXPECT_EQ(address(3), 0xAAAAu);
    // Looks the device up by address, so the check does not depend on the order in which the list
    // is filled.
    const auto found = std::find_if(std::begin(list), std::end(list),
                                    [](const auto& info) { return info.Address == 1234u; });
    ASSERT_NE(found, std::end(list));
    // The id is vendor, product and address in upper-case hexadecimal, with the address padded to
    // eight digits: 1234 is 0x4D2, which gives 046D, C52B, 000004D2.
    EXPECT_STREQ(found->HardwareID, "046DC52B000004D2");
}

TEST_F(DeviceManagerTest, EightConcurrentBindsLeaveExactlyFourBound) {
    std::vector<uint32_t> addresses;
    for (int i = 0; i < 8; ++i) {
        addresses.push_back(
            Plug(Plan("1-" + std::to_string(i + 2), "usb1", 10 + i, "hid_mouse.hex", {"usbhid"})));
    }
    // Drops the eight arrival announcements, leaving only what the binds send.
    host_.Clear();
    // One thread per device makes the binds compete for the four places. The limit has to hold
    // when several callers look at the number of bound devices at the same time.
    std::vector<std::thread> threads;
    for (uint32_t a : addresses)
        threads.emplace_back([a] { QxuscAttach(a); });
    // All attaches must have returned before the bindings are counted, or a bind still under way
    // could change the totals.
    for (auto& t : threads)
        t.join();
    int bound = 0;
    for (uint32_t a : addresses)
        bound += Devicemanager_isBound(a) ? 1 : 0;
    EXPECT_EQ(bound, 4);
    int ok = 0, refused = 0;
    // Accepted binds also send a DEVICE_INFO, so the record is filtered by type. The result is the
    // first payload field, at byte 33 behind the header.
    for (const Recorded& r : host_.Messages()) {
        if (r.type != MSG_DEVICE_BIND_ACK)
            continue;
        (r.Int(33) == 1 ? ok : refused)++;
        // An accepted bind is the device's binding; a refused one left none.
        EXPECT_EQ(Devicemanager_isBound(r.address) != 0, r.Int(33) == 1) << r.address;
    }
    // Every one of the eight requests is answered, and the split matches the limit: four accepted,
    // four refused.
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(refused, 4);
}

TEST_F(DeviceManagerTest, DetachHandsTheDeviceBackThroughBindAndProbeFiles) {
    PlugStandardTree();
    QxuscAttach(composite_);
    host_.Clear();
    EXPECT_EQ(QxuscDetach(composite_), QXUsbStubCtrl::RESULT_OK);
    EXPECT_THAT(host_.Transcript(),
                ElementsAre("UNBIND_ACK 112 result=1", "DEVICE_INFO 112 state=1"));
    // The composite device has two interfaces, so one name goes to the bind file and two interface
    // names go to the probe file.
    ExpectHandedBack("1-1.2", 2);
    EXPECT_FALSE(bus_->Claimed("1-1.2", 0));
    EXPECT_TRUE(host_.HasLog("Device 112 [1234:5678] UNBOUND from connection 1"));

    // Detaching a device that is no longer bound, or an address nobody has, still returns
    // RESULT_OK and sends nothing. A caller may repeat a detach without harm.
    host_.Clear();
    EXPECT_EQ(QxuscDetach(composite_), QXUsbStubCtrl::RESULT_OK);
    EXPECT_EQ(QxuscDetach(999), QXUsbStubCtrl::RESULT_OK);
    EXPECT_TRUE(host_.Messages().empty());
}

TEST_F(DeviceManagerTest, UnplugWhileBoundGivesUnbindThenRemoval) {
    PlugStandardTree();
    QxuscAttach(mouse_);
    host_.Clear();
    // The removal is reported straight to the device manager, without a detach first. The binding
    // must be ended before the device is dropped, hence the order of the two messages.
    Devicemanager_deviceDisconnected(mouse_);
    EXPECT_THAT(host_.Transcript(),
                ElementsAre("UNBIND_ACK 113 result=1", "DEVICE_INFO 113 state=0"));
    EXPECT_TRUE(host_.HasLog("Device 113 [046d:c077] SURPRISE UNBOUND from connection 1"));
    // state=0 above means gone, where a plain detach ends in state=1. The address is forgotten as
    // well as unbound.
    EXPECT_FALSE(Devicemanager_alreadyHasDevice(mouse_));
    EXPECT_FALSE(Devicemanager_isBound(mouse_));
}

// Every queued kind for an absent address completes with -19 on another
// thread, after its entry point has returned.
struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int result = 0;
    std::thread::id thread;
    // Set before the entry point is called, so that a completion can tell whether it runs on the
    // starting thread.
    std::thread::id starter;
    bool returned = false;
    // Stays false when the completion is made inside the entry point, because that branch of
    // Finish does not touch it.
    bool completedAfterReturn = false;
    // Runs the entry point with the lock held, so that a completion on
    // another thread can only be recorded once the entry point has returned;
    // one made on this thread, inside the call, is recorded as such.
    template <typename Start>
    void StartAndMarkReturned(Start start) {
        std::lock_guard<std::mutex> lock(mutex);
        starter = std::this_thread::get_id();
        start(this);
        returned = true;
    }
    void Finish(int r) {
        // The thread test comes first, so another thread never reads returned here without the
        // lock. On the starting thread the mutex is already held by StartAndMarkReturned and must
        // not be locked again, since std::mutex is not recursive.
        if (std::this_thread::get_id() == starter && !returned) {
            // Inside the entry point, which holds the lock.
            result = r;
            thread = starter;
            done = true;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        thread = std::this_thread::get_id();
        completedAfterReturn = returned;
        done = true;
        // Notified while the lock is held. The waiter's Completion is a local variable, and the
        // waiter cannot wake fully and destroy cv until this call is over.
        cv.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a completion that came before the wait began. On timeout the result
        // is false, which the tests turn into a failure.
        return cv.wait_for(lock, testsupport::kWaitLimit, [&] { return done; });
    }
};
// These three adapters exist because the operations take different callback types. Each one
// recovers the Completion from the context pointer and keeps only the status, dropping the other
// values.
void OpDone(int result, void* context) {
    static_cast<Completion*>(context)->Finish(result);
}
void StreamsDone(void* context, int result, uint16_t) {
    static_cast<Completion*>(context)->Finish(result);
}
void TransferDone(void* context, int status, int, int16_t, int, uint16_t) {
    static_cast<Completion*>(context)->Finish(status);
}

TEST_F(DeviceManagerTest, OperationsForAnAbsentAddressCompleteWithNoDevice) {
    // A constant integer initialised here can be used in the lambdas below without capturing it.
    // That matters because only captureless lambdas convert to the plain function pointer in
    // Start.
    const uint32_t absent = 777;
    using Start = void (*)(Completion*);
    struct Case {
        const char* kind;
        Start start;
    } cases[] = {
        {"clear halt", [](Completion* c) { Devicemanager_clearHalt(absent, 1, OpDone, c); }},
        {"reset ep", [](Completion* c) { Devicemanager_resetEndpoint(absent, 1, OpDone, c); }},
        {"abort ep", [](Completion* c) { Devicemanager_abortEndpoint(absent, 1, OpDone, c); }},
        {"abort reset clear",
         [](Completion* c) { Devicemanager_abortEpResetEpClearHalt(absent, 1, OpDone, c); }},
        {"reset port", [](Completion* c) { Devicemanager_resetPort(absent, OpDone, c); }},
        {"reset with select",
         [](Completion* c) {
             // Static because the operation completes after the call has returned, when a local of
             // this lambda would be gone. The receive buffers below are static for the same
             // reason.
             static char ifs[16] = {0};
             Devicemanager_resetPortWithSelect(absent, 1, 1, ifs, OpDone, c);
         }},
        {"allocate streams",
         [](Completion* c) {
             // Allocated with malloc and not freed here: the array is handed over with the call.
             // Its size matches the endpoint count passed, 2 here and 1 for freeing streams.
             uint8_t* eps = static_cast<uint8_t*>(malloc(2));
             Devicemanager_allocateStreams(absent, 4, 2, eps, 1, StreamsDone, c);
         }},
        {"free streams",
         [](Completion* c) {
             uint8_t* eps = static_cast<uint8_t*>(malloc(1));
             Devicemanager_freeStreams(absent, 1, eps, 1, StreamsDone, c);
         }},
        {"bulk",
         [](Completion* c) {
             static char rx[8];
             Devicemanager_bulkInterruptTransfer(absent, 0x81, 0, 3, 8, nullptr, rx, 0, c, 1,
                                                 TransferDone);
         }},
        {"iso",
         [](Completion* c) {
             static ISO_PACKET_DESCRIPTOR frames[1];
             static char rx[8];
             Devicemanager_isoTransfer(absent, 0x81, 1, 8, nullptr, rx, frames, frames, c, 1,
                                       TransferDone);
         }},
        {"control",
         [](Completion* c) {
             static char rx[8];
             Devicemanager_ctrlTransfer(absent, 0, 0, 0x80, 6, 0x100, 0, 8, nullptr, rx, c, 1,
                                        TransferDone);
         }},
    };
    for (const Case& k : cases) {
        // A new Completion for each row, since returned and done are never set back to false.
        Completion c;
        c.StartAndMarkReturned(k.start);
        ASSERT_TRUE(c.Wait()) << k.kind;
        EXPECT_EQ(c.result, -19) << k.kind;
        EXPECT_NE(c.thread, std::this_thread::get_id()) << k.kind;
        EXPECT_TRUE(c.completedAfterReturn) << k.kind;
    }
}

TEST_F(DeviceManagerTest, ResetWithSelectOnlyResetsWithoutConfiguration) {
    PlugStandardTree();
    QxuscAttach(composite_);
    bus_->ClearLog();
    Completion c;
    char ifs[16] = {0};
    Devicemanager_resetPortWithSelect(composite_, 0, 2, ifs, OpDone, &c);
    ASSERT_TRUE(c.Wait());
    EXPECT_EQ(c.result, 0);
    for (const std::string& line : bus_->IoctlLogFor("1-1.2")) {
        // Matches at the start of the line only, which covers SETCONFIGURATION and SETINTERFACE. A
        // line "RESET -> 0" contains the same letters but from its third character, so it passes.
        EXPECT_NE(line.rfind("SET", 0), 0u) << line;
    }
}

TEST_F(DeviceManagerTest, ResetWithSelectSelectsInterfacesInOrderAndStopsAtFirstFailure) {
    PlugStandardTree();
    QxuscAttach(composite_);
    struct Case {
        int numInterfaces;
        std::vector<char> alts;
        int expectedResult;
        // In the second case interface 1 refuses alternate setting 1. Interface 2 is then never
        // tried, and the operation reports that first error.
        std::vector<std::string> expectedSelects;
    } cases[] = {
        {2, {0, 0}, 0, {"SETINTERFACE if=0 alt=0 -> 0", "SETINTERFACE if=1 alt=0 -> 0"}},
        {3,
         {0, 1, 0},
         -EINVAL,
         {"SETINTERFACE if=0 alt=0 -> 0", "SETINTERFACE if=1 alt=1 -> EINVAL"}},
    };
    for (const Case& k : cases) {
        bus_->ClearLog();
        Completion c;
        // The array has 16 slots whatever the number of interfaces. Slots the case does not name
        // stay at alternate setting 0.
        char ifs[16] = {0};
        for (size_t i = 0; i < k.alts.size(); ++i)
            ifs[i] = k.alts[i];
        Devicemanager_resetPortWithSelect(composite_, 1, static_cast<char>(k.numInterfaces), ifs,
                                          OpDone, &c);
        ASSERT_TRUE(c.Wait());
        EXPECT_EQ(c.result, k.expectedResult);
        std::vector<std::string> selects;
        bool configured = false;
        for (const std::string& line : bus_->IoctlLogFor("1-1.2")) {
            if (line.rfind("SETINTERFACE", 0) == 0)
                selects.push_back(line);
            if (line == "SETCONFIGURATION 1 -> 0")
                configured = true;
        }
        // The configuration is set in the failing case too: the interfaces are selected only after
        // it, and nothing takes it back.
        EXPECT_TRUE(configured);
        EXPECT_EQ(selects, k.expectedSelects);
    }
}

TEST_F(DeviceManagerTest, BusyResetIsRetriedOnceAfterASecond) {
    PlugStandardTree();
    // The mouse is not bound in this test, so the reset and its retry work without a binding.
    bus_->SetResetBusyOnce("1-1.3");
    EXPECT_EQ(synchronousResetPort(mouse_), 0);
    EXPECT_TRUE(host_.HasLog("Resetting device 113 but it was busy, trying again in 1 sec"));
    int resets = 0;
    for (const std::string& line : bus_->IoctlLogFor("1-1.3"))
        resets += line.rfind("RESET", 0) == 0;
    // Two lines: the attempt that met the busy device and the one that succeeded. The final result
    // of 0 alone would not show the first.
    EXPECT_EQ(resets, 2);
}

TEST_F(DeviceManagerTest, FailedCaptureTellsThePeerAndHandsTheDeviceBack) {
    PlugStandardTree();
    // By the time of the reset the kernel drivers have already been disconnected. A failure here
    // must therefore give the interfaces back, or the device would be left without any driver.
    bus_->SetResetError("1-1.2", EIO);
    host_.Clear();
    QxuscAttach(composite_);
    // The peer sees -1 (EPERM) and its text, not the EIO the bus returned. The explanation comes
    // before the refusal.
    EXPECT_THAT(
        host_.Transcript(),
        ElementsAre(
            "SERVER_MESSAGE Error \"Operation not permitted\" (-1) trying to use this device.",
            "BIND_ACK 112 result=-1"));
    EXPECT_TRUE(host_.HasLog("Error -1 resetting device 0x1234/0x5678 for capture"));
    ExpectHandedBack("1-1.2", 2);
    EXPECT_FALSE(Devicemanager_isBound(composite_));
}

TEST_F(DeviceManagerTest, ConfigurationIsRememberedUntilUncapture) {
    PlugStandardTree();
    QxuscAttach(composite_);
    // Reads the field inside Devicemanager_with and copies it out, so the device pointer is not
    // used beyond the callback. The type is signed because -1 stands for no configuration
    // remembered.
    auto lastConfig = [&] {
        int8_t v = 0;
        EXPECT_TRUE(Devicemanager_with(composite_, [&](DEVICE* d) { v = d->lastConfigSelected; }));
        return v;
    };
    EXPECT_EQ(Devicemanager_syncSetConfig(composite_, 2), 0);
    EXPECT_EQ(lastConfig(), 2);
    EXPECT_EQ(bus_->CurrentConfig("1-1.2"), 2);
    QxuscDetach(composite_);
    // The detach clears the memory while the device itself stays known: Devicemanager_with still
    // finds it.
    EXPECT_EQ(lastConfig(), -1);
}

TEST_F(DeviceManagerTest, BusyConfigurationIsRetriedOnce) {
    PlugStandardTree();
    bus_->SetConfigBusyOnce("1-1.2");
    // The result is 0 although the first attempt was refused as busy. Only the log line shows that
    // a second one was needed.
    EXPECT_EQ(Devicemanager_syncSetConfig(composite_, 2), 0);
    EXPECT_TRUE(host_.HasLog(
        "Setting configuration 2 for device 112 but it was busy, trying again in 1 sec"));
}

TEST_F(DeviceManagerTest, StopWithBoundDevicesUnbindsEachAndLeavesNoThread) {
    PlugStandardTree();
    QxuscAttach(composite_);
    QxuscAttach(mouse_);
    host_.Clear();
    QxuscRelease();
    int unbinds = 0;
    // Counts one acknowledgement for each of the two bindings, ignoring the other message types in
    // the record.
    for (const Recorded& r : host_.Messages())
        unbinds += r.type == MSG_DEVICE_UNBIND_ACK;
    EXPECT_EQ(unbinds, 2);
    EXPECT_EQ(TaskCount(), tasksBefore_ + 3);  // the bus's recorders and URB engine
    // No device node may remain open after the release, which shows that unbinding closed the
    // files of both devices.
    EXPECT_EQ(bus_->OpenNodeCount(), 0);
}

}  // namespace
