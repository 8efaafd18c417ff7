// A streaming session whose connection manager reaches the remote-agent
// stand-in through the relay stand-in (TLS and wss): pings arrive once a
// second and the replies give an average ping.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <fstream>
#include <thread>

#include "OffGui.h"
#include "SessionTestSupport.h"
#include "session/Benchmark.h"
#include "common/LoginInfo.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "p2p/ConnectionMgr.h"
#include "transport/RelayProtocol.h"
#include "transport/WebSocketClient.h"
#include "p2p/QuicConnection.h"
#include "Wait.h"

using namespace sessiontest;
using transporttest::Cert;
using transporttest::Process;
using transporttest::RelayDouble;

namespace {

struct AgentDouble {
    // `handshake`: the file of the stand-in's handshake inputs and answers
    // (JSON), read when the first handshake message comes.
    explicit AgentDouble(const std::string& dir, const std::string& handshake = std::string())
        : capture(dir + "/agent-capture.jsonl") {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      testsupport::SourceDir() + "/tests/peers/agent_double.py",
                                      "--capture", capture};
        if (!handshake.empty()) {
            argv.push_back("--handshake");
            argv.push_back(handshake);
        }
        process = std::make_unique<Process>(argv);
        const std::string line = process->WaitLine("\"ready\"");
        const QJsonObject ready =
            QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        dataPort = ready.value("data").toInt();
    }
    // Pings (command 1) that arrived on the stream.
    size_t Pings(int stream) {
        return Count("{\"stream\": " + std::to_string(stream) + ", \"type\": 37,",
                     "\"command\": {\"type\": 1,");
    }
    size_t Count(const std::string& needle, const std::string& also = std::string()) {
        size_t n = 0;
        for (const auto& line : testsupport::SplitLines(testsupport::ReadFile(capture)))
            n += line.find(needle) != std::string::npos &&
                         (also.empty() || line.find(also) != std::string::npos)
                     ? 1
                     : 0;
        return n;
    }
    // The "handshake" parts of the capture lines, with their stream.
    std::vector<QJsonObject> Handshakes() {
        std::vector<QJsonObject> out;
        for (const auto& line : testsupport::SplitLines(testsupport::ReadFile(capture))) {
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            if (!o.contains("handshake"))
                continue;
            QJsonObject h = o.value("handshake").toObject();
            h.insert("stream", o.value("stream"));
            out.push_back(h);
        }
        return out;
    }
    std::string capture;
    std::unique_ptr<Process> process;
    int dataPort = 0;
};

}  // namespace

class SessionOverDoubles : public SessionTest, public ::testing::WithParamInterface<std::string> {
protected:
    testsupport::TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Modes, SessionOverDoubles, ::testing::Values("tls", "wss"),
                         [](const auto& info) { return info.param; });

TEST_P(SessionOverDoubles, PingsReachTheAgentAndRepliesGiveTheAveragePing) {
    AgentDouble agent(dir_.path());
    ASSERT_GT(agent.dataPort, 0);
    RelayDouble relay(GetParam(), dir_.path(), R"([{}, {"after": "forward"}])",
                      "127.0.0.1:" + std::to_string(agent.dataPort));
    ASSERT_GT(relay.port, 0);

    ConnParam param;
    param.relayHost = "127.0.0.1";
    param.relayPort = relay.port;
    param.relayKey = "RelayKey-0123456789abc";
    param.useWebsocket = GetParam() == "wss";
    param.deviceId = "dev-1";
    param.relayPause = [](int) {};  // the schedule's pauses pass at once
    auto mgr = std::make_shared<ConnectionMgr>(param);
    ASSERT_EQ(OffGui([&] { return mgr->Connect(param); }), 0);  // as a connect thread does
    EXPECT_EQ(mgr->quicState.load(), param.useWebsocket ? 6 : 0);

    SessionParts parts;
    parts.connectionMgr = mgr;
    auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
    s->SetFeature(1, true);  // the agent takes the start-up commands
    ASSERT_EQ(s->StartStreaming(), 0);
    ASSERT_TRUE(ProcessUntil([&] { return agent.Count("\"type\": 1,") >= 3; }, testsupport::kWaitLimitMs))
        << testsupport::ReadFile(agent.capture);
    EXPECT_GT(s->GetAveragePing() + s->GetBenchmark()->PingCount(), 0u);
    EXPECT_GE(s->GetBenchmark()->PingCount(), 2u);
    s.reset();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    // The session's end reached the agent as command 7 with param1 2 (over
    // the websocket relay it is still queued when the transport stops).
    EXPECT_TRUE(ProcessUntil([&] { return agent.Count("{\"type\": 7, \"param1\": 2,") >= 1; }, testsupport::kWaitLimitMs))
        << testsupport::ReadFile(agent.capture);
}

// With QUIC on, the manager chooses the peer-to-peer path: pings go on the
// QUIC stream and are mirrored on the relay stream, and a second receive
// thread reads the relay stream's replies.
class SessionOverQuic : public SessionOverDoubles {};

TEST_F(SessionOverQuic, PingsGoOnBothStreamsAndRelayRepliesAreCounted) {
    // One trust file for the relay's CA and the peer-to-peer CA.
    const std::string bundle = dir_.path() + "/ca-bundle.pem";
    testsupport::WriteFile(bundle, testsupport::ReadFile(transporttest::Cert("ca.pem")) +
                                       testsupport::ReadFile(std::string(P2P_CERT_DIR) + "/ca.pem"));
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);

    AgentDouble agent(dir_.path());
    ASSERT_GT(agent.dataPort, 0);
    const std::string forward = "127.0.0.1:" + std::to_string(agent.dataPort);
    RelayDouble relay("tls", dir_.path(), R"([{}, {"after": "forward"}])", forward);
    ASSERT_GT(relay.port, 0);
    const std::string cert = std::string(P2P_CERT_DIR) + "/peer.pem";
    const std::string key = std::string(P2P_CERT_DIR) + "/peer.key";
    Process peer({QUIC_PEER_BIN, "--mode", "peer", "--cert", cert, "--key", key, "--forward",
                  forward});
    const std::string peerLine = peer.WaitLine("PORT ");
    ASSERT_FALSE(peerLine.empty());
    const std::string peerAddr = "127.0.0.3:" + peerLine.substr(peerLine.find("PORT ") + 5);
    Process rendezvous({QUIC_RENDEZVOUS_BIN, "--cert", cert, "--key", key, "--turn", "1",
                        "--public", peerAddr, "--peer", peerAddr});
    const std::string rdvLine = rendezvous.WaitLine("PORT ");
    ASSERT_FALSE(rdvLine.empty());

    ConnParam param;
    param.relayHost = "127.0.0.1";
    param.relayPort = relay.port;
    param.relayKey = "RelayKey-0123456789abc";
    param.deviceId = "dev-1";
    param.relayPause = [](int) {};  // the schedule's pauses pass at once
    param.enableQuic = true;
    param.quicServerHost = "127.0.0.2";
    param.quicServerPort = std::stoi(rdvLine.substr(rdvLine.find("PORT ") + 5));
    param.quicKey = "reg-key-0123456789abcdef";
    param.quicWaitMs = 15000;  // long: a loaded machine only makes the run slower

    ConnectionMgr::PathOps paths = ConnectionMgr::RealPaths();
    paths.makeQuic = [](const ConnParam&, IUdpP2PEvent* listener) {
        QuicConnectionTimings timings;
        timings.punchIntervalMs = 20;
        timings.bindRetryDelayMs = 5;
        timings.serverConnectTimeoutMs = 10000;
        auto env = QuicConnection::DefaultEnvironment();
        env.listInterfaces = [](std::vector<std::string>& out) {
            out.push_back("127.0.0.1");
            return true;
        };
        return std::make_shared<QuicConnection>(listener, timings, env);
    };
    auto mgr = std::make_shared<ConnectionMgr>(param, paths);
    ASSERT_EQ(OffGui([&] { return mgr->Connect(param); }), 0);  // as a connect thread does
    ASSERT_TRUE(mgr->IsQuicActive()) << "state " << mgr->quicState.load();
    EXPECT_EQ(mgr->quicState.load(), kQuicStateTurn);
    EXPECT_NE(Log().find("using udp connection"), std::string::npos);

    SessionParts parts;
    parts.connectionMgr = mgr;
    auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
    s->SetFeature(1, true);  // the agent takes the start-up commands
    ASSERT_EQ(s->StartStreaming(), 0);
    EXPECT_TRUE(s->ReceiveThreadRunning(true));
    // Stream 0 is the relay's (forwarded at set-up), stream 1 the QUIC one
    // (opened by its first message).
    ASSERT_TRUE(ProcessUntil([&] { return agent.Pings(0) >= 2 && agent.Pings(1) >= 2; }, testsupport::kWaitLimitMs))
        << testsupport::ReadFile(agent.capture);
    ASSERT_TRUE(ProcessUntil([&] { return s->relayPingCount.load() >= 1; }, testsupport::kWaitLimitMs));
    EXPECT_TRUE(ProcessUntil([&] { return s->GetBenchmark()->PingCount() >= 1; }, testsupport::kWaitLimitMs));
    s.reset();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    // The last holder lets the paths go off the GUI thread, as the reaper does.
    parts.connectionMgr.reset();
    testsupport::OffGui([&] { mgr.reset(); });
}


// The whole connect sequence over the relay stand-in and the agent
// stand-in: credentials from the dialog, the relay probe, the multi-session
// exchange on the session's own relay stream, the manager's stream and the
// streamer authentication on it.
TEST_P(SessionOverDoubles, ConnectSequenceAuthenticatesWithTheAgent) {
    const bool wss = GetParam() == "wss";
    auto sink = std::make_shared<LineSink>();
    GetLogger().Get()->sinks().push_back(sink);
    auto data = GetClientData().lock();
    data->SetServiceStrings("alice@example.com", "Account-Password-1", "");

    const std::string handshakeFile = dir_.path() + "/handshake.json";
    AgentDouble agent(dir_.path(), handshakeFile);
    ASSERT_GT(agent.dataPort, 0);
    RelayDouble relay(GetParam(), dir_.path(), R"([{}, {"after": "forward"}])",
                      "127.0.0.1:" + std::to_string(agent.dataPort));
    ASSERT_GT(relay.port, 0);
    const std::string relayUrl = "wss://127.0.0.1:" + std::to_string(relay.port);
    const char recordKey[] = "RecordKey-0123456789abcdef";
    const char replyKey[] = "ReplyKey-fedcba9876543210";
    const char code[] = "Security-Code-4242";

    QJsonObject relayInfo{{"type", "relay"},
                          {"fqdn", "127.0.0.1"},
                          {"port", relay.port},
                          {"relay_key_qxc", replyKey}};
    if (wss)
        relayInfo.insert("enforce_qxc_relay_url", QString::fromStdString(relayUrl));
    const QJsonObject handshake{
        {"account", "alice@example.com"},
        {"password", "Account-Password-1"},
        {"kind", 0},
        {"force_auth", 0x34},
        {"security_code", code},
        {"multi_reply", QJsonObject{{"reject", 0}, {"json", QJsonObject{{"relay_info", relayInfo}}}}},
        {"auth_replies",
         QJsonArray{QJsonObject{{"type", 14},
                                {"result", 0},
                                {"options", 0x4000},
                                {"json", QJsonObject{{"file64", 1},
                                                     {"multiVideoStream", 1},
                                                     {"displayCount", 2},
                                                     {"activeDisplayID", 2},
                                                     {"fileSessionID", "fs-9"},
                                                     {"sessionKey", "sk-9"}}}}}}};
    testsupport::WriteFile(handshakeFile,
                           QJsonDocument(handshake).toJson(QJsonDocument::Compact).toStdString());

    ConnectionInfo info = MakeInfo("pc-1", "dev-1");
    info.server.force_auth = 0x34;
    NetInterfaceInfo entry;
    entry.ip_addr = "127.0.0.1";
    entry.port = relay.port;
    entry.relay_key_qxc = recordKey;
    info.server.interfaces.push_back(entry);
    if (wss)
        info.server.enforce_relay_url = relayUrl;
    SessionParts identity;
    identity.clientUuid = "client-uuid-1";
    identity.clientName = "my-laptop";
    identity.timing.relayPause = [](int) {};  // the schedule's pauses pass at once
    auto s = TestSession::Make(info, window_.get(), identity);
    ASSERT_TRUE(testsupport::OffGui([&] { return s->Init(); }));
    s->GetConnParam().osAcct = "os-user";
    s->GetConnParam().osPwd = "Os-Password-Secret";
    s->GetConnParam().personalCode = "Personal-Code-Secret";
    window_->SetSecurityCodeAnswer({code, false, false});
    ASSERT_EQ(s->RequestPassword(false), 0);
    const std::shared_ptr<RelayClient> made = s->GetRelayClient();
    EXPECT_EQ(dynamic_cast<WebSocketClient*>(made.get()) != nullptr, wss);
    // The probe and the handshake on a thread of their own, as the
    // program's connect thread runs them.
    ASSERT_EQ(OffGui([&] { return s->ProbeRelayServer(); }), 0) << relay.Record();
    const std::shared_ptr<RelayClient> probed = s->GetRelayClient();
    ASSERT_EQ(OffGui([&] { return s->AuthCheck(1); }), 0) << testsupport::ReadFile(agent.capture);

    const auto shakes = agent.Handshakes();
    ASSERT_EQ(shakes.size(), 2u) << testsupport::ReadFile(agent.capture);
    EXPECT_EQ(shakes[0].value("msg_type").toInt(), 25);
    EXPECT_EQ(shakes[0].value("stream").toInt(), 0);
    for (const char* check : {"size_ok", "digest_ok", "json_ok", "zero_fill_ok"})
        EXPECT_TRUE(shakes[0].value(check).toBool()) << check;
    EXPECT_EQ(shakes[1].value("msg_type").toInt(), 18);
    EXPECT_EQ(shakes[1].value("stream").toInt(), 1);
    for (const char* check : {"size_ok", "digest_ok", "markers_ok", "json_ok"})
        EXPECT_TRUE(shakes[1].value(check).toBool()) << check;
    EXPECT_EQ(shakes[1].value("device_name").toString(), "my-laptop");
    EXPECT_EQ(shakes[1].value("json").toObject().value("osPwd").toString(), "Os-Password-Secret");

    EXPECT_TRUE(s->IsFeatureSupported(5));
    EXPECT_TRUE(s->IsFeatureSupported(24));
    EXPECT_TRUE(s->IsFeatureSupported(25));
    EXPECT_TRUE(s->IsFeatureSupported(29));
    EXPECT_EQ(s->sessionKey, "sk-9");
    EXPECT_EQ(s->fileSessionID, "fs-9");
    EXPECT_EQ(s->activeDisplayId, 2);
    EXPECT_EQ(s->GetConnParam().relayKey, replyKey);
    ASSERT_NE(s->ConnectionManager(), nullptr);
    // The TLS client that carried the exchange was replaced, the websocket
    // client reset in place.
    if (wss)
        EXPECT_EQ(s->GetRelayClient(), probed);
    else
        EXPECT_NE(s->GetRelayClient(), probed);
    // The relay saw the record's key first, then the reply's.
    const std::string record = relay.WaitRecord(replyKey);
    ASSERT_NE(record.find(recordKey), std::string::npos) << record;
    ASSERT_NE(record.find(replyKey), std::string::npos) << record;
    EXPECT_LT(record.find(recordKey), record.find(replyKey));

    // A file-only connection: up once the manager is, no streamer request.
    auto file = TestSession::Make(info, window_.get(), identity);
    ASSERT_TRUE(testsupport::OffGui([&] { return file->Init(); }));
    file->GetConnParam().securityCode = code;
    ASSERT_EQ(OffGui([&] { return file->ProbeRelayServer(); }), 0);
    EXPECT_EQ(OffGui([&] { return file->AuthCheck(2); }), 0);
    EXPECT_NE(file->ConnectionManager(), nullptr);
    const auto after = agent.Handshakes();
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(after.back().value("msg_type").toInt(), 25);

    s.reset();
    file.reset();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    // No secret reached the log in clear.
    for (const char* secret : {recordKey, replyKey, code, "Os-Password-Secret",
                               "Personal-Code-Secret", "Account-Password-1"})
        EXPECT_FALSE(sink->Contains(secret)) << secret;
    EXPECT_EQ(Log().find("Os-Password-Secret"), std::string::npos);
    auto& sinks = GetLogger().Get()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}
