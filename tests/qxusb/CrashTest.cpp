// Crash dumps for real: a child that installs the handler and faults, and a
// signal sent to the running service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <regex>

#include "ServiceProcess.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Drives real processes into fatal signals and checks what each leaves behind: the signal it ended
// by, and a single dump whose name, modes and text fit the run. Both tests note the clock, start
// or signal the process, wait for its end and note the clock again. One shared checker then
// searches the dump folder with that time range, the pid and the signal. The wait has to come
// first, because only an ended process is sure to have finished writing its folder.
std::string LocalStamp(time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof(text), "%Y%m%d_%H_%M_%S", &local);
    return text;
}

// The one dump in the folder, checked for name, modes and content.
void ExpectOneDump(const std::string& folder, const std::string& prefix, pid_t pid, int signo,
                   const char* signal_name, time_t before, time_t after,
                   const std::string& executable) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path());
    ASSERT_EQ(1u, files.size()) << "exactly one file, no temporary left";
    const std::string name = files[0].filename().string();
    bool stamp_matches = false;
    // The exact second of the dump is unknown, so each second of the range is tried. With before
    // 100 and after 102, the stamps of 100, 101 and 102 would all be accepted.
    for (time_t t = before; t <= after; ++t) {
        if (name == prefix + "_" + LocalStamp(t) + "_" + std::to_string(pid) + ".dmp")
            stamp_matches = true;
    }
    EXPECT_TRUE(stamp_matches) << name;
    struct stat info {};
    ASSERT_EQ(0, stat(files[0].c_str(), &info));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray
    // special bit fails the check too.
    EXPECT_EQ(0600u, info.st_mode & 07777);
    ASSERT_EQ(0, stat(folder.c_str(), &info));
    EXPECT_EQ(0770u, info.st_mode & 07777);

    const std::string dump = ReadFile(files[0].string());
    // For SIGSEGV, which is 11 on Linux, this looks for "Signal: 11 (SIGSEGV,".
    EXPECT_NE(std::string::npos,
              dump.find("Signal: " + std::to_string(signo) + " (" + signal_name + ","))
        << dump.substr(0, 400);
    EXPECT_TRUE(std::regex_search(dump, std::regex("Fault address: 0x[0-9a-f]{16}")));
    EXPECT_TRUE(std::regex_search(dump, std::regex("\n  (rip|pc) 0x[0-9a-f]{16}\n")));
    const size_t backtrace = dump.find("Backtrace:\n");
    const size_t maps = dump.find("Maps:\n");
    ASSERT_NE(std::string::npos, backtrace);
    ASSERT_NE(std::string::npos, maps);
    EXPECT_LT(backtrace, maps);
    // The heading itself takes 11 characters, so a distance above 40 leaves at least 30 for the
    // frames.
    EXPECT_GT(maps - backtrace, 40u) << "frames listed";
    // The search starts at the maps, so a path printed in the backtrace cannot satisfy it.
    EXPECT_NE(std::string::npos, dump.find(executable + "\n", maps)) << "maps name the executable";
}

TEST(CrashHandlerTest, RealFaultsLeaveOneNamedDumpAndEndByTheirSignal) {
    struct Case {
        const char* kind;
        int signo;
        const char* name;
    };
    const Case cases[] = {
        {"null", SIGSEGV, "SIGSEGV"}, {"abort", SIGABRT, "SIGABRT"}, {"fpe", SIGFPE, "SIGFPE"},
        {"ill", SIGILL, "SIGILL"},    {"stack", SIGSEGV, "SIGSEGV"},
    };
    TempDir temp;
    const std::string child = QXUSB_CRASH_CHILD;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // A blank in the folder path: the final name is given without a shell.
        const std::string folder = temp / (std::string("dump ") + c.kind);
        const time_t before = time(nullptr);
        qxtest::ChildProcess process;
        process.Start({child, folder, "Crashy", c.kind}, temp.path());
        const int status = process.Wait();
        const time_t after = time(nullptr);
        // A handler that wrote its dump and then exited normally would fail here: the parent must
        // still see a death by signal.
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << " " << process.Err();
        EXPECT_EQ(c.signo, WTERMSIG(status));
        ExpectOneDump(folder, "Crashy", process.pid(), c.signo, c.name, before, after, child);
    }
}

TEST(CrashHandlerTest, SegvSentToTheServiceLeavesItsDump) {
    qxtest::ServiceProcess service("crash dir");
    service.Start({"--mode", "stub"});
    ASSERT_TRUE(service.WaitForLog("Listening on UNIX abstract socket"));
    const time_t before = time(nullptr);
    // No instruction faults here, yet the dump must have the same parts as one from a real fault.
    ASSERT_EQ(0, kill(service.pid(), SIGSEGV));
    const int status = service.Wait();
    const time_t after = time(nullptr);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    ExpectOneDump(service.dir() + "/dump", "QXUsbStub", service.pid(), SIGSEGV, "SIGSEGV", before,
                  after, service.exe());
}

}  // namespace
