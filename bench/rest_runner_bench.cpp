// Wall time of REST requests through the curl runner (options on curl's
// standard input) against the same GETs by curl with its options as plain
// arguments, both against the cloud stand-in on loopback. Target: the
// runner's mean at most 1.1 times the plain runs' mean. Requests alternate
// one by one; five groups of consecutive requests make the rounds.
//
//   rest_runner_bench [count]        (default 200)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "cloud/CurlClient.h"
#include "cloud/CurlProcess.h"

// Starts a Python HTTPS server as a child process and times pairs of requests to it, one through
// CurlClient and one through a plain curl command. The child writes one JSON line to a file, and
// the port and CA path in it must be read before any request can be made. Both timing lists grow
// by one entry per loop pass, so index i in each belongs to the same pair. The totals come from
// Summarise, while the verdict comes from grouped means and becomes the exit status.
extern char** environ;

namespace {

struct Stats {
    double mean = 0;
    double p95 = 0;
};

// Takes its vector by value, since sorting the caller's copy would lose the time order that the
// grouping into rounds relies on later. An empty list returns zeros instead of dividing by zero.
Stats Summarise(std::vector<double> ms) {
    Stats s;
    if (ms.empty())
        return s;
    std::sort(ms.begin(), ms.end());
    s.mean = std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size();
    // With 200 samples the index is 200 * 95 / 100 = 190, the 191st smallest time.
    s.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::string dir = bench::TempDir("rest-bench");
    if (dir.empty())
        return bench::kFailed;
    const std::string out = dir + "/standin.out";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {"/usr/bin/python3",
                                     bench::SourcePath("tests/peers/cloud_standin.py"), "--dir",
                                     dir + "/state"};
    // These pointers point into the strings of args, so args must stay unchanged until the spawn;
    // the list has to end in a null pointer.
    std::vector<char*> cargs;
    for (auto& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so anything but 0 means that no child was
    // started.
    if (posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start the stand-in\n");
        return bench::kFailed;
    }
    posix_spawn_file_actions_destroy(&actions);

    QJsonObject ready;
    // Up to 1500 tries with 20 ms sleeps, about 30 seconds. A half-written line does not parse,
    // leaves the object empty and is read again.
    for (int i = 0; i < 1500 && ready.isEmpty(); ++i) {
        std::ifstream in(out);
        std::string line;
        if (std::getline(in, line) && !line.empty())
            ready = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ready.isEmpty()) {
        kill(pid, SIGTERM);
        std::fprintf(stderr, "stand-in not ready\n");
        return bench::kFailed;
    }
    const std::string ca = ready.value("ca").toString().toStdString();
    setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
        unsetenv(v);
    const std::string url =
        "https://127.0.0.1:" + std::to_string(ready.value("https").toInt()) + "/bench?x=1";

    using Clock = std::chrono::steady_clock;
    auto elapsedMs = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };

    CurlClient client;
    int failures = 0;
    client.SetFailureCallback([&](int) { ++failures; });
    client.SetSuccessCallback([](const std::string&) {});
    std::vector<double> runner, plain;
    for (int i = 0; i < count; ++i) {
        // Interleaved, so that both see the same machine load.
        auto start = Clock::now();
        // A request that throws is still timed, which keeps both lists the same length.
        try {
            client.Get(url);
        } catch (const std::string&) {
        }
        runner.push_back(elapsedMs(start));

        start = Clock::now();
        RunProcessWithInput({"curl", "-w", " http_code:%{http_code}", "-sS", "--connect-timeout",
                             "36", "-X", "GET", "-1", url},
                            "", 60000, kCurlMaxReplyBytes);
        plain.push_back(elapsedMs(start));
    }
    kill(pid, SIGTERM);
    // Reaps the child, so it has ended before its directory is removed.
    waitpid(pid, nullptr, 0);

    const Stats r = Summarise(runner);
    const Stats p = Summarise(plain);
    std::printf("requests: %d (runner failures %d)\n", count, failures);
    std::printf("runner  (curl -K -): mean %.2f ms  p95 %.2f ms\n", r.mean, r.p95);
    std::printf("plain   (arguments): mean %.2f ms  p95 %.2f ms\n", p.mean, p.p95);
    const bool met = bench::RatioRow(
        "REST request through the runner",
        bench::Grouped(runner, plain, [](const std::vector<double>& v) { return Summarise(v).mean; }),
        "ms", bench::AtMost(1.10, "<= 1.10x"), "curl with arguments");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    // If no request succeeded the times say nothing about the runner, so this overrides the
    // ratio's verdict.
    if (failures == count)
        return bench::kFailed;
    return bench::ExitStatus(met);
}
