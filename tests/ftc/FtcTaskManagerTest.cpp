// The task manager: actions, fileIDs, routing of replies, stopping and the
// session's shutdown order.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

#include <chrono>
#include <thread>

#include "FtcTaskTestSupport.h"
#include "cloud/RestLogMask.h"
#include "Wait.h"

using namespace ftctasktest;
using nlohmann::json;

namespace {

double CpuSeconds() {
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

}  // namespace

// Actions of types 2 to 5 become the matching tasks, in queue order, one
// per pass; other types and a fileID in use are refused.
TEST(FtcTaskManager, ActionsBecomeTasksInOrder) {
    Engine e;
    e.peer.Control({{"cmd", "default"}, {"mode", "hold"}});
    e.Files(json{{"root", e.root}});
    e.Fault({{"request", "uploadFile"}, {"kind", "noReply"}, {"count", -1}});
    e.Fault({{"request", "downloadFile"}, {"kind", "noReply"}, {"count", -1}});
    WriteFile(e.root + "/L", "local");
    ftctest::LogCapture log;
    const auto requestsOf = [](Engine& engine, const char* request, const std::string& id) {
        std::vector<json> out;
        for (const auto& r : engine.Requests(request))
            if (r.value("fileID", std::string()) == id)
                out.push_back(r);
        return out;
    };
    // Every request is held, so the pool's two connections go to the first
    // two tasks that ask, and a download asks sooner than an upload, which
    // reads its file first: the first task under "2" has its connection
    // before the others come.
    e.mgr->AddAction(2, "2", "n2", e.root + "/L", "R2");
    ASSERT_TRUE(testsupport::WaitFor([&] { return !requestsOf(e, "uploadFile", "2").empty(); }));
    e.mgr->AddAction(3, "3", "n3", e.root + "/L", "R3");
    e.mgr->AddAction(4, "4", "n4", e.root + "/L", "R4");
    e.mgr->AddAction(5, "5", "n5", e.root + "/L", "R5");
    e.mgr->AddAction(7, "7", "n7", e.root + "/L", "R7");
    e.mgr->AddAction(2, "2", "again", e.root + "/L", "R2b");
    // One action per pass, and a pass at most every 100 ms (a slow machine
    // only makes them rarer): a task logs its start as the manager makes it,
    // and the starts are counted before the clock is read, so the clock
    // covers every task counted after the first. They appear in queue order.
    const auto started = [&] {
        std::vector<std::string> names;
        for (const auto& line : log.Lines())
            for (const char* n : {"[n2] ", "[n3] ", "[n4] ", "[n5] ", "[n7] ", "[again] "}) {
                const size_t at = line.find(n), end = line.find(" Run ++");
                if (at != std::string::npos && end != std::string::npos && at < end)
                    names.push_back(line.substr(at, end - at));
            }
        return names;
    };
    bool paced = true;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::WaitFor([&] {
        const size_t count = started().size();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        paced = paced && count <= size_t(elapsed / std::chrono::milliseconds(60)) + 2;
        return count == 4;
    }));
    EXPECT_TRUE(paced) << "more than one action per pass";
    EXPECT_EQ(started(), (std::vector<std::string>{"[n2] UploadFileCP", "[n3] Download",
                                                   "[n4] UploadFileCP", "[n5] Download"}));
    ASSERT_TRUE(testsupport::WaitFor([&] { return log.Contains("refuse action"); }));
    EXPECT_TRUE(log.Contains("unknown type [7]"));

    // The first task under "2" is the one that stays: it announced "R2",
    // and nothing more came under "2".
    EXPECT_EQ(requestsOf(e, "uploadFile", "2").size(), 1u);
    EXPECT_EQ(requestsOf(e, "uploadFile", "2")[0]["fullPath"], "R2");

    // After Stop the action uploads are gone, the others stay until deletion.
    const std::string window = e.mgr->CreateTransferTask(false, "w", "/", e.dest + "/", nullptr);
    e.mgr->Stop();
    EXPECT_FALSE(e.mgr->StopTask("2"));
    EXPECT_FALSE(e.mgr->StopTask("4"));
    EXPECT_FALSE(e.mgr->StopTask("7"));
    EXPECT_TRUE(e.mgr->StopTask("3"));
    EXPECT_TRUE(e.mgr->StopTask(window));

    // Each type asks the peer for its file: uploads announce the local file
    // under the remote path, downloads ask for the remote path; types 2 and
    // 3 are copy-paste, 4 and 5 drags. One at a time, each request answered,
    // so the two connections of the pool carry them all.
    struct Kind {
        int type;
        const char* request;
        const char* name;
        std::string remote;
    };
    Engine f;
    WriteFile(f.root + "/L", "local");
    for (const auto& k : std::vector<Kind>{{2, "uploadFile", "fileCP", "R2"},
                                           {3, "downloadFile", "fileCP", "R3"},
                                           {4, "uploadFile", "fileDrag", "R4"},
                                           {5, "downloadFile", "fileDrag", "R5"}}) {
        SCOPED_TRACE(k.type);
        const std::string id = std::to_string(k.type);
        f.mgr->AddAction(k.type, id, "n" + id, f.root + "/L", k.remote);
        ASSERT_TRUE(testsupport::WaitFor([&] { return !requestsOf(f, k.request, id).empty(); }));
        const json got = requestsOf(f, k.request, id)[0];
        EXPECT_EQ(got["type"], k.name);
        EXPECT_EQ(got["fullPath"], k.remote);
        if (k.type % 2 == 0) {
            EXPECT_EQ(got["fileSize"], "5");  // the local file it reads
        }
    }
    EXPECT_EQ(f.Requests("uploadFile").size() + f.Requests("downloadFile").size(), 4u);
}

TEST(FtcTaskManager, FileIDsInOneHundredthDifferWithoutWaiting) {
    FTCTaskManager::Options options;
    options.stampClock = [] { return 0x14302599u; };
    Engine e(false, nlohmann::json::object(), Link::kWorking, std::move(options));
    // The clock stands still: waiting for it to move would never end.
    const auto start = std::chrono::steady_clock::now();
    const std::string a = e.mgr->CreateTransferTask(false, "a", "/", e.dest + "/", nullptr);
    const std::string b = e.mgr->CreateTransferTask(false, "b", "/", e.dest + "/", nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kWaitLimit);
    EXPECT_EQ(a, std::to_string(0x14302599));
    EXPECT_NE(a, b);
    // Two tasks, each under its own fileID.
    EXPECT_TRUE(e.mgr->StopTask(a));
    EXPECT_TRUE(e.mgr->StopTask(b));
}

TEST(FtcTaskManager, RepliesThatReachNoTaskAreLoggedAndDropped) {
    Engine e;
    e.peer.Control({{"cmd", "default"}, {"mode", "hold"}});
    e.Files(json{{"root", e.root}});
    e.Fault({{"request", "downloadFile"}, {"kind", "noReply"}, {"count", -1}});
    const std::string id = e.mgr->CreateTransferTask(false, "a", "/", e.dest + "/", nullptr);
    // The request is out and its reply never comes: the task waits in step 1.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !e.Requests("downloadFile").empty(); }));
    struct Case {
        const char* json;
        std::string log;
    };
    const std::string close = "{\"fileID\":\"" + id + "\",\"request\":\"closeFile\"}";
    const std::string cancel = "{\"fileID\":\"" + id + "\",\"request\":\"cancelFile\"}";
    const std::vector<Case> cases = {
        {close.c_str(), "FTCTaskManager ignore ID[" + id + "] request[closeFile] response"},
        {cancel.c_str(), "FTCTaskManager ignore ID[" + id + "] request[cancelFile] response"},
        {"{\"fileID\":\"123\",\"request\":\"downloadBlock\"}", "FTCTaskManager can not find [123] obj"},
        {"not json", "Failed to parse not json"},
        {nullptr, "Failed to parse"},
        {"null", "Failed to parse"},
        {"{\"request\":\"downloadBlock\"}", "FTCTaskManager get null file ID"},
        {"{\"fileID\":5,\"request\":\"downloadBlock\"}", "FTCTaskManager get null file ID"},
        {"{\"fileID\":\"5\"}", "FTCTaskManager get null request"},
        {"{\"fileID\":\"5\",\"request\":[1]}", "FTCTaskManager get null request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        ftctest::LogCapture log;
        EXPECT_TRUE(e.mgr->OnFTCDataReceived(c.json ? static_cast<int>(strlen(c.json)) : 0, c.json, 0, nullptr));
        EXPECT_TRUE(log.Contains(c.log));
        EXPECT_FALSE(log.Contains("[a] step [1] change to")) << "the task saw it";
    }

    // A hostile reply is logged on one line, cut, with its secret masked.
    ftctest::LogCapture log;
    const std::string hostile =
        "bad\n[12/15/26 07:00:00] [main.I]: forged \"token\":\"S3CRET\"" + std::string(5000, 'y');
    EXPECT_TRUE(e.mgr->OnFTCDataReceived(static_cast<int>(hostile.size()), hostile.data(), 0,
                                         nullptr));
    e.mgr->OnFTCDataSentFailed(static_cast<int>(hostile.size()), hostile.data(), 0, nullptr);
    EXPECT_EQ(log.Count("Failed to parse bad\\x0A[12/15/26 07:00:00] [main.I]: forged"), 2);
    EXPECT_FALSE(log.Contains("S3CRET"));
    EXPECT_FALSE(log.Contains("\n[12/15/26"));
    EXPECT_FALSE(log.Contains(std::string(kMaxPeerLogText, 'y')));
    EXPECT_EQ(log.Count("...(" + std::to_string(hostile.size()) + " bytes)"), 2);
}

// The task's own thread, waiting for a held reply, sleeps instead of
// passing: measured on that thread alone (the pool's connections keep their
// own timers).
TEST(FtcTaskManager, AHeldReplyCostsNoCpu) {
    Engine e;
    WriteFile(e.root + "/a", "abc");
    e.Fault({{"request", "downloadFile"}, {"kind", "hold"}, {"value", "reply"}});
    StatusRecorder& rec = e.Recorder();
    // The task's thread is the one thread making the task starts.
    const pid_t thread = ThreadStartedBy(
        [&] { e.mgr->CreateTransferTask(false, "a", "/", e.dest + "/", &rec); });
    ASSERT_NE(thread, 0);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !e.Requests("downloadFile").empty(); }));
    auto cpu = [&] { return ThreadCpuSeconds(thread); };
    const double before = cpu();
    const double processBefore = CpuSeconds();
    // A second of the hold, measured before the reply is let go.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpu() - before, 0.05);
    std::printf("held reply: task thread %.4f s, whole process %.4f s\n", cpu() - before,
                CpuSeconds() - processBefore);
    e.peer.Control({{"cmd", "release"}, {"name", "reply"}});
    EXPECT_TRUE(rec.WaitFor("s:2,0"));
}

// Destroy without a Stop first still ends the manager thread before the
// tasks and the pool go: left running, it could start a queued transfer on
// the pool just deleted (the address sanitizer caught that use after free in
// the shutdown test below).
TEST(FtcTaskManager, DestroyWithoutStopEndsTheManagerThreadFirst) {
    Engine e;
    ftctest::LogCapture log;
    e.mgr->Destroy();
    EXPECT_TRUE(log.Contains("Thread terminal spent"));
    EXPECT_EQ(e.mgr->GetStartedSessionCount(), 0);
    e.mgr.reset();
}

// Shutdown while transfers run, with stops and a peer that drops every
// connection in between: no hang, and nothing reaches a listener after its
// task is gone.
TEST(FtcTaskManager, ShutdownWhileTransfersRun) {
    const std::string bytes = RandomBytes(3u * 5242880 + 1, 77);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        auto e = std::make_unique<Engine>(round % 2 == 1);
        WriteFile(e->root + "/a", bytes);
        StatusRecorder down, up;
        const std::string d = e->mgr->CreateTransferTask(false, "a", "/", e->dest + "/", &down);
        e->mgr->CreateTransferTask(true, "a", e->root + "/", "/r/", &up);
        e->mgr->AddAction(2, "900", "a", e->root + "/a", "/r/a");
        e->mgr->AddAction(3, "901", "a", e->dest, "/a");
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (round % 4)));
        if (round % 3 == 0)
            e->peer.Control({{"cmd", "closeAll"}});
        if (round % 3 == 1)
            e->mgr->StopTask(d);
        switch (round % 4) {
        case 0:
            e->Shutdown();
            break;
        case 1:
            e->mgr->Stop();
            e->mgr.reset();
            break;
        case 2:
            e->mgr->Destroy();
            e->mgr.reset();
            break;
        default:
            e->mgr.reset();
            break;
        }
        const size_t downCalls = down.Calls().size(), upCalls = up.Calls().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(down.Calls().size(), downCalls);
        EXPECT_EQ(up.Calls().size(), upCalls);
    }
}
