// Transfers through QxuscHandleDeviceMsg on a bound simulated device: how
// they are cut into URBs, what each reply carries, and that every request
// is answered exactly once whatever the device does.
#include <algorithm>
#include <map>
#include <random>

#include "UsbMsgBuilder.h"
#include "Wait.h"

using namespace usbtest;

namespace {

class TransfersTest : public SimLibraryTest {
protected:
    void BindComposite() {
        PlugStandardTree();
        ASSERT_EQ(QxuscAttach(composite_), QXUsbStubCtrl::RESULT_OK);
        host_.Clear();
        bus_->ClearUrbs();
        bus_->ClearLog();
    }
    Recorded Send(Req r, int timeoutMs = testsupport::kWaitLimitMs) {
        int32_t request;
        std::memcpy(&request, r.b.data() + 5, 4);
        EXPECT_EQ(QxuscHandleDeviceMsg(r.msg()), QXUsbStubCtrl::RESULT_OK);
        Recorded reply{};
        EXPECT_TRUE(WaitReply(host_, request, &reply, timeoutMs)) << "no reply to " << request;
        return reply;
    }
    std::vector<usbsim::UrbRecord> UrbsOn(unsigned ep) {
        std::vector<usbsim::UrbRecord> out;
        for (const auto& u : bus_->Urbs()) {
            if (u.endpoint == ep)
                out.push_back(u);
        }
        return out;
    }
};

class SmallUrbTransfersTest : public TransfersTest {
protected:
    SmallUrbTransfersTest() { osRelease_ = "3.2.0-sim"; }
};

TEST_F(SmallUrbTransfersTest, BulkInIsCutIntoChunksWithContinuationFlags) {
    EXPECT_TRUE(host_.HasLog("Using small URB's"));
    BindComposite();
    struct Case {
        uint8_t requestFlags;
        std::vector<unsigned> flags;
    } cases[] = {{0, {1, 5, 4}}, {2, {1, 5, 5}}};
    int32_t request = 100;
    for (const Case& c : cases) {
        bus_->ClearUrbs();
        Recorded reply = Send(Bulk(++request, composite_, 0x81, 40000, c.requestFlags));
        EXPECT_EQ(reply.type, MSG_BI_SUBMIT_URB_ACK);
        EXPECT_EQ(reply.bytes.size(), 33u + 4 + 40000);
        EXPECT_EQ(reply.Int(33), 40000);
        // Each chunk's data lands at its own offset.
        EXPECT_EQ(reply.bytes[37 + 16384 + 5], 5);
        EXPECT_EQ(reply.bytes[37 + 32768 + 7231], static_cast<uint8_t>(7231));
        auto urbs = UrbsOn(0x81);
        ASSERT_EQ(urbs.size(), 3u);
        std::vector<int> lengths;
        std::vector<unsigned> flags;
        for (const auto& u : urbs) {
            lengths.push_back(u.bufferLength);
            flags.push_back(u.flags);
            EXPECT_EQ(u.type, 3);
        }
        EXPECT_EQ(lengths, (std::vector<int>{16384, 16384, 7232}));
        EXPECT_EQ(flags, c.flags) << "request flags " << int(c.requestFlags);
    }
}

TEST_F(TransfersTest, LargeUrbsCarryABulkTransferInOneUrb) {
    BindComposite();
    Recorded reply = Send(Bulk(7, composite_, 0x81, 40000));
    EXPECT_EQ(reply.Int(33), 40000);
    auto urbs = UrbsOn(0x81);
    ASSERT_EQ(urbs.size(), 1u);
    EXPECT_EQ(urbs[0].bufferLength, 40000);
    EXPECT_EQ(urbs[0].flags, 0u);
}

TEST_F(SmallUrbTransfersTest, BulkInEndingShortOrRefusedAfterAShortPacketHasNoError) {
    BindComposite();
    usbsim::EndpointScript shortScript;
    shortScript.kind = usbsim::EndpointScript::kShort;
    shortScript.shortLength = 100;
    bus_->SetEndpoint("1-1.2", 0x81, shortScript);
    Recorded reply = Send(Bulk(1, composite_, 0x81, 40000));
    EXPECT_EQ(reply.Int(33), 100);

    usbsim::EndpointScript failing;
    failing.failSubmitAt = 2;
    failing.failErrno = EREMOTEIO;
    bus_->SetEndpoint("1-1.2", 0x82, failing);
    reply = Send(Bulk(2, composite_, 0x82, 40000));
    EXPECT_EQ(reply.Int(33), 32768);
    EXPECT_EQ(UrbsOn(0x82).size(), 3u);
}

TEST_F(TransfersTest, StallFailsTheTransferWithItsStatus) {
    BindComposite();
    usbsim::EndpointScript stall;
    stall.kind = usbsim::EndpointScript::kStall;
    bus_->SetEndpoint("1-1.2", 0x81, stall);
    bus_->SetEndpoint("1-1.2", 0x02, stall);
    EXPECT_EQ(Send(Bulk(1, composite_, 0x81, 512)).Int(33), -32);
    EXPECT_EQ(Send(Bulk(2, composite_, 0x02, 4, 0, 3, {1, 2, 3, 4})).Int(33), -32);
}

TEST_F(TransfersTest, BulkRequestNamingAnotherUrbTypeIsRefusedWithoutAUrb) {
    BindComposite();
    // 0 iso, 2 control, 7 none at all: only bulk (3) and interrupt (1) may
    // go out on a bulk or interrupt request.
    int32_t request = 10;
    for (uint32_t type : {0u, 2u, 7u}) {
        Recorded in = Send(Bulk(++request, composite_, 0x81, 64, 0, type));
        EXPECT_EQ(in.Int(33), -22) << "type " << type;
        Recorded out = Send(Bulk(++request, composite_, 0x02, 4, 0, type, {1, 2, 3, 4}));
        EXPECT_EQ(out.Int(33), -22) << "type " << type;
    }
    EXPECT_TRUE(UrbsOn(0x81).empty());
    EXPECT_TRUE(UrbsOn(0x02).empty());
    EXPECT_EQ(Send(Bulk(++request, composite_, 0x81, 64, 0, 1)).Int(33), 64);
}

TEST_F(TransfersTest, BulkOutDataReachesTheDeviceAndComesBackOnLoopback) {
    BindComposite();
    usbsim::EndpointScript loop;
    loop.kind = usbsim::EndpointScript::kLoopback;
    bus_->SetEndpoint("1-1.2", 0x02, loop);
    bus_->SetEndpoint("1-1.2", 0x82, loop);
    Recorded out = Send(Bulk(1, composite_, 0x02, 5, 0, 3, {9, 8, 7, 6, 5}));
    EXPECT_EQ(out.bytes.size(), 37u);
    EXPECT_EQ(out.Int(33), 5);
    Recorded in = Send(Bulk(2, composite_, 0x82, 64));
    EXPECT_EQ(in.Int(33), 5);
    EXPECT_EQ(std::vector<uint8_t>(in.bytes.begin() + 37, in.bytes.begin() + 42),
              (std::vector<uint8_t>{9, 8, 7, 6, 5}));
}

// A request is the caller's only during the call: whether the transfer goes
// out at once or waits behind other work of the device, the device must get
// the bytes the request held, in request order, even though the caller
// reuses its buffer as soon as each call returns and the device takes a
// while over each OUT transfer.
TEST_F(TransfersTest, BulkOutDataIsTakenDuringTheCallAndKeepsRequestOrder) {
    BindComposite();
    usbsim::EndpointScript slowLoop, loop;
    slowLoop.kind = usbsim::EndpointScript::kLoopback;
    slowLoop.delayMs = 1;
    loop.kind = usbsim::EndpointScript::kLoopback;
    bus_->SetEndpoint("1-1.2", 0x02, slowLoop);
    bus_->SetEndpoint("1-1.2", 0x82, loop);
    constexpr uint32_t kChunk = 1000;
    constexpr int kTransfers = 120;
    Req reused = Bulk(0, composite_, 0x02, kChunk, 0, 3, std::vector<uint8_t>(kChunk));
    std::vector<uint8_t> expected;
    int32_t request = 0;
    for (int i = 0; i < kTransfers; ++i) {
        // Control requests queue behind each other on the device's worker,
        // so some OUT transfers find the device busy and wait their turn.
        if (i % 3 == 0) {
            Req ctrl = Ctrl(++request, composite_, 0x80, 6, 0x0100, 0, 18);
            ASSERT_EQ(QxuscHandleDeviceMsg(ctrl.msg()), QXUsbStubCtrl::RESULT_OK);
        }
        reused.U32(5, static_cast<uint32_t>(++request));
        for (uint32_t k = 0; k < kChunk; ++k)
            reused.b[46 + k] = static_cast<uint8_t>(i * 7 + k);
        expected.insert(expected.end(), reused.b.begin() + 46, reused.b.end());
        ASSERT_EQ(QxuscHandleDeviceMsg(reused.msg()), QXUsbStubCtrl::RESULT_OK);
        std::fill(reused.b.begin() + 46, reused.b.end(), 0xEE);
    }
    ASSERT_TRUE(WaitReply(host_, request, nullptr));
    for (int32_t r = 1; r <= request; ++r) {
        Recorded reply;
        ASSERT_TRUE(WaitReply(host_, r, &reply)) << "no reply to " << r;
        if (reply.type == MSG_BI_SUBMIT_URB_ACK) {
            EXPECT_EQ(reply.Int(33), static_cast<int32_t>(kChunk)) << "request " << r;
        }
    }
    Recorded back = Send(Bulk(++request, composite_, 0x82, kChunk * kTransfers));
    ASSERT_EQ(back.Int(33), static_cast<int32_t>(kChunk * kTransfers));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), back.bytes.begin() + 37));
}

TEST_F(SmallUrbTransfersTest, IsoPacketsAreGroupedIntoUrbsOfAtMost128) {
    BindComposite();
    std::vector<uint32_t> lengths(300, 1024);
    Recorded reply = Send(Iso(36, 1, composite_, 0x83, lengths, false));
    EXPECT_EQ(reply.type, MSG_ISO_TRANSFER_URB_ACK);
    EXPECT_EQ(reply.bytes.size(), 33u + 12 + 12 * 300 + 300 * 1024);
    EXPECT_EQ(reply.Int(33), 300 * 1024);
    std::vector<int> packets;
    for (const auto& u : UrbsOn(0x83)) {
        packets.push_back(u.packets);
        EXPECT_EQ(u.flags, 2u);
    }
    EXPECT_EQ(packets, (std::vector<int>{128, 128, 44}));
    // Packet 299 (the 44th of the third URB) reports its own result.
    EXPECT_EQ(reply.Int(45 + 12 * 299 + 4), 1024);
}

TEST_F(TransfersTest, IsoV2Replies) {
    BindComposite();
    usbsim::EndpointScript source;
    source.isoActual = {10, 20};
    bus_->SetEndpoint("1-1.2", 0x83, source);
    Recorded in = Send(Iso(77, 1, composite_, 0x83, {100, 100}, false));
    EXPECT_EQ(in.type, MSG_ISO_TRANSFER_URB_V2_ACK);
    EXPECT_EQ(in.Int(29), 66);
    ASSERT_EQ(in.bytes.size(), 33u + 66);
    EXPECT_EQ(in.Int(33), 30);
    std::vector<uint8_t> data(in.bytes.begin() + 33 + 36, in.bytes.end());
    std::vector<uint8_t> expected(10, 0xA0);
    expected.insert(expected.end(), 20, 0xA1);
    EXPECT_EQ(data, expected);

    usbsim::EndpointScript stall;
    stall.kind = usbsim::EndpointScript::kStall;
    bus_->SetEndpoint("1-1.2", 0x84, stall);
    Recorded failed = Send(Iso(77, 2, composite_, 0x84, {100, 100}, false));
    EXPECT_EQ(failed.type, MSG_ISO_TRANSFER_URB_ACK);
    EXPECT_EQ(failed.Int(33), -32);

    Recorded out = Send(Iso(77, 3, composite_, 0x03, {100, 100}, true));
    EXPECT_EQ(out.type, MSG_ISO_TRANSFER_URB_ACK);
    EXPECT_EQ(out.Int(33), 200);
    EXPECT_EQ(out.Int(29), 12 + 24);
}

TEST_F(TransfersTest, ControlRequests) {
    BindComposite();
    Recorded none = Send(Ctrl(1, composite_, 0x40, 1, 0, 0, 0));
    EXPECT_EQ(none.type, MSG_URB_CTRLTRANSFER_ACK);
    EXPECT_EQ(none.bytes.size(), 33u + 16);
    auto urbs = UrbsOn(0);
    ASSERT_EQ(urbs.size(), 1u);
    EXPECT_EQ(urbs[0].bufferLength, 8);
    EXPECT_EQ(urbs[0].type, 2);

    Recorded in = Send(Ctrl(2, composite_, 0x80, 6, 0x0100, 0, 8));
    EXPECT_EQ(in.Int(29), 24);
    EXPECT_EQ(in.Int(41), 0);
    EXPECT_EQ(in.Int(45), 8);
    auto device = Fixture("storage_hid_composite.hex");
    EXPECT_EQ(std::vector<uint8_t>(in.bytes.begin() + 49, in.bytes.end()),
              std::vector<uint8_t>(device.begin(), device.begin() + 8));
    // The reply repeats the setup values.
    EXPECT_EQ(in.bytes[33], 0x80);
    EXPECT_EQ(in.bytes[34], 6);

    bus_->ClearUrbs();
    bus_->ClearLog();
    EXPECT_EQ(Send(Ctrl(4, composite_, 0x01, 11, 0, 1, 0)).Int(41), 0);
    EXPECT_EQ(Send(Ctrl(3, composite_, 0x00, 9, 0, 0, 0)).Int(41), 0);
    EXPECT_EQ(Send(Ctrl(5, composite_, 0x02, 1, 0, 0x81, 0)).Int(41), 0);
    EXPECT_TRUE(bus_->Urbs().empty());
    auto log = bus_->IoctlLogFor("1-1.2");
    auto has = [&](const std::string& s) {
        return std::find(log.begin(), log.end(), s) != log.end();
    };
    EXPECT_TRUE(has("SETCONFIGURATION -1 -> 0"));
    EXPECT_TRUE(has("CLEAR_HALT ep=81 -> 0"));
    bool setInterface = false;
    for (const auto& l : log)
        setInterface = setInterface || l.rfind("SETINTERFACE if=1 alt=0", 0) == 0;
    EXPECT_TRUE(setInterface);
}

TEST_F(TransfersTest, StalledControlUrbIsDiscardedAfterTheTimeout) {
    // Set before the device's reaper starts: it reads them unlocked.
    timings_.controlTimeoutMs = 0;  // the "ControlTimeout" setting: 3 s
    bus_->SetTimings(timings_);
    BindComposite();
    usbsim::EndpointScript never;
    never.kind = usbsim::EndpointScript::kNever;
    bus_->SetEndpoint("1-1.2", 0, never);
    auto start = std::chrono::steady_clock::now();
    Recorded reply = Send(Ctrl(1, composite_, 0x80, 6, 0x0200, 0, 64));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_EQ(reply.Int(41), -104);
    auto log = bus_->IoctlLogFor("1-1.2");
    EXPECT_NE(std::find(log.begin(), log.end(), "DISCARDURB ep=00 -> 0"), log.end());
}

// Several control URBs stuck at once each run into their own time-out and
// are discarded once; a control transfer answered in time is never
// discarded, even well after its deadline would have passed. The deadlines
// are kept on the bus's held clock, so each passes only when the test moves
// it, however slowly the machine reaps.
TEST_F(TransfersTest, EveryStalledControlUrbTimesOutAndAnAnsweredOneNever) {
    // Set before the device's reaper starts: it reads them unlocked.
    timings_.controlTimeoutMs = 150;
    bus_->SetTimings(timings_);
    BindComposite();
    bus_->HoldClock();
    usbsim::EndpointScript never;
    never.kind = usbsim::EndpointScript::kNever;
    bus_->SetEndpoint("1-1.2", 0, never);
    for (int32_t request = 1; request <= 3; ++request) {
        ASSERT_EQ(QxuscHandleDeviceMsg(Ctrl(request, composite_, 0x80, 6, 0x0200, 0, 64).msg()),
                  QXUsbStubCtrl::RESULT_OK);
    }
    ASSERT_TRUE(testsupport::WaitFor([&] { return bus_->PendingUrbCount() == 3; }));
    bus_->AdvanceClock(std::chrono::milliseconds(150));
    for (int32_t request = 1; request <= 3; ++request) {
        Recorded reply;
        ASSERT_TRUE(WaitReply(host_, request, &reply)) << "request " << request;
        EXPECT_EQ(reply.Int(41), -104);
    }
    // Every discard the watchdog made, whatever the device said to it.
    auto discards = [&] {
        auto log = bus_->IoctlLogFor("1-1.2");
        return std::count_if(log.begin(), log.end(),
                             [](const std::string& l) { return l.rfind("DISCARDURB ep=00", 0) == 0; });
    };
    EXPECT_EQ(discards(), 3);

    bus_->SetEndpoint("1-1.2", 0, usbsim::EndpointScript());
    EXPECT_EQ(Send(Ctrl(4, composite_, 0x80, 6, 0x0100, 0, 18)).Int(41), 0);
    bus_->AdvanceClock(std::chrono::seconds(1));
    // A stalled one sent after it: the watchdog discards in deadline order,
    // so by its time-out the answered one's deadline has long passed.
    bus_->SetEndpoint("1-1.2", 0, never);
    ASSERT_EQ(QxuscHandleDeviceMsg(Ctrl(5, composite_, 0x80, 6, 0x0200, 0, 64).msg()),
              QXUsbStubCtrl::RESULT_OK);
    ASSERT_TRUE(testsupport::WaitFor([&] { return bus_->PendingUrbCount() == 1; }));
    bus_->AdvanceClock(std::chrono::milliseconds(150));
    Recorded fifth;
    ASSERT_TRUE(WaitReply(host_, 5, &fifth));
    EXPECT_EQ(fifth.Int(41), -104);
    EXPECT_EQ(discards(), 4);
    for (int32_t request = 1; request <= 5; ++request)
        EXPECT_EQ(RepliesTo(host_, request).size(), 1u) << "request " << request;
}

// Large replies reuse memory of earlier ones: a short answer must not
// carry the bytes of the transfer before it behind its own.
TEST_F(TransfersTest, AShortBulkReplyCarriesNothingOfAnEarlierTransfer) {
    BindComposite();
    usbsim::EndpointScript shortIn;
    shortIn.kind = usbsim::EndpointScript::kShort;
    shortIn.shortLength = 17;
    bus_->SetEndpoint("1-1.2", 0x83, shortIn);
    const uint32_t length = 1024 * 1024;
    for (int32_t request = 1; request <= 4; request += 2) {
        Recorded full = Send(Bulk(request, composite_, 0x81, length));
        ASSERT_EQ(full.Int(33), static_cast<int32_t>(length));
        ASSERT_EQ(full.bytes[37 + 1000], static_cast<uint8_t>(1000));
        Recorded shortReply = Send(Bulk(request + 1, composite_, 0x83, length));
        ASSERT_EQ(shortReply.Int(33), 17);
        ASSERT_EQ(shortReply.bytes.size(), 37u + length);
        EXPECT_EQ(shortReply.bytes[37 + 16], 16);
        EXPECT_EQ(std::count(shortReply.bytes.begin() + 37 + 17, shortReply.bytes.end(), 0),
                  static_cast<long>(length - 17))
            << "request " << request + 1;
    }
    // A transfer that fails without data, after a full one, answers with
    // nothing but zeros behind its status.
    usbsim::EndpointScript stall;
    stall.kind = usbsim::EndpointScript::kStall;
    bus_->SetEndpoint("1-1.2", 0x83, stall);
    ASSERT_EQ(Send(Bulk(5, composite_, 0x81, length)).Int(33), static_cast<int32_t>(length));
    Recorded failed = Send(Bulk(6, composite_, 0x83, length));
    EXPECT_EQ(failed.Int(33), -EPIPE);
    ASSERT_EQ(failed.bytes.size(), 37u + length);
    EXPECT_EQ(std::count(failed.bytes.begin() + 37, failed.bytes.end(), 0),
              static_cast<long>(length));
}

TEST_F(TransfersTest, ASignalDuringPollDoesNotStopTheReaper) {
    BindComposite();
    usbsim::EndpointScript slow;
    slow.delayMs = 50;
    bus_->SetEndpoint("1-1.2", 0x81, slow);
    bus_->FailNextPollWithEintr();
    EXPECT_EQ(Send(Bulk(1, composite_, 0x81, 64)).Int(33), 64);
    EXPECT_EQ(bus_->PollEintrCount(), 1);
    EXPECT_EQ(Send(Bulk(2, composite_, 0x81, 64)).Int(33), 64);
}

TEST_F(TransfersTest, UnplugCompletesQueuedAndInFlightTransfersWithNoDevice) {
    BindComposite();
    usbsim::EndpointScript never;
    never.kind = usbsim::EndpointScript::kNever;
    bus_->SetEndpoint("1-1.2", 0x81, never);
    Req inflight = Bulk(1, composite_, 0x81, 512);
    QxuscHandleDeviceMsg(inflight.msg());
    // Wait until the URB is with the bus.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !UrbsOn(0x81).empty(); }));
    bus_->UnplugDevice("1-1.2");
    EXPECT_EQ(Send(Bulk(2, composite_, 0x02, 4, 0, 3, {1, 2, 3, 4})).Int(33), -19);
    Devicemanager_deviceDisconnected(composite_);
    Recorded reply;
    ASSERT_TRUE(WaitReply(host_, 1, &reply));
    EXPECT_EQ(reply.Int(33), -19);
    // Requests for the gone device still get their answer.
    EXPECT_EQ(Send(Ctrl(3, composite_, 0x80, 6, 0x0100, 0, 18)).Int(41), -19);
    EXPECT_EQ(RepliesTo(host_, 1).size(), 1u);
}

TEST_F(TransfersTest, MixedRunAnswersEveryRequestExactlyOnce) {
    BindComposite();
    usbsim::EndpointScript stall, shortIn, never, slow, loop;
    stall.kind = usbsim::EndpointScript::kStall;
    shortIn.kind = usbsim::EndpointScript::kShort;
    shortIn.shortLength = 17;
    never.kind = usbsim::EndpointScript::kNever;
    slow.delayMs = 1;
    loop.kind = usbsim::EndpointScript::kLoopback;
    bus_->SetEndpoint("1-1.2", 0x82, stall);
    bus_->SetEndpoint("1-1.2", 0x83, shortIn);
    bus_->SetEndpoint("1-1.2", 0x84, never);
    bus_->SetEndpoint("1-1.2", 0x85, slow);
    bus_->SetEndpoint("1-1.2", 0x06, loop);
    std::mt19937 rng(1234);
    const int total = 3000;
    for (int i = 1; i <= total; ++i) {
        if (i == total / 2)
            bus_->UnplugDevice("1-1.2");
        if (i == total / 2 + 10)
            Devicemanager_deviceDisconnected(composite_);
        Req r = Bulk(i, composite_, 0x81, 64);
        switch (rng() % 8) {
            case 0:
                r = Bulk(i, composite_, 0x82, 32);
                break;
            case 1:
                r = Bulk(i, composite_, 0x83, 4096, 2);
                break;
            case 2:
                r = Bulk(i, composite_, 0x84, 64);
                break;
            case 3: {
                r = Req(30, i, composite_, 4);  // abort the endpoint that never finishes
                r.U32(33, 0x84);
                break;
            }
            case 4:
                r = Bulk(i, composite_, 0x85, 128);
                break;
            case 5:
                r = Ctrl(i, composite_, 0x80, 6, 0x0100, 0, 18);
                break;
            case 6:
                r = Bulk(i, composite_, 0x06, 3, 0, 3, {1, 2, 3});
                break;
            default:
                r = Iso(36, i, composite_, 0x87, {64, 64, 64}, false);
        }
        ASSERT_EQ(QxuscHandleDeviceMsg(r.msg()), QXUsbStubCtrl::RESULT_OK);
    }
    ASSERT_TRUE(WaitReply(host_, total, nullptr));
    auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
    std::map<int32_t, int> counts;
    for (;;) {
        counts.clear();
        for (const Recorded& r : host_.Messages()) {
            if (RequestOf(r) > 0)
                counts[RequestOf(r)]++;
        }
        if (static_cast<int>(counts.size()) == total || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(static_cast<int>(counts.size()), total);
    for (const auto& c : counts)
        EXPECT_EQ(c.second, 1) << "request " << c.first;
}

// Aborting an endpoint while its URBs complete: the abort must only ever
// discard URBs that are still in flight, never one the reaper has already
// taken back and freed (the simulated bus reads every URB it is asked to
// discard, so the address sanitizer sees a freed one).
TEST_F(TransfersTest, AbortRacingTheReaperDiscardsOnlyUrbsInFlight) {
    BindComposite();
    usbsim::EndpointScript slow;
    slow.delayMs = 1;
    bus_->SetEndpoint("1-1.2", 0x82, slow);
    const int rounds = 150;
    const int perRound = 24;
    int32_t request = 0;
    for (int round = 0; round < rounds; ++round) {
        // Immediate completions on 0x81, a little later on 0x82: the abort
        // finds some URBs pending and some already reaped.
        for (int k = 0; k < perRound; ++k) {
            uint8_t ep = k % 2 ? 0x82 : 0x81;
            ASSERT_EQ(QxuscHandleDeviceMsg(Bulk(++request, composite_, ep, 512).msg()),
                      QXUsbStubCtrl::RESULT_OK);
        }
        Req abort(30, ++request, composite_, 4);
        abort.U32(33, round % 2 ? 0x82 : 0x81);
        ASSERT_EQ(QxuscHandleDeviceMsg(abort.msg()), QXUsbStubCtrl::RESULT_OK);
    }
    auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
    std::map<int32_t, int> counts;
    for (;;) {
        counts.clear();
        for (const Recorded& r : host_.Messages())
            counts[RequestOf(r)]++;
        if (static_cast<int32_t>(counts.size()) >= request ||
            std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(static_cast<int32_t>(counts.size()), request);
    int discarded = 0;
    for (const auto& c : counts)
        EXPECT_EQ(c.second, 1) << "request " << c.first;
    for (const Recorded& r : host_.Messages()) {
        if (r.type == MSG_BI_SUBMIT_URB_ACK && r.Int(33) >= 0 && r.Int(33) < 512)
            ++discarded;
        // A cancelled IN transfer ends without error, with what it got.
        if (r.type == MSG_BI_SUBMIT_URB_ACK) {
            EXPECT_GE(r.Int(33), 0);
            EXPECT_LE(r.Int(33), 512);
        }
    }
    EXPECT_GT(discarded, 0) << "the aborts met URBs in flight";
}

}  // namespace
