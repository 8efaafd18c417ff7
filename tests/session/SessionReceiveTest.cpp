// The session's receive path against a capture transport, a recording media
// sink and a fake data channel: dispatch of every record kind, the media
// intake, package routing and the package readers.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "OffGui.h"
#include "ProcessSample.h"
#include "ReceiveTestSupport.h"
#include "cloud/KibanaConnect.h"
#include "cloud/KibanaSession.h"
#include "media/MediaPlayer.h"
#include "media/VideoRecords.h"
#include "p2p/ConnectionMgr.h"
#include "session/MultiMonitorInfo.h"
#include "session/SessionWire.h"
#include "transport/RelayInfo.h"

using namespace sessiontest;
using namespace sessionwire;

namespace {

// Feeds hand-built records into a session on the test's own thread, as its receiver would, and
// checks what comes out at the other end. JSON answers end in the kept relay info or in the log,
// commands in their handlers, data records in a bounded queue, and media bytes in packets for a
// sink or the media player. Consumer threads that a test starts itself carry queued data and media
// onward, so most results appear later on another thread. The tests therefore wait for a log line,
// a delivered packet or an acknowledgement before they check what must not have happened.
class SessionReceive : public ReceiveTest {};

// Header and payload length come from the same string, so a record is consistent at this level
// even when its content is cut short. The types used here are 34 for video, 36 for audio, 38 for
// commands, 40 for data records and 49 for JSON. The relay flag names the channel the record came
// in on.
void Dispatch(Session& s, uint8_t type, const std::string& payload, bool relay = false) {
    s.DispatchRecvTLV(MakeHeader(type, static_cast<uint32_t>(payload.size())),
                      reinterpret_cast<const uint8_t*>(payload.data()),
                      static_cast<uint32_t>(payload.size()), relay);
}

// Eight bytes that announce a JSON text of the given length. The text may follow in the same
// record or in a later one on the same channel; the tests use both forms.
std::string JsonHeader(uint32_t length) { return LE32(length) + LE32(0); }

}  // namespace

// ---- JSON answers ----

TEST_F(SessionReceive, JsonTextsAreReassembledPerChannelAndNewSessionIsKept) {
    auto s = MakeSession(std::make_shared<CaptureClient>());
    const std::string first =
        R"({"request":"newSession","relay_info":{"relay_key_qxc":"SECRETKEY123456789","type":"t1"}})";
    const std::string other = R"({"request":"fileList","x":1})";
    // Both channels announce at once; each text completes on its own channel.
    Dispatch(*s, 49, JsonHeader(static_cast<uint32_t>(first.size())), false);
    // The relay channel announces its text while the direct one still waits for its own, and then
    // finishes first. With one reassembly state for both channels, the second announcement would
    // overwrite the first or be taken as its text.
    Dispatch(*s, 49, JsonHeader(static_cast<uint32_t>(other.size())), true);
    Dispatch(*s, 49, other, true);
    Dispatch(*s, 49, first, false);
    std::shared_ptr<RelayInfo> kept;
    {
        // The pointer is copied under the mutex that guards it. Holding the copy keeps the first
        // object alive, so the address comparison further down cannot be misled by reused memory.
        std::lock_guard<std::mutex> lock(s->relayInfoMutex);
        kept = s->relayInfo;
    }
    ASSERT_TRUE(kept);
    EXPECT_TRUE(WaitLog("Ignore FTC command:[" + other + "]"));
    EXPECT_TRUE(WaitLog("server response relay info:["));
    // Checked only after the relay info line has been logged, since before that the key would be
    // absent for the wrong reason.
    EXPECT_EQ(Log().find("SECRETKEY123456789"), std::string::npos);  // masked

    // A second answer replaces the first.
    const std::string second = R"({"request":"newSession","relay_info":{"relay_key_qxc":"KEYTWO-abcdefgh","type":"t2"}})";
    Dispatch(*s, 49, JsonHeader(static_cast<uint32_t>(second.size())) + second);
    {
        std::lock_guard<std::mutex> lock(s->relayInfoMutex);
        ASSERT_TRUE(s->relayInfo);
        EXPECT_NE(s->relayInfo.get(), kept.get());
        EXPECT_EQ(s->relayInfo->GetRelayKey(), "KEYTWO-abcdefgh");
    }
    // The first object still has its old key: a new answer swaps the pointer and does not rewrite
    // the object, so a holder of the earlier one is not disturbed.
    EXPECT_EQ(kept->GetRelayKey(), "SECRETKEY123456789");

    // Refused texts are logged and the next one still parses.
    Dispatch(*s, 49, JsonHeader(2) + "[]");
    EXPECT_TRUE(WaitLog("JSON text is not an object: []"));
    // The length is right, as {"a":"b"} has 9 characters, and the text is a valid object. It is
    // refused only because it has no request member.
    Dispatch(*s, 49, JsonHeader(9) + R"({"a":"b"})");
    EXPECT_TRUE(WaitLog("get null request"));
    // The announced length alone causes the drop, as no byte of the text is ever sent.
    Dispatch(*s, 49, LE32(65528) + LE32(0));
    EXPECT_TRUE(WaitLog("JSON record dropped: announced length 65528"));
    // The announcement stands alone here, so the next record on this channel is taken as its
    // continuation. The log line gives the size of that continuation, 100, and not the announced
    // 500.
    Dispatch(*s, 49, JsonHeader(500));
    Dispatch(*s, 49, std::string(100, 'x'));
    EXPECT_TRUE(WaitLog("JSON record dropped: continuation of 100 bytes"));
    Dispatch(*s, 49, JsonHeader(other.size()) + other);
    EXPECT_TRUE(WaitLog("Ignore FTC command:[" + other + "]"));
}

TEST_F(SessionReceive, RelayTextsThatAreRefusedReachTheLogMaskedAndEscaped) {
    auto s = MakeSession(std::make_shared<CaptureClient>());
    struct Case {
        std::string text;
        std::string logged;
    };
    // The cases differ in what gets logged. The first two log the received text itself, so masking
    // has to work on text that was never parsed as an object. The third logs the parsed object
    // written out again, which is why its members appear sorted: n, relay_key_qxc, request.
    const Case cases[] = {
        // Not JSON: a raw control byte, and cut off.
        {"{\"request\":\"newSession\",\x1b[2J\"relay_info\":{\"relay_key_qxc\":\"LeakOne-0123456789abcdef\"}",
         "Failed to parse {\"request\":\"newSession\",\\x1B[2J\"relay_info\":{\"relay_key_qxc\":\"***\"}"},
        // JSON, but not an object.
        {"[{\"relay_key_qxc\":\"LeakTwo-0123456789abcdef\"}]",
         "JSON text is not an object: [{\"relay_key_qxc\":\"***\"}]"},
        // Another request, with a key and a line break in it.
        {"{\"request\":\"fileList\",\"relay_key_qxc\":\"LeakThree-0123456789ab\",\"n\":\"a\\nb\\u001b\"}",
         "Ignore FTC command:[{\"n\":\"a\\nb\\u001b\",\"relay_key_qxc\":\"***\",\"request\":\"fileList\"}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        Dispatch(*s, 49, JsonHeader(static_cast<uint32_t>(c.text.size())) + c.text);
        EXPECT_TRUE(WaitLog(c.logged));
    }
    // The honest answer still counts.
    const std::string good =
        R"({"request":"newSession","relay_info":{"relay_key_qxc":"GoodKey-0123456789","type":"t1"}})";
    Dispatch(*s, 49, JsonHeader(static_cast<uint32_t>(good.size())) + good);
    EXPECT_TRUE(WaitLog("server response relay info:["));
    {
        std::lock_guard<std::mutex> lock(s->relayInfoMutex);
        ASSERT_TRUE(s->relayInfo);
        EXPECT_EQ(s->relayInfo->GetRelayKey(), "GoodKey-0123456789");
    }
    // One snapshot, taken after every expected line has arrived, covers the refused texts and the
    // accepted one. The raw escape byte must be missing too, because it could drive a terminal
    // that shows the log.
    const std::string log = Log();
    for (const char* secret : {"LeakOne", "LeakTwo", "LeakThree", "GoodKey-0123456789"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// ---- Commands and data records ----

TEST_F(SessionReceive, CommandsReachTheirHandlersAndShortRecordsAreDropped) {
    // A relay-path ping reply sent "now" has latency 0 and leaves no minimum.
    SessionParts parts;
    // A fixed clock makes the latency exact: the ping reply below carries 777000 as its send time,
    // so 777000 - 777000 = 0. The reply is counted, while total and minimum stay 0.
    parts.timing.nowMs = [] { return int64_t(777000); };
    auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
    Dispatch(*s, 38, Command(101, 1, 7));
    Dispatch(*s, 38, Command(102, 1, 7));
    // The command is cut before its header is built, so header and payload agree on 20 bytes. It
    // is the command decoding that finds the record too short.
    Dispatch(*s, 38, Command(35, 4).substr(0, 20));
    EXPECT_TRUE(WaitLog("[FM] Cancel command message"));
    EXPECT_TRUE(WaitLog("command record of 20 bytes dropped"));
    EXPECT_EQ(Log().find("CLIPBOARD_SYNC_STATUS"), std::string::npos);  // never handled

    Dispatch(*s, 38, Command(1, 777000), true);
    EXPECT_EQ(s->relayPingCount.load(), 1u);
    EXPECT_EQ(s->relayPingTotal.load(), 0u);
    EXPECT_EQ(s->relayPingMin.load(), 0u);
}

TEST_F(SessionReceive, DataRecordsAreBoundedInSizeAndZeroFilled) {
    auto channel = std::make_shared<FakeDataChannel>();
    SessionParts parts;
    parts.dataChannel = channel;
    auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
    s->StartComsumeDataPacketThread();
    Dispatch(*s, 40, std::string(2000, 'y'));
    EXPECT_TRUE(WaitLog("data record of 2000 bytes is longer than 1464; dropped"));
    // A data-channel record (link 0, format 3) of 100 bytes.
    const std::string shortRecord = std::string("\x00\x00\x00\x00\x03\x00\x00\x00", 8) +
                                    std::string(92, 'x');
    Dispatch(*s, 40, shortRecord);
    ASSERT_TRUE(ProcessUntil([&] { return !channel->Packets().empty(); }));
    const auto seen = channel->Packets();
    ASSERT_EQ(seen.size(), 1u);
    // 8 + 92 = 100 bytes were sent, yet the channel gets a full DATAPACKET whose tail is zero, so
    // nothing left over from an earlier record can show there. The 2000-byte record went in first
    // and would have been seen first had it been queued.
    EXPECT_EQ(seen[0], shortRecord + std::string(sizeof(DATAPACKET) - 100, '\0'));
}

TEST_F(SessionReceive, FullRecordQueueHoldsTheReceiverUntilTakenOrClosing) {
    // The three endings are 0 for a consumer that starts, 1 for closing and 2 for a full stop.
    // Each round needs a new session, because the queue has to be filled with no consumer running.
    for (int ending = 0; ending < 3; ++ending) {
        SCOPED_TRACE(ending);
        auto s = MakeSession(std::make_shared<CaptureClient>());
        const std::string record(kDataRecordSize, 'r');
        for (size_t i = 0; i < kMaxQueuedRecords; ++i)
            Dispatch(*s, 40, record);
        ASSERT_EQ(s->QueuedRecordCount(), kMaxQueuedRecords);
        std::atomic<bool> done{false};
        // Zero means that the thread has not published its id yet, so its state must not be looked
        // up before this changes.
        std::atomic<int> receiverId{0};
        std::thread receiver([&] {
            receiverId = testsupport::ThisThreadId();
            Dispatch(*s, 40, record);
            done = true;
        });
        // The 1025th waits: the receiver goes to sleep without having
        // handed its record over. Nothing else here can put it to sleep.
        ASSERT_TRUE(testsupport::WaitFor([&] {
            // Testing done as well ends the wait at once if the receiver did not block; the check
            // after it then reports that case. State S is the kernel's mark for a sleeping thread.
            return done || (receiverId && testsupport::ThreadState(receiverId) == 'S');
        })) << "the receiver neither slept nor finished";
        EXPECT_FALSE(done.load());
        if (ending == 0) {
            s->StartComsumeDataPacketThread();  // the consumer takes records
        } else if (ending == 1) {
            s->closingFlag = true;  // closing releases it; the record is kept
            s->StopTLVHandleThread();
        } else {
            s->Stop();  // stopping releases it and frees the record
        }
        // After the join the receiver's record is either queued or freed, so the counts below are
        // settled.
        receiver.join();
        EXPECT_TRUE(done.load());
        if (ending == 1) {
            // Closing lets the waiting record in past the limit, so the queue holds one more than
            // its maximum. For ending 0 no count is checked, because the consumer is taking
            // records at the same time.
            EXPECT_EQ(s->QueuedRecordCount(), kMaxQueuedRecords + 1);
        }
        if (ending == 2) {
            EXPECT_EQ(s->QueuedRecordCount(), 0u);
        }
    }
}

// ---- Media intake ----

TEST_F(SessionReceive, VideoPacketsReachThePlayerWholeUnderEveryHeaderShape) {
    for (int bits = 0; bits < 4; ++bits) {
        // Bit 0 turns on stream ids and bit 1 the extra field, so the four rounds cover every
        // header shape. Round 2, for example, has no id but does have the extra field.
        const bool withId = bits & 1, withExtra = bits & 2;
        SCOPED_TRACE(testing::Message() << "bit 25 " << withId << " bit 44 " << withExtra);
        auto client = std::make_shared<CaptureClient>();
        auto sink = std::make_shared<RecordingSink>();
        SessionParts parts;
        parts.mediaSink = sink;
        auto s = MakeSession(client, parts);
        s->SetFeature(25, withId);
        s->SetFeature(44, withExtra);
        s->StartComsumeVideoDataThread();
        auto packet = [&](uint32_t ts, uint32_t id, uint32_t extra, const std::string& payload) {
            return VideoPacket(payload, ts, withId, id, withExtra, extra);
        };
        // A header split over two frames.
        const std::string a = packet(100, 1, 11, "alpha");
        Dispatch(*s, 34, a.substr(0, 6));
        Dispatch(*s, 34, a.substr(6));
        // A payload in 1-byte frames.
        const std::string b = packet(102, 2, 12, "bravo!");
        // The payload has 6 characters, so this frame ends exactly where the header does and the
        // payload then arrives in six frames of one byte.
        Dispatch(*s, 34, b.substr(0, b.size() - 6));
        for (char c : std::string("bravo!"))
            Dispatch(*s, 34, std::string(1, c));
        // Three packets in one frame, one of them empty.
        Dispatch(*s, 34, packet(104, 3, 13, "c1") + packet(106, 4, 14, "") +
                             packet(108, 5, 15, std::string(2500, 'q')));
        ASSERT_TRUE(sink->WaitVideo(5));
        const auto videos = sink->Videos();
        const std::vector<std::string> payloads = {"alpha", "bravo!", "c1", "",
                                                   std::string(2500, 'q')};
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(videos[i].payload, payloads[i]);
            EXPECT_EQ(videos[i].timestamp, 100 + 2 * i);
            // A field that the header does not carry must read as 0 and not keep the value of an
            // earlier packet. With ids on, packet 3 (counted from 0) has id 4, extra 14 and
            // timestamp 106.
            EXPECT_EQ(videos[i].streamId, withId ? i + 1 : 0u);
            EXPECT_EQ(videos[i].extra, withExtra ? 11 + i : 0u);
        }
        // One acknowledgement per packet: 4 bytes, 8 with stream ids.
        ASSERT_TRUE(client->WaitSent(5));
        const auto sent = client->Sent();
        ASSERT_EQ(sent.size(), 5u);
        // The first 4 bytes of a captured frame are not part of the acknowledgement, so whole
        // frames are 12 bytes with stream ids and 8 without. The empty packet is acknowledged like
        // the others.
        for (const auto& frame : sent)
            EXPECT_EQ(frame.size() - 4, withId ? 8u : 4u);
        // The session's statistics record counts the pictures.
        EXPECT_EQ(s->GetKibanaSession()->GetValue(1), 5);
    }
}

// Stage marks: while measuring, a packet whose header and last byte came in
// different frames carries both moments in order; otherwise none are taken.
TEST_F(SessionReceive, VideoStageMarksAreTakenOnlyWhileMeasuring) {
    // The measuring switch outlives the session, so it is reset in a destructor. That also runs
    // when a failed ASSERT leaves the test early, and later tests do not inherit the setting.
    struct Restore {
        ~Restore() { framestages::SetMeasuring(false); }
    } restore;
    for (const bool measuring : {false, true}) {
        SCOPED_TRACE(measuring ? "measuring" : "not measuring");
        framestages::SetMeasuring(measuring);
        auto client = std::make_shared<CaptureClient>();
        auto sink = std::make_shared<RecordingSink>();
        SessionParts parts;
        parts.mediaSink = sink;
        auto s = MakeSession(client, parts);
        s->StartComsumeVideoDataThread();
        const std::string packet = VideoPacket("split payload", 200, false, 0, false, 0);
        // Three clock readings enclose the two frames, so each mark has a lower and an upper
        // bound: before <= first bytes <= between <= whole <= after. A mark taken later, when the
        // packet is handed to the sink, could fall outside them.
        const int64_t before = framestages::NowNs();
        Dispatch(*s, 34, packet.substr(0, 10));
        const int64_t between = framestages::NowNs();
        Dispatch(*s, 34, packet.substr(10));
        const int64_t after = framestages::NowNs();
        ASSERT_TRUE(sink->WaitVideo(1));
        const framestages::Marks m = sink->Videos()[0].stages;
        if (!measuring) {
            for (int64_t ns : m.ns)
                EXPECT_EQ(ns, 0);
            continue;
        }
        EXPECT_GE(m.ns[framestages::kFirstBytes], before);
        EXPECT_LE(m.ns[framestages::kFirstBytes], between);
        EXPECT_GE(m.ns[framestages::kWhole], between);
        EXPECT_LE(m.ns[framestages::kWhole], after);
        // Later stages belong to the player and the window.
        EXPECT_EQ(m.ns[framestages::kDecodeStart], 0);
    }
}

TEST_F(SessionReceive, FirstPacketSendsTheConnectRecordOnceWithThePathKind) {
    struct Row {
        int32_t quicState;
        bool quic;
        int64_t item6;  // 0: not set
    };
    // The last two rows leave item 6 unset for different reasons: the websocket state has no code,
    // and the direct state, which gives 301 in the third row, counts only while QUIC is enabled.
    const Row rows[] = {{kQuicStateTurn, true, 304},
                        {kQuicStateStun, true, 303},
                        {kQuicStateDirect, true, 301},
                        {kQuicStateWebsocket, true, 0},
                        {kQuicStateDirect, false, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.quicState);
        ConnectionMgr::PathOps ops;
        auto relay = std::make_shared<FakePath>();
        // The manager gets a fake relay path, so no real connection is made. The QUIC state is
        // then written directly instead of being reached by connecting.
        ops.makeRelay = [relay](const ConnParam&) -> std::shared_ptr<ConnInterface> { return relay; };
        ConnParam param;
        param.enableQuic = row.quic;
        auto stats = std::make_shared<RecordingStats>();
        SessionParts parts;
        parts.statsSender = stats;
        auto sink = std::make_shared<RecordingSink>();
        parts.mediaSink = sink;
        parts.connectionMgr = std::make_shared<ConnectionMgr>(param, ops);
        parts.connectionMgr->quicState = row.quicState;
        auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
        // The switch is set twice because the manager was built from its own ConnParam and the
        // session has another one.
        s->GetConnParam().enableQuic = row.quic;
        s->StartComsumeVideoDataThread();
        EXPECT_TRUE(stats->All().empty());
        Dispatch(*s, 34, VideoPacket("one", 2));
        // The record leaves with the first picture.
        ASSERT_TRUE(ProcessUntil([&] { return stats->Count("KibanaConnect", 0) == 1; }));
        // The third connect phase ends with the first frame.
        EXPECT_TRUE(s->GetKibanaConnect()->HasValue(3));
        EXPECT_EQ(s->GetKibanaConnect()->GetValue(3), 0);
        EXPECT_EQ(s->GetKibanaConnect()->GetValue(6), row.item6);
        // An item that is not set also reads as 0, so only HasValue can tell it from a stored 0.
        // For the same reason item 3, whose value here is 0, is checked with HasValue first.
        EXPECT_EQ(s->GetKibanaConnect()->HasValue(6), row.item6 != 0);
        // Later pictures do not send it again (the count passes 1 only once).
        Dispatch(*s, 34, VideoPacket("two", 4));
        // Waiting until the sink has the second picture makes sure that the packet went through
        // the intake before the count is checked again.
        ASSERT_TRUE(ProcessUntil([&] { return sink->Videos().size() == 2; }));
        EXPECT_EQ(stats->Count("KibanaConnect", 0), 1u);
        // Nor does the final report, which still sends the session record.
        s->SendKibanaReport();
        EXPECT_EQ(stats->Count("KibanaConnect", 0), 1u);
        EXPECT_EQ(stats->Count("KibanaSession", 1), 1u);
        EXPECT_EQ(stats->All().front().name, "KibanaConnect");
    }
}

TEST_F(SessionReceive, WithoutPicturesTheConnectRecordLeavesWithTheFinalReport) {
    auto stats = std::make_shared<RecordingStats>();
    SessionParts parts;
    parts.statsSender = stats;
    auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
    s->SendKibanaReport();
    EXPECT_EQ(stats->Count("KibanaConnect", 0), 1u);
    // Item 3 is set by the first frame, so a session that never got one reports without it.
    EXPECT_FALSE(s->GetKibanaConnect()->HasValue(3));
}

TEST_F(SessionReceive, ProbeAnswerWithoutProbeOnlySetsTheStatusBit) {
    auto client = std::make_shared<CaptureClient>();
    SessionParts parts;
    parts.mediaSink = std::make_shared<RecordingSink>();
    auto s = MakeSession(client, parts);
    s->StartComsumeVideoDataThread();
    Dispatch(*s, 34, VideoPacket("p", 0x11));
    // The acknowledgement goes last: the packet's bookkeeping is done.
    ASSERT_TRUE(client->WaitSent(1));
    EXPECT_TRUE(s->IsFeatureSupported(12));
    // No probe was sent, so there is no send time to record, although the answer has already set
    // feature 12.
    EXPECT_FALSE(s->GetKibanaSession()->HasValue(2));
    // With a probe outstanding the session record gets its send time once.
    s->probeSentTime = 4242;
    Dispatch(*s, 34, VideoPacket("p", 0x13));
    ASSERT_TRUE(client->WaitSent(2));
    EXPECT_EQ(s->GetKibanaSession()->GetValue(2), 4242);
    // Zero stands for no outstanding probe. Clearing the time once it is recorded keeps a further
    // answer from recording it again.
    EXPECT_EQ(s->probeSentTime.load(), 0u);
}

TEST_F(SessionReceive, AudioFormatIsTakenUntilAcceptedAndNeverQueued) {
    auto sink = std::make_shared<RecordingSink>();
    // The sink refuses the first offer and accepts the second, so the flag must still be set after
    // one record and be cleared by the next.
    sink->SetFormatAnswers({false, true});
    SessionParts parts;
    parts.mediaSink = sink;
    auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
    s->StartComsumeAudioDataThread();
    // 20 bytes: rate 48000, 16 bits, frame 960 (big-endian), 12 more bytes.
    const std::string format = std::string("\x00\x00\xBB\x80\x00\x10\x03\xC0", 8) +
                               std::string(12, '\x07');
    Dispatch(*s, 36, format);
    EXPECT_TRUE(s->awaitingAudioFormat.load());
    Dispatch(*s, 36, format);
    EXPECT_FALSE(s->awaitingAudioFormat.load());
    const auto formats = sink->Formats();
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[1].sampleRate, 48000u);
    EXPECT_EQ(formats[1].bitsPerSample, 16u);
    EXPECT_EQ(formats[1].frameSize, 960u);
    EXPECT_EQ(formats[1].reserved, 0u);
    // The 12 bytes after the first 8 of the record land at offset 12 of the structure, behind the
    // reserved field. The record ends there, so the last 8 bytes of extra have to be zeroed.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(formats[1].extra[i], 7) << i;  // offsets 12 to 23
    for (int i = 12; i < 20; ++i)
        EXPECT_EQ(formats[1].extra[i], 0) << i;  // 24 to 31 stay 0

    Dispatch(*s, 36, AudioPacket("celt", 9));
    ASSERT_TRUE(sink->WaitAudio(1));
    const auto audios = sink->Audios();
    ASSERT_EQ(audios.size(), 1u);  // the format records were not queued
    EXPECT_EQ(audios[0].payload, "celt");
    EXPECT_EQ(audios[0].timestamp, 9u);
}

// The agent sends its format once: while the player refuses it (no sound
// server yet), the records after it are sound, offered neither as formats
// nor for playback; each offers the first format again.
TEST_F(SessionReceive, ARefusedAudioFormatIsOfferedAgainInsteadOfTheSoundAfterIt) {
    auto sink = std::make_shared<RecordingSink>();
    // The format record and sound-1 each lead to a refused offer, and sound-2 leads to the
    // accepted one. That gives three offers of the same format, and sound-3 is the first record to
    // be played.
    sink->SetFormatAnswers({false, false, true});
    SessionParts parts;
    parts.mediaSink = sink;
    auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
    s->StartComsumeAudioDataThread();
    Dispatch(*s, 36, std::string("\x00\x00\xBB\x80\x00\x10\x01\xE0", 8));  // 48000 Hz, 16 bits, 480
    Dispatch(*s, 36, AudioPacket("sound-1", 1));
    Dispatch(*s, 36, AudioPacket("sound-2", 2));
    EXPECT_FALSE(s->awaitingAudioFormat.load());
    const auto formats = sink->Formats();
    ASSERT_EQ(formats.size(), 3u);
    // Had a sound record been read as a format, its own bytes would show up here instead of 48000,
    // 16 and 480.
    for (const AudioFormat& f : formats) {
        EXPECT_EQ(f.sampleRate, 48000u);
        EXPECT_EQ(f.bitsPerSample, 16u);
        EXPECT_EQ(f.frameSize, 480u);
    }
    Dispatch(*s, 36, AudioPacket("sound-3", 3));
    ASSERT_TRUE(sink->WaitAudio(1));
    const auto audios = sink->Audios();
    ASSERT_EQ(audios.size(), 1u);
    EXPECT_EQ(audios[0].payload, "sound-3");
}

TEST_F(SessionReceive, OversizedPacketsEndStreaming) {
    for (bool video : {true, false}) {
        SCOPED_TRACE(video);
        // The recording window is shared by both rounds, so the first round's Disconnect would
        // otherwise be counted in the second.
        window_->Clear();
        auto client = std::make_shared<CaptureClient>();
        SessionParts parts;
        parts.mediaSink = std::make_shared<RecordingSink>();
        auto s = MakeSession(client, parts);
        if (video) {
            s->StartComsumeVideoDataThread();
            // Only the header is sent. The announced size must be refused as soon as it is read,
            // before room is made for a payload of that size.
            Dispatch(*s, 34, LE32(0x7FFFFFFF) + LE32(0));
        } else {
            // While a format is awaited, an audio record is taken as one. Clearing the flag makes
            // this record a packet header, and its size is (1 << 20) + 1 = 1048577 bytes.
            s->awaitingAudioFormat = false;
            s->StartComsumeAudioDataThread();
            Dispatch(*s, 36, LE32((1u << 20) + 1) + LE32(0));
        }
        ASSERT_TRUE(ProcessUntil(
            [&] { return window_->Count("ErrorRenderWindow_slot(live,Disconnect)") == 1; }, 15000))
            << ::testing::PrintToString(window_->Names());
        EXPECT_TRUE(WaitLog(video ? "video packet of 2147483647 bytes is above the limit"
                                  : "audio packet of 1048577 bytes is above the limit",
                            15000));
        // The window hears of it first, then the transport is stopped.
        EXPECT_TRUE(ProcessUntil([&] { return client->stops.load() >= 1; }, 15000));
    }
}

TEST_F(SessionReceive, InitMediaPlayerSetsTheVideoParametersAndStartsTheWindows) {
    auto client = std::make_shared<CaptureClient>();
    // No sink is injected here, so the packet further down goes to the real media player that
    // InitMediaPlayer creates.
    auto s = MakeSession(client);
    ASSERT_EQ(s->InitMediaPlayer(), 0);
    ASSERT_TRUE(s->GetMediaPlayer());
    ST_VIDEO_PARAM expected;
    expected.width = -1;
    expected.height = -1;
    expected.field3 = 0;
    expected.field4 = 1;
    expected.field5 = 24;
    expected.field6 = 1;
    expected.field7 = 0;
    EXPECT_TRUE(*s->GetInitialVideoParam() == expected);
    // The window call is posted and not made directly, so the count stays 0 until the event loop
    // runs in the wait below.
    EXPECT_EQ(window_->Count("RenderWindow_StartFetchVideo(live)"), 0u);  // queued
    ASSERT_TRUE(
        ProcessUntil([&] { return window_->Count("RenderWindow_StartFetchVideo(live)") == 1; }));

    // Packets now go to the media player's queue of their stream.
    s->multiWindowMode = 1;
    s->StartComsumeVideoDataThread();
    Dispatch(*s, 34, VideoPacket("frame", 6));
    // Without this wait the fetch could run before the packet is in the player's queue and find
    // nothing.
    ASSERT_TRUE(client->WaitSent(1));  // acknowledged after the hand-over
    // Fetched as a window's fetch thread does.
    const auto buffers =
        testsupport::OffGui([&] { return s->GetMediaPlayer()->GetEncodedVideoData(0); });
    // Feature 25 was not switched on, so the packet carries no stream id and is found in the queue
    // of stream 0.
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(std::string(buffers.front()->data.begin(), buffers.front()->data.end()), "frame");
    EXPECT_EQ(buffers.front()->length, 5);
}
