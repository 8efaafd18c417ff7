// Starting a helper program in a given folder, and a time limit that ends
// the helper's own children too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "Common/ExternalProgram.h"
#include "TestSupport.h"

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
    options.timeLimitMs = 300;
    options.ownProcessGroup = true;
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        qxcommon::RunExternalProgram({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const pid_t grandchild = std::stoi(result.output);
    // Reparented and reaped once killed: gone within a moment.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(grandchild, 0) != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

}  // namespace
