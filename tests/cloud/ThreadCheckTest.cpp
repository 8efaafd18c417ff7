// The check that the GUI thread waits on nothing slow, seen from a test's
// side: a curl run, a child process, a thread join, a sleep or an I/O lock
// made on the GUI thread by the program's code fails the test that made it,
// naming the call and who made it; the same on a worker thread, or a wait
// that says it is short by design, passes. The program runs its own cases
// again as children, so that the failing cases never fail this suite.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Ports.h"
#include "ServiceTestSupport.h"
#include "TestSupport.h"
#include "cloud/CurlClient.h"
#include "common/IoMutex.h"
#include "common/SystemQuery.h"
#include "common/ThreadCheck.h"
#include "ftc/FTCClock.h"
#include "usb/RemoteUSBMgr.h"

namespace {

constexpr char kChildMode[] = "TEAMLINE_THREAD_CHECK_CHILD";

// A request that curl gives up on at once: nothing listens on the port.
void RunRefusedCurl() {
    CurlRequest request;
    const testsupport::RefusingPort closed;
    request.url = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/api/v1/x";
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

testsupport::ChildResult RunChildCase(const std::string& mode,
                                      const char* test = "ThreadCheck.CurlRunOnTheGuiThreadFailsTheTestThatMadeIt") {
    testsupport::ChildOptions options;
    options.env[kChildMode] = mode;
    options.env["QT_QPA_PLATFORM"] = std::string("offscreen");
    return testsupport::RunChild({Self(), std::string("--gtest_filter=") + test}, options);
}

// Each makes one kind of wait through the program's own code (the test's
// own code is not checked), from a function whose name the stack must show.
__attribute__((noinline)) void RunChildProgram() {
    int status = -1;
    ExecCmd({"true"}, &status);
    EXPECT_EQ(status, 0);
}

__attribute__((noinline)) void JoinAThread() {
    // The USB manager's stop waits for its thread, as the Options dialog's
    // service button did.
    RemoteUSBMgrTimings timings;
    timings.turn = std::chrono::milliseconds(1);
    RemoteUSBMgr manager(timings);
    ASSERT_TRUE(manager.Start(1));
    EXPECT_TRUE(manager.Stop());
}

__attribute__((noinline)) void SleepAWhile() { DefaultFTCClock().sleep(1); }

__attribute__((noinline)) void TakeAnIoLock() {
    static IoMutex lock("I/O lock: the test's");
    std::lock_guard<IoMutex> hold(lock);
}

struct WaitCase {
    const char* mode;
    void (*make)();
    const char* finding;  // what the failure names
    const char* maker;    // the frame it must show
};

const std::vector<WaitCase>& WaitCases() {
    static const std::vector<WaitCase> cases = {
        {"child", RunChildProgram, "wait on the GUI thread: child process run", "RunChildProgram"},
        {"join", JoinAThread, "wait on the GUI thread: thread join", "JoinAThread"},
        {"sleep", SleepAWhile, "wait on the GUI thread: sleep", "SleepAWhile"},
        {"iolock", TakeAnIoLock, "wait on the GUI thread: I/O lock: the test's", "TakeAnIoLock"},
    };
    return cases;
}

constexpr char kWaitTest[] = "ThreadCheck.WaitsOnTheGuiThreadFailTheTestThatMadeThem";
constexpr char kPassTest[] = "ThreadCheck.WaitsOnAWorkerOrAllowedAsShortPass";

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

TEST(ThreadCheck, WaitsOnTheGuiThreadFailTheTestThatMadeThem) {
#if !defined(TEAMLINE_THREAD_CHECK)
    GTEST_SKIP() << "the check is off in this build type";
#else
    if (const char* mode = std::getenv(kChildMode)) {
        TestApp();
        for (const WaitCase& c : WaitCases())
            if (std::string(mode) == c.mode)
                c.make();
        return;
    }
    ASSERT_FALSE(Self().empty());
    for (const WaitCase& c : WaitCases()) {
        SCOPED_TRACE(c.mode);
        const testsupport::ChildResult run = RunChildCase(c.mode, kWaitTest);
        EXPECT_NE(run.exitCode, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(c.finding), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.maker), std::string::npos)
            << "the stack names the code that waited:\n"
            << run.out;
        EXPECT_NE(run.out.find(std::string("[  FAILED  ] ") + kWaitTest), std::string::npos)
            << run.out;
    }
#endif
}

TEST(ThreadCheck, WaitsOnAWorkerOrAllowedAsShortPass) {
#if !defined(TEAMLINE_THREAD_CHECK)
    GTEST_SKIP() << "the check is off in this build type";
#else
    if (std::getenv(kChildMode)) {
        TestApp();
        std::thread worker([] {
            for (const WaitCase& c : WaitCases())
                c.make();
        });
        worker.join();
        // Said at the call to be short, with its bound: not a finding.
        threadcheck::AllowedWait allowed("the test's one-millisecond pause",
                                         std::chrono::milliseconds(1000));
        SleepAWhile();
        return;
    }
    ASSERT_FALSE(Self().empty());
    const testsupport::ChildResult run = RunChildCase("pass", kPassTest);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
#endif
}

// The map that routes the library's waits through the checked stand-ins is
// written by hand: a misspelt symbol would leave that primitive unchecked
// without a word. Every primitive it names is one the loaded libraries
// define, and the built library refers to none of them any more.
TEST(ThreadCheck, TheLibraryReachesEveryMappedPrimitiveOnlyThroughItsStandIn) {
#if !defined(TEAMLINE_THREAD_CHECK)
    GTEST_SKIP() << "the check is off in this build type";
#else
    std::ifstream map(std::string(TEAMLINE_SOURCE_DIR) + "/src/common/WaitChecks.map");
    ASSERT_TRUE(map.is_open());
    std::set<std::string> primitives;
    for (std::string line; std::getline(map, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string primitive, standIn;
        fields >> primitive >> standIn;
        ASSERT_EQ(standIn.rfind("teamline_checked_", 0), 0u) << line;
        primitives.insert(primitive);
        // The program's own runner is linked in statically, not exported.
        if (primitive.rfind("_ZN8qxcommon", 0) == 0)
            continue;
        EXPECT_NE(dlsym(RTLD_DEFAULT, primitive.c_str()), nullptr)
            << primitive << " is defined by no loaded library";
    }
    EXPECT_GT(primitives.size(), 40u);
    const testsupport::ChildResult nm =
        testsupport::RunChild({"/usr/bin/nm", "--undefined-only", TEAMLINE_CORE_ARCHIVE});
    ASSERT_EQ(nm.exitCode, 0) << nm.err;
    size_t references = 0;
    for (const std::string& line : testsupport::SplitLines(nm.out)) {
        const std::string symbol = line.substr(line.find_last_of(' ') + 1);
        EXPECT_EQ(primitives.count(symbol), 0u) << "the library still calls " << symbol;
        references += symbol.rfind("teamline_checked_", 0) == 0 ? 1 : 0;
    }
    EXPECT_GT(references, 0u) << "no call of the library goes through a stand-in";
#endif
}
