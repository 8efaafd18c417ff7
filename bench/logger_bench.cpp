// Logger figures: the cost of a call whose level is off, lines per second to
// the rotating file against plain write(2) calls, and how long other threads
// wait while one rotation shifts a full set of old files. Each figure is
// printed beside a baseline measured in the same run; the rows alternate
// rounds with their baseline. The disabled call's baseline is the level check
// and logger copy alone; the throughput baseline formats the same line with
// the same time stamp and writes it with one write(2) (the logger's flush on
// every line included, its sink lock and pattern formatter not).
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "common/Logger.h"
#include "core/Globals.h"

namespace {

using Clock = std::chrono::steady_clock;

// The console sink writes to standard output, which the benchmark sends to
// /dev/null; the figures go to the original standard output.
std::FILE* g_figures = stderr;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

template <typename T>
void KeepAlive(T&& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

// (1) A disabled-level call against a bare atomic load plus shared_ptr copy,
// in nanoseconds per call.
bench::Rounds DisabledLevelCost() {
    constexpr int kCalls = 5'000'000;
    GetLogger().SetLoggerLevel(2);

    std::atomic<int> level{2};
    auto shared = std::make_shared<int>(1);
    const auto base = [&] {
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            int l = level.load(std::memory_order_relaxed);
            auto copy = shared;
            KeepAlive(l);
            KeepAlive(copy);
        }
        return Seconds(start) * 1e9 / kCalls;
    };
    const auto ours = [&] {
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i)
            LOG_DEBUG("disabled {} {}", i, "argument");
        return Seconds(start) * 1e9 / kCalls;
    };
    const bench::Rounds r = bench::Alternate(bench::kMinRounds, ours, base);
    std::fprintf(g_figures,
                 "(1) disabled-level call: %.2f ns; atomic load + shared_ptr copy: %.2f ns (medians)\n",
                 bench::Median(r.ours), bench::Median(r.base));
    return r;
}

std::string Payload() {
    return std::string(80, 'b');
}

double LoggerLinesPerSecond(int threads, int linesPerThread) {
    const std::string payload = Payload();
    std::vector<std::thread> workers;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < linesPerThread; ++i)
                LOG_INFO("bench {} {} {}", t, i, payload);
        });
    }
    for (auto& w : workers)
        w.join();
    return threads * linesPerThread / Seconds(start);
}

// The same lines, formatted the same way, each written with one write(2).
double WriteLinesPerSecond(const std::string& path, int threads, int linesPerThread) {
    const std::string payload = Payload();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::thread> workers;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < linesPerThread; ++i) {
                const std::time_t now = std::time(nullptr);
                std::tm tm{};
                localtime_r(&now, &tm);
                const std::string line = fmt::format("[{:%D %T}] [ZNB.I]:[{}] bench {} {} {}\n", tm,
                                                     "operator()", t, i, payload);
                if (write(fd, line.data(), line.size()) < 0)
                    std::abort();
            }
        });
    }
    for (auto& w : workers)
        w.join();
    const double rate = threads * linesPerThread / Seconds(start);
    close(fd);
    return rate;
}

// (2) Lines per second with a flush on every line, against write(2): the
// one-thread rounds for the row; eight threads as a figure.
bench::Rounds Throughput(const std::string& logDir, const char* what) {
    constexpr int kLines = 100'000;
    const std::string plain = logDir + "/plain-write.txt";
    const bench::Rounds r = bench::Alternate(
        bench::kMinRounds, [&] { return LoggerLinesPerSecond(1, kLines); },
        [&] { return WriteLinesPerSecond(plain, 1, kLines); });
    const double eight = LoggerLinesPerSecond(8, kLines / 8);
    const double writeEight = WriteLinesPerSecond(plain, 8, kLines / 8);
    std::remove(plain.c_str());
    std::fprintf(g_figures,
                 "(2) %s: 1 thread %.0f lines/s (write(2) %.0f, medians); "
                 "8 threads %.0f lines/s (write(2) %.0f, ratio %.2f)\n",
                 what, bench::Median(r.ours), bench::Median(r.base), eight, writeEight,
                 eight / writeEight);
    return r;
}

void UseRotatingFileAlone() {
    AppLogger& holder = GetLogger();
    holder.SetLoggerTarget(0);
    holder.SetLoggerTarget(1);
    auto logger = holder.Get();
    logger->set_pattern("[%x %T] [%n.%L]:%v", spdlog::pattern_time_type::local);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
}

// (3) The longest wait of a logging thread while another thread's line
// rotates the file and shifts 100 old files.
void RotationWait(const std::string& logDir) {
    AppLogger& holder = GetLogger();
    holder.SetLoggerTarget(0);
    const std::string path = GetLogFilePath();
    const std::string stem = logDir + "/corvantis-teamline.";
    for (int i = 1; i <= 100; ++i) {
        FILE* f = std::fopen((stem + std::to_string(i) + ".log").c_str(), "w");
        std::fputs(std::string(4096, 'o').c_str(), f);
        std::fclose(f);
    }
    truncate(path.c_str(), 0);
    truncate(path.c_str(), 1048576 - 200);
    UseRotatingFileAlone();

    std::atomic<bool> stop{false};
    std::atomic<long long> longestNs{0};
    std::atomic<long long> calls{0};
    std::thread other([&] {
        while (!stop) {
            auto start = Clock::now();
            LOG_INFO("other thread {}", calls.load());
            const long long ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            longestNs = std::max(longestNs.load(), ns);
            ++calls;
        }
    });
    while (calls < 1000)
        std::this_thread::yield();
    // Lines of the other thread fill the file; wait until one rotation
    // happened (the newest old file is number 1 and starts small).
    auto start = Clock::now();
    const auto rotatedBefore = std::filesystem::file_size(stem + "1.log");
    while (std::filesystem::file_size(stem + "1.log") == rotatedBefore && Seconds(start) < 30) {
        LOG_INFO("rotating thread {}", Payload());
    }
    const double rotateSeconds = Seconds(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    other.join();
    std::fprintf(g_figures,
                 "(3) rotation with 100 old files: longest wait of another logging thread %.3f ms "
                 "(rotation seen after %.3f ms, %lld lines by the other thread)\n",
                 longestNs.load() / 1e6, rotateSeconds * 1e3, calls.load());
}

}  // namespace

int main() {
    const std::string dir = bench::TempDir("logger-bench");
    if (dir.empty())
        return bench::kFailed;
    SetAppDir(dir);
    const std::string logDir = dir + "/log";

    // The console sink writes to standard output: sent to /dev/null while
    // measuring, back for the rows at the end.
    const int figures = dup(1);
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devnull, 1);
    close(devnull);
    g_figures = fdopen(figures, "w");
    std::setvbuf(g_figures, nullptr, _IOLBF, 0);

    GetLogger();
    const bench::Rounds disabled = DisabledLevelCost();
    const bench::Rounds both = Throughput(logDir, "console (to /dev/null) and rotating file");
    UseRotatingFileAlone();
    const bench::Rounds file = Throughput(logDir, "rotating file alone");
    RotationWait(logDir);
    // Nothing logs from here on.
    GetLogger().SetLoggerLevel(6);
    std::fflush(stdout);
    dup2(fileno(g_figures), 1);

    bool met = bench::RatioRow("disabled-level call", disabled, "ns", bench::AtMost(2, "<= 2x"),
                               "atomic load + shared_ptr copy");
    met &= bench::RatioRow("lines, console and rotating file, 1 thread", both, "lines/s",
                           bench::AtLeast(0.5, ">= 0.5"), "write(2)");
    met &= bench::RatioRow("lines, rotating file alone, 1 thread", file, "lines/s",
                           bench::AtLeast(0.5, ">= 0.5"), "write(2)");
    std::fclose(g_figures);
    std::filesystem::remove_all(dir);
    return bench::ExitStatus(met);
}
