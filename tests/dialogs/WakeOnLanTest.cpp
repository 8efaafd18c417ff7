// The magic packet and where it goes, recorded through the send step, and
// the wake-up of a computer from its record's targets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <sstream>
#include <tuple>

#include "CoreTestSupport.h"
#include "Common/ExternalProgram.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "dialogs/ComputerWaker.h"
#include "dialogs/WakeOnLan.h"

namespace {

// One datagram as the sender handed it to the send step, before it reaches any network.
struct Sent {
    std::string to;  // "a.b.c.d:port"
    std::vector<uint8_t> bytes;
};

// The returned step records instead of sending. It holds a reference to the caller's vector, so
// that vector must outlive the sender using the step, and later calls append to what is already
// there. The bytes are copied, so a recorded packet stays as it was when the sender builds its
// next one.
WakeOnLan::SendStep Recorder(std::vector<Sent>& sent) {
    return [&sent](int socket, const uint8_t* data, size_t size, const sockaddr_in& to) {
        // Even with the sending replaced, the sender must have opened a real socket before it
        // calls the step.
        EXPECT_GE(socket, 0);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &to.sin_addr, text, sizeof(text));
        sent.push_back({std::string(text) + ":" + std::to_string(ntohs(to.sin_port)),
                        std::vector<uint8_t>(data, data + size)});
    };
}

std::vector<std::string> Targets(const std::vector<Sent>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent)
        out.push_back(s.to);
    return out;
}

TEST(WakeOnLanTest, DestinationTable) {
    struct Case {
        const char* mac;
        const char* ip;
        const char* mask;
        int port;
        std::vector<std::string> to;
    };
    const std::vector<std::string> nine = {"192.168.1.20:9", "192.168.1.255:9",
                                           "255.255.255.255:9", "192.168.1.20:7",
                                           "192.168.1.255:7", "255.255.255.255:7"};
    const Case cases[] = {
        {"001122AABBCC", "192.168.1.20", "", 9, nine},
        {"001122aabbcc", "192.168.1.20", "", 7,
         {"192.168.1.20:7", "192.168.1.255:7", "255.255.255.255:7", "192.168.1.20:9",
          "192.168.1.255:9", "255.255.255.255:9"}},
        {"001122AABBCC", "10.1.2.3", "255.255.0.0", 4000,
         {"10.1.2.3:4000", "10.1.255.255:4000", "255.255.255.255:4000", "10.1.2.3:7",
          "10.1.255.255:7", "255.255.255.255:7", "10.1.2.3:9", "10.1.255.255:9",
          "255.255.255.255:9"}},
        // Port 0 is sent to; only -1 never is.
        {"001122AABBCC", "10.0.0.5", "", 0,
         {"10.0.0.5:0", "10.0.0.255:0", "255.255.255.255:0", "10.0.0.5:7", "10.0.0.255:7",
          "255.255.255.255:7", "10.0.0.5:9", "10.0.0.255:9", "255.255.255.255:9"}},
        {"001122AABBCC", "10.0.0.5", "", -1,
         {"10.0.0.5:7", "10.0.0.255:7", "255.255.255.255:7", "10.0.0.5:9", "10.0.0.255:9",
          "255.255.255.255:9"}},
        // Unreadable addresses become the limited broadcast.
        {"001122AABBCC", "not an address", "bad", 9,
         {"255.255.255.255:9", "255.255.255.255:9", "255.255.255.255:9", "255.255.255.255:7",
          "255.255.255.255:7", "255.255.255.255:7"}},
        // Separators make the MAC 17 characters: nothing at all.
        {"00:11:22:aa:bb:cc", "192.168.1.20", "", 9, {}},
        {"", "192.168.1.20", "", 9, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mac) + " " + c.ip + " " + std::to_string(c.port));
        std::vector<Sent> sent;
        WakeOnLan sender(c.mac, c.ip, c.mask, c.port);
        sender.SetSendStep(Recorder(sent));
        // Send must return false exactly for the rows whose MAC is refused, and those rows must
        // not reach the send step at all.
        EXPECT_EQ(sender.Send(), !c.to.empty());
        EXPECT_EQ(Targets(sent), c.to);
        for (const Sent& s : sent) {
            // Six bytes of 0xFF plus sixteen copies of a six-byte MAC make 102. The assertion
            // stops the test here, because the loops below index up to byte 101.
            ASSERT_EQ(s.bytes.size(), 102u);
            for (size_t i = 0; i < 6; ++i)
                EXPECT_EQ(s.bytes[i], 0xFF);
            // One expected MAC serves the whole table, since every row that sends uses the same
            // address, in upper or lower case.
            const uint8_t mac[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
            for (size_t copy = 0; copy < 16; ++copy)
                for (size_t i = 0; i < 6; ++i)
                    ASSERT_EQ(s.bytes[6 + copy * 6 + i], mac[i]);
        }
        // The pure list is what was sent.
        std::vector<std::string> listed;
        for (const sockaddr_in& to : WakeOnLan::Destinations(c.ip, c.mask, c.port)) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &to.sin_addr, text, sizeof(text));
            listed.push_back(std::string(text) + ":" + std::to_string(ntohs(to.sin_port)));
        }
        // Destinations is not given the MAC, so it cannot know that a row sends nothing; those
        // rows are left out of the comparison.
        if (!c.to.empty()) {
            EXPECT_EQ(listed, c.to);
        }
    }
}

// Port 9 gives six datagrams per Send, so entries 0 to 5 belong to the first target and entry 6
// opens the second. Byte 6 is the first MAC byte after the 0xFF run, which shows whose packet was
// sent.
TEST(WakeOnLanTest, NewTargetRebuildsThePacketOnTheSameSocket) {
    std::vector<Sent> sent;
    std::vector<int> sockets;
    WakeOnLan sender("001122AABBCC", "10.0.0.1", "", 9);
    sender.SetSendStep([&](int socket, const uint8_t* data, size_t size, const sockaddr_in&) {
        sockets.push_back(socket);
        sent.push_back({"", std::vector<uint8_t>(data, data + size)});
    });
    ASSERT_TRUE(sender.Send());
    sender.SetTarget("A0B0C0D0E0F0", "10.0.0.2", "", 9);
    ASSERT_TRUE(sender.Send());
    ASSERT_EQ(sent.size(), 12u);
    EXPECT_EQ(sent[0].bytes[6], 0x00);
    EXPECT_EQ(sent[6].bytes[6], 0xA0);
    EXPECT_EQ(sockets.front(), sockets.back());
}

class ComputerWakerTest : public AppDirTest {};

TEST_F(ComputerWakerTest, WakesEveryTargetOfTheRecordAndNothingWithoutOne) {
    std::vector<Sent> sent;
    // No record exists yet, so an unknown id has to give zero without calling the step.
    EXPECT_EQ(ComputerWaker::Wake("unknown", Recorder(sent)), 0u);
    EXPECT_TRUE(sent.empty());

    auto data = GetClientData().lock();
    ST_SERVERBASE computer;
    computer.dev_uuid = "dev-1";
    computer.name = "Box";
    NetInterfaceInfo first;
    first.kind = 0;
    first.ip_addr = "192.168.1.20";
    first.mac_addr = "001122AABBCC";
    first.port = 9;
    NetInterfaceInfo second = first;
    second.ip_addr = "10.1.2.3";
    second.port = 4000;
    NetInterfaceInfo relay = first;
    relay.kind = 3;  // not a wake-on-LAN target
    // The relay stands between the two real targets, so the test also shows that skipping an entry
    // does not end the walk over the record.
    computer.interfaces = {first, relay, second};
    ASSERT_TRUE(data->AddOrUpdateServer(computer));
    // The result counts targets, not datagrams: two here, although fifteen datagrams go out.
    EXPECT_EQ(ComputerWaker::Wake("dev-1", Recorder(sent)), 2u);
    // Port 9 gives 3 addresses on 2 ports, port 4000 gives 3 on 3: 6 + 9 = 15. Waking the relay as
    // well would add six more. Entry 6 is therefore the first datagram of the second target.
    ASSERT_EQ(sent.size(), 15u);
    EXPECT_EQ(sent[0].to, "192.168.1.20:9");
    EXPECT_EQ(sent[6].to, "10.1.2.3:4000");

    sent.clear();
    computer.dev_uuid = "dev-2";
    // A stored computer without interfaces is a different case from an unknown id, but must end
    // the same way.
    computer.interfaces.clear();
    ASSERT_TRUE(data->AddOrUpdateServer(computer));
    EXPECT_EQ(ComputerWaker::Wake("dev-2", Recorder(sent)), 0u);
    EXPECT_TRUE(sent.empty());
}


// ---- Real sends, inside a network namespace of the test's own ----

struct Received {
    int port;
    std::string to;
    int size;
    std::string hex;
};

class WakeOnLanNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The probe uses the same unshare flags as Send but runs only "true", so a machine that
        // forbids such namespaces skips these tests instead of failing them.
        const auto probe = qxcommon::RunExternalProgram(
            {"unshare", "--user", "--map-root-user", "--net", "true"});
        if (!probe.Succeeded())
            GTEST_SKIP() << "no user namespaces here";
    }
    // The sender's datagrams as receivers on these ports saw them, sorted by
    // port, then destination.
    static std::vector<Received> Send(const std::vector<std::string>& senderArgs,
                                      const std::string& ports = "7,9,4000") {
        std::vector<std::string> argv = {"unshare", "--user", "--map-root-user", "--net",
                                         "/usr/bin/python3", WOL_NAMESPACE_SCRIPT, ports,
                                         WOL_SENDER_PATH};
        argv.insert(argv.end(), senderArgs.begin(), senderArgs.end());
        qxcommon::ProgramOptions options;
        // Standard output is parsed as one JSON object per line, so error text is kept apart and
        // shown only when the run fails.
        options.stderrMode = qxcommon::StderrMode::kSeparate;
        options.timeLimitMs = 20000;
        const auto result = qxcommon::RunExternalProgram(argv, options);
        // This cannot be an ASSERT, which needs a function returning void; after a failure the
        // lines that did arrive are still returned.
        EXPECT_TRUE(result.Succeeded()) << result.errorOutput;
        std::vector<Received> out;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            // A line that is not a JSON object still yields an entry, with port 0 and empty texts,
            // so it shows up as a mismatch.
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            out.push_back({o.value("port").toInt(), o.value("to").toString().toStdString(),
                           o.value("size").toInt(), o.value("hex").toString().toStdString()});
        }
        std::sort(out.begin(), out.end(), [](const Received& a, const Received& b) {
            return std::tie(a.port, a.to) < std::tie(b.port, b.to);
        });
        return out;
    }
    static std::vector<std::string> Where(const std::vector<Received>& got) {
        std::vector<std::string> out;
        for (const auto& r : got)
            out.push_back(r.to + ":" + std::to_string(r.port));
        return out;
    }
};

TEST_F(WakeOnLanNamespaceTest, DatagramsReachEveryAddressAndPort) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> where;
    };
    // Configured ports 9 and 7 differ only in sending order, which the sort in Send removes, so
    // both rows share this list.
    const std::vector<std::string> sixOn7And9 = {
        "192.168.1.20:7", "192.168.1.255:7", "255.255.255.255:7",
        "192.168.1.20:9", "192.168.1.255:9", "255.255.255.255:9"};
    const std::vector<Case> cases = {
        {{"001122AABBCC", "192.168.1.20", "", "9"}, sixOn7And9},
        {{"001122aabbcc", "192.168.1.20", "", "7"}, sixOn7And9},
        {{"001122AABBCC", "192.168.1.20", "", "4000"},
         {"192.168.1.20:7", "192.168.1.255:7", "255.255.255.255:7", "192.168.1.20:9",
          "192.168.1.255:9", "255.255.255.255:9", "192.168.1.20:4000", "192.168.1.255:4000",
          "255.255.255.255:4000"}},
        {{"001122AABBCC", "10.1.2.3", "255.255.0.0", "9"},
         {"10.1.2.3:7", "10.1.255.255:7", "255.255.255.255:7", "10.1.2.3:9", "10.1.255.255:9",
          "255.255.255.255:9"}},
        {{"00:11:22:aa:bb:cc", "192.168.1.20", "", "9"}, {}},
        {{}, {}},
    };
    // The whole packet as lower-case hex, 204 digits for 102 bytes. The rows that send all use
    // this MAC, so one text fits them.
    std::string magic = "ffffffffffff";
    for (int i = 0; i < 16; ++i)
        magic += "001122aabbcc";
    for (const Case& c : cases) {
        // The row without arguments has no args[0] to print, hence the separate label; with it the
        // sender program's loop never runs.
        SCOPED_TRACE(c.args.empty() ? std::string("no targets") : c.args[0] + " " + c.args[3]);
        const auto got = Send(c.args);
        EXPECT_EQ(Where(got), c.where);
        for (const auto& r : got) {
            EXPECT_EQ(r.size, 102);
            EXPECT_EQ(r.hex, magic);
        }
    }
}

}  // namespace
