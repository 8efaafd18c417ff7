// Vhci mode against the scripted virtual host controller library: attach
// slots and their time-out, the relay in both directions, renaming and the
// using side of push mode.
#include <gtest/gtest.h>

#include <thread>

#include "UsbMgrTestSupport.h"

using namespace usbtest;
using namespace std::chrono_literals;

namespace {

const std::string kId = "1111000100000005";
constexpr uint32_t kStub = 5;

// Attach time-outs of the rigs. Only a test that waits for a time-out takes
// a short one; an attach that must be answered first gets the program's own
// minute, since a slow run can take more than 100 ms between the attach and
// its bind. A test that shows a time-out was cancelled needs both: its own
// attach answered before its time-out falls due, and a later attach's
// time-out read within the wait limit.
constexpr std::chrono::milliseconds kShortTimeout = 100ms;
constexpr std::chrono::milliseconds kCancelCheckTimeout = 5s;

class VhciRig {
public:
    explicit VhciRig(std::chrono::milliseconds timeout = 60s)
        : h(USB_SERVICE_TYPE_VHCI, Dir(), timeout) {
        v = lib.Get<FakeVhciState>("FakeVhciGetState");
        EXPECT_NE(nullptr, v);
        EXPECT_EQ(0, h.mgr().Init());
        h.Connect();
    }
    static std::string Dir() { return FakeDir() + "/vhci"; }

    void Ping() {
        h.Cmd("{\"cmd\":1}");
        ASSERT_EQ("{\"cmd\":-1,\"result\":0}", h.ReadJson());
    }
    // Starts an attach; returns the virtual address the library was given.
    unsigned StartAttach(const std::string& id, const std::string& extra = "") {
        h.Cmd("{\"cmd\":512,\"hardware_id\":\"" + id + "\"" + extra + "}");
        Ping();
        std::lock_guard<std::mutex> lock(v->mutex);
        return v->attached.empty() ? 0 : v->attached.back();
    }
    // Attach through to success: bind request relayed, acknowledgement 1.
    unsigned Attach(const std::string& id, uint32_t stub, const std::string& extra = "") {
        const unsigned address = StartAttach(id, extra);
        v->Emit(Msg(25, address));
        const Rec bind = h.ReadRecord();
        EXPECT_EQ(id, bind.hardware_id);
        EXPECT_EQ(25, bind.payload[0]);
        EXPECT_EQ(stub, MsgAddress(bind.payload));
        h.SendRecord(Record(id, DEVICE_DATA_TYPE_RAW_DATA, BindAck(stub, 1, "SER-1")));
        EXPECT_EQ("{\"cmd\":-512,\"hardware_id\":\"" + id + "\",\"result\":0}", h.ReadJson());
        Ping();
        return address;
    }
    Bytes LastHandled() {
        std::lock_guard<std::mutex> lock(v->mutex);
        return v->handled.empty() ? Bytes() : v->handled.back();
    }
    std::vector<unsigned> Detached() {
        std::lock_guard<std::mutex> lock(v->mutex);
        return v->detached;
    }
    std::vector<unsigned> Attached() {
        std::lock_guard<std::mutex> lock(v->mutex);
        return v->attached;
    }
    size_t HandledCount() {
        std::lock_guard<std::mutex> lock(v->mutex);
        return v->handled.size();
    }
    // The id under which a bind request of the library for this virtual
    // address reaches the client: the attach that waits for that address.
    // Empty when none waits for it (the request then goes nowhere).
    std::string PendingAt(unsigned address) {
        v->Emit(Msg(25, address));
        const Packet p = NextBeforePing();
        return p.type == 3 ? p.Record().hardware_id : std::string();
    }
    // Whether the library's traffic at this virtual address reaches the
    // client as the device's: the device is attached there.
    bool AttachedAt(unsigned address, const std::string& id) {
        v->Emit(Msg(14, address, Bytes(16, 0)));
        const Packet p = NextBeforePing();
        if (p.type != 3)
            return false;
        EXPECT_EQ(id, p.Record().hardware_id);
        return p.Record().hardware_id == id;
    }
    // What the service sent before the answer to a ping sent now (the
    // answer itself when nothing came first); the answer is read as well.
    Packet NextBeforePing() {
        h.Cmd("{\"cmd\":1}");
        Packet p;
        EXPECT_TRUE(h.Read(&p)) << "no answer";
        if (p.type != 2) {
            EXPECT_EQ("{\"cmd\":-1,\"result\":0}", h.ReadJson());
        }
        return p;
    }
    // Starts an attach of another device that nobody answers and reads its
    // time-out answer as the next one. The attach timers fire in the order
    // they fall due, so any time-out due before it would have come first.
    void ExpectOnlyALaterTimeOut() {
        const std::string later = "2222000200000007";
        h.Cmd("{\"cmd\":512,\"hardware_id\":\"" + later + "\"}");
        EXPECT_EQ("{\"cmd\":-512,\"hardware_id\":\"" + later + "\",\"result\":-4}", h.ReadJson());
    }

    qxtest::CapturedLog log;
    LibraryHandle lib{Dir() + "/libQXUsbVhciCtrl.so"};
    FakeVhciState* v = nullptr;
    Harness h;
};

TEST(UsbMgrVhciTest, SuccessfulAttach) {
    VhciRig rig(kCancelCheckTimeout);
    const unsigned address = rig.Attach(kId, kStub);
    EXPECT_EQ(1u, address);
    // Attached at that address, where no attach waits any more.
    EXPECT_TRUE(rig.AttachedAt(address, kId));
    EXPECT_EQ("", rig.PendingAt(address));
    // The acknowledgement reached the library under the virtual address,
    // with the device's serial number.
    const Bytes ack = rig.LastHandled();
    EXPECT_EQ(39, ack[0]);
    EXPECT_EQ(address, MsgAddress(ack));
    ASSERT_GT(ack.size(), 65719u + 6);
    EXPECT_EQ("SER-1", std::string(reinterpret_cast<const char*>(ack.data()) + 65719));
    // Its time-out was cancelled.
    rig.ExpectOnlyALaterTimeOut();
    // Attaching it again reports it attached; the list shows it.
    rig.h.Cmd("{\"cmd\":512,\"hardware_id\":\"" + kId + "\"}");
    EXPECT_EQ("{\"cmd\":-512,\"hardware_id\":\"" + kId + "\",\"result\":1}", rig.h.ReadJson());
    rig.h.Cmd("{\"cmd\":256}");
    EXPECT_EQ(
        "{\"cmd\":-256,\"result\":0,\"device_array\":[{\"product_name\":\"\","
        "\"manufacturer\":\"\",\"hardware_id\":\"" +
            kId +
            "\",\"vendor_id\":4369,\"product_id\":1,\"class\":0,\"support\":true,"
            "\"attached\":true}]}",
        rig.h.ReadJson());
    // Traffic both ways carries the other side's address.
    rig.v->Emit(Msg(13, address, Bytes(8, 0)));
    const Rec out = rig.h.ReadRecord();
    EXPECT_EQ(kId, out.hardware_id);
    EXPECT_EQ(kStub, MsgAddress(out.payload));
    rig.h.SendRecord(Record(kId, DEVICE_DATA_TYPE_RAW_DATA, Msg(14, kStub, Bytes(16, 0))));
    rig.Ping();
    EXPECT_EQ(address, MsgAddress(rig.LastHandled()));
    // The client detaches it.
    rig.h.Cmd("{\"cmd\":513,\"hardware_id\":\"" + kId + "\"}");
    const Rec detach = rig.h.ReadRecord();
    EXPECT_EQ((Bytes{0, 0, 1}), detach.payload);
    EXPECT_EQ("{\"cmd\":-513,\"hardware_id\":\"" + kId + "\",\"result\":0}", rig.h.ReadJson());
    EXPECT_EQ(std::vector<unsigned>{address}, rig.Detached());
    EXPECT_FALSE(rig.AttachedAt(address, kId));
}

TEST(UsbMgrVhciTest, RefusedBindNeverReachesTheLibrary) {
    VhciRig rig(kCancelCheckTimeout);
    const unsigned address = rig.StartAttach(kId);
    rig.v->Emit(Msg(25, address));
    rig.h.ReadRecord();
    rig.h.SendRecord(Record(kId, DEVICE_DATA_TYPE_RAW_DATA, BindAck(kStub, 0)));
    EXPECT_EQ("{\"cmd\":-512,\"hardware_id\":\"" + kId + "\",\"result\":-1}", rig.h.ReadJson());
    EXPECT_EQ("", rig.PendingAt(address));
    EXPECT_EQ(0u, rig.HandledCount());
    rig.ExpectOnlyALaterTimeOut();  // no time-out answer of its own
}

TEST(UsbMgrVhciTest, DetachOfAPendingAttachNamesTheReason) {
    const std::pair<Bytes, int> cases[] = {
        {{3, 0, 0}, -3}, {{4, 0, 0}, -5}, {{5, 0, 0}, -6}, {{6, 0, 0}, -1}, {{}, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        VhciRig rig;
        const unsigned address = rig.StartAttach(kId);
        rig.h.SendRecord(Record(kId, DEVICE_DATA_TYPE_DETACH, c.first));
        EXPECT_EQ("{\"cmd\":-512,\"hardware_id\":\"" + kId +
                      "\",\"result\":" + std::to_string(c.second) + "}",
                  rig.h.ReadJson());
        EXPECT_EQ("", rig.PendingAt(address));
    }
}

TEST(UsbMgrVhciTest, SilenceTimesOut) {
    VhciRig rig(kShortTimeout);
    const unsigned address = rig.StartAttach(kId);
    EXPECT_EQ("{\"cmd\":-512,\"hardware_id\":\"" + kId + "\",\"result\":-4}", rig.h.ReadJson());
    EXPECT_EQ("", rig.PendingAt(address));
    EXPECT_TRUE(rig.log.Contains("[UsbMgr] [VHCI] attach, timeout (60s)"));
    EXPECT_TRUE(rig.log.Contains("[UsbMgr] [VHCI][" + kId + "] attach timed out"));
}

TEST(UsbMgrVhciTest, LateTimeOutLeavesACompletedAndReusedSlotAlone) {
    VhciRig rig;
    const unsigned address = rig.Attach(kId, kStub);  // slot 0 with the timer's first id, 0
    const std::string next = "2222000200000007";
    const unsigned next_address = rig.StartAttach(next);  // slot 0 again, a new timer
    rig.h.mgr().OnAttachTimer(0, 0);
    EXPECT_TRUE(rig.h.Silent());
    EXPECT_EQ(next, rig.PendingAt(next_address));
    EXPECT_TRUE(rig.AttachedAt(address, kId));
}

TEST(UsbMgrVhciTest, SlotsAndAddresses) {
    VhciRig rig;
    const std::string name127(127, 'n'), name128(128, 'n');
    rig.StartAttach("0001000100000001", ",\"rename\":true,\"new_device_name\":\"" + name128 + "\"");
    rig.StartAttach("0001000100000002", ",\"rename\":true,\"new_device_name\":\"" + name127 + "\"");
    rig.StartAttach("0001000100000003", ",\"rename\":false,\"new_device_name\":\"abc\"");
    // A vendor part of 0 still takes its slot.
    rig.StartAttach("0000000100000004");
    EXPECT_EQ((std::vector<unsigned>{1, 2, 3, 4}), rig.Attached());
    // Each waits at its own address under the id the client asked with.
    EXPECT_EQ("0001000100000001", rig.PendingAt(1));
    EXPECT_EQ("0001000100000002", rig.PendingAt(2));
    EXPECT_EQ("0001000100000003", rig.PendingAt(3));
    EXPECT_EQ("0000000100000004", rig.PendingAt(4));
    rig.h.Cmd("{\"cmd\":512,\"hardware_id\":\"0001000100000009\"}");
    EXPECT_EQ("{\"cmd\":-512,\"hardware_id\":\"0001000100000009\",\"result\":-2}",
              rig.h.ReadJson());
    // An empty id is not answered.
    rig.h.Cmd("{\"cmd\":512,\"hardware_id\":\"\"}");
    EXPECT_TRUE(rig.h.Silent());
}

TEST(UsbMgrVhciTest, LibraryMessagesThatCannotBePlaced) {
    VhciRig rig;
    rig.v->Emit(Msg(14, 0));
    rig.v->Emit(Msg(14, 99));
    rig.v->Emit(Msg(25, 98));
    EXPECT_TRUE(rig.h.Silent());
    EXPECT_TRUE(rig.log.Contains("[UsbMgr] [VHCI] internal error, address 0x000063 not found"));
    EXPECT_TRUE(
        rig.log.Contains("[UsbMgr] [VHCI] internal error, bind address 0x000062 not found"));
    EXPECT_FALSE(rig.log.Contains("address 0x000000"));
}

TEST(UsbMgrVhciTest, UnbindFromTheDeviceSideRemovesTheDevice) {
    VhciRig rig;
    const unsigned address = rig.Attach(kId, kStub);
    rig.h.SendRecord(Record(kId, DEVICE_DATA_TYPE_RAW_DATA, Msg(7, kStub, Bytes{1, 0, 0, 0})));
    const Rec detach = rig.h.ReadRecord();
    EXPECT_EQ(DEVICE_DATA_TYPE_DETACH, detach.type);
    EXPECT_EQ((Bytes{0, 0, 2}), detach.payload);
    EXPECT_EQ(7, rig.LastHandled()[0]);
    EXPECT_EQ(address, MsgAddress(rig.LastHandled()));
    EXPECT_FALSE(rig.AttachedAt(address, kId));
    EXPECT_EQ(std::vector<unsigned>{address}, rig.Detached());
    EXPECT_TRUE(rig.log.Contains("recv unbind ack, device has been removed by stub side"));
}

// A GET_DESCRIPTOR reply: setup packet at 33, actual length at 45, data at 49.
Bytes DescriptorReply(uint8_t type, uint8_t index, uint16_t language, uint8_t w_length,
                      const Bytes& data) {
    Bytes payload(16, 0);
    payload[0] = 0x80;
    payload[1] = 6;
    payload[2] = index;
    payload[3] = type;
    Put16(payload, 4, language);
    payload[6] = w_length;
    payload[12] = static_cast<uint8_t>(data.size());
    payload.insert(payload.end(), data.begin(), data.end());
    return Msg(14, kStub, payload);
}

TEST(UsbMgrVhciTest, ProductNameReplacement) {
    struct Case {
        std::string name;
        Bytes expected;  // descriptor bytes written; empty when left alone
    };
    Bytes long63 = {128, 3};
    for (int i = 0; i < 63; ++i)
        long63.insert(long63.end(), {'x', 0});
    const Case cases[] = {
        {"abc", {8, 3, 'a', 0, 'b', 0, 'c', 0}},
        {std::string(63, 'x'), long63},
        {std::string(64, 'x'), {}},
        {"\xC3\xA9", {4, 3, 0xE9, 0x00}},                      // é: one unit
        {"\xF0\x9F\x98\x80", {6, 3, 0x3D, 0xD8, 0x00, 0xDE}},  // a pair
        {"a\xFF", {6, 3, 'a', 0, 0xFD, 0xFF}},                 // invalid byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        VhciRig rig;
        rig.Attach(kId, kStub, ",\"rename\":true,\"new_device_name\":\"" + c.name + "\"");
        Bytes device = DeviceDesc(0x1111, 1, 0, 2);
        rig.h.SendRecord(
            Record(kId, DEVICE_DATA_TYPE_RAW_DATA, DescriptorReply(1, 0, 0, 18, device)));
        rig.Ping();
        EXPECT_TRUE(rig.log.Contains("Got product string index 2"));
        Bytes original(255, 0);
        original[0] = 10;
        original[1] = 3;
        const Bytes reply = DescriptorReply(3, 2, 0x0409, 255, original);
        rig.h.SendRecord(Record(kId, DEVICE_DATA_TYPE_RAW_DATA, reply));
        rig.Ping();
        const Bytes handed = rig.LastHandled();
        ASSERT_EQ(reply.size(), handed.size());
        if (c.expected.empty()) {
            EXPECT_EQ(Bytes(reply.begin() + 45, reply.end()),
                      Bytes(handed.begin() + 45, handed.end()));
            EXPECT_TRUE(rig.log.Contains("Device name detected but too long!!"));
        } else {
            EXPECT_EQ(c.expected,
                      Bytes(handed.begin() + 49, handed.begin() + 49 + c.expected.size()));
            EXPECT_EQ(c.expected[0], handed[45]);
        }
    }
}

TEST(UsbMgrVhciTest, RenameLeavesRepliesWithoutRoomOrOfOtherStrings) {
    VhciRig rig;
    rig.Attach(kId, kStub, ",\"rename\":true,\"new_device_name\":\"abc\"");
    rig.h.SendRecord(Record(kId, DEVICE_DATA_TYPE_RAW_DATA,
                            DescriptorReply(1, 0, 0, 18, DeviceDesc(0x1111, 1, 0, 2))));
    const Bytes cases[] = {
        DescriptorReply(3, 2, 0x0409, 255, Bytes{4, 3, 'q', 0}),  // only 4 bytes of room
        DescriptorReply(3, 1, 0x0409, 255, Bytes(40, 1)),         // another string
        DescriptorReply(3, 2, 0x0407, 255, Bytes(40, 1)),         // another language
    };
    for (const auto& reply : cases) {
        rig.h.SendRecord(Record(kId, DEVICE_DATA_TYPE_RAW_DATA, reply));
        rig.Ping();
        const Bytes handed = rig.LastHandled();
        EXPECT_EQ(Bytes(reply.begin() + 34, reply.end()), Bytes(handed.begin() + 34, handed.end()));
    }
}

TEST(UsbMgrVhciTest, PushOffersAndThePushThread) {
    VhciRig rig;
    const unsigned address = rig.Attach(kId, kStub);
    auto offer = [&](const Bytes& payload) {
        rig.h.SendRecord(Record(kId, DEVICE_DATA_TYPE_ENABLE_PUSH, payload));
        const Rec answer = rig.h.ReadRecord();
        EXPECT_EQ(DEVICE_DATA_TYPE_RETURN_ENABLE_PUSH, answer.type);
        EXPECT_EQ(14u, answer.payload.size());
        return answer.payload;
    };
    // Version 1 only for the one vendor that always pushes.
    EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6}), offer(Bytes{1, 0, 0, 0, 3}));
    EXPECT_TRUE(rig.log.Contains("push-mode, vendor not supported"));
    EXPECT_EQ(0, offer(Bytes{2, 0, 0, 0, 3, 0})[0]);  // no endpoint
    EXPECT_EQ(0, offer(Bytes{2, 0, 0, 0, 3})[0]);     // too short
    EXPECT_EQ(0, offer(Bytes{9, 0, 0, 0, 3, 0x81})[0]);

    // The last poll before push mode names the request number offered.
    rig.v->Emit(Msg(18, address, Bytes{0x81, 0, 0, 0}, 0, 0x1234));
    EXPECT_EQ(18, rig.h.ReadRecord().payload[0]);
    const Bytes accepted = offer(Bytes{2, 0, 0, 0, 3, 0x81});
    EXPECT_EQ(1, accepted[0]);
    EXPECT_EQ(0x1234u, Get64(accepted, 1));
    EXPECT_EQ(2u, Get32(accepted, 9));
    EXPECT_EQ(6, accepted[13]);
    EXPECT_EQ(0, offer(Bytes{2, 0, 0, 0, 3, 0x81})[0]) << "only one offer is taken";

    // Pushed answers wait for polls, and polls for answers.
    const size_t before = rig.HandledCount();
    auto pushed = [&](uint8_t marker) {
        rig.h.SendRecord(Record(kId, DEVICE_DATA_TYPE_RAW_PUSH_DATA,
                                Msg(19, kStub, Bytes{0x81, marker}, 0, 777)));
    };
    // None went early: the two handed below carry the polls' handlers.
    pushed(0xA1);
    pushed(0xA2);
    rig.Ping();
    EXPECT_EQ(before, rig.HandledCount());
    rig.v->Emit(Msg(18, address, Bytes{0x81, 0}, 0, 501));
    rig.v->Emit(Msg(18, address, Bytes{0x81, 0}, 0, 502));
    rig.v->Emit(Msg(18, address, Bytes{0x81, 0}, 0, 503));
    ASSERT_TRUE(testsupport::WaitFor([&] { return rig.HandledCount() >= before + 2; }));
    ASSERT_EQ(before + 2, rig.HandledCount());
    std::vector<Bytes> handed;
    {
        std::lock_guard<std::mutex> lock(rig.v->mutex);
        handed.assign(rig.v->handled.begin() + before, rig.v->handled.end());
    }
    EXPECT_EQ(0xA1, handed[0][34]);
    EXPECT_EQ(501u, MsgHandler(handed[0]));
    EXPECT_EQ(address, MsgAddress(handed[0]));
    EXPECT_EQ(0xA2, handed[1][34]);
    EXPECT_EQ(502u, MsgHandler(handed[1]));
    // The polls went nowhere else; a third answer serves the waiting poll.
    EXPECT_TRUE(rig.h.Silent());
    pushed(0xA3);
    ASSERT_TRUE(testsupport::WaitFor([&] { return rig.HandledCount() >= before + 3; }));
    ASSERT_EQ(before + 3, rig.HandledCount());
    EXPECT_EQ(503u, MsgHandler(rig.LastHandled()));
}

TEST(UsbMgrVhciTest, ClosingClientDetachesAndFreesSlots) {
    VhciRig rig;
    const unsigned address = rig.Attach(kId, kStub);
    const unsigned pending = rig.StartAttach("2222000200000007");
    rig.h.Disconnect();
    EXPECT_TRUE(testsupport::WaitFor([&] { return !rig.Detached().empty(); }));
    EXPECT_EQ(std::vector<unsigned>{address}, rig.Detached());
    // A new client finds neither the device nor the waiting attach.
    rig.h.Connect();
    EXPECT_FALSE(rig.AttachedAt(address, kId));
    EXPECT_EQ("", rig.PendingAt(pending));
}

}  // namespace
