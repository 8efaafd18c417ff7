#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "Common/FileMode.h"
#include "CoreTestSupport.h"
#include "StartupTestSupport.h"
#include "common/AppDir.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

// Waits until the file holds a complete first line.
std::string WaitForFirstLine(const std::string& path, startuptest::Background& program) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = ReadFile(path);
        auto nl = text.find('\n');
        if (nl != std::string::npos)
            return text.substr(0, nl);
        if (!program.Running())
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

}  // namespace

// A copy of the built program, started from a folder of its own, keeps its
// data where the folder decision says.
TEST(AppDirProgram, CopyOfProgramLogsUnderTheDecidedFolder) {
    struct Case {
        const char* name;
        bool exeDirWritable;
        bool xdgSet;
        const char* expectedDataDir;  // relative to the case's temp folder
    } cases[] = {
        {"own writable folder", true, true, "app"},
        {"read-only folder, XDG_DATA_HOME set", false, true, "xdg/corvantis-teamline"},
        {"read-only folder, XDG_DATA_HOME unset", false, false,
         "home/.local/share/corvantis-teamline"},
    };
    const std::regex firstLine(R"(^\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] \[ZNB\.I\]:\[main\] )");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Root may write any folder, so the read-only cases need a plain user.
        if (!c.exeDirWritable && geteuid() == 0)
            continue;
        TempDir tmp;
        const std::string app = tmp / "app";
        ASSERT_TRUE(qxcommon::EnsurePrivateDir(app));
        ASSERT_TRUE(qxcommon::EnsurePrivateDir(tmp / "home"));
        ASSERT_TRUE(qxcommon::EnsurePrivateDir(tmp / "xdg"));
        const std::string exe = startuptest::CopyProgram(tmp.path(), "app");
        if (!c.exeDirWritable)
            chmod(app.c_str(), 0500);

        const std::string dataDir = tmp / c.expectedDataDir;
        const std::string logPath = dataDir + "/log/corvantis-teamline.log";
        {
            startuptest::Background program(
                {exe},
                {{"QT_QPA_PLATFORM", "offscreen"},
                 {"HOME", tmp / "home"},
                 {"XDG_DATA_HOME",
                  c.xdgSet ? std::optional<std::string>(tmp / "xdg") : std::nullopt}},
                tmp / "stdout.txt", tmp / "stderr.txt");
            ASSERT_GT(program.Pid(), 0);
            const std::string line = WaitForFirstLine(logPath, program);
            EXPECT_TRUE(std::regex_search(line, firstLine))
                << "first line: " << line << "\nstderr: " << ReadFile(tmp / "stderr.txt");
            EXPECT_TRUE(program.Running())
                << "the program ended early: " << ReadFile(tmp / "stderr.txt");
            // A polite stop, so that the console output reaches its file.
            program.Signal(SIGTERM);
            EXPECT_TRUE(program.Wait(60000));
        }
        EXPECT_EQ(qxcommon::FileModeBits(dataDir + "/log"), 0700);
        EXPECT_EQ(qxcommon::FileModeBits(logPath), 0600);
        // The console shows the same line.
        EXPECT_TRUE(std::regex_search(ReadFile(tmp / "stdout.txt"), firstLine));
        // Nothing landed in the other candidate folders.
        for (const char* other : {"app/log", "xdg/corvantis-teamline/log",
                                  "home/.local/share/corvantis-teamline/log"}) {
            if (tmp / other == dataDir + "/log")
                continue;
            EXPECT_FALSE(FileExists(tmp / other)) << other;
        }
        chmod(app.c_str(), 0700);
    }
}

TEST(AppDirFacts, ReadFromTheRunningProcess) {
    const AppDirFacts facts = ReadAppDirFacts();
    EXPECT_EQ(facts.exeDir, ExecutableDir());
    EXPECT_EQ(std::filesystem::path(facts.exeDir),
              std::filesystem::canonical("/proc/self/exe").parent_path());
    EXPECT_TRUE(facts.exeDirOwnedByUser);  // the build tree belongs to its user
    EXPECT_TRUE(facts.exeDirWritable);
    EXPECT_EQ(DefaultAppDir(), facts.exeDir);
}
