// File-transfer window downloads and uploads through the task manager
// against ftc_peer: content, times, listener sequences, requests, faults.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <filesystem>
#include <thread>

#include "FtcTaskTestSupport.h"
#include "GuiHeartbeat.h"
#include "ftc/FTCDownloadTaskCore.h"
#include "ftc/FTCSessionMgr.h"
#include "ServeEvents.h"

using namespace ftctasktest;
using nlohmann::json;

namespace {

// 2021-01-01 00:00:00 and 2022-02-02 02:02:02 UTC as 100-ns intervals since 1601.
const std::string kModify = "132539328000000000";
const std::string kAccess = "132882697220000000";
constexpr time_t kModifySec = 1609459200;
constexpr time_t kAccessSec = 1643796122;

std::vector<std::string> ExpectedDownload(size_t size) {
    const int n = static_cast<int>((size + kBlock - 1) / kBlock);
    std::vector<std::string> calls = {"p:" + std::to_string(size) + "," + std::to_string(kBlock) +
                                          "," + std::to_string(n),
                                      "s:0,0"};
    for (int i = 1; i <= n; ++i)
        calls.push_back("s:1," + std::to_string(i));
    calls.push_back("s:2,0");
    return calls;
}

std::vector<std::string> ExpectedUpload(size_t size) {
    const int n = static_cast<int>((size + kBlock - 1) / kBlock);
    std::vector<std::string> calls = {"p:" + std::to_string(size) + "," +
                                          std::to_string(size ? kBlock : 0) + "," +
                                          std::to_string(n),
                                      "s:0,0"};
    for (int i = 1; i <= n; ++i)
        calls.push_back("s:1," + std::to_string(i));
    calls.push_back("s:2,0");
    return calls;
}

struct Stat {
    bool exists = false;
    bool regular = false;
    time_t atime = 0, mtime = 0;
};
Stat StatOf(const std::string& path) {
    struct stat st {};
    Stat s;
    if (::lstat(path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.regular = S_ISREG(st.st_mode);
    s.atime = st.st_atim.tv_sec;
    s.mtime = st.st_mtim.tv_sec;
    return s;
}

// Files in a folder other than the given names (a temporary file left over).
std::vector<std::string> Others(const std::string& folder, std::vector<std::string> keep) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end())
            out.push_back(name);
    }
    return out;
}

}  // namespace

// Sizes around the block boundary both ways, with and without block 0 in
// the file request: identical content, the served times, the listener's
// whole sequence and "closeFile" after the finish report (download) or
// before it (upload).
TEST(FtcWindowTransfer, SizesBothWaysKeepContentTimesAndReportOrder) {
    const std::vector<size_t> sizes = {0, 1, kBlock, kBlock + 1, 23 * 1024 * 1024};
    for (bool firstBlock : {false, true}) {
        Engine e(firstBlock, {{"compressedOption", "0"}});
        for (size_t size : sizes) {
            SCOPED_TRACE("size " + std::to_string(size) + (firstBlock ? " first-block" : ""));
            const std::string name = "f" + std::to_string(size) + ".bin";
            const std::string bytes = RandomBytes(size, static_cast<uint32_t>(size + 7));
            WriteFile(e.root + "/" + name, bytes);

            e.Fault({{"request", "downloadFile"}, {"kind", "set"}, {"key", "modifyDate"},
                     {"value", kModify}});
            e.Fault({{"request", "downloadFile"}, {"kind", "set"}, {"key", "accessDate"},
                     {"value", kAccess}});
            ftctest::LogCapture log;
            StatusRecorder& down = e.Recorder();
            const std::string id = e.mgr->CreateTransferTask(false, name, "/", e.dest + "/", &down);
            ASSERT_TRUE(down.WaitFor("s:2,0"));
            ASSERT_TRUE(e.WaitSent("closeFile", id));
            EXPECT_EQ(down.Calls(), ExpectedDownload(size));
            const std::string got = e.dest + "/" + name;
            // Before reading it: a read may move the access time.
            EXPECT_EQ(StatOf(got).mtime, kModifySec);
            EXPECT_EQ(StatOf(got).atime, kAccessSec);
            EXPECT_EQ(Sha256Hex(ReadFile(got)), Sha256Hex(bytes));
            // The task thread sums its blocks up once it has finished, and
            // only then: a stop after it has nothing left to cancel.
            EXPECT_TRUE(log.WaitFor("File name:[" + name + "]"));
            EXPECT_TRUE(e.mgr->StopTask(id));
            EXPECT_FALSE(std::filesystem::exists(e.dest + "/" + id));  // no temporary file left
            EXPECT_EQ(e.Sent("cancelFile", id), 0);

            StatusRecorder& up = e.Recorder();
            const std::string upID = e.mgr->CreateTransferTask(true, name, e.root + "/", "D:\\in\\", &up);
            ASSERT_TRUE(up.WaitFor("s:2,0"));
            EXPECT_EQ(up.Calls(), ExpectedUpload(size));
            EXPECT_EQ(e.Sent("closeFile", upID), 1);
            EXPECT_EQ(Sha256Hex(ReadFile(e.sink + "/" + name)), Sha256Hex(bytes));
            EXPECT_TRUE(e.mgr->StopTask(upID));
            EXPECT_EQ(e.Sent("closeFile", upID), 1);
            EXPECT_EQ(e.Sent("cancelFile", upID), 0);
        }
        // The requests as sent, for the last (multi-block) file.
        const auto df = e.Requests("downloadFile").back();
        EXPECT_EQ(df["fullPath"], "/f" + std::to_string(sizes.back()) + ".bin");
        EXPECT_EQ(df["compressedOption"], "1");
        EXPECT_EQ(df.contains("blockID"), firstBlock);
        const auto uf = e.Requests("uploadFile").back();
        EXPECT_EQ(uf["fullPath"], "D:\\in\\f" + std::to_string(sizes.back()) + ".bin");
        EXPECT_EQ(uf["attribute"], "0");
        EXPECT_EQ(uf["blockSize"], std::to_string(kBlock));
        ASSERT_EQ(uf["blocks"].size(), 5u);
        EXPECT_EQ(uf["blocks"][4], (json{{"id", "4"}, {"md5", ""}}));
        EXPECT_EQ(uf.contains("md5"), firstBlock);
        EXPECT_EQ(uf.contains("blockID"), firstBlock);
        for (const auto& ub : e.Requests("uploadBlock")) {
            const std::string md5 = ub.value("md5", std::string());
            EXPECT_EQ(md5.size(), 32u);
            EXPECT_EQ(md5.find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_FALSE(ub.contains("compressedType"));
        }
        // With block 0 in the request it is never sent again on its own.
        bool block0Again = false;
        for (const auto& ub : e.Requests("uploadBlock"))
            block0Again |= ub["blockID"] == "0";
        EXPECT_EQ(block0Again, !firstBlock);
    }
}

TEST(FtcWindowTransfer, EmptyFileUploadAnnouncesNoBlocks) {
    Engine e;
    WriteFile(e.root + "/.hidden", "");
    StatusRecorder& up = e.Recorder();
    const std::string id = e.mgr->CreateTransferTask(true, ".hidden", e.root + "/", "/r/", &up);
    ASSERT_TRUE(up.WaitFor("s:2,0"));
    EXPECT_EQ(up.Calls(), (std::vector<std::string>{"p:0,0,0", "s:0,0", "s:2,0"}));
    const auto uf = e.Requests("uploadFile").at(0);
    EXPECT_EQ(uf["attribute"], "2");
    EXPECT_EQ(uf["blockSize"], "0");
    EXPECT_FALSE(uf.contains("blocks"));
    EXPECT_TRUE(e.Requests("uploadBlock").empty());
    EXPECT_EQ(e.Sent("closeFile", id), 1);
}

// Zlib both ways when offered; incompressible blocks travel raw and the
// upload gives compression up after the eleventh net failure.
TEST(FtcWindowTransfer, CompressionWhenOfferedAndFallbackOnRandomData) {
    Engine e(false, {{"compressedOption", "3"}});
    std::string text;
    while (text.size() < 12u * 1024 * 1024)
        text += "line " + std::to_string(text.size()) + " of a compressible file\n";
    WriteFile(e.root + "/t.txt", text);
    StatusRecorder& down = e.Recorder();
    const std::string id = e.mgr->CreateTransferTask(false, "t.txt", "/", e.dest + "/", &down);
    ASSERT_TRUE(down.WaitFor("s:2,0"));
    EXPECT_EQ(ReadFile(e.dest + "/t.txt"), text);

    StatusRecorder& up = e.Recorder();
    const std::string upID = e.mgr->CreateTransferTask(true, "t.txt", e.root + "/", "/r/", &up);
    ASSERT_TRUE(up.WaitFor("s:2,0"));
    EXPECT_EQ(ReadFile(e.sink + "/t.txt"), text);
    int compressed = 0;
    for (const auto& b : e.PeerEvents("block"))
        compressed += b["compressed"].get<bool>() && b["md5ok"].get<bool>() ? 1 : 0;
    EXPECT_EQ(compressed, 3);
    for (const auto& ub : e.Requests("uploadBlock"))
        EXPECT_EQ(ub.value("compressedType", std::string()), "1");

    const std::string noise = RandomBytes(13u * kBlock - 5, 99);
    WriteFile(e.root + "/r.bin", noise);
    ftctest::LogCapture log;
    StatusRecorder& up2 = e.Recorder();
    const std::string rID = e.mgr->CreateTransferTask(true, "r.bin", e.root + "/", "/r/", &up2);
    ASSERT_TRUE(up2.WaitFor("s:2,0", 60000));
    EXPECT_EQ(Sha256Hex(ReadFile(e.sink + "/r.bin")), Sha256Hex(noise));
    // Gave up after the eleventh: the last two of the thirteen blocks went
    // raw without an attempt, so no twelfth failure is logged.
    int rawBlocks = 0;
    for (const auto& ub : e.Requests("uploadBlock"))
        if (ub.value("fileID", std::string()) == rID) {
            EXPECT_FALSE(ub.contains("compressedType")) << ub.dump();
            ++rawBlocks;
        }
    EXPECT_EQ(rawBlocks, 13);
    EXPECT_EQ(log.Count("failed times:"), 11);
    EXPECT_EQ(log.Count("switch back to non-compress mode"), 1);
}

TEST(FtcWindowTransfer, DownloadCompressedTypeBitZeroInflatesOtherTypesFail) {
    Engine e;
    WriteFile(e.root + "/z", std::string(100000, 'z'));
    e.Fault({{"request", "downloadBlock"}, {"kind", "compressedType"}, {"value", "3"}});
    StatusRecorder& ok = e.Recorder();
    e.mgr->CreateTransferTask(false, "z", "/", e.dest + "/", &ok);
    ASSERT_TRUE(ok.WaitFor("s:2,0"));
    EXPECT_EQ(ReadFile(e.dest + "/z"), std::string(100000, 'z'));

    e.Fault({{"request", "downloadBlock"}, {"kind", "compressedType"}, {"value", "2"}});
    StatusRecorder& bad = e.Recorder();
    e.mgr->CreateTransferTask(false, "z", "/", e.dest + "/", &bad);
    EXPECT_EQ(bad.WaitKind(4), "s:4,1");
}

// Every window download fault ends in one failure report with its code, and
// no file of the final name appears.
TEST(FtcWindowTransfer, DownloadFaultsReportTheirCodeAndLeaveNoFile) {
    struct Case {
        const char* what;
        json fault;
        std::string report;
    };
    const json tenMiBNoBlocks = json::array();
    const std::vector<Case> cases = {
        {"wrong md5 in a block reply", {{"request", "downloadBlock"}, {"block", 1}, {"kind", "md5"}}, "s:4,2"},
        {"error text", {{"request", "downloadFile"}, {"kind", "set"}, {"key", "error"}, {"value", "access denied"}}, "s:4,3"},
        {"null createDate", {{"request", "downloadFile"}, {"kind", "set"}, {"key", "createDate"}, {"value", nullptr}}, "s:4,1"},
        {"no blocks for a 10 MiB file", {{"request", "downloadFile"}, {"kind", "blocks"}, {"value", json::array()}}, "s:4,1"},
        {"a gap in blocks", {{"request", "downloadFile"}, {"kind", "blocks"}, {"value", json::array({{{"id", "0"}, {"md5", "a"}}, {{"id", "2"}, {"md5", "b"}}})}}, "s:4,1"},
        {"an id out of range", {{"request", "downloadFile"}, {"kind", "blocks"}, {"value", json::array({{{"id", "0"}, {"md5", "a"}}, {{"id", "1"}, {"md5", "b"}}, {{"id", "7"}, {"md5", "c"}}})}}, "s:4,1"},
        {"an element without md5", {{"request", "downloadFile"}, {"kind", "blocks"}, {"value", json::array({{{"id", "0"}, {"md5", "a"}}, {{"id", "1"}}})}}, "s:4,1"},
        {"block size 0", {{"request", "downloadFile"}, {"kind", "set"}, {"key", "blockSize"}, {"value", "0"}}, "s:4,1"},
        {"negative block size", {{"request", "downloadFile"}, {"kind", "set"}, {"key", "blockSize"}, {"value", "-5242880"}}, "s:4,1"},
        {"block size above 16 MiB", {{"request", "downloadFile"}, {"kind", "set"}, {"key", "blockSize"}, {"value", "16777217"}}, "s:4,1"},
        {"a block shorter than its place", {{"request", "downloadBlock"}, {"block", 0}, {"kind", "size"}, {"value", 100}}, "s:4,1"},
        {"a block cut off by a source truncated after block 0", {{"request", "downloadFile"}, {"kind", "truncate"}}, "s:4,1"},
        {"a block reply without blockID", {{"request", "downloadBlock"}, {"block", 1}, {"kind", "remove"}, {"key", "blockID"}}, "s:4,1"},
        {"an unknown request name", {{"request", "downloadBlock"}, {"block", 1}, {"kind", "set"}, {"key", "request"}, {"value", "renameFile"}}, "s:4,0"},
    };
    const std::string bytes = RandomBytes(10u * 1024 * 1024 + 3, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A peer of its own: what a stopped task of the case before still
        // had in flight cannot spend this case's fault.
        Engine e;
        ftctest::LogCapture log;
        WriteFile(e.root + "/src.bin", bytes);
        e.Fault(c.fault);
        StatusRecorder& rec = e.Recorder();
        const std::string id = e.mgr->CreateTransferTask(false, "src.bin", "/", e.dest + "/", &rec);
        EXPECT_EQ(rec.WaitKind(4), c.report);
        if (c.report == "s:4,3") {
            EXPECT_EQ(e.mgr->GetTaskErrorMsg(id), "access denied");
        }
        if (std::string(c.what) == "an element without md5") {
            EXPECT_TRUE(log.Contains("Invalid blocks info"));
        }
        EXPECT_FALSE(rec.Has("s:2,0"));
        EXPECT_FALSE(StatOf(e.dest + "/src.bin").exists);
        EXPECT_TRUE(e.mgr->StopTaskThread(id));
        EXPECT_EQ(e.mgr->GetTaskErrorMsg(id), c.report == "s:4,3" ? "access denied" : "");
        EXPECT_TRUE(e.mgr->StopTask(id));
        EXPECT_EQ(e.Sent("cancelFile", id), 1);
        EXPECT_EQ(Others(e.dest, {}), std::vector<std::string>{});
    }
}

TEST(FtcWindowTransfer, UnsafeFileNamesFailBeforeAnyFileOrRequest) {
    Engine e;
    for (const std::string name : {"../x", "a/b", ".", "..", ""}) {
        SCOPED_TRACE(name);
        StatusRecorder& rec = e.Recorder();
        const std::string id = e.mgr->CreateTransferTask(false, name, "/", e.dest + "/", &rec);
        EXPECT_EQ(rec.WaitKind(4), "s:4,1");
        e.mgr->StopTask(id);
    }
    EXPECT_TRUE(e.Requests("downloadFile").empty());
    EXPECT_EQ(Others(e.dest, {}), std::vector<std::string>{});
}

TEST(FtcWindowTransfer, FirstBlockWithWrongMd5IsFetchedAgain) {
    Engine e(true);
    const std::string bytes = RandomBytes(kBlock + 10, 3);
    WriteFile(e.root + "/a", bytes);
    e.Fault({{"request", "downloadFile"}, {"kind", "md5"}});
    StatusRecorder& rec = e.Recorder();
    e.mgr->CreateTransferTask(false, "a", "/", e.dest + "/", &rec);
    ASSERT_TRUE(rec.WaitFor("s:2,0"));
    EXPECT_EQ(ReadFile(e.dest + "/a"), bytes);
    // Block 0 is requested again beside block 1 (the two may reach the
    // peer in either order over its two connections).
    std::set<std::string> ids;
    for (const auto& b : e.Requests("downloadBlock"))
        ids.insert(b["blockID"].get<std::string>());
    EXPECT_EQ(ids, (std::set<std::string>{"0", "1"}));
    EXPECT_EQ(e.Requests("downloadBlock").size(), 2u);
}

TEST(FtcWindowTransfer, NullAccessDateTakesTheCreateTime) {
    Engine e;
    WriteFile(e.root + "/a", "abc");
    e.Fault({{"request", "downloadFile"}, {"kind", "set"}, {"key", "createDate"}, {"value", kAccess}});
    e.Fault({{"request", "downloadFile"}, {"kind", "set"}, {"key", "accessDate"}, {"value", nullptr}});
    StatusRecorder& rec = e.Recorder();
    e.mgr->CreateTransferTask(false, "a", "/", e.dest + "/", &rec);
    ASSERT_TRUE(rec.WaitFor("s:2,0"));
    EXPECT_EQ(StatOf(e.dest + "/a").atime, kAccessSec);
}

// A duplicate block reply counts once: the sequence stays 1..n and never
// more than two requests are in flight. With the replies of blocks 1 and 2
// held, block 0's second copy makes no room, so block 3 waits for them.
TEST(FtcWindowTransfer, DuplicateBlockRepliesCountOnce) {
    Engine e;
    const std::string bytes = RandomBytes(4u * kBlock, 8);
    WriteFile(e.root + "/d", bytes);
    e.Fault({{"request", "downloadBlock"}, {"kind", "duplicate"}, {"count", -1}});
    e.Fault({{"request", "downloadBlock"}, {"block", 1}, {"kind", "hold"}, {"value", "b1"}});
    e.Fault({{"request", "downloadBlock"}, {"block", 2}, {"kind", "hold"}, {"value", "b2"}});
    ftctest::LogCapture log;
    StatusRecorder& rec = e.Recorder();
    e.mgr->CreateTransferTask(false, "d", "/", e.dest + "/", &rec);
    ASSERT_TRUE(testsupport::WaitFor([&] { return e.PeerEvents("held").size() == 2; }));
    ASSERT_TRUE(log.WaitFor("reply for block [0] in state"));
    auto requested = [&] {
        std::vector<std::string> ids;
        for (const auto& b : e.Requests("downloadBlock"))
            ids.push_back(b["blockID"].get<std::string>());
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    EXPECT_EQ(requested(), (std::vector<std::string>{"0", "1", "2"}));
    // The peer reads no request on a connection whose reply it holds: the
    // task's log shows what it sent.
    EXPECT_FALSE(log.Contains("Send block[3]"));
    e.peer.Control({{"cmd", "release"}, {"name", "b1"}});
    e.peer.Control({{"cmd", "release"}, {"name", "b2"}});
    ASSERT_TRUE(rec.WaitFor("s:2,0"));
    EXPECT_EQ(rec.Calls(), ExpectedDownload(bytes.size()));
    EXPECT_EQ(ReadFile(e.dest + "/d"), bytes);
    EXPECT_EQ(requested(), (std::vector<std::string>{"0", "1", "2", "3"}));
}

// A partial download never replaces the user's file, and a link at the final
// name is replaced, not written through.
TEST(FtcWindowTransfer, UserFileSurvivesFailuresAndLinksAreReplaced) {
    Engine e;
    const std::string bytes = RandomBytes(2u * kBlock + 1, 4);
    WriteFile(e.root + "/doc", bytes);
    WriteFile(e.dest + "/doc", "the user's own file");

    struct Cut {
        const char* what;
        json fault;
    };
    for (const auto& c : std::vector<Cut>{
             {"wrong md5", {{"request", "downloadBlock"}, {"block", 1}, {"kind", "md5"}}},
             {"stopped", {{"request", "downloadBlock"}, {"block", 1}, {"kind", "noReply"}}},
             {"cut mid-block", {{"request", "downloadBlock"}, {"block", 1}, {"kind", "close"}}}}) {
        SCOPED_TRACE(c.what);
        e.Fault(c.fault);
        StatusRecorder& rec = e.Recorder();
        const std::string id = e.mgr->CreateTransferTask(false, "doc", "/", e.dest + "/", &rec);
        if (std::string(c.what) == "wrong md5")
            EXPECT_EQ(rec.WaitKind(4), "s:4,2");
        else
            ASSERT_TRUE(rec.WaitFor("s:1,1"));
        EXPECT_TRUE(e.mgr->StopTask(id));
        EXPECT_EQ(ReadFile(e.dest + "/doc"), "the user's own file");
        EXPECT_EQ(Others(e.dest, {"doc"}), std::vector<std::string>{});
    }

    const std::string outside = MakeTempDir("outside");
    WriteFile(outside + "/sentinel", "keep me");
    ::unlink((e.dest + "/doc").c_str());
    ASSERT_EQ(::symlink((outside + "/sentinel").c_str(), (e.dest + "/doc").c_str()), 0);
    StatusRecorder& rec = e.Recorder();
    e.mgr->CreateTransferTask(false, "doc", "/", e.dest + "/", &rec);
    ASSERT_TRUE(rec.WaitFor("s:2,0"));
    EXPECT_EQ(ReadFile(outside + "/sentinel"), "keep me");
    EXPECT_TRUE(StatOf(e.dest + "/doc").regular);
    EXPECT_EQ(ReadFile(e.dest + "/doc"), bytes);
    struct stat st {};
    ASSERT_EQ(::stat((e.dest + "/doc").c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    RemoveTree(outside);
}

// Every connection of the pool cut while blocks are still to come (the
// remote end closes each connection that asks for block 1, as a failing
// network would): the download ends with an error instead of waiting for
// ever, and the user's file keeps its bytes.
TEST(FtcWindowTransfer, DownloadWhoseConnectionsAreAllCutEndsWithAnError) {
    Engine e;
    const std::string bytes = RandomBytes(3u * kBlock + 5, 8);
    WriteFile(e.root + "/doc", bytes);
    WriteFile(e.dest + "/doc", "the user's own file");
    e.Fault({{"request", "downloadBlock"}, {"block", 1}, {"kind", "close"}, {"count", -1}});
    StatusRecorder& rec = e.Recorder();
    const std::string id = e.mgr->CreateTransferTask(false, "doc", "/", e.dest + "/", &rec);
    EXPECT_EQ(rec.WaitKind(4, 60000), "s:4,1") << "the cut download did not end";
    EXPECT_FALSE(rec.Has("s:2,0"));
    EXPECT_EQ(ReadFile(e.dest + "/doc"), "the user's own file");
    e.mgr->StopTask(id);
    EXPECT_EQ(Others(e.dest, {"doc"}), std::vector<std::string>{});
}

// The last block's reply and a stop race: either the whole file under its
// name with "closeFile", or no file and "cancelFile"; never "finished"
// without the file.
TEST(FtcWindowTransfer, StopRacingTheFinishEndsOneWayOrTheOther) {
    // Distinct fileIDs, so each run's messages are counted alone.
    FTCTaskManager::Options options;
    options.stampClock = [n = 0x1000u]() mutable { return n++; };
    Engine e(false, nlohmann::json::object(), Link::kWorking, std::move(options));
    const std::string bytes = RandomBytes(70000, 6);
    WriteFile(e.root + "/race", bytes);
    int finished = 0, cancelled = 0;
    for (int i = 0; i < 40; ++i) {
        StatusRecorder& rec = e.Recorder();
        const std::string id = e.mgr->CreateTransferTask(false, "race", "/", e.dest + "/", &rec);
        ASSERT_TRUE(rec.WaitFor("s:1,1"));
        e.mgr->StopTask(id);
        const bool file = StatOf(e.dest + "/race").exists;
        if (file) {
            ++finished;
            EXPECT_EQ(ReadFile(e.dest + "/race"), bytes);
            EXPECT_TRUE(rec.Has("s:2,0"));
            EXPECT_EQ(e.Sent("closeFile", id), 1);
            EXPECT_EQ(e.Sent("cancelFile", id), 0);
            ::unlink((e.dest + "/race").c_str());
        } else {
            ++cancelled;
            EXPECT_FALSE(rec.Has("s:2,0"));
            EXPECT_EQ(e.Sent("cancelFile", id), 1);
            EXPECT_EQ(e.Sent("closeFile", id), 0);
        }
        EXPECT_EQ(Others(e.dest, {}), std::vector<std::string>{});
    }
    EXPECT_EQ(finished + cancelled, 40);
}

// The connections stay up but no request gets through: the open request
// ("downloadFile", "uploadFile") is offered again after each of five failed
// sends, the sixth failure ends the task with code 1, reported once, and
// nothing is offered after it. The pool is still usable at the end, so the
// end came from the task's own count.
TEST(FtcWindowTransfer, SixthFailedSendOfTheOpenRequestFails) {
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        Engine e(false, json::object(), Link::kRefusesRequests);
        WriteFile(e.root + "/u", "abc");
        StatusRecorder& rec = e.Recorder();
        const std::string id = upload
                                   ? e.mgr->CreateTransferTask(true, "u", e.root + "/", "/r/", &rec)
                                   : e.mgr->CreateTransferTask(false, "x", "/", e.dest + "/", &rec);
        EXPECT_EQ(rec.WaitKind(4), "s:4,1");
        EXPECT_EQ(e.refused->load(), 6);
        EXPECT_TRUE(e.mgr->GetSessionMgr()->IsAvailable());
        // Stopping joins the task's thread: whatever it was still to send or
        // report has happened by now.
        EXPECT_TRUE(e.mgr->StopTask(id));
        EXPECT_EQ(e.refused->load(), 6);
        const auto calls = rec.Calls();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& c) { return c.rfind("s:4,", 0) == 0; }),
                  1);
        EXPECT_FALSE(rec.Has("s:0,0"));
        EXPECT_TRUE(e.Requests(upload ? "uploadFile" : "downloadFile").empty());
    }
}

TEST(FtcWindowTransfer, UploadRepliesAndStops) {
    Engine e(true);
    const std::string bytes = RandomBytes(3u * kBlock, 12);
    WriteFile(e.root + "/u", bytes);

    // Without "blockID" in the reply block 0 goes again as "uploadBlock".
    e.Files({{"ackBlock0", false}});
    StatusRecorder& a = e.Recorder();
    e.mgr->CreateTransferTask(true, "u", e.root + "/", "/r/", &a);
    ASSERT_TRUE(a.WaitFor("s:2,0"));
    EXPECT_EQ(e.Requests("uploadBlock").at(0)["blockID"], "0");
    e.Files({{"ackBlock0", true}});

    // Wrong MD5 acknowledged: (4, 2); an error text: (4, 3).
    e.Fault({{"request", "uploadBlock"}, {"block", 1}, {"kind", "md5"}});
    StatusRecorder& b = e.Recorder();
    e.mgr->CreateTransferTask(true, "u", e.root + "/", "/r/", &b);
    EXPECT_EQ(b.WaitKind(4), "s:4,2");
    e.Fault({{"request", "uploadFile"}, {"kind", "set"}, {"key", "error"}, {"value", "disk full"}});
    StatusRecorder& c = e.Recorder();
    const std::string cID = e.mgr->CreateTransferTask(true, "u", e.root + "/", "/r/", &c);
    EXPECT_EQ(c.WaitKind(4), "s:4,3");
    EXPECT_EQ(e.mgr->GetTaskErrorMsg(cID), "disk full");

    // A reply for another fileID is ignored; the task goes on.
    e.Fault({{"request", "uploadBlock"}, {"block", 1}, {"kind", "set"}, {"key", "fileID"}, {"value", "42"}});
    e.Fault({{"request", "uploadBlock"}, {"block", 2}, {"kind", "noReply"}});
    ftctest::LogCapture steps;
    StatusRecorder& d = e.Recorder();
    const std::string dID = e.mgr->CreateTransferTask(true, "u", e.root + "/", "/r/", &d);
    ASSERT_TRUE(d.WaitFor("s:1,1"));
    EXPECT_TRUE(steps.WaitFor("[u] step [3] change to [4]"));
    // Step 4: the stop sends "cancelFile".
    EXPECT_TRUE(e.mgr->StopTask(dID));
    EXPECT_EQ(e.Sent("cancelFile", dID), 1);
    EXPECT_EQ(e.Sent("closeFile", dID), 0);
}

// The user cancels an upload while the remote end has stopped reading in
// the middle of a 5 MiB block. The call the transfer dialog makes returns
// at once; the task is then stopped, told to the peer as cancelled and
// removed without waiting for the blocked write to give up.
TEST(FtcWindowTransfer, CancelOnAStalledLinkLeavesTheGuiThreadFree) {
    Engine e(true);
    ftctest::LogCapture log;
    e.peer.Control({{"cmd", "rcvbuf"}, {"bytes", 65536}});
    e.peer.Control({{"cmd", "stall"}, {"on", true}});
    WriteFile(e.root + "/big", RandomBytes(2u * kBlock, 21));
    StatusRecorder& up = e.Recorder();
    const std::string id = e.mgr->CreateTransferTask(true, "big", e.root + "/", "/r/", &up);
    ASSERT_TRUE(e.peer.WaitEvent("stalled"));

    testsupport::GuiHeartbeat beat;
    e.mgr->StopTaskInBackground(id);
    const size_t heard = up.Calls().size();
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return e.Sent("cancelFile", id) == 1; }, testsupport::kWaitLimit,
        [] { testsupport::ServeEventsBriefly(); }));
    // The stop takes the task out of the map before it cancels: none left.
    EXPECT_FALSE(e.mgr->StopTask(id));
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    // The write on the stalled link is still blocked: nothing waited for it.
    EXPECT_FALSE(log.Contains("in sending"));
    EXPECT_EQ(up.Calls().size(), heard);  // nothing reached the dialog after the cancel
    EXPECT_FALSE(up.Has("s:2,0"));
    e.peer.Control({{"cmd", "stall"}, {"on", false}});
}

// Both connections of the pool wait for a remote end that has stopped
// reading: a transfer started meanwhile is turned away by the pool, and tries
// again after a short pause each time instead of spinning a core and logging
// every try. Once the remote end reads again, every transfer finishes.
TEST(FtcWindowTransfer, ARequestTheBusyPoolTurnsAwayIsTriedAgainAfterAPause) {
    Engine e;
    ftctest::LogCapture log;
    for (const char* name : {"a", "b", "c"})
        WriteFile(e.root + "/" + name, std::string("file ") + name);
    e.peer.Control({{"cmd", "stall"}, {"on", true}});
    StatusRecorder& a = e.Recorder();
    StatusRecorder& b = e.Recorder();
    StatusRecorder& c = e.Recorder();
    e.mgr->CreateTransferTask(false, "a", "/", e.dest + "/", &a);
    e.mgr->CreateTransferTask(false, "b", "/", e.dest + "/", &b);
    ASSERT_TRUE(e.peer.WaitEvent("stalled", 2));

    const auto start = std::chrono::steady_clock::now();
    e.mgr->CreateTransferTask(false, "c", "/", e.dest + "/", &c);
    // Each try after the first follows a pause of at least a millisecond.
    constexpr int kTries = 200;
    ASSERT_TRUE(
        testsupport::WaitFor([&] { return log.Count("[c] step [1] change to [0]") >= kTries; }));
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    EXPECT_GE(elapsedMs, kTries - 1);

    e.peer.Control({{"cmd", "stall"}, {"on", false}});
    for (StatusRecorder* rec : {&a, &b, &c})
        ASSERT_TRUE(rec->WaitFor("s:2,0"));
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(ReadFile(e.dest + "/" + name), std::string("file ") + name);
}
