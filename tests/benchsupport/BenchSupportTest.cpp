/*
 * Checks the benchmark support code in three steps: turning samples into medians, collecting
 * paired rounds of measurements, and printing a result row with its verdict. The row tests run the
 * print call through a helper that redirects standard output into a temporary file, then split the
 * captured line into cells and compare them with figures worked out by hand. Both the printed
 * verdict and the returned one are checked, and the last test keeps the exit codes distinct.
 */
#include "BenchSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Captures what a call prints to standard output.
template <typename Print>
std::string Printed(Print&& print) {
    // Empties stdio's buffer before the switch; text printed earlier would otherwise land in the
    // captured file.
    std::fflush(stdout);
    // A writable array, because mkstemp fills in the X's in place and unlink needs the resulting
    // name.
    char name[] = "/tmp/bench-row.XXXXXX";
    const int fd = mkstemp(name);
    const int saved = dup(1);
    dup2(fd, 1);
    print();
    // Must come before descriptor 1 is restored, or text still buffered would go to the real
    // output and be missing from the result.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    char buffer[4096];
    // Descriptor 1 was a duplicate of fd and shares its offset, so after printing the offset
    // stands at the end of the text.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    unlink(name);
    return text;
}

// Splits a row at " | ", so seven separators give eight cells. The last cell stops before the
// newline, or runs to the end of the text if there is none.
std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t at; (at = line.find(" | ", start)) != std::string::npos; start = at + 3)
        cells.push_back(line.substr(start, at - start));
    cells.push_back(line.substr(start, line.find('\n', start) - start));
    return cells;
}

TEST(BenchSupport, MedianOfOddEvenAndNone) {
    EXPECT_EQ(bench::Median({3, 1, 2}), 2);
    // Input need not be sorted: the middle values of 1, 2, 3, 4 are 2 and 3, whose mean is 2.5.
    EXPECT_EQ(bench::Median({4, 1, 3, 2}), 2.5);
    EXPECT_EQ(bench::Median({}), 0);
}

TEST(BenchSupport, RoundsAlternateTheOrderAndNeverRunFewerThanFive) {
    std::string order;
    const bench::Rounds r = bench::Alternate(
        2, [&] { order += 'o'; return 2.0; }, [&] { order += 'b'; return 1.0; });
    // Two rounds are asked for and five run: ob, bo, ob, bo, ob.
    EXPECT_EQ(order, "obboobboob");
    EXPECT_EQ(r.ours.size(), 5u);
    EXPECT_EQ(r.base.size(), 5u);
}

TEST(BenchSupport, AFailedMeasureEndsTheRounds) {
    int calls = 0;
    const bench::Rounds r = bench::Alternate(
        6, [&] { return ++calls == 3 ? -1.0 : 1.0; }, [] { return 1.0; });
    // The third round's failure leaves no half pair behind, so both lists keep the same length.
    EXPECT_EQ(r.ours.size(), 2u);
    EXPECT_EQ(r.base.size(), 2u);
}

// Pairs taken one after the other become five rounds of consecutive pairs;
// a remainder that does not fill a round is left out, and too few pairs make
// no round at all.
TEST(BenchSupport, GroupedPairsMakeFiveRoundsOfConsecutiveSamples) {
    const auto sum = [](const std::vector<double>& v) {
        double total = 0;
        for (double x : v)
            total += x;
        return total;
    };
    const bench::Rounds r =
        bench::Grouped({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, sum);
    // Eleven pairs give 11 / 5 = 2 per round: 1+2=3 up to 9+10=19. The eleventh pair, the only one
    // with a nonzero base, is left out.
    EXPECT_EQ(r.ours, (std::vector<double>{3, 7, 11, 15, 19}));
    EXPECT_EQ(r.base, (std::vector<double>{0, 0, 0, 0, 0}));
    EXPECT_TRUE(bench::Grouped({1, 2, 3, 4}, {1, 2, 3, 4}, sum).ours.empty());
}

// The verdict comes from the median ratio, not from the best or last round,
// and the spread shows the lowest and highest single round.
TEST(BenchSupport, RatioRowDecidesOnTheMedianAndPrintsItsSpread) {
    struct Case {
        std::vector<double> ours, base;
        bench::Target target;
        const char* ratio;
        const char* spread;
        bool met;
    };
    const std::vector<Case> cases = {
        // One lucky round does not make a throughput row met.
        {{90, 50, 60, 70, 65}, {100, 100, 100, 100, 100}, bench::AtLeast(0.8, ">= 0.8"), "0.65",
         "0.50-0.90", false},
        // One slow round does not make a latency row missed.
        {{1, 1, 5, 1, 1}, {1, 1, 1, 1, 1}, bench::AtMost(2, "<= 2x"), "1.00", "1.00-5.00", true},
        // Exactly on the limit is met.
        {{2, 2, 2, 2, 2}, {1, 1, 1, 1, 1}, bench::AtMost(2, "<= 2x"), "2.00", "2.00-2.00", true},
    };
    for (const Case& c : cases) {
        bench::Rounds rounds{c.ours, c.base};
        // Starts as the opposite of the expected verdict, so the check below passes only if the
        // call's result was stored.
        bool met = !c.met;
        const std::string line =
            Printed([&] { met = bench::RatioRow("case", rounds, "MB/s", c.target, "plain"); });
        const auto cells = Cells(line);
        // Stops the test here on a wrong count, since the lines below index up to cell 7.
        ASSERT_EQ(cells.size(), 8u) << line;
        EXPECT_EQ(cells[0], "ROW");
        EXPECT_EQ(cells[1], "case");
        EXPECT_EQ(cells[4], c.ratio) << line;
        EXPECT_EQ(cells[5], c.spread) << line;
        EXPECT_EQ(cells[6], c.target.text);
        EXPECT_EQ(cells[7], c.met ? "met" : "missed");
        EXPECT_EQ(met, c.met) << line;
    }
}

TEST(BenchSupport, TooFewRoundsOrNoneIsAMissWhateverTheRatio) {
    bench::Rounds few{{1, 1}, {1, 1}};
    const std::string line =
        Printed([&] { EXPECT_FALSE(bench::RatioRow("few", few, "ms", bench::AtMost(2, "<= 2x"))); });
    EXPECT_NE(line.find("only 2 rounds | missed"), std::string::npos) << line;
    const std::string none = Printed(
        [&] { EXPECT_FALSE(bench::RatioRow("none", bench::Rounds{}, "ms", bench::AtMost(2, "<= 2x"))); });
    // A row without measurements keeps the eight-cell layout.
    EXPECT_EQ(Cells(none).size(), 8u) << none;
    EXPECT_NE(none.find("not measured | missed"), std::string::npos) << none;
}

TEST(BenchSupport, LimitRowHoldsTheMedianFigureToTheLimit) {
    const std::string line = Printed([&] {
        EXPECT_TRUE(bench::LimitRow("growth", {1, 9, 2, 3, 2}, "MB", "5 MB",
                                    bench::AtMost(5, "<= 5 MB")));
    });
    const auto cells = Cells(line);
    ASSERT_EQ(cells.size(), 8u) << line;
    // Sorted, the figures are 1, 2, 2, 3, 9: the median 2 is within 5 although the highest, 9, is
    // not.
    EXPECT_EQ(cells[2], "2.00 MB");
    EXPECT_EQ(cells[5], "1.00 MB to 9.00 MB");
    EXPECT_EQ(cells[7], "met");
}

TEST(BenchSupport, ExitStatusTellsAMissFromAFailure) {
    EXPECT_EQ(bench::ExitStatus(true), 0);
    EXPECT_EQ(bench::ExitStatus(false), 1);
    EXPECT_NE(bench::kFailed, bench::ExitStatus(false));
    EXPECT_NE(bench::kFailed, bench::ExitStatus(true));
}

}  // namespace
