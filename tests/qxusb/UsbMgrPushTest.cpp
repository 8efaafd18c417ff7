// Push mode on the device side: when the offer is made, the renumbering of
// requests, where answers go, and the push thread's window.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "UsbMgrTestSupport.h"

using namespace usbtest;
using namespace std::chrono_literals;

namespace {

// The push trigger's clock is the test's: it moves the clock instead of
// waiting.
class UsbMgrPushTest : public StubBase {
protected:
    UsbMgrPushTest()
        : StubBase(UsbMgrOptions{
              {}, [this] { return base_ + std::chrono::nanoseconds(offset_ns_.load()); }}) {}
    void At(std::chrono::nanoseconds t) { offset_ns_.store(t.count()); }

    // The library answers n polls of endpoint 0x81 with the given handler;
    // each goes to the client as raw data (read at once, so the socket never
    // fills up).
    void Answers(uint32_t address, int n, uint64_t handler) {
        for (int i = 0; i < n; ++i) {
            state->Emit(Msg(19, address, Bytes{0x81, 0, 0, 0}, 0, handler));
            ExpectRaw(1);
        }
    }
    // Reads n forwarded records, all raw data.
    void ExpectRaw(int n) {
        for (int i = 0; i < n; ++i) {
            const Rec r = h.ReadRecord();
            ASSERT_EQ(DEVICE_DATA_TYPE_RAW_DATA, r.type) << i;
        }
    }
    // Brings the device at address to the offer: control answer, a captured
    // poll, then 100 poll answers with more than 3 s of quiet.
    Rec DriveToOffer(const std::string& id, uint32_t address) {
        At(0s);
        state->Emit(Msg(14, address, Bytes(16, 0)));
        ExpectRaw(1);
        h.SendRecord(Record(id, DEVICE_DATA_TYPE_RAW_DATA,
                            Msg(18, address, Bytes{0x81, 1, 0, 0, 0, 0, 0, 0}, 0, 999)));
        Ping();  // the poll has been captured
        At(1s);
        Answers(address, 100, 1000);                  // within 3 s of the control answer: no offer
        state->Emit(Msg(14, address, Bytes(16, 0)));  // the trigger starts again
        ExpectRaw(1);
        At(2s);
        Answers(address, 99, 1000);
        At(4500ms);
        state->Emit(Msg(19, address, Bytes{0x81, 0, 0, 0}, 0, 1000));
        const Rec offer = h.ReadRecord();
        EXPECT_EQ(DEVICE_DATA_TYPE_ENABLE_PUSH, offer.type);
        ExpectRaw(1);
        return offer;
    }
    Bytes Accept(uint64_t last_request, int32_t overlap, uint8_t platform) {
        Bytes answer(14, 0);
        answer[0] = 1;
        Put64(answer, 1, last_request);
        Put32(answer, 9, static_cast<uint32_t>(overlap));
        answer[13] = platform;
        return answer;
    }

    PushClock::time_point base_ = PushClock::now();
    std::atomic<int64_t> offset_ns_{0};
};

TEST_F(UsbMgrPushTest, OfferVersionByVendor) {
    // 0x056A always pushes 0x81 (version 1); another vendor needs a push list
    // entry naming one of its HID endpoints (version 2 with the endpoint).
    ListDevices({Device(0x056A, 0x0300, 7, SimpleDescriptors(0x056A, 0x0300, 3), "Tablet"),
                 Device(0x1111, 0x0001, 8, SimpleDescriptors(0x1111, 1, 3), "Pad")},
                ",\"white_list\":{\"class\":[3],\"push_mode_list\":[{\"vid_pid\":286326785,"
                "\"endpointid\":129}]}");
    EXPECT_EQ((Bytes{1, 0, 0, 0, 6}), DriveToOffer(HwId(0x056A, 0x0300, 7), 7).payload);
    EXPECT_EQ((Bytes{2, 0, 0, 0, 6, 0x81}), DriveToOffer(HwId(0x1111, 1, 8), 8).payload);
    EXPECT_EQ(PUSH_TRY_ENABLE, PushState(HwId(0x1111, 1, 8)));
    EXPECT_TRUE(log.Contains("[UsbMgr] [STUB][0x000008] try enable push mode"));
}

TEST_F(UsbMgrPushTest, DeviceWithoutPushEndpointIsNeverOffered) {
    ListOne();  // vendor 0x1111 without a push list entry
    At(0s);
    state->Emit(Msg(14, kAddress, Bytes(16, 0)));
    ExpectRaw(1);
    h.SendRecord(Raw(Msg(18, kAddress, Bytes{0x81, 1, 0, 0, 0, 0, 0, 0}, 0, 999)));
    Ping();
    At(10s);
    Answers(kAddress, 150, 1000);
    EXPECT_TRUE(h.Silent());
    EXPECT_EQ(PUSH_WAIT_INIT, PushState(Id()));
}

TEST_F(UsbMgrPushTest, AnswersThatDoNotAcceptLeaveTheOfferStanding) {
    ListDevices({Device(0x056A, 0x0300, 7, SimpleDescriptors(0x056A, 0x0300, 3), "Tablet")});
    const std::string id = HwId(0x056A, 0x0300, 7);
    DriveToOffer(id, 7);
    h.SendRecord(Record(id, DEVICE_DATA_TYPE_RETURN_ENABLE_PUSH, Bytes(13, 1)));
    Ping();
    EXPECT_TRUE(log.Contains("push-mode return, invalid payload len 13 (14)"));
    EXPECT_EQ(PUSH_TRY_ENABLE, PushState(id));
    // PushState's own refusing answer kept it as well, and an accepting
    // answer is still taken.
    EXPECT_EQ(PUSH_TRY_ENABLE, PushState(id));
    h.SendRecord(Record(id, DEVICE_DATA_TYPE_RETURN_ENABLE_PUSH, Accept(1000, 0, 3)));
    Ping();
    EXPECT_EQ(PUSH_ENABLED, PushState(id));
}

TEST_F(UsbMgrPushTest, ListingAgainKeepsTheRecordAndItsOffer) {
    const auto tablet = Device(0x056A, 0x0300, 7, SimpleDescriptors(0x056A, 0x0300, 3), "Tablet");
    ListDevices({tablet});
    const std::string id = HwId(0x056A, 0x0300, 7);
    DriveToOffer(id, 7);
    auto renamed = tablet;
    std::strcpy(renamed.ProductName, "Renamed");
    ListDevices({renamed});
    EXPECT_EQ(PUSH_TRY_ENABLE, PushState(id));
}

TEST_F(UsbMgrPushTest, WindowsPeerRequestsAreRenumberedAndRestored) {
    ListDevices({Device(0x056A, 0x0300, 7, SimpleDescriptors(0x056A, 0x0300, 3), "Tablet")});
    const std::string id = HwId(0x056A, 0x0300, 7);
    DriveToOffer(id, 7);
    // Overlap 0: the push thread submits nothing of its own.
    h.SendRecord(Record(id, DEVICE_DATA_TYPE_RETURN_ENABLE_PUSH, Accept(1000, 0, 3)));
    Ping();
    ASSERT_EQ(PUSH_ENABLED, PushState(id));
    const size_t before = Handled();
    h.SendRecord(Record(id, DEVICE_DATA_TYPE_RAW_DATA, Msg(13, 7, Bytes(8, 0), 7)));
    Ping();
    ASSERT_EQ(before + 1, Handled());
    EXPECT_EQ(1001, MsgRequest(HandledAt(before)));

    // The answer to it goes back with the client's own number.
    state->Emit(Msg(14, 7, Bytes(16, 0), 1001));
    Rec r = h.ReadRecord();
    EXPECT_EQ(DEVICE_DATA_TYPE_RAW_DATA, r.type);
    EXPECT_EQ(7, MsgRequest(r.payload));
    // An answer at or above the first push id is pushed data; below, ordinary.
    state->Emit(Msg(19, 7, Bytes{0x81, 0, 0, 0}, 1005));
    r = h.ReadRecord();
    EXPECT_EQ(DEVICE_DATA_TYPE_RAW_PUSH_DATA, r.type);
    EXPECT_EQ(1005, MsgRequest(r.payload));
    state->Emit(Msg(19, 7, Bytes{0x81, 0, 0, 0}, 12));
    EXPECT_EQ(DEVICE_DATA_TYPE_RAW_DATA, h.ReadRecord().type);
}

TEST_F(UsbMgrPushTest, PushThreadKeepsTheWindowAndStopsOnDetach) {
    ListDevices({Device(0x056A, 0x0300, 7, SimpleDescriptors(0x056A, 0x0300, 3), "Tablet")});
    const std::string id = HwId(0x056A, 0x0300, 7);
    DriveToOffer(id, 7);
    const size_t before = Handled();
    h.SendRecord(Record(id, DEVICE_DATA_TYPE_RETURN_ENABLE_PUSH, Accept(1000, 2, 6)));
    auto wait_handled = [&](size_t n) {
        testsupport::WaitFor([&] { return Handled() >= n; });
        return Handled();
    };
    ASSERT_EQ(before + 2, wait_handled(before + 2));
    EXPECT_EQ(1001u, MsgHandler(HandledAt(before)));
    EXPECT_EQ(1002u, MsgHandler(HandledAt(before + 1)));
    EXPECT_EQ(0x81, HandledAt(before)[33]);
    // A request of the using side counts against the same window. Its record
    // is handled under the push lock, which the push thread holds until its
    // window is full, so once it is answered the push thread has stopped.
    h.SendRecord(
        Record(id, DEVICE_DATA_TYPE_RAW_DATA, Msg(18, 7, Bytes{0x81, 1, 0, 0, 0, 0, 0, 0}, 0, 55)));
    Ping();
    EXPECT_EQ(before + 3, Handled()) << "never more than two in flight";
    EXPECT_EQ(1003u, MsgHandler(HandledAt(before + 2)));
    // One answer frees one place.
    state->Emit(Msg(19, 7, Bytes{0x81, 0, 0, 0}, 0, 1002));
    EXPECT_EQ(DEVICE_DATA_TYPE_RAW_PUSH_DATA, h.ReadRecord().type);
    EXPECT_EQ(before + 4, wait_handled(before + 4));
    EXPECT_EQ(1004u, MsgHandler(HandledAt(before + 3)));
    // The answer to the using side's request goes back under its handler.
    state->Emit(Msg(19, 7, Bytes{0x81, 0, 0, 0}, 0, 1003));
    const Rec restored = h.ReadRecord();
    EXPECT_EQ(DEVICE_DATA_TYPE_RAW_DATA, restored.type);
    EXPECT_EQ(55u, MsgHandler(restored.payload));
    // The thread refills the window when its own answers wake it.
    state->Emit(Msg(19, 7, Bytes{0x81, 0, 0, 0}, 0, 1004));
    EXPECT_EQ(DEVICE_DATA_TYPE_RAW_PUSH_DATA, h.ReadRecord().type);
    ASSERT_EQ(before + 6, wait_handled(before + 6));
    EXPECT_EQ(1006u, MsgHandler(HandledAt(before + 5)));

    // A detach resets the device and ends its push thread.
    h.SendRecord(Record(id, DEVICE_DATA_TYPE_DETACH, Bytes{0, 0, 1}));
    h.ReadRecord();
    Ping();
    EXPECT_EQ(PUSH_WAIT_INIT, PushState(id));
    EXPECT_TRUE(log.Contains("StubPushThread stop"));
}

}  // namespace
