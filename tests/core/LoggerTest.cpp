/*
 * Drives the process-wide logger and reads back what it wrote: file name and modes, rotation,
 * level and target changes, the console fallback and lines from many threads. Each test works in
 * the folder its fixture provides and puts settings, folders or old log files in place before its
 * first GetLogger() call, since the checks depend on what the logger finds when it starts. Checks
 * of console output swap descriptor 1 or 2 for a file while lines are logged, then restore it
 * before judging the text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "Common/FileMode.h"
#include "CoreTestSupport.h"
#include "common/Logger.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::WriteFile;

namespace {

// The function name is part of each line: code directly in a test logs as TestBody. A lambda logs
// as operator(), so the thread test below has a pattern of its own.
const std::regex kInfoLineStart(R"(^\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] \[ZNB\.I\]:\[TestBody\] )");

// Sends one of this process's standard outputs to a file for a while.
class FdCapture {
public:
    // Both streams are flushed before the swap, or text buffered earlier would end up in the
    // capture file. After dup2 the file stays open through fd_, so f can be closed.
    FdCapture(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_ = dup(fd_);
        int f = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(f, fd_);
        close(f);
    }
    // Puts the output back even when a failed ASSERT leaves the test early.
    ~FdCapture() { Finish(); }
    // Flushes while fd_ still leads to the file; after the restore, buffered text would go to the
    // real output and be missing from the result. The restore happens once, and a later call just
    // reads the file again.
    std::string Finish() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            std::fflush(stderr);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
        return ReadFile(path_);
    }

private:
    int fd_;
    std::string path_;
    // Duplicate of the original output, or -1 once that has been put back.
    int saved_ = -1;
};

// A missing file gives -1, so it fails a "greater than 0" check as an empty one does.
off_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

class LoggerTest : public AppDirTest {
protected:
    std::string LogDir() const { return dir_.path() + "/log"; }
    std::string LogPath() const { return LogDir() + "/corvantis-teamline.log"; }
    // For tests that plant a log file before the logger exists.
    void MakeLogDir() const { ASSERT_TRUE(qxcommon::EnsurePrivateDir(LogDir())); }
};

struct FileCase {
    bool hostline;
    bool folderExistsWideOpen;
    const char* fileName;
};

// GoogleTest finds this by argument-dependent lookup and shows the file name instead of the
// struct's bytes.
void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.fileName;
}

class LoggerFileTest : public LoggerTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(LoggerFileTest, FirstLineNameAndPrivateModes) {
    const FileCase& c = GetParam();
    // The setting picks the file name, so it must be on disk before GetLogger() runs.
    if (c.hostline) {
        qxcommon::EnsurePrivateDir(dir_.path() + "/config");
        WriteFile(SettingsPath(), "[General]\nhost-line=true\n");
    }
    if (c.folderExistsWideOpen) {
        ASSERT_EQ(mkdir(LogDir().c_str(), 0777), 0);
        // The mode given to mkdir is reduced by the umask (0777 under 022 becomes 0755); chmod is
        // not.
        chmod(LogDir().c_str(), 0777);
    }
    // Under 022 an ordinary create gives 0755 folders and 0644 files at most, so the 0700 and 0600
    // expected below must be set on purpose. The second umask call restores the old mask and
    // returns the one the logger left.
    const mode_t before = umask(022);
    GetLogger();
    LOG_INFO("first {}", 1);
    EXPECT_EQ(umask(before), 022u) << "the logger changed the file-creation mask";

    const std::string path = LogDir() + "/" + c.fileName;
    EXPECT_EQ(GetLogFilePath(), path);
    // No flush is needed: the logger starts with flush level info, so the line is already in the
    // file.
    const auto lines = SplitLines(ReadFile(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], kInfoLineStart)) << lines[0];
    EXPECT_NE(lines[0].find("] first 1"), std::string::npos) << lines[0];
    EXPECT_EQ(qxcommon::FileModeBits(LogDir()), 0700);
    EXPECT_EQ(qxcommon::FileModeBits(path), 0600);
    EXPECT_EQ(GetLogger().target, 1);
    EXPECT_EQ(GetLogger().level, 2);
    EXPECT_EQ(GetLogger().sinks.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Editions, LoggerFileTest,
                         ::testing::Values(FileCase{false, false, "corvantis-teamline.log"},
                                           FileCase{true, true, "corvantis-hostline.log"}),
                         [](const auto& info) {
                             return info.param.hostline ? "Hostline" : "Teamline";
                         });

TEST_F(LoggerTest, RotatesPastOneMebibyte) {
    GetLogger();
    const std::string payload(1000, 'x');
    // 1.1 * 1048576 / 1000 is 1153.4, so 1154 lines are written. With over 1000 bytes each they
    // pass the limit once but stay well below twice the limit, hence one rotated file and no
    // second.
    const int lines = static_cast<int>(1.1 * 1048576 / 1000) + 1;
    for (int i = 0; i < lines; ++i)
        LOG_INFO("{} {}", i, payload);
    const std::string rotated = LogDir() + "/corvantis-teamline.1.log";
    ASSERT_TRUE(FileExists(rotated));
    EXPECT_FALSE(FileExists(LogDir() + "/corvantis-teamline.2.log"));
    EXPECT_LE(FileSize(rotated), 1048576);
    // A line with its prefix is under 1100 bytes, so the rotated file ends less than one such line
    // short of the limit.
    EXPECT_GT(FileSize(rotated), 1048576 - 1100);
    EXPECT_GT(FileSize(LogPath()), 0);
    EXPECT_EQ(qxcommon::FileModeBits(rotated), 0600);
    EXPECT_EQ(qxcommon::FileModeBits(LogPath()), 0600);
    // Counting both files shows that the line which set off the rotation was neither lost nor
    // written twice.
    const size_t total =
        SplitLines(ReadFile(rotated)).size() + SplitLines(ReadFile(LogPath())).size();
    EXPECT_EQ(total, static_cast<size_t>(lines));
}

TEST_F(LoggerTest, AppendsToAnExistingFile) {
    MakeLogDir();
    WriteFile(LogPath(), "line of the previous run\n");
    GetLogger();
    LOG_INFO("this run");
    const auto lines = SplitLines(ReadFile(LogPath()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "line of the previous run");
    EXPECT_NE(lines[1].find("this run"), std::string::npos);
}

// The size is acted on when a line is written, not when the file is opened. The old content then
// moves as a whole and the new file holds the new line alone.
TEST_F(LoggerTest, FileAlreadyPastLimitRotatesAtFirstLineNotAtStart) {
    MakeLogDir();
    const std::string old(1258291, 'o');  // 1.2 MiB
    WriteFile(LogPath(), old);
    GetLogger();
    EXPECT_FALSE(FileExists(LogDir() + "/corvantis-teamline.1.log"));
    EXPECT_EQ(FileSize(LogPath()), static_cast<off_t>(old.size()));
    LOG_INFO("first line");
    EXPECT_EQ(ReadFile(LogDir() + "/corvantis-teamline.1.log"), old);
    const auto lines = SplitLines(ReadFile(LogPath()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("first line"), std::string::npos);
}

TEST_F(LoggerTest, SetLoggerLevelTable) {
    using L = spdlog::level::level_enum;
    // The rows run in order on one logger, and the order matters: request 6 leaves the flush level
    // alone, so it shows info in the first row and trace after request 0. Numbers outside 0 to 6
    // fall back to info.
    struct Case {
        int request;
        L level;
        L flush;
    } cases[] = {
        {6, L::off, L::info},                            // silenced, flush level kept
        {0, L::trace, L::trace}, {6, L::off, L::trace},  // keeps the earlier flush level
        {7, L::info, L::info},   {-1, L::info, L::info},        {3, L::warn, L::warn},
        {4, L::err, L::err},     {5, L::critical, L::critical}, {1, L::debug, L::debug},
        {2, L::info, L::info},   {1000, L::info, L::info},
    };
    AppLogger& holder = GetLogger();
    for (const auto& c : cases) {
        holder.SetLoggerLevel(c.request);
        auto logger = holder.Get();
        EXPECT_EQ(logger->level(), c.level) << c.request;
        EXPECT_EQ(logger->flush_level(), c.flush) << c.request;
        // The request is kept as given: after 1000 this reads 1000 although the logger runs at
        // info.
        EXPECT_EQ(holder.level, c.request);
    }
}

// The level in force before the call decides: going from trace to 4 is noted although error level
// would hide such a note, while going from error to 1 is not.
TEST_F(LoggerTest, LevelChangeNotedOnlyAfterTraceOrDebug) {
    AppLogger& holder = GetLogger();
    for (int request : {1, 0, 4, 1, 2, 3})
        holder.SetLoggerLevel(request);
    // Before each call the level was: info, debug, trace, error, debug, info.
    std::vector<std::string> notes;
    for (const auto& line : SplitLines(ReadFile(LogPath()))) {
        // Cutting at the marker drops the time stamp, which differs from run to run.
        auto at = line.find("SetLoggerLevel:");
        if (at != std::string::npos)
            notes.push_back(line.substr(at));
    }
    EXPECT_EQ(notes, (std::vector<std::string>{"SetLoggerLevel:0", "SetLoggerLevel:4",
                                               "SetLoggerLevel:2"}));
}

// A regular file where the log folder should be: the program still starts
// and logs to the console (this holds for root too).
TEST_F(LoggerTest, BlockedLogFolderGivesConsoleOnlyLogger) {
    WriteFile(LogDir(), "not a folder\n");
    // Both captures start before the logger does, so a complaint made during its start is caught
    // too.
    FdCapture out(1, dir_.path() + "/stdout.txt");
    FdCapture err(2, dir_.path() + "/stderr.txt");
    AppLogger& holder = GetLogger();
    LOG_INFO("console only {}", 1);
    LOG_INFO("console only {}", 2);
    LOG_DEBUG("not shown");
    // Ended before the checks, so that failure messages reach the real output.
    const std::string errText = err.Finish();
    const std::string outText = out.Finish();

    ASSERT_TRUE(holder.Get());
    EXPECT_EQ(holder.sinks.size(), 1u);
    // One line for the start and both log lines together: the trouble is told once, not per line.
    EXPECT_EQ(SplitLines(errText).size(), 1u) << errText;
    EXPECT_NE(errText.find("console only"), std::string::npos) << errText;  // says what happened
    const auto lines = SplitLines(outText);
    ASSERT_EQ(lines.size(), 2u) << outText;
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::regex_search(lines[i], kInfoLineStart)) << lines[i];
        EXPECT_NE(lines[i].find("console only " + std::to_string(i + 1)), std::string::npos);
    }
    EXPECT_EQ(ReadFile(LogDir()), "not a folder\n");
}

TEST_F(LoggerTest, ConcurrentLinesStayWholeOnConsoleAndFile) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    const std::string padding(100, 'p');
    FdCapture out(1, dir_.path() + "/stdout.txt");
    GetLogger();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while the threads run; padding can be a
        // reference since it outlives the join.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                LOG_INFO("thread {} line {} {}", t, i, padding);
        });
    }
    for (auto& th : threads)
        th.join();
    const std::string outText = out.Finish();

    // Anchored at both ends with the exact padding length, so a cut line or two run together do
    // not match.
    const std::regex whole(
        R"(^\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] \[ZNB\.I\]:\[operator\(\)\] thread (\d) line (\d+) p{100}$)");
    for (const std::string& text : {outText, ReadFile(LogPath())}) {
        std::set<std::pair<int, int>> seen;
        for (const auto& line : SplitLines(text)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
            seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
        }
        // Pairs repeat nowhere among the 8 * 400 lines, so 3200 distinct ones mean none is
        // missing.
        EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    }
}

TEST_F(LoggerTest, SwitchTargetToPlainFileAndBack) {
    AppLogger& holder = GetLogger();
    // Held across both switches; it and the bare pointer must stay usable after the holder has
    // moved on.
    auto before = holder.Get();
    spdlog::logger* peeked = holder.Peek();  // what a LOG_* line in flight holds
    EXPECT_EQ(peeked, before.get());
    LOG_INFO("rotating before");
    ASSERT_EQ(unlink(LogPath().c_str()), 0);  // the plain file is made afresh

    FdCapture out(1, dir_.path() + "/stdout.txt");
    holder.SetLoggerTarget(0);
    EXPECT_EQ(holder.target, 0);
    LOG_INFO("plain line");
    holder.Get()->flush();
    EXPECT_NE(ReadFile(LogPath()).find("[TestBody] plain line"), std::string::npos);
    EXPECT_EQ(qxcommon::FileModeBits(LogPath()), 0600);
    before->info("an old copy of the logger still works");
    peeked->info("so does a line that took the logger before the switch");

    holder.SetLoggerTarget(1);
    EXPECT_EQ(holder.target, 1);
    LOG_INFO("rotating again");
    holder.Get()->flush();
    const std::string outText = out.Finish();
    const std::string text = ReadFile(LogPath());
    EXPECT_NE(text.find("[TestBody] rotating again"), std::string::npos) << text;
    // The registry must follow each switch, so a lookup by name gives the logger now in use.
    EXPECT_EQ(spdlog::get("ZNB"), holder.Get());
    // Only the first logger wrote to the console.
    EXPECT_EQ(outText.find("plain line"), std::string::npos);
    EXPECT_EQ(outText.find("rotating again"), std::string::npos);
}

// A thread may log after its thread-local objects are gone (the main
// thread's exit handlers do): the line still reaches the console and the
// file whole, and nothing freed is touched (the address sanitizer watches).
namespace {
// Thread-locals are destroyed in reverse order of construction, so an instance made first logs
// when the later ones are already gone.
struct LogsWhenItsThreadEnds {
    ~LogsWhenItsThreadEnds() { LOG_INFO("after the thread's locals {}", std::string(400, 'z')); }
};
}  // namespace

TEST_F(LoggerTest, ALineLoggedAfterTheThreadsLocalsAreGoneIsWrittenWhole) {
    GetLogger();
    std::thread([] {
        // Made before the logger's own per-thread line, so it goes after it.
        thread_local LogsWhenItsThreadEnds ender;
        (void)&ender;
        LOG_INFO("before the end {}", std::string(400, 'y'));
    }).join();
    // join() returns after the thread's local destructors have run, so both lines are written by
    // now.
    const auto lines = SplitLines(ReadFile(LogPath()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] before the end " + std::string(400, 'y')), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("] after the thread's locals " + std::string(400, 'z')), std::string::npos)
        << lines[1];
}
