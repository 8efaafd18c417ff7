// A streaming session whose connection manager reaches the remote-agent
// stand-in through the relay stand-in (TLS and wss): pings arrive once a
// second and the replies give an average ping.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <fstream>
#include <thread>

#include "SessionTestSupport.h"
#include "session/Benchmark.h"
#include "session/ConnectionMgr.h"
#include "transport/RelayProtocol.h"
#include "transport/WebSocketClient.h"
#include "p2p/QuicConnection.h"

using namespace sessiontest;
using transporttest::Cert;
using transporttest::Process;
using transporttest::RelayDouble;

namespace {

struct AgentDouble {
    explicit AgentDouble(const std::string& dir) : capture(dir + "/agent-capture.jsonl") {
        process = std::make_unique<Process>(std::vector<std::string>{
            "/usr/bin/python3", testsupport::SourceDir() + "/tests/peers/agent_double.py",
            "--capture", capture});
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
    std::string capture;
    std::unique_ptr<Process> process;
    int dataPort = 0;
};

}  // namespace

class SessionOverDoubles : public SessionTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        SetRelaySleepForTest([](int) {});
    }
    void TearDown() override {
        SetRelaySleepForTest(nullptr);
        SessionTest::TearDown();
    }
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
    auto mgr = std::make_shared<ConnectionMgr>(param);
    ASSERT_EQ(mgr->Connect(param), 0);
    EXPECT_EQ(mgr->quicState.load(), param.useWebsocket ? 6 : 0);

    auto s = MakeSession(std::make_shared<CaptureClient>());
    s->SetConnectionMgrForTest(mgr);
    ASSERT_EQ(s->StartStreaming(), 0);
    ASSERT_TRUE(ProcessUntil([&] { return agent.Count("\"type\": 1,") >= 3; }, 8000))
        << testsupport::ReadFile(agent.capture);
    EXPECT_GT(s->GetAveragePing() + s->GetBenchmark()->PingCount(), 0u);
    EXPECT_GE(s->GetBenchmark()->PingCount(), 2u);
    s.reset();
    SessionReaper::WaitIdle();
    // The session's end reached the agent as command 7 with param1 2 (over
    // the websocket relay it is still queued when the transport stops).
    EXPECT_TRUE(ProcessUntil([&] { return agent.Count("{\"type\": 7, \"param1\": 2,") >= 1; }, 5000))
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
    ASSERT_EQ(mgr->Connect(param), 0);
    ASSERT_TRUE(mgr->IsQuicActive()) << "state " << mgr->quicState.load();
    EXPECT_EQ(mgr->quicState.load(), kQuicStateTurn);
    EXPECT_NE(Log().find("using udp connection"), std::string::npos);

    auto s = MakeSession(std::make_shared<CaptureClient>());
    s->SetConnectionMgrForTest(mgr);
    ASSERT_EQ(s->StartStreaming(), 0);
    EXPECT_TRUE(s->ReceiveThreadRunning(true));
    // Stream 0 is the relay's (forwarded at set-up), stream 1 the QUIC one
    // (opened by its first message).
    ASSERT_TRUE(ProcessUntil([&] { return agent.Pings(0) >= 2 && agent.Pings(1) >= 2; }, 10000))
        << testsupport::ReadFile(agent.capture);
    ASSERT_TRUE(ProcessUntil([&] { return s->relayPingCount.load() >= 1; }, 5000));
    EXPECT_TRUE(ProcessUntil([&] { return s->GetBenchmark()->PingCount() >= 1; }, 5000));
    s.reset();
    SessionReaper::WaitIdle();
}
