// Completed packages from the data channel: routing by record and package
// type, the readers (clipboard, streamer settings, terminal sessions, print,
// cursor, monitor layout), the packages this side writes and the policy
// checks on clipboard and video options.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "OffGui.h"
#include "CommandsTestSupport.h"
#include "ReceiveTestSupport.h"
#include "core/ClientData.h"
#include "session/Clipboard.h"
#include "core/GlobalObjects.h"
#include "core/TeamList.h"
#include "session/MultiMonitorInfo.h"
#include "common/PackageFiles.h"
#include "session/PrintJobs.h"
#include "session/SessionPackages.h"
#include "PrivateDisplay.h"
#include "ProcessSample.h"
#include "Wait.h"

using namespace sessiontest;

namespace {

// Fixture for packages that have already arrived. A case writes a package file, marks its transfer
// complete on channel_ and hands the session the matching record. It then checks what the session
// released, pushed, logged or told the window. Cases that call a Handle method directly skip the
// channel, so they say nothing about the release of a transfer.
class PackageRouting : public ReceiveTest {
protected:
    // These cases read and write the X clipboard.
    static void SetUpTestSuite() {
        // Runs once, ahead of the first SetUp. The argument tells whether a Qt application already
        // exists, which matters because Qt ties itself to a display when the application object is
        // constructed.
        testsupport::UsePrivateDisplayForTheClipboard(QCoreApplication::instance() != nullptr);
    }
    void SetUp() override {
        ReceiveTest::SetUp();
        // A new channel for each case, so the lists from Pushes() and Removed() start empty and
        // can be compared whole.
        channel_ = std::make_shared<FakeDataChannel>();
    }
    void TearDown() override {
        // Client data is reached through a global accessor, so team features set by one case could
        // otherwise decide the policy checks of the next. They are cleared before the base class
        // takes its own state down.
        if (auto data = GetClientData().lock()) {
            data->SetTeamFeatureBits("");
            data->SetTeams("", {});
        }
        ReceiveTest::TearDown();
    }
    // A session over the shared fake data channel unless `parts` names one.
    std::shared_ptr<TestSession> Make(const std::string& uuid = "dev-1", SessionParts parts = {}) {
        // Set without looking at what the caller passed: a relay client placed in `parts` is
        // replaced, while a data channel is kept.
        parts.relayClient = std::make_shared<CaptureClient>();
        if (!parts.dataChannel)
            parts.dataChannel = channel_;
        // The uuid gives both names: "dev-1" becomes the computer "pc-dev-1", and log lines show
        // it as "pc-dev-1(dev-1)".
        auto s = TestSession::Make(MakeInfo("pc-" + uuid, uuid), window_.get(), std::move(parts));
        s->LoadComputerIdentity();
        return s;
    }
    // Gives a second session a channel of its own, so that its pushes can be told apart from those
    // recorded on channel_.
    static SessionParts WithChannel(std::shared_ptr<ISessionDataChannel> channel) {
        SessionParts parts;
        parts.dataChannel = std::move(channel);
        return parts;
    }
    // Plays one arrival from start to end and returns what DataPacketHandler returned. The
    // transfer is completed on channel_, so the session must have been made over that channel.
    // With an empty name nothing is written or completed, and the session sees a bare record with
    // its status.
    bool Route(Session& s, uint8_t format, uint32_t id, const std::string& name,
               const std::string& bytes, int16_t status = 0) {
        if (!name.empty()) {
            WritePackage(name, bytes);
            channel_->Complete(id, name);
        }
        const std::string record = DataRecord(format, id, status);
        return s.DataPacketHandler(reinterpret_cast<const uint8_t*>(record.data()));
    }
    // Replaces the account's teams with a single main team carrying these features, so a second
    // call overrides the first. Client data is dereferenced unchecked and must exist.
    static void SetTeamFeatures(const std::string& json) {
        TeamRecord main;
        main.kind = kTeamKindMain;
        main.name = "Main";
        main.role = "admin";
        main.type_name = "teamline_team";
        main.feature_json = json;
        GetClientData().lock()->SetTeams("acct", {main});
    }
    std::shared_ptr<FakeDataChannel> channel_;
};

// A real, decodable PNG of the given size, unlike DeclaredPng further down, whose header can
// promise a picture that its data does not hold.
std::string Png(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// The size field is the exact length of the text, with no closing zero counted. Cases that need a
// size that disagrees with the file call PackageHeader themselves.
std::string Json(uint32_t type, const std::string& json) {
    return PackageHeader(type, static_cast<uint32_t>(json.size())) + json;
}

}  // namespace

// ---- Routing ----

TEST_F(PackageRouting, RecordsAndPackagesGoWhereTheirTypesSay) {
    auto fm = std::make_shared<cmdtest::FakeFileTransfer>();
    fm->manager = true;
    SessionParts parts;
    parts.fileTransfer = fm;
    auto s = Make("dev-1", parts);
    // Format 2 is also the format of the ordinary packages below. What sends this record to the
    // plugin branch is the fourth argument, which Route leaves at its default.
    const std::string plugin = DataRecord(2, 1, 0, 7);
    EXPECT_FALSE(s->DataPacketHandler(reinterpret_cast<const uint8_t*>(plugin.data())));
    EXPECT_TRUE(WaitLog("[DataPacketHandler] plugin mgr"));
    // Formats 17 to 23 are never offered to the channel.
    EXPECT_FALSE(Route(*s, 17, 2, "p17", PackageHeader(246, 0)));
    // 17 and 23 are the two ends of the refused range. Both transfers were completed on the
    // channel, so the empty release list shows that the records were turned away before it was
    // touched.
    EXPECT_FALSE(Route(*s, 23, 3, "p23", PackageHeader(246, 0)));
    EXPECT_TRUE(channel_->Removed().empty());

    // File-manager replies: 129 with a file, 128 with status -1 and 146-149
    // without one.
    Route(*s, 129, 10, "fm", PackageHeader(2, 0));
    Route(*s, 128, 11, "", "", -1);
    // Status 0 without a file yields no reply. That is why the list below holds "128:" once, from
    // id 11, although two records of format 128 were sent.
    Route(*s, 128, 12, "", "", 0);
    Route(*s, 147, 13, "", "");
    EXPECT_EQ(fm->replies,
              (std::vector<std::string>{"129:" + RuntimePath("fm"), "128:", "147:"}));
    // Ids 11 to 13 brought no file, so there was nothing of theirs to release.
    EXPECT_EQ(channel_->Removed(), (std::vector<uint32_t>{10}));

    // A package type outside the table, and a completed reply of format
    // 128, are not handled but released with their files.
    EXPECT_FALSE(Route(*s, 2, 20, "chat", PackageHeader(250, 0)));
    EXPECT_FALSE(Route(*s, 128, 21, "reply", PackageHeader(2, 0)));
    EXPECT_EQ(channel_->Removed(), (std::vector<uint32_t>{10, 20, 21}));

    // Names that would leave the receive folder are refused unopened, and
    // the transfer released.
    for (const char* bad : {"../escape", "a/b", "..", "."}) {
        // Completed by hand instead of through Route, which would first write a file under the bad
        // name. Here the name exists on the channel alone.
        channel_->Complete(30, bad);
        const std::string record = DataRecord(2, 30);
        EXPECT_FALSE(s->DataPacketHandler(reinterpret_cast<const uint8_t*>(record.data())));
        EXPECT_TRUE(WaitLog(std::string("refused package name [") + bad + "]"));
    }
    // The loop reuses id 30 for four names, so four releases are expected after the three earlier
    // ones.
    EXPECT_EQ(channel_->Removed(), (std::vector<uint32_t>{10, 20, 21, 30, 30, 30, 30}));
}

// A longer package names its file with its first packet: the transfer is
// released only once its last packet has completed the file.
TEST_F(PackageRouting, AnAnnouncedPackageIsReleasedOnlyOnceComplete) {
    auto fm = std::make_shared<cmdtest::FakeFileTransfer>();
    fm->manager = true;
    SessionParts parts;
    parts.fileTransfer = fm;
    auto s = Make("dev-1", parts);
    // Names the file without completing it, and no file is written yet. A session that trusted the
    // name alone would try to read a missing or partial package.
    channel_->Announce(40, "listing");
    const std::string first = DataRecord(129, 40);
    s->DataPacketHandler(reinterpret_cast<const uint8_t*>(first.data()));
    EXPECT_TRUE(channel_->Removed().empty());
    EXPECT_TRUE(fm->replies.empty());  // nothing to read yet
    // The same id and format again, this time with the file on disk and the transfer complete. One
    // reply and one release must result from the two records together.
    Route(*s, 129, 40, "listing", PackageHeader(2, 0));
    EXPECT_EQ(channel_->Removed(), (std::vector<uint32_t>{40}));
    EXPECT_EQ(fm->replies, (std::vector<std::string>{"129:" + RuntimePath("listing")}));
}

TEST_F(PackageRouting, ClipboardPolicyDropsTheTextButReleasesTheItem) {
    auto s = Make();
    // The text is a 64-bit number in hex. Its digits 82 are the bits 1000 0010, and with ten hex
    // digits (40 bits) after them the set bits are 40 + 7 = 47 and 40 + 1 = 41. Both are needed
    // before the direction set by command 34 counts, as the rows in
    // PolicyChecksCombineAccountComputerAndStreamer show.
    GetClientData().lock()->SetTeamFeatureBits("0000820000000000");  // bits 41 and 47
    Dispatch38(*s, 34, 1);  // local to remote only
    ASSERT_TRUE(GetClipboard().lock());
    // Length 6 takes in the literal's closing zero, which clipboard packages count as part of
    // their text. The result is false because the text was dropped, yet the transfer must still be
    // released.
    EXPECT_FALSE(Route(*s, 2, 40, "cb", ClipboardPackage(std::string("hello", 6), 6)));
    EXPECT_TRUE(WaitLog("Drop cp data due to permission control"));
    EXPECT_EQ(channel_->Removed(), (std::vector<uint32_t>{40}));
}

// ---- Readers ----

TEST_F(PackageRouting, ClipboardTextGoesToTheOtherSessionsOnly) {
    auto board = GetClipboard().lock();
    ASSERT_TRUE(board);
    auto a = Make("dev-a");
    // With separate channels, a push to the computer the text came from would be visible on
    // channel_, while the wanted one lands on channelB.
    auto channelB = std::make_shared<FakeDataChannel>();
    auto b = Make("dev-b", WithChannel(channelB));
    a->SubscribeClipboard();
    b->SubscribeClipboard();
    EXPECT_TRUE(Route(*a, 2, 50, "cb", ClipboardPackage(std::string("hello\0", 6), 6)));
    // The push follows from the clipboard change, which is delivered by the event loop, so events
    // have to be processed before anything can be expected.
    ASSERT_TRUE(ProcessUntil([&] { return !channelB->Pushes().empty(); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "hello");
    EXPECT_TRUE(channel_->Pushes().empty());  // not sent back to A
    const auto push = channelB->Pushes().front();
    EXPECT_EQ(push.second, 3);
    const std::string file = testsupport::ReadFile(push.first);
    // 136 bytes come before the text, and the text keeps its closing zero: "hello" takes 6 bytes,
    // making 142 in all.
    ASSERT_EQ(file.size(), 136u + 6u);
    EXPECT_EQ(file.substr(136), std::string("hello\0", 6));
    // A package whose text length runs past the file is refused.
    EXPECT_FALSE(a->HandleClipboardInfo(RuntimePath(WritePackage("long", ClipboardPackage("hi", 99)))));
    EXPECT_TRUE(WaitLog("read cursor header error"));
    a.reset();
    b.reset();
}

TEST_F(PackageRouting, StreamerSettingsAreStoredAndTheWindowTold) {
    auto s = Make();
    // Two fields are sent and the rest left out. A JSON true is stored as 1, and a field that is
    // absent, such as lockInput, reads -1, so "not told" stays distinct from "off".
    EXPECT_TRUE(Route(*s, 2, 60, "ss", Json(246, R"({"BlankScreen": true, "Fps": 15})")));
    const StreamerSettings settings = s->GetStreamerSettings();
    EXPECT_EQ(settings.blankScreen, 1);
    EXPECT_EQ(settings.fps, 15);
    EXPECT_EQ(settings.lockInput, -1);
    EXPECT_TRUE(s->IsFeatureSupported(22));
    EXPECT_EQ(window_->Count("RenderWindow_UpdateStreamerSettings(live)"), 1u);

    // Text that does not parse must change nothing: the frame rate stays 15 from the first
    // package, and the window's count stays at 1 because it is not told again.
    EXPECT_FALSE(s->HandleStreamerSettings(RuntimePath(WritePackage("bad", Json(246, "{oops")))));
    EXPECT_TRUE(WaitLog("[HandleStreamerSettings] "));
    EXPECT_EQ(s->GetStreamerSettings().fps, 15);
    EXPECT_EQ(window_->Count("RenderWindow_UpdateStreamerSettings(live)"), 1u);
    // A size beyond the file is refused before anything is read.
    EXPECT_FALSE(s->HandleStreamerSettings(
        RuntimePath(WritePackage("short", PackageHeader(246, 1000) + "{}"))));
    EXPECT_TRUE(WaitLog("streamerData read error"));
}

// Covers the feature gate, the reading of the list and the notification in one run. The same file
// "ts" is read three times under changing team features, which works because a direct call to the
// handler leaves the file in place.
TEST_F(PackageRouting, TerminalSessionsNeedTheTeamFeatureAndReleaseTheLockBeforeTheWindow) {
    auto s = Make();
    // Numbers and flags arrive as strings here: "2" must be read as id 2 and "true" as a set flag.
    // The second entry repeats id 2, so it is dropped and the first name, "console", is kept.
    const std::string list =
        Json(249, R"({"sessions":[{"id":"2","name":"console","checked":"true","console":"false"},)"
                  R"({"id":"2","name":"dup"}]})");
    SetTeamFeatures(R"({"terminal_session": false})");
    EXPECT_FALSE(s->HandleTerminalSessionInfo(RuntimePath(WritePackage("ts", list))));
    EXPECT_TRUE(WaitLog("[HandleTerminalSessionInfo] [pc-dev-1(dev-1)] Not support TS feature."));

    SetTeamFeatures(R"({"terminal_session": true})");
    // The window reads the list back from inside its notification.
    std::vector<TerminalSessionRecord> seenByWindow;
    // The callback asks the session for its list while HandleTerminalSessionInfo is still running.
    // If the handler still held the lock guarding the list, this call could block for good.
    window_->onTerminalSessionUI = [&](std::weak_ptr<Session> weak) {
        if (auto locked = weak.lock())
            locked->GetTerminalSessionList(seenByWindow);
    };
    EXPECT_TRUE(s->HandleTerminalSessionInfo(RuntimePath("ts")));
    ASSERT_EQ(seenByWindow.size(), 1u);
    EXPECT_EQ(seenByWindow[0].id, 2);
    EXPECT_EQ(seenByWindow[0].name, "console");
    EXPECT_TRUE(seenByWindow[0].checked);
    EXPECT_TRUE(s->IsFeatureSupported(42));
    // The callback refers to a local of this test body, while window_ belongs to the fixture and
    // lives on into TearDown.
    window_->onTerminalSessionUI = nullptr;

    // Switched off again: the map stays as it was.
    SetTeamFeatures(R"({"terminal_session": false})");
    // Refused before the list is touched. An earlier accepted list is therefore not emptied when
    // the feature goes away, and the count below is still 1.
    EXPECT_FALSE(s->HandleTerminalSessionInfo(RuntimePath("ts")));
    std::vector<TerminalSessionRecord> kept;
    EXPECT_EQ(s->GetTerminalSessionList(kept), 1);
}

TEST_F(PackageRouting, PrintDocumentsGetFilesOfTheirOwn) {
    auto s = Make();
    // Builds a print package: the common header, a 20-byte print header with the document length
    // at offset 16, then the document. The announced length is a separate argument so that it can
    // disagree with the bytes that follow.
    auto print = [](const std::string& doc, uint32_t announced) {
        std::string header(20, '\0');
        std::memcpy(&header[12], LE32(1).data(), 4);
        std::memcpy(&header[16], LE32(announced).data(), 4);
        return PackageHeader(251, 20 + announced) + header + doc;
    };
    // A document of length zero is valid: it is accepted and gives an empty output file.
    EXPECT_TRUE(s->HandlePrintInfo(RuntimePath(WritePackage("p0", print("", 0)))));
    const std::string big(200000, 'P');  // copied in pieces
    EXPECT_TRUE(s->HandlePrintInfo(RuntimePath(WritePackage("p1", print(big, 200000)))));
    // Both dialogs are requested through the window and arrive with the event loop, so the paths
    // can be read only after both calls were recorded.
    ASSERT_TRUE(ProcessUntil([&] {
        size_t n = 0;
        // rfind with position 0 tests for a prefix, and the resulting bool adds 0 or 1 to the
        // count.
        for (const auto& c : window_->Names())
            n += c.rfind("OpenPrintDialog_slot(", 0) == 0;
        return n == 2;
    }));
    std::vector<std::string> outputs;
    for (const auto& c : window_->Names())
        if (c.rfind("OpenPrintDialog_slot(", 0) == 0)
            outputs.push_back(c.substr(21, c.size() - 22));
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_NE(outputs[0], outputs[1]);
    EXPECT_EQ(testsupport::ReadFile(outputs[0]), "");
    EXPECT_EQ(testsupport::ReadFile(outputs[1]), big);
    struct stat st {};
    ASSERT_EQ(stat(outputs[1].c_str(), &st), 0);
    // Printed documents may be private, so the copy is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The announced length is the largest 32-bit value, so the package size of 20 + 0xFFFFFFFF
    // wraps round to 19, less than the print header itself. Neither number may be believed over
    // what the file really holds.
    EXPECT_FALSE(s->HandlePrintInfo(RuntimePath(WritePackage("p2", print("abc", 0xFFFFFFFF)))));
    EXPECT_TRUE(WaitLog("Read data from print file failed"));
    // Ends both jobs, because the job ledger is shared by the whole process and the next case
    // begins by requiring that none is waiting.
    for (const std::string& path : outputs)
        printjobs::Jobs().Finish(path);
}

TEST_F(PackageRouting, PrintJobsBeyondTheOpenOnesAreRefusedUntilAViewerEnds) {
    auto s = Make();
    auto print = [](const std::string& doc) {
        std::string header(20, '\0');
        std::memcpy(&header[12], LE32(1).data(), 4);
        std::memcpy(&header[16], LE32(static_cast<uint32_t>(doc.size())).data(), 4);
        return PackageHeader(251, 20 + static_cast<uint32_t>(doc.size())) + header + doc;
    };
    // Collects the document paths from the recorded calls. The prefix "OpenPrintDialog_slot(" has
    // 21 characters and the closing bracket is one more, hence substr(21, size - 22). Recorded
    // calls are never taken back, so paths of finished jobs stay in the list.
    auto outputs = [&] {
        std::vector<std::string> paths;
        for (const auto& c : window_->Names())
            if (c.rfind("OpenPrintDialog_slot(", 0) == 0)
                paths.push_back(c.substr(21, c.size() - 22));
        return paths;
    };
    printjobs::Ledger& jobs = printjobs::Jobs();
    ASSERT_EQ(jobs.Waiting(), 0u);
    // Two more than may be open at once. With the limit of 4 that the log line names, 6 are sent,
    // 4 accepted and 2 refused.
    const size_t sent = printjobs::kMaxWaitingJobs + 2;
    size_t accepted = 0;
    for (size_t i = 0; i < sent; ++i) {
        const std::string name = "job" + std::to_string(i);
        accepted += s->HandlePrintInfo(RuntimePath(WritePackage(name, print("%PDF " + name))));
    }
    EXPECT_EQ(accepted, printjobs::kMaxWaitingJobs);
    EXPECT_TRUE(WaitLog("print job refused: 4 print jobs are still open"));
    EXPECT_EQ(jobs.Waiting(), printjobs::kMaxWaitingJobs);
    ASSERT_TRUE(ProcessUntil([&] { return outputs().size() == printjobs::kMaxWaitingJobs; }));

    // A viewer ends: its document and folder go, and the next job is taken.
    const std::string first = outputs().front();
    // Stands for the viewer's end. It frees one place, which the job named "again" then takes.
    jobs.Finish(first);
    struct stat st {};
    EXPECT_NE(stat(first.c_str(), &st), 0);
    // The folder that held the document has to go as well, not just the file in it.
    EXPECT_NE(stat(first.substr(0, first.rfind('/')).c_str(), &st), 0);
    EXPECT_TRUE(s->HandlePrintInfo(RuntimePath(WritePackage("again", print("%PDF again")))));
    // One more than the limit, since the list still contains the call for the job that was
    // finished.
    ASSERT_TRUE(ProcessUntil([&] { return outputs().size() == printjobs::kMaxWaitingJobs + 1; }));
    EXPECT_EQ(testsupport::ReadFile(outputs().back()), "%PDF again");

    // A document above the size limit is refused before it is copied (the
    // package is a sparse file of that size) and takes no place.
    for (const std::string& path : outputs())
        jobs.Finish(path);
    // The loop above also finished the very first document a second time. The count still reaches
    // exactly zero, so finishing a job twice does no harm.
    EXPECT_EQ(jobs.Waiting(), 0u);
    std::string header(20, '\0');
    // One byte above the limit: 268435456 + 1 = 268435457, the number the log line must show.
    const uint32_t huge = static_cast<uint32_t>(printjobs::kMaxDocumentBytes + 1);
    std::memcpy(&header[16], LE32(huge).data(), 4);
    const std::string big = RuntimePath(WritePackage("huge", PackageHeader(251, 20 + huge) + header));
    // Extends the file to the length its headers promise: 64 bytes of package header, 20 of print
    // header, then the document. The refusal must thus come from the size limit and not from a
    // file that is too short. Extending with truncate leaves a hole, so no such amount of data is
    // written.
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(84 + uint64_t{huge})), 0);
    EXPECT_FALSE(s->HandlePrintInfo(big));
    EXPECT_TRUE(WaitLog("print job refused: its document of 268435457 bytes is above"));
    EXPECT_EQ(jobs.Waiting(), 0u);
}

TEST_F(PackageRouting, CursorImagesAreCheckedBeforeTheyAreShown) {
    auto s = Make();
    // The body is x and y, 4 bytes each, and then the image, so an honest total is 8 + png.size().
    // The total is passed in by hand to let the cases below lie about it.
    auto cursor = [](int32_t x, int32_t y, const std::string& png, uint32_t total) {
        return PackageHeader(255, total) + LE32(static_cast<uint32_t>(x)) +
               LE32(static_cast<uint32_t>(y)) + png;
    };
    const std::string png = Png(16, 16);
    EXPECT_TRUE(Route(*s, 2, 70, "cur", cursor(3, 5, png, 8 + static_cast<uint32_t>(png.size()))));
    // Decoded on the pool: the window gets it a moment later.
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return window_->Count("RenderWindow_ShowCustomCursor(live,3,5,16)") == 1u; }));
    EXPECT_EQ(channel_->Removed(), (std::vector<uint32_t>{70}));

    // A total of 8 is just the two coordinates. The sizes are consistent, so reading succeeds and
    // it is the empty image that fails.
    EXPECT_FALSE(s->HandleCursorInfo(RuntimePath(WritePackage("c8", cursor(0, 0, "", 8)))));
    EXPECT_TRUE(WaitLog("cursorImage loadFromData fail"));
    // 4 bytes cannot hold both coordinates, so this must fail before the image length, total minus
    // 8, is worked out: in unsigned arithmetic 4 - 8 would be a huge number.
    EXPECT_FALSE(s->HandleCursorInfo(RuntimePath(WritePackage("c4", cursor(0, 0, "", 4)))));
    EXPECT_FALSE(
        s->HandleCursorInfo(RuntimePath(WritePackage("cbig", cursor(0, 0, png, 0xFFFFFFFF)))));
    EXPECT_TRUE(WaitLog("curSorData read error"));
    // None of the three bad packages reached the window; the single call is the one from the good
    // cursor.
    EXPECT_EQ(window_->Count("RenderWindow_ShowCustomCursor(live,3,5,16)"), 1u);
}

// Cursors faster than they can be decoded: the data thread only reads them,
// and whatever was skipped, the newest is the one shown last.
TEST_F(PackageRouting, ABurstOfCursorsEndsShowingTheNewest) {
    auto s = Make();
    const std::string png = Png(64, 64);
    for (uint32_t i = 0; i < 200; ++i) {
        // The x coordinate carries the index, so the window's record tells which cursor of the
        // burst was shown. The last one has x = 199.
        const std::string package = PackageHeader(255, 8 + static_cast<uint32_t>(png.size())) +
                                    LE32(i) + LE32(7) + png;
        // Each package has its own id and file name, so a later one does not overwrite a file that
        // belongs to an earlier one. Routing succeeds for all 200, whether or not the image is
        // ever shown.
        EXPECT_TRUE(Route(*s, 2, 1000 + i, "burst" + std::to_string(i), package));
    }
    const std::string newest = "RenderWindow_ShowCustomCursor(live,199,7,64)";
    EXPECT_TRUE(testsupport::WaitFor([&] { return window_->Count(newest) == 1u; }));
    // The record keeps the order of the calls. Seeing the newest once is not enough: no older
    // cursor, finished late, may follow it.
    std::string last;
    for (const auto& name : window_->Names())
        if (name.rfind("RenderWindow_ShowCustomCursor", 0) == 0)
            last = name;
    EXPECT_EQ(last, newest);
}

// A PNG of a few dozen bytes whose header declares the given size.
std::string DeclaredPng(uint32_t w, uint32_t h) {
    // The CRC-32 that PNG uses, computed bit by bit. 0u - (c & 1u) is all ones when the low bit is
    // set and zero otherwise, so the polynomial is applied without a branch.
    const auto crc = [](const std::string& bytes) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    // PNG stores its numbers with the highest byte first, the opposite of the LE32 fields in the
    // packages around it.
    const auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    // The length counts the data alone, while the checksum covers type and data. With valid
    // checksums, a refusal cannot be put down to a damaged chunk.
    const auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc(type + data));
    };
    // The explicit length 5 is needed because the literal contains zero bytes, at which a plain
    // conversion to a string would stop. With two 4-byte sizes the chunk data comes to 13 bytes.
    const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
    const std::string idat("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
    // 8 bytes of signature, 25 of IHDR, 20 of IDAT and 12 of IEND make 65 bytes, whatever width
    // and height are declared.
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) +
           chunk("IEND", "");
}

// A peak never falls, so the difference of two readings shows memory that was held in between even
// if it was freed again. The signed type keeps that subtraction plain.
long PeakResidentKiB() { return static_cast<long>(testsupport::SampleProcess().peakResidentKiB); }

// Sends packages that are too large in different ways and checks three things together: the right
// ones are refused, each transfer is released, and the process never grows towards the declared
// sizes.
TEST_F(PackageRouting, OversizedPackagesAreCutOrRefusedWithoutBeingHeld) {
    auto s = Make();
    // Taken before the first package, as the base for the comparison at the end.
    const long peak = PeakResidentKiB();
    // A cursor of 20000 x 20000 pixels declared in 70 bytes: refused before
    // it is decoded; an honest one is still shown.
    auto cursor = [](const std::string& png) {
        return PackageHeader(255, 8 + static_cast<uint32_t>(png.size())) + LE32(1) + LE32(2) + png;
    };
    // Besides the huge square, 1025 appears once as width and once as height, so a check of one
    // side alone would fail. The last pair has few pixels per column but a width at the top of the
    // signed 32-bit range.
    for (const auto& [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{
             {20000, 20000}, {1025, 16}, {16, 1025}, {0x7FFFFFFF, 1}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        EXPECT_FALSE(Route(*s, 2, 80, "huge", cursor(DeclaredPng(w, h))));
        // Checked after each refusal: no cursor of any size may have been shown so far.
        for (const auto& name : window_->Names())
            EXPECT_EQ(name.rfind("RenderWindow_ShowCustomCursor", 0), std::string::npos);
    }
    EXPECT_TRUE(WaitLog("cursorImage loadFromData fail: 20000x20000"));
    EXPECT_TRUE(Route(*s, 2, 81, "honest", cursor(Png(32, 32))));
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return window_->Count("RenderWindow_ShowCustomCursor(live,1,2,32)") == 1u; }));

    // Settings above what a settings text needs are refused unread.
    const std::string big = "{\"Fps\": 15, \"pad\": \"" + std::string(2 << 20, 'x') + "\"}";
    // The text is valid JSON and its header gives the true size, so the 2 MiB of padding is the
    // sole ground for refusal. The window's count below stays 0, which shows that the frame rate
    // in it was not applied.
    EXPECT_FALSE(Route(*s, 2, 82, "big-settings", Json(246, big)));
    EXPECT_TRUE(WaitLog("streamerData read error"));
    EXPECT_EQ(window_->Count("RenderWindow_UpdateStreamerSettings(live)"), 0u);

    // A clipboard text longer than a package keeps is cut at 2 MiB, back to
    // the start of the character the cut would split.
    auto board = GetClipboard().lock();
    ASSERT_TRUE(board);
    s->SubscribeClipboard();
    std::string euros;
    for (int i = 0; i < 1200000; ++i)
        euros += "\xE2\x82\xAC";
    // The closing zero belongs to the counted text: 1200000 characters of 3 bytes and the zero
    // make 3600001 bytes, well above the 2097152 of the cut.
    euros.push_back('\0');
    EXPECT_TRUE(Route(*s, 2, 83, "big-clipboard",
                      ClipboardPackage(euros, static_cast<uint32_t>(euros.size()))));
    // 2 MiB is 699050 characters of three bytes and two bytes of a
    // character the cut would split.
    ASSERT_TRUE(
        ProcessUntil([&] { return QGuiApplication::clipboard()->text().size() == 699050; }))
        << QGuiApplication::clipboard()->text().size();
    // Counting the euro signs as well as the length rules out a replacement character at the end,
    // which a cut in the middle of a character would leave.
    EXPECT_EQ(QGuiApplication::clipboard()->text().count(QChar(0x20AC)), 699050);
    s->UnsubscribeClipboard();
    // Refused and accepted packages alike are released, once each and in order of arrival. The
    // four oversized cursors share id 80.
    EXPECT_EQ(channel_->Removed(), (std::vector<uint32_t>{80, 80, 80, 80, 81, 82, 83}));
    // Nothing near the size the cursors declared was ever held.
    if (testsupport::ResidentIsTheCodesOwn()) {
        // The readings are in KiB, so the bound is 256 MiB. Decoding 20000 x 20000 pixels at 4
        // bytes each would take 1.6 billion bytes, far beyond it.
        EXPECT_LT(PeakResidentKiB() - peak, 256 * 1024);
    }
}

TEST_F(PackageRouting, MonitorLayoutReportsTheActiveDisplayOnce) {
    auto s = Make();
    s->SetFeature(25, true);
    // The first id is 0xFFFFFFFE, too large for a signed 32-bit number, and its display must still
    // be listed. The main display and the active one differ here, so reporting the main one by
    // mistake would be noticed.
    const std::string layout = Json(
        248, R"({"displays":[{"id":4294967294,"main":true},{"id":7,"name":"B","active":true}]})");
    EXPECT_TRUE(Route(*s, 2, 80, "mon", layout));
    EXPECT_EQ(window_->Count("RenderWindow_UpdateActiveDispID(live,7)"), 1u);
    EXPECT_EQ(window_->Count("RenderWindow_UpdateMultiMonitorUI(live)"), 1u);
    std::vector<ST_MONITOR_INFO> list;
    EXPECT_EQ(s->GetMonitorList(list), 2u);
    EXPECT_EQ(s->GetActiveDisplayID(), 7);
    EXPECT_TRUE(Route(*s, 2, 81, "mon2", layout));
    EXPECT_EQ(window_->Count("RenderWindow_UpdateActiveDispID(live,7)"), 1u);  // not again
    // The two notifications follow different rules: the display list is refreshed for each layout
    // received, the active display only when its id changes.
    EXPECT_EQ(window_->Count("RenderWindow_UpdateMultiMonitorUI(live)"), 2u);

    // 1000 is simply more than the two bytes that follow the header. 0xFFFFFFFF also catches size
    // arithmetic that wraps: adding a 64-byte header to it in 32 bits gives 63, which would look
    // as if it fitted.
    for (uint32_t total : {0xFFFFFFFFu, 1000u}) {
        SCOPED_TRACE(total);
        EXPECT_FALSE(
            s->HandleMultiMonitorInfo(RuntimePath(WritePackage("bad", PackageHeader(248, total) + "{}"))));
        EXPECT_TRUE(WaitLog("monitorData read error"));
    }
    EXPECT_EQ(s->GetMonitorList(list), 2u);  // the layout is kept
}

// ---- Packages written ----

TEST_F(PackageRouting, ChatPackagesAreWrittenWholeOrCutToWholeCharacters) {
    auto a = Make("dev-a");
    auto channelB = std::make_shared<FakeDataChannel>();
    auto b = Make("dev-b", WithChannel(channelB));
    a->SendChatMessage("0123456789");
    ASSERT_EQ(channel_->Pushes().size(), 1u);
    // A copy, since the path is needed after more pushes are recorded and even after the session
    // has ended.
    const auto [path, format] = channel_->Pushes()[0];
    EXPECT_EQ(format, 3);
    const std::string file = testsupport::ReadFile(path);
    ASSERT_EQ(file.size(), 74u);
    // In a chat package the size at offset 16 counts the whole file: 64 bytes of header and 10 of
    // text. The clipboard package differs, its size leaves the 64 bytes out. Chat text also has no
    // closing zero.
    EXPECT_EQ(sessionpkg::GetLE32(reinterpret_cast<const uint8_t*>(file.data()) + 16), 74u);
    EXPECT_EQ(sessionpkg::GetLE32(reinterpret_cast<const uint8_t*>(file.data()) + 8), 250u);
    EXPECT_EQ(file.substr(64), "0123456789");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // 3 MiB, with a two-byte character across the 2 MiB cut.
    std::string big(3u << 20, 'x');
    // The first byte of the character is the last one that would fit and its second byte falls
    // just past the cut. Keeping whole characters therefore means giving up one byte more.
    big.replace(sessionpkg::kMaxPackageText - 1, 2, "\xC3\xA9");
    // Two sessions at once: each pushes its own file and text.
    std::thread other([&] { b->SendChatMessage("from b"); });
    a->SendChatMessage(big);
    // Joined before the pushes are read, so b has sent its message by the time channelB is looked
    // at.
    other.join();
    ASSERT_EQ(channel_->Pushes().size(), 2u);
    ASSERT_EQ(channelB->Pushes().size(), 1u);
    EXPECT_NE(channel_->Pushes()[1].first, path);  // a new file every time
    const std::string cut = testsupport::ReadFile(channel_->Pushes()[1].first);
    // Of the 2097152 bytes allowed, 2097151 remain, because the half character at the end is
    // dropped.
    EXPECT_EQ(cut.size(), 64 + sessionpkg::kMaxPackageText - 1);
    EXPECT_EQ(sessionpkg::GetLE32(reinterpret_cast<const uint8_t*>(cut.data()) + 16),
              cut.size());
    EXPECT_EQ(testsupport::ReadFile(channelB->Pushes()[0].first).substr(64), "from b");

    // The session's chat files go with it.
    const std::string folder = path.substr(0, path.rfind('/'));
    a.reset();
    // Dropping the reference is followed by shutting the reaper down, so the session's end is
    // complete before the folder is looked for. The shutdown runs off the GUI thread.
    testsupport::OffGui([] { SessionReaper::Shutdown(); });
    struct stat gone {};
    EXPECT_NE(stat(folder.c_str(), &gone), 0);
}

TEST_F(PackageRouting, ClipboardPackagesFollowTheTextRuleAndStayPrivate) {
    // An instance of its own, apart from the one GetClipboard() returns, because only the file
    // writing is under test.
    Clipboard board;
    struct Row {
        const char* what;
        std::string text;
        uint32_t dataLength;
    };
    // The text is 2097153 bytes long with a two-byte character over the cut. 2097151 bytes
    // survive, and the closing zero brings the stored length to 2097152, one less than for the
    // text of exactly 2 MiB.
    std::string split(sessionpkg::kMaxPackageText + 1, 'a');
    split.replace(sessionpkg::kMaxPackageText - 1, 2, "\xC3\xA9");
    const Row rows[] = {
        {"no text (an image)", "", 1},
        {"exactly 2 MiB", std::string(sessionpkg::kMaxPackageText, 'a'),
         static_cast<uint32_t>(sessionpkg::kMaxPackageText + 1)},
        {"2 MiB + 1 with a split character", split,
         static_cast<uint32_t>(sessionpkg::kMaxPackageText)},
    };
    std::string previous;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = board.SaveToFile(row.text);
        ASSERT_FALSE(path.empty());
        const std::string file = testsupport::ReadFile(path);
        const auto* p = reinterpret_cast<const uint8_t*>(file.data());
        EXPECT_EQ(sessionpkg::GetLE32(p + 132), row.dataLength);
        // The size at offset 16 is 72 + the data length, since it leaves out the 64-byte package
        // header. The file is 136 + the data length. An empty text still stores its closing zero,
        // so its length is 1 and its file has 137 bytes.
        EXPECT_EQ(sessionpkg::GetLE32(p + 16), 72 + row.dataLength);
        EXPECT_EQ(file.size(), 136 + row.dataLength);
        EXPECT_EQ(file.back(), '\0');
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string folder = path.substr(0, path.rfind('/'));
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        // The folder needs the owner's search right, hence 0700 for it and 0600 for the file. The
        // shared folder above it must be just as closed.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(stat((runtime_->path() + "/corvantis-teamline").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        if (!previous.empty()) {
            EXPECT_NE(stat(previous.c_str(), &st), 0);  // the older one is gone
        previous = path;
        }
    }
}

// Every process of the user shares the private package folder; each keeps
// its files in a folder of its own there and, ending, removes only that one,
// so an auto_test run or a second start never takes the running program's
// received files away.
TEST_F(PackageRouting, EachProcessRemovesOnlyItsOwnPackageFolder) {
    const std::string shared = runtime_->path() + "/corvantis-teamline";
    const std::string own = packagefiles::Root();
    ASSERT_FALSE(own.empty());
    // The slash is part of the prefix, so the folder must lie inside the shared one; neither the
    // shared folder itself nor a neighbour with a longer name would pass.
    EXPECT_EQ(own.rfind(shared + "/", 0), 0u) << own;
    struct stat st {};
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(packagefiles::Root(), own);  // made once

    // What another process of the same user keeps there.
    const std::string other = shared + "/run-other";
    // A plain folder plays the other process. Its name is not one this process obtained from
    // Root(), so removing it would mean that the removal reaches beyond the process's own folder.
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    testsupport::WriteFile(other + "/FM46000001.pkg", "listing");

    packagefiles::RemoveOwnFolder();
    EXPECT_NE(stat(own.c_str(), &st), 0);
    EXPECT_EQ(testsupport::ReadFile(other + "/FM46000001.pkg"), "listing");
    // A folder that went is made again on the next use.
    const std::string again = packagefiles::Root();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(stat(again.c_str(), &st), 0);
}

TEST_F(PackageRouting, ClipboardRegistryKeepsTheNewestRegistrationPerComputer) {
    Clipboard board;
    int oldCalls = 0, newCalls = 0, otherCalls = 0;
    // Each registration returns a token, and a second one under the same computer name replaces
    // the first. The token lets a late Unsubscribe from the replaced holder be recognised and
    // ignored.
    const uint64_t oldToken = board.Subscribe("pc", [&](const std::string&) { ++oldCalls; });
    const uint64_t newToken = board.Subscribe("pc", [&](const std::string&) { ++newCalls; });
    board.Subscribe("other", [&](const std::string&) { ++otherCalls; });
    board.Unsubscribe("pc", oldToken);  // the older registration removes nothing
    // A name that was never registered must be accepted quietly and leave the other entries alone.
    board.Unsubscribe("never", 0);
    // The slot is called directly, so the case does not depend on when the X server reports a
    // change.
    board.HandleDataChanged_slot();
    EXPECT_EQ(oldCalls, 0);
    EXPECT_EQ(newCalls, 1);
    EXPECT_EQ(otherCalls, 1);
    board.Unsubscribe("pc", newToken);
    board.HandleDataChanged_slot();
    EXPECT_EQ(newCalls, 1);
    EXPECT_EQ(otherCalls, 2);

    // Text from "pc"'s remote side: skipped for every report of that text
    // (the X server may report one change twice), reached on the next one.
    int pcCalls = 0;
    board.Subscribe("pc", [&](const std::string&) { ++pcCalls; });
    // The second argument names the origin of the text. It is remembered for as long as reports
    // show that text, which is why both calls below skip "pc".
    board.SetText("remote text", "pc");
    board.HandleDataChanged_slot();
    board.HandleDataChanged_slot();
    EXPECT_EQ(pcCalls, 0);
    QGuiApplication::clipboard()->setText(QStringLiteral("local text"));
    board.HandleDataChanged_slot();
    // At least once, not exactly once, because the clipboard's own change signal may report the
    // new text in addition to the direct call.
    EXPECT_GE(pcCalls, 1);

    // Nobody but the origin subscribed: nothing is written.
    Clipboard lonely;
    int onlyCalls = 0;
    lonely.Subscribe("only", [&](const std::string&) { ++onlyCalls; });
    lonely.SetText("from only", "only");
    // Reported at once: other test programs share this X server's clipboard.
    EXPECT_FALSE(ClipboardChangeWritesAPackage(lonely));
    EXPECT_EQ(onlyCalls, 0);
}

// ---- Policy checks ----

TEST_F(PackageRouting, PolicyChecksCombineAccountComputerAndStreamer) {
    auto data = GetClientData().lock();
    ASSERT_TRUE(data);
    struct FpsRow {
        const char* features;
        uint32_t setting;
        int allowed;
    };
    // The team feature sets a ceiling and the computer's setting applies below it: with conn_fps 2
    // the ceiling is 30, so 60 becomes 30 while 24 stays 24.
    const FpsRow fpsRows[] = {{R"({"conn_fps":3})", 60, 60},
                              {R"({"conn_fps":2})", 60, 30},
                              {R"({"conn_fps":2})", 24, 24}};
    for (const FpsRow& row : fpsRows) {
        SCOPED_TRACE(row.features);
        SetTeamFeatures(row.features);
        auto s = Make();
        s->serverInfo.view.fps = row.setting;
        EXPECT_EQ(s->GetAllowedFrameRate(), row.allowed);
    }

    SetTeamFeatures(R"({"video_profile":3})");
    auto s = Make();
    // The same team feature gives a different answer once the computer's os value changes, so the
    // check combines both and neither is enough alone.
    s->connectionInfo.server.os = 1;
    EXPECT_FALSE(s->IsVideoQualityOptionAllowed(false));
    EXPECT_FALSE(s->IsVideoQualityOptionAllowed(true));
    s->connectionInfo.server.os = 2;
    EXPECT_TRUE(s->IsVideoQualityOptionAllowed(true));
    EXPECT_FALSE(s->IsYUV444Allowed());  // the streamer did not announce it
    s->SetFeature(60, true);
    EXPECT_TRUE(s->IsYUV444Allowed());
    // The streamer's feature 60 is still set, but the team no longer permits it. The same session
    // object sees the change, so the answer is worked out at the time of the call and not stored
    // when the session is made.
    SetTeamFeatures(R"({"video_profile":1})");
    EXPECT_FALSE(s->IsYUV444Allowed());

    data->SetTeamFeatureBits("0000000000800000");  // bit 23
    EXPECT_TRUE(s->IsDeviceRedirectionAllowed());
    // The team bit is still there; the computer's kind alone turns the answer round.
    s->connectionInfo.server.kind = 3;
    EXPECT_FALSE(s->IsDeviceRedirectionAllowed());

    struct ClipRow {
        const char* bits;
        uint32_t mask;
        int32_t status;
        bool toRemote, toLocal;
    };
    // Restriction needs bits 41 and 47 together; the last two rows lack one of them and allow both
    // directions despite mask 1. With both bits set, mask 0 blocks nothing, 1 leaves local to
    // remote, and 3 blocks both ways.
    const ClipRow clipRows[] = {
        {"0000820000000000", 1, -1, true, false},
        {"0000820000000000", 0, -1, true, true},
        {"0000820000000000", 3, 0, false, false},
        {"0000800000000000", 1, 0, true, true},  // bit 41 clear
        {"0000020000000000", 1, 0, true, true},  // 41 without 47
    };
    for (const ClipRow& row : clipRows) {
        SCOPED_TRACE(testing::Message() << row.bits << " mask " << row.mask);
        data->SetTeamFeatureBits(row.bits);
        auto c = Make();
        Dispatch38(*c, 34, row.mask);
        // Command values travel as unsigned numbers, so a status of -1 is sent as 0xFFFFFFFF.
        Dispatch38(*c, 35, static_cast<uint32_t>(row.status));
        EXPECT_EQ(c->IsClipboardDirectionAllowed(1), row.toRemote);
        EXPECT_EQ(c->IsClipboardDirectionAllowed(2), row.toLocal);
    }
}

// The same command is sent twice. Each arrival is logged, but the line about a changed direction
// may appear once, since the second command brings the value already held.
TEST_F(PackageRouting, ClipboardSyncCommandLogsOnlyChanges) {
    auto s = Make();
    Dispatch38(*s, 34, 2);
    EXPECT_TRUE(WaitLog("Command CMD_DESKTOP_TYPE_CLIPBOARD_SYNC_CONTROL : 2 - 0"));
    EXPECT_TRUE(WaitLog("directionCP change from [0] to [2]"));
    Dispatch38(*s, 34, 2);
    const std::string log = Log();
    size_t commands = 0, changes = 0;
    // Stepping one past the start of each match keeps find from returning the same line for ever.
    for (size_t at = 0; (at = log.find("SYNC_CONTROL : 2 - 0", at)) != std::string::npos; ++at)
        ++commands;
    for (size_t at = 0; (at = log.find("directionCP change", at)) != std::string::npos; ++at)
        ++changes;
    EXPECT_EQ(commands, 2u);
    EXPECT_EQ(changes, 1u);
}

// A change made by another program reaches the subscribed session as a
// package it pushes.
TEST_F(PackageRouting, XclipChangeProducesAPackageAndItsPush) {
    if (QGuiApplication::platformName() != QLatin1String("xcb") || access("/usr/bin/xclip", X_OK) != 0)
        GTEST_SKIP() << "needs an X server and xclip";
    auto board = GetClipboard().lock();
    ASSERT_TRUE(board);
    auto s = Make();
    s->SubscribeClipboard();
    const std::string text = runtime_->path() + "/xclip-input.txt";
    testsupport::WriteFile(text, "from xclip");
    // Blocks until xclip returns. It leaves a background process behind that owns the selection
    // and serves its contents, and that process has to be ended later on.
    ASSERT_EQ(QProcess::execute("/usr/bin/xclip",
                                {"-selection", "clipboard", "-i", QString::fromStdString(text)}),
              0);
    ASSERT_TRUE(ProcessUntil([&] { return !channel_->Pushes().empty(); }, testsupport::kWaitLimitMs));
    const std::string file = testsupport::ReadFile(channel_->Pushes().back().first);
    // xclip delivered 10 bytes without a closing zero; the package adds it, giving 11.
    EXPECT_EQ(file.substr(136), std::string("from xclip\0", 11));
    // Taking the clipboard back ends xclip's server.
    QGuiApplication::clipboard()->setText(QStringLiteral("done"));
    // The condition is never met, so this simply runs the event loop for 200 ms and lets the
    // change of owner take effect before the case ends.
    ProcessUntil([] { return false; }, 200);
}

// Text from one session is not sent back to it, but a later copy of the same
// text in another program is the user's own: it reaches that session too.
TEST_F(PackageRouting, ALaterLocalCopyOfASessionsTextReachesThatSession) {
    if (QGuiApplication::platformName() != QLatin1String("xcb") || access("/usr/bin/xclip", X_OK) != 0)
        GTEST_SKIP() << "needs an X server and xclip";
    auto board = GetClipboard().lock();
    ASSERT_TRUE(board);
    auto a = Make("dev-a");
    auto channelB = std::make_shared<FakeDataChannel>();
    auto b = Make("dev-b", WithChannel(channelB));
    a->SubscribeClipboard();
    b->SubscribeClipboard();
    // The text arrives from a's remote side, so at first b alone may receive it. This sets up the
    // state in which "shared" is remembered as a's own text.
    EXPECT_TRUE(Route(*a, 2, 60, "cb", ClipboardPackage(std::string("shared\0", 7), 7)));
    ASSERT_TRUE(ProcessUntil([&] { return channelB->Pushes().size() == 1; }));
    EXPECT_TRUE(channel_->Pushes().empty());

    const std::string input = runtime_->path() + "/xclip-same.txt";
    testsupport::WriteFile(input, "shared");
    ASSERT_EQ(QProcess::execute("/usr/bin/xclip",
                                {"-selection", "clipboard", "-i", QString::fromStdString(input)}),
              0);
    // The text is the same, but another program now owns the clipboard. Comparing contents alone
    // would skip a here; the change of owner is what makes the push due.
    ASSERT_TRUE(ProcessUntil([&] { return !channel_->Pushes().empty(); }, testsupport::kWaitLimitMs));
    EXPECT_EQ(testsupport::ReadFile(channel_->Pushes().back().first).substr(136),
              std::string("shared\0", 7));
    // b is not the origin of either copy, so it receives both, the second one with the same text
    // as the first.
    EXPECT_TRUE(ProcessUntil([&] { return channelB->Pushes().size() == 2; }));
    // Taking the clipboard back ends xclip's server.
    QGuiApplication::clipboard()->setText(QStringLiteral("done"));
    ProcessUntil([] { return false; }, 200);
    a.reset();
    b.reset();
}
