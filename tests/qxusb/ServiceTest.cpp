// The built QXUsb as a child process: command line, log file, listeners,
// signals and exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "ServiceProcess.h"
#include "TestSupport.h"

using namespace qxtest;
using testsupport::ReadFile;
using testsupport::SplitLines;

namespace {

// The mask 07777 keeps the setuid, setgid and sticky bits beside the nine permission bits, so a
// folder with setgid compares as 02774 and not as 0774. A failed stat gives -1, which no masked
// mode can equal, so a missing path fails a comparison instead of passing as mode 0.
int ModeOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<int>(info.st_mode & 07777);
}

// Without a newline find() gives npos and substr() then returns the whole text, so an unfinished
// first line still shows up in a comparison. Empty text gives an empty string.
std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

TEST(ServiceCommandLineTest, VersionWinsAndPrintsOneLine) {
    // The argument lists cover the version option placed after --help, written with a single dash,
    // and shortened to a prefix. The output is compared whole, so help text printed along with the
    // version would fail the test.
    const std::vector<std::vector<std::string>> cases = {
        {"--version"}, {"--help", "--version"}, {"-version"}, {"--ver"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        std::vector<std::string> argv = {testsupport::BinDir() + "/QXUsb"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto result = testsupport::RunChild(argv);
        EXPECT_EQ(0, result.exitCode);
        EXPECT_EQ("1.0.1.0\n", result.out);
    }
}

TEST(ServiceCommandLineTest, HelpTextByteForByte) {
    const auto result = testsupport::RunChild({testsupport::BinDir() + "/QXUsb", "--help"});
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ(ReadFile(testsupport::SourceDir() + "/tests/fixtures/qxusb_help.txt"), result.out);
}

TEST(ServiceLogTest, StubStartUnderUmask077) {
    ServiceProcess service("with blank");
    // Under umask 077 a plain mkdir() leaves no group or other permission bits. The expected 02774
    // has some, plus setgid, so it shows that the mode of the log folder does not depend on the
    // inherited umask.
    service.Start({"--mode", "stub"}, 077);
    ASSERT_TRUE(service.WaitForLog("Listening on UNIX abstract socket path = \"" + service.name()));
    EXPECT_EQ(02774, ModeOf(service.dir() + "/log"));
    // regex_match has to cover the whole line, so extra text before the date or after the closing
    // signs fails. The PID is put into the pattern as plain digits, which need no escaping.
    EXPECT_TRUE(std::regex_match(
        FirstLine(service.Log()),
        std::regex(R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] \[OBJ\.I\]:\[QXUsb\] ===== START )"
                   R"(v1\.0\.1\.0 \(e5b9a4d\), PID )" +
                   std::to_string(service.pid()) + " =====")))
        << service.Log();
    kill(service.pid(), SIGINT);
    // The value is the raw wait status, as the WIFEXITED checks further down show. Raw 0 means a
    // normal exit with code 0; death by a signal would be nonzero.
    EXPECT_EQ(0, service.Wait());
}

TEST(ServiceLogTest, ExistingLogFolderKeepsItsMode) {
    ServiceProcess service;
    // The folder has to exist before Start(), because a folder made by the service would get
    // 02774, as the test above shows. Finding 0700 afterwards means the service left an existing
    // folder's mode alone.
    ASSERT_EQ(0, mkdir((service.dir() + "/log").c_str(), 0700));
    service.Start({"--mode", "stub"});
    ASSERT_TRUE(service.WaitForLog("Listening on UNIX"));
    EXPECT_EQ(0700, ModeOf(service.dir() + "/log"));
    kill(service.pid(), SIGINT);
    EXPECT_EQ(0, service.Wait());
}

TEST(ServiceLogTest, WrongCaseModePrintsHelpAndRunsInVhciMode) {
    ServiceProcess service;
    service.Start({"--mode", "Stub"});
    // The mode value is matched with its case, so "Stub" is not taken as "stub". The readiness
    // line has to be looked for in the VHCI log, since this run leaves no stub log at all.
    ASSERT_TRUE(service.WaitForLog("Listening on UNIX", "QXUsbVhci.log"));
    kill(service.pid(), SIGINT);
    EXPECT_EQ(0, service.Wait());
    // The output is compared after Wait(), when the child has ended and can print no more.
    EXPECT_EQ(ReadFile(testsupport::SourceDir() + "/tests/fixtures/qxusb_help.txt"),
              service.child().Out());
    EXPECT_FALSE(testsupport::FileExists(service.LogPath("QXUsbStub.log")));
}

TEST(ServiceLogTest, LogLevelTable) {
    struct Case {
        std::string value;
        std::string first_line_part;
        // True if the level in force lets info lines through. It selects how the test waits for
        // the service and how many lines about the level it expects.
        bool start_line;
    };
    // "1" switches to debug, and "3xyz" is read by its leading digit as 3, which gives warning.
    // "7", "-1" and "abc" leave the level at info without a line about it. The level change itself
    // is logged as critical (OBJ.C), so it can be seen even at warning, where the START line is
    // missing.
    const std::vector<Case> cases = {
        {"1", "] [OBJ.C]:Logger OBJ set level from info to debug", true},
        {"7", "] [OBJ.I]:[QXUsb] ===== START v1.0.1.0", true},
        {"-1", "] [OBJ.I]:[QXUsb] ===== START v1.0.1.0", true},
        {"abc", "] [OBJ.I]:[QXUsb] ===== START v1.0.1.0", true},
        {"3xyz", "] [OBJ.C]:Logger OBJ set level from info to warning", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ServiceProcess service;
        service.Start({"--mode", "stub", "--log_level", c.value});
        if (c.start_line) {
            ASSERT_TRUE(service.WaitForLog("Listening on UNIX"));
        } else {
            // Nothing at info: wait until the process is up by connecting.
            int fd = -1;
            // The result of WaitFor is not needed: on a timeout fd keeps the -1 or other negative
            // value of the last attempt, and the assertion below catches that.
            testsupport::WaitFor([&] { return (fd = ConnectAbstract(service.name())) >= 0; });
            ASSERT_GE(fd, 0);
            close(fd);
        }
        kill(service.pid(), SIGINT);
        EXPECT_EQ(0, service.Wait());
        const std::string log = service.Log();
        EXPECT_NE(std::string::npos, FirstLine(log).find(c.first_line_part)) << log;
        EXPECT_EQ(c.start_line, log.find("===== START") != std::string::npos);
        size_t set_level_lines = 0;
        for (const auto& line : SplitLines(log))
            set_level_lines += line.find("set level") != std::string::npos ? 1 : 0;
        // Worked through the table: "1" expects one line, "7", "-1" and "abc" expect none, and
        // "3xyz" expects one. This catches a level that is set twice as well as one that is set
        // when it should be left alone.
        EXPECT_EQ(c.start_line ? (c.value == "1" ? 1u : 0u) : 1u, set_level_lines);
    }
}

TEST(ServiceSocketTest, HelloAnswerAndEmptyCommand) {
    ServiceProcess service;
    service.Start({"--mode", "stub"});
    ASSERT_TRUE(service.WaitForLog("Listening on UNIX"));
    const int fd = ConnectAbstract(service.name());
    ASSERT_GE(fd, 0);
    // Just the header is sent, with no data behind it. An answer therefore shows that a HELLO is
    // served without waiting for as many bytes as the large second field could ask for.
    ASSERT_TRUE(WriteAll(fd, Header(PACKET_TYPE_HELLO, 0xDEADBEEF)));
    uint8_t answer[5];
    ASSERT_TRUE(ReadExact(fd, answer, 5));
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 0}), std::vector<uint8_t>(answer, answer + 5));
    // A command header with 0 in that field makes the service end the connection. The HELLO answer
    // was read in full before, so no byte of it is left to hide the end of the stream.
    ASSERT_TRUE(WriteAll(fd, Header(PACKET_TYPE_CMD, 0)));
    EXPECT_TRUE(ReadsEndOfStream(fd));
    close(fd);
    kill(service.pid(), SIGINT);
    EXPECT_EQ(0, service.Wait());
}

TEST(ServiceSignalTest, SigintStopsInOrder) {
    ServiceProcess service;
    service.Start({"--mode", "stub"});
    ASSERT_TRUE(service.WaitForLog("Listening on UNIX"));
    const int client = ConnectAbstract(service.name());
    ASSERT_GE(client, 0);
    // connect() returns once the kernel queued the connection; until the
    // service has accepted it, closing the listener resets it instead of
    // ending it. The HELLO answer shows the service holds the connection.
    ASSERT_TRUE(WriteAll(client, Header(PACKET_TYPE_HELLO, 0)));
    uint8_t answer[5];
    ASSERT_TRUE(ReadExact(client, answer, 5));
    kill(service.pid(), SIGINT);
    const int status = service.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(ReadsEndOfStream(client));
    close(client);
    const std::string log = service.Log();
    const std::string pid = std::to_string(service.pid());
    const std::vector<std::string> in_order = {
        "[QXUsb] Got signal 2(Interrupt)", "[QXUsb] Stopping unix_server",
        "[QXUsb] ===== STOP v1.0.1.0 (e5b9a4d), PID " + pid + ", ret 0 ====="};
    // Each search starts where the previous text was found, so a text that appears just earlier in
    // the log counts as missing. Separate searches from the start would not check the order.
    size_t at = 0;
    for (const auto& text : in_order) {
        const size_t found = log.find(text, at);
        ASSERT_NE(std::string::npos, found) << text << "\n" << log;
        at = found;
    }
    EXPECT_EQ(std::string::npos, log.find("Force exit"));
}

TEST(ServiceSignalTest, SigtermEndsAtOnceWithoutStopLine) {
    ServiceProcess service;
    service.Start({"--mode", "stub"});
    ASSERT_TRUE(service.WaitForLog("Listening on UNIX"));
    kill(service.pid(), SIGTERM);
    const int status = service.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    const std::string log = service.Log();
    // Unlike SIGINT, SIGTERM takes the short way out: "Force exit" is logged and the STOP line is
    // left out. The exit status is 0 in both cases, so the log is what tells them apart.
    EXPECT_NE(std::string::npos, log.find("[QXUsb] Got signal 15(Terminated)"));
    EXPECT_NE(std::string::npos, log.find("[QXUsb] Force exit"));
    EXPECT_EQ(std::string::npos, log.find("===== STOP"));
}

TEST(ServiceSignalTest, SecondInstanceOnTheSameNameExitsOne) {
    ServiceProcess first;
    first.Start({"--mode", "stub"});
    // The first instance must hold the socket name before the second starts. Otherwise either of
    // them could win the bind and the test would blame the wrong one.
    ASSERT_TRUE(first.WaitForLog("Listening on UNIX"));
    ServiceProcess second;
    // The second instance is given the first one's socket name but writes a log of its own, so the
    // bind error is looked up there.
    second.Start({"--mode", "stub", "--unix", first.name()}, 077, false);
    const int status = second.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    const std::string log = second.Log();
    EXPECT_NE(std::string::npos, log.find("[StartUnix] bind() failed: Address already in use"));
    EXPECT_NE(std::string::npos,
              log.find("[QXUsb] Failed to listen on UNIX abstract socket path = \"" + first.name() +
                       "\""));
    // The failed rival must not have disturbed the first instance, which still runs and stops
    // normally.
    kill(first.pid(), SIGINT);
    EXPECT_EQ(0, first.Wait());
}

TEST(ServiceTcpTest, PortTable) {
    struct Case {
        std::vector<std::string> args;
        int exit_status;  // -1: keeps running
        // Empty if no TCP listener is expected, and then the log must not mention one. Otherwise
        // it is the text to look for.
        std::string log_text;
    };
    const uint16_t port = FreePort();
    // The port is read by its leading digits, while the log repeats the argument as given, "abc"
    // included. Zero, text without digits and a number too large for a port end the service with
    // status 1. An address without a port, a port without an address, or --port without its value
    // leaves TCP off, and the service runs on its UNIX socket.
    const std::vector<Case> cases = {
        {{"--ip", "127.0.0.1", "--port", std::to_string(port) + "abc"},
         -1,
         "[QXUsb] Listening on IPv4 127.0.0.1:" + std::to_string(port) + "abc"},
        {{"--ip", "127.0.0.1", "--port", "0"}, 1, "[StartIPv4] Invalid port 0"},
        {{"--ip", "127.0.0.1", "--port", "abc"}, 1, "[QXUsb] Failed to listen on IPv4"},
        {{"--ip", "127.0.0.1", "--port", "99999999999"}, 1, "[QXUsb] Failed to listen on IPv4"},
        {{"--ip", "127.0.0.1", "--port"}, -1, ""},
        {{"--port", std::to_string(port)}, -1, ""},
        {{"--ip", "127.0.0.1"}, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        ServiceProcess service;
        auto args = c.args;
        args.insert(args.begin(), {"--unix", UniqueName("tcp")});
        // Inserted last, so it comes first: the command line is --mode stub, then --unix with its
        // name, then the row's own arguments. Keeping those at the end matters for the row that
        // ends in a bare --port, which would otherwise swallow the next argument as its value.
        args.insert(args.begin(), {"--mode", "stub"});
        service.Start(args, 077, false);
        if (c.exit_status >= 0) {
            const int status = service.Wait();
            ASSERT_TRUE(WIFEXITED(status)) << "no crash";
            EXPECT_EQ(c.exit_status, WEXITSTATUS(status));
            EXPECT_NE(std::string::npos, service.Log().find(c.log_text)) << service.Log();
            continue;
        }
        ASSERT_TRUE(service.WaitForLog("Listening on UNIX"));
        if (!c.log_text.empty()) {
            ASSERT_TRUE(service.WaitForLog(c.log_text));
            // Connecting to the numeric port proves that the digits before "abc" were really used,
            // which the log line alone would not show.
            const int fd = ConnectLoopback(port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(WriteAll(fd, Header(PACKET_TYPE_HELLO, 0)));
            uint8_t answer[5];
            EXPECT_TRUE(ReadExact(fd, answer, 5));
            EXPECT_TRUE(service.WaitForLog("TCP client 127.0.0.1:"));
            close(fd);
        }
        kill(service.pid(), SIGINT);
        EXPECT_EQ(0, service.Wait());
        if (c.log_text.empty()) {
            // The log is read after the process ended, so a late line about TCP could not be
            // missed.
            EXPECT_EQ(std::string::npos, service.Log().find("IPv4")) << service.Log();
            EXPECT_EQ(std::string::npos, service.Log().find("tcp_server"));
        } else {
            EXPECT_NE(std::string::npos, service.Log().find("[QXUsb] Stopping tcp_server"));
        }
    }
}

}  // namespace
