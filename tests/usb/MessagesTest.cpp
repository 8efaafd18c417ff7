// USB-sharing messages: the library's builders against byte images written
// field by field from the wire layout, validation of received messages and
// the routing to the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "UsbTestSupport.h"
#include "configmanager.h"
#include "msghandler.h"
#include "network_server.h"

using namespace usbtest;

namespace {

// A little-endian image builder that knows nothing of the library's records.
struct Image {
    std::vector<uint8_t> b;
    // A header takes 33 bytes and the payload follows. All bytes start at zero, so a byte that a
    // test does not set is still compared, as zero.
    explicit Image(size_t payload) : b(33 + payload, 0) {}
    // at() throws on an offset outside the image, so a wrong size or offset in a test shows up at
    // once.
    void U8(size_t off, uint8_t v) { b.at(off) = v; }
    void U16(size_t off, uint16_t v) {
        b.at(off) = v & 0xff;
        b.at(off + 1) = v >> 8;
    }
    // Low byte first: 539 is 0x21b and is stored as 1b 02 00 00.
    void U32(size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.at(off + i) = (v >> (8 * i)) & 0xff;
    }
    // Writes no terminator; the zero fill supplies it, provided the next field is not written
    // directly behind the text.
    void Str(size_t off, const std::string& s) {
        for (size_t i = 0; i < s.size(); ++i)
            b.at(off + i) = static_cast<uint8_t>(s[i]);
    }
    void Bytes(size_t off, const std::vector<uint8_t>& v) {
        for (size_t i = 0; i < v.size(); ++i)
            b.at(off + i) = v[i];
    }
    // The size counts the payload alone. Bytes 1 to 24 stay zero, as expected for a message that
    // answers no request.
    void Header(uint8_t type, uint32_t address, uint32_t size) {
        U8(0, type);
        U32(25, address);
        U32(29, size);
    }
};

// Copies header and payload, trusting the size field for the length, so the copy outlives the
// message.
std::vector<uint8_t> Bytes(MSG_HEADER* msg) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(msg);
    return std::vector<uint8_t>(p, p + 33 + msg->size);
}

// The builders get the descriptors as a bare pointer without a length, so tests pass a full block
// with zeros behind the real bytes. The input must not be longer than kDescriptorsSize.
std::vector<uint8_t> Padded(const std::vector<uint8_t>& d) {
    std::vector<uint8_t> out(kDescriptorsSize, 0);
    std::memcpy(out.data(), d.data(), d.size());
    return out;
}

// Global because the callbacks are plain functions and are registered here with a null context.
// SetUp empties both records for each test.
std::vector<std::string> g_messageLogs;
void RecordMessageLog(const char* text, void*) {
    g_messageLogs.push_back(text);
}
std::vector<std::vector<uint8_t>> g_sent;
void RecordMsg(MSG_HEADER* msg, void*) {
    g_sent.push_back(Bytes(msg));
}

class MessagesTest : public ::testing::Test {
protected:
    // The callbacks are registered first, so that anything logged while the other two parts start
    // is recorded.
    void SetUp() override {
        g_messageLogs.clear();
        g_sent.clear();
        Globals_setCallbacks(RecordMessageLog, RecordMsg, nullptr);
        Config_constructor(nullptr, false);
        platform.defaultServerName = "Linux Hub";
        Msghandler_Constructor();
    }
    // Undoes SetUp in reverse order; the callbacks go last and can still take messages during the
    // teardown.
    void TearDown() override {
        Msghandler_Destructor();
        Config_destructor();
        Globals_setCallbacks(nullptr, nullptr, nullptr);
    }
};

TEST_F(MessagesTest, DeviceInfoCutsLongTextsAndReadsTheFirstInterface) {
    auto descriptors = Padded(Fixture("storage_hid_composite.hex"));
    std::string vendor70(70, 'V');
    MSG_HEADER* msg = Msghandler_generateDeviceInfoMsg(1234, 0x1234, 0x5678, 1, vendor70.c_str(),
                                                       "Sim Disk", "SER1", descriptors.data(),
                                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    // The vendor field runs from 37 to 100, so 70 letters are cut to 63 and byte 100 stays as the
    // terminator before the product text at 101.
    Image want(539);
    want.Header(16, 0, 539);
    want.U16(33, 0x1234);
    want.U16(35, 0x5678);
    want.Str(37, std::string(63, 'V'));
    want.Str(101, "Sim Disk");
    want.U32(165, 1234);
    want.U8(169, 1);
    want.U8(254, 2);  // configurations
    want.U8(255, 2);  // interfaces in the first configuration
    want.U8(256, 8);  // mass storage
    want.U8(257, 6);
    want.U8(258, 0x50);
    want.Str(339, "SER1");
    EXPECT_EQ(Bytes(msg), want.b);
    Msghandler_releaseMsg(msg);
}

TEST_F(MessagesTest, DeviceInfoWithoutInterfaceDescriptorHasZeroClasses) {
    std::vector<uint8_t> d = Fixture("hid_mouse.hex");
    // A device descriptor has 18 bytes and a configuration descriptor 9, so 27 bytes end just
    // before the first interface. Index 22 is byte 4 of the configuration, its interface count.
    d.resize(27);  // device and configuration descriptors only
    d[22] = 0;     // no interface in the configuration
    auto descriptors = Padded(d);
    MSG_HEADER* msg =
        Msghandler_generateDeviceInfoMsg(7, 0x046d, 0xc077, 1, "M", "P", "", descriptors.data(),
                                         nullptr, nullptr, nullptr, nullptr, nullptr);
    // The class bytes 256 to 258 are left at zero: one configuration is reported, with no
    // interfaces and no class.
    Image want(539);
    want.Header(16, 0, 539);
    want.U16(33, 0x046d);
    want.U16(35, 0xc077);
    want.Str(37, "M");
    want.Str(101, "P");
    want.U32(165, 7);
    want.U8(169, 1);
    want.U8(254, 1);
    want.U8(255, 0);
    EXPECT_EQ(Bytes(msg), want.b);
    ASSERT_EQ(g_messageLogs.size(), 1u);
    EXPECT_EQ(g_messageLogs[0], "Empty descriptor for device at address 7!");
    Msghandler_releaseMsg(msg);
}

TEST_F(MessagesTest, DeviceInfoEchoesTheRequestItAnswers) {
    auto descriptors = Padded(Fixture("hid_mouse.hex"));
    // The values all differ, so a swap of two echoed fields would show. The header address must be
    // the request's 9, not the device address 5.
    MSG_HEADER* request =
        Msghandler_takeMsg(0, MSG_DEVICE_ENUM, 11, 22, 33, 0x1122334455667788ull, 9);
    MSG_HEADER* msg =
        Msghandler_generateDeviceInfoMsg(5, 1, 2, 3, "", "", "", descriptors.data(), nullptr,
                                         nullptr, "Corvantis", nullptr, request);
    MSG_HEADER header;
    std::memcpy(&header, msg, sizeof(header));
    // EXPECT_EQ takes its arguments by reference, and fields of a 33-byte header may be unaligned,
    // so they are copied to plain variables first.
    int32_t request_ = header.request, response = header.response, chain = header.chain;
    uint64_t handler = header.handler;
    uint32_t address = header.address, timeout = header.timeout;
    EXPECT_EQ(request_, 11);
    EXPECT_EQ(response, 22);
    EXPECT_EQ(chain, 33);
    EXPECT_EQ(handler, 0x1122334455667788ull);
    EXPECT_EQ(address, 9u);
    EXPECT_EQ(timeout, 0u);
    Msghandler_releaseMsg(msg);
    Msghandler_releaseMsg(request);
}

TEST_F(MessagesTest, BindAckCarriesDescriptorsAndAProductTextOfAtMost121) {
    auto descriptors = Padded(Fixture("hid_mouse.hex"));
    std::string product(200, 'p');
    MSG_HEADER* msg =
        Msghandler_generateBindAckMsg(113, 1, descriptors.data(), "S-9", product.c_str(), 1);
    // The product text starts at 65591 and its 121 letters end at 65711. The bytes from 65712 up
    // to the serial at 65719 must be zero.
    Image want(65878);
    want.Header(39, 113, 65878);
    want.U32(33, 1);
    want.U8(37, 1);
    want.Bytes(38, Fixture("hid_mouse.hex"));
    want.Str(65591, std::string(121, 'p'));
    want.Str(65719, "S-9");
    EXPECT_EQ(Bytes(msg), want.b);
    Msghandler_releaseMsg(msg);
}

TEST_F(MessagesTest, UnbindAckTellsWhetherTheDeviceWasTaken) {
    for (bool kicked : {false, true}) {
        MSG_HEADER* msg = Msghandler_generateUnbindAckMsg(42, kicked);
        Image want(4);
        want.Header(7, 42, 4);
        want.U32(33, kicked ? 2 : 1);
        EXPECT_EQ(Bytes(msg), want.b);
        Msghandler_releaseMsg(msg);
    }
}

TEST_F(MessagesTest, ServerConfigChangeCarriesTheServerName) {
    char host[255] = {0};
    gethostname(host, sizeof(host) - 1);
    // The order matters: the unset case must run before a name is stored, and the stored name is
    // used again after the loop.
    struct Case {
        const char* setting;  // null: unset
        std::string expected;
    } cases[] = {{nullptr, "Linux Hub"}, {"Hub on $HOSTNAME$", std::string("Hub on ") + host}};
    for (const Case& c : cases) {
        if (c.setting)
            Config_setSetting("ServerName", c.setting);
        MSG_HEADER* msg = Msghandler_generateServerConfigChangeMsg();
        Image want(192);
        want.Header(41, 0, 192);
        want.Str(33, c.expected);
        EXPECT_EQ(Bytes(msg), want.b) << c.expected;
        Msghandler_releaseMsg(msg);
    }
    // A Hostname setting takes the place of the machine's own name when $HOSTNAME$ is filled in.
    Config_setSetting("Hostname", "box");
    MSG_HEADER* msg = Msghandler_generateServerConfigChangeMsg();
    EXPECT_STREQ(reinterpret_cast<char*>(Msghandler_payload(msg)), "Hub on box");
    Msghandler_releaseMsg(msg);
}

TEST_F(MessagesTest, ServerMessageIsItsTextWithTheNul) {
    MSG_HEADER* msg = Msghandler_generateServerMsg("hello");
    // Five letters and the terminator make a payload of 6.
    Image want(6);
    want.Header(24, 0, 6);
    want.Str(33, "hello");
    EXPECT_EQ(Bytes(msg), want.b);
    Msghandler_releaseMsg(msg);
}

TEST_F(MessagesTest, HeaderCheckNeedsTheWholeDeclaredPayload) {
    // The image is 33 + 4 = 37 bytes. A length of 36 cuts the payload, and 32 does not even hold
    // the header.
    Image m(4);
    m.Header(26, 1, 4);
    EXPECT_TRUE(Msghandler_checkHeader(m.b.data(), m.b.size()));
    EXPECT_FALSE(Msghandler_checkHeader(m.b.data(), m.b.size() - 1));
    EXPECT_FALSE(Msghandler_checkHeader(m.b.data(), 32));
    EXPECT_FALSE(Msghandler_checkHeader(nullptr, 100));
}

TEST_F(MessagesTest, PayloadCheckFollowsTheLayoutOfEachType) {
    // For an OUT request the data follows the 16 fixed bytes: with wLength 8 the payload needs 24,
    // so 23 fails. An IN request, with bit 0x80 set, needs only the 16.
    auto ctrl = [](uint8_t reqType, uint16_t wLength, uint32_t size) {
        Image m(size);
        m.Header(13, 1, size);
        // The high byte of wLength lies at offset 48, just outside the 48-byte image of the
        // 15-byte case, where at() would throw.
        if (size >= 16) {
            m.U8(41, reqType);
            m.U16(47, wLength);
        }
        return m;
    };
    // The payload needs 17 fixed bytes, 12 per packet and, for OUT, the data. One OUT packet with
    // 100 bytes needs 129, and the case gives 128. For 0xffffffff packets a 32-bit sum would wrap
    // to 5 and seem to fit in 17.
    auto iso = [](uint8_t ep, uint32_t len, uint32_t packets, uint32_t size) {
        Image m(size);
        m.Header(36, 1, size);
        m.U32(33, ep);
        m.U32(38, len);
        m.U32(46, packets);
        return m;
    };
    struct Case {
        const char* what;
        Image msg;
        bool ok;
    } cases[] = {
        {"control IN, setup only", ctrl(0x80, 64, 16), true},
        {"control OUT with its data", ctrl(0x00, 8, 24), true},
        {"control OUT missing data", ctrl(0x00, 8, 23), false},
        {"control short setup", ctrl(0x80, 0, 15), false},
        {"iso IN with descriptors", iso(0x81, 100, 2, 17 + 24), true},
        {"iso IN missing a descriptor", iso(0x81, 100, 2, 17 + 12), false},
        {"iso OUT missing data", iso(0x01, 100, 1, 17 + 12 + 99), false},
        {"iso huge packet count", iso(0x81, 0, 0xffffffff, 17), false},
    };
    for (const Case& c : cases) {
        // The check returns 0 for a valid request, hence the comparison before matching it with
        // ok.
        EXPECT_EQ(Msghandler_checkRequest(reinterpret_cast<const MSG_HEADER*>(c.msg.b.data())) == 0,
                  c.ok)
            << c.what;
    }
}

TEST_F(MessagesTest, UnknownTypesGetTheWarningAndNoReply) {
    for (int type : {76, 200, 255}) {
        g_messageLogs.clear();
        MSG_HEADER* msg = Msghandler_takeMsg(0, static_cast<uint8_t>(type), 0, 0, 0, 0, 0);
        Msghandler_handleMsg(1, msg);
        // Handling does not take over these messages; the test still releases them.
        Msghandler_releaseMsg(msg);
        ASSERT_EQ(g_messageLogs.size(), 1u);
        EXPECT_EQ(
            g_messageLogs[0],
            "Warning, this server has received an unknown message of type " + std::to_string(type));
    }
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(MessagesTest, RoutingToTheHost) {
    NetworkServer_init();
    // Sending hands over the message, so the test does not release it. Connection 7 here and
    // connection 1 below both lead to the same host callback.
    NetworkServer_sendMsgToConnection(7, Msghandler_generateUnbindAckMsg(1, false));
    EXPECT_EQ(g_sent.size(), 1u);
    // Hub announcements go to connections of a version the host never has.
    NetworkServer_sendMsgToAllConnectionsClientVerGE(Msghandler_generateUnbindAckMsg(1, false), 5,
                                                     5, 8);
    EXPECT_EQ(g_sent.size(), 1u);
    char clientId[64] = {0};
    EXPECT_STREQ(NetworkServer_getConnectionClientId(1, clientId), "Corvantis");
    // The host has no network peer, and its address prints as the unspecified IPv6 address.
    struct sockaddr_storage peer = NetworkServer_getConnectionPeerAddr(1);
    char text[64];
    EXPECT_STREQ(nice_ntop(&peer, text, sizeof(text)), "::");
    // Without a callback (after release) a message is dropped and freed.
    Globals_setCallbacks(RecordMessageLog, nullptr, nullptr);
    NetworkServer_sendMsgToConnection(1, Msghandler_generateUnbindAckMsg(1, false));
    // The count is unchanged, so the message did not reach the recorder.
    EXPECT_EQ(g_sent.size(), 1u);
    NetworkServer_shutdown();
}

}  // namespace
