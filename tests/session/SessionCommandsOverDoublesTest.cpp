// Session commands end to end: a streaming session reaches the remote-agent
// stand-in through the relay stand-in (TLS). The agent asks for client
// information and cursor blending, sends a display list (saved monitor 2
// while it shows 1), the device-redirection status and the file status;
// key events of the session reach the agent as input records.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>

#include "OffGui.h"
#include "CommandsTestSupport.h"
#include "ReceiveTestSupport.h"
#include "common/UserSettings.h"
#include "core/Xcb.h"
#include "session/Benchmark.h"
#include "p2p/ConnectionMgr.h"
#include "transport/RelayProtocol.h"
#include "Wait.h"

using namespace sessiontest;

namespace {

class CommandsOverDoubles : public ReceiveTest {
protected:
    size_t Count(const std::string& capture, const std::string& needle) {
        size_t n = 0;
        for (const auto& line : testsupport::SplitLines(testsupport::ReadFile(capture)))
            n += line.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }
    testsupport::TempDir dir_;
};

QJsonObject Cue(int type, int p1, int p2 = 0) {
    return QJsonObject{{"op", "command"}, {"type", type}, {"param1", p1}, {"param2", p2}};
}

}  // namespace

TEST_F(CommandsOverDoubles, AgentCommandsAndInputTravelTheRelay) {
    // Saved monitor 2 and a stored auto-redirect list for this computer,
    // whose feature word allows the HID and mass-storage classes.
    {
        ST_SERVERBASE c(kServerKindShared);
        c.dev_uuid = "dev-1";
        c.name = "pc-1";
        c.aggregate_permission = "5000";
        auto data = GetClientData().lock();
        ASSERT_TRUE(data);
        data->AddOrUpdateServer(c);
        data->SetServerMonitor("dev-1", 2);
        GetUserSettings().lock()->SetValue(
            UserSettings::ComputerKey(UserSettings::AccountGroup(""), "StubAutoRedirect", "dev-1"),
            "A;B");
    }
    const QJsonArray steps{
        QJsonObject{{"op", "wait"}, {"match", QJsonObject{{"type", 37}}}, {"timeout_ms", 10000}},
        Cue(6, 2),
        Cue(4, 1),
        QJsonObject{{"op", "data_record"}, {"format", 2}, {"request_id", 77}},
        Cue(28, 0, 5),
        Cue(99, 0, 1),
    };
    AgentBehindRelay agent(dir_.path(), steps);
    ASSERT_TRUE(agent.mgr) << testsupport::ReadFile(agent.capture);
    const std::string& capture = agent.capture;
    auto mgr = agent.mgr;

    auto channel = std::make_shared<FakeDataChannel>();
    const std::string layout =
        R"({"displays":[{"id":1,"name":"A","active":true,"main":true},{"id":2,"name":"B"}]})";
    WritePackage("monitor.pkg", PackageHeader(248, static_cast<uint32_t>(layout.size())) + layout);
    channel->Complete(77, "monitor.pkg");
    auto ft = std::make_shared<cmdtest::FakeFileTransfer>();
    auto usb = std::make_shared<cmdtest::FakeUsbManager>();
    // Keys of the window reach the agent through the process's X connection.
    auto xcb = GetXcb().lock();
    ASSERT_TRUE(xcb);
    SessionParts parts;
    parts.mediaSink = std::make_shared<RecordingSink>();
    parts.dataChannel = channel;
    parts.fileTransfer = ft;
    parts.connectionMgr = mgr;
    parts.xcb = xcb;
    parts.benchmarkMaker = [](bool probing) {
        return std::make_unique<Benchmark>(probing, Benchmark::Clock(), std::chrono::milliseconds(20));
    };
    auto s = MakeSession(std::make_shared<CaptureClient>(), parts);
    s->SetSessionCallbackListener(usb);
    s->SetFeature(1, true);
    ASSERT_EQ(s->StartStreaming(), 0);

    auto seen = [&](const std::string& needle) {
        return ProcessUntil([&] { return Count(capture, needle) >= 1; }, testsupport::kWaitLimitMs);
    };
    // The command-6 answer with the version text, the blending answer, the
    // saved monitor.
    EXPECT_TRUE(seen("\"data_hex\": \"332e382e302e30\"")) << testsupport::ReadFile(capture);
    EXPECT_TRUE(seen("\"command\": {\"type\": 13,"));
    EXPECT_TRUE(seen("\"command\": {\"type\": 3, \"param1\": 0,"));
    EXPECT_TRUE(seen("\"display\": {\"sub\": 5, \"value\": 2}"));
    EXPECT_TRUE(ProcessUntil([&] { return !usb->Calls().empty(); }, testsupport::kWaitLimitMs));
    EXPECT_EQ(usb->Calls(), (std::vector<std::string>{"list(dev-1,0,3,11)"}));
    EXPECT_TRUE(ProcessUntil([&] { return ft->engineStarts.load() == 1; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(s->GetSelectedDisplayID(), 2);

    // Keys of the window reach the agent as input records.
    QKeyEvent down(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0);
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0);
    s->OnInputEvent(&down, 0);
    s->OnInputEvent(&up, 0);
    const uint32_t word = ((30u << 16) + 1) | 0x02000000u;
    EXPECT_TRUE(seen("\"input\": {\"kind\": 1, \"param\": 0, \"data\": " + std::to_string(word) + "}"));
    EXPECT_TRUE(seen("\"input\": {\"kind\": 2, \"param\": 0, \"data\": " + std::to_string(word) + "}"));
    s.reset();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
}
