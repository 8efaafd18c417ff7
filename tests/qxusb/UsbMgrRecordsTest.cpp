// Device-data records from the client in stub mode: the checks every record
// passes, binds, raw messages, detaches and push answers.
#include <gtest/gtest.h>

#include "UsbMgrTestSupport.h"

using namespace usbtest;

namespace {

// Sends hand-made records and checks the places where their effect can show: the library (Handled,
// HandledAt, Detached), the client's socket (ReadRecord, Silent) and the log. A record starts with
// a 9-byte header: version at 0, id length at 2, type at 4, data length at 5. The NUL-terminated
// hardware id and the payload follow; a raw payload is a 33-byte message header plus its data.
// Ping comes between a send and a look at the library or the log, as it returns only after the
// record is handled.
class UsbMgrRecordTest : public StubBase {};

TEST_F(UsbMgrRecordTest, MalformedRecordsAreDroppedWithALogLine) {
    ListOne();
    Bytes good = Raw(Msg(13, kAddress, Bytes(8, 0)));
    struct Case {
        const char* name;
        Bytes record;
        const char* line;
    };
    Bytes too_long = good;
    too_long.push_back(0);  // packet longer than the record says
    Bytes too_short = good;
    Put32(too_short, 5, Get32(too_short, 5) + 1);  // DataLen beyond the packet
    Bytes huge_id = good;
    Put16(huge_id, 2, 0xFFFF);
    Bytes no_nul = good;
    no_nul[9 + 16] = 'X';
    Bytes short_msg = Raw(Msg(13, kAddress, Bytes(8, 0)));
    // Skips the record header (9) and the id with its NUL (17) to the message's size field at 29.
    // The record's own lengths still agree, so it takes the check on the message itself to catch
    // this.
    Put32(short_msg, 9 + 17 + 29, 9);  // message claims 9 payload bytes, holds 8
    // Nine bytes are a bare header, and a record must be longer than that. The record with the
    // empty id passes the length checks and fails at the device lookup instead.
    const Case cases[] = {
        {"nine bytes", Bytes(good.begin(), good.begin() + 9), "invalid length, 9 <= 9"},
        {"trailing byte", too_long, "lengths do not match"},
        {"data beyond packet", too_short, "lengths do not match"},
        {"id beyond packet", huge_id, "lengths do not match"},
        {"no NUL", no_nul, "HW ID not terminated"},
        {"empty id", Record("", 16, Msg(13, kAddress)), "recv device data, device not found, "},
        {"message shorter than size", short_msg, "message shorter than its size"},
        {"empty raw payload", Record(Id(), DEVICE_DATA_TYPE_RAW_DATA, {}),
         "message shorter than its size"},
        {"header only partly", Record(Id(), DEVICE_DATA_TYPE_RAW_DATA, Bytes(20, 0)),
         "message shorter than its size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.SendRecord(c.record);
        Ping();
        EXPECT_TRUE(log.Contains(c.line));
    }
    EXPECT_EQ(0u, Handled());
    // The well-formed record goes through.
    h.SendRecord(good);
    Ping();
    EXPECT_EQ(1u, Handled());
}

TEST_F(UsbMgrRecordTest, EmptyHardwareIdLengthIsRefused) {
    Bytes record(20, 0);
    Put16(record, 0, 2);
    record[4] = 16;
    // 9 header bytes, 0 id bytes and 11 data bytes make the 20 sent, so the lengths agree and the
    // zero id length itself is refused.
    Put32(record, 5, 11);
    h.SendRecord(record);
    Ping();
    EXPECT_TRUE(log.Contains("[UsbMgr] [STUB] recv device data, HW ID is empty"));
}

TEST_F(UsbMgrRecordTest, VersionMismatchAnswersDetachInStubMode) {
    // No device is listed, yet the answer gives reason 7 and not the 1 of an unknown device: the
    // version is checked before the lookup.
    h.SendRecord(Record(Id(), DEVICE_DATA_TYPE_RAW_DATA, Msg(13, kAddress), 1));
    const Rec answer = h.ReadRecord();
    EXPECT_EQ(Id(), answer.hardware_id);
    EXPECT_EQ(DEVICE_DATA_TYPE_DETACH, answer.type);
    EXPECT_EQ((Bytes{7, 0, 0}), answer.payload);
    EXPECT_EQ(2, answer.version);
    EXPECT_TRUE(log.Contains("recv device data, version not match, 1, 2"));
}

TEST(UsbMgrRecordVhciTest, VersionMismatchIsSilentInVhciMode) {
    // The fixture runs the service in stub mode, so this test builds its own. lib is declared
    // before h and therefore outlives it.
    LibraryHandle lib(FakeDir() + "/vhci/libQXUsbVhciCtrl.so");
    Harness h(USB_SERVICE_TYPE_VHCI, FakeDir() + "/vhci");
    ASSERT_EQ(0, h.mgr().Init());
    h.Connect();
    h.SendRecord(Record("0001000200000003", DEVICE_DATA_TYPE_RAW_DATA, Msg(13, 3), 1));
    EXPECT_TRUE(h.Silent());
}

TEST_F(UsbMgrRecordTest, UnknownDeviceIsAnsweredWithDetachNotFound) {
    ListOne();
    const std::string other = HwId(0x2222, 2, 9);
    // An ordinary message and a bind both get reason 1, so a bind has no way round the lookup.
    for (uint8_t type : {uint8_t(13), uint8_t(25)}) {
        SCOPED_TRACE(int(type));
        h.SendRecord(Record(other, DEVICE_DATA_TYPE_RAW_DATA, Msg(type, 9)));
        const Rec answer = h.ReadRecord();
        EXPECT_EQ(other, answer.hardware_id);
        EXPECT_EQ((Bytes{1, 0, 0}), answer.payload);
    }
    EXPECT_EQ(0u, Handled());
    // Listed later, the device shows no bind under way.
    state->devices.push_back(Device(0x2222, 2, 9, SimpleDescriptors(0x2222, 2, 3), "Other"));
    EXPECT_FALSE(ListedAttached(other));
}

TEST_F(UsbMgrRecordTest, BindOnlyForSupportedDevices) {
    // The last argument of SimpleDescriptors is the class: 3 may be bound, 9 (hub) is refused with
    // reason 5.
    ListDevices({Device(kVid, kPid, kAddress, SimpleDescriptors(kVid, kPid, 3), "Pad"),
                 Device(0x2222, 2, 6, SimpleDescriptors(0x2222, 2, 9), "Hub")});
    const std::string hub = HwId(0x2222, 2, 6);
    h.SendRecord(Record(hub, DEVICE_DATA_TYPE_RAW_DATA, Msg(25, 6)));
    const Rec refusal = h.ReadRecord();
    EXPECT_EQ(hub, refusal.hardware_id);
    EXPECT_EQ((Bytes{5, 0, 0}), refusal.payload);
    EXPECT_FALSE(ListedAttached(hub));

    h.SendRecord(Raw(Msg(25, kAddress)));
    Ping();
    ASSERT_EQ(1u, Handled());
    EXPECT_EQ(25, HandledAt(0)[0]);
    // The mark is set when the bind is passed on; no acknowledgement has arrived yet.
    EXPECT_TRUE(ListedAttached(Id()));
    EXPECT_TRUE(log.Contains("[UsbMgr] [STUB] recv device data, bind " + Id()));
}

TEST_F(UsbMgrRecordTest, RawMessagesOnlyForTheDevicesOwnAddress) {
    ListDevices({Device(kVid, kPid, kAddress, SimpleDescriptors(kVid, kPid, 3), "Pad"),
                 Device(0x2222, 2, 6, SimpleDescriptors(0x2222, 2, 3), "Other")});
    // Bind and control transfer naming the other device's address.
    h.SendRecord(Raw(Msg(25, 6)));
    h.SendRecord(Raw(Msg(13, 6, Bytes(8, 0))));
    Ping();
    EXPECT_EQ(0u, Handled());
    EXPECT_FALSE(ListedAttached(Id()));
    h.SendRecord(Raw(Msg(13, kAddress, Bytes(8, 0))));
    Ping();
    ASSERT_EQ(1u, Handled());
    EXPECT_EQ(kAddress, MsgAddress(HandledAt(0)));
}

TEST_F(UsbMgrRecordTest, ServerAdministrationMessagesAreDropped) {
    ListOne();
    const std::string setting = "ClientAuthorization=";
    // Both messages carry the listed device's own address, so their type gets them dropped, not
    // the address check.
    h.SendRecord(Raw(Msg(47, kAddress, Bytes(setting.begin(), setting.end()))));
    h.SendRecord(Raw(Msg(40, kAddress, Bytes{'x', 0})));
    Ping();
    EXPECT_EQ(0u, Handled());
    EXPECT_TRUE(log.Contains("recv device data, dropped hq-msg MSG_SET_CUSTOM_DEVICE_EVENT (47)"));
    EXPECT_TRUE(log.Contains("recv device data, dropped hq-msg MSG_RENAME_SERVER (40)"));
}

TEST_F(UsbMgrRecordTest, DetachRecordsAndIgnoredTypes) {
    ListOne();
    // Attach records and unknown types change nothing and answer nothing.
    h.SendRecord(Record(Id(), DEVICE_DATA_TYPE_ATTACH, Bytes{1}));
    h.SendRecord(Record(Id(), 99, Bytes{1}));
    EXPECT_TRUE(h.Silent());
    EXPECT_TRUE(Detached().empty());

    // Without a payload the reason is 0; the echo names source 2.
    state->on_detach = [this](uint32_t address) {
        Bytes ack = Msg(7, address, Bytes{1, 0, 0, 0});
        state->Emit(ack);
    };
    // One byte is too short to hold a reason, so the 1 sent here comes back as 0.
    h.SendRecord(Record(Id(), DEVICE_DATA_TYPE_DETACH, Bytes{1}));
    Rec echo = h.ReadRecord();
    EXPECT_EQ((Bytes{0, 0, 2}), echo.payload);
    h.SendRecord(Record(Id(), DEVICE_DATA_TYPE_DETACH, Bytes{4, 0, 1}));
    echo = h.ReadRecord();
    EXPECT_EQ((Bytes{4, 0, 2}), echo.payload);
    // The unbind acknowledgements of our own detaches stay here.
    EXPECT_TRUE(h.Silent());
    // The second detach is passed to the library too, although the first had already detached the
    // device.
    EXPECT_EQ((std::vector<uint32_t>{kAddress, kAddress}), Detached());
    EXPECT_TRUE(ForwardsFor(h, state, kAddress, Id()));
    // Detach of an unknown device: only a log line.
    h.SendRecord(Record(HwId(9, 9, 9), DEVICE_DATA_TYPE_DETACH, Bytes{}));
    // A raw message for an unknown device is answered with a detach; a detach for one is not.
    EXPECT_TRUE(h.Silent());
}

}  // namespace
