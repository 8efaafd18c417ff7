// The check that no blocking network call runs on the GUI thread, seen from
// a test's side: a curl run made on the GUI thread fails the test that made
// it, naming the call; the same run on a worker thread passes. The program
// runs its own case again as a child, so that the failing case never fails
// this suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <string>
#include <thread>

#include "Ports.h"
#include "ServiceTestSupport.h"
#include "TestSupport.h"
#include "cloud/CurlClient.h"
#include "common/ThreadCheck.h"

namespace {

constexpr char kChildMode[] = "TEAMLINE_THREAD_CHECK_CHILD";

// A request that curl gives up on at once: nothing listens on the port.
void RunRefusedCurl() {
    CurlRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/api/v1/x";
    request.maxTimeMs = 5000;
    std::string errorText, output;
    int httpStatus = 0, connectStatus = 0;
    const int result = request.Run(errorText, httpStatus, connectStatus, output);
    EXPECT_NE(result, 0) << "the request was meant to be refused";
}

std::string Self() {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

testsupport::ChildResult RunChildCase(const std::string& mode) {
    testsupport::ChildOptions options;
    options.env[kChildMode] = mode;
    options.env["QT_QPA_PLATFORM"] = std::string("offscreen");
    return testsupport::RunChild(
        {Self(), "--gtest_filter=ThreadCheck.CurlRunOnTheGuiThreadFailsTheTestThatMadeIt"},
        options);
}

}  // namespace

TEST(ThreadCheck, CurlRunOnTheGuiThreadFailsTheTestThatMadeIt) {
#if !defined(TEAMLINE_THREAD_CHECK)
    GTEST_SKIP() << "the check is off in this build type";
#else
    if (const char* mode = std::getenv(kChildMode)) {
        TestApp();
        if (std::string(mode) == "gui") {
            RunRefusedCurl();
        } else {
            std::thread worker(RunRefusedCurl);
            worker.join();
        }
        return;
    }
    ASSERT_FALSE(Self().empty());
    const testsupport::ChildResult onGui = RunChildCase("gui");
    EXPECT_NE(onGui.exitCode, 0) << onGui.out << onGui.err;
    EXPECT_NE(onGui.out.find("blocking network call on the GUI thread: curl run"),
              std::string::npos)
        << onGui.out;
    EXPECT_NE(onGui.out.find("RunRefusedCurl"), std::string::npos)
        << "the stack names the code that made the call:\n"
        << onGui.out;
    EXPECT_NE(onGui.out.find("[  FAILED  ] ThreadCheck.CurlRunOnTheGuiThreadFailsTheTestThatMadeIt"),
              std::string::npos)
        << onGui.out;

    const testsupport::ChildResult onWorker = RunChildCase("worker");
    EXPECT_EQ(onWorker.exitCode, 0) << onWorker.out << onWorker.err;
    EXPECT_NE(onWorker.out.find("[  PASSED  ] 1 test"), std::string::npos) << onWorker.out;
#endif
}
