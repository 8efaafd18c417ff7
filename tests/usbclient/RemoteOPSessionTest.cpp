// The RemoteOP connection over the program's connection manager: a TLS relay
// stand-in (relay_double.py --forward) joins the stream to the remote
// agent's stand-in (agent_double.py), whose RemoteOP block checks the
// handshake, echoes pings, captures records and misbehaves on cue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "TransportFixtures.h"
#include "UsbClientTestSupport.h"
#include "usb/RemoteUSBSession.h"

namespace {

using transporttest::Cert;
using transporttest::Process;
using usbclienttest::UsbClientTest;
using usbclienttest::WaitFor;

const char* const kSessionId = "FS-1";
const char* const kKey = "key-secret-0123456789";

class RecordingOwner : public IOPCtrlListener {
public:
    void OnRemoteOPReady() override {}
    int RequestSessionInfo(const std::string& kind, ConnParam* out, const int&) override {
        std::lock_guard<std::mutex> lock(mutex);
        kinds.push_back(kind);
        if (answer != 0)
            return answer;
        out->relayHost = "127.0.0.1";
        out->relayPort = relayPort;
        out->relayKey = "RelayKey-0123456789abc";
        out->deviceId = "UUID-1";
        out->relayPause = [](int) {};  // the schedule's pauses pass at once
        return 0;
    }
    void OnRemoteOPDataReceive(RemoteOPRecord* record, const uint32_t*) override {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back(*record);
    }
    void OnRemoteOPClosed() override {}
    std::vector<RemoteOPRecord> Records() {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
    std::vector<std::string> Kinds() {
        std::lock_guard<std::mutex> lock(mutex);
        return kinds;
    }
    std::atomic<int> answer{0};
    int relayPort = 0;
    std::mutex mutex;
    std::vector<std::string> kinds;
    std::vector<RemoteOPRecord> records;
};

std::vector<uint8_t> FromHex(const QString& hex) {
    const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

class RemoteOPSessionTest : public UsbClientTest {
protected:
    void SetUp() override {
        UsbClientTest::SetUp();
        transporttest::TrustTestCa();
    }
    void TearDown() override {
        if (session_)
            session_->stop();
        session_.reset();
        relay_.reset();
        agent_.reset();
        UsbClientTest::TearDown();
    }

    void StartPeers(std::vector<std::string> agentArgs = {}) {
        capturePath_ = dir_ / "agent-capture.jsonl";
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         testsupport::SourceDir() + "/tests/peers/agent_double.py",
                                         "--capture", capturePath_, "--remoteop-session-id",
                                         kSessionId, "--remoteop-key", kKey};
        argv.insert(argv.end(), agentArgs.begin(), agentArgs.end());
        agent_ = std::make_unique<Process>(argv);
        const QJsonObject ready = QJsonDocument::fromJson(
            QByteArray::fromStdString(agent_->WaitLine("\"ready\""))).object();
        const int dataPort = ready.value("data").toInt();
        control_ = ready.value("control").toInt();
        ASSERT_GT(dataPort, 0);

        testsupport::WriteFile(dir_ / "relay-script.json", R"([{}, {"after": "forward"}])");
        relay_ = std::make_unique<Process>(std::vector<std::string>{
            "/usr/bin/python3", testsupport::SourceDir() + "/tests/peers/relay_double.py",
            "--mode", "tls", "--cert", Cert("relay_ca.pem"), "--key", Cert("leaf.key"),
            "--script", dir_ / "relay-script.json", "--record", dir_ / "relay-record.txt",
            "--forward", "127.0.0.1:" + std::to_string(dataPort)});
        const std::string line = relay_->WaitLine("PORT ");
        ASSERT_FALSE(line.empty());
        owner_.relayPort = std::stoi(line.substr(line.find("PORT ") + 5));
    }

    static RemoteOPTimings Short() {
        RemoteOPTimings t;
        t.cycle = std::chrono::milliseconds(5);
        t.pingGapMs = 20;
        return t;
    }
    // The program's own transport (a connection manager from the record);
    // only the waits are shortened.
    void MakeSession(const std::string& key = kKey, RemoteOPTimings timings = Short()) {
        session_ = std::make_unique<RemoteUSBSession>(&owner_, kSessionId, key, "PC", "UUID-1",
                                                      RemoteOPOptions{timings, {}});
    }
    // Whether a ping from the `from`th on carries a measured round trip (ms
    // at +12, 0 until an answer was heard): a ping before it was answered.
    bool AnsweredPingSince(size_t from) {
        const auto pings = FramesOfType(37);
        for (size_t i = from; i < pings.size(); ++i) {
            const auto p = FromHex(pings[i].value("payload").toString());
            if (p.size() == 64 && Le32(p, 12) != 0)
                return true;
        }
        return false;
    }

    // One step of the agent's control port; its "ok".
    bool Step(const QJsonObject& step) {
        const std::string body = QJsonDocument(step).toJson(QJsonDocument::Compact).toStdString();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(control_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            return false;
        }
        const std::string request = "POST /step HTTP/1.0\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0)
            reply.append(buf, size_t(n));
        ::close(fd);
        const auto at = reply.find("\r\n\r\n");
        if (at == std::string::npos)
            return false;
        return QJsonDocument::fromJson(QByteArray::fromStdString(reply.substr(at + 4)))
            .object()
            .value("ok")
            .toBool();
    }
    bool Cue(const QJsonObject& extra) {
        QJsonObject step = extra;
        step["op"] = "remoteop";
        return Step(step);
    }

    // Capture lines of the RemoteOP block of the given kind.
    std::vector<QJsonObject> Captured(const std::string& kind) {
        std::vector<QJsonObject> out;
        for (const auto& line : testsupport::SplitLines(testsupport::ReadFile(capturePath_))) {
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            if (o.value("remoteop").toString().toStdString() == kind)
                out.push_back(o);
        }
        return out;
    }
    std::vector<QJsonObject> FramesOfType(int type) {
        std::vector<QJsonObject> out;
        for (const auto& f : Captured("frame"))
            if (f.value("type").toInt() == type)
                out.push_back(f);
        return out;
    }
    std::vector<int> FrameLengthsOfType(int type) {
        std::vector<int> out;
        for (const auto& f : FramesOfType(type))
            out.push_back(f.value("length").toInt());
        return out;
    }

    RecordingOwner owner_;
    std::unique_ptr<RemoteUSBSession> session_;
    std::unique_ptr<Process> agent_, relay_;
    std::string capturePath_;
    int control_ = 0;
};

TEST_F(RemoteOPSessionTest, HandshakePingsAndRecordsOverTheRelay) {
    StartPeers();
    MakeSession();
    std::vector<uint8_t> data(10, 0xAB);
    EXPECT_EQ(session_->SendFTCData("{}", nullptr, 0), 327);
    session_->start();
    ASSERT_TRUE(WaitFor([&] { return session_->IsReady(); })) << capture_->All();
    EXPECT_FALSE(session_->IsConnecting());
    EXPECT_EQ(owner_.Kinds(), std::vector<std::string>{"usbOp"});
    EXPECT_NE(testsupport::ReadFile(dir_ / "relay-record.txt").find("FORWARD"), std::string::npos);

    // The handshake, byte for byte: type 39 and body length 1556 big-endian,
    // 20 zero bytes, Qt's indented JSON, zeros to 1560.
    ASSERT_EQ(Captured("handshake").size(), 1u);
    EXPECT_TRUE(Captured("handshake")[0].value("ok").toBool());
    std::vector<uint8_t> expected(1560, 0);
    expected[1] = 39;
    expected[2] = 0x06;
    expected[3] = 0x14;
    const std::string text = std::string("{\n    \"remoteSessionID\": \"") + kSessionId +
                             "\",\n    \"sessionKey\": \"" + kKey + "\"\n}\n";
    std::copy(text.begin(), text.end(), expected.begin() + 24);
    EXPECT_EQ(FromHex(Captured("handshake")[0].value("payload").toString()), expected);
    // The key never reaches the log in clear.
    EXPECT_EQ(capture_->Count(kKey), 0);

    // Pings: 64 bytes, command 1 at +2, the tick at +4, the round trip at +12
    // (0 before any answer), zeros elsewhere; answered, so they stay counted
    // low.
    ASSERT_TRUE(WaitFor([&] { return FramesOfType(37).size() >= 3; }));
    const auto pings = FramesOfType(37);
    uint32_t lastTick = 0;
    for (size_t i = 0; i < pings.size(); ++i) {
        SCOPED_TRACE(i);
        const auto p = FromHex(pings[i].value("payload").toString());
        ASSERT_EQ(p.size(), 64u);
        EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 4), (std::vector<uint8_t>{0, 0, 1, 0}));
        EXPECT_EQ(Le32(p, 8), 0u);
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 16, p.end()), std::vector<uint8_t>(48, 0));
        if (i == 0)
            EXPECT_EQ(Le32(p, 12), 0u);
        else
            EXPECT_GT(Le32(p, 4) - lastTick, 20u);
        lastTick = Le32(p, 4);
    }
    // An answer is heard: a later ping carries the round trip it measured.
    EXPECT_TRUE(WaitFor([&] { return AnsweredPingSince(0); }));

    EXPECT_EQ(session_->SendFTCData("", nullptr, 0), 343);
    EXPECT_EQ(session_->SendFTCData(std::string(1920, 'j'), nullptr, 0), 0);
    EXPECT_EQ(session_->SendFTCData(std::string(1921, 'k'), nullptr, 0), 0);
    EXPECT_EQ(session_->SendFTCData("", data.data(), data.size()), 0);
    ASSERT_TRUE(WaitFor([&] { return Captured("record").size() == 3; }));
    EXPECT_EQ(FrameLengthsOfType(49), (std::vector<int>{8, 1920, 8, 1920, 1, 8, 10}));
    const auto records = Captured("record");
    EXPECT_EQ(records[0].value("json").toString().toStdString(), std::string(1920, 'j'));
    EXPECT_EQ(records[1].value("jsonLength").toInt(), 1921);
    EXPECT_EQ(records[2].value("jsonLength").toInt(), 0);
    EXPECT_EQ(records[2].value("data").toString(), "abababababababababab");

    // Records from the remote computer reach the session whole: a device
    // record, and the last record echoed back.
    ASSERT_TRUE(Cue({{"cue", "usbdata"}, {"hardware_id", "1209000100010002"},
                     {"data_hex", "0102ff"}}));
    ASSERT_TRUE(WaitFor([&] { return owner_.Records().size() == 1; }));
    RemoteOPRecord r = owner_.Records()[0];
    EXPECT_EQ(r.dataLength, 3u);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 0xff, 0}));
    EXPECT_EQ(r.json.back(), 0);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(r.json.data())))
                  .object()["hardwareID"],
              "1209000100010002");
    ASSERT_TRUE(Cue({{"cue", "echo"}}));
    ASSERT_TRUE(WaitFor([&] { return owner_.Records().size() == 2; }));
    r = owner_.Records()[1];
    EXPECT_EQ(r.jsonLength, 0u);
    EXPECT_EQ(r.json, std::vector<uint8_t>{0});
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                                            0xAB, 0}));

    session_->stop();
    EXPECT_FALSE(session_->IsReady());
    EXPECT_EQ(capture_->Count("[stop] RemoteOP Session stopped"), 1);
}

TEST_F(RemoteOPSessionTest, HandshakeAnswers) {
    StartPeers();
    struct Case {
        const char* answer;
        bool ready;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"refuse", false, "[RemoteOP] Ack accept (1)"},
        // Four bytes hold no result: refused, not read from a zeroed buffer.
        {"short", false, "MsgType=40 MsgSize=1 "},
        {"type", false, "MsgType=41 MsgSize=1 "},
        // Longer than the answer buffer: read whole, only its head used.
        {"long", true, "[RemoteOP] Ack accept (0)"},
    };
    size_t handshakes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        ASSERT_TRUE(Cue({{"answer", c.answer}}));
        MakeSession();
        session_->start();
        if (c.ready) {
            ASSERT_TRUE(WaitFor([&] { return session_->IsReady(); })) << capture_->All();
            // The stream stayed in step after the long answer: pings go on
            // and are answered.
            const size_t before = FramesOfType(37).size();
            ASSERT_TRUE(WaitFor([&] { return FramesOfType(37).size() >= before + 3; }));
            EXPECT_TRUE(WaitFor([&] { return AnsweredPingSince(before); }));
        } else {
            ASSERT_TRUE(session_->wait(testsupport::kWaitLimitMs));
            EXPECT_FALSE(session_->IsReady());
            // Still "starting": the worker does not retry on its own.
            EXPECT_TRUE(session_->IsConnecting());
        }
        EXPECT_EQ(Captured("handshake").size(), ++handshakes);
        EXPECT_GE(capture_->Count(c.line), 1) << capture_->All();
        session_->stop();
        session_.reset();
    }
}

TEST_F(RemoteOPSessionTest, UnansweredPingsAreCountedNotFatal) {
    StartPeers({"--remoteop-pings", "silent"});
    MakeSession();
    session_->start();
    ASSERT_TRUE(WaitFor([&] { return capture_->Count("ping timeout (30)") == 1; }));
    EXPECT_EQ(capture_->Count("[SendPing] [PC(UUID-1)] ping timeout (15)"), 1);
    EXPECT_TRUE(session_->IsReady());
}

TEST_F(RemoteOPSessionTest, StrayFramesChangeNothing) {
    StartPeers({"--remoteop-pings", "silent"});
    MakeSession();
    session_->start();
    // Three pings gone unanswered.
    ASSERT_TRUE(WaitFor([&] { return FramesOfType(37).size() >= 3; }));
    // Ping answers of 1 to 7 bytes (each would read as command 1 from stale
    // bytes), and frames of types 34 and 40, are all passed over.
    for (const char* hex : {"00", "0000", "000001", "00000100", "0000010000", "000001000000",
                            "00000100000000"})
        ASSERT_TRUE(Cue({{"cue", "frame"}, {"type", 38}, {"hex", hex}}));
    ASSERT_TRUE(Cue({{"cue", "frame"}, {"type", 34}, {"hex", "0800000000000000"}}));
    ASSERT_TRUE(Cue({{"cue", "frame"}, {"type", 40}, {"hex", "0800000000000000"}}));
    ASSERT_TRUE(Cue({{"cue", "usbdata"}, {"hardware_id", "X"}, {"data_hex", "01"}}));
    ASSERT_TRUE(WaitFor([&] { return owner_.Records().size() == 1; }));
    // No answer was heard: no ping carries a measured round trip.
    EXPECT_FALSE(AnsweredPingSince(0));
    EXPECT_EQ(owner_.Records()[0].dataLength, 1u);
    // A whole answer is heard: it measures the round trip (against its tick
    // of 0), which the next ping carries.
    ASSERT_TRUE(Cue({{"cue", "frame"}, {"type", 38}, {"hex", "0000010000000000"}}));
    ASSERT_TRUE(WaitFor([&] { return AnsweredPingSince(0); }));
    EXPECT_TRUE(session_->IsReady());
}

TEST_F(RemoteOPSessionTest, PeerTroubleEndsTheConnectionAndAStartReconnects) {
    StartPeers();
    const std::vector<QJsonObject> troubles = {
        {{"op", "close"}},
        {{"op", "remoteop"}, {"cue", "close_mid"}},
        {{"op", "remoteop"}, {"cue", "short_header"}},
        {{"op", "remoteop"}, {"cue", "huge_json"}},
        {{"op", "remoteop"}, {"cue", "huge_data"}},
    };
    size_t handshakes = 0;
    for (const auto& trouble : troubles) {
        SCOPED_TRACE(QJsonDocument(trouble).toJson(QJsonDocument::Compact).toStdString());
        MakeSession();
        session_->start();
        ASSERT_TRUE(WaitFor([&] { return session_->IsReady(); }));
        ASSERT_TRUE(Step(trouble));
        ASSERT_TRUE(session_->wait(testsupport::kWaitLimitMs));
        EXPECT_FALSE(session_->IsReady());
        EXPECT_FALSE(session_->IsConnecting());
        EXPECT_EQ(session_->SendFTCData("{}", nullptr, 0), 327);
        // A new start makes a second handshake on a new stream.
        session_->start();
        ASSERT_TRUE(WaitFor([&] { return session_->IsReady(); }));
        handshakes += 2;
        EXPECT_EQ(Captured("handshake").size(), handshakes);
        EXPECT_EQ(session_->SendFTCData("{\"after\": 1}", nullptr, 0), 0);
        ASSERT_TRUE(WaitFor([&] {
            const auto r = Captured("record");
            return !r.empty() && r.back().value("json").toString() == "{\"after\": 1}";
        }));
        session_->stop();
        session_.reset();
    }
    EXPECT_EQ(capture_->Count("RemoteOP protocol error: record header frame of 3 bytes"), 1);
    EXPECT_EQ(capture_->Count("RemoteOP protocol error: jsonLength 100000 above 65536"), 1);
    EXPECT_EQ(capture_->Count("RemoteOP protocol error: dataLength 4294967295 above"), 1);
}

// The agent drops the connection while run() cycles with no pause, many
// times over: each drop ends the run, and no connection attempt is made
// that a start did not ask for (one the old connection's end would stop).
TEST_F(RemoteOPSessionTest, DropWhileTheCycleRunsNeverStartsAnAttemptOfItsOwn) {
    StartPeers();
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RemoteOPTimings busy;
        busy.cycle = std::chrono::milliseconds(0);
        busy.pingGapMs = 20;
        MakeSession(kKey, busy);
        session_->start();
        ASSERT_TRUE(WaitFor([&] { return session_->IsReady(); }));
        ASSERT_TRUE(Step({{"op", "close"}}));
        ASSERT_TRUE(session_->wait(testsupport::kWaitLimitMs));
        EXPECT_FALSE(session_->IsReady());
        EXPECT_FALSE(session_->IsConnecting());
        EXPECT_EQ(owner_.Kinds().size(), static_cast<size_t>(round));
        session_->stop();
        session_.reset();
    }
    EXPECT_EQ(Captured("handshake").size(), 20u);
}

TEST_F(RemoteOPSessionTest, StopDuringAnAttemptAndWithoutAStart) {
    MakeSession();
    session_->stop();  // never started: nothing to do
    EXPECT_EQ(capture_->Count("RemoteOP Session stopped"), 0);

    StartPeers({"--remoteop-answer", "silence"});
    MakeSession();
    session_->start();
    ASSERT_TRUE(WaitFor([&] { return Captured("handshake").size() == 1; }));
    EXPECT_TRUE(session_->IsConnecting());
    session_->stop();
    EXPECT_TRUE(session_->isFinished());
    EXPECT_FALSE(session_->IsReady());
    EXPECT_EQ(capture_->Count("RemoteOP Session stopped"), 1);

    // Without parameters no connection is made.
    owner_.answer = 5;
    MakeSession();
    session_->start();
    ASSERT_TRUE(session_->wait(testsupport::kWaitLimitMs));
    EXPECT_FALSE(session_->IsReady());
    EXPECT_EQ(Captured("handshake").size(), 1u);
}

TEST_F(RemoteOPSessionTest, TooLongHandshakeTextIsNotSent) {
    StartPeers();
    MakeSession(std::string(1600, 'k'));
    session_->start();
    ASSERT_TRUE(session_->wait(testsupport::kWaitLimitMs));
    EXPECT_FALSE(session_->IsReady());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Captured("frame").empty());
    EXPECT_EQ(capture_->Count(std::string(1600, 'k')), 0);
}

}  // namespace
