// JSON commands and the device list of the service core, in process.
#include <gtest/gtest.h>

#include <map>

#include "UsbMgrTestSupport.h"

using namespace usbtest;

namespace {

// Runs the manager in stub mode against a fake control library whose state the tests edit
// directly. A test fills state->devices, sends commands through the harness and reads the replies
// in the order they were sent. A device put into the state is unknown to the manager until a LIST
// command has fetched it.
class UsbMgrStubTest : public ::testing::Test {
protected:
    // The manager is initialised before the client connects, so INIT commands in these tests are
    // repeated ones and serve to pass device lists.
    void SetUp() override {
        state = lib.Get<FakeStubState>("FakeStubGetState");
        ASSERT_NE(nullptr, state);
        ASSERT_EQ(0, h.mgr().Init());
        h.Connect();
    }
    // Returns a copy made under the state's mutex, so the caller can compare it without holding
    // the lock.
    std::vector<uint32_t> Detached() {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->detached;
    }
    // The extra text goes in front of the closing brace and so has to start with a comma, as in
    // ",\"list_id\":7". One reply is read for the one command sent, which keeps later reads in
    // step.
    std::string List(const std::string& extra = "") {
        h.Cmd("{\"cmd\":256" + extra + "}");
        return h.ReadJson();
    }
    // Each listed device's product name with its "support" flag.
    std::map<std::string, bool> Support(const std::string& extra = "") {
        // Keyed by product name, so two entries with the same name would merge into one. The tests
        // that use it give their devices different names.
        std::map<std::string, bool> support;
        auto reply = ParseJson(List(extra));
        for (const auto& e : reply["device_array"].GetArray())
            support[e["product_name"].GetString()] = e["support"].GetBool();
        return support;
    }
    // One device of each of the classes 3, 8 and 9: which of them a list
    // reply supports shows the class white list in force.
    void OneDevicePerClass() {
        state->devices = {Device(0x1234, 1, 5, SimpleDescriptors(0x1234, 1, 8), "Disk"),
                          Device(0x2345, 1, 6, SimpleDescriptors(0x2345, 1, 3), "Mouse"),
                          Device(0x3456, 1, 7, SimpleDescriptors(0x3456, 1, 9), "Other")};
    }
    using Supported = std::map<std::string, bool>;
    // Members are built in this order and destroyed in reverse. The log capture is in place before
    // the manager starts, and the harness goes away before the library handle and the log it
    // depends on.
    qxtest::CapturedLog log;
    LibraryHandle lib{FakeDir() + "/libQXUsbStubCtrl.so"};
    FakeStubState* state = nullptr;
    Harness h{USB_SERVICE_TYPE_STUB, FakeDir()};
};

TEST(UsbMgrCommandTest, PingInitAndTypeInEveryMode) {
    struct Case {
        USB_SERVICE_TYPE type;
        std::string dir;
        const char* library;
        int type_value;
    };
    const Case cases[] = {
        {USB_SERVICE_TYPE_STUB, FakeDir(), "/libQXUsbStubCtrl.so", 2},
        {USB_SERVICE_TYPE_VHCI, FakeDir() + "/vhci", "/libQXUsbVhciCtrl.so", 1},
        {USB_SERVICE_TYPE_UNKNOWN, "/nonexistent", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type_value);
        // Declared before the harness so that it is destroyed after it. It stays empty in unknown
        // mode, where there is no library to open.
        std::unique_ptr<LibraryHandle> lib;
        if (c.library)
            lib = std::make_unique<LibraryHandle>(c.dir + c.library);
        // Init() is not called directly here, unlike in the fixture, so that the first INIT
        // command is the one that initialises and can answer 0.
        Harness h(c.type, c.dir);
        h.Connect();
        h.Cmd("{\"cmd\":1}");
        EXPECT_EQ("{\"cmd\":-1,\"result\":0}", h.ReadJson());
        // The first INIT initialises (0), later ones find it done (2).
        h.Cmd("{\"cmd\":2}");
        EXPECT_EQ("{\"cmd\":-2,\"result\":0}", h.ReadJson());
        h.Cmd("{\"cmd\":2,\"debug\":1}");
        EXPECT_EQ("{\"cmd\":-2,\"result\":2}", h.ReadJson());
        // The ping is repeated to show that it answers the same before and after initialisation.
        h.Cmd("{\"cmd\":1}");
        EXPECT_EQ("{\"cmd\":-1,\"result\":0}", h.ReadJson());
        h.Cmd("{\"cmd\":3}");
        EXPECT_EQ("{\"cmd\":-3,\"result\":0,\"type\":" + std::to_string(c.type_value) + "}",
                  h.ReadJson());
    }
}

TEST_F(UsbMgrStubTest, CommandNumberForms) {
    // The command number may be a string of digits or a boolean: "256" acts as 256, and true acts
    // as 1, a ping. The reply carries the negated number in both cases.
    h.Cmd("{\"cmd\":\"256\"}");
    EXPECT_EQ("{\"cmd\":-256,\"result\":0,\"device_array\":[]}", h.ReadJson());
    h.Cmd("{\"cmd\":true}");
    EXPECT_EQ("{\"cmd\":-1,\"result\":0}", h.ReadJson());
    // Ignored without an answer: the echo of a ping, unknown numbers,
    // malformed text, roots that are no object, a missing or zero command.
    for (const char* text : {"{\"cmd\":-1}", "{\"cmd\":300}", "{\"cmd\":1} x", "[1]",
                             "{\"debug\":1}", "{\"cmd\":0}", "{\"cmd\":1,}"})
        h.Cmd(text);
    // One check after the loop covers all seven texts, since an answer to any of them would still
    // be waiting to be read.
    EXPECT_TRUE(h.Silent());
    EXPECT_TRUE(log.Contains("[UsbMgr] [STUB] recv, unknown cmd \"300\""));
    // The offset counts from 0: the object takes up 0 to 8, the blank is 9 and the stray x is 10.
    EXPECT_TRUE(log.Contains(
        "[UsbMgr] [STUB] unknown cmd \"{\"cmd\":1} x\", error offset = 10, The document root "
        "must not be followed by other values."));
    EXPECT_TRUE(log.Contains("[UsbMgr] [STUB] unknown cmd \"[1]\""));
    EXPECT_TRUE(log.Contains("[UsbMgr] [STUB] unknown cmd \"{\"cmd\":0}\""));
    EXPECT_FALSE(log.Contains("unknown cmd \"-1\""));
    // The text ends at its first NUL: what follows is not parsed.
    Bytes payload = {'{', '"', 'c', 'm', 'd', '"', ':', '1', '}', 0, 'x', 'y'};
    // Sent as a raw packet to get the NUL and the bytes behind it across. Had they been parsed,
    // the text would be refused like the one with the trailing x above, and no ping answer would
    // come.
    h.SendPacket(2, payload);
    EXPECT_EQ("{\"cmd\":-1,\"result\":0}", h.ReadJson());
}

TEST_F(UsbMgrStubTest, DeeplyNestedCommandIsRefusedAndTheConnectionGoesOn) {
    // Far deeper than any command: once a stack overflow of the service.
    const size_t depth = 100000;
    h.Cmd(std::string(depth, '[') + std::string(depth, ']'));
    EXPECT_TRUE(h.Silent());
    EXPECT_TRUE(log.Contains("[UsbMgr] [STUB] unknown cmd \"[[[["));
    // This is RapidJSON's message for a handler that returned false, so parsing was stopped on the
    // way down. It tells this refusal apart from that of a well-formed root that is merely not an
    // object, such as "[1]" above.
    EXPECT_TRUE(log.Contains(", Terminate parsing due to Handler error."));
    // Moderate nesting inside a real command still parses.
    h.Cmd("{\"cmd\":1,\"x\":[[[[[[[[1]]]]]]]]}");
    // The answer also proves that the connection outlived the refused text.
    EXPECT_EQ("{\"cmd\":-1,\"result\":0}", h.ReadJson());
}

TEST_F(UsbMgrStubTest, CommandsOfTheOtherModeAnswerMinusOne) {
    h.Cmd("{\"cmd\":512,\"hardware_id\":\"0001000200000003\"}");
    // A command of the other mode gets its answer with the id emptied, while an unknown device in
    // the right mode gets its own id back. The result is -1 in both cases, so the id is what tells
    // a client which of the two happened.
    EXPECT_EQ("{\"cmd\":-512,\"hardware_id\":\"\",\"result\":-1}", h.ReadJson());
    h.Cmd("{\"cmd\":513,\"hardware_id\":\"0001000200000003\"}");
    EXPECT_EQ("{\"cmd\":-513,\"hardware_id\":\"\",\"result\":-1}", h.ReadJson());
    // Unknown device, and an empty id, in the right mode.
    h.Cmd("{\"cmd\":257,\"hardware_id\":\"0001000200000003\"}");
    EXPECT_EQ("{\"cmd\":-257,\"hardware_id\":\"0001000200000003\",\"result\":-1}", h.ReadJson());
    h.Cmd("{\"cmd\":257,\"hardware_id\":\"\"}");
    // An empty id is dropped without an answer, unlike an id that is merely unknown.
    EXPECT_TRUE(h.Silent());
    EXPECT_TRUE(Detached().empty());
}

TEST(UsbMgrCommandTest, StubDetachInVhciModeAnswersEmptyId) {
    LibraryHandle lib(FakeDir() + "/vhci/libQXUsbVhciCtrl.so");
    Harness h(USB_SERVICE_TYPE_VHCI, FakeDir() + "/vhci");
    ASSERT_EQ(0, h.mgr().Init());
    h.Connect();
    h.Cmd("{\"cmd\":257,\"hardware_id\":\"0001000200000003\"}");
    EXPECT_EQ("{\"cmd\":-257,\"hardware_id\":\"\",\"result\":-1}", h.ReadJson());
}

TEST_F(UsbMgrStubTest, StubDetachDetachesAndTellsTheClient) {
    state->devices = {Device(0x1234, 0x0001, 5, SimpleDescriptors(0x1234, 1, 8), "Disk")};
    // The manager has to list the device first; without that it would answer -1 as for an unknown
    // id.
    List();
    const std::string id = HwId(0x1234, 1, 5);
    h.Cmd("{\"cmd\":257,\"hardware_id\":\"" + id + "\"}");
    // The detach record comes before the JSON answer on the same connection, so the two reads must
    // stay in this order.
    const Rec detach = h.ReadRecord();
    EXPECT_EQ(id, detach.hardware_id);
    EXPECT_EQ(DEVICE_DATA_TYPE_DETACH, detach.type);
    EXPECT_EQ((Bytes{0, 0, 1}), detach.payload);  // reason closed, source user
    EXPECT_EQ("{\"cmd\":-257,\"hardware_id\":\"" + id + "\",\"result\":0}", h.ReadJson());
    EXPECT_EQ(std::vector<uint32_t>{5}, Detached());
    // The device stays known.
    EXPECT_TRUE(ForwardsFor(h, state, 5, id));
}

// --- Device list ---------------------------------------------------------

TEST_F(UsbMgrStubTest, InitAddsListsAndListReplacesThem) {
    // The two INIT commands name class 8 and then class 3, and the list below supports both, so
    // the second adds to the first. Each reply is read off, or the next LIST would read it as its
    // own.
    h.Cmd("{\"cmd\":2,\"white_list\":{\"class\":[8]}}");
    h.ReadJson();
    h.Cmd("{\"cmd\":2,\"white_list\":{\"class\":[3]}}");
    h.ReadJson();
    EXPECT_TRUE(log.Contains("[UsbMgr] [STUB] basic device filter : W-Class: 0x3 "));

    OneDevicePerClass();
    EXPECT_EQ((Supported{{"Disk", true}, {"Mouse", true}, {"Other", false}}), Support());
    // A LIST with lists replaces them: no class is white any more.
    EXPECT_EQ((Supported{{"Disk", false}, {"Mouse", false}, {"Other", false}}),
              Support(",\"black_list\":{\"class\":[7]}"));
    // A LIST without lists keeps them.
    h.Cmd("{\"cmd\":2,\"white_list\":{\"class\":[8]}}");
    h.ReadJson();
    EXPECT_EQ((Supported{{"Disk", true}, {"Mouse", false}, {"Other", false}}), Support());
}

TEST_F(UsbMgrStubTest, ListElementsOfOtherTypesAreSkipped) {
    OneDevicePerClass();
    // Integers are cut to their low byte: 264 is 0x108 and becomes 8, so the disk is supported.
    // The string "9" would have allowed the third device if it were converted, but is skipped, as
    // are the fraction and 4294967296, which is 2 to the power of 32 and does not fit 32 bits.
    h.Cmd("{\"cmd\":2,\"white_list\":{\"class\":[264,-3,\"9\",1.5,4294967296]}}");
    h.ReadJson();
    const Supported onlyClass8{{"Disk", true}, {"Mouse", false}, {"Other", false}};
    EXPECT_EQ(onlyClass8, Support());
    // A list member of the wrong kind counts as absent.
    h.Cmd("{\"cmd\":2,\"white_list\":[3],\"black_list\":{\"class\":3}}");
    h.ReadJson();
    EXPECT_EQ(onlyClass8, Support());
}

TEST_F(UsbMgrStubTest, SupportRules) {
    // 0x1111: class 8 allowed, 0x2222: class 8 but blocked by id, 0x3333:
    // allowed by id though its class and id are blocked, 0x4444: class 3 not
    // allowed.
    state->devices = {Device(0x1111, 1, 1, SimpleDescriptors(0x1111, 1, 8), "A"),
                      Device(0x2222, 1, 2, SimpleDescriptors(0x2222, 1, 8), "B"),
                      Device(0x3333, 1, 3, SimpleDescriptors(0x3333, 1, 9), "C"),
                      Device(0x4444, 1, 4, SimpleDescriptors(0x4444, 1, 3), "D")};
    // A vid_pid number holds the vendor in the upper 16 bits and the product in the lower:
    // 858980353 is 0x33330001 and 572653569 is 0x22220001. The third device is on both lists by
    // id, and the white entry wins.
    auto reply =
        ParseJson(List(",\"white_list\":{\"class\":[8],\"vid_pid\":[858980353]},"
                       "\"black_list\":{\"class\":[9],\"vid_pid\":[572653569,858980353]}"));
    std::map<std::string, bool> support;
    for (const auto& e : reply["device_array"].GetArray())
        support[e["product_name"].GetString()] = e["support"].GetBool();
    EXPECT_EQ((std::map<std::string, bool>{{"A", true}, {"B", false}, {"C", true}, {"D", false}}),
              support);
    // Supported entries first, then by class.
    std::vector<std::string> order;
    for (const auto& e : reply["device_array"].GetArray())
        order.push_back(e["product_name"].GetString());
    // A (class 8) and C (class 9) are supported and lead. D (class 3) and B (class 8) follow, so D
    // comes before B despite its later place in the input.
    EXPECT_EQ((std::vector<std::string>{"A", "C", "D", "B"}), order);
}

TEST_F(UsbMgrStubTest, ListEntriesNamesAndOrder) {
    const Bytes hid = SimpleDescriptors(0x046D, 0xC077, 3);
    state->devices = {Device(0x046D, 0xC077, 5, hid, "Mouse", "Logi", "S5"),
                      Device(0x046D, 0xC077, 3, hid, "Mouse", "Logi"),
                      Device(0x0781, 0x5581, 9, SimpleDescriptors(0x0781, 0x5581, 8), "Stick")};
    // This marks the mouse at address 3, which the reply shows as attached; the other two devices
    // keep their mask and are not.
    state->devices[1].StatusMask = 2;
    const std::string text = List(",\"list_id\":7,\"white_list\":{\"class\":[3]}");
    const std::string mouse3 = HwId(0x046D, 0xC077, 3), mouse5 = HwId(0x046D, 0xC077, 5);
    // The exact text also fixes the order of the members. The mouse at address 3 comes first
    // although the library lists address 5 before it, and the numbers (1) and (2) follow the order
    // of the reply. The stick has a name of its own and gets no number. The numeric list_id 7
    // comes back as a string.
    EXPECT_EQ(
        "{\"cmd\":-256,\"result\":0,\"list_id\":\"7\",\"device_array\":["
        "{\"product_name\":\"Mouse (1)\",\"manufacturer\":\"Logi\",\"hardware_id\":\"" +
            mouse3 +
            "\",\"class\":3,\"subclass\":0,\"protocol\":0,\"vendor_id\":1133,\"product_id\":49271,"
            "\"usb_version\":0,\"device_version\":0,\"support\":true,\"attached\":true,"
            "\"num_interfaces\":0,\"num_configurations\":0},"
            "{\"product_name\":\"Mouse (2)\",\"manufacturer\":\"Logi\",\"hardware_id\":\"" +
            mouse5 +
            "\",\"class\":3,\"subclass\":0,\"protocol\":0,\"vendor_id\":1133,\"product_id\":49271,"
            "\"usb_version\":0,\"device_version\":0,\"support\":true,\"attached\":false,"
            "\"num_interfaces\":0,\"num_configurations\":0},"
            "{\"product_name\":\"Stick\",\"manufacturer\":\"Maker\",\"hardware_id\":\"" +
            HwId(0x0781, 0x5581, 9) +
            "\",\"class\":8,\"subclass\":0,\"protocol\":0,\"vendor_id\":1921,\"product_id\":21889,"
            "\"usb_version\":0,\"device_version\":0,\"support\":false,\"attached\":false,"
            "\"num_interfaces\":0,\"num_configurations\":0}]}",
        text);
    // The log shows the plain product name: the number belongs to the reply and not to the
    // device's record.
    EXPECT_TRUE(log.Contains("[UsbMgr] [STUB] New device : 'Logi'-'Mouse', 0xfe"));
}

TEST_F(UsbMgrStubTest, EmptyAndFailingLists) {
    // An empty list_id is left out of the reply, while "x" further down is echoed even though the
    // listing fails.
    EXPECT_EQ("{\"cmd\":-256,\"result\":0,\"device_array\":[]}", List(",\"list_id\":\"\""));
    state->devices = {Device(0x1111, 1, 1, SimpleDescriptors(0x1111, 1, 8), "A")};
    List();
    // Shows that the device is known at this point, so that the opposite check after the failed
    // listing proves it was forgotten.
    ASSERT_TRUE(ForwardsFor(h, state, 1, HwId(0x1111, 1, 1)));
    state->list_result_first = -1;
    EXPECT_EQ("{\"cmd\":-256,\"result\":-1,\"list_id\":\"x\",\"device_array\":[]}",
              List(",\"list_id\":\"x\""));
    EXPECT_FALSE(ForwardsFor(h, state, 1, HwId(0x1111, 1, 1)));
    state->list_result_first = 0;
    // A failure of the second library call is not reported: the result stays 0 and the array is
    // empty, although the library still has a device. Just a failure of the first call gives -1.
    state->list_result_second = -1;
    EXPECT_EQ("{\"cmd\":-256,\"result\":0,\"device_array\":[]}", List());
}

TEST_F(UsbMgrStubTest, DeviceRemovedBetweenTheTwoCallsLeavesNoEmptyRecord) {
    state->devices = {Device(0x1111, 1, 1, SimpleDescriptors(0x1111, 1, 8), "A"),
                      Device(0x2222, 1, 2, SimpleDescriptors(0x2222, 1, 8), "B")};
    // The first call still counts two devices, but the second fills in one, as if the first device
    // had been unplugged in between. The reply must follow what was filled in, not the count.
    state->fill = {state->devices[1]};
    state->fill_set = true;
    auto reply = ParseJson(List());
    ASSERT_EQ(1u, reply["device_array"].Size());
    EXPECT_STREQ("B", reply["device_array"][0]["product_name"].GetString());
    // The library also tells about a device at address 0: nothing matches.
    state->Emit(Msg(19, 0));
    // A leftover zeroed record would have address 0 and could match this message, and the client
    // would then receive something.
    EXPECT_TRUE(h.Silent());
}

TEST_F(UsbMgrStubTest, KnownDeviceKeepsItsRecordAcrossLists) {
    state->devices = {Device(0x1111, 1, 1, SimpleDescriptors(0x1111, 1, 8), "A"),
                      Device(0x2222, 1, 2, SimpleDescriptors(0x2222, 1, 8), "B")};
    List();
    // The second listing changes the name: only the status mask is taken,
    // the record stays the first listing's.
    auto changed = state->devices[0];
    // The change is made on a copy, because the state's own list is replaced just below by one
    // that holds this device alone.
    std::strcpy(changed.ProductName, "Renamed");
    changed.StatusMask = 3;
    state->devices = {changed};
    auto reply = ParseJson(List());
    EXPECT_STREQ("A", reply["device_array"][0]["product_name"].GetString());
    EXPECT_TRUE(reply["device_array"][0]["attached"].GetBool());
    // The second device is absent from the later listing, so it is forgotten and its messages are
    // no longer forwarded.
    EXPECT_FALSE(ForwardsFor(h, state, 2, HwId(0x2222, 1, 2)));
}

TEST(UsbMgrCommandTest, UnknownModeListsNothing) {
    Harness h(USB_SERVICE_TYPE_UNKNOWN, "/nonexistent");
    // Initialising succeeds without a library, so it is the LIST that reports the failure, with
    // result -1 and an empty array. The white list sent along makes no difference to that.
    ASSERT_EQ(0, h.mgr().Init());
    h.Connect();
    h.Cmd("{\"cmd\":256,\"white_list\":{\"class\":[8]}}");
    EXPECT_EQ("{\"cmd\":-256,\"result\":-1,\"device_array\":[]}", h.ReadJson());
}

}  // namespace
