// Display, monitor and streamer commands: the window's senders, the monitor
// and terminal-session switches with the one-window/multi-window layout, the
// saved monitor applied after a display list, the video profile, the
// start-up commands and the agent's queries and notices.
#include "OffGui.h"
#include "CommandsTestSupport.h"
#include "common/DeviceIdentity.h"
#include "common/UserSettings.h"
#include "core/ClientDataServer.h"
#include "session/SessionReaper.h"

using namespace cmdtest;
using namespace sessiontest;

namespace {

constexpr const char* kTwoDisplays =
    R"({"displays":[{"id":1,"name":"A","active":true,"main":true},)"
    R"({"id":2,"name":"B","active":false,"main":false}]})";

class SessionCommands : public CommandsTest {
protected:
    std::vector<std::string> WindowCalls() { return window_->Names(); }
};

}  // namespace

TEST_F(SessionCommands, WindowSendersWriteTheirCommands) {
    auto s = Make();
    s->SendBlankScreen(true);
    s->SendLockInput(true);
    s->SendLockInput(false);
    s->SendFrameRateChange(24);
    s->SendShowRemoteCursor(true);
    EXPECT_EQ(CommandTexts(),
              (std::vector<std::string>{"23(6,1)", "23(7,1)", "23(7,0)", "2(24,24)", "3(1,0)"}));
}

TEST_F(SessionCommands, SwitchMonitorToAllWindowsTellsTheWindowAndLaysOut) {
    auto s = Make();
    s->SetFeature(25, true);
    SetDisplays(*s, R"({"displays":[{"id":1,"name":"A","active":true,"main":true},)"
                    R"({"id":2,"name":"B"},{"id":3,"name":"C"},)"
                    R"({"id":4294967294,"name":"all"}]})");
    s->SwitchMonitor(-2);
    EXPECT_TRUE(s->IsMultiWindowMode());
    EXPECT_EQ(s->GetSelectedDisplayID(), -2);
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"23(5,4294967294)"}));
    // The two direct calls first; the layout request comes from the event loop.
    auto calls = WindowCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "RenderWindow_UpdateActiveDispID(live,1)");
    EXPECT_EQ(calls[1], "RenderWindow_UpdateActiveDispID(live,-2)");
    EXPECT_EQ(window_->Count("DoTMMMode_slot(live,3)"), 0u);
    EXPECT_TRUE(ProcessUntil([&] { return window_->Count("DoTMMMode_slot(live,3)") == 1; }));

    // Back to one monitor: one window.
    window_->Clear();
    ClearSent();
    s->SwitchMonitor(2);
    EXPECT_FALSE(s->IsMultiWindowMode());
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"23(5,2)"}));
    EXPECT_TRUE(ProcessUntil([&] { return window_->Count("DoTMMMode_slot(live,1)") == 1; }));
}

TEST_F(SessionCommands, WithoutFeatureBit25NoLayoutIsRequested) {
    auto s = Make();
    SetDisplays(*s, kTwoDisplays);
    s->SwitchMonitor(-2);
    s->SwitchTerminalSession(4);
    ProcessUntil([] { return false; }, 100);
    for (const auto& call : WindowCalls())
        EXPECT_EQ(call.find("DoTMMMode_slot"), std::string::npos) << call;
}

TEST_F(SessionCommands, NextMonitorFromAllMonitorsTakesTheFirstAndSavesIt) {
    AddComputer("dev-1", "0");
    struct Row {
        const char* displays;
        int expected;
    };
    const Row rows[] = {{kTwoDisplays, 1}, {R"({"displays":[]})", 1},
                        {R"({"displays":[{"id":4294967294},{"id":5,"active":true}]})", 5}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.displays);
        ClearSent();
        auto s = Make();
        SetDisplays(*s, row.displays);
        s->SwitchMonitor(-2);
        ClearSent();
        s->SwitchToNextMonitor();
        EXPECT_EQ(s->GetSelectedDisplayID(), row.expected);
        EXPECT_FALSE(s->IsMultiWindowMode());
        EXPECT_EQ(GetClientData().lock()->GetServerTmmValue("dev-1"), row.expected);
        EXPECT_EQ(CommandTexts(),
                  (std::vector<std::string>{"23(5," + std::to_string(row.expected) + ")"}));
        // The session ends on the reaper thread and says goodbye through the
        // same recording client: let it finish before the next row clears it.
        s.reset();
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    }
    // From a single monitor: the next one after the active.
    ClearSent();
    auto s = Make();
    SetDisplays(*s, kTwoDisplays);
    s->SwitchMonitor(1);
    s->SwitchToNextMonitor();
    EXPECT_EQ(s->GetSelectedDisplayID(), 2);
}

TEST_F(SessionCommands, TerminalSessionSwitchLeavesMultiWindowFirst) {
    auto s = Make();
    s->SetFeature(25, true);
    SetDisplays(*s, kTwoDisplays);
    s->SwitchMonitor(-2);
    window_->Clear();
    ClearSent();
    s->SwitchTerminalSession(7);
    EXPECT_FALSE(s->IsMultiWindowMode());
    EXPECT_EQ(s->GetSelectedDisplayID(), 1);
    EXPECT_EQ(WindowCalls().at(0), "RenderWindow_UpdateActiveDispID(live,1)");
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"23(4,7)"}));
    EXPECT_TRUE(ProcessUntil([&] { return window_->Count("DoTMMMode_slot(live,1)") == 1; }));

    // Not in multi-window: only the command.
    window_->Clear();
    ClearSent();
    s->SwitchTerminalSession(2);
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"23(4,2)"}));
    EXPECT_TRUE(WindowCalls().empty());
}

TEST_F(SessionCommands, SavedMonitorIsAppliedAfterADisplayList) {
    // Saved 5, not in the list: the remote's active one, already shown.
    AddComputer("dev-1", "0", 5);
    auto s = Make();
    SetDisplays(*s, kTwoDisplays);
    EXPECT_FALSE(s->VerifyTMMMode());
    EXPECT_EQ(s->GetSelectedDisplayID(), 1);
    EXPECT_TRUE(CommandTexts().empty());

    // Saved 2 while the remote shows 1: switched, sent, still saved.
    AddComputer("dev-1", "0", 2);
    ClearSent();
    auto t = Make();
    SetDisplays(*t, kTwoDisplays);
    EXPECT_TRUE(t->VerifyTMMMode());
    EXPECT_EQ(t->GetSelectedDisplayID(), 2);
    EXPECT_EQ(t->activeDisplayId.load(), 2);  // the announced display follows
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"23(5,2)"}));
    EXPECT_EQ(GetClientData().lock()->GetServerTmmValue("dev-1"), 2);
    EXPECT_EQ(window_->Count("RenderWindow_UpdateActiveDispID(live,2)"), 1u);

    // The same list again: nothing more is sent.
    ClearSent();
    EXPECT_FALSE(t->VerifyTMMMode());
    EXPECT_TRUE(CommandTexts().empty());
}

TEST_F(SessionCommands, VideoProfileIsSavedOnlyWhenSent) {
    GetClientData().lock()->SetServiceStrings("alice@example.com", "", "");
    auto s = Make();
    auto settings = GetUserSettings().lock();
    ASSERT_TRUE(settings);
    const QString key = UserSettings::ComputerKey(UserSettings::AccountGroup("alice@example.com"),
                                                  "VideoQuality", "dev-1");
    client_->sendResult = 0;  // the send fails
    // A failed write is known at once off the GUI thread; the GUI thread's
    // command only enters the send queue.
    OffGui([&] { EXPECT_FALSE(s->SetVideoPerformanceProfile(3, true)); });
    EXPECT_EQ(s->GetVideoPerformanceProfile(), -1);
    EXPECT_FALSE(settings->Contains(key));
    EXPECT_TRUE(WaitLog("Failed to send command - profile: 3"));

    client_->sendResult = -1;
    EXPECT_TRUE(s->SetVideoPerformanceProfile(3, true));
    EXPECT_EQ(s->GetVideoPerformanceProfile(), 3);
    EXPECT_EQ(settings->Value(key).toInt(), 3);
    EXPECT_EQ(CommandTexts().back(), "23(11,3)");

    ClearSent();
    EXPECT_TRUE(s->SetVideoPerformanceProfile(1, false));
    EXPECT_EQ(s->GetVideoPerformanceProfile(), 1);
    EXPECT_TRUE(CommandTexts().empty());
    EXPECT_EQ(settings->Value(key).toInt(), 3);
    GetClientData().lock()->SetServiceStrings("", "", "");
}

TEST_F(SessionCommands, StartUpCommandsNeedFeatureBit1AndRetryThreeTimes) {
    auto s = Make();
    EXPECT_EQ(s->GatherCommandSessionSettings(), 375);
    EXPECT_TRUE(client_->Sent().empty());

    s->SetFeature(1, true);
    EXPECT_EQ(s->GatherCommandSessionSettings(), 0);
    const auto fps = std::to_string(s->GetAllowedFrameRate());
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"4(0,0)", "2(" + fps + "," + fps + ")"}));

    ClearSent();
    client_->sendResult = 0;
    // On the connect thread, as the program sends them.
    OffGui([&] { EXPECT_EQ(s->GatherCommandSessionSettings(), kSessionSendFailed); });
    EXPECT_EQ(client_->Sent().size(), 3u);
    EXPECT_TRUE(WaitLog("Failed to send getting cursor blending capability command"));
}

TEST_F(SessionCommands, CursorBlendingAnswerFollowsTheRemoteCapability) {
    AddComputer("dev-1", "0");
    auto data = GetClientData().lock();
    auto s = Make();
    // This client always allows blending (local flag 16 never changes).
    ASSERT_TRUE(data->TestLocalFlag(16));
    auto msg = Msg(4, 1);
    s->HandleCursorBlendMsg(&msg);
    // Then the cursor as the computer's saved view setting has it.
    ClientDataServer record;
    ASSERT_TRUE(data->GetServerInfo("dev-1", record));
    const std::string show = record.view.show_remote_cursor ? "1" : "0";
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"13(0,0)", "3(" + show + ",0)"}));
    EXPECT_TRUE(s->IsFeatureSupported(10));

    ClearSent();
    auto no = Msg(4, 0);
    s->HandleCursorBlendMsg(&no);
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"14(0,0)"}));
    EXPECT_FALSE(s->IsFeatureSupported(10));
}

TEST_F(SessionCommands, ClientInformationAnswers) {
    auto s = Make();
    struct Row {
        uint32_t item;
        std::string text;  // empty: answered without data
    };
    const Row rows[] = {{2, "3.8.0.0"}, {0, GetDeviceUuid()}, {3, "6"}, {11, "0"}, {5, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.item);
        ClearSent();
        auto msg = Msg(6, row.item);
        s->HandleClientInfoQuery(&msg);
        auto cmds = Commands();
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].type, 6);
        EXPECT_EQ(cmds[0].p1, row.item);
        std::string expected = row.text;
        expected.resize(52, '\0');  // zero-filled data area
        EXPECT_EQ(cmds[0].data, expected);
    }
}

TEST_F(SessionCommands, StreamerRequestAndElevationNoticesReachTheWindow) {
    auto s = Make();
    auto seven = Msg(17, 7, 9);
    auto six = Msg(17, 6, 9);
    auto uac = Msg(25, 4, 1);
    s->HandleStreamerReqMsg(&seven);
    s->HandleStreamerReqMsg(&six);
    s->HandleClientUACStatus(&uac);
    EXPECT_EQ(WindowCalls(), (std::vector<std::string>{"RenderWindow_ShowUI(live,2,9)",
                                                       "RenderWindow_ShowUI(live,3,4)"}));
    EXPECT_TRUE(WaitLog("Command CMD_DESKTOP_TYPE_STREAMER_REQUEST :6"));

    window_->Clear();
    s->closingFlag = true;
    s->HandleStreamerReqMsg(&seven);
    s->HandleClientUACStatus(&uac);
    EXPECT_TRUE(WindowCalls().empty());
    s->closingFlag = false;
}
