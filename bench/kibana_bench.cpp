// Figures for the usage-statistics records:
//  1. Format of each record kind against snprintf of the same key=value
//     line, in the same run (target <= 3x);
//  2. one record whose SetValue is hammered by four threads, against four
//     records, one per thread (target <= 4x), in seven rounds that
//     alternate which goes first; the row is the median of the rounds'
//     ratios, printed with the lowest and highest. On a loaded machine the
//     four uncontended threads wait for cores too, which pulls the ratio
//     down: read it with the machine's load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "cloud/Kibana.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

template <typename Record>
bool FormatCase(const char* name) {
    Record record;
    ST_SERVERBASE computer(0);
    computer.version = "3.1.4";
    computer.dev_uuid = "D-0001-0002-0003";
    computer.os_version = "Windows 11";
    computer.pub_ip = "203.0.113.9";
    record.UpdateSessionInfo(computer);
    const std::string line = record.Format();
    // The baseline formats pre-split pairs, so only its formatting counts.
    std::vector<std::pair<std::string, std::string>> pairs;
    {
        size_t start = 0;
        while (start < line.size()) {
            size_t comma = line.find(',', start);
            if (comma == std::string::npos)
                comma = line.size();
            const std::string item = line.substr(start, comma - start);
            const size_t eq = item.find('=');
            pairs.emplace_back(item.substr(0, eq + 1), eq == std::string::npos ? "" : item.substr(eq + 1));
            start = comma + 1;
        }
    }
    // Five rounds of 40,000 calls a side, alternating; ns per call.
    const int calls = 40000;
    size_t sink = 0;
    const bench::Rounds r = bench::Alternate(
        bench::kMinRounds,
        [&] {
            const auto t0 = Clock::now();
            for (int i = 0; i < calls; ++i)
                sink += record.Format().size();
            return Seconds(t0, Clock::now()) / calls * 1e9;
        },
        [&] {
            char buffer[1024];
            const auto t0 = Clock::now();
            for (int i = 0; i < calls; ++i) {
                int used = 0;
                for (auto& [k, v] : pairs)
                    used += std::snprintf(buffer + used, sizeof buffer - static_cast<size_t>(used),
                                          "%s%s,", k.c_str(), v.c_str());
                sink += std::string(buffer, static_cast<size_t>(used)).size();
            }
            return Seconds(t0, Clock::now()) / calls * 1e9;
        });
    std::printf("# %s line: %s (%zu)\n", name, line.c_str(), sink % 10);
    return bench::RatioRow(std::string("Format ") + name, r, "ns", bench::AtMost(3, "<= 3x"),
                           "snprintf of the same pairs");
}

bool ContentionCase() {
    const int perThread = 2000000;
    auto run = [&](std::vector<KibanaSession*> targets) {
        std::vector<std::thread> threads;
        auto t0 = Clock::now();
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                KibanaSession* record = targets[static_cast<size_t>(t) % targets.size()];
                for (int i = 0; i < perThread; ++i)
                    record->SetValue(6, static_cast<uint64_t>(i));
            });
        }
        for (auto& th : threads)
            th.join();
        return Seconds(t0, Clock::now());
    };
    const int rounds = 7;
    std::vector<double> ones, fours, ratios;
    for (int r = 0; r < rounds; ++r) {
        KibanaSession shared;
        KibanaSession a, b, c, d;
        double one = 0, four = 0;
        if (r % 2 == 0) {
            one = run({&shared});
            four = run({&a, &b, &c, &d});
        } else {
            four = run({&a, &b, &c, &d});
            one = run({&shared});
        }
        ones.push_back(one);
        fours.push_back(four);
        ratios.push_back(one / four);
        std::printf("# SetValue round %d: one record %.1f ms, one each %.1f ms, ratio %.2f\n", r + 1,
                    one * 1000, four * 1000, one / four);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double ratio = median(ratios);
    std::printf("# SetValue: ratio %.2f (lowest %.2f, highest %.2f)\n", ratio,
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    return bench::Row("SetValue, 4 threads on one record vs one each",
                      bench::Figure(median(ones) * 1000, "ms"),
                      bench::Figure(median(fours) * 1000, "ms"), ratio,
                      bench::Spread(*std::min_element(ratios.begin(), ratios.end()),
                                    *std::max_element(ratios.begin(), ratios.end())),
                      "<= 4x", ratio <= 4.0);
}

}  // namespace

int main() {
    bool met = true;
    met &= FormatCase<KibanaConnect>("KibanaConnect");
    met &= FormatCase<KibanaSession>("KibanaSession");
    met &= FormatCase<KibanaMedia>("KibanaMedia");
    met &= FormatCase<KibanaQuic>("KibanaQuic");
    met &= FormatCase<KibanaDeviceRedirection>("KibanaDeviceRedirection");
    met &= FormatCase<KibanaSQI>("KibanaSQI");
    met &= FormatCase<KibanaQXSUpdate>("KibanaQXSUpdate");
    met &= FormatCase<KibanaSessionHeartbeat>("KibanaSessionHeartbeat");
    met &= ContentionCase();
    return met ? 0 : 1;
}
