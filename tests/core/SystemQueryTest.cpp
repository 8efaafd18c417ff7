// Other programs' output, service-unit queries, the Wi-Fi level, the runtime
// folder, the User-Agent and the HTTP date.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>

#include "CoreTestSupport.h"
#include "common/Logger.h"
#include "common/SystemQuery.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

// Folder that SetUp puts first in PATH, so a program started by its bare name is taken from here
// before the system's own one.
std::string FakeBin() {
    return testsupport::SourceDir() + "/tests/fakebin";
}

// Steers the fake programs through the environment: FAKE_OUTPUT is what they print, FAKE_STATUS is
// their exit status, and FAKE_ARGS_FILE names the file that receives their arguments, one per
// line.
class SystemQueryTest : public AppDirTest {
protected:
    void SetUp() override {
        AppDirTest::SetUp();
        const char* path = std::getenv("PATH");
        oldPath_ = path ? path : "";
        setenv("PATH", (FakeBin() + ":" + oldPath_).c_str(), 1);
        setenv("FAKE_ARGS_FILE", (work_ / "args").c_str(), 1);
        // The environment outlives a test in the same process and TearDown puts back only PATH, so
        // an earlier test's answers are cleared here.
        unsetenv("FAKE_OUTPUT");
        unsetenv("FAKE_STATUS");
    }
    // Needed because some tests point PATH at an empty folder, which would hide every program from
    // the tests after them.
    void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
    // Flushes first, since lines still buffered in the logger would be missing from the file.
    std::string Log() const {
        if (auto logger = GetLogger().Get())
            logger->flush();
        return ReadFile(dir_.path() + "/log/corvantis-teamline.log");
    }
    std::string oldPath_;
    TempDir work_;
};

}  // namespace

TEST_F(SystemQueryTest, ExecCmdReturnsOutputWithLineEndsAndStatus) {
    setenv("FAKE_OUTPUT", "active\nsecond line\n", 1);
    setenv("FAKE_STATUS", "3", 1);
    // Starts from a value no case expects, so a status that ExecCmd never wrote shows up as a
    // failure.
    int status = -5;
    EXPECT_EQ(ExecCmd({"systemctl", "is-active", "x"}, &status), "active\nsecond line\n");
    EXPECT_EQ(status, 3);

    // A program that prints nothing still reports its status.
    setenv("FAKE_OUTPUT", "", 1);
    setenv("FAKE_STATUS", "0", 1);
    status = -5;
    EXPECT_EQ(ExecCmd({"systemctl"}, &status), "");
    EXPECT_EQ(status, 0);
}

TEST_F(SystemQueryTest, ExecCmdMissingProgramGives127AndOneErrorLine) {
    int status = -5;
    EXPECT_EQ(ExecCmd({"no-such-program-here"}, &status), "");
    // 127 is the status a shell gives for a command it can't find.
    EXPECT_EQ(status, 127);
    const std::string log = Log();
    // Counts lines rather than occurrences, so one message that names the program twice still
    // counts once.
    size_t count = 0;
    for (const std::string& line : testsupport::SplitLines(log))
        if (line.find("no-such-program-here") != std::string::npos)
            ++count;
    EXPECT_EQ(count, 1u) << log;
    EXPECT_NE(log.find("[ZNB.E]:[ExecCmd]"), std::string::npos) << log;
}

TEST_F(SystemQueryTest, ExecCmdReportsACrashedProgramAsAFailure) {
    // A stand-in that crashes as a broken systemctl would.
    const std::string crash = work_ / "crash";
    // The shell kills itself through $$, so the parent sees a death by signal and not an ordinary
    // exit code. The echo comes first to prove that output written before the crash is kept, and
    // ulimit stops a core file from being left behind.
    testsupport::WriteFile(crash, "#!/bin/sh\nulimit -c 0\necho partial\nkill -SEGV $$\n");
    chmod(crash.c_str(), 0700);
    // The logger's file may belong to an earlier test's folder: read the
    // line from a sink of our own.
    auto logger = GetLogger().Get();
    ASSERT_TRUE(logger);
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    // Must be the last sink until pop_back below. Only EXPECT is used in between, because a failed
    // ASSERT would return early and leave the sink on the shared logger.
    logger->sinks().push_back(ring);
    int status = 0;
    EXPECT_EQ(ExecCmd({crash}, &status), "partial\n");
    logger->sinks().pop_back();
    // A program ended by a signal has no exit code, and -1 can't be mistaken for one, as those run
    // from 0 to 255.
    EXPECT_EQ(status, -1);
    bool logged = false;
    for (const std::string& line : ring->last_formatted())
        logged = logged || line.find("killed by signal " + std::to_string(SIGSEGV)) != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(SystemQueryTest, ExecCmdPassesShellTextAsLiteralArguments) {
    TempDir cwd;
    // Moves to an empty folder, so that if a shell ever interpreted one of the arguments, the file
    // x would appear there and be noticed.
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    // One output line per argument also shows the boundaries: "a; touch x" has to arrive as a
    // single argument, with its blanks and semicolon.
    const std::string out =
        ExecCmd({"printargs", "a; touch x", "$(touch x)", "`touch x`", "it's \"q\""});
    EXPECT_EQ(out, "a; touch x\n$(touch x)\n`touch x`\nit's \"q\"\n");
    EXPECT_FALSE(FileExists(cwd / "x"));
}

TEST_F(SystemQueryTest, ServiceQueriesAskSystemctlAndCompareTrimmedAnswer) {
    // The rows pin down an exact comparison after trimming: "inactive" contains "active" and
    // "enabled-runtime" begins with "enabled", yet both are false, and so is "Active" with its
    // capital. An empty answer with status 0 is false too, so a successful exit alone is not a
    // yes.
    struct Case {
        bool enabledQuery;
        const char* output;
        const char* status;
        bool expected;
    } cases[] = {
        {false, "active\n", "0", true},    {false, "  active  \n", "0", true},
        {false, "inactive\n", "3", false}, {false, "", "0", false},
        {false, "Active\n", "0", false},   {true, "enabled\n", "0", true},
        {true, "disabled\n", "1", false},  {true, "enabled-runtime\n", "0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.enabledQuery ? "is-enabled " : "is-active ") + c.output);
        setenv("FAKE_OUTPUT", c.output, 1);
        setenv("FAKE_STATUS", c.status, 1);
        const bool result = c.enabledQuery ? CheckServiceEnabled(QStringLiteral("QXUsb.service"))
                                           : CheckServiceActive(QStringLiteral("QXUsb.service"));
        EXPECT_EQ(result, c.expected);
        // Compares the whole file, so it must hold just this call's verb and unit name, with
        // nothing left from the row before.
        EXPECT_EQ(ReadFile(work_ / "args"),
                  std::string(c.enabledQuery ? "is-enabled" : "is-active") + "\nQXUsb.service\n");
    }
}

TEST_F(SystemQueryTest, ServiceQueriesWithoutSystemctlAreFalseAndLogged) {
    TempDir empty;
    // Replaces PATH instead of extending it, so neither the fake nor a real systemctl can be
    // found.
    setenv("PATH", empty.path().c_str(), 1);
    EXPECT_FALSE(CheckServiceActive(QStringLiteral("QXUsb.service")));
    EXPECT_FALSE(CheckServiceEnabled(QStringLiteral("QXUsbOp.service")));
    const std::string log = Log();
    EXPECT_NE(log.find("[CheckServiceActive] Cannot get QXUsb.service status"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[CheckServiceEnabled] Cannot get QXUsbOp.service enable status"),
              std::string::npos)
        << log;
}

TEST_F(SystemQueryTest, WifiSignalLevelFromIwconfig) {
    // The number after the first "Signal level=" counts, with or without a unit: "60/70" gives 60,
    // and of -40 and -80 the first wins. Text that is no number, a missing field and 99999999999,
    // which doesn't fit a 32-bit int, all give 0.
    struct Case {
        const char* output;
        int expected;
    } cases[] = {
        {"wlan0  IEEE 802.11  ESSID:\"x\"\n  Link Quality=53/70  Signal level=-57 dBm\n", -57},
        {"Signal level=60/70  Noise level=0\n", 60},
        {"Signal level=abc dBm\n", 0},
        {"lo        no wireless extensions.\n", 0},
        {"Signal level=-40 dBm ... Signal level=-80 dBm", -40},
        {"Signal level=99999999999 dBm", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        setenv("FAKE_OUTPUT", c.output, 1);
        EXPECT_EQ(GetWifiSignalLevel(), c.expected);
    }
    TempDir empty;
    setenv("PATH", empty.path().c_str(), 1);
    // A missing tool gives the same 0 as output without a level, so callers can't tell the two
    // apart.
    EXPECT_EQ(GetWifiSignalLevel(), 0);
}

TEST(SystemQueryRuntimeDir, ChoosesOnlyPrivateFoldersOfTheUser) {
    TempDir base;
    const std::string good = base / "good";
    const std::string open = base / "open";
    const std::string run = base / "run";
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // Set by chmod because the mode given to mkdir is cut down by the umask.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    testsupport::WriteFile(base / "file", "x");
    // Has the mode a good folder would have, so being a file is the only reason left to refuse it.
    chmod((base / "file").c_str(), 0700);

    // The XDG value is tried first, then runUser, and the result is empty when neither is a
    // private folder. A trailing slash is dropped from the answer: "good/" comes back as "good".
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::string runUser;
        std::string expected;
    } cases[] = {
        {"private XDG folder", good, run, good},     {"trailing slash", good + "/", run, good},
        {"unset", std::nullopt, run, run},           {"empty", std::string(), run, run},
        {"world-readable", open, run, run},          {"missing", base / "missing", run, run},
        {"relative", std::string("good"), run, run}, {"a file", base / "file", run, run},
        {"no candidate", open, base / "none", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An absent value becomes a null pointer, as getenv gives for an unset variable, which
        // keeps "unset" apart from "empty".
        EXPECT_EQ(ChooseRuntimeDir(c.xdg ? c.xdg->c_str() : nullptr, c.runUser), c.expected);
    }
}

// The fallback name sits in the shared temporary folder, where anyone may
// have made it first: only a real folder of this user with mode 0700 is
// used, and what exists is never changed or followed.
TEST(SystemQueryRuntimeDir, TheSharedFallbackIsUsedOnlyWhenItIsOurOwnPrivateFolder) {
    TempDir base;
    const std::string target = base / "target";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;  // what was there before
        bool usable;
        int modeAfter;  // -1: no folder there afterwards
    } cases[] = {
        {"missing: made 0700", [](const std::string&) {}, true, 0700},
        {"our own 0700", [](const std::string& p) { mkdir(p.c_str(), 0700); }, true, 0700},
        {"our own but open",
         [](const std::string& p) {
             mkdir(p.c_str(), 0700);
             // A separate chmod, since the umask would normally strip the write bits for others
             // from mkdir's mode.
             chmod(p.c_str(), 0777);
         },
         false, 0777},
        {"a link to a private folder",
         [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }, false,
         -1},
        {"a file", [](const std::string& p) { testsupport::WriteFile(p, "x"); }, false, -1},
        // Only root can give a folder away; elsewhere this row is our own.
        {"another user's",
         [](const std::string& p) {
             mkdir(p.c_str(), 0700);
             (void)!chown(p.c_str(), 65534, 65534);
         },
         getuid() != 0, 0700},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh name for each row, so nothing planted for one row can affect the next.
        const std::string path = base / ("candidate-" + std::to_string(n++));
        c.plant(path);
        EXPECT_EQ(MakeOwnPrivateDir(path), c.usable);
        struct stat info {};
        // Uses lstat so that a link counts as a link. With stat, the link row would report the
        // target folder and its 0700 instead of -1.
        const bool folder = lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        EXPECT_EQ(folder ? static_cast<int>(info.st_mode & 07777) : -1, c.modeAfter);
    }
    struct stat kept {};
    ASSERT_EQ(stat(target.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0700u);

    // The whole choice: with no private XDG or /run/user folder, the
    // fallback in the temporary folder, the same for every call.
    const std::string runUser = "/run/user/" + std::to_string(getuid());
    // A private folder here is preferred to the fallback, so the rest can't be tested on such a
    // machine. It returns before the environment is touched.
    if (IsPrivateUserDir(runUser))
        return;
    // The text is copied because setenv may invalidate what getenv returned. Afterwards the old
    // pointers only tell whether the variable was set.
    const char* oldTmp = getenv("TMPDIR");
    const std::string keepTmp = oldTmp ? oldTmp : "";
    const char* oldRuntime = getenv("XDG_RUNTIME_DIR");
    const std::string keepRuntime = oldRuntime ? oldRuntime : "";
    setenv("TMPDIR", base.path().c_str(), 1);
    // Names a folder that was never made, so the XDG candidate fails.
    setenv("XDG_RUNTIME_DIR", (base / "target-open").c_str(), 1);
    const std::string expected = base / ("corvantis-teamline-" + std::to_string(getuid()));
    EXPECT_EQ(GetUserRuntimeDir(), expected);
    // The first call makes the folder and the second has to accept it as already there.
    EXPECT_EQ(GetUserRuntimeDir(), expected);
    EXPECT_TRUE(IsPrivateUserDir(expected));
    // Taken by a link: none at all.
    rmdir(expected.c_str());
    // The target is itself a private folder of this user, so the link alone is the reason for the
    // refusal.
    ASSERT_EQ(symlink(target.c_str(), expected.c_str()), 0);
    EXPECT_EQ(GetUserRuntimeDir(), "");
    // A private XDG folder goes first.
    setenv("XDG_RUNTIME_DIR", target.c_str(), 1);
    // Works although the link still blocks the fallback name, as that name isn't needed when the
    // XDG folder is good.
    EXPECT_EQ(GetUserRuntimeDir(), target);
    if (oldRuntime)
        setenv("XDG_RUNTIME_DIR", keepRuntime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    if (oldTmp)
        setenv("TMPDIR", keepTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(SystemQueryRuntimeDir, FallbackIsOnePrivateFolderPerProcess) {
    TempDir base;
    ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
    setenv("XDG_RUNTIME_DIR", base.path().c_str(), 1);  // not 0700: unsafe
    const std::string runUser = "/run/user/" + std::to_string(getuid());
    const std::string first = GetRuntimeDir();
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, base.path());
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR counts only when it is an absolute path; otherwise /tmp is expected.
    const std::string temp = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/";
    if (!IsPrivateUserDir(runUser)) {
        // rfind with position 0 is a test for a prefix. The rest of the name is left open.
        EXPECT_EQ(first.rfind(temp + "corvantis-teamline-", 0), 0u) << first;
        EXPECT_TRUE(IsPrivateUserDir(first));
    } else {
        EXPECT_EQ(first, runUser);
    }
    unsetenv("XDG_RUNTIME_DIR");
    // The answer must stay the same within the process, whether the variable is unset or, as next,
    // empty.
    EXPECT_EQ(GetRuntimeDir(), first);
    setenv("XDG_RUNTIME_DIR", "", 1);
    EXPECT_EQ(GetRuntimeDir(), first);
    // The end of the process removes the folder it made, with its contents,
    // and never the user's own runtime folder.
    if (first != runUser)
        testsupport::WriteFile(first + "/left.dat", "x");
    RemoveOwnRuntimeFolders();
    // One comparison serves both kinds of machine: a folder made by this process must be gone,
    // while /run/user must still exist.
    EXPECT_EQ(access(first.c_str(), F_OK) != 0, first != runUser) << first;
}

TEST_F(SystemQueryTest, UserAgentFollowsTheEdition) {
    EXPECT_EQ(GetUserAgent(), "QXC/3.8.0.0 corvantis2 linux ZNB");
    GetUserSettings().lock()->SetValue(QStringLiteral("host-line"), true);
    // The second call follows the changed setting, so the edition can't be remembered from the
    // first.
    EXPECT_EQ(GetUserAgent(), "QXC/3.8.0.0 corvantis2 linux ZNE");
}

TEST(SystemQueryHttpDate, EnglishGmtWhateverLocaleAndZone) {
    const std::time_t when = 1797073516;
    EXPECT_EQ(FormatHttpDate(&when), "Sat, 12 Dec 2026 11:05:16 GMT");

    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "set-up generates de_DE.UTF-8";
    char day[16];
    struct tm parts {};
    gmtime_r(&when, &parts);
    ASSERT_GT(strftime(day, sizeof(day), "%a", &parts), 0u);
    // Proves that strftime now gives German names, so the "Sat" expected below can't come from the
    // locale.
    ASSERT_STREQ(day, "Sa");  // the locale really is German
    // Tokyo is nine hours ahead, so a date built from local time would read 20:05:16 instead of
    // 11:05:16.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    EXPECT_EQ(FormatHttpDate(&when), "Sat, 12 Dec 2026 11:05:16 GMT");
    // Passed by pointer, so time 0 is a real date, distinct from the call without an argument that
    // means now.
    const std::time_t epoch = 0;
    EXPECT_EQ(FormatHttpDate(&epoch), "Thu, 01 Jan 1970 00:00:00 GMT");
    // Has to come before strptime below, which reads day and month names in the current locale.
    std::setlocale(LC_ALL, "C");

    // Now: a well-formed date of the clock, read between two readings.
    const std::time_t before = std::time(nullptr);
    const std::string now = FormatHttpDate();
    const std::time_t after = std::time(nullptr);
    struct tm parsed {};
    ASSERT_NE(strptime(now.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr) << now;
    // timegm reads the fields as UTC; mktime would apply the Tokyo zone that is still set. Both
    // bounds are inclusive because the times are whole seconds.
    EXPECT_GE(timegm(&parsed), before);
    EXPECT_LE(timegm(&parsed), after);
}

// The language tag sent with every request follows the user's locale in
// the toolkit's language_TERRITORY form. Each case runs in a child forked
// before anything asked for the locale, as the locale is read once per
// process.
TEST(SystemQueryNames, UiLanguageFollowsTheLocale) {
    struct Case {
        const char* lcAll;
        const char* name;
    } cases[] = {
        {"en_US.UTF-8", "en_US"},
        {"en_US", "en_US"},
        {"de_AT.UTF-8", "de_AT"},
        {"C", "C"},
    };
    for (const auto& c : cases) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // LC_ALL overrides the other locale variables, so the machine's own settings don't
            // matter. An encoding suffix such as ".UTF-8" must not appear in the answer.
            setenv("LC_ALL", c.lcAll, 1);
            setenv("LANG", c.lcAll, 1);
            // The verdict travels as the exit status. _exit leaves the child at once, without
            // running the exit handlers inherited from the test program.
            _exit(GetUiLanguage() == c.name ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.lcAll;
    }
}

// The values depend on the machine, so only their presence is checked. This asks for the language
// in the test process itself, so it belongs after the test above, whose children would otherwise
// inherit a locale already read.
TEST(SystemQueryNames, NamesAreNotEmpty) {
    EXPECT_FALSE(GetHostName().empty());
    EXPECT_FALSE(GetOsName().empty());
    EXPECT_FALSE(GetUiLanguage().empty());
}
