// Start-up: the Qt version gate, the log level, crash dumps, the hand-over
// into the running client, and the built program end to end.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QApplication>
#include <QDir>
#include <QLocalSocket>
#include <QSharedMemory>
#include <regex>
#include <sstream>
#include <thread>

#include "CloseEnds.h"
#include "Common/CrashHandler.h"
#include "Common/FileMode.h"
#include "CoreTestSupport.h"
#include "OtherUser.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "mainwindow/QXC_MainWindow.h"
#include "core/Startup.h"
#include "StartupTestSupport.h"
#include "common/Logger.h"

using namespace startuptest;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RunChild;
using testsupport::TempDir;

// ---------------------------------------------------------------------------
// In-process parts

TEST(StartupQtScale, VersionGateAndSetting) {
    struct Case {
        const char* version;
        std::optional<bool> setting;  // nullopt: key absent
        QtScaleOutcome outcome;
        bool set;
        const char* out;
    } cases[] = {
        {"5.5.1", true, QtScaleOutcome::kTooOld, false, ""},
        {"5.5.255", true, QtScaleOutcome::kTooOld, false, ""},
        {"5.6.0", true, QtScaleOutcome::kEnabled, true, ""},
        {"5.15.8", true, QtScaleOutcome::kEnabled, true, ""},
        {"5.6.0", std::nullopt, QtScaleOutcome::kNotWanted, false, ""},
        {"5.6.0", false, QtScaleOutcome::kNotWanted, false, ""},
        {"5.6", true, QtScaleOutcome::kUnparsable, false, "Cannot parse Qt version\n"},
        {"", true, QtScaleOutcome::kUnparsable, false, "Cannot parse Qt version\n"},
        {"x.y.z", true, QtScaleOutcome::kTooOld, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) +
                     (c.setting ? (*c.setting ? " on" : " off") : " absent"));
        unsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
        testing::internal::CaptureStdout();
        const QtScaleOutcome outcome = ApplyQtAutoScale(c.version, [&](const QString& key) {
            EXPECT_EQ(key, "EnableQtAutoScale");
            return c.setting ? QVariant(*c.setting) : QVariant(false);
        });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(outcome, c.outcome);
        const char* value = getenv("QT_AUTO_SCREEN_SCALE_FACTOR");
        EXPECT_EQ(value != nullptr, c.set);
        if (value) {
            EXPECT_STREQ(value, "1");
        }
    }
}

class StartupLoggerTest : public AppDirTest {};

TEST_F(StartupLoggerTest, LogLevelSettingIsAppliedOrKeptWithOneWarning) {
    auto settings = GetUserSettings().lock();
    settings->SetValue(QStringLiteral("LogLevel"), QStringLiteral("abc"));
    SetupLogger();
    EXPECT_EQ(qxcommon::FileModeBits(dir_.path() + "/log"), 0700);
    auto logger = GetLogger().Get();
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->level(), spdlog::level::info);
    logger->flush();
    const std::string log = ReadFile(dir_.path() + "/log/corvantis-teamline.log");
    EXPECT_EQ(testsupport::SplitLines(log).size(), 1u) << log;
    EXPECT_NE(log.find("[ZNB.W]:[SetupLogger] "), std::string::npos) << log;

    settings->SetValue(QStringLiteral("LogLevel"), 4);
    SetupLogger();
    EXPECT_EQ(GetLogger().Get()->level(), spdlog::level::err);
    for (const char* text : {"99999999999", "3x", ""})
        if (*text) {
            EXPECT_FALSE(ParseLogLevelSetting(QString::fromLatin1(text))) << text;
        }
    EXPECT_EQ(ParseLogLevelSetting(QStringLiteral("-1")), -1);
}

class StartupHandOverTest : public AppDirTest {};

// What a command printed, without the lines the log's console writer put
// between them meanwhile: the window's own start-up work logs from other
// threads whenever it gets to it.
static std::string CommandOutput(const std::string& captured) {
    static const std::regex logLine(R"(^\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] \[)");
    std::string out;
    size_t at = 0;
    while (at < captured.size()) {
        const size_t end = captured.find('\n', at);
        const size_t next = end == std::string::npos ? captured.size() : end + 1;
        const std::string line = captured.substr(at, next - at);
        if (!std::regex_search(line, logLine))
            out += line;
        at = next;
    }
    return out;
}

TEST_F(StartupHandOverTest, HandedOverCommandsRunInTheClient) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char program[] = "core_tests";
    static char* argv[] = {program, nullptr};
    QApplication app(argc, argv);

    // Before the window exists nothing runs.
    testing::internal::CaptureStdout();
    OnSecondInstanceMessage("config -tls13 1");
    EXPECT_EQ(CommandOutput(testing::internal::GetCapturedStdout()), "");

    QXC_MainWindow window;
    testsupport::ClosedAtScopeEnd closing(window);
    int logouts = 0;
    QObject::connect(&window, &QXC_MainWindow::LogoutSignal, [&] { ++logouts; });
    window.BeginLogin();
    SetStartupMainWindow(&window);
    // Set after the window copied the launch parameters at start.
    GetClientData().lock()->SetUriParam("account", "picked@example.com");

    testing::internal::CaptureStdout();
    OnSecondInstanceMessage("config -resetuuid");
    EXPECT_EQ(CommandOutput(testing::internal::GetCapturedStdout()), "resetuuid\n");
    // Queued: runs once, after the command returned.
    EXPECT_EQ(logouts, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(logouts, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(logouts, 1);
    EXPECT_EQ(window.LaunchParam("account"), "");

    // A blank splits an argument; the text ends at a NUL byte.
    testing::internal::CaptureStdout();
    OnSecondInstanceMessage(QByteArray("config -allowclass 1;2 3;4\0 -tls13 0", 36));
    EXPECT_EQ(CommandOutput(testing::internal::GetCapturedStdout()), "StubClassAllow: 1;2\n");

    // Words that are no command let the client pick up launch parameters
    // (the sign-out above dropped the earlier ones with the credentials).
    GetClientData().lock()->SetUriParam("account", "picked@example.com");
    OnSecondInstanceMessage("something else");
    EXPECT_EQ(window.LaunchParam("account"), "picked@example.com");
    SetStartupMainWindow(nullptr);
}

// ---------------------------------------------------------------------------
// Crash dumps, in forked children

namespace {

struct CrashRun {
    std::string out;
    int signal = 0;
};

enum class Crash { kNullWrite, kWorkerNullWrite, kAbort };

// The null write must reach the crash handler as SIGSEGV; the undefined
// behaviour checker of sanitizer builds would stop it first with its own
// report, so it is left out here (and the pointer is not known at compile
// time).
#if defined(__clang__)
__attribute__((noinline, no_sanitize("undefined")))
#else
__attribute__((noipa, no_sanitize("undefined")))
#endif
void WriteThrough(volatile int* target, int value) {
    *target = value;
}

CrashRun CrashChild(const std::string& dumpDir, bool hostline, Crash how) {
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        InstallProgramCrashHandler(dumpDir, hostline);
        volatile int* null = nullptr;
        switch (how) {
            case Crash::kNullWrite:
                WriteThrough(null, 1);
                break;
            case Crash::kWorkerNullWrite: {
                std::thread worker([null] { WriteThrough(null, 2); });
                worker.join();
                break;
            }
            case Crash::kAbort:
                abort();
        }
        _exit(0);
    }
    close(out[1]);
    CrashRun run;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0)
        run.out.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return run;
}

void ExpectDump(const CrashRun& run, const std::string& dumpDir, const char* prefix, int signo) {
    const std::regex line("^Dump path: (" + dumpDir + "/" + prefix + R"(_(\d{14})\.dmp)\n$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.out, match, line)) << run.out;
    const std::string path = match[1];
    EXPECT_EQ(run.signal, signo);
    EXPECT_EQ(qxcommon::FileModeBits(dumpDir), 0700);
    EXPECT_EQ(qxcommon::FileModeBits(path), 0600);
    const std::string dump = ReadFile(path);
    EXPECT_NE(dump.find("Signal: " + std::to_string(signo)), std::string::npos);
    EXPECT_NE(dump.find("Fault address: "), std::string::npos);
    EXPECT_NE(dump.find("Registers:"), std::string::npos);
    EXPECT_NE(dump.find("Backtrace:"), std::string::npos);
    EXPECT_NE(dump.find("[stack]"), std::string::npos);  // from the memory map
    // The time in the name is the local time of the crash.
    const std::time_t now = std::time(nullptr);
    char expected[32];
    struct tm local {};
    localtime_r(&now, &local);
    strftime(expected, sizeof(expected), "%Y%m%d%H", &local);
    EXPECT_EQ(match[2].str().substr(0, 10), std::string(expected));
    unlink(path.c_str());
}

}  // namespace

TEST(StartupCrashDump, NullWritesAndAbortLeaveNamedPrivateDumps) {
    TempDir tmp;
    const std::string dumpDir = tmp / "dump";
    struct Case {
        Crash how;
        bool hostline;
        int signo;
        const char* prefix;
    } cases[] = {
        {Crash::kNullWrite, false, SIGSEGV, "corvantis-teamline"},
        {Crash::kWorkerNullWrite, false, SIGSEGV, "corvantis-teamline"},
        {Crash::kAbort, false, SIGABRT, "corvantis-teamline"},
        {Crash::kNullWrite, true, SIGSEGV, "corvantis-hostline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix + std::to_string(static_cast<int>(c.how)));
        ExpectDump(CrashChild(dumpDir, c.hostline, c.how), dumpDir, c.prefix, c.signo);
    }
    // An existing folder with a wide mode is narrowed.
    chmod(dumpDir.c_str(), 0777);
    ExpectDump(CrashChild(dumpDir, false, Crash::kNullWrite), dumpDir, "corvantis-teamline",
               SIGSEGV);
}

TEST(StartupCrashDump, UnwritableDumpFolderIsReportedAndTheSignalStillEnds) {
    TempDir tmp;
    testsupport::WriteFile(tmp / "dump", "a file in place of the folder");
    const CrashRun run = CrashChild(tmp / "dump", false, Crash::kNullWrite);
    EXPECT_EQ(run.out, "Failed to write crash dump\n");
    EXPECT_EQ(run.signal, SIGSEGV);
}

// ---------------------------------------------------------------------------
// The built program

namespace {

class StartupProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        exe_ = CopyProgram(tmp_.path());
        std::filesystem::create_directories(Runtime());
        std::filesystem::permissions(Runtime(), std::filesystem::perms::owner_all);
    }
    std::string AppDir() const { return tmp_ / "app"; }
    std::string LogPath() const { return AppDir() + "/log/corvantis-teamline.log"; }
    std::string Ini() const { return ReadFile(AppDir() + "/config/qxc_user_settings.ini"); }
    // The private runtime folder the programs of a test share, as a desktop
    // session gives one: where a primary listens for second starts.
    std::string Runtime() const { return tmp_ / "runtime"; }
    std::string ServerPath(const std::string& exe) const {
        return Runtime() + "/" + BlockNameFor(exe).toStdString();
    }
    Env DefaultEnv() const {
        Env env = ProgramEnv();
        env["XDG_RUNTIME_DIR"] = Runtime();
        return env;
    }
    testsupport::ChildResult Run(const std::vector<std::string>& args) {
        return Run(args, DefaultEnv());
    }
    testsupport::ChildResult Run(const std::vector<std::string>& args, Env env) {
        std::vector<std::string> argv = {exe_};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::ChildOptions options;
        options.env = env;
        options.timeoutMs = 30000;
        return RunChild(argv, options);
    }
    // The program's environment with a temporary folder of its own (made
    // here) and a private runtime folder: without one, Qt makes its runtime
    // folder under TMPDIR; the desktop session gives one, and so does the test.
    Env EnvWithTemporaryFolder(const std::string& temp) const {
        std::filesystem::create_directories(temp);
        Env env = DefaultEnv();
        env["TMPDIR"] = temp;
        return env;
    }
    // Starts a primary and waits until it serves hand-overs.
    std::unique_ptr<Background> StartPrimary(const std::string& exe, const std::string& tag) {
        auto primary = std::make_unique<Background>(std::vector<std::string>{exe}, DefaultEnv(),
                                                    tmp_ / (tag + ".out"), tmp_ / (tag + ".err"));
        const std::string log =
            std::filesystem::path(exe).parent_path().string() + "/log/corvantis-teamline.log";
        const bool banner =
            WaitFor([&] { return ReadFile(log).find(kBanner) != std::string::npos; },
                    testsupport::kWaitLimitMs);
        EXPECT_TRUE(banner) << StartFailure(*primary, tag);
        EXPECT_TRUE(WaitForServing(exe));
        return primary;
    }
    // What a program that never wrote its start banner left behind: whether it
    // still runs (slow) or ended on its own (it took itself for a secondary),
    // and both its outputs.
    std::string StartFailure(Background& program, const std::string& tag) {
        const bool running = program.Running();
        return std::string(running ? "still running" : "ended with status ") +
               (running ? "" : std::to_string(program.ExitCode())) +
               "; stdout: " + ReadFile(tmp_ / (tag + ".out")) +
               "; stderr: " + ReadFile(tmp_ / (tag + ".err"));
    }
    // The primary acknowledges a handshake header once its event loop runs.
    bool WaitForServing(const std::string& exe) {
        static int argc = 1;
        static char name[] = "core_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        const QString server = QString::fromStdString(ServerPath(exe));
        return WaitFor(
            [&] {
                QLocalSocket socket;
                socket.connectToServer(server);
                if (!socket.waitForConnected(200))
                    return false;
                socket.write(Frame(10));
                socket.waitForBytesWritten(200);
                return socket.waitForReadyRead(500) && socket.read(1) == "\n";
            },
            testsupport::kWaitLimitMs);
    }
    size_t ReceivedLines() const {
        size_t n = 0;
        for (const auto& line : testsupport::SplitLines(ReadFile(LogPath())))
            if (line.find("Received uri") != std::string::npos)
                ++n;
        return n;
    }
    TempDir tmp_;
    std::string exe_;
};

}  // namespace

TEST_F(StartupProgramTest, ConsoleCommandsWithAndWithoutDisplay) {
    const auto version = Run({"version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "\nCorvantis Teamline v3.8.0.0\n\n");

    const Env noDisplay = {{"DISPLAY", std::nullopt},
                           {"WAYLAND_DISPLAY", std::nullopt},
                           {"QT_QPA_PLATFORM", std::nullopt}};
    EXPECT_EQ(Run({"version"}, noDisplay).out, "\nCorvantis Teamline v3.8.0.0\n\n");
    const auto help = Run({"help"}, noDisplay);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Corvantis Teamline Commands"), std::string::npos);
    const auto config = Run({"config", "-tls13", "0"}, noDisplay);
    EXPECT_EQ(config.exitCode, 0);
    EXPECT_EQ(config.out, "TLS 1.3 disabled\n");
    EXPECT_NE(Ini().find("EnableTls13=false"), std::string::npos) << Ini();
    const auto gui = Run({}, noDisplay);
    EXPECT_EQ(gui.exitCode, 1);
    EXPECT_NE(gui.err.find("No display available"), std::string::npos) << gui.err;

    // None of these kept the primary role: the next start is primary.
    auto primary = StartPrimary(exe_, "primary");
    EXPECT_TRUE(primary->Running());
    EXPECT_TRUE(std::regex_search(
        ReadFile(LogPath()),
        std::regex(
            R"(\[ZNB\.I\]:\[main\] ==== Corvantis Taemline v3\.8\.0\.0 start, git rev: a7d7a08 ====)")));
}

TEST_F(StartupProgramTest, SecondStartHandsItsArgumentsToThePrimary) {
    auto primary = StartPrimary(exe_, "primary");
    auto handOver = [&](const std::vector<std::string>& args, const std::string& answer) {
        const auto second = Run(args);
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_EQ(second.out, "");
        return WaitFor(
            [&] { return ReadFile(tmp_ / "primary.out").find(answer) != std::string::npos; },
            testsupport::kWaitLimitMs);
    };
    EXPECT_TRUE(handOver({"config", "-tls13", "1"}, "TLS 1.3 enabled\n"))
        << ReadFile(tmp_ / "primary.out");
    EXPECT_NE(Ini().find("EnableTls13=true"), std::string::npos) << Ini();
    const size_t received = ReceivedLines();
    EXPECT_EQ(received, 1u);

    // No arguments: nothing is sent.
    const auto bare = Run({});
    EXPECT_EQ(bare.exitCode, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ReceivedLines(), received);

    // A quoted argument with a blank arrives as two.
    EXPECT_TRUE(handOver({"config", "-allowclass", "1;2 3;4"}, "StubClassAllow: 1;2\n"))
        << ReadFile(tmp_ / "primary.out");

    // A link's password is masked in the log.
    const size_t before = ReceivedLines();
    const auto link = Run({"com.corvantis.teamline:uuid=u1&password=hunter2secret"});
    EXPECT_EQ(link.exitCode, 0) << link.err;
    EXPECT_TRUE(WaitFor([&] { return ReceivedLines() > before; }, testsupport::kWaitLimitMs));
    EXPECT_NE(ReadFile(LogPath()).find("password=***"), std::string::npos) << ReadFile(LogPath());
    EXPECT_EQ(ReadFile(LogPath()).find("hunter2secret"), std::string::npos);
    EXPECT_TRUE(primary->Running());
}

namespace {

// Connections to a listener bound under the folder, taken from its queue
// (state 03) or still waiting there (02): each carries its listener's path.
// A second start that reached the primary shows here even while the
// primary cannot answer.
size_t ConnectionsUnder(const std::string& folder) {
    size_t n = 0;
    for (const auto& line : testsupport::SplitLines(ReadFile("/proc/net/unix"))) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream in(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        if (!(in >> num >> refs >> protocol >> flags >> type >> state >> inode >> path))
            continue;
        if ((state == "02" || state == "03") && flags != "00010000" &&
            path.rfind(folder + "/", 0) == 0)
            ++n;
    }
    return n;
}

// A consistent block of 152 bytes, as a running primary's block is, that
// names this test process as its primary.
void MarkPrimaryRunning(QSharedMemory& block) {
    auto* bytes = static_cast<unsigned char*>(block.data());
    std::memset(bytes, 0, 152);
    bytes[0] = 1;  // hasPrimary
    const qint64 pid = getpid();
    std::memcpy(bytes + 8, &pid, sizeof(pid));
    const quint16 crc = qChecksum(reinterpret_cast<const char*>(bytes), 144);
    std::memcpy(bytes + 144, &crc, sizeof(crc));
}

}  // namespace

// A primary busy for a while (starting, a sign-in, a loaded machine; here
// stopped) still gets the link a second start hands over, once it answers.
TEST_F(StartupProgramTest, AHandOverToABusyPrimaryArrives) {
    auto primary = StartPrimary(exe_, "primary");
    // The probes that found the primary serving are closed by the primary
    // once it reads their end; one still open would be counted as the
    // second start's, or, closed just before the stop, hide it.
    ASSERT_TRUE(WaitFor([&] { return ConnectionsUnder(Runtime()) == 0; }, testsupport::kWaitLimitMs))
        << ReadFile("/proc/net/unix");
    primary->Signal(SIGSTOP);
    Background second({exe_, "config", "-tls13", "1"}, DefaultEnv(), tmp_ / "second.out",
                      tmp_ / "second.err");
    const bool reached =
        WaitFor([&] { return ConnectionsUnder(Runtime()) > 0; }, testsupport::kWaitLimitMs);
    // Busy for five times as long as the hand-over used to wait in all.
    if (reached)
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    primary->Signal(SIGCONT);
    ASSERT_TRUE(reached) << ReadFile("/proc/net/unix");
    ASSERT_TRUE(second.Wait(testsupport::kWaitLimitMs));
    EXPECT_EQ(second.ExitCode(), 0) << ReadFile(tmp_ / "second.err");
    EXPECT_TRUE(WaitFor(
        [&] { return ReadFile(tmp_ / "primary.out").find("TLS 1.3 enabled\n") != std::string::npos; },
        testsupport::kWaitLimitMs))
        << ReadFile(tmp_ / "primary.out");
}

// Sockets of another user under the old name in the shared temporary
// folder and under the new one get nothing of a second start: no byte of
// the link, which may hold a password. The start says so and fails.
TEST_F(StartupProgramTest, SocketsOfAnotherUserGetNothingAndTheStartFailsSayingSo) {
    if (!otheruser::CanRunAsOtherUser())
        GTEST_SKIP() << "taking another user id needs root";
    const QString name = BlockNameFor(exe_);
    // A primary of this program runs (its block says so), listening in a
    // runtime folder of its own; the second start's folder holds only the
    // planted socket.
    const std::string elsewhere = tmp_ / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::permissions(elsewhere, std::filesystem::perms::owner_all);
    Env primaryEnv = DefaultEnv();
    primaryEnv["XDG_RUNTIME_DIR"] = elsewhere;
    Background primary({exe_}, primaryEnv, tmp_ / "primary.out", tmp_ / "primary.err");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(LogPath()).find(kBanner) != std::string::npos; },
                        testsupport::kWaitLimitMs))
        << StartFailure(primary, "primary");
    otheruser::PlantedListener atNew(ServerPath(exe_));
    otheruser::PlantedListener atOld(QDir::tempPath().toStdString() + "/" + name.toStdString());
    ASSERT_TRUE(atNew.Ready());
    ASSERT_TRUE(atOld.Ready());

    const auto second = Run({"com.corvantis.teamline:qap=123456&password=hunter2secret"});
    EXPECT_NE(second.exitCode, 0);
    EXPECT_NE(second.err.find("runs as user id 65534"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("did not take this command line"), std::string::npos) << second.err;
    EXPECT_EQ(second.err.find("hunter2secret"), std::string::npos) << second.err;
    const auto fresh = atNew.Stop();
    const auto old = atOld.Stop();
    EXPECT_EQ(fresh.connections, 1);
    EXPECT_EQ(fresh.bytes, 0);
    EXPECT_EQ(old.connections, 0);
    EXPECT_EQ(old.bytes, 0);
}

// Without a private folder (the fallback name in the temporary folder is a
// link here) a primary runs, says in its log that second starts cannot hand
// over to it, and a second start fails at once, saying so.
TEST_F(StartupProgramTest, WithoutAPrivateFolderThePrimaryRunsAloneAndSecondStartsFail) {
    struct stat run {};
    const std::string runUser = "/run/user/" + std::to_string(getuid());
    if (stat(runUser.c_str(), &run) == 0 && S_ISDIR(run.st_mode) && run.st_uid == getuid() &&
        (run.st_mode & 07777) == 0700)
        GTEST_SKIP() << runUser << " is a private folder: the fallback is never used here";
    const std::string open = tmp_ / "open";
    std::filesystem::create_directories(open);
    std::filesystem::permissions(open, std::filesystem::perms::all);
    const std::string temp = tmp_ / "temp";
    std::filesystem::create_directories(temp);
    const std::string fallback = temp + "/corvantis-teamline-" + std::to_string(getuid());
    std::filesystem::create_directory_symlink(Runtime(), fallback);
    Env env = ProgramEnv();
    env["XDG_RUNTIME_DIR"] = open;  // not private: not used
    env["TMPDIR"] = temp;

    Background primary({exe_}, env, tmp_ / "alone.out", tmp_ / "alone.err");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(LogPath()).find(kBanner) != std::string::npos; },
                        testsupport::kWaitLimitMs))
        << StartFailure(primary, "alone");
    EXPECT_NE(ReadFile(tmp_ / "alone.err").find("Unable to listen for other instances: no private"),
              std::string::npos)
        << ReadFile(tmp_ / "alone.err");
    EXPECT_NE(ReadFile(LogPath()).find("Second starts cannot hand over to this instance"),
              std::string::npos);

    const auto second = Run({"config", "-tls13", "1"}, env);
    EXPECT_NE(second.exitCode, 0);
    EXPECT_NE(second.err.find("did not take this command line"), std::string::npos) << second.err;
    EXPECT_TRUE(primary.Running());
    // Nothing went through the link.
    EXPECT_TRUE(std::filesystem::is_empty(Runtime()));
    EXPECT_TRUE(std::filesystem::is_symlink(fallback));
}

// The system key of a block keeps only a few bits of its key file's inode,
// so a start can find the block of another program (another copy, another
// install) under its own name. A primary that is not this program is no
// one to hand over to: the start runs as a primary without hand-over,
// says so, and leaves the other block as it was.
TEST_F(StartupProgramTest, ABlockOfAnotherProgramLeavesTheStartRunningWithoutHandOver) {
    // The test process is the other program: alive, and not this program.
    QSharedMemory block;
    const std::string temp = CreateBlockInAFolderOfItsOwn(block, BlockNameFor(exe_), tmp_.path());
    ASSERT_FALSE(temp.empty()) << block.errorString().toStdString();
    const Env env = EnvWithTemporaryFolder(temp);
    ASSERT_TRUE(block.lock());
    MarkPrimaryRunning(block);
    const QByteArray planted(static_cast<const char*>(block.constData()), 152);
    ASSERT_TRUE(block.unlock());

    Background program({exe_}, env, tmp_ / "stray.out", tmp_ / "stray.err");
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFile(LogPath()).find(kBanner) != std::string::npos || !program.Running(); },
        testsupport::kWaitLimitMs));
    ASSERT_NE(ReadFile(LogPath()).find(kBanner), std::string::npos)
        << StartFailure(program, "stray");
    const std::string held = "held by another program (process " + std::to_string(getpid()) + ")";
    EXPECT_NE(ReadFile(tmp_ / "stray.err").find(held), std::string::npos)
        << ReadFile(tmp_ / "stray.err");
    const std::string log = ReadFile(LogPath());
    EXPECT_NE(log.find("Second starts cannot hand over to this instance"), std::string::npos) << log;
    EXPECT_NE(log.find(held), std::string::npos) << log;
    EXPECT_FALSE(FileExists(ServerPath(exe_)));

    program.Signal(SIGTERM);
    ASSERT_TRUE(program.Wait(testsupport::kWaitLimitMs));
    EXPECT_EQ(program.ExitCode(), 0) << ReadFile(tmp_ / "stray.err");
    EXPECT_TRUE(std::filesystem::is_empty(Runtime()));
    ASSERT_TRUE(block.lock());
    EXPECT_EQ(QByteArray(static_cast<const char*>(block.constData()), 152), planted);
    ASSERT_TRUE(block.unlock());
}

TEST_F(StartupProgramTest, PrimaryRoleIsFreedByEndOrKillAndIsPerFolder) {
    auto first = StartPrimary(exe_, "first");
    // A copy in another folder runs its own primary beside it.
    const std::string other = CopyProgram(tmp_.path(), "other");
    auto second = StartPrimary(other, "other");
    EXPECT_TRUE(first->Running());
    EXPECT_TRUE(second->Running());

    // Killed without clean-up: the next start is primary.
    first->Signal(SIGKILL);
    ASSERT_TRUE(first->Wait(testsupport::kWaitLimitMs));
    testsupport::WriteFile(LogPath(), "");
    auto again = StartPrimary(exe_, "again");
    EXPECT_TRUE(again->Running());

    // A running primary hit by SIGSEGV leaves a dump and dies by the signal.
    again->Signal(SIGSEGV);
    ASSERT_TRUE(again->Wait(testsupport::kWaitLimitMs));
    EXPECT_EQ(again->TermSignal(), SIGSEGV);
    const std::string out = ReadFile(tmp_ / "again.out");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        out, match, std::regex(R"(Dump path: (\S+/dump/corvantis-teamline_\d{14}\.dmp)\n)")))
        << out;
    EXPECT_EQ(qxcommon::FileModeBits(match[1]), 0600);
    EXPECT_EQ(qxcommon::FileModeBits(AppDir() + "/dump"), 0700);

    // Ended by SIGTERM: the next start of that copy is primary again.
    second->Signal(SIGTERM);
    ASSERT_TRUE(second->Wait(testsupport::kWaitLimitMs));
    auto third = StartPrimary(other, "third");
    EXPECT_TRUE(third->Running());
}

TEST_F(StartupProgramTest, SpoiledBlockIsRecoveredAfterFiveSeconds) {
    auto first = StartPrimary(exe_, "first");
    // Hold the block and spoil its checksum, then let the primary die.
    QSharedMemory block(BlockNameFor(exe_));
    ASSERT_TRUE(block.attach()) << block.errorString().toStdString();
    ASSERT_TRUE(block.lock());
    static_cast<unsigned char*>(block.data())[144] ^= 0xFF;
    ASSERT_TRUE(block.unlock());
    first->Signal(SIGKILL);
    ASSERT_TRUE(first->Wait(testsupport::kWaitLimitMs));
    testsupport::WriteFile(LogPath(), "");

    const auto start = std::chrono::steady_clock::now();
    auto next = std::make_unique<Background>(std::vector<std::string>{exe_}, ProgramEnv(),
                                             tmp_ / "next.out", tmp_ / "next.err");
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(LogPath()).find(kBanner) != std::string::npos; },
                testsupport::kWaitLimitMs))
        << StartFailure(*next, "next");
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), 5000);
    EXPECT_NE(ReadFile(tmp_ / "next.err").find("inconsistent state"), std::string::npos);
    EXPECT_TRUE(next->Running());
}

// A primary killed without clean-up leaves its block behind. When its
// temporary folder then goes too (cleaned, or a per-session folder), the next
// start makes a fresh key file, which the file system often gives the freed
// inode, and so the dead block's key. That start still becomes the primary
// and runs, instead of handing its arguments to nobody and ending.
TEST_F(StartupProgramTest, AKilledPrimaryWhoseTemporaryFolderWentLeavesTheNextStartPrimary) {
    auto blockKeyIn = [](const std::string& temp) {
        for (const auto& entry : std::filesystem::directory_iterator(temp))
            if (entry.path().filename().string().rfind("qipc_sharedmemory_", 0) == 0)
                return ftok(entry.path().c_str(), 'Q');
        return key_t(-1);
    };
    std::vector<key_t> deadKeys;
    // The inode is reused often, not always: a few rounds make the case
    // come up on every run that can show it.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string gone = tmp_ / ("gone-" + std::to_string(round));
        testsupport::WriteFile(LogPath(), "");
        {
            Background killed({exe_}, EnvWithTemporaryFolder(gone), tmp_ / "killed.out", tmp_ / "killed.err");
            ASSERT_TRUE(
                WaitFor([&] { return ReadFile(LogPath()).find(kBanner) != std::string::npos; },
                        testsupport::kWaitLimitMs))
                << StartFailure(killed, "killed");
            const key_t key = blockKeyIn(gone);
            ASSERT_NE(key, key_t(-1));
            deadKeys.push_back(key);
            killed.Signal(SIGKILL);
            ASSERT_TRUE(killed.Wait(testsupport::kWaitLimitMs));
        }
        std::filesystem::remove_all(gone);

        testsupport::WriteFile(LogPath(), "");
        const std::string fresh = tmp_ / ("fresh-" + std::to_string(round));
        Background next({exe_}, EnvWithTemporaryFolder(fresh), tmp_ / "next.out", tmp_ / "next.err");
        auto started = [&] { return ReadFile(LogPath()).find(kBanner) != std::string::npos; };
        // A start that took itself for a secondary ends at once: no need to
        // wait the whole limit for its banner.
        WaitFor([&] { return started() || !next.Running(); }, testsupport::kWaitLimitMs);
        ASSERT_TRUE(started()) << StartFailure(next, "next");
        next.Signal(SIGTERM);
        ASSERT_TRUE(next.Wait(testsupport::kWaitLimitMs));
        EXPECT_EQ(next.ExitCode(), 0);
    }
    // Blocks of killed programs that no later start took over stay in the
    // system until it restarts; remove them, as long as nobody holds them.
    for (const key_t key : deadKeys) {
        const int id = shmget(key, 0, 0);
        struct shmid_ds info {};
        if (id >= 0 && shmctl(id, IPC_STAT, &info) == 0 && info.shm_nattch == 0)
            shmctl(id, IPC_RMID, nullptr);
    }
}

// Ended by SIGTERM (a desktop log-out, `systemctl --user stop`, `kill`) or
// SIGHUP (its terminal closed), the program ends as File -> Exit does: with
// status 0 and nothing of its own left in the temporary folder.
TEST_F(StartupProgramTest, EndSignalsLeaveNothingInTheTemporaryFolder) {
    for (int signo : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        const std::string temp = tmp_ / ("temp-" + std::to_string(signo));
        const Env env = EnvWithTemporaryFolder(temp);
        auto listing = [&] {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(temp))
                names.push_back(entry.path().filename().string());
            return names;
        };
        testsupport::WriteFile(LogPath(), "");
        const std::string tag = "signal-" + std::to_string(signo);
        Background program({exe_}, env, tmp_ / (tag + ".out"), tmp_ / (tag + ".err"));
        ASSERT_TRUE(WaitFor([&] { return ReadFile(LogPath()).find(kBanner) != std::string::npos; },
                            testsupport::kWaitLimitMs))
            << StartFailure(program, tag);
        // Serving: its hand-over socket is in the runtime folder.
        ASSERT_TRUE(WaitFor([&] { return FileExists(ServerPath(exe_)); }, testsupport::kWaitLimitMs));
        program.Signal(signo);
        ASSERT_TRUE(program.Wait(testsupport::kWaitLimitMs));
        EXPECT_EQ(program.TermSignal(), 0);
        EXPECT_EQ(program.ExitCode(), 0);
        EXPECT_EQ(listing(), std::vector<std::string>{});
        EXPECT_TRUE(std::filesystem::is_empty(Runtime()));
    }
}
