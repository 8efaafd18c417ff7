// The receive path end to end: a streaming session reaches the remote-agent
// stand-in through the relay stand-in (TLS); the agent sends video cut at
// odd offsets, the audio format and packets, a monitor-layout record and
// answers a new-session request in two records.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <thread>

#include "OffGui.h"
#include "ServeEvents.h"
#include "ReceiveTestSupport.h"
#include "session/Benchmark.h"
#include "p2p/ConnectionMgr.h"
#include "session/MultiMonitorInfo.h"
#include "Wait.h"

using namespace sessiontest;

namespace {

std::string HexOf(const std::string& bytes) { return Hex(bytes); }

class ReceiveOverDoubles : public ReceiveTest {
protected:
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
    AgentBehindRelay agent(dir_.path(), steps);
    ASSERT_TRUE(agent.mgr) << testsupport::ReadFile(agent.capture);
    const std::string& capture = agent.capture;
    auto mgr = agent.mgr;

    auto sink = std::make_shared<RecordingSink>();
    auto channel = std::make_shared<FakeDataChannel>();
    const std::string layout =
        R"({"displays":[{"id":1,"name":"A","active":true},{"id":2,"name":"B","main":true}]})";
    WritePackage("monitor.pkg", PackageHeader(248, static_cast<uint32_t>(layout.size())) + layout);
    channel->Complete(77, "monitor.pkg");
    SessionParts parts;
    parts.mediaSink = sink;
    parts.dataChannel = channel;
    parts.connectionMgr = mgr;
    parts.benchmarkMaker = [](bool probing) {
        return std::make_unique<Benchmark>(probing, Benchmark::Clock(), std::chrono::milliseconds(20));
    };
    auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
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
    ASSERT_EQ(testsupport::OffGui([&] { return s->RequestNewSessionInfo(&extra, "fileOp"); }), 0);
    EXPECT_EQ(extra.relayHost, "relay9");
    EXPECT_EQ(extra.relayPort, 9443);
    EXPECT_EQ(extra.relayKey, "E2EKey-0123456789abcd");
    EXPECT_EQ(Count(capture, "\"json\": \"{"), 1u);
    s.reset();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
}

// Video for a display no window fetches (its decoder could not be made, or
// the display is not shown): the store keeps the newest packets within its
// bounds, however much the agent sends, and a window that starts fetching
// gets them, without a hole, whether the store or the intake before it
// dropped.
TEST_F(ReceiveOverDoubles, VideoNobodyFetchesStaysBoundedAndTheNewestIsKept) {
    struct Row {
        const char* what;
        int count;
        int size;
    };
    const Row rows[] = {{"many small packets", 2000, 300}, {"large packets", 600, 64 * 1024}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const QJsonArray steps{
            QJsonObject{{"op", "wait"}, {"match", QJsonObject{{"type", 37}}}, {"timeout_ms", 10000}},
            QJsonObject{{"op", "video"},
                        {"stream_ids", true},
                        {"generate", QJsonObject{{"count", row.count},
                                                 {"size", row.size},
                                                 {"stream_id", 3},
                                                 {"ts_step", 2}}}},
        };
        testsupport::TempDir dir;
        AgentBehindRelay agent(dir.path(), steps);
        ASSERT_TRUE(agent.mgr);
        const std::string& capture = agent.capture;
        auto mgr = agent.mgr;

        SessionParts parts;
        parts.dataChannel = std::make_shared<FakeDataChannel>();
        parts.connectionMgr = mgr;
        auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
        s->SetFeature(1, true);
        s->SetFeature(25, true);  // packets carry their display
        s->multiWindowMode = 1;
        ASSERT_EQ(s->StartStreaming(), 0);
        std::shared_ptr<MediaPlayer> store = s->GetMediaPlayer();
        ASSERT_TRUE(store);
        // Every packet was taken off the wire and acknowledged (with its
        // display: 8 bytes). A sanitizer build on a loaded machine may take
        // longer than one wait limit for the whole flood: the wait lasts
        // while acknowledgements keep coming.
        size_t acks = 0;
        ASSERT_TRUE(testsupport::WaitWhileMoving(
            [&] {
                acks = Count(capture, "\"type\": 34, \"length\": 8,");
                return acks == static_cast<size_t>(row.count);
            },
            [&] { return static_cast<int64_t>(acks); }, testsupport::kWaitLimit,
            [] {
                testsupport::ServeEventsBriefly();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }))
            << acks << " of " << row.count << " acknowledged";
        // More came than the store keeps: the store dropped its oldest, or
        // the intake fell behind the flood and dropped (the store then let
        // go of what came before the hole).
        EXPECT_TRUE(ProcessUntil([&] {
            const std::string log = Log();
            return log.find("video stream 3 is not read: oldest packets dropped") !=
                       std::string::npos ||
                   log.find("video intake is behind: oldest packets dropped") != std::string::npos;
        }));
        EXPECT_LE(store->VideoPoolSize(),
                  MediaPlayer::kVideoPoolSize + MediaPlayer::kMaxQueuedVideoPackets);
        // A window that fetches now (from its fetch thread) gets the newest
        // packets, whole.
        const auto got = testsupport::OffGui([&] { return store->GetEncodedVideoData(3); });
        ASSERT_FALSE(got.empty());
        size_t bytes = 0;
        for (const auto& b : got)
            bytes += static_cast<size_t>(b->length);
        EXPECT_LE(got.size(), MediaPlayer::kMaxQueuedVideoPackets);
        EXPECT_LE(bytes, MediaPlayer::kMaxQueuedVideoBytes);
        EXPECT_EQ(got.back()->timestamp, static_cast<uint32_t>(2 * row.count));
        uint32_t expect = got.front()->timestamp;
        for (const auto& b : got) {
            EXPECT_EQ(b->timestamp, expect);
            expect += 2;
            ASSERT_EQ(b->length, row.size);
            const int j = static_cast<int>(b->timestamp / 2) - 1;
            EXPECT_EQ(b->data[0], static_cast<uint8_t>(j % 256));
            store->ReleaseEncodedVideoDataBuffer(b);
        }
        s.reset();
        store.reset();
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    }
}
