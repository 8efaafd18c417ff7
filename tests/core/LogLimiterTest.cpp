// Lines a peer's records trigger: the first few of an interval written, the
// rest counted and the count carried by the next line written.
#include <gtest/gtest.h>

#include <chrono>

#include "CoreTestSupport.h"
#include "common/LogLimiter.h"

using namespace std::chrono;
using testsupport::ReadFile;
using testsupport::SplitLines;

TEST(LogLimiter, FirstOfEachIntervalThenTheCountOfWhatWasLeftOut) {
    steady_clock::time_point now{};
    LogLimiter limiter(3, milliseconds(1000), [&] { return now; });
    uint64_t left = 99;
    struct Step {
        int advanceMs;
        int occurrences;
        int written;
        uint64_t firstLeftOut;  // what the first line written carries
    } steps[] = {
        {0, 10, 3, 0},      // three written, seven counted
        {999, 5, 0, 0},     // same interval: all counted
        {1, 2, 2, 12},      // a new interval: its first line tells the twelve
        {5000, 1, 1, 0},    // nothing left out since
    };
    for (const Step& s : steps) {
        now += milliseconds(s.advanceMs);
        int written = 0;
        for (int i = 0; i < s.occurrences; ++i) {
            if (limiter.Allow(left)) {
                const uint64_t expected = written == 0 ? s.firstLeftOut : 0;
                EXPECT_EQ(left, expected) << "after +" << s.advanceMs << " ms";
                ++written;
            }
        }
        EXPECT_EQ(written, s.written) << "after +" << s.advanceMs << " ms";
    }
}

class LogLimiterLines : public AppDirTest {};

// A flood at one call site writes its burst and no more, into the file the
// program's log is.
TEST_F(LogLimiterLines, OneCallSiteWritesItsBurstWithinAnInterval) {
    GetLogger();
    const auto start = steady_clock::now();
    for (int i = 0; i < 100000; ++i)
        LOG_LIMITED_INFO("peer record {}", i);
    const auto intervals = (steady_clock::now() - start) / LogLimiter::kInterval;
    GetLogger().Get()->flush();
    size_t lines = 0;
    for (const auto& line : SplitLines(ReadFile(GetLogFilePath())))
        lines += line.find("peer record ") != std::string::npos;
    // Each interval the loop took (a slow machine may take more than one)
    // writes one burst.
    EXPECT_GE(lines, LogLimiter::kBurst);
    EXPECT_LE(lines, LogLimiter::kBurst * static_cast<size_t>(intervals + 1));
}
