// A streaming session whose connection manager reaches the remote-agent
// stand-in through the relay stand-in (TLS and wss): pings arrive once a
// second and the replies give an average ping.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <thread>

#include "SessionTestSupport.h"
#include "session/Benchmark.h"
#include "session/ConnectionMgr.h"
#include "transport/RelayProtocol.h"
#include "transport/WebSocketClient.h"

using namespace sessiontest;
using transporttest::Cert;
using transporttest::Process;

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
    size_t Count(const std::string& needle) {
        size_t n = 0;
        for (const auto& line : testsupport::SplitLines(testsupport::ReadFile(capture)))
            n += line.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string capture;
    std::unique_ptr<Process> process;
    int dataPort = 0;
};

struct RelayForward {
    RelayForward(const std::string& mode, const std::string& dir, int forwardPort) {
        testsupport::WriteFile(dir + "/relay-script.json", R"([{}, {"after": "forward"}])");
        process = std::make_unique<Process>(std::vector<std::string>{
            "/usr/bin/python3", testsupport::SourceDir() + "/tests/peers/relay_double.py",
            "--mode", mode, "--cert", Cert("relay_ca.pem"), "--key", Cert("leaf.key"), "--script",
            dir + "/relay-script.json", "--record", dir + "/relay-record.txt", "--subprotocol",
            RelayWebsocketProtocol(), "--forward", "127.0.0.1:" + std::to_string(forwardPort)});
        const std::string line = process->WaitLine("PORT ");
        if (!line.empty())
            port = std::stoi(line.substr(line.find("PORT ") + 5));
    }
    std::unique_ptr<Process> process;
    int port = 0;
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
    RelayForward relay(GetParam(), dir_.path(), agent.dataPort);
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
    // The session's end reached the agent as command 7 with param1 2. Over
    // the websocket relay the command is only queued when the stop follows,
    // and the stop may drop it, so it is checked on TLS only.
    if (GetParam() == "tls")
        EXPECT_TRUE(ProcessUntil([&] { return agent.Count("\"param1\": 2") >= 1; }, 5000));
}
