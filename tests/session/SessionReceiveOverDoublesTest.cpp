// The receive path end to end: a streaming session reaches the remote-agent
// stand-in through the relay stand-in (TLS); the agent sends video cut at
// odd offsets, the audio format and packets, a monitor-layout record and
// answers a new-session request in two records.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "ReceiveTestSupport.h"
#include "session/Benchmark.h"
#include "session/ConnectionMgr.h"
#include "session/MultiMonitorInfo.h"
#include "transport/RelayProtocol.h"
#include "Wait.h"

using namespace sessiontest;
using transporttest::Process;
using transporttest::RelayDouble;

namespace {

std::string HexOf(const std::string& bytes) { return Hex(bytes); }

class ReceiveOverDoubles : public ReceiveTest {
protected:
    void SetUp() override {
        ReceiveTest::SetUp();
        SetRelaySleepForTest([](int) {});
    }
    void TearDown() override {
        SetRelaySleepForTest(nullptr);
        ReceiveTest::TearDown();
    }
    size_t Count(const std::string& capture, const std::string& needle) {
        size_t n = 0;
        for (const auto& line : testsupport::SplitLines(testsupport::ReadFile(capture)))
            n += line.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }
    testsupport::TempDir dir_;
};

}  // namespace

TEST_F(ReceiveOverDoubles, MediaPackagesAndNewSessionAnswersArriveWhole) {
    // Five video packets, cut into frames at odd offsets (one inside the
    // second packet's header), the audio format and two audio packets, then
    // the record that completes the monitor layout.
    QJsonArray videos;
    const std::vector<std::string> payloads = {"v-one", "second packet", "", std::string(3000, 'w'),
                                               "last"};
    for (size_t i = 0; i < payloads.size(); ++i)
        videos.append(QJsonObject{{"hex", QString::fromStdString(HexOf(payloads[i]))},
                                  {"ts", static_cast<int>(10 * (i + 1))}});
    const QJsonArray steps{
        QJsonObject{{"op", "new_session_answer"},
                    {"mode", "two"},
                    {"json", QJsonObject{{"request", "newSession"},
                                         {"relay_info", QJsonObject{{"fqdn", "relay9"},
                                                                    {"port", 9443},
                                                                    {"relay_key_qxc",
                                                                     "E2EKey-0123456789abcd"}}}}}},
        QJsonObject{{"op", "wait"}, {"match", QJsonObject{{"type", 37}}}, {"timeout_ms", 10000}},
        QJsonObject{{"op", "video"}, {"packets", videos}, {"cuts", QJsonArray{3, 17, 19, 60, 1001}}},
        QJsonObject{{"op", "audio_format"}, {"rate", 48000}, {"bits", 16}, {"frame_size", 960}},
        QJsonObject{{"op", "audio"},
                    {"packets", QJsonArray{QJsonObject{{"hex", "0102030405"}, {"ts", 7}},
                                           QJsonObject{{"hex", "0a0b"}, {"ts", 8}}}}},
        QJsonObject{{"op", "data_record"}, {"format", 2}, {"request_id", 77}},
    };
    const std::string script = dir_ / "script.json";
    testsupport::WriteFile(script, QJsonDocument(steps).toJson().toStdString());
    const std::string capture = dir_ / "agent-capture.jsonl";
    Process agent({"/usr/bin/python3", testsupport::SourceDir() + "/tests/peers/agent_double.py",
                   "--capture", capture, "--script", script});
    const QJsonObject ready = QJsonDocument::fromJson(
                                  QByteArray::fromStdString(agent.WaitLine("\"ready\"")))
                                  .object();
    const int dataPort = ready.value("data").toInt();
    ASSERT_GT(dataPort, 0);
    RelayDouble relay("tls", dir_.path(), R"([{}, {"after": "forward"}])",
                      "127.0.0.1:" + std::to_string(dataPort));
    ASSERT_GT(relay.port, 0);

    ConnParam param;
    param.relayHost = "127.0.0.1";
    param.relayPort = relay.port;
    param.relayKey = "RelayKey-0123456789abc";
    param.deviceId = "dev-1";
    auto mgr = std::make_shared<ConnectionMgr>(param);
    ASSERT_EQ(mgr->Connect(param), 0);

    auto s = MakeSession(std::make_shared<CaptureClient>());
    auto sink = std::make_shared<RecordingSink>();
    auto channel = std::make_shared<FakeDataChannel>();
    const std::string layout =
        R"({"displays":[{"id":1,"name":"A","active":true},{"id":2,"name":"B","main":true}]})";
    WritePackage("monitor.pkg", PackageHeader(248, static_cast<uint32_t>(layout.size())) + layout);
    channel->Complete(77, "monitor.pkg");
    s->SetMediaSinkForTest(sink);
    s->SetDataChannelForTest(channel);
    s->SetConnectionMgrForTest(mgr);
    s->SetBenchmarkMakerForTest([](bool probing) {
        auto b = std::make_unique<Benchmark>(probing);
        b->SetPeriodForTest(std::chrono::milliseconds(20));
        return b;
    });
    s->SetFeature(1, true);  // the agent takes the start-up commands
    ASSERT_EQ(s->StartStreaming(), 0);

    ASSERT_TRUE(sink->WaitVideo(payloads.size(), 10000)) << testsupport::ReadFile(capture);
    const auto got = sink->Videos();
    for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(got[i].payload, payloads[i]) << i;
        EXPECT_EQ(got[i].timestamp, 10 * (i + 1)) << i;
    }
    // One 4-byte acknowledgement per packet reached the agent.
    EXPECT_TRUE(ProcessUntil(
        [&] { return Count(capture, "\"type\": 34, \"length\": 4,") == payloads.size(); }, 5000))
        << testsupport::ReadFile(capture);
    ASSERT_TRUE(sink->WaitAudio(2, testsupport::kWaitLimitMs));
    EXPECT_EQ(sink->Audios()[0].payload, std::string("\x01\x02\x03\x04\x05", 5));
    ASSERT_EQ(sink->Formats().size(), 1u);
    EXPECT_EQ(sink->Formats()[0].sampleRate, 48000u);
    ASSERT_TRUE(ProcessUntil([&] {
        std::vector<ST_MONITOR_INFO> list;
        return s->GetMonitorList(list) == 2;
    }));
    EXPECT_EQ(s->GetMainDisplayID(), 2);
    // The package is let go after its list is applied, on the routing thread.
    EXPECT_TRUE(ProcessUntil([&] { return channel->Removed() == std::vector<uint32_t>{77}; }))
        << channel->Removed().size();

    // The new-session answer comes back in two records on the receive thread.
    ConnParam extra;
    ASSERT_EQ(s->RequestNewSessionInfo(&extra, "fileOp"), 0);
    EXPECT_EQ(extra.relayHost, "relay9");
    EXPECT_EQ(extra.relayPort, 9443);
    EXPECT_EQ(extra.relayKey, "E2EKey-0123456789abcd");
    EXPECT_EQ(Count(capture, "\"json\": \"{"), 1u);
    s.reset();
    SessionReaper::WaitIdle();
}
