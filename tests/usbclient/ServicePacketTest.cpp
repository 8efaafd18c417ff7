// Bytes the real service never sends: every malformed device record and
// command reply is dropped whole, without a read past the packet, and no
// session hears of it.
#include <sys/socket.h>
#include <unistd.h>

#include "DeviceRecord.h"
#include "UsbClientTestSupport.h"
#include "usb/RemoteUSBMgr.h"
#include "usb/UsbServicePacket.h"
#include "Wait.h"

namespace {

using usbclienttest::RecordingSession;
using usbclienttest::UsbClientTest;

// With its NUL this id takes 17 bytes, the id length announced by the otherwise sound headers
// below.
const std::string kId = "1209000100010002";

// Builds the nine-byte record header, multi-byte fields low byte first: Header(2, 17, 16, 5) gives
// 2 0, 17 0, 16, 5 0 0 0. Nothing is checked, so a case can announce lengths its bytes do not
// have.
std::vector<uint8_t> Header(uint16_t version, uint16_t idLen, int8_t type, uint32_t dataLen) {
    return {uint8_t(version), uint8_t(version >> 8), uint8_t(idLen), uint8_t(idLen >> 8),
            uint8_t(type),    uint8_t(dataLen),      uint8_t(dataLen >> 8), uint8_t(dataLen >> 16),
            uint8_t(dataLen >> 24)};
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::string& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Hostile {
    const char* what;
    std::vector<uint8_t> bytes;
    DevicePacketCheck check;
};

// In the wrapping case 9 header bytes, 17 id bytes and 0xFFFFFFFF data bytes add up to 25 in 32
// bits, although 30 bytes are there; the verdict must still be a length mismatch. The record with
// the inner NUL does end in a NUL at byte 17; the earlier one, at index 4, is what makes it wrong.
std::vector<Hostile> HostileRecords() {
    // The NUL is added as a counted string, since appending it as a plain literal would add
    // nothing.
    const std::string id0 = kId + std::string(1, '\0');
    return {
        {"shorter than the header", {2, 0, 17, 0, 16}, DevicePacketCheck::kTooShort},
        {"id length 0", Cat(Header(2, 0, 16, 0), ""), DevicePacketCheck::kIdLengthZero},
        {"id beyond the packet", Cat(Header(2, 200, 16, 0), id0), DevicePacketCheck::kIdBeyondPacket},
        {"id without NUL", Cat(Header(2, 16, 16, 0), kId), DevicePacketCheck::kIdNotTerminated},
        {"NUL inside the id", Cat(Header(2, 17, 16, 0), std::string("1209\0", 5) + kId.substr(5) + std::string(1, '\0')),
         DevicePacketCheck::kIdNotTerminated},
        {"empty id", Cat(Header(2, 1, 16, 0), std::string(1, '\0')), DevicePacketCheck::kIdEmpty},
        {"data length too long", Cat(Header(2, 17, 16, 5), id0 + "abcd"),
         DevicePacketCheck::kLengthMismatch},
        {"data length too short", Cat(Header(2, 17, 16, 3), id0 + "abcd"),
         DevicePacketCheck::kLengthMismatch},
        {"data length wraps", Cat(Header(2, 17, 16, 0xFFFFFFFFu), id0 + "abcd"),
         DevicePacketCheck::kLengthMismatch},
    };
}

class ServicePacketTest : public UsbClientTest {};

TEST_F(ServicePacketTest, ReaderRefusesEveryMalformedRecord) {
    for (const auto& h : HostileRecords()) {
        SCOPED_TRACE(h.what);
        // An exact-size copy, so a read past the end is caught by the
        // address sanitizer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[h.bytes.size()]);
        std::copy(h.bytes.begin(), h.bytes.end(), exact.get());
        DevicePacketView view;
        EXPECT_EQ(ReadDevicePacket(exact.get(), h.bytes.size(), &view), h.check);
    }
    // A well-formed record must pass, or a reader that refuses everything would satisfy the loop
    // above.
    const auto good = usbrelay::EncodeRecord(kId, 16, {1, 2, 3});
    DevicePacketView view;
    ASSERT_EQ(ReadDevicePacket(good.data(), good.size(), &view), DevicePacketCheck::kOk);
    EXPECT_EQ(view.hardwareId, kId);
    EXPECT_EQ(view.dataType, 16);
    EXPECT_EQ(view.payloadLength, 3u);
    EXPECT_EQ(view.payload[2], 3);
}

TEST_F(ServicePacketTest, MalformedPacketsReachNoSession) {
    RemoteUSBMgr mgr;
    auto session = std::make_shared<RecordingSession>();
    mgr.RegisterListener("S", session);
    // The session must hold the device first: without a holder, an empty Received() would say
    // nothing about the refused records.
    ASSERT_TRUE(mgr.AttachUSBDevice("S", kId, false, 1, "name"));
    for (const auto& h : HostileRecords()) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[h.bytes.size()]);
        std::copy(h.bytes.begin(), h.bytes.end(), exact.get());
        mgr.OnRecvData(nullptr, PACKET_TYPE_DEVICE, exact.get(), h.bytes.size());
    }
    EXPECT_TRUE(session->Received().empty());
    // One record has id length 0 and one has an empty id, so each message comes exactly once; the
    // other seven must cause neither.
    EXPECT_EQ(capture_->Count("[OnRecvData] [STUB] HardwareID is 0"), 1);
    EXPECT_EQ(capture_->Count("[OnRecvData] [STUB] HardwareID is empty!"), 1);
    // The device is still held: nothing above was a detach.
    EXPECT_NE(mgr.GetAttachedList(), "");

    // Replies without a NUL are read within the packet.
    for (const std::string reply : {"{\"cmd\": -2, \"result\": 0}", "{\"cmd\": -2, \"res"}) {
        // size() leaves out the terminator, so the buffer ends at the reply's last character; the
        // second reply even breaks off inside a key.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[reply.size()]);
        std::copy(reply.begin(), reply.end(), exact.get());
        mgr.OnRecvData(nullptr, PACKET_TYPE_CMD, exact.get(), reply.size());
    }
    EXPECT_GE(capture_->Count("usb init state = 1"), 1);
    EXPECT_EQ(capture_->Count("[STUB] Unknown cmd"), 1);
}

TEST_F(ServicePacketTest, ShortDetachPayloadStillRemovesTheEntry) {
    for (size_t n = 0; n <= 3; ++n) {
        SCOPED_TRACE(n);
        // A new manager and session for each length, since the detach removes the entry and the
        // received count must start at 0.
        RemoteUSBMgr mgr;
        auto session = std::make_shared<RecordingSession>();
        mgr.RegisterListener("S", session);
        ASSERT_TRUE(mgr.AttachUSBDevice("S", kId, false, 1, "name"));
        // Reason 7 in two bytes, low byte first, then source 1, logged as Undefined and User.
        // resize cuts from the end, so with n = 2 the reason is whole but the source is missing,
        // and the pair still counts as unavailable.
        std::vector<uint8_t> payload = {7, 0, 1};
        payload.resize(n);
        const auto record = usbrelay::EncodeRecord(kId, 2, payload);
        mgr.OnRecvData(nullptr, PACKET_TYPE_DEVICE, record.data(), record.size());
        EXPECT_EQ(mgr.GetAttachedList(), "");
        // The holder still hears of it: its remote computer must let go too.
        ASSERT_EQ(session->Received().size(), 1u);
        EXPECT_EQ(session->Received()[0].bytes, record);
        // The captured log spans all rounds; the byte count in the message tells them apart, so
        // each is found once.
        if (n < 3)
            EXPECT_EQ(capture_->Count("reason/source unavailable (" + std::to_string(n) + " bytes)"),
                      1);
        else
            EXPECT_EQ(capture_->Count("[STUB] DEVICE_DATA_TYPE_DETACH, Undefined, User"), 1);
    }
}

TEST_F(ServicePacketTest, HugeAnnouncedLengthEndsTheConnection) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    RemoteUSBMgr mgr;
    auto connection = std::make_unique<SocketConnection>();
    ASSERT_TRUE(connection->Accept(&mgr, fds[0], false, 0, 0));
    // Four 0xFF bytes announce 4294967295 bytes in either byte order. No body follows, so the
    // connection has to end on the header alone.
    const uint8_t header[5] = {PACKET_TYPE_DEVICE, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(::write(fds[1], header, 5), 5);
    EXPECT_TRUE(usbclienttest::WaitFor([&] { return connection->GetSocket() == -1; }, testsupport::kWaitLimitMs));
    char byte;
    EXPECT_EQ(::read(fds[1], &byte, 1), 0);  // the client's end is shut
    connection.reset();
    ::close(fds[1]);
}

TEST_F(ServicePacketTest, DetachTexts) {
    struct Case {
        uint16_t reason;
        uint8_t source;
        const char* reasonText;
        const char* sourceText;
    };
    // Codes 7 and 3 come right after the last named ones, 6 and 2; the last row takes the largest
    // value each type can hold.
    for (const Case& c : std::vector<Case>{{0, 0, "DeviceClosed", "Unknown"},
                                           {3, 1, "TooManyDevices", "User"},
                                           {6, 2, "InvalidData", "Other"},
                                           {7, 3, "Undefined", "Undefined"},
                                           {0xFFFF, 0xFF, "Undefined", "Undefined"}}) {
        EXPECT_STREQ(DetachReasonText(c.reason), c.reasonText);
        EXPECT_STREQ(DetachSourceText(c.source), c.sourceText);
    }
}

}  // namespace
