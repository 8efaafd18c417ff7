// Message handlers: hostile requests get their normal reply with an error
// and are never read past their declared payload (each request lives in a
// buffer of exactly its size, so the sanitizer build catches any overread);
// immediate answers, custom events, nicknames and binds.
#include "UsbMsgBuilder.h"
#include "configmanager.h"
#include "msghandler.h"

using namespace usbtest;

namespace {

// Starts each test with the composite device bound, the mouse present but unbound, and the hub
// held. The tests hand raw messages to QxuscHandleDeviceMsg and compare the recorded replies at
// fixed byte offsets.
class HandlersTest : public SimLibraryTest {
protected:
    void SetUp() override {
        SimLibraryTest::SetUp();
        PlugStandardTree();
        // A fatal failure in SetUp keeps the test body from running, so no test starts without its
        // bound device.
        ASSERT_EQ(QxuscAttach(composite_), QXUsbStubCtrl::RESULT_OK);
        host_.Clear();
    }
};

// Builds a message whose declared size and real buffer both equal the payload given. The payload
// starts at byte 33, right behind the header, so offsets of 33 and above in these tests point into
// it.
Req Raw(uint8_t type, int32_t request, uint32_t address, std::vector<uint8_t> payload) {
    Req r(type, request, address, payload.size());
    for (size_t i = 0; i < payload.size(); ++i)
        r.U8(33 + i, payload[i]);
    return r;
}

TEST_F(HandlersTest, HostileRequestsGetTheirReplyWithAnError) {
    const uint32_t a = composite_;
    // Announces 1000 bytes to send but carries 10.
    auto bulkOut = Bulk(3, a, 0x02, 1000, 0, 3, std::vector<uint8_t>(10, 1));
    // Three packets are declared, but the payload is cut to the 17 fixed bytes and two descriptors
    // of 12 bytes each, 41 in all. Size field and buffer shrink together, so reading the third
    // descriptor would leave the buffer.
    auto isoShort = Iso(36, 5, a, 0x83, {64, 64, 64}, false);
    isoShort.SetSize(17 + 12 * 2);
    isoShort.b.resize(33 + 17 + 24);
    // Two packets of 64 bytes need 128, more than the buffer length of 100 written at byte 38.
    auto isoSum = Iso(36, 6, a, 0x83, {64, 64}, false);
    isoSum.U32(38, 100);
    auto isoNone = Iso(77, 7, a, 0x83, {}, false);
    // The 18-byte payload has two leading bytes and room for 16 alternate settings. A count of 17
    // at byte 34 reaches one past the end.
    auto select = Req(51, 8, a, 18);
    select.U8(34, 17);
    // All 31 endpoint bytes are really present here, so it is the count itself that is refused.
    // The next request is the opposite: a count of 10 with only 5 bytes behind it.
    auto streams31 = Req(70, 9, a, 8 + 31);
    streams31.U32(37, 31);
    auto streamsPast = Req(72, 10, a, 8 + 5);
    streamsPast.U32(37, 10);
    // The 8 bytes of setup are followed by 4 bytes of data, while the length field at byte 39 asks
    // for 100.
    auto hubOut = Req(59, 11, a, 8 + 4);
    hubOut.U16(39, 100);
    struct Case {
        const char* what;
        Req req;
        uint8_t replyType;
        // The result does not sit at the same place in every reply: control replies carry it at
        // byte 41, the others listed here at byte 33.
        size_t resultOffset;
        int32_t result;
    } cases[] = {
        {"control shorter than its layout", Raw(13, 1, a, std::vector<uint8_t>(15, 0)), 14, 41,
         -22},
        {"control OUT wLength past the data", Ctrl(2, a, 0x40, 1, 0, 0, 100, 0, {1, 2, 3}), 14, 41,
         -22},
        {"bulk OUT length past the data", bulkOut, 19, 33, -22},
        {"bulk IN of 4 GiB", Bulk(4, a, 0x81, 0xFFFFFFFFu), 19, 33, -12},
        {"iso descriptors past the payload", isoShort, 37, 33, -22},
        {"iso lengths above the buffer length", isoSum, 37, 33, -22},
        {"iso without packets", isoNone, 37, 33, -22},
        {"select with 17 interfaces", select, 23, 33, -22},
        {"streams with 31 endpoints", streams31, 71, 33, -22},
        {"streams past the payload", streamsPast, 73, 33, -22},
        {"hub OUT past the data", hubOut, 60, 33, -22},
        {"endpoint op without its endpoint", Raw(26, 12, a, {1, 2}), 27, 33, -22},
    };
    for (Case& c : cases) {
        host_.Clear();
        int32_t request;
        // The request number starts at byte 5, which is not aligned for an int32_t, so it is
        // copied instead of read through a pointer.
        std::memcpy(&request, c.req.b.data() + 5, 4);
        EXPECT_EQ(QxuscHandleDeviceMsg(c.req.msg()), QXUsbStubCtrl::RESULT_OK);
        std::vector<Recorded> replies = RepliesTo(host_, request);
        // Exactly one reply: the request may be neither dropped nor answered twice. The lookup
        // does not wait, so the error has to be sent before the handler returns.
        ASSERT_EQ(replies.size(), 1u) << c.what;
        EXPECT_EQ(replies[0].type, c.replyType) << c.what;
        EXPECT_EQ(replies[0].Int(static_cast<int>(c.resultOffset)), c.result) << c.what;
    }
    // Types without a reply of their own are dropped with a log line.
    for (auto req : {Raw(42, 20, a, std::vector<uint8_t>(10, 0)), Raw(45, 21, a, {1, 2, 3}),
                     Raw(61, 22, a, {1, 2})}) {
        host_.Clear();
        QxuscHandleDeviceMsg(req.msg());
        EXPECT_TRUE(host_.Messages().empty());
        // The expected text is computed from the message itself: 43 bytes in all, less the 33 of
        // the header, are logged as a payload of 10.
        std::string line = "Warning, dropped a malformed message of type " +
                           std::to_string(req.b[0]) + " with a payload of " +
                           std::to_string(req.b.size() - 33) + " bytes";
        EXPECT_TRUE(host_.HasLog(line)) << line;
    }
}

TEST_F(HandlersTest, ImmediateRepliesReachTheHostBeforeTheCallReturns) {
    struct Case {
        Req req;
        uint8_t type;
        uint32_t size;
    } cases[] = {
        {Raw(2, 1, 0, {}), 17, 0},
        {Raw(33, 2, composite_, {}), 34, 12},
        {Raw(66, 3, composite_, {'p', 'w'}), 67, 0},
        {Raw(78, 4, 0, {}), 79, 1},
        {Raw(81, 5, composite_, {}), 82, 8},
    };
    for (Case& c : cases) {
        host_.Clear();
        QxuscHandleDeviceMsg(c.req.msg());
        // Read without waiting, so a reply that another thread sent after the call returned would
        // be missed here and fail the test.
        std::vector<Recorded> got = host_.Messages();
        ASSERT_EQ(got.size(), 1u) << int(c.type);
        EXPECT_EQ(got[0].type, c.type);
        // Byte 29 of the header holds the payload size, which is compared with the size listed for
        // the reply.
        EXPECT_EQ(got[0].Int(29), static_cast<int32_t>(c.size));
    }
    // The empty ignore list is one zero byte.
    host_.Clear();
    // The temporary message lives until the end of the full statement, so its buffer is valid for
    // the whole call.
    QxuscHandleDeviceMsg(Raw(78, 4, 0, {}).msg());
    EXPECT_EQ(host_.Messages()[0].bytes.back(), 0);
    // No time in use for a device that is not bound.
    host_.Clear();
    QxuscHandleDeviceMsg(Raw(81, 6, mouse_, {}).msg());
    EXPECT_TRUE(host_.Messages().empty());
}

TEST_F(HandlersTest, BindForABoundDeviceGivesNothing) {
    // The composite device is already bound, the mouse is not. Its request goes first, so that the
    // answer for the mouse shows the handler went on after ignoring it.
    QxuscHandleDeviceMsg(Raw(25, 1, composite_, {}).msg());
    QxuscHandleDeviceMsg(Raw(25, 2, mouse_, {}).msg());
    // The mouse's bind sends two messages, the acknowledgement and the new device state.
    ASSERT_TRUE(host_.WaitForCount(2));
    // Binds run one after another on their own thread: once none is left,
    // both have answered all they will.
    Msghandler_waitBindUnbindsDone();
    std::vector<std::string> t = host_.Transcript();
    EXPECT_EQ(std::count(t.begin(), t.end(), "BIND_ACK 113 result=1"), 1);
    for (const std::string& line : t)
        EXPECT_EQ(line.find("BIND_ACK 112"), std::string::npos);
}

TEST_F(HandlersTest, CustomEvents) {
    // Sends the text as an event message, with or without a closing NUL. The payload size covers
    // the NUL only when there is one.
    auto event = [&](const std::string& text, bool withNul) {
        std::vector<uint8_t> p(text.begin(), text.end());
        if (withNul)
            p.push_back(0);
        QxuscHandleDeviceMsg(Raw(47, 1, 0, p).msg());
    };
    // A value must exist first, or the removal below would prove nothing.
    Config_setSetting("onBind", "x");
    event("onBind=remove", true);
    EXPECT_EQ(Config_getSetting("onBind", nullptr, false), nullptr);
    EXPECT_TRUE(host_.HasLog("Removed custom event \"onBind=remove\""));
    // A command that arrives in a message is not stored. The setting stays unset and the log
    // points to the configuration file.
    event("onBind=echo", true);
    EXPECT_EQ(Config_getSetting("onBind", nullptr, false), nullptr);
    EXPECT_TRUE(host_.HasLog(
        "Not setting custom event \"onBind=echo\". Please edit config.ini directly instead"));
    // Without its NUL the text ends at the payload's end.
    event("onBind=", false);
    char* value = Config_getSetting("onBind", nullptr, false);
    // A non-null result shows that the setting now exists, unlike after the refused command above.
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "");
    // The returned string belongs to the caller, who has to free it.
    std::free(value);
    event("noEqualsSign", true);
    EXPECT_EQ(Config_getSetting("noEqualsSign", nullptr, false), nullptr);
    // Custom events are never answered, whether they were accepted, refused or malformed.
    EXPECT_TRUE(host_.Messages().empty());
}

// The payload of 72 bytes holds two ids, the address and then the name from byte 41, which leaves
// 64 bytes for the name. The length is not checked here, so keep test names below 64 characters.
Req Nickname(uint16_t vid, uint16_t pid, uint32_t address, const std::string& name) {
    Req r(42, 1, 0, 72);
    r.U16(33, vid);
    r.U16(35, pid);
    r.U32(37, address);
    for (size_t i = 0; i < name.size(); ++i)
        r.U8(41 + i, static_cast<uint8_t>(name[i]));
    return r;
}

// Reads the name from byte 190 of a DEVICE_INFO up to its NUL.
std::string NicknameOf(const Recorded& info) {
    return std::string(reinterpret_cast<const char*>(info.bytes.data() + 190));
}

TEST_F(HandlersTest, Nicknames) {
    // The mouse is 046d:c077 at 113.
    QxuscHandleDeviceMsg(Nickname(0x046d, 0xc077, mouse_, "Desk mouse").msg());
    ASSERT_TRUE(host_.WaitForCount(1));
    Recorded info = host_.Messages()[0];
    EXPECT_EQ(info.type, MSG_DEVICE_INFO);
    // Byte 165 lies inside the payload: the announcement carries the device's address there as
    // well.
    EXPECT_EQ(info.Int(165), static_cast<int32_t>(mouse_));
    EXPECT_EQ(NicknameOf(info), "Desk mouse");

    // An empty nickname removes it and announces the device again.
    host_.Clear();
    QxuscHandleDeviceMsg(Nickname(0x046d, 0xc077, mouse_, "").msg());
    ASSERT_TRUE(host_.WaitForCount(1));
    EXPECT_EQ(NicknameOf(host_.Messages()[0]), "");

    // 0xffff:0xffff names whatever device is at the address.
    host_.Clear();
    QxuscHandleDeviceMsg(Nickname(0xffff, 0xffff, composite_, "Slot twelve").msg());
    ASSERT_TRUE(host_.WaitForCount(1));
    char buffer[64] = {0};
    // The ids passed, 1111:2222, are not those of the composite device (1234:5678). The name can
    // therefore only be found through the address.
    Msghandler_getNickname(composite_, 0x1111, 0x2222, "", buffer);
    EXPECT_STREQ(buffer, "Slot twelve");
}

// The mouse is present but not bound, the hub can never be bound: requests
// naming them are answered as for an absent device and never reach the bus.
TEST_F(HandlersTest, DeviceRequestsForAnUnboundAddressCompleteAsForAnAbsentDevice) {
    const uint32_t m = mouse_;
    // The smallest valid stream request: a count of one endpoint at byte 37 and the endpoint
    // itself, 0x81, at byte 41.
    auto streams = [&](uint8_t type, int32_t request) {
        Req r(type, request, m, 8 + 1);
        r.U32(37, 1);
        r.U8(41, 0x81);
        return r;
    };
    // Puts 0x81 in the first payload byte when there is one. For the endpoint operations that is
    // the endpoint; other requests overwrite it or carry no payload.
    auto withPayload = [&](uint8_t type, int32_t request, uint32_t address, size_t size) {
        Req r(type, request, address, size);
        if (size > 0)
            r.U8(33, 0x81);
        return r;
    };
    Req bulkStream = Bulk(3, m, 0x81, 64);
    // A bulk stream request is made from an ordinary bulk request by changing only the type, the
    // first byte of the message.
    bulkStream.U8(0, MSG_BULK_STREAM_SUBMIT);
    Req hubIn = withPayload(59, 16, hub_, 8);
    // Replaces the byte set by the helper with 0xA3, a request that reads from a hub port. Its
    // length of 4 needs no data behind it, because the data would come from the device.
    hubIn.U8(33, 0xA3);
    hubIn.U16(39, 4);
    struct Case {
        const char* what;
        Req req;
        uint8_t replyType;
        size_t resultOffset;
        int32_t result;
    } cases[] = {
        {"control", Ctrl(1, m, 0x80, 6, 0x0100, 0, 18), 14, 41, -19},
        {"bulk", Bulk(2, m, 0x81, 64), 19, 33, -19},
        {"bulk stream", bulkStream, 19, 33, -19},
        {"port status", withPayload(20, 4, m, 0), 21, 33, -19},
        {"reset port", withPayload(22, 5, m, 0), 23, 33, -19},
        {"clear halt", withPayload(26, 6, m, 4), 27, 33, -19},
        {"reset endpoint", withPayload(28, 7, m, 4), 29, 33, -19},
        {"abort endpoint", withPayload(30, 8, m, 4), 31, 33, -19},
        {"iso", Iso(36, 9, m, 0x81, {64, 64}, false), 37, 33, -19},
        {"iso V2 (fails as type 37)", Iso(77, 10, m, 0x81, {64}, false), 37, 33, -19},
        {"port power", withPayload(48, 11, m, 4), 49, 33, -19},
        // This operation always answers 0, with or without a device.
        {"reset endpoint and clear halt", withPayload(50, 12, m, 4), 32, 33, 0},
        {"reset port with select", withPayload(51, 13, m, 18), 23, 33, -19},
        {"allocate streams", streams(70, 14), 71, 33, -19},
        {"free streams", streams(72, 15), 73, 33, -19},
        {"hub request", hubIn, 60, 33, -19},
    };
    bus_->ClearLog();
    bus_->ClearUrbs();
    for (Case& c : cases) {
        // RequestOf expects a recorded message, so the request's own bytes are wrapped in one to
        // read its number.
        int32_t request = RequestOf(Recorded{0, 0, c.req.b, {}});
        EXPECT_EQ(QxuscHandleDeviceMsg(c.req.msg()), QXUsbStubCtrl::RESULT_OK);
        Recorded reply;
        // These replies come from another thread, which the thread comparison below confirms, so
        // this test has to wait for them.
        ASSERT_TRUE(WaitReply(host_, request, &reply)) << c.what;
        EXPECT_EQ(reply.type, c.replyType) << c.what;
        uint32_t address = c.req.msg()->address;
        EXPECT_EQ(reply.address, address) << c.what;
        EXPECT_EQ(reply.Int(static_cast<int>(c.resultOffset)), c.result) << c.what;
        EXPECT_NE(reply.thread, std::this_thread::get_id()) << c.what;
    }
    // Port claims for an unbound device are dropped.
    QxuscHandleDeviceMsg(withPayload(83, 30, m, 0).msg());
    QxuscHandleDeviceMsg(withPayload(84, 31, m, 0).msg());
    // They are dropped on this thread; any worker they might have started
    // has ended once the workers are joined.
    Globals_joinWorkers();
    EXPECT_TRUE(RepliesTo(host_, 30).empty());
    // Neither a transfer nor an ioctl may have been made on the mouse or on its hub: the requests
    // were answered without touching the bus.
    EXPECT_TRUE(bus_->Urbs().empty());
    EXPECT_TRUE(bus_->IoctlLogFor("1-1.3").empty());
    EXPECT_TRUE(bus_->IoctlLogFor("1-1").empty());

    // Enumeration, pings and binding stay open for an unbound device.
    host_.Clear();
    QxuscHandleDeviceMsg(withPayload(MSG_DEVICE_ENUM, 40, m, 0).msg());
    QxuscHandleDeviceMsg(withPayload(MSG_SERVER_PING, 41, m, 0).msg());
    QxuscHandleDeviceMsg(withPayload(MSG_DEVICE_BIND, 42, m, 0).msg());
    ASSERT_TRUE(host_.WaitForCount(4));
    // The bind runs on its own thread, so the binding is awaited separately from the messages.
    ASSERT_TRUE(testsupport::WaitFor([&] { return Devicemanager_isBound(m); }));
    bool enumerated = false, pinged = false;
    for (const Recorded& r : host_.Messages()) {
        // The bind also leads to a DEVICE_INFO for the mouse. The request number 40 picks out the
        // one that answers the enumeration.
        enumerated = enumerated || (r.type == MSG_DEVICE_INFO && RequestOf(r) == 40);
        pinged = pinged || r.type == MSG_SERVER_PING_ACK;
    }
    EXPECT_TRUE(enumerated);
    EXPECT_TRUE(pinged);

    // Once bound, the same requests reach the device.
    bus_->ClearLog();
    Recorded reply;
    // The same kind of request failed with -19 above. It now returns 0 and leaves a transfer on
    // the bus, so the earlier refusal came from the missing binding alone.
    QxuscHandleDeviceMsg(Ctrl(50, m, 0x80, 6, 0x0100, 0, 18).msg());
    ASSERT_TRUE(WaitReply(host_, 50, &reply));
    EXPECT_EQ(reply.Int(41), 0);
    EXPECT_FALSE(bus_->Urbs().empty());
    QxuscHandleDeviceMsg(withPayload(83, 51, m, 0).msg());
    // The claim is made on the parent hub, so it shows in the log of "1-1" and not in that of the
    // mouse.
    auto hubLog = bus_->IoctlLogFor("1-1");
    EXPECT_NE(std::find_if(hubLog.begin(), hubLog.end(),
                           [](const std::string& l) { return l.rfind("CLAIM_PORT", 0) == 0; }),
              hubLog.end());
}

}  // namespace
