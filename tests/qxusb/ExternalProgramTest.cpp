// The one program starter: input, merged or separate output, the time
// limit, the child's reset signals and a child that a signal ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Common/ExternalProgram.h"
#include "TestSupport.h"
#include "Wait.h"

using qxcommon::ProgramOptions;
using qxcommon::ProgramResult;
using qxcommon::RunExternalProgram;
using qxcommon::StderrMode;

namespace {

std::string Script(const testsupport::TempDir& dir, const std::string& name,
                   const std::string& body) {
    const std::string path = dir / name;
    testsupport::WriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0700);
    return path;
}

// The standard signals (1-31) of one mask line of /proc/self/status, as the
// child saw it. The C library keeps its own real-time signals out of reach.
unsigned long long StandardSignals(const std::string& status, const std::string& name) {
    const size_t at = status.find(name + ":\t");
    if (at == std::string::npos)
        return ~0ull;
    return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16) & 0x7fffffffull;
}

// Gone, or dead and waiting for whoever reaps orphans.
bool Ended(pid_t pid) {
    const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

}  // namespace

TEST(ExternalProgramTest, InputAndTheThreeOutputModes) {
    testsupport::TempDir dir;
    const std::string both = Script(dir, "both", "cat; echo err >&2\n");
    struct Case {
        StderrMode mode;
        const char* output;
        const char* errorOutput;
    } cases[] = {
        {StderrMode::kMerge, "in\nerr\n", ""},
        {StderrMode::kSeparate, "in\n", "err\n"},
    };
    for (const Case& c : cases) {
        ProgramOptions options;
        options.input = "in\n";
        options.stderrMode = c.mode;
        const ProgramResult r = RunExternalProgram({both}, options);
        EXPECT_TRUE(r.Succeeded());
        EXPECT_EQ(c.output, r.output);
        EXPECT_EQ(c.errorOutput, r.errorOutput);
    }
    // A large input that the child never reads does not block the caller.
    ProgramOptions big;
    big.input.assign(8 << 20, 'x');
    const ProgramResult r = RunExternalProgram({"true"}, big);
    EXPECT_TRUE(r.Succeeded());
    // Output past the limit is dropped, not kept and not blocking.
    ProgramOptions limited;
    limited.outputLimit = 5;
    EXPECT_EQ("01234", RunExternalProgram({"seq", "-s", "", "0", "20000"}, limited).output);
}

TEST(ExternalProgramTest, ChildKilledBySignalIsAFailureOfItsOwn) {
    testsupport::TempDir dir;
    // The stand-in crashes the way a broken curl or systemctl would.
    const std::string crash = Script(dir, "crash", "ulimit -c 0\necho before\nkill -SEGV $$\n");
    const ProgramResult r = RunExternalProgram({crash});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.Exited());
    EXPECT_FALSE(r.Succeeded());
    EXPECT_EQ(SIGSEGV, r.termSignal);
    EXPECT_EQ(qxcommon::kNoExitStatus, r.exitStatus);
    EXPECT_EQ("before\n", r.output);
    EXPECT_NE(std::string::npos,
              qxcommon::DescribeProgramEnd(r).find("killed by signal " +
                                                   std::to_string(SIGSEGV)));
    // Exit codes and a missing program stay what they were.
    const ProgramResult three = RunExternalProgram({Script(dir, "three", "exit 3\n")});
    EXPECT_EQ(3, three.exitStatus);
    EXPECT_EQ(0, three.termSignal);
    const ProgramResult missing = RunExternalProgram({dir / "missing"});
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(127, missing.exitStatus);
    EXPECT_EQ(ENOENT, missing.startErrno);
}

TEST(ExternalProgramTest, TimeLimitKillsTheChild) {
    ProgramOptions options;
    options.timeLimitMs = 200;
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult r = RunExternalProgram({"sleep", "3600"}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kWaitLimit);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(SIGKILL, r.termSignal);
    EXPECT_FALSE(r.Succeeded());
}

// A caller that gives up (the program's close) kills a run under way at
// once, the child's whole group with it, and starts none afterwards.
TEST(ExternalProgramTest, AnAbortDescriptorEndsTheRunOrKeepsItFromStarting) {
    testsupport::TempDir dir;
    // The child leaves a grandchild holding the output pipe and says when
    // both run.
    const std::string marker = dir / "grandchild";
    const std::string script =
        Script(dir, "stall", "sleep 3600 &\necho $! > " + marker + ".tmp\nmv " + marker +
                                 ".tmp " + marker + "\nsleep 3600\n");
    for (const bool firedFirst : {false, true}) {
        SCOPED_TRACE(firedFirst);
        std::remove(marker.c_str());
        int abort[2];
        ASSERT_EQ(pipe(abort), 0);
        if (firedFirst) {
            ASSERT_EQ(write(abort[1], "x", 1), 1);
        }
        ProgramOptions options;
        options.ownProcessGroup = true;
        options.abortFds = {abort[0]};
        ProgramResult r;
        std::atomic<bool> returned{false};
        std::thread run([&] {
            r = RunExternalProgram({script}, options);
            returned = true;
        });
        if (!firedFirst) {
            ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::FileExists(marker); }));
            ASSERT_EQ(write(abort[1], "x", 1), 1);
        }
        EXPECT_TRUE(testsupport::WaitFor([&] { return returned.load(); }));
        run.join();
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(r.started, !firedFirst);
        EXPECT_FALSE(r.Succeeded());
        EXPECT_NE(qxcommon::DescribeProgramEnd(r).find("abandoned"), std::string::npos);
        if (!firedFirst) {
            const pid_t grandchild = std::stoi(testsupport::ReadFile(marker));
            EXPECT_TRUE(testsupport::WaitFor([&] { return Ended(grandchild); }));
        }
        close(abort[0]);
        close(abort[1]);
    }
}

TEST(ExternalProgramTest, ChildStartsWithDefaultSignalsAndTheGivenEnvironment) {
    // What this process ignores or blocks must not reach the child: curl
    // would otherwise inherit an ignored SIGPIPE.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    const ProgramResult r = RunExternalProgram({"cat", "/proc/self/status"});
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(r.Succeeded());
    EXPECT_EQ(0u, StandardSignals(r.output, "SigIgn"));
    EXPECT_EQ(0u, StandardSignals(r.output, "SigBlk"));

    const std::vector<std::string> env = {"ONLY=this"};
    ProgramOptions options;
    options.environment = &env;
    EXPECT_EQ("ONLY=this\n", RunExternalProgram({"/usr/bin/env"}, options).output);
}
