// Service requests against the cloud stand-in on loopback, each beside a
// baseline measured in the same run, interleaved so both see the same load:
//   1. GetServiceToken (request, reply reading, the computer's record filled
//      and stored) against the curl runner's GET of the same route with the
//      same headers alone: mean and p95. Target: mean at most 1.1 times.
//   2. UploadLog of a 16 MiB file against `curl -F` of the same file to the
//      same route: median wall time of the rounds. Target: at most 1.1
//      times. The program's peak resident memory before and after the
//      uploads is printed (the client never reads the file into memory).
//
// Five groups of consecutive interleaved calls make the rounds of each row.
//
//   service_requests_bench [token calls] [upload rounds]
#include <sys/resource.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "BenchCloud.h"
#include "BenchSupport.h"
#include "common/ConnectionInfo.h"
#include "cloud/CurlClient.h"
#include "cloud/CurlProcess.h"
#include "cloud/QxsListInfo.h"
#include "cloud/ZNBService.h"
#include "core/Globals.h"

namespace {

using Clock = std::chrono::steady_clock;

double ElapsedMs(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double mean = 0, p95 = 0, median = 0;
};

Stats Summarise(std::vector<double> ms) {
    Stats s;
    if (ms.empty())
        return s;
    std::sort(ms.begin(), ms.end());
    s.mean = std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size();
    s.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    s.median = ms[ms.size() / 2];
    return s;
}

long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

const std::string kTokenPath = "/api/varnek/v3/service/D-0001";

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    const int uploads = argc > 2 ? std::max(bench::kMinRounds, std::atoi(argv[2])) : 5;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    const std::string dir = bench::TempDir("service-bench");
    if (dir.empty())
        return bench::kFailed;
    SetAppDir(dir);
    bench::CloudStandIn cloud(dir);
    if (!cloud.Ready()) {
        std::fprintf(stderr, "stand-in not ready\n");
        return bench::kFailed;
    }
    cloud.WriteHostlineSettings();

    // No main window: the service reports to nobody.
    ZNBService service;
    service.SetMainWindow(nullptr, [] { return true; });
    service.Init();
    // Signed in: an access token as the service's renewal reply hands it out.
    int renewed = 20200;
    service.HandleRefreshTokenResult(
        QJsonObject{{"result", 20200}, {"data", QJsonObject{{"access_token", "AT-X"}}}}, renewed);

    // ---- 1. Service tokens ----
    QxsInstanceInfo computer;
    computer.dev_uuid = "D-0001";
    computer.list_kind = 0;
    ConnectionInfo info;
    try {
        service.GetServiceToken(&computer, info);
    } catch (const std::string& text) {
        std::fprintf(stderr, "service token failed: %s\n", text.c_str());
        return bench::kFailed;
    }
    // The route and headers exactly as the client sent them, for the runner
    // alone to send again.
    std::string target;
    std::vector<std::string> headers;
    for (const QJsonObject& e : cloud.Log()) {
        if (e.value("path").toString().toStdString() != kTokenPath)
            continue;
        target = e.value("target").toString().toStdString();
        headers.clear();
        for (const QJsonValue& h : e.value("headers").toArray()) {
            const QJsonArray pair = h.toArray();
            const std::string name = pair.at(0).toString().toStdString();
            if (name == "Host" || name == "Accept" || name == "Content-Length")
                continue;
            headers.push_back(name + ": " + pair.at(1).toString().toStdString());
        }
    }
    if (target.empty()) {
        std::fprintf(stderr, "the service token request was not logged\n");
        return bench::kFailed;
    }
    cloud.Reset();
    CurlClient runner;
    runner.SetSuccessCallback([](const std::string&) {});
    runner.SetFailureCallback([](int) {});
    std::vector<double> tokenMs, runnerMs;
    int failures = 0;
    for (int i = 0; i < calls; ++i) {
        const bool tokenFirst = i % 2 == 0;
        for (int pass = 0; pass < 2; ++pass) {
            const auto start = Clock::now();
            if ((pass == 0) == tokenFirst) {
                try {
                    ConnectionInfo out;
                    service.GetServiceToken(&computer, out);
                } catch (const std::string&) {
                    ++failures;
                }
                tokenMs.push_back(ElapsedMs(start));
            } else {
                runner.Headers() = headers;
                try {
                    runner.Get(cloud.Url(target));
                } catch (const std::string&) {
                    ++failures;
                }
                runnerMs.push_back(ElapsedMs(start));
            }
        }
        // The stand-in's log grows with every request: keep it short.
        if (i % 50 == 49)
            cloud.Reset();
    }
    const Stats t = Summarise(tokenMs), r = Summarise(runnerMs);
    std::printf("service token: %d calls (failures %d)\n", calls, failures);
    std::printf("  GetServiceToken   mean %.2f ms  p95 %.2f ms\n", t.mean, t.p95);
    std::printf("  runner GET alone  mean %.2f ms  p95 %.2f ms\n", r.mean, r.p95);
    bool met = bench::RatioRow(
        "GetServiceToken",
        bench::Grouped(tokenMs, runnerMs, [](const std::vector<double>& v) { return Summarise(v).mean; }),
        "ms", bench::AtMost(1.10, "<= 1.10x"), "runner GET");
    std::printf("  p95 ratio %.2f\n", t.p95 / r.p95);

    // ---- 2. Log upload ----
    const std::string file = dir + "/upload.tar.gz";
    {
        std::ofstream out(file, std::ios::binary);
        std::mt19937 random(7);
        std::vector<uint32_t> block(1 << 16);
        for (int i = 0; i < 64; ++i) {  // 64 x 256 KiB
            for (auto& w : block)
                w = random();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * sizeof(uint32_t)));
        }
    }
    const long rssBefore = PeakRssKiB();
    const std::string url = cloud.Url("/upload");
    std::vector<double> uploadMs, curlMs;
    int uploadFailures = 0;
    for (int i = 0; i < uploads; ++i) {
        cloud.Reset();
        const bool clientFirst = i % 2 == 0;
        for (int pass = 0; pass < 2; ++pass) {
            const auto start = Clock::now();
            if ((pass == 0) == clientFirst) {
                if (!service.UploadLog("SC-1", url, file))
                    ++uploadFailures;
                uploadMs.push_back(ElapsedMs(start));
            } else {
                const ProcessRun run = RunProcessWithInput(
                    {"curl", "-sS", "-o", "/dev/null", "-F", "session_code=SC-1", "-F",
                     "logfiles[]=@" + file, url},
                    "", 120000, kCurlMaxReplyBytes);
                (void)run;
                curlMs.push_back(ElapsedMs(start));
            }
        }
    }
    const long rssAfter = PeakRssKiB();
    const Stats u = Summarise(uploadMs), c = Summarise(curlMs);
    std::printf("log upload of 16 MiB: %d rounds (client failures %d)\n", uploads,
                uploadFailures);
    std::printf("  UploadLog  median %.1f ms  mean %.1f ms\n", u.median, u.mean);
    std::printf("  curl -F    median %.1f ms  mean %.1f ms\n", c.median, c.mean);
    std::printf("  peak RSS of this process: %ld KiB before the uploads, %ld KiB after\n",
                rssBefore, rssAfter);
    met &= bench::RatioRow(
        "UploadLog 16 MiB",
        bench::Grouped(uploadMs, curlMs, [](const std::vector<double>& v) { return Summarise(v).median; }),
        "ms", bench::AtMost(1.10, "<= 1.10x"), "curl -F");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (uploadFailures == uploads || failures == calls)
        return bench::kFailed;
    return bench::ExitStatus(met);
}
