// Curl write-out trailer and reply split: text cases, then real curl against
// a local TLS file server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "Ports.h"
#include "TestSupport.h"
#include "constants/CurlReply.h"
#include "constants/ServiceConstants.h"

using testsupport::ChildOptions;
using testsupport::RunChild;
using testsupport::TempDir;

namespace {

// Checks how a curl reply is requested and taken apart: the write-out text that puts the status
// behind the body, the quoting of config values, and the split into status, body, curl error and
// error text. Fixed strings cover the odd shapes of output. Real curl then runs with a config
// built from the same helpers, against an openssl server that each fetching test starts after
// writing its file. A server port of 0 means that the start failed, so those tests check it before
// they fetch.
struct SplitCase {
    const char* name;
    std::string output;
    int status;
    std::string body;
    int curlError;
};

}  // namespace

TEST(CurlReplyTest, WriteOutText) {
    // The leading blank belongs to the trailer; the split removes it again so that the body keeps
    // its exact bytes.
    EXPECT_EQ(CurlWriteOutText(), " http_code:%{http_code}");
}

TEST(CurlReplyTest, ConfigQuoteEscapesWhatCurlInterprets) {
    // An empty value still yields a pair of quotes.
    EXPECT_EQ(CurlConfigQuote(""), "\"\"");
    EXPECT_EQ(CurlConfigQuote("Authorization: Bearer a\"b\\c"),
              "\"Authorization: Bearer a\\\"b\\\\c\"");
    EXPECT_EQ(CurlConfigQuote("line1\nline2\r\t\v"), "\"line1\\nline2\\r\\t\\v\"");
    // Blanks, '#', '=' and ':' need no escape inside quotes.
    EXPECT_EQ(CurlConfigQuote("a = b # c"), "\"a = b # c\"");
}

TEST(CurlReplyTest, SplitsTextCases) {
    // The last marker in the output decides, so an earlier one stays in the body. At most three
    // digits are read as the status: "2001234" gives 200 and "20" gives 20. A curl error in front
    // of the trailer stays in the body as well as giving its number. After "curl: (" a non-number
    // gives -1, while text without that opening gives 0.
    const std::vector<SplitCase> cases = {
        {"plain reply", "{\"result\":20200}\n http_code:200", 200, "{\"result\":20200}\n", 0},
        {"body holds the marker", "see http_code:404 here http_code:200", 200,
         "see http_code:404 here", 0},
        {"error status with body", "oops http_code:503", 503, "oops", 0},
        {"no marker", "just text", 0, "just text", 0},
        {"empty output", "", 0, "", 0},
        {"marker without colon", "abc http_code", 0, "abc", 0},
        {"short status at end", "abc http_code:20", 20, "abc", 0},
        {"marker without blank before", "abchttp_code:200", 200, "abc", 0},
        {"status then more text", "x http_code:2001234", 200, "x", 0},
        {"curl error after trailer", " http_code:000curl: (7) Failed to connect", 0, "", 7},
        {"curl error before trailer", "curl: (28) Connection timed out\n http_code:000", 0,
         "curl: (28) Connection timed out\n", 28},
        {"curl error, no trailer", "curl: (6) Could not resolve host: x.example", 0,
         "curl: (6) Could not resolve host: x.example", 6},
        {"curl word without number", "sh: curl: not found", 0, "sh: curl: not found", 0},
        {"non-numeric error number", "curl: (x7) odd", 0, "curl: (x7) odd", -1},
        {"status read, error not taken", "curl (7) http_code:200", 200, "curl (7)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CurlReply reply = SplitCurlReply(c.output);
        EXPECT_EQ(reply.httpStatus, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.curlError, c.curlError);
    }
}

TEST(CurlReplyTest, ErrorTextStartsAtCurlsMessage) {
    const CurlReply reply = SplitCurlReply(" http_code:000curl: (7) Failed to connect");
    // The trailer in front of the message, " http_code:000", is not part of the error text.
    EXPECT_EQ(reply.errorText, "curl: (7) Failed to connect");
    EXPECT_TRUE(SplitCurlReply("ok http_code:200").errorText.empty());
}

namespace {

// "openssl s_server -WWW" serving one folder over TLS on a free loopback
// port, stopped through its process id.
class TlsFileServer {
public:
    // Starts the server and reads its output until the port is known. Each early way out leaves
    // port_ at 0.
    TlsFileServer(const std::string& folder, const std::string& cert, const std::string& key) {
        int out[2];
        // Close-on-exec keeps the pipe's original ends out of the server; the copies dup2 makes in
        // the child stay open across execv.
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        // Port 0 lets the system choose a free port, which is why the real one has to be read from
        // the server's output.
        std::vector<std::string> args = {"/usr/bin/openssl",
                                         "s_server",
                                         "-WWW",
                                         "-accept",
                                         "127.0.0.1:0",
                                         "-cert",
                                         cert,
                                         "-key",
                                         key};
        // execv needs a null-terminated array of pointers. These point into args, which must not
        // change from here on. Building the array before the fork leaves little work for the
        // child.
        std::vector<char*> argp;
        for (auto& a : args) {
            argp.push_back(a.data());
        }
        argp.push_back(nullptr);
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(devNull, 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            // -WWW serves files relative to the working directory. The change comes before execv,
            // so relative cert or key paths would be looked up in this folder.
            if (chdir(folder.c_str()) != 0) {
                _exit(126);
            }
            execv(argp[0], argp.data());
            // _exit skips the exit handlers and buffered output that the child copied from the
            // test process.
            _exit(127);
        }
        close(devNull);
        // While this process held the write end, read would never report end of file if the server
        // died.
        close(out[1]);
        fd_ = out[0];
        // The server names its port on the line "ACCEPT 127.0.0.1:<port>".
        const std::regex accept("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Waits in slices of 200 ms, so the 20 s deadline is checked even when the server
            // stays silent.
            if (poll(&p, 1, 200) <= 0) {
                continue;
            }
            char buf[512];
            const ssize_t got = read(fd_, buf, sizeof buf);
            if (got <= 0) {
                break;
            }
            // The line may arrive in pieces, so the search runs over everything read so far.
            seen.append(buf, static_cast<size_t>(got));
            std::smatch m;
            if (std::regex_search(seen, m, accept)) {
                port_ = std::stoi(m[1]);
                break;
            }
        }
    }
    ~TlsFileServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            // Collects the ended server, which would otherwise remain as a zombie process.
            waitpid(pid_, &status, 0);
        }
        // The read end stays open as long as the server runs, since writing to a pipe without a
        // reader would raise SIGPIPE there.
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int port_ = 0;
};

class CurlRealTest : public ::testing::Test {
protected:
    void SetUp() override {
        cert_ = dir_ / "cert.pem";
        key_ = dir_ / "key.pem";
        // The certificate signs itself, so it can also act as the CA file RunCurl names. The
        // subjectAltName entry is needed because curl checks the address in the URL against the
        // certificate.
        const auto made = RunChild({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_,
                                    "-out", cert_, "-days", "1", "-subj", "/CN=127.0.0.1",
                                    "-addext", "subjectAltName=IP:127.0.0.1"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        ASSERT_EQ(mkdir((dir_ / "www").c_str(), 0700), 0);
    }

    // Runs curl the way the client does: options on standard input, no
    // shell, its error output merged into the captured output.
    std::string RunCurl(const std::string& url) {
        ChildOptions options;
        options.env["CURL_CA_BUNDLE"] = cert_;
        for (const char* proxy :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            // An empty optional stands for a variable to be unset, so that no proxy from the
            // surrounding environment gets between curl and the loopback server.
            options.env[proxy] = std::nullopt;
        }
        options.stdinData = "url = " + CurlConfigQuote(url) + "\n" +
                            "write-out = " + CurlConfigQuote(CurlWriteOutText()) + "\n" +
                            "connect-timeout = 36\n";
        // -q works only as the first argument and keeps a user's curlrc out. -sS drops the
        // progress meter but keeps error messages, --stderr - sends them to standard output, and
        // -K - reads the config from standard input.
        const auto run =
            RunChild({"/usr/bin/" + kCurl, "-q", "-sS", "--stderr", "-", "-K", "-"}, options);
        EXPECT_FALSE(run.timedOut);
        return run.out;
    }

    TempDir dir_;
    std::string cert_;
    std::string key_;
};

}  // namespace

TEST_F(CurlRealTest, FixtureFileArrivesWithStatus200AndExactBytes) {
    // CRLF, a non-ASCII character and an empty line must survive. The body ends in two blanks
    // right before the trailer's own, of which only the last may be removed.
    const std::string content = "{\"result\": 20200}\r\nline two \xC3\xA4\n\n  trailing blanks  ";
    testsupport::WriteFile(dir_ / "www/reply.json", content);
    TlsFileServer server(dir_ / "www", cert_, key_);
    ASSERT_GT(server.port(), 0);

    const CurlReply reply = SplitCurlReply(
        RunCurl("https://127.0.0.1:" + std::to_string(server.port()) + "/reply.json"));
    EXPECT_EQ(reply.httpStatus, 200);
    EXPECT_EQ(reply.body, content);
    EXPECT_EQ(reply.curlError, 0);
}

TEST_F(CurlRealTest, BodyThatHoldsTheMarkerKeepsIt) {
    // The body's " http_code:500" looks just like a trailer, but the real one comes later and must
    // win.
    const std::string content = "status http_code:500 is only text\n";
    testsupport::WriteFile(dir_ / "www/marker.txt", content);
    TlsFileServer server(dir_ / "www", cert_, key_);
    ASSERT_GT(server.port(), 0);

    const CurlReply reply = SplitCurlReply(
        RunCurl("https://127.0.0.1:" + std::to_string(server.port()) + "/marker.txt"));
    EXPECT_EQ(reply.httpStatus, 200);
    EXPECT_EQ(reply.body, content);
}

TEST_F(CurlRealTest, ClosedPortGivesCurlsConnectError) {
    // Kept alive while curl runs, so that the port goes on refusing connections.
    const testsupport::RefusingPort closed;
    const std::string output = RunCurl("https://127.0.0.1:" + std::to_string(closed.Port()) + "/x");
    const CurlReply reply = SplitCurlReply(output);
    // Without an HTTP response curl writes 000 as the status, which reads as 0.
    EXPECT_EQ(reply.httpStatus, 0) << output;
    EXPECT_EQ(reply.curlError, 7) << output;
    // rfind with position 0 matches only at the start, so the error text must begin with curl's
    // message.
    EXPECT_EQ(reply.errorText.rfind("curl: (7)", 0), 0u) << output;
}
