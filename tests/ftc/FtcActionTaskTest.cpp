// Copy-paste and drag tasks queued as actions: downloads through the stream
// files to a reader thread, uploads that end by themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "FtcTaskTestSupport.h"
#include "cloud/RestLogMask.h"
#include "ftc/DragSourceStreamDataSender.h"
#include "ftc/FTCSessionMgr.h"
#include "ftc/FTCTaskBase.h"
#include "ftc/FTCTaskDownloadFileCP.h"
#include "ftc/FTCTaskUploadFileCP.h"
#include "Wait.h"

using namespace ftctasktest;
using nlohmann::json;

namespace {

// The paste or drop side: waits for the index file, takes the record and the
// data file, deletes the index file and rebuilds the file. Kept light, as a
// real reader is: it sleeps until the stream folder changes and reads each
// block straight into its place in the file.
class StreamReader {
public:
    explicit StreamReader(const std::string& fileID) {
        folder_ = DragSourceStreamDataSender::StreamFolder();
        index_ = folder_ + fileID + ".idx";
        data_ = folder_ + fileID + ".dat";
        notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        start_ = std::chrono::steady_clock::now();
        thread_ = std::thread([this] { Loop(); });
    }
    ~StreamReader() {
        stop_ = true;
        thread_.join();
        if (notify_ >= 0)
            ::close(notify_);
    }
    std::atomic<bool> taking{true};
    std::atomic<int> blocks{0};
    std::string Content() {
        std::lock_guard<std::mutex> lock(mutex_);
        return file_;
    }
    std::vector<ST_FTC_STREAMINDEX> Records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    std::atomic<bool> sizeMismatch{false};

private:
    // Until the folder exists (the first task makes it) the reader looks
    // again at each wake; afterwards a change in it wakes the reader.
    void WaitForChange() {
        if (notify_ >= 0 && !watching_)
            watching_ = ::inotify_add_watch(notify_, folder_.c_str(),
                                            IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO) >= 0;
        pollfd p{notify_, POLLIN, 0};
        // The limit only bounds how late the reader sees its stop flag.
        if (::poll(&p, 1, 50) > 0) {
            char events[4096];
            while (::read(notify_, events, sizeof events) > 0) {
            }
        }
    }
    void Loop() {
        while (!stop_) {
            if (!taking || !TakeOne())
                WaitForChange();
        }
    }
    bool TakeOne() {
        const int indexFd = ::open(index_.c_str(), O_RDONLY | O_CLOEXEC);
        if (indexFd < 0)
            return false;
        ST_FTC_STREAMINDEX r;
        const ssize_t got = ::read(indexFd, &r, sizeof r);
        ::close(indexFd);
        // Created but not yet written: its close wakes the reader again.
        if (got != static_cast<ssize_t>(sizeof r))
            return false;
        const int dataFd = ::open(data_.c_str(), O_RDONLY | O_CLOEXEC);
        if (dataFd < 0)
            return false;
        struct stat st {};
        ::fstat(dataFd, &st);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (static_cast<uint64_t>(st.st_size) != r.nDataSize)
                sizeMismatch = true;
            if (file_.size() < r.nFileSize)
                file_.resize(r.nFileSize);
            const size_t at = static_cast<size_t>(r.nBlockID) * r.nBlockSize;
            if (at <= file_.size()) {
                const size_t room = std::min<size_t>(file_.size() - at, r.nDataSize);
                size_t done = 0;
                while (done < room) {
                    const ssize_t n = ::pread(dataFd, &file_[at + done], room - done,
                                              static_cast<off_t>(done));
                    if (n <= 0)
                        break;
                    done += static_cast<size_t>(n);
                }
            }
            records_.push_back(r);
        }
        ::close(dataFd);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start_)
                            .count();
        std::fprintf(stderr, "stand-in reader took block %u of %s at %lld ms\n", r.nBlockID,
                     index_.c_str(), static_cast<long long>(ms));
        ++blocks;
        ::unlink(index_.c_str());
        return true;
    }
    std::string folder_, index_, data_;
    int notify_ = -1;
    bool watching_ = false;
    std::chrono::steady_clock::time_point start_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string file_;
    std::vector<ST_FTC_STREAMINDEX> records_;
};

// A task logs each step it enters, and the sum of its blocks once it has
// finished (and only then).
bool WaitFinished(ftctest::LogCapture& log, const std::string& name,
                  int timeoutMs = testsupport::kWaitLimitMs) {
    return log.WaitFor("File name:[" + PeerLogText(name) + "]", timeoutMs);
}

bool WaitFailed(ftctest::LogCapture& log, const std::string& name,
                int timeoutMs = testsupport::kWaitLimitMs) {
    const std::string step = "[" + PeerLogText(name) + "] step [";
    const std::string failed = "change to [" + std::to_string(FTCTaskBase::kStepFailed) + "]";
    return testsupport::WaitFor(
        [&] {
            for (const auto& line : log.Lines())
                if (line.find(step) != std::string::npos && line.find(failed) != std::string::npos)
                    return true;
            return false;
        },
        timeoutMs);
}

// The manager collects an action upload that has ended: it takes the task
// out of the map, then stops it. Once that stop has ended no task under the
// fileID is left.
bool WaitCollected(ftctest::LogCapture& log, const std::string& id, const std::string& name) {
    const std::string collect = "StopTask - " + id;
    const std::string stopped = "[" + PeerLogText(name) + "]        StopTask -- spent";
    return testsupport::WaitFor([&] {
        bool collecting = false;
        for (const auto& line : log.Lines()) {
            if (!collecting && line.size() >= collect.size() &&
                line.compare(line.size() - collect.size(), collect.size(), collect) == 0)
                collecting = true;
            else if (collecting && line.find(stopped) != std::string::npos)
                return true;
        }
        return false;
    });
}

// A number in brackets after `key` in the log line, -1 when there is none.
long long LoggedNumber(const std::string& line, const std::string& key) {
    const size_t at = line.find(key + "[");
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size() + 1);
}

}  // namespace

// A functional test: how fast the reader takes blocks is not its subject
// (ReaderThatStopsTakingFailsTheDownloadWithTheStopFile keeps the 3-second
// budget), so the offers are paced far enough apart that a loaded machine
// cannot run them out while the reader copies 5 MiB blocks.
TEST(FtcActionTask, CopyPasteAndDragDownloadsRebuildTheFileThroughTheStreamFiles) {
    FTCTaskManager::Options options;
    options.streamRetryPauseMs = 1000;
    Engine e(false, nlohmann::json::object(), Link::kWorking, std::move(options));
    std::string text;
    while (text.size() < 2u * kBlock + 100)
        text += "compressible line " + std::to_string(text.size()) + "\n";
    WriteFile(e.root + "/näme 1.txt", text);
    for (int type : {3, 5}) {
        SCOPED_TRACE(type);
        const std::string id = std::to_string(500 + type);
        StreamReader reader(id);
        ftctest::LogCapture log;
        e.mgr->AddAction(type, id, "näme 1.txt", "/home/u/Desktop", "/näme 1.txt");
        ASSERT_TRUE(WaitFinished(log, "näme 1.txt"));
        ASSERT_TRUE(testsupport::WaitFor([&] { return reader.blocks.load() >= 3; }));
        EXPECT_TRUE(reader.Content() == text);
        EXPECT_FALSE(reader.sizeMismatch);
        EXPECT_EQ(e.Sent("closeFile", id), 1);
        // Compressed blocks: plain length in the record, received length in
        // the block table, whose sum the finished task logs.
        for (const auto& r : reader.Records()) {
            const int expected = r.nBlockID < 2 ? kBlock : static_cast<int>(text.size()) - 2 * kBlock;
            EXPECT_EQ(static_cast<int>(r.nDataSize), expected);
        }
        long long plain = -1, packed = -1;
        for (const auto& line : log.Lines())
            if (line.find("File name:[") != std::string::npos) {
                plain = LoggedNumber(line, "OSize:");
                packed = LoggedNumber(line, "PSize:");
            }
        EXPECT_EQ(plain, static_cast<long long>(text.size()));
        EXPECT_GT(packed, 0);
        EXPECT_LT(packed, plain);
        const auto req = e.Requests("downloadFile").back();
        EXPECT_EQ(req["type"], type == 3 ? "fileCP" : "fileDrag");
        EXPECT_EQ(req["fullPath"], "/näme 1.txt");
        // Stopping a finished task sends nothing more.
        EXPECT_TRUE(e.mgr->StopTask(id));
        EXPECT_EQ(e.Sent("closeFile", id), 1);
        EXPECT_EQ(e.Sent("cancelFile", id), 0);
    }
}

TEST(FtcActionTask, StreamBlockLimitIsTenMiB) {
    Engine e(false, {{"compressedOption", "0"}});
    for (int size : {10485760, 10485761}) {
        SCOPED_TRACE(size);
        e.Files({{"blockSize", size}});
        const std::string bytes = RandomBytes(static_cast<size_t>(size), 21);
        WriteFile(e.root + "/big", bytes);
        const std::string id = std::to_string(size);
        StreamReader reader(id);
        ftctest::LogCapture log;
        e.mgr->AddAction(3, id, "big", "/l", "/big");
        if (size == 10485760) {
            ASSERT_TRUE(WaitFinished(log, "big"));
            ASSERT_TRUE(testsupport::WaitFor([&] { return reader.Content() == bytes; }));
        } else {
            ASSERT_TRUE(WaitFailed(log, "big"));
            EXPECT_TRUE(log.Contains("[big] Block data size [10485761] over limit"));
            EXPECT_TRUE(e.mgr->StopTask(id));
            EXPECT_EQ(e.Sent("cancelFile", id), 1);
            // Its thread has ended: no block reached the reader at all.
            EXPECT_EQ(reader.blocks.load(), 0);
        }
    }
}

// The reader stops taking blocks: 31 offers 100 ms apart, then code 2 and
// the stop file, after which the task thread only waits.
TEST(FtcActionTask, ReaderThatStopsTakingFailsTheDownloadWithTheStopFile) {
    // The manager's thread starts the task's thread, and its name passes on
    // to it (the pool names its own threads apart).
    const std::string kEngineThreads = "ftc-engine";
    std::unique_ptr<Engine> engine;
    {
        ThreadNameScope scope(kEngineThreads);
        engine = std::make_unique<Engine>(false, json{{"blockSize", 65536}});
    }
    Engine& e = *engine;
    const std::string bytes = RandomBytes(3 * 65536, 2);
    WriteFile(e.root + "/s", bytes);
    StreamReader reader("777");
    reader.taking = false;
    const std::set<pid_t> engineThreads = ThreadsNamed(kEngineThreads);
    ftctest::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    e.mgr->AddAction(5, "777", "s", "/l", "/s");
    ASSERT_TRUE(WaitFailed(log, "s"));
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_GE(spent, std::chrono::milliseconds(2900));
    // The first block went out; the next one was offered all 31 times
    // (not once, as a first block is) while the reader left the index file.
    EXPECT_EQ(log.Count("[s] Write mapping file error"), 1);
    long long untakenMs = -1;
    for (const auto& line : log.Lines())
        if (line.find("[s] block [") != std::string::npos &&
            line.find("] not offered") != std::string::npos)
            untakenMs = std::atoll(line.c_str() + line.find("untaken for ") + 12);
    EXPECT_GE(untakenMs, 2900);
    const std::string stop = DragSourceStreamDataSender::StreamFolder() + "777.stp";
    ASSERT_TRUE(testsupport::WaitFor([&] { return Exists(stop); }));
    // Failed and waiting: its thread uses no CPU worth the name.
    std::vector<pid_t> started;
    for (pid_t tid : ThreadsNamed(kEngineThreads))
        if (!engineThreads.count(tid))
            started.push_back(tid);
    ASSERT_EQ(started.size(), 1u);
    auto threadCpu = [&] { return ThreadCpuSeconds(started[0]); };
    const double before = threadCpu();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu = threadCpu() - before;
    EXPECT_LT(cpu, 0.05);
    EXPECT_TRUE(e.mgr->StopTask("777"));
    EXPECT_EQ(e.Sent("cancelFile", "777"), 1);
    EXPECT_FALSE(Exists(stop));
}

TEST(FtcActionTask, AFailedOpenRequestFailsTheDownloadAtOnce) {
    Engine e;
    e.provider.error = 1;
    ftctest::LogCapture log;
    e.mgr->AddAction(3, "901", "x", "/l", "/x");
    ASSERT_TRUE(WaitFailed(log, "x"));
    // The session carrying the request gave up opening: the task failed
    // with it, without trying again.
    EXPECT_TRUE(log.Contains("FTC Session thread break due to step error"));
    // With the manager and its sessions ended, every try has been made.
    e.Shutdown();
    int opens = 0;
    for (const auto& ev : e.provider.Events())
        opens += ev == "info:0" ? 1 : 0;
    EXPECT_LE(opens, 2);  // one try per pool session, no second request
}

TEST(FtcActionTask, UploadsEndByThemselvesAndLeaveTheMap) {
    struct Case {
        const char* what;
        json fault;
        int code;
    };
    Engine e;
    ftctest::LogCapture log;
    const std::string bytes = RandomBytes(2u * kBlock + 9, 31);
    int n = 0;
    for (int type : {2, 4}) {
        SCOPED_TRACE(type);
        const std::string path = e.root + "/up" + std::to_string(type);
        WriteFile(path, bytes);
        const std::string id = std::to_string(600 + type);
        e.mgr->AddAction(type, id, "up.bin", path, "C:\\Users\\u\\Desktop\\up.bin");
        ASSERT_TRUE(e.WaitSent("closeFile", id));
        ASSERT_TRUE(WaitCollected(log, id, "up.bin"));
        EXPECT_FALSE(e.mgr->StopTask(id));
        EXPECT_EQ(Sha256Hex(ReadFile(e.sink + "/up.bin")), Sha256Hex(bytes));
        const auto ev = e.PeerEvents("uploadFile").back();
        EXPECT_EQ(ev["type"], type == 2 ? "fileCP" : "fileDrag");
        EXPECT_EQ(ev["attribute"], "<none>");
        EXPECT_FALSE(ev["hasMd5"].get<bool>());
        EXPECT_EQ(e.Requests("uploadFile").back()["fullPath"], "C:\\Users\\u\\Desktop\\up.bin");
        for (const auto& ub : e.Requests("uploadBlock"))
            EXPECT_FALSE(ub.contains("md5"));
        ++n;
    }
}

// The transfer dialog asks for a task's error text from the GUI thread while
// the manager thread deletes that task as it ends by itself: many uploads in
// a row, each asked about without pause until it is gone.
TEST(FtcActionTask, ErrorTextAskedWhileTheTaskEndsByItself) {
    Engine e;
    const std::string bytes = RandomBytes(kBlock / 4, 7);
    const std::string path = e.root + "/small";
    WriteFile(path, bytes);
    constexpr int kUploads = 15;
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    ftctest::LogCapture log;
    std::thread dialog([&] {
        while (!stop) {
            for (int i = 0; i < kUploads; ++i)
                (void)e.mgr->GetTaskErrorMsg(std::to_string(700 + i));
            ++asked;
        }
    });
    for (int i = 0; i < kUploads; ++i) {
        const std::string id = std::to_string(700 + i);
        e.mgr->AddAction(2, id, "small.bin", path, "C:\\Users\\u\\small.bin");
        ASSERT_TRUE(e.WaitSent("closeFile", id)) << id;
        ASSERT_TRUE(WaitCollected(log, id, "small.bin")) << id;
    }
    const int before = asked.load();
    ASSERT_TRUE(testsupport::WaitFor([&] { return asked.load() > before; }));
    stop = true;
    dialog.join();
    EXPECT_EQ(e.mgr->GetTaskErrorMsg("700"), "");
}

TEST(FtcActionTask, UploadFailuresSendOneCancelAndNoBadBlock) {
    Engine e;
    ftctest::LogCapture log;
    const std::string path = e.root + "/src";
    const std::string bytes = RandomBytes(3u * kBlock, 41);

    // Refused: code 3, no block sent, one "cancelFile".
    WriteFile(path, bytes);
    e.Fault({{"request", "uploadFile"}, {"kind", "set"}, {"key", "error"}, {"value", "no room"}});
    e.mgr->AddAction(2, "701", "src", path, "/dst");
    ASSERT_TRUE(e.WaitSent("cancelFile", "701"));
    EXPECT_TRUE(e.Requests("uploadBlock").empty());

    // The file shrinks after block 0 while the announcement is held: code 7,
    // no zero-padded block reaches the remote side.
    e.Fault({{"request", "uploadFile"}, {"kind", "hold"}, {"value", "announce"}});
    e.mgr->AddAction(2, "702", "src", path, "/dst");
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return !e.Requests("uploadFile").empty() && e.Requests("uploadFile").size() == 2; }));
    ASSERT_EQ(::truncate(path.c_str(), kBlock + 10), 0);
    e.peer.Control({{"cmd", "release"}, {"name", "announce"}});
    ASSERT_TRUE(e.WaitSent("cancelFile", "702"));
    EXPECT_EQ(e.Sent("cancelFile", "702"), 1);
    for (const auto& b : e.PeerEvents("block"))
        EXPECT_NE(b["blockID"], 1) << "a short block went out";

    // A missing local file: nothing announced, one "cancelFile".
    e.mgr->AddAction(4, "703", "gone", e.root + "/does-not-exist", "/dst");
    ASSERT_TRUE(e.WaitSent("cancelFile", "703"));
    EXPECT_EQ(e.Requests("uploadFile").size(), 2u);

    // The manager collects each failed upload and none is left.
    for (const auto& [id, name] : {std::pair<std::string, std::string>{"701", "src"},
                                   {"702", "src"},
                                   {"703", "gone"}}) {
        EXPECT_TRUE(WaitCollected(log, id, name)) << id;
        EXPECT_FALSE(e.mgr->StopTask(id)) << id;
    }
    EXPECT_EQ(e.Sent("cancelFile", "701"), 1);
    EXPECT_EQ(e.Sent("cancelFile", "703"), 1);
}

// The connections stay up but no request gets through: five failed sends of
// "uploadFile" are each followed by a resend, the sixth ends the task with
// one "cancelFile", and the task then leaves the map with nothing more sent.
TEST(FtcActionTask, SixthFailedAnnouncementFailsWithOneCancel) {
    Engine e(false, json::object(), Link::kRefusesRequests);
    ftctest::LogCapture log;
    WriteFile(e.root + "/a", "abc");
    e.mgr->AddAction(2, "801", "a", e.root + "/a", "/dst");
    ASSERT_TRUE(e.WaitSent("cancelFile", "801"));
    EXPECT_EQ(e.refused->load(), 6);
    // Collected from the map only once it has ended: nothing more can follow.
    ASSERT_TRUE(WaitCollected(log, "801", "a"));
    EXPECT_FALSE(e.mgr->StopTask("801"));
    EXPECT_EQ(e.refused->load(), 6);
    EXPECT_EQ(e.Sent("cancelFile", "801"), 1);
    EXPECT_EQ(e.Sent("closeFile", "801"), 0);
    EXPECT_TRUE(e.mgr->GetSessionMgr()->IsAvailable());
    EXPECT_TRUE(e.Requests("uploadFile").empty());
}
