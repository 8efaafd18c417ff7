// Starting a helper program in a given folder, and a time limit that ends
// the helper's own children too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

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

TEST(ProgramFolderTest, TimeLimitEndsTheWholeGroup) {
    qxcommon::ProgramOptions options;
    // Room for a loaded machine to start the shell and print the pid before
    // the limit; far below the 30 s the group would otherwise live.
    options.timeLimitMs = 3000;
    options.ownProcessGroup = true;
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        qxcommon::RunExternalProgram({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    ASSERT_FALSE(result.output.empty()) << "the shell printed no pid before the limit";
    const pid_t grandchild = std::stoi(result.output);
    // Reparented and reaped once killed: gone soon after.
    EXPECT_TRUE(testsupport::WaitFor([&] { return ::kill(grandchild, 0) != 0; }));
}

}  // namespace
