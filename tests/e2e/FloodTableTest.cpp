// What a hostile agent can make the program keep. For every kind of record
// the session's dispatch takes, the agent stand-in sends records at full rate
// for a few seconds, well-formed at their largest and malformed, while the
// program runs whole (main window, session window, file window) against the
// demo scene; the test samples resident memory, threads, open files, live
// QObjects (every pending timer among them), the log's growth and the GUI
// thread's heartbeat. Each row asserts the bounds written in it, then that
// the session still answers (a query it must reply to after the flood) or
// ended with its reason in the log.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <QPointer>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QWidgetAction>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include "E2EProgram.h"
#include "E2ESupport.h"
#include "FloodSupport.h"
#include "GuiHeartbeat.h"
#include "filemanager/FileTransferWindow.h"
#include "filemanager/IconCache.h"
#include "filemanager/FileManager.h"
#include "session/SessionRemoteUSBOps.h"
#include "usb/DeviceRedirectionDialog.h"
#include "session/Session.h"
#include "window/VideoPresenter.h"
#include "common/DeviceIdentity.h"
#include "Wait.h"

using namespace e2e;
using namespace flood;

namespace {

constexpr int kCommand = 38;     // TLV: a command to the client
constexpr int kVideo = 34;       // TLV: video packets, one byte stream
constexpr int kAudio = 36;       // TLV: one audio packet (the first: the format)
constexpr int kDataRecord = 40;  // TLV: one data-channel record
constexpr int kJson = 49;        // TLV: a JSON text (8-byte header, then the text)

struct Row {
    Row(std::string k, std::string d, QJsonObject f, Bounds b = Bounds(), std::string e = "")
        : kind(std::move(k)), dispatch(std::move(d)), flood(std::move(f)), bounds(b), ends(std::move(e)) {}
    std::string kind;      // what the agent floods
    std::string dispatch;  // where the client's dispatch takes it
    QJsonObject flood;     // the agent's step
    Bounds bounds;
    std::string ends;      // the log line of a session that ends on it (empty: it must not end)
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// A PNG of w x h pixels, or one whose header declares w x h over an empty
// picture when `declaredOnly`.
std::string Png(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

std::string DeclaredPng(uint32_t w, uint32_t h) {
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    auto crc = [](const std::string& bytes) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc(type + data));
    };
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5)) +
           chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

// Media packets are one byte stream per kind, cut into frames of at most
// 65,535 bytes; a video packet: u32 length, u32 timestamp, u32 stream id
// (the agent announced several streams), the payload.
QJsonObject Cut(int type, const std::string& stream) {
    return QJsonObject{{"op", "cut"}, {"type", type}, {"hex", QString::fromStdString(Hex(stream))}};
}

QJsonObject VideoPacket(uint32_t streamId, uint32_t length, const std::string& payload,
                        uint32_t timestamp = 2) {
    return Cut(kVideo, Le32(length) + Le32(timestamp) + Le32(streamId) + payload);
}

// An icon reply's payload: u16 count, 12-byte records (u16 id, u16 0, u32
// length, u32 position from the package file's start), then the pictures.
std::string IconReply(unsigned records, const std::string& picture, uint16_t firstId = 0) {
    std::string b = Le16(static_cast<uint16_t>(records));
    const uint32_t at = 68 + 2 + 12 * records;
    for (unsigned i = 0; i < records; ++i)
        b += Le16(static_cast<uint16_t>(firstId + i)) + Le16(0) +
             Le32(static_cast<uint32_t>(picture.size())) + Le32(at);
    return b + picture;
}

// A folder listing (type 2): u16 count, the path and its NUL, then entries
// of 28 bytes (index, 0, attributes, size high and low, time high and low,
// icon id, 0) each followed by its name and NUL.
std::string Listing(unsigned entries, size_t nameLength) {
    std::string b = Le16(static_cast<uint16_t>(entries)) + "C:\\flood" + '\0';
    for (unsigned i = 0; i < entries; ++i) {
        std::string name = "f" + std::to_string(i);
        name.resize(nameLength, 'n');
        b += Le16(static_cast<uint16_t>(i)) + Le16(0) + Le32(0x20) + Le32(0) + Le32(1000) +
             Le32(1) + Le32(2) + Le16(static_cast<uint16_t>(i % 3 + 1)) + Le16(0) + name + '\0';
    }
    return b;
}


class FloodTable : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // Prompts a flood brings up are part of what it makes the program
        // keep; they are counted, not failed.
        promptsAreFaults_ = false;
    }

    // The scene, its first computer's agent announcing several video
    // streams with its clip and tone paused (the flood's media is the only
    // one: video and audio packets are byte streams cut into frames, which
    // another sender's frames would cut apart), signed in and connected.
    // With `ownMedia` false the agent streams its clip and tone as in the
    // demo (the session window's toolbar comes with the first picture).
    // With `remoteUSB` the agent announces remote USB, so that the session
    // may open its RemoteOP connection.
    ::testing::AssertionResult Start(bool ownMedia = true, bool remoteUSB = false) {
        scene_ = std::make_unique<Scene>(dir_.path() + "/scene");
        if (!scene_->Ready())
            return ::testing::AssertionFailure() << scene_->Output();
        scene_->TrustForThisProcess();
        PointAt(*scene_);
        agent_ = scene_->computers[0];
        if ((ownMedia || remoteUSB) && !AnnounceInHandshake(ownMedia, remoteUSB))
            return ::testing::AssertionFailure() << "the agent's handshake could not be changed";
        if (auto r = SignIn(*scene_); !r)
            return r;
        std::string why;
        session_ = Connect(agent_, &why);
        if (!session_)
            return ::testing::AssertionFailure() << why;
        sessionRef_ = session_->SessionRef();
        if (!WaitFor([&] { return (stream_ = StreamerStream(agent_)) >= 0; }, testsupport::kWaitLimitMs))
            return ::testing::AssertionFailure() << "no streamer stream\n" << TailOf(agent_.capture);
        // The agent sends its audio format a moment after the stream
        // starts, and the session starts its audio player on it. Sent late,
        // it would land in the first row: the player's threads counted
        // there, or a row's first audio record read as the format. The
        // answer below comes after it on the same stream.
        if (!WaitFor([&] {
                return scene_->Step(agent_, R"({"op": "media"})").value("audio_format_sent").toBool();
            }, testsupport::kWaitLimitMs))
            return ::testing::AssertionFailure() << "the agent sent no audio format";
        if (!SessionAnswers())
            return ::testing::AssertionFailure() << "the session does not answer\n" << LogTail();
        // The session asked for its window's video threads before it took
        // commands, in two hops through this thread's queue (its host, then
        // the window); on a loaded machine the answer above can come before
        // the second. Both run here, so that no row counts those threads.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();
        return ::testing::AssertionSuccess();
    }

    bool AnnounceInHandshake(bool ownMedia, bool remoteUSB) {
        // Read by the agent at the first handshake.
        const std::string shake = dir_.path() + "/scene/" + agent_.uuid + "-handshake.json";
        QJsonObject handshake = QJsonDocument::fromJson(
            QByteArray::fromStdString(testsupport::ReadFile(shake))).object();
        QJsonArray replies = handshake.value("auth_replies").toArray();
        QJsonObject reply = replies.at(0).toObject();
        QJsonObject json = reply.value("json").toObject();
        if (ownMedia)
            json["multiVideoStream"] = 1;
        if (remoteUSB)
            json["remoteUSB"] = 1;
        reply["json"] = json;
        replies[0] = reply;
        handshake["auth_replies"] = replies;
        testsupport::WriteFile(shake, QJsonDocument(handshake).toJson().toStdString());
        return !ownMedia ||
               scene_->Step(agent_, R"({"op": "media_pause", "audio": true})").value("ok").toBool();
    }

    // The session answers a query the agent sends after everything before
    // it: command 6 asking for the program's version (item 2), answered
    // with command 6 on the same stream. A session that took the flood in
    // whole is still there to answer.
    bool SessionAnswers() {
        const QJsonObject match{{"type", 37}, {"command", QJsonObject{{"type", 6}, {"param1", 2}}}};
        QJsonObject before;
        Pumped([&] {
            before = AgentStep(agent_.control, {{"op", "wait"}, {"match", match}, {"count", 0}});
        });
        const int found = before.value("found").toInt();
        QJsonObject after;
        Pumped([&] {
            AgentStep(agent_.control,
                      {{"op", "command"}, {"stream", stream_}, {"type", 6}, {"param1", 2}});
            after = AgentStep(agent_.control,
                              {{"op", "wait"},
                               {"match", match},
                               {"count", found + 1},
                               {"timeout_ms", static_cast<double>(AnswerLimitMs())}},
                              AnswerStepSeconds());
        });
        return after.value("ok").toBool();
    }

    // The agent's step waits AnswerLimitMs; its request may take that and
    // the agent's own reply.
    static int AnswerStepSeconds() { return static_cast<int>(AnswerLimitMs() / 1000) + 30; }

    // Runs `work` off the GUI thread while this one serves its events.
    void Pumped(const std::function<void()>& work) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            work();
            done = true;
        });
        WaitFor([&] { return done.load(); }, std::max(120000, (AnswerStepSeconds() + 30) * 1000));
        t.join();
    }

    // The agent floods `stream` (the session's own by default); `answers`
    // (run off the GUI thread) says whether the program still answers after
    // it, by default a query on the session's stream for a row that must
    // not end it.
    void RunRow(const Row& row, int stream = -1, const std::function<bool()>& answers = nullptr) {
        SCOPED_TRACE(row.kind);
        QJsonObject flood = row.flood;
        flood["stream"] = stream < 0 ? stream_ : stream;
        // Written before the sampler starts: the text of a step of large
        // records is several times their size, and this process's memory is
        // what the row measures.
        std::string step = QJsonDocument(flood).toJson(QJsonDocument::Compact).toStdString();
        Sampler sampler;
        QJsonObject answer;
        bool answered = false;
        sampler.During([&] {
            answer = AgentStepText(agent_.control, std::move(step));
            answered = answers ? answers() : row.ends.empty() ? SessionAnswersOffGui() : true;
        });
        Measured m = sampler.Result();
        m.records = static_cast<int64_t>(answer.value("records").toDouble());
        m.bytes = static_cast<int64_t>(answer.value("bytes").toDouble());
        results_.push_back({row, m});
        std::cout << "[  FLOOD   ] " << row.kind << ": " << Describe(m) << "\n";
        if (row.ends.empty()) {
            EXPECT_GT(m.records, 0) << QJsonDocument(answer).toJson().toStdString();
        }
        EXPECT_LE(m.residentMiB, row.bounds.residentMiB) << Describe(m);
        EXPECT_LE(m.threads, row.bounds.threads) << Describe(m);
        EXPECT_LE(m.files, row.bounds.files) << Describe(m);
        EXPECT_LE(m.objects, row.bounds.objects) << Describe(m);
        EXPECT_LE(m.logKiB, row.bounds.logKiB) << Describe(m);
        EXPECT_LE(m.stallMs, StallLimitMs()) << Describe(m);
        // A session that no longer answers leaves nothing for the rows after
        // this one to measure: the table stops here.
        ASSERT_TRUE(answered) << "the session no longer answers after the flood\n" << answerTrace_ << LogTail();
        if (!row.ends.empty()) {
            EXPECT_TRUE(WaitFor([&] { return LogText().find(row.ends) != std::string::npos; },
                                testsupport::kWaitLimitMs))
                << "the session ended without its reason: " << row.ends << "\n" << LogTail();
        }
    }

    void RunRows(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            RunRow(row);
            if (HasFatalFailure())
                return;
        }
    }

    // SessionAnswers from the sampling thread (it must not pump).
    // After a flood the program may still be reading what the socket
    // buffers held when the agent's send ended, with the query behind it:
    // under a sanitizer on a loaded machine that took over a minute of cursor
    // records. The answer is waited for as long as records keep arriving; a
    // try in which none arrived and no answer came means the session no
    // longer answers. The agent's answers to the program's keep-alives
    // arrive too, so a session that lives but never answers ends at the cap
    // on tries instead.
    bool SessionAnswersOffGui() {
        answerTrace_.clear();
        const auto compact = [](const QJsonObject& o) {
            return o.isEmpty() ? std::string("(no answer)")
                               : QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
        };
        const QJsonObject match{{"type", 37}, {"command", QJsonObject{{"type", 6}, {"param1", 2}}}};
        const QJsonObject counted = AgentStep(agent_.control, {{"op", "wait"}, {"match", match}, {"count", 0}});
        const int found = counted.value("found").toInt();
        const QJsonObject sent =
            AgentStep(agent_.control, {{"op", "command"}, {"stream", stream_}, {"type", 6}, {"param1", 2}});
        answerTrace_ = "the answers counted: " + compact(counted) + "; the query sent: " + compact(sent) + "\n";
        constexpr int kTries = 10;
        for (int attempt = 0; attempt < kTries; ++attempt) {
            const int64_t before = LastRecordMs();
            const auto start = std::chrono::steady_clock::now();
            const QJsonObject waited = AgentStep(agent_.control,
                                                 {{"op", "wait"},
                                                  {"match", match},
                                                  {"count", found + 1},
                                                  {"timeout_ms", static_cast<double>(AnswerLimitMs())}},
                                                 AnswerStepSeconds());
            const int64_t after = LastRecordMs();
            // What a failure reports: a wait that ended early without an
            // answer is the agent's trouble, not the program's silence.
            answerTrace_ += "wait " + std::to_string(attempt + 1) + ": " + compact(waited) + " after " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()) +
                            " ms; last record read at " + std::to_string(before) + ", then " +
                            std::to_string(after) + "\n";
            if (waited.value("ok").toBool())
                return true;
            if (after == before)
                return false;
            std::cout << "[  FLOOD   ] no answer yet, records still arriving\n";
        }
        return false;
    }

    // When the session last read a record from its main path (0: gone).
    int64_t LastRecordMs() {
        const std::shared_ptr<Session> session = sessionRef_.lock();
        return session ? session->lastRecordTime.load() : 0;
    }

    void TearDown() override {
        // The table as measured, for the record of the limits.
        for (const auto& [row, m] : results_)
            std::cout << "| " << row.kind << " | " << row.dispatch << " | " << Describe(m) << " |\n";
        ProgramTest::TearDown();
        if (scene_)
            scene_->Stop();
    }

    // Opens the session's RemoteOP connection as a redirection does, the
    // agent expecting the session's file session id and key and answering
    // the session's "usbOp" request with its relay; the stream it came on.
    ::testing::AssertionResult OpenRemoteOP() {
        const QJsonObject sceneJson = QJsonDocument::fromJson(QByteArray::fromStdString(
            testsupport::ReadFile(dir_.path() + "/scene/scene.json"))).object();
        const int relay = sceneJson.value("computers").toArray().at(0).toObject().value("relay_port").toInt();
        const QString uuid = QString::fromStdString(agent_.uuid);
        const QJsonObject usbOp{
            {"op", "new_session_answer"},
            {"type", "usbOp"},
            {"json", QJsonObject{{"request", "newSession"},
                                 {"relay_info", QJsonObject{{"fqdn", "127.0.0.1"},
                                                            {"port", relay},
                                                            {"relay_key_qxc", "Demo-Relay-Key-0123456789"}}}}}};
        const QJsonObject expect{{"op", "remoteop"}, {"session_id", "fs-" + uuid}, {"key", "sk-" + uuid},
                                 {"pings", "echo"}};
        const QJsonObject handshake{{"remoteop", "handshake"}, {"ok", true}};
        int before = 0;
        Pumped([&] {
            AgentStep(agent_.control, usbOp);
            AgentStep(agent_.control, expect);
            before = AgentStep(agent_.control, {{"op", "wait"}, {"match", handshake}, {"count", 0}})
                         .value("found")
                         .toInt();
        });
        auto session = session_->SessionRef().lock();
        if (!session)
            return ::testing::AssertionFailure() << "the session is gone";
        // A connection that ended lets its thread go within a cycle; the
        // start is asked for again until the connection is ready.
        if (!WaitFor([&] { return !session->IsRemoteUSBSessionReady(); }, testsupport::kWaitLimitMs) ||
            !WaitFor([&] {
                session->StartRemoteUSBSession();
                return session->IsRemoteUSBSessionReady();
            }, testsupport::kWaitLimitMs))
            return ::testing::AssertionFailure() << "no RemoteOP connection\n"
                                                 << TailOf(agent_.capture) << LogTail();
        bool shook = false;
        Pumped([&] {
            shook = AgentStep(agent_.control, {{"op", "wait"},
                                               {"match", handshake},
                                               {"count", before + 1},
                                               {"timeout_ms", testsupport::kWaitLimitMs}})
                        .value("ok")
                        .toBool();
        });
        if (!shook)
            return ::testing::AssertionFailure() << "no RemoteOP handshake at the agent\n"
                                                 << TailOf(agent_.capture);
        remoteOPStream_ = -1;
        for (const QJsonObject& line : CaptureLines(agent_.capture))
            if (line.value("remoteop").toString() == QStringLiteral("handshake") && line.value("ok").toBool())
                remoteOPStream_ = line.value("stream").toInt();
        return ::testing::AssertionSuccess();
    }

    // Off the GUI thread: the connection read a ping answer marked with
    // `mark`, sent after the flood, and the session's own stream answers.
    bool RemoteOPAnswers(uint32_t mark) {
        AgentStep(agent_.control, {{"op", "remoteop"}, {"pings", "mark"}, {"mark", static_cast<double>(mark)}});
        const bool read = AgentStep(agent_.control,
                                    {{"op", "remoteop"},
                                     {"wait_round_trip", static_cast<double>(mark)},
                                     {"timeout_ms", static_cast<double>(AnswerLimitMs())}},
                                    AnswerStepSeconds())
                              .value("ok")
                              .toBool();
        AgentStep(agent_.control, {{"op", "remoteop"}, {"pings", "echo"}});
        return read && SessionAnswersOffGui();
    }

    std::unique_ptr<Scene> scene_;
    Scene::Computer agent_;
    VideoPresenter* session_ = nullptr;
    std::weak_ptr<Session> sessionRef_;
    // The steps of the last check that the session still answers.
    std::string answerTrace_;
    int stream_ = -1;
    int remoteOPStream_ = -1;  // the session's RemoteOP connection at the agent
    std::vector<std::pair<Row, Measured>> results_;
};

TEST_F(FloodTable, Commands) {
    ASSERT_TRUE(Start());
    auto cmd = [](uint16_t type, uint32_t p1, uint32_t p2) { return Frame(kCommand, Command(type, p1, p2)); };
    const std::vector<Row> rows = {
        {"ping answer (command 1)", "DispatchRecvTLV, command 1", Records({cmd(1, 1, 0)})},
        {"cursor blend (4)", "HandleCursorBlendMsg", Records({cmd(4, 1, 0), cmd(4, 0, 0)})},
        {"client information query (6)", "HandleClientInfoQuery",
         Records({cmd(6, 0, 0), cmd(6, 3, 0), cmd(6, 9, 0), cmd(6, 11, 0)})},
        {"disconnect request that ends nothing (7)", "HandleDisconnectRequest",
         Records({cmd(7, 2, 0), cmd(7, 0, 0)})},
        {"login notice (17, item 7)", "HandleStreamerReqMsg", Records({cmd(17, 7, 1), cmd(17, 7, 0)})},
        {"other streamer request (17)", "HandleStreamerReqMsg", Records({cmd(17, 3, 5)})},
        {"session log id (18)", "HandleSendSessionLog", Records({cmd(18, 0, 0), cmd(18, 1, 0)})},
        {"status code (25)", "HandleClientUACStatus",
         Records({cmd(25, 0, 0), cmd(25, 14, 0), cmd(25, 99, 0)})},
        {"device redirection status (28)", "HandleDeviceRedirectionStatus",
         Records({cmd(28, 0, 1), cmd(28, 0, 3), cmd(28, 1, 0)})},
        {"paste as keystrokes (31)", "HandlePasteAsKeystrokeMsg", Records({cmd(31, 1, 0), cmd(31, 0, 0)})},
        {"file transfer control (33)", "HandleFileTransferControlMsg",
         Records({cmd(33, 1, 0), cmd(33, 0, 0)})},
        {"clipboard sync control (34)", "HandleClipboardSyncControlMsg",
         Records({cmd(34, 0, 0), cmd(34, 3, 0)})},
        {"clipboard sync status (35)", "HandleClipboardSyncStatusMsg",
         Records({cmd(35, 0, 0), cmd(35, 1, 0)})},
        {"file status (99)", "HandleFileStatusMsg", Records({cmd(99, 0, 1), cmd(99, 0, 5), cmd(99, 0, 4)})},
        {"file cancel (101)", "HandleFileCancelMsg", Records({cmd(101, 0, 7)})},
        {"unknown command below 102 (50)", "DispatchRecvTLV, default", Records({cmd(50, 1, 1)})},
        {"command from 102 on (300)", "DispatchRecvTLV, type >= 102", Records({cmd(300, 1, 1)})},
        {"command record cut short (10 bytes)", "DecodeCommand refuses",
         Records({Frame(kCommand, Command(17, 7, 1, Repeat('\xff', 52), 10))})},
        {"command record too long (200 bytes)", "DecodeCommand",
         Records({Frame(kCommand, Command(25, 14, 0, Repeat('\xff', 52), 200))})},
        {"unknown frame type (90)", "DispatchRecvTLV, default", Records({Frame(90, Repeat('\x5a', 65535))})},
    };
    RunRows(rows);
}

// Video on the shown stream and on streams nobody shows, audio, and packets
// announcing more than a packet may hold (the session ends its streaming,
// with the reason in the log).
TEST_F(FloodTable, Media) {
    ASSERT_TRUE(Start());
    auto video = [](uint32_t id, uint32_t size, int count = 1) {
        return QJsonObject{{"op", "video"},
                           {"stream_ids", true},
                           {"generate", QJsonObject{{"count", count}, {"size", static_cast<double>(size)},
                                                    {"stream_id", static_cast<double>(id)}}}};
    };
    // An audio packet: u32 length, u32 timestamp, then the bytes, one byte
    // stream over frames of at most 65,535 bytes.
    auto audio = [](uint32_t length, const std::string& payload) {
        return std::vector<QJsonObject>{Cut(kAudio, Le32(length) + Le32(7) + payload)};
    };
    std::vector<QJsonObject> unknownStreams;
    for (uint32_t id = 1; id <= 40; ++id)
        unknownStreams.push_back(video(id, 1u << 20));
    const std::vector<Row> rows = {
        {"video, shown stream, largest packets (32 MiB)", "QueueVideoBytes, media store, decoder",
         Records({video(0, 32u << 20)}, 3), Bounds{256, 4, 8, 100, 64}},
        {"video, shown stream, small packets", "QueueVideoBytes, media store, decoder",
         Records({video(0, 200, 50)}), Bounds{64, 4, 8, 100, 64}},
        {"video, 40 stream ids nobody shows (1 MiB packets)", "QueueVideoBytes, media store",
         Records(unknownStreams, 3), Bounds{600, 4, 8, 100, 64}},
        {"audio, largest packets (1 MiB)", "HandleAudioRecord, media store, audio player",
         Records(audio(1u << 20, Repeat('\x11', 1u << 20))), Bounds{64, 4, 8, 100, 64}},
        {"audio, small packets", "HandleAudioRecord, media store, audio player",
         Records(audio(40, Repeat('\x11', 40))), Bounds{32, 4, 8, 100, 64}},
    };
    RunRows(rows);
}

// A media packet announcing more than a packet may hold ends the session's
// streaming at once, with its reason in the log; nothing of it is kept.
TEST_F(FloodTable, AudioPacketsAnnouncingTooMuchEndTheSession) {
    ASSERT_TRUE(Start());
    RunRow({"audio packet announcing more than 1 MiB", "HandleAudioRecord, EndStreamingOnOversize",
            Records({Cut(kAudio, Le32(0x7FFFFFF0u) + Le32(7))}), Bounds{32, 4, 8, 100, 64},
            "audio packet of"});
}

TEST_F(FloodTable, VideoPacketsAnnouncingTooMuchEndTheSession) {
    ASSERT_TRUE(Start());
    RunRow({"video packet announcing more than 32 MiB", "QueueVideoBytes, EndStreamingOnOversize",
            Records({VideoPacket(0, 0x7FFFFFF0u, "")}), Bounds{32, 4, 8, 100, 64}, "video packet of"});
}

// Packages over the data channel, by type, at their largest; data records
// the channel must refuse; transfers never finished; JSON texts.
TEST_F(FloodTable, Packages) {
    ASSERT_TRUE(Start());
    const std::string json1M = "{\"Fps\": 15, \"pad\": \"" + Repeat('x', (1u << 20) - 64) + "\"}";
    // Clipboard item header: "1.0", format 1 at 16, length at 68.
    std::string clipItem(72, '\0');
    clipItem.replace(0, 4, std::string("1.0\0", 4));
    clipItem[16] = 1;
    clipItem.replace(68, 4, Le32(2u << 20));
    const std::string cursor1024 = Le32(3) + Le32(4) + Png(1024, 1024);
    const std::string cursorHuge = Le32(3) + Le32(4) + DeclaredPng(20000, 20000);
    // A print job: a 20-byte print header (u32 type at 12, u32 document
    // length at 16), then the document.
    const std::string print = Repeat('\0', 12) + Le32(1) + Le32(4u << 20);
    auto record = [](uint16_t link, uint8_t format, int16_t status, uint32_t id, const std::string& payload,
                     size_t size = 1464) {
        return Frame(kDataRecord, DataRecord(link, format, status, id, 1, 1, payload, size));
    };
    const std::string header = Le32(0x7FFFFFF0u) + Le32(0);
    const std::vector<Row> rows = {
        {"streamer settings (package 246, 1 MiB)", "HandleStreamerSettings", Packages(246, json1M),
         Bounds{32, 4, 8, 100, 64}},
        {"monitor layout (package 248, 1 MiB)", "HandleMultiMonitorInfo", Packages(248, json1M),
         Bounds{32, 4, 8, 100, 64}},
        {"terminal sessions (package 249, 1 MiB)", "HandleTerminalSessionInfo", Packages(249, json1M),
         Bounds{32, 4, 8, 100, 64}},
        // Up to four viewers at once, each holding its pipes (five
        // descriptors while it starts) until it ends or fails to start.
        {"print job (package 251, 4 MiB documents)", "HandlePrintInfo", Packages(251, print, 3, false, 4u << 20),
         Bounds{32, 4, 24, 100, 64}},
        {"clipboard text (package 253, 2 MiB)", "HandleClipboardInfo",
         Packages(253, clipItem, 2, false, 2u << 20), Bounds{32, 4, 8, 100, 64}},
        // Each cursor is 4 MiB decoded: the one being decoded, the newest
        // waiting and the one shown are 12 MiB of pictures, and the
        // allocator keeps freed blocks of that size in its arenas (a quiet
        // 8-core run measured +33 MiB).
        {"cursor (package 255, 1024 x 1024)", "HandleCursorInfo", Packages(255, cursor1024),
         Bounds{64, 4, 8, 100, 64}},
        {"cursor declaring 20000 x 20000 (package 255)", "HandleCursorInfo", Packages(255, cursorHuge),
         Bounds{32, 4, 8, 100, 64}},
        {"chat (package 250)", "DataPacketHandler, no reader", Packages(250, "hello", 2, false, 4096),
         Bounds{32, 4, 8, 100, 64}},
        {"package of an unknown type (200)", "DataPacketHandler, no reader",
         Packages(200, "x", 2, false, 1u << 20), Bounds{32, 4, 8, 100, 64}},
        {"transfers never finished (info packets only)", "ItemTransfer::ReceiveInfo",
         Packages(253, clipItem, 2, true, 2u << 20), Bounds{32, 4, 24, 100, 64}},
        {"data records of a plug-in link", "DataPacketHandler, link != 0",
         Records({record(3, 2, 0, 1, Repeat('\x77', 1436))}), Bounds{32, 4, 8, 100, 64}},
        {"data records of formats 17-23", "DataPacketHandler, ignored",
         Records({record(0, 17, 0, 1, ""), record(0, 23, 0, 2, Repeat('\x01', 1436))}),
         Bounds{32, 4, 8, 100, 64}},
        {"data records longer than 1464 bytes", "QueueDataRecord refuses",
         Records({record(0, 2, 0, 1, "", 4000)}), Bounds{32, 4, 8, 100, 64}},
        // Each of these is a transfer of its own (a file made and removed) or
        // an answer: as many as the client takes in a few seconds.
        {"data records cut short (30 bytes)", "QueueDataRecord, zero-filled",
         Records({record(0, 2, 0, 1, "", 30)}, 30, 20000), Bounds{32, 4, 8, 100, 64}},
        {"data records with a wrong checksum", "DataChannelProcesser::RecvHandler",
         Records({Frame(kDataRecord, [] {
             std::string r = DataRecord(0, 2, 0, 9, 3, 2, Repeat('\x42', 1436));
             r[0] = static_cast<char>(r[0] ^ 0x5A);
             return r;
         }())}, 30, 20000),
         Bounds{32, 4, 8, 100, 64}},
        {"data packets of transfers never announced", "DataChannelProcesser::RecvHandler",
         Records({record(0, 2, 0, 0x51, Repeat('\x42', 1436))}, 30, 20000), Bounds{32, 4, 8, 100, 64}},
        {"requests for files never offered (format 0)", "DataChannelProcesser::ProcFileRequest",
         Records({record(0, 0, 0, 0x52, std::string("C:\\secret.txt\0", 15))}, 30, 20000),
         Bounds{32, 4, 8, 100, 64}},
        {"requests of format 1 and resend requests", "ProcFileRequest, ProcResendRequest",
         Records({record(0, 1, 0, 0x53, std::string("C:\\secret.txt\0", 15)),
                  record(0, 0, -2, 0x54, Le32(1) + Le32(0xFFFFFFFFu)),
                  record(0, 1, -2, 0x55, Repeat('\xff', 1436))},
                 30, 20000),
         Bounds{32, 4, 8, 100, 64}},
        {"replies (0x80, 0x81) that end transfers never started", "ProcResponse, HandleFileMgrInfo",
         Records({record(0, 0x80, -1, 0x56, ""), record(0, 0x81, -4, 0x57, ""),
                  record(0, 0x81, -3, 0x58, Repeat('\x21', 1436)), record(0, 0x80, 0, 0x59, "")},
                 30, 20000),
         Bounds{32, 4, 8, 100, 64}},
        {"packages of format 3 (clipboard type)", "ProcRecvPacket; no reader",
         Packages(253, clipItem, 2, false, 4096, 3), Bounds{32, 4, 8, 100, 64}},
        {"JSON answers (newSession)", "ParseRelayInfo",
         Records({Frame(kJson, Le32(40) + Le32(0) + "{\"request\": \"newSession\", \"type\": \"x\"}  ")}),
         Bounds{32, 4, 8, 100, 64}},
        {"JSON texts that are not JSON", "ParseRelayInfo",
         Records({Frame(kJson, Le32(600) + Le32(0) + Repeat('{', 600))}), Bounds{32, 4, 8, 100, 64}},
        {"JSON headers announcing too much", "JsonReassembler", Records({Frame(kJson, header)}),
         Bounds{32, 4, 8, 100, 64}},
    };
    RunRows(rows);
}

// The file manager's replies with the file window open: icons (the same
// picture named 65,535 times, pictures declaring gigapixels), listings at
// their largest, drives and shares, search results, and the short replies a
// window reacts to. The window still lists the remote folder afterwards.
TEST_F(FloodTable, FileManagerReplies) {
    ASSERT_TRUE(Start(false));
    ASSERT_TRUE(WaitFor([&] {
        auto s = session_->SessionRef().lock();
        return s && s->GetFileTransferStatus() == 1;
    }, testsupport::kWaitLimitMs)) << "file transfer never became ready\n" << LogTail();
    QToolButton* button = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        for (QWidgetAction* a : session_->findChildren<QWidgetAction*>())
            if (a->statusTip() == QStringLiteral("File Transfer"))
                button = qobject_cast<QToolButton*>(a->defaultWidget());
        return button != nullptr;
    }, testsupport::kWaitLimitMs));
    button->click();
    FileTransferWindow* files = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        files = session_->findChild<FileTransferWindow*>();
        return files && files->isVisible() && files->GetFileManager() != nullptr;
    }, testsupport::kWaitLimitMs)) << LogTail();
    auto* remote = files->findChild<QTableView*>("tableView_remote");
    ASSERT_NE(remote, nullptr);
    ASSERT_TRUE(WaitFor([&] { return remote->model()->rowCount(remote->rootIndex()) > 0; },
                        testsupport::kWaitLimitMs));

    // Drives and shares: u8 shares, u8 drives, an unused string, the shares
    // (u32 number, u16 icon, u16 0, name, path), the drives (letter, type,
    // u16 icon, name).
    std::string shares = std::string{char(255), char(255)} + "unused" + '\0';
    for (int i = 0; i < 255; ++i)
        shares += Le32(i) + Le16(1) + Le16(0) + Repeat('s', 200) + '\0' + Repeat('p', 200) + '\0';
    for (int i = 0; i < 255; ++i)
        shares += std::string{char('A' + i % 26), char(3)} + Le16(3) + Repeat('d', 200) + '\0';
    // Search hits: u16 count, the searched name, entries each followed by
    // its name and its folder.
    std::string search = Le16(20000) + std::string("flood") + '\0';
    for (int i = 0; i < 20000; ++i)
        search += Le16(i) + Le16(0) + Le32(0x20) + Le32(0) + Le32(10) + Le32(1) + Le32(2) + Le16(1) +
                  Le16(0) + Repeat('h', 200) + '\0' + Repeat('f', 200) + '\0';
    // A reply packet: sub-command, index, count, forced.
    auto reply = [](uint8_t format, int16_t status, const std::string& payload) {
        return Frame(kDataRecord, DataRecord(0, format, status, 0x61, 1, 1, payload));
    };
    const std::string opDelete = Le16(1) + Le16(0) + Le16(1) + Le16(0);
    const std::string opFolder = Le16(5) + Le16(0) + Le16(1) + Le16(0);
    const std::vector<Row> rows = {
        {"icons: 65,535 records of one 512 x 512 picture (package 254)",
         "ParseIcons: refused by its declared size", Packages(254, IconReply(65535, Png(512, 512)), 3),
         Bounds{32, 4, 8, 100, 64}},
        {"icons: a picture declaring 20000 x 20000 (package 254)", "ParseIcons: refused by its declared size",
         Packages(254, IconReply(1, DeclaredPng(20000, 20000))), Bounds{32, 4, 8, 100, 64}},
        {"icons: 65,535 records of one 256 x 256 picture, new ids (package 254)",
         "ParseIcons, IconCache (replaces, never grows)", Packages(254, IconReply(65535, Png(256, 256)), 3),
         Bounds{64, 4, 8, 100, 64}},
        {"folder listings of 65,535 entries (package 2)", "ParseFolderList, the window's model",
         Packages(2, Listing(65535, 200), 4), Bounds{256, 4, 8, 100, 64}},
        {"drives and shares, 255 of each (package 0)", "ParseShares, the window's drive list",
         Packages(0, shares), Bounds{32, 4, 8, 100, 64}},
        {"search results of 20,000 hits (package 3)", "ParseSearchList", Packages(3, search, 3),
         Bounds{128, 4, 8, 100, 64}},
        {"failed deletes (reply 0x94)", "ProcFileOpResp, the window's error box",
         Records({reply(0x94, -3, opDelete)}), Bounds{32, 4, 8, 100, 64}},
        {"new-folder replies (0x94)", "ProcFileOpResp", Records({reply(0x94, -1, opFolder)}),
         Bounds{32, 4, 8, 100, 64}},
        {"folder changes (reply 0x95)", "ParsePathChange", Records({reply(0x95, -1, "C:\\x" + std::string(1, '\0'))}),
         Bounds{32, 4, 8, 100, 64}},
        {"empty and missing folders (reply 0x92)", "ParsePacketReply",
         Records({reply(0x92, -2, Repeat('\0', 12) + "C:\\x" + '\0'), reply(0x92, -5, "")}),
         Bounds{32, 4, 8, 100, 64}},
        {"replies without a list (0x82, 0x93)", "ParsePacketReply",
         Records({reply(0x82, -1, ""), reply(0x93, -1, Repeat('\x33', 200))}), Bounds{32, 4, 8, 100, 64}},
        {"formats 17-23 (0x16)", "DataPacketHandler, ignored", Records({reply(0x16, 0, Repeat('\x33', 200))}),
         Bounds{32, 4, 8, 100, 64}},
        {"folder listings of type 1 (package 1)", "ParseFolderList", Packages(1, Listing(2000, 100)),
         Bounds{32, 4, 8, 100, 64}},
        {"reply packages of format 0x81 (a listing)", "DataPacketHandler, format 129: HandleFileMgrInfo",
         Packages(2, Listing(2000, 100), 2, false, 0, 0x81), Bounds{32, 4, 8, 100, 64}},
    };
    RunRows(rows);
    // The window still works: listing the drive again shows the sample
    // folder (its big.bin).
    files->ChangeRemotePath("C:", true);
    EXPECT_TRUE(WaitFor([&] {
        auto* model = remote->model();
        for (int r = 0; r < model->rowCount(remote->rootIndex()); ++r)
            if (model->index(r, 0, remote->rootIndex()).data().toString() == QStringLiteral("big.bin"))
                return true;
        return false;
    }, testsupport::kWaitLimitMs)) << LogTail();
    EXPECT_LE(files->GetFileManager()->GetIconCache()->Bytes(), IconCache::kMaxBytes);
}

// One record of the RemoteOP stream: the 8-byte header, the JSON text, then
// the data part (data_hex, then `fill` bytes of 0x41), in frames of `piece`.
QJsonObject RemoteOPRecord(const std::string& json, const std::string& data = "", size_t fill = 0,
                           int piece = 1920) {
    return QJsonObject{{"op", "remoteop_record"},
                       {"text", QString::fromLatin1(json.data(), static_cast<int>(json.size()))},
                       {"data_hex", QString::fromStdString(Hex(data))},
                       {"fill", static_cast<double>(fill)},
                       {"byte", 0x41},
                       {"piece", piece}};
}

// A device packet as the USB service reads it: u16 version, u16 id length
// (with its NUL), i8 type, u32 payload length, the id, the payload (`fill`
// bytes the record appends).
std::string DevicePacketHead(const std::string& hardwareId, uint32_t payloadLength) {
    return Le16(1) + Le16(static_cast<uint16_t>(hardwareId.size() + 1)) + std::string(1, '\x03') +
           Le32(payloadLength) + hardwareId + '\0';
}

// The session's RemoteOP connection (the remote computer's USB-redirection
// stream through its relay): attach and detach answers, device data at the
// largest a record may carry and malformed, requests the client does not
// know, ping answers, frames of unknown types, and record headers that
// announce too much (those end the connection, with the reason in the
// log; it is opened again for the next row). The connection is alive after a
// row when it read a ping answer the agent sent after the flood: the ping
// that follows carries the round trip measured from it.
TEST_F(FloodTable, RemoteOPRecords) {
    ASSERT_TRUE(Start(true, true));
    ASSERT_TRUE(OpenRemoteOP());
    // The largest record the client takes: 64 KiB of JSON, 16 MiB + 64 KiB
    // of data.
    constexpr size_t kJsonMax = 64 * 1024;
    constexpr size_t kDataMax = 16 * 1024 * 1024 + 64 * 1024;
    auto answerText = [&](const char* request, int errorCode) {
        const std::string head = std::string("{\"request\": \"") + request + "\", \"errorCode\": " +
                                 std::to_string(errorCode) + ", \"hardwareID\": \"";
        return head + Repeat('h', kJsonMax - head.size() - 2) + "\"}";
    };
    const std::string never = "flood-device-never-attached";
    const std::string usbData = "{\"request\": \"usbData\", \"hardwareID\": \"" + never + "\"}";
    const std::string bigHead = DevicePacketHead(never, kDataMax - DevicePacketHead(never, 0).size());
    const Bounds small{32, 4, 8, 100, 64};
    // The flood's ping answers echo a tick (the program's milliseconds of
    // the monotonic clock) half the clock's turn away: the round trip the
    // client measures from them never looks like a row's mark.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint32_t farTick = static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000) + 0x80000000u;
    const std::vector<Row> rows = {
        {"usbAttach answers, refused and accepted, 64 KiB of JSON", "Session::OnRemoteOPDataReceive, usbAttach",
         Records({RemoteOPRecord(answerText("usbAttach", -1)), RemoteOPRecord(answerText("usbAttach", 0))}),
         small},
        {"usbDetach answers, refused and accepted, 64 KiB of JSON", "Session::OnRemoteOPDataReceive, usbDetach",
         Records({RemoteOPRecord(answerText("usbDetach", -3)), RemoteOPRecord(answerText("usbDetach", 0))}),
         small},
        {"usbData, largest (16 MiB + 64 KiB) for a device never attached",
         "OnRemoteOPDataReceive, usbData: RemoteUSBMgr::SendDeviceData",
         Records({RemoteOPRecord(usbData, bigHead, kDataMax - bigHead.size(), 65535)}, 3),
         Bounds{64, 4, 8, 100, 64}},
        {"usbData, 1 KiB device packets for a device never attached", "RemoteUSBMgr::SendDeviceData",
         Records({RemoteOPRecord(usbData, DevicePacketHead(never, 1024), 1024)}), small},
        {"usbData that is no device packet, and without data", "RemoteUSBMgr::SendDeviceData, ReadDevicePacket",
         Records({RemoteOPRecord(usbData, Repeat('\xff', 300)), RemoteOPRecord(usbData)}), small},
        {"requests the client does not know (64 KiB)", "OnRemoteOPDataReceive, ignored",
         Records({RemoteOPRecord("{\"request\": \"" + Repeat('r', kJsonMax - 16) + "\"}")}), small},
        {"JSON without a request, and texts that are not JSON", "remoteopmsg::Read",
         Records({RemoteOPRecord("{\"pad\": \"" + Repeat('p', kJsonMax - 12) + "\"}"),
                  RemoteOPRecord(Repeat('{', kJsonMax)), RemoteOPRecord("[1]", Repeat('\x01', 100))}),
         small},
        {"ping answers (type 38): valid, 65,535 bytes and cut short", "RemoteUSBSession::HandleTLVData",
         Records({Frame(38, Le16(0) + Le16(1) + Le32(farTick) + Repeat('\0', 56)),
                  Frame(38, Le16(0) + Le16(1) + Le32(farTick) + Repeat('\x38', 65535 - 8)),
                  Frame(38, "\x01\x02")}),
         small},
        {"frames of other types (32, 33, 40, 200) of 65,535 bytes, empty records",
         "RemoteUSBSession::HandleTLVData, ignored",
         Records({Frame(32, Repeat('\x20', 65535)), Frame(33, Repeat('\x21', 65535)),
                  Frame(40, Repeat('\x28', 65535)), Frame(200, Repeat('\xc8', 65535)), Frame(49, "")}),
         small},
    };
    uint32_t mark = 0x40000000u;
    for (const Row& row : rows) {
        mark += 1u << 24;
        RunRow(row, remoteOPStream_, [this, mark] { return RemoteOPAnswers(mark); });
        if (HasFatalFailure())
            return;
    }
    // Record headers the assembler refuses end the connection at once.
    const std::vector<Row> ending = {
        {"record headers cut short (3 bytes)", "RecordAssembler::Feed", Records({Frame(49, "\x01\x02\x03")}, 2, 200),
         small, "RemoteOP protocol error: record header frame of 3 bytes"},
        {"record headers announcing 100,000 bytes of JSON", "RecordAssembler::Feed",
         Records({Frame(49, Le32(100000) + Le32(0))}, 2, 200), small,
         "RemoteOP protocol error: jsonLength 100000 above"},
        {"record headers announcing 4 GiB of data", "RecordAssembler::Feed",
         Records({Frame(49, Le32(2) + Le32(0xFFFFFFFFu))}, 2, 200), small,
         "RemoteOP protocol error: dataLength 4294967295 above"},
    };
    for (const Row& row : ending) {
        RunRow(row, remoteOPStream_, [this] { return SessionAnswersOffGui(); });
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(OpenRemoteOP()) << row.kind;
    }
}

// The same answers with the device redirection dialog open, as the session
// window opens it: answers for devices it did not ask for, detach answers,
// a flood of answers to the attach it is waiting for, and the device
// redirection status (command 28 on the session's stream) changing at full
// rate, the last of them turning redirection off (the dialog closes, and
// the session gives back every device on the RemoteOP connection).
TEST_F(FloodTable, RemoteOPAnswersWithTheRedirectionDialogOpen) {
    ASSERT_TRUE(Start(true, true));
    ASSERT_TRUE(OpenRemoteOP());
    auto session = session_->SessionRef().lock();
    ASSERT_TRUE(session);
    QPointer<DeviceRedirectionDialog> dialog =
        new DeviceRedirectionDialog(SessionRemoteUSBOps::MakeLock(std::weak_ptr<Session>(session)), session_);
    dialog->show();
    session.reset();
    ASSERT_TRUE(WaitFor([&] { return dialog && dialog->isVisible(); }, testsupport::kWaitLimitMs));
    constexpr size_t kJsonMax = 64 * 1024;
    auto answer = [&](const char* request, const std::string& id, int errorCode) {
        return RemoteOPRecord(std::string("{\"request\": \"") + request + "\", \"errorCode\": " +
                              std::to_string(errorCode) + ", \"hardwareID\": \"" + id + "\"}");
    };
    const std::string longId = Repeat('h', kJsonMax - 80);
    const Bounds small{32, 4, 8, 100, 64};
    auto cmd = [](uint16_t type, uint32_t p1, uint32_t p2) { return Frame(kCommand, Command(type, p1, p2)); };
    uint32_t mark = 0x60000000u;
    auto remoteOPRow = [&](const Row& row) {
        mark += 1u << 24;
        RunRow(row, remoteOPStream_, [this, m = mark] { return RemoteOPAnswers(m); });
    };
    remoteOPRow({"usbAttach answers for devices the dialog did not ask for (64 KiB ids)",
                 "DeviceRedirectionDialog::QueueAttachResponse",
                 Records({answer("usbAttach", longId, 0), answer("usbAttach", longId + "x", -1)}), small});
    remoteOPRow({"usbDetach answers (64 KiB ids)", "DeviceRedirectionDialog::OnRemoteUSBAttachResponse",
                 Records({answer("usbDetach", longId, 0)}), small});
    // The user redirects a device; the agent answers it over and over.
    const std::string wanted = "flood-wanted-" + Repeat('w', 4000);
    dialog->ProcessAttachUSBDevice(wanted, false);
    remoteOPRow({"usbAttach answers to the attach in progress", "QueueAttachResponse, HandleRUSBAttachResponse",
                 Records({answer("usbAttach", wanted, 0), answer("usbAttach", wanted, -1)}), small});
    RunRow({"device redirection status changing (command 28: 8, 9)",
            "HandleDeviceRedirectionStatus, DeviceRedirectionDialog::OnRemoteUSBStatusResponse",
            Records({cmd(28, 0, 8), cmd(28, 0, 9)}), small});
    RunRow({"device redirection off (command 28: 1, 2) with RemoteOP ready",
            "HandleDeviceRedirectionStatus: AttachRemoteUSB(detach all); the dialog closes",
            Records({cmd(28, 0, 1), cmd(28, 0, 2)}), small},
           -1, [this, m = mark + (1u << 24)] { return RemoteOPAnswers(m); });
    EXPECT_TRUE(WaitFor([&] { return dialog.isNull(); }, testsupport::kWaitLimitMs))
        << "the dialog stayed open with redirection off";
}

// The service's side: messages on the push channel of every kind (policy
// and log-upload commands, messages for another device, texts that are not
// JSON, the largest texts), and REST replies at their largest and malformed
// to the requests those commands start. The push channel stays open and a
// later command still reaches the service.
class CloudFlood : public FloodTable {
protected:
    // GET or POST to the cloud stand-in's control port; the body's text.
    std::string Control(const std::string& method, const std::string& path,
                        const std::string& body = "", int timeoutSeconds = 90) {
        testsupport::ChildOptions options;
        options.stdinData = body;
        options.timeoutMs = (timeoutSeconds + 5) * 1000;
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time",
                                         std::to_string(timeoutSeconds), "-X", method};
        if (method == "POST") {
            argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
        }
        argv.push_back("http://127.0.0.1:" + std::to_string(cloud_) + path);
        return testsupport::RunChild(argv, options).out;
    }
    int PolicyRequests() {
        int n = 0;
        for (const auto& line : testsupport::SplitLines(Control("GET", "/log")))
            n += line.find("/policy_qxc") != std::string::npos;
        return n;
    }
    // A command for this computer.
    std::string Command(const std::string& name) const {
        return "{\"dev_uuid\": \"" + uuid_ + "\", \"commands\": {\"" + name + "\": true}}";
    }

    void RunPushRow(const std::string& kind, const std::string& dispatch,
                    const std::vector<std::string>& texts, Bounds bounds) {
        SCOPED_TRACE(kind);
        QJsonArray list;
        for (const auto& t : texts)
            list.append(QString::fromStdString(t));
        const std::string flood =
            QJsonDocument(QJsonObject{{"texts", list}, {"seconds", 2}}).toJson().toStdString();
        Sampler sampler;
        QJsonObject answer;
        bool alive = false;
        sampler.During([&] {
            answer = QJsonDocument::fromJson(QByteArray::fromStdString(Control("POST", "/flood", flood)))
                         .object();
            // Still connected, and a command after the flood still makes
            // the program ask the service for its policy.
            const int before = PolicyRequests();
            const bool open = Control("GET", "/sockets") == "1";
            Control("POST", "/push", QJsonDocument(QJsonObject{{"text", QString::fromStdString(Command("update_policy"))}})
                                         .toJson()
                                         .toStdString());
            alive = open && testsupport::WaitFor([&] { return PolicyRequests() > before; });
        });
        Measured m = sampler.Result();
        m.records = static_cast<int64_t>(answer.value("frames").toDouble());
        m.bytes = static_cast<int64_t>(answer.value("bytes").toDouble());
        Row row(kind, dispatch, QJsonObject(), bounds);
        results_.push_back({row, m});
        std::cout << "[  FLOOD   ] " << kind << ": " << Describe(m) << "\n";
        EXPECT_GT(m.records, 0);
        EXPECT_LE(m.residentMiB, bounds.residentMiB) << Describe(m);
        EXPECT_LE(m.threads, bounds.threads) << Describe(m);
        EXPECT_LE(m.files, bounds.files) << Describe(m);
        EXPECT_LE(m.objects, bounds.objects) << Describe(m);
        EXPECT_LE(m.logKiB, bounds.logKiB) << Describe(m);
        EXPECT_LE(m.stallMs, StallLimitMs()) << Describe(m);
        EXPECT_TRUE(alive) << "the push channel or the policy request is gone\n" << LogTail();
    }

    int cloud_ = 0;
    std::string uuid_;
};

TEST_F(CloudFlood, PushMessagesAndTheRepliesTheyStart) {
    scene_ = std::make_unique<Scene>(dir_.path() + "/scene");
    ASSERT_TRUE(scene_->Ready()) << scene_->Output();
    scene_->TrustForThisProcess();
    PointAt(*scene_);
    const QJsonObject sceneJson = QJsonDocument::fromJson(QByteArray::fromStdString(
        testsupport::ReadFile(dir_.path() + "/scene/scene.json"))).object();
    cloud_ = sceneJson.value("cloud").toObject().value("control").toInt();
    ASSERT_GT(cloud_, 0);
    ASSERT_TRUE(SignIn(*scene_));
    uuid_ = GetDeviceUuid();
    ASSERT_TRUE(WaitFor([&] { return Control("GET", "/sockets") == "1"; }, testsupport::kWaitLimitMs))
        << "no push connection\n" << LogTail();

    RunPushRow("push: policy updates", "onWsReceiveData, kUpdatePolicy: a policy request",
               {Command("update_policy")}, Bounds{32, 12, 16, 100, 64});
    RunPushRow("push: commands for another device", "ReadPushCommand, kOtherDevice",
               {"{\"dev_uuid\": \"another-device\", \"commands\": {\"upload_log\": true}}"},
               Bounds{32, 4, 8, 100, 64});
    RunPushRow("push: texts that are not JSON (64 KiB)", "ReadPushCommand, kParseError",
               {std::string(65536, '{')}, Bounds{32, 4, 8, 100, 64});
    RunPushRow("push: JSON without a command (1 MiB)", "ReadPushCommand, kNone",
               {"{\"dev_uuid\": \"" + uuid_ + "\", \"pad\": \"" + std::string(1u << 20, 'p') + "\"}"},
               Bounds{32, 4, 8, 100, 64});
    // The policy route answers at the largest a REST reply may be, then
    // with a text that is not JSON, while the pushes keep asking for it.
    const std::string big = "{\"result\": 20000, \"pad\": \"" + std::string((16u << 20) - 64, 'x') + "\"}";
    Control("POST", "/default",
            QJsonDocument(QJsonObject{{"method", "PUT"},
                                      {"path", "/api/varnek/v3/policy_qxc"},
                                      {"status", 200},
                                      {"body", QString::fromStdString(big)}})
                .toJson()
                .toStdString());
    RunPushRow("REST: policy replies of 16 MiB", "the policy request's reply", {Command("update_policy")},
               Bounds{96, 12, 16, 100, 64});
    Control("POST", "/default",
            QJsonDocument(QJsonObject{{"method", "PUT"},
                                      {"path", "/api/varnek/v3/policy_qxc"},
                                      {"status", 200},
                                      {"body", QString(4096, '{')}})
                .toJson()
                .toStdString());
    RunPushRow("REST: policy replies that are not JSON", "the policy request's reply",
               {Command("update_policy")}, Bounds{96, 12, 16, 100, 64});
    // Last: the uploads the flood started (one running, one waiting) go on
    // after the row, holding the log files and the upload's folder, and
    // would be counted in the rows after it.
    RunPushRow("push: log uploads", "onWsReceiveData, kUploadLog: an upload on a worker",
               {Command("upload_log")}, Bounds{32, 12, 16, 100, 64});
}

}  // namespace
