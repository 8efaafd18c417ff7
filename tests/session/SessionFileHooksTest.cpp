// The session's file-transfer hooks: the agent's file status (99) making
// the engine and the file manager, direction control (33), cancel (101),
// the start-up policy step, file-manager replies and the engine's events.
#include <cstring>

#include "../filemanager/FileManagerTestSupport.h"
#include "CommandsTestSupport.h"
#include "TestSupport.h"
#include "filemanager/FileManager.h"
#include "DatachRemote.h"
#include "ftc/DataChannelProcesser.h"

using namespace cmdtest;
using namespace sessiontest;

namespace {

class FileHooks : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        ft_ = std::make_shared<FakeFileTransfer>();
    }
    std::shared_ptr<TestSession> MakeWithFakes() {
        SessionParts parts;
        parts.fileTransfer = ft_;
        auto s = Make(5, "dev-1", std::move(parts));
        s->sessionKey = "key-1";
        s->fileSessionID = "file-1";
        return s;
    }
    std::shared_ptr<FakeFileTransfer> ft_;
};

}  // namespace

TEST_F(FileHooks, StatusOneMakesTheEngineAndTheFileManagerOnce) {
    auto s = MakeWithFakes();
    s->connParam.relayHost = "relay.example";
    s->connParam.relayPort = 443;
    s->SetFeature(59, true);
    s->sessionLogId = 77;
    auto one = Msg(99, 0, 1);
    s->HandleFileStatusMsg(&one);
    s->HandleFileStatusMsg(&one);
    EXPECT_EQ(ft_->engineStarts.load(), 1);
    EXPECT_EQ(ft_->managersMade.load(), 1);
    EXPECT_EQ(s->GetFileTransferStatus(), 1);
    // The engine's own full copy of the connection record and the option.
    EXPECT_EQ(ft_->paramCopy.relayHost, "relay.example");
    EXPECT_EQ(ft_->paramCopy.relayPort, 443);
    EXPECT_TRUE(ft_->blockFlag);
    EXPECT_EQ(ft_->sessionKey, "key-1");
    EXPECT_EQ(ft_->fileSessionID, "file-1");
    EXPECT_NE(ft_->provider, nullptr);
    EXPECT_EQ(ft_->osType, 5);
    EXPECT_EQ(ft_->managerLogId, 77u);
    EXPECT_TRUE(WaitLog("FTC start+"));
}

TEST_F(FileHooks, StatusChangesAfterTheFirst) {
    auto s = MakeWithFakes();
    ft_->engine = true;  // made earlier
    auto zero = Msg(99, 0, 0);
    auto one = Msg(99, 0, 1);
    auto five = Msg(99, 0, 5);
    s->HandleFileStatusMsg(&zero);
    s->HandleFileStatusMsg(&one);
    EXPECT_EQ(ft_->engineStarts.load(), 0);
    EXPECT_EQ(ft_->managersMade.load(), 1);

    s->HandleFileStatusMsg(&five);
    EXPECT_TRUE(WaitLog("Auto closing file manager : FILE STATUS (5)"));
    EXPECT_EQ(window_->Count("CloseFTC_slot(dev-1)"), 0u);  // queued
    EXPECT_TRUE(ProcessUntil([&] { return window_->Count("CloseFTC_slot(dev-1)") == 1; }));

    auto logged = Msg(99, 1, 1);
    s->HandleFileStatusMsg(&logged);
    EXPECT_EQ(s->GetFileTransferStatus(), 5);
    EXPECT_TRUE(WaitLog("Command CMD_DESKTOP_TYPE_FILE_STATUS : 1 - 1"));

    auto high = Msg(99, 0, 9);
    s->HandleFileStatusMsg(&high);
    EXPECT_EQ(s->GetFileTransferStatus(), 9);
}

TEST_F(FileHooks, FileManagerIsSkippedAtStatusZero) {
    auto s = MakeWithFakes();
    EXPECT_TRUE(s->InitFileMgr());
    EXPECT_EQ(ft_->managersMade.load(), 0);
    EXPECT_TRUE(WaitLog("Skip to init file manager (0)"));
}

TEST_F(FileHooks, StartUpPolicyStep) {
    auto data = GetClientData().lock();
    ASSERT_TRUE(data);
    // Computer bits 18 and 19 set, 1 and 2 clear.
    AddComputer("dev-1", "C0000");
    struct Row {
        const char* account;  // team feature bits
        bool paste;
        uint32_t direction;
        int32_t sync;
    };
    const Row rows[] = {
        {"", true, 0, -1},                   // bit 41 clear
        {"0000020000000000", false, 0, 0},   // 41 only
        {"0000820000000000", false, 3, 0},   // 41 and 47
    };
    uint32_t next = 10;  // each row's commands name a value of their own
    for (const Row& row : rows) {
        SCOPED_TRACE(row.account);
        data->SetTeamFeatureBits(row.account);
        auto s = MakeWithFakes();
        s->pasteAsKeystrokes = !row.paste;
        s->InitFileMgrByPolicy();
        EXPECT_EQ(s->IsPasteAsKeystrokesAllowed(), row.paste);
        // The agent's next clipboard commands log the change from what the
        // policy left.
        ++next;
        auto status = Msg(35, next);
        s->HandleClipboardSyncStatusMsg(&status);
        EXPECT_TRUE(WaitLog("cb status change from [" + std::to_string(row.sync) + "] to [" +
                            std::to_string(next) + "]"));
        auto control = Msg(34, next);
        s->HandleClipboardSyncControlMsg(&control);
        EXPECT_TRUE(WaitLog("directionCP change from [" + std::to_string(row.direction) + "] to [" +
                            std::to_string(next) + "]"));
    }
    // With both team bits, a status of 0 refuses every direction and the
    // direction mask the policy set (1 and 2) limits the rest.
    data->SetTeamFeatureBits("0000820000000000");
    auto s = MakeWithFakes();
    s->InitFileMgrByPolicy();
    EXPECT_FALSE(s->IsClipboardAllowed(1));
    auto on = Msg(35, 1);
    s->HandleClipboardSyncStatusMsg(&on);
    EXPECT_TRUE(s->IsClipboardAllowed(1));
    EXPECT_TRUE(s->IsClipboardAllowed(3));
    EXPECT_FALSE(s->IsClipboardAllowed(4));
}

TEST_F(FileHooks, DirectionControlCancelAndReplies) {
    auto s = MakeWithFakes();
    auto control = Msg(33, 2, 0);
    s->HandleFileTransferControlMsg(&control);  // no window: nothing
    FakeFileWindow window;
    s->SetSessionStatusListener(&window);
    s->HandleFileTransferControlMsg(&control);
    s->ResetSessionStatusListener();
    s->HandleFileTransferControlMsg(&control);
    EXPECT_EQ(window.modes, (std::vector<int>{2}));

    auto cancel = Msg(101, 0, 0x00050009);
    s->HandleFileCancelMsg(&cancel);  // no file manager: only logged
    EXPECT_TRUE(ft_->cancels.empty());
    ft_->manager = true;
    s->HandleFileCancelMsg(&cancel);
    EXPECT_EQ(ft_->cancels, (std::vector<uint16_t>{9}));

    DATAPACKET packet{};
    std::string none;
    uint32_t type = 0;
    packet.format = 5;  // a request's command, not a reply
    EXPECT_FALSE(s->HandleFileMgrInfo(&packet, &type, none));
    packet.format = 22;
    EXPECT_TRUE(s->HandleFileMgrInfo(&packet, &type, none));
    packet.format = 0x85;  // a reply
    EXPECT_TRUE(s->HandleFileMgrInfo(&packet, &type, none));
    std::string file = "listing";
    packet.format = 5;
    EXPECT_TRUE(s->HandleFileMgrInfo(&packet, &type, file));
    EXPECT_EQ(ft_->replies, (std::vector<std::string>{"22:", "133:", "5:listing"}));
    ft_->manager = false;
    EXPECT_FALSE(s->HandleFileMgrInfo(&packet, &type, file));
}

TEST_F(FileHooks, EngineEventsOnlyLogAndQueue) {
    auto s = MakeWithFakes();
    s->OnFTCSessionEvent(0);
    s->OnFTCSessionEvent(1);
    s->OnFTCSessionEvent(7);
    EXPECT_TRUE(WaitLog("FTC session success"));
    EXPECT_TRUE(WaitLog("FTC session event:1"));
    s->OnFTCSessionEvent(3);
    EXPECT_EQ(window_->Count("StopFTC_slot(dev-1)"), 0u);
    EXPECT_TRUE(ProcessUntil([&] { return window_->Count("StopFTC_slot(dev-1)") == 1; }));
}

// Cancelling a transfer, by the user (the transfer dialog's abort) or by the
// remote computer (command 101), releases the data channel's item of it: a
// session with its own data channel and file manager.
TEST_F(FileHooks, CancelledTransfersLeaveTheDataChannel) {
    testsupport::TempDir dir;
    const std::string file = dir.path() + "/report.txt";
    testsupport::WriteFile(file, std::string(20000, 'r'));
    auto s = Make();
    ASSERT_TRUE(s->CreateDataChannel());
    s->fileTransferStatus = 1;
    ASSERT_TRUE(s->InitFileMgr());
    std::shared_ptr<FileManager> fm = s->GetFileManager();
    ASSERT_TRUE(fm);
    DataChannelProcesser* channel = s->GetDataChannel();
    ASSERT_TRUE(channel);
    // The transfer offers the file; the remote computer asks for it (a
    // request of the data channel, as the session hands it on) and the data
    // channel starts sending it as the item of the request's id.
    auto start = [&](uint32_t id) {
        fm->SetTransferSlot("report.txt", dir.path(), "D:\\in", 1);
        DATAPACKET request{};
        request.format = 0x00;
        request.id = id;
        std::memcpy(request.payload, file.c_str(), file.size() + 1);
        request.length = static_cast<uint16_t>(24 + file.size() + 1);
        std::string none;
        EXPECT_EQ(s->HandleDataChannelPacket(request, none), 0);
        fmtest::ReportProgress(*fm, id);
    };

    // The data channel logs the answer's start (id in hex) and its removal
    // (id in decimal).
    const auto started = [](uint32_t id) {
        char text[64];
        std::snprintf(text, sizeof text, "[%x] InQueueProcess A - Start InProc", id);
        return std::string(text);
    };
    const auto removed = [](uint32_t id) {
        return "1 [" + std::to_string(id) + "] RemoveItem recv name:report.txt";
    };
    const uint32_t mine = 0x14300501, theirs = 0x14300502;
    start(mine);
    ASSERT_TRUE(WaitLog(started(mine)));
    fm->AbortTransfer(false);
    EXPECT_TRUE(WaitLog(removed(mine)));
    // The remote computer hears of it: command 101 with 1 and the id.
    bool told = false;
    for (const Cmd& c : Commands())
        told |= c.type == 101 && c.p1 == 1 && c.p2 == mine;
    EXPECT_TRUE(told);

    start(theirs);
    ASSERT_TRUE(WaitLog(started(theirs)));
    auto cancel = Msg(101, 0, theirs);
    s->HandleFileCancelMsg(&cancel);
    EXPECT_TRUE(WaitLog(removed(theirs)));
}

// A file-manager reply longer than one packet, from the remote computer's
// end of the data channel through the session's own data channel: its info
// packet names the file before the data is in, so the file manager gets the
// reply once, after the last packet, with the whole file, and the transfer
// is released then and not before (later packets would otherwise start
// orphan transfers of their own).
TEST_F(FileHooks, AMultiPacketReplyReachesTheFileManagerOnceComplete) {
    auto s = MakeWithFakes();
    ft_->manager = true;
    ASSERT_TRUE(s->CreateDataChannel());
    DataChannelProcesser* channel = s->GetDataChannel();
    ASSERT_TRUE(channel);

    // A listing package: its 64-byte header says type 2, then 3000 bytes.
    std::string listing(64, '\0');
    listing[8] = 2;
    for (int i = 0; i < 3000; ++i)
        listing += static_cast<char>('a' + i % 26);
    const uint32_t id = 0x15300101;
    const std::string info = "{\"filename\":\"listing.json\",\"size\":" +
                             std::to_string(listing.size()) + "}";
    std::vector<datach_remote::Bytes> packets{
        datach_remote::JsonInfo(id, 0x81, info, datach_remote::TotalFor(listing.size()))};
    for (const auto& p : datach_remote::DataPackets(id, 0x81, listing))
        packets.push_back(p);
    ASSERT_EQ(packets.size(), 4u);

    // A transfer released early would take no more packets: the reply
    // would never be complete.
    for (size_t i = 0; i < packets.size(); ++i) {
        s->DataPacketHandler(packets[i].data());
        const bool last = i + 1 == packets.size();
        EXPECT_EQ(ft_->replies.size(), last ? 1u : 0u) << "after packet " << i + 1;
    }
    ASSERT_EQ(ft_->contents.size(), 1u);
    EXPECT_EQ(ft_->contents[0], listing);
    EXPECT_TRUE(WaitLog("1 [" + std::to_string(id) + "] RemoveItem recv name:listing.json"));
}

// A session whose maker gave no file transfer runs without it: the agent's
// status 1 makes neither engine nor file manager, and says why once.
TEST_F(FileHooks, ASessionMadeWithoutFileTransferRefusesIt) {
    ConnectionInfo info;
    info.server.dev_uuid = "dev-1";
    auto s = Session::Create(info, window_.get());
    auto one = Msg(99, 0, 1);
    s->HandleFileStatusMsg(&one);
    s->HandleFileStatusMsg(&one);
    EXPECT_EQ(s->GetFTCTaskMgr(), nullptr);
    EXPECT_EQ(s->GetFileManager(), nullptr);
    EXPECT_FALSE(s->InitFileMgr());
    EXPECT_TRUE(WaitLog("This session was made without file transfer."));
    EXPECT_TRUE(WaitLog("Failed to init file manager"));
}
