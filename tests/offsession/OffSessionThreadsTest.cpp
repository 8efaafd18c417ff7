// The file-only session's set-up, threads and keep-alive watch: Init
// without the full session's extras, StartThreads over fake paths with QUIC
// active, the keep-alive watch on an injected clock, and the whole sequence
// over the relay stand-in and the agent stand-in.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "OffGui.h"
#include "OffSessionTestSupport.h"
#include "cloud/KibanaConnect.h"
#include "common/LoginInfo.h"
#include "core/ClientData.h"
#include "session/Clipboard.h"
#include "core/GlobalObjects.h"
#include "session/Benchmark.h"
#include "p2p/ConnectionMgr.h"
#include "transport/RelayProtocol.h"
#include "Wait.h"

using namespace sessiontest;
using namespace offsessiontest;
using transporttest::Process;
using transporttest::RelayDouble;

namespace {

// Fake paths whose QUIC path becomes the active one during Connect.
struct QuicPaths {
    std::shared_ptr<FakePath> relay = std::make_shared<FakePath>();
    std::shared_ptr<FakePath> quic = std::make_shared<FakePath>();
    std::thread events;
    ~QuicPaths() { Join(); }
    void Join() {
        if (events.joinable())
            events.join();
    }
    ConnectionMgr::PathOps Ops() {
        ConnectionMgr::PathOps ops;
        ops.makeRelay = [this](const ConnParam&) -> std::shared_ptr<ConnInterface> {
            return relay;
        };
        ops.makeQuic = [this](const ConnParam&,
                              IUdpP2PEvent* listener) -> std::shared_ptr<ConnInterface> {
            quic->connectResult = 1;
            quic->onConnect = [this, listener] {
                events = std::thread([listener] {
                    listener->OnUdpP2PServerConnected();
                    listener->OnUdpP2PPeerConnTypeChanged(4);
                    listener->OnUdpP2PPeerConnected();
                });
            };
            return quic;
        };
        ops.connectPeer = [](ConnInterface&, const ConnParam&) { return 0; };
        ops.stopRelay = [](ConnInterface&) {};
        return ops;
    }
};

// The command types of the frames a path sent (68-byte command frames).
std::vector<int> CommandTypes(const std::string& bytes) {
    std::vector<int> out;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const uint32_t header = static_cast<uint8_t>(bytes[at]) |
                                (static_cast<uint8_t>(bytes[at + 1]) << 8) |
                                (static_cast<uint8_t>(bytes[at + 2]) << 16) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24);
        const uint32_t len = header >> 16;
        if ((header & 0xFF) == 37 && len >= 4 && at + 4 + len <= bytes.size())
            out.push_back(static_cast<uint8_t>(bytes[at + 6]) |
                          (static_cast<uint8_t>(bytes[at + 7]) << 8));
        at += 4 + len;
    }
    return out;
}

// A Benchmark maker with a short period that records the probing flag.
struct FastBenchmark {
    std::atomic<int> made{0};
    std::atomic<bool> anyProbing{false};
    std::function<std::unique_ptr<Benchmark>(bool)> Maker(int periodMs) {
        return [this, periodMs](bool probing) {
            made.fetch_add(1);
            if (probing)
                anyProbing.store(true);
            return std::make_unique<Benchmark>(probing, Benchmark::Clock(), std::chrono::milliseconds(periodMs));
        };
    }
};

struct Agent {
    Agent(const std::string& dir, const std::string& handshake, const std::string& script)
        : capture(dir + "/agent-capture.jsonl") {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      testsupport::SourceDir() + "/tests/peers/agent_double.py",
                                      "--capture", capture};
        if (!handshake.empty()) {
            argv.push_back("--handshake");
            argv.push_back(handshake);
        }
        if (!script.empty()) {
            argv.push_back("--script");
            argv.push_back(script);
        }
        process = std::make_unique<Process>(argv);
        const QJsonObject ready =
            QJsonDocument::fromJson(QByteArray::fromStdString(process->WaitLine("\"ready\"")))
                .object();
        dataPort = ready.value("data").toInt();
    }
    std::vector<QJsonObject> Lines() {
        std::vector<QJsonObject> out;
        for (const auto& line : testsupport::SplitLines(testsupport::ReadFile(capture)))
            out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
        return out;
    }
    size_t Pings() {
        size_t n = 0;
        for (const auto& o : Lines())
            n += o.value("type").toInt() == 37 &&
                         o.value("command").toObject().value("type").toInt() == 1
                     ? 1
                     : 0;
        return n;
    }
    std::string capture;
    std::unique_ptr<Process> process;
    int dataPort = 0;
};

}  // namespace

class OffSessionThreads : public SessionTest {
protected:
    std::shared_ptr<TestOffSession> MakeOff(std::shared_ptr<RelayClient> client = nullptr,
                                            SessionParts parts = {}) {
        if (client)
            parts.relayClient = std::move(client);
        auto s = TestOffSession::Make(MakeInfo("pc-1", "dev-1"), window_.get(), std::move(parts));
        s->LoadComputerIdentity();
        return s;
    }
    size_t StopFtcCalls() { return window_->Count("StopFTC_slot(dev-1)"); }
    testsupport::TempDir dir_;
};

TEST_F(OffSessionThreads, InitMakesOnlyTheTransportAndTheDataChannel) {
    auto s = TestOffSession::Create(MakeInfo("pc-1", "dev-1"), window_.get());
    EXPECT_EQ(s->sessionType.load(), 2);
    // Asking for the X11 object without a display would end the process.
    ReleaseXcb();
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    const bool ok = testsupport::OffGui([&] { return s->Init(); });
    if (display)
        setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_TRUE(ok);
    EXPECT_NE(s->GetRelayClient(), nullptr);
    EXPECT_EQ(s->DeviceId(), "dev-1");
    EXPECT_EQ(s->ComputerName(), "pc-1");
    // Nobody took the clipboard's changes.
    EXPECT_FALSE(ClipboardChangeWritesAPackage(*GetClipboard().lock()));
    EXPECT_FALSE(s->GetKibanaConnect()->HasValue(2));

    // Not owned through a shared pointer, the data channel cannot be made.
    ScopedSink log;
    auto unowned = TestOffSession::MakeUnowned(MakeInfo("pc-2", "dev-2"), window_.get());
    EXPECT_FALSE(testsupport::OffGui([&] { return unowned->Init(); }));
    EXPECT_TRUE(log.Has("[Init] Data channel init failed"));
    // Ended off the GUI thread, as the reaper ends the program's sessions.
    testsupport::OffGui([&] { unowned.reset(); });
}

TEST_F(OffSessionThreads, EndingLeavesTheFullSessionsClipboardSubscription) {
    auto full = MakeSession();
    full->SubscribeClipboard();
    auto board = GetClipboard().lock();
    ASSERT_TRUE(ClipboardChangeWritesAPackage(*board));
    auto file = OffSession::Create(MakeInfo("pc-1", "dev-1"), window_.get());
    ASSERT_TRUE(testsupport::OffGui([&] { return file->Init(); }));
    file.reset();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    EXPECT_TRUE(ClipboardChangeWritesAPackage(*board));
    full.reset();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    EXPECT_FALSE(ClipboardChangeWritesAPackage(*board));
}

TEST_F(OffSessionThreads, StartThreadsRunsPingsWithoutProbesOnOneStream) {
    ScopedSink log;
    QuicPaths paths;
    ConnParam param;
    param.enableQuic = true;
    param.quicWaitMs = 3000;
    auto mgr = std::make_shared<ConnectionMgr>(param, paths.Ops());
    ASSERT_EQ(testsupport::OffGui([&] { return mgr->Connect(param); }), 0);
    paths.Join();
    ASSERT_TRUE(mgr->IsQuicActive());

    FastBenchmark bench;
    SessionParts parts;
    parts.connectionMgr = mgr;
    parts.benchmarkMaker = bench.Maker(20);
    auto s = MakeOff(std::make_shared<CaptureClient>(), parts);
    ASSERT_EQ(s->StartThreads(), 0);
    EXPECT_TRUE(log.Has("[StartThreads] Start threads..."));
    EXPECT_EQ(mgr->sessionType.load(), 2);
    ASSERT_TRUE(ProcessUntil([&] { return CommandTypes(paths.quic->Sent()).size() >= 4; }, testsupport::kWaitLimitMs));
    for (int type : CommandTypes(paths.quic->Sent()))
        EXPECT_EQ(type, 1);              // pings only, no latency probe (command 0)
    EXPECT_EQ(paths.relay->Sent(), "");  // never mirrored on the relay path
    EXPECT_FALSE(bench.anyProbing.load());

    EXPECT_TRUE(s->ReceiveThreadRunning(false));
    EXPECT_FALSE(s->ReceiveThreadRunning(true));
    EXPECT_TRUE(s->dataPacketThread.joinable());
    EXPECT_TRUE(s->WatchThreadRunning());
    EXPECT_FALSE(s->HeartbeatThreadRunning());
    EXPECT_FALSE(s->videoThread.joinable());
    EXPECT_FALSE(s->audioThread.joinable());
    s.reset();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
}

TEST_F(OffSessionThreads, BenchmarkThatCannotStartStartsNothing) {
    ScopedSink log;
    SessionParts parts;
    parts.benchmarkMaker = [](bool) { return std::unique_ptr<Benchmark>(); };
    auto s = MakeOff(std::make_shared<CaptureClient>(), parts);
    EXPECT_EQ(s->StartThreads(), kSessionBenchmarkFailed);
    EXPECT_TRUE(log.Has("[StartThreads] InitBenchmark fail"));
    EXPECT_FALSE(s->WatchThreadRunning());
    EXPECT_FALSE(s->ReceiveThreadRunning(false));
    EXPECT_FALSE(s->dataPacketThread.joinable());
}

TEST_F(OffSessionThreads, KeepAliveFiresOnceAfterSixtySecondsWithoutReply) {
    // Every reading of the clock moves it 100 ms on: the watch reads it
    // once per step.
    // Shared with the session: its destructor runs later, on the reaper.
    auto clock = std::make_shared<std::atomic<int64_t>>(5'000'000);
    SessionParts parts;
    parts.timing.nowMs = [clock] { return clock->fetch_add(100) + 100; };
    parts.timing.watchWait = std::chrono::milliseconds(1);
    auto s = MakeOff(nullptr, parts);
    s->OffSessionPingTimerThread();
    const int64_t start = s->lastKeepAliveTime.load();
    ASSERT_TRUE(ProcessUntil([&] { return StopFtcCalls() >= 1; }, testsupport::kWaitLimitMs));
    s->pingTimerThread.join();  // the watch ended by itself
    const int64_t fired = clock->load();
    EXPECT_GE(fired - start, 60000);
    EXPECT_LE(fired - start, 60100);
    EXPECT_EQ(StopFtcCalls(), 1u);
    // Called directly, on the watch's own thread.
    for (const auto& c : window_->Calls()) {
        if (c.name == "StopFTC_slot(dev-1)") {
            EXPECT_NE(c.thread, QThread::currentThread());
        }
    }
}

TEST_F(OffSessionThreads, KeepAliveEndsWithinAStepOnEitherStopFlag) {
    for (bool receiveStop : {false, true}) {
        SCOPED_TRACE(receiveStop ? "receive stop" : "stop");
        auto clock = std::make_shared<std::atomic<int64_t>>(1'000'000);
        SessionParts parts;
        parts.timing.nowMs = [clock] { return clock->load(); };
        parts.timing.watchWait = std::chrono::milliseconds(100);
        auto s = MakeOff(nullptr, parts);
        s->OffSessionPingTimerThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Set without a wake-up, as the owner's side does; the clock then
        // says the limit has passed.
        (receiveStop ? s->closingFlag : s->stopFlag).store(true);
        clock->store(1'000'000 + 120'000);
        // Within a step; a watch that waited for a wake-up would never end.
        const auto t0 = std::chrono::steady_clock::now();
        s->pingTimerThread.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::kWaitLimit);
        EXPECT_EQ(StopFtcCalls(), 0u);
    }
}

// The agent answers pings for a while, then falls silent: the watch stays
// quiet while replies come and tells the main window once after the
// silence. The test moves the session's clock: a clock tied to real time
// would let a reply that a loaded machine delivers late count as silence.
TEST_F(OffSessionThreads, KeepAliveQuietWhileTheAgentAnswersAndFiresWhenItFallsSilent) {
    const std::string script = dir_.path() + "/script.json";
    // Many more pings than the quiet part needs: replies that arrive in a
    // burst still leave one for each of its steps.
    const QJsonArray steps{QJsonObject{{"op", "wait"},
                                       {"match", QJsonObject{{"type", 37}}},
                                       {"count", 60},
                                       {"timeout_ms", 120000}},
                           QJsonObject{{"op", "mute"}}};
    testsupport::WriteFile(script, QJsonDocument(steps).toJson().toStdString());
    Agent agent(dir_.path(), "", script);
    ASSERT_GT(agent.dataPort, 0);
    RelayDouble relay("tls", dir_.path(), R"([{}, {"after": "forward"}])",
                      "127.0.0.1:" + std::to_string(agent.dataPort));
    ASSERT_GT(relay.port, 0);
    ConnParam param;
    param.relayHost = "127.0.0.1";
    param.relayPort = relay.port;
    param.relayKey = "RelayKey-0123456789abc";
    param.deviceId = "dev-1";
    auto mgr = std::make_shared<ConnectionMgr>(param);
    ASSERT_EQ(testsupport::OffGui([&] { return mgr->Connect(param); }), 0);

    SessionParts parts;
    parts.connectionMgr = mgr;
    auto clock = std::make_shared<std::atomic<int64_t>>(1'000'000);
    parts.timing.nowMs = [clock] { return clock->load(); };
    parts.timing.watchWait = std::chrono::milliseconds(5);
    FastBenchmark bench;
    parts.benchmarkMaker = bench.Maker(50);  // a ping every 50 ms
    auto s = MakeOff(std::make_shared<CaptureClient>(), parts);
    ASSERT_EQ(s->StartThreads(), 0);

    // Four steps of 25 s, 100 s in all, each answered by a reply the
    // session takes in after the step: no gap reaches the minute.
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE(step);
        clock->fetch_add(25'000);
        const int64_t now = clock->load();
        ASSERT_TRUE(ProcessUntil([&] { return s->lastKeepAliveTime.load() == now; }))
            << "no reply taken in after the step; the agent saw " << agent.Pings() << " pings";
    }
    EXPECT_EQ(StopFtcCalls(), 0u);
    // The agent falls silent. Replies already on their way may still come;
    // the clock moves a minute at a time until the watch speaks.
    ASSERT_TRUE(ProcessUntil([&] { return agent.Pings() >= 60; }));
    ASSERT_TRUE(ProcessUntil([&] {
        clock->fetch_add(60'000);
        return StopFtcCalls() >= 1;
    }));
    s.reset();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    // Its threads have ended: the notice came once.
    EXPECT_EQ(StopFtcCalls(), 1u);
}

// The owner's whole sequence through the relay stand-in to the agent
// stand-in, then the owner drops the session.
TEST_F(OffSessionThreads, OwnerSequenceOverTheStandIns) {
    ScopedSink log;
    GetClientData().lock()->SetServiceStrings("alice@example.com", "Account-Password-1", "");

    const std::string handshakeFile = dir_.path() + "/handshake.json";
    Agent agent(dir_.path(), handshakeFile, "");
    ASSERT_GT(agent.dataPort, 0);
    RelayDouble relay("tls", dir_.path(), R"([{}, {"after": "forward"}])",
                      "127.0.0.1:" + std::to_string(agent.dataPort));
    ASSERT_GT(relay.port, 0);
    const char recordKey[] = "RecordKey-0123456789abcdef";
    const QJsonObject relayInfo{{"type", "relay"},
                                {"fqdn", "127.0.0.1"},
                                {"port", relay.port},
                                {"relay_key_qxc", "ReplyKey-fedcba9876543210"}};
    const QJsonObject handshake{
        {"account", "alice@example.com"},
        {"password", "Account-Password-1"},
        {"kind", 0},
        {"multi_reply",
         QJsonObject{{"reject", 0}, {"json", QJsonObject{{"relay_info", relayInfo}}}}},
        {"feature_replies",
         QJsonArray{QJsonObject{{"result", 12}, {"json", QJsonObject{}}},
                    QJsonObject{{"result", 0},
                                {"json", QJsonObject{{"fileSessionID", "fs-1"},
                                                     {"sessionKey", "Sk-Secret-9"},
                                                     {"featureOp", "00080800"}}}}}}};
    testsupport::WriteFile(handshakeFile,
                           QJsonDocument(handshake).toJson(QJsonDocument::Compact).toStdString());

    ConnectionInfo info = MakeInfo("pc-1", "dev-1");
    info.server.os = 5;
    NetInterfaceInfo entry;
    entry.ip_addr = "127.0.0.1";
    entry.port = relay.port;
    entry.relay_key_qxc = recordKey;
    info.server.interfaces.push_back(entry);

    FakeOwner owner;
    owner.texts = {R"({"osAcct":"bob","osPwd":"Os-Secret-1","featureOp":"00080800"})",
                   R"({"osAcct":"bob","osPwd":"Os-Secret-2","featureOp":"00080800"})"};
    owner.answers = {0};
    SessionParts identity;
    identity.clientUuid = "client-uuid-1";
    identity.clientName = "my-laptop";
    std::shared_ptr<OffSession> s = OffSession::Create(info, window_.get(), identity);
    s->SetOfflineSessionEventListener(&owner);
    ASSERT_TRUE(testsupport::OffGui([&] { return s->Init(); }));
    ASSERT_EQ(s->RequestPassword(0), 0);
    ASSERT_EQ(testsupport::OffGui([&] { return s->ProbeRelayServer(); }), 0) << relay.Record();
    ASSERT_EQ(testsupport::OffGui([&] { return s->AuthCheck(2); }), 0) << testsupport::ReadFile(agent.capture);
    ASSERT_EQ(testsupport::OffGui([&] { return s->FeatureAuthCheck(); }), 0) << testsupport::ReadFile(agent.capture);
    EXPECT_EQ(owner.retries, std::vector<int>{0});
    EXPECT_TRUE(s->IsFeatureSupported(0x80000));
    s->InitFileMgr();
    ASSERT_EQ(s->StartThreads(), 0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ProcessUntil([&] { return agent.Pings() >= 3; }, testsupport::kWaitLimitMs));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // One ping a second (the first one goes at once).
    EXPECT_GE(seconds, 1.5);

    // The agent saw type 25 ("type": "file"), the feature request twice
    // (the second with the new credentials), then pings and no probe.
    std::vector<std::string> order;
    for (const auto& o : agent.Lines()) {
        const QJsonObject h = o.value("handshake").toObject();
        if (!h.isEmpty()) {
            order.push_back("hs" + std::to_string(h.value("msg_type").toInt()));
            if (h.value("msg_type").toInt() == 25) {
                EXPECT_EQ(h.value("json").toObject().value("type").toString(), "file");
            }
            if (h.value("msg_type").toInt() == 29) {
                for (const char* check : {"size_ok", "digest_ok", "json_ok", "zero_fill_ok"})
                    EXPECT_TRUE(h.value(check).toBool()) << check;
            }
        } else if (o.value("type").toInt() == 37) {
            const int command = o.value("command").toObject().value("type").toInt();
            EXPECT_NE(command, 0);
            if (command == 1 && (order.empty() || order.back() != "ping"))
                order.push_back("ping");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"hs25", "hs29", "hs29", "ping"}))
        << testsupport::ReadFile(agent.capture);
    const auto lines = agent.Lines();
    std::string second;
    for (const auto& o : lines) {
        if (o.value("handshake").toObject().value("msg_type").toInt() == 29)
            second = o.value("handshake").toObject().value("json_text").toString().toStdString();
    }
    EXPECT_NE(second.find("Os-Secret-2"), std::string::npos);

    // The owner drops the session: everything stops on the reaper thread.
    s->SetOfflineSessionEventListener(nullptr);
    s.reset();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    EXPECT_TRUE(log.Has("[~OffSession] [pc-1(dev-1)] Close session"));
    EXPECT_TRUE(log.Has("[pc-1(dev-1)] Close session done"));
    for (const char* secret : {"Os-Secret-1", "Os-Secret-2", "Sk-Secret-9"})
        EXPECT_FALSE(log.Has(secret)) << secret;
}
