// Starting a helper program in a given folder, and a time limit that ends
// the helper's own children too.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/ExternalProgram.h"
#include "TestSupport.h"
#include "Wait.h"

namespace {

TEST(ProgramFolderTest, RunsInTheGivenFolder) {
    testsupport::TempDir dir;
    const std::string folder = dir.path() + "/a b;c";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    qxcommon::ProgramOptions options;
    options.workingDirectory = folder;
    const auto result = qxcommon::RunExternalProgram({"pwd"}, options);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, folder + "\n");
}

// The live processes whose environment holds `entry`.
std::vector<pid_t> ProcessesWith(const std::string& entry) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        // Empty for a zombie: it has ended, only its parent has not reaped it.
        const std::string environ = testsupport::ReadFile("/proc/" + std::string(e->d_name) + "/environ");
        size_t at = 0;
        while (at < environ.size()) {
            const size_t next = environ.find('\0', at);
            const std::string one = environ.substr(at, next == std::string::npos ? std::string::npos : next - at);
            if (one == entry) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
            if (next == std::string::npos)
                break;
            at = next + 1;
        }
    }
    ::closedir(proc);
    return found;
}

TEST(ProgramFolderTest, TimeLimitEndsTheWholeGroup) {
    // Every process of the group carries this entry in its environment, so
    // the test finds the shell's child without the shell having to report it
    // before the limit: a loaded machine may not even start it by then, and
    // then there is nothing left over either.
    const std::string mark = "TEAMLINE_GROUP_MARK=" + std::to_string(::getpid()) + "-" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::vector<std::string> environment = {mark, "PATH=/usr/bin:/bin"};
    qxcommon::ProgramOptions options;
    options.timeLimitMs = 3000;
    options.ownProcessGroup = true;
    options.environment = &environment;
    const auto start = std::chrono::steady_clock::now();
    const auto result = qxcommon::RunExternalProgram({"/bin/sh", "-c", "sleep 120 & wait"}, options);
    EXPECT_TRUE(result.timedOut);
    // A group left alive would hold the output pipe, and the run with it,
    // for the two minutes of its sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // Reparented and reaped once killed: gone soon after.
    EXPECT_TRUE(testsupport::WaitFor([&] { return ProcessesWith(mark).empty(); }));
    for (const pid_t left : ProcessesWith(mark))
        ::kill(left, SIGKILL);
}

}  // namespace
