// Messages the stub library reports, answers given from inside the
// library's calls, and the connection lifecycle.
#include <gtest/gtest.h>

#include <thread>

#include "UsbMgrTestSupport.h"

using namespace usbtest;

namespace {

// Plays the library's side: a test lists fake devices, emits messages through state as if the
// library had reported them, and reads what reaches the client with h.ReadRecord. Messages the
// service keeps to itself show up as silence on the socket and, for some, a log line. Ping returns
// once the records sent before it are handled, so checks that depend on them come after it. The
// handlers on_handle and on_detach let the fake library report from inside a call the service is
// making.
class UsbMgrEventTest : public StubBase {};

TEST_F(UsbMgrEventTest, BindAcknowledgementOutcomes) {
    ListDevices({Device(kVid, kPid, kAddress, SimpleDescriptors(kVid, kPid, 3), "Pad", "Maker")});
    h.SendRecord(Raw(Msg(25, kAddress)));
    Ping();
    ASSERT_TRUE(ListedAttached(Id()));

    // Result 1: the bound-device record, then the acknowledgement itself.
    state->Emit(BindAck(kAddress, 1));
    Rec attach = h.ReadRecord();
    EXPECT_EQ(DEVICE_DATA_TYPE_RETURN_ATTACH, attach.type);
    EXPECT_EQ(Id(), attach.hardware_id);
    // The last payload byte is the JSON text's NUL; without it the string built from data() below
    // would read past the record.
    ASSERT_FALSE(attach.payload.empty());
    EXPECT_EQ(0, attach.payload.back());
    EXPECT_EQ(
        "{\"Index\":0,\"Vendor\":4369,\"Product\":1,\"Speed\":2,\"MountedClass\":3,"
        "\"MountedSubClass\":0,\"MountedProtocol\":0,\"MountedProductName\":\"Pad\","
        "\"MountedManufacturer\":\"Maker\",\"NumInterfaces\":1,\"SerialNumber\":\"\"}",
        std::string(reinterpret_cast<const char*>(attach.payload.data())));
    Rec raw = h.ReadRecord();
    EXPECT_EQ(DEVICE_DATA_TYPE_RAW_DATA, raw.type);
    EXPECT_EQ(39, raw.payload[0]);
    EXPECT_EQ(33u + 65878u, raw.payload.size());
    // The bind request set this mark; the acknowledgement clears it, so a later listing no longer
    // shows a bind under way.
    EXPECT_FALSE(ListedAttached(Id()));

    // -99 is "too many", anything else "init failed"; both then forwarded.
    for (int32_t result : {-99, 0, 7}) {
        SCOPED_TRACE(result);
        state->Emit(BindAck(kAddress, result));
        const Rec detach = h.ReadRecord();
        EXPECT_EQ(DEVICE_DATA_TYPE_DETACH, detach.type);
        // Results 0 and 7 both give reason 2, so zero counts as a failure here. The detach comes
        // before the raw acknowledgement, as the attach did.
        EXPECT_EQ((Bytes{uint8_t(result == -99 ? 3 : 2), 0, 0}), detach.payload);
        EXPECT_EQ(DEVICE_DATA_TYPE_RAW_DATA, h.ReadRecord().type);
    }
}

TEST_F(UsbMgrEventTest, ServerChatterAndDeviceInfoStayHere) {
    ListOne();
    for (uint8_t type : {0, 1, 9, 10, 11, 12, 15, 24})
        state->Emit(Msg(type, kAddress));
    // Vendor is at 0, product at 2, two 64-byte names at 4 and 68, the address at 132. The names
    // are padded with spaces, which the log line must show trimmed: "Pad " becomes "Pad".
    Bytes info(539, 0);
    Put16(info, 0, 0x1111);
    Put16(info, 2, 0x0001);
    std::memcpy(info.data() + 4, "Maker   ", 8);
    std::memcpy(info.data() + 68, "Pad ", 4);
    Put32(info, 132, kAddress);
    info[136] = 3;
    state->Emit(Msg(16, kAddress, info));
    EXPECT_TRUE(h.Silent());
    EXPECT_TRUE(log.Contains("[UsbMgr] [STUB][0x000005] dropped cb hq-msg MSG_SERVER_PING (10)"));
    EXPECT_TRUE(log.Contains(
        "[UsbMgr] [STUB][StubCtrl] device 1111000100000005 connected/bound, Maker, Pad"));
}

TEST_F(UsbMgrEventTest, MessageForAnUnlistedAddressIsAnInternalError) {
    ListOne();
    // Type 14 is forwarded for a listed device; 77 (0x4d) belongs to none, so there is no hardware
    // id to send it under.
    state->Emit(Msg(14, 77));
    EXPECT_TRUE(h.Silent());
    EXPECT_TRUE(
        log.Contains("[UsbMgr] [STUB][StubCtrl] internal error, address 0x00004d not found"));
}

TEST_F(UsbMgrEventTest, UnplugForwardsTheUnbindAcknowledgement) {
    ListOne();
    // No detach was asked for, so this acknowledgement means the device went away by itself, and
    // the client has to be told.
    state->Emit(Msg(7, kAddress, Bytes{1, 0, 0, 0}));
    const Rec ack = h.ReadRecord();
    EXPECT_EQ(DEVICE_DATA_TYPE_RAW_DATA, ack.type);
    EXPECT_EQ(7, ack.payload[0]);
    EXPECT_TRUE(log.Contains("[UsbMgr] [STUB][0x000005] send unbind ack, device unplug"));
}

// The library answers these requests before its call returns, on the read
// thread that holds the device lock.
TEST_F(UsbMgrEventTest, AnswersFromInsideTheLibraryCallKeepTheirOrder) {
    ListOne();
    state->on_handle = [this](MSG_HEADER* msg) {
        static const std::map<uint8_t, uint8_t> kReply = {{2, 17},  {33, 34}, {45, 45},
                                                          {66, 67}, {78, 79}, {81, 82}};
        const auto found = kReply.find(msg->type);
        // The reply copies the request number, which lets the test match answers to requests even
        // for type 45, answered with its own type.
        if (found != kReply.end())
            state->Emit(Msg(found->second, msg->address, Bytes{1, 2, 3}, msg->request));
        if (msg->type == 61) {  // ignore request: the device is unbound at once
            state->Emit(Msg(7, msg->address, Bytes{1, 0, 0, 0}));
            state->Emit(Msg(16, msg->address, Bytes(539, 0)));
        }
    };
    int request = 100;
    for (uint8_t type : {2, 33, 45, 66, 78, 81})
        h.SendRecord(Raw(Msg(type, kAddress, {}, request++)));
    std::vector<int> types, requests;
    // The numbers rise in sending order, so reading back 100 to 105 shows that no answer overtook
    // another.
    for (int i = 0; i < 6; ++i) {
        const Rec r = h.ReadRecord();
        types.push_back(r.payload[0]);
        requests.push_back(MsgRequest(r.payload));
    }
    EXPECT_EQ((std::vector<int>{17, 34, 45, 67, 79, 82}), types);
    EXPECT_EQ((std::vector<int>{100, 101, 102, 103, 104, 105}), requests);
    Ping();

    // The payload is vendor 0x1111 and product 1, low byte first. Of the two messages the handler
    // emits, type 7 is read back; type 16 is device info and stays here.
    h.SendRecord(Raw(Msg(61, kAddress, Bytes{0x11, 0x11, 0x01, 0x00})));
    const Rec unbind = h.ReadRecord();
    EXPECT_EQ(7, unbind.payload[0]);
    Ping();
}

TEST_F(UsbMgrEventTest, ClosingClientDetachesEveryDeviceWithoutForwarding) {
    ListDevices({Device(kVid, kPid, kAddress, SimpleDescriptors(kVid, kPid, 3), "Pad"),
                 Device(0x2222, 2, 6, SimpleDescriptors(0x2222, 2, 3), "Other")});
    // The acknowledgement arrives while the service is still inside its detach call, so the
    // service must already know by then that the detach is its own.
    state->on_detach = [this](uint32_t address) {
        state->Emit(Msg(7, address, Bytes{1, 0, 0, 0}));
    };

    // A second client of the same user takes over.
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    auto second = std::make_unique<SocketConnection>();
    ASSERT_TRUE(second->Accept(&h.mgr(), fds[1], false, 0, 0));
    h.mgr().OnAccept(second.get());
    EXPECT_TRUE(qxtest::ReadsEndOfStream(h.client()));
    ASSERT_TRUE(log.WaitFor("Connection closed"));
    EXPECT_TRUE(testsupport::WaitFor([&] { return Detached().size() >= 2; }));
    std::vector<uint32_t> detached = Detached();
    std::sort(detached.begin(), detached.end());
    EXPECT_EQ((std::vector<uint32_t>{5, 6}), detached);
    EXPECT_FALSE(log.Contains("send unbind ack, device unplug"));

    // Only the new client hears from the service now, and only these
    // messages: no acknowledgement of the detaches came before them. Both
    // devices stay known: what the library reports for them is forwarded.
    auto next = [&] {
        // h reads the old client's socket, so the new one is read by hand: type byte 3, a
        // four-byte length, then the record.
        uint8_t header[5];
        Rec r;
        EXPECT_TRUE(qxtest::ReadExact(fds[0], header, 5));
        EXPECT_EQ(3, header[0]);
        uint32_t length = 0;
        std::memcpy(&length, header + 1, 4);
        Bytes record(length);
        EXPECT_TRUE(qxtest::ReadExact(fds[0], record.data(), length));
        EXPECT_TRUE(ParseRecord(record, &r));
        return r;
    };
    // Had a detach acknowledgement been forwarded, it would be the first record read here, with
    // type 7 instead of 14.
    state->Emit(Msg(14, kAddress, Bytes(16, 0)));
    const Rec first = next();
    EXPECT_EQ(Id(), first.hardware_id);
    ASSERT_FALSE(first.payload.empty());
    EXPECT_EQ(14, first.payload[0]);
    state->Emit(Msg(14, 6, Bytes(16, 0)));
    EXPECT_EQ(HwId(0x2222, 2, 6), next().hardware_id);
    close(fds[0]);
    second.reset();
}

}  // namespace
