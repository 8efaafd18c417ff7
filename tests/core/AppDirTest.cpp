#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "Common/FileMode.h"
#include "CoreTestSupport.h"
#include "common/AppDir.h"

extern char** environ;

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

// Starts a program with a changed environment, its outputs in files; the
// test stops it once it has seen what it waits for.
class Program {
public:
    Program(const std::string& path, const std::map<std::string, std::optional<std::string>>& env,
            const std::string& outPath, const std::string& errPath) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos)
                merged[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v)
                merged[k] = *v;
            else
                merged.erase(k);
        }
        std::vector<std::string> strings;
        for (const auto& [k, v] : merged)
            strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : strings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string arg0 = path;
        char* argv[] = {arg0.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() { Stop(); }
    bool Started() const { return pid_ > 0; }
    bool Running() {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void Stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Waits until the file holds a complete first line.
std::string WaitForFirstLine(const std::string& path, Program& program) {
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
        const std::string exe = app + "/corvantis-teamline";
        std::filesystem::copy_file(testsupport::BinDir() + "/corvantis-teamline", exe);
        if (!c.exeDirWritable)
            chmod(app.c_str(), 0500);

        const std::string dataDir = tmp / c.expectedDataDir;
        const std::string logPath = dataDir + "/log/corvantis-teamline.log";
        {
            Program program(exe,
                            {{"QT_QPA_PLATFORM", "offscreen"},
                             {"HOME", tmp / "home"},
                             {"XDG_DATA_HOME",
                              c.xdgSet ? std::optional<std::string>(tmp / "xdg") : std::nullopt}},
                            tmp / "stdout.txt", tmp / "stderr.txt");
            ASSERT_TRUE(program.Started());
            const std::string line = WaitForFirstLine(logPath, program);
            EXPECT_TRUE(std::regex_search(line, firstLine))
                << "first line: " << line << "\nstderr: " << ReadFile(tmp / "stderr.txt");
            EXPECT_TRUE(program.Running())
                << "the program ended early: " << ReadFile(tmp / "stderr.txt");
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
