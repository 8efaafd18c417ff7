#pragma once
// What every benchmark shares: a private temporary folder under $TMPDIR (the
// system temporary folder when it is unset), rounds that alternate the
// measured path with its baseline, and result rows in the one form that
// scripts/bench gathers into its summary table:
//
//   ROW | <case> | <figure> | <baseline> | <ratio> | <spread> | <target> | met or missed
//
// figure, baseline and ratio are medians over the rounds; spread is the
// lowest and highest ratio of a single round ("-" for a row measured once).
// A benchmark exits with ExitStatus(): 0 when every row is met, 1 when a row
// missed; any other status (kFailed, a signal) means it could not measure.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace bench {

constexpr int kAllMet = 0;
constexpr int kRowMissed = 1;
constexpr int kFailed = 2;

inline int ExitStatus(bool allMet) {
    return allMet ? kAllMet : kRowMissed;
}

// A row is decided on the median of at least this many rounds.
constexpr int kMinRounds = 5;

// A file of the source tree: under $TEAMLINE_SOURCE_DIR when set, else
// found from where this header was compiled (a path relative to the build
// folder, two levels above the benchmark program, when the build gave one).
inline std::string SourcePath(const std::string& relative) {
    if (const char* root = std::getenv("TEAMLINE_SOURCE_DIR"); root && *root)
        return std::string(root) + "/" + relative;
    const std::string here = __FILE__;
    std::string dir = here.substr(0, here.rfind('/'));
    if (dir.empty() || dir[0] != '/') {
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            std::string build(exe, static_cast<size_t>(n));
            build = build.substr(0, build.rfind('/'));
            build = build.substr(0, build.rfind('/'));
            dir = build + "/" + dir;
        }
    }
    return dir + "/../" + relative;
}

// A new folder, 0700, named <prefix>.XXXXXX under $TMPDIR or /tmp; empty
// when it cannot be made.
inline std::string TempDir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(templ.data()))
        return std::string();
    return templ;
}

// The middle value (the mean of the two middle ones for an even count); 0
// for none.
inline double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Wall time of one call, in milliseconds.
template <typename Work>
double TimeMs(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    std::forward<Work>(work)();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// One figure per round for the measured path and for its baseline, measured
// back to back in the same round.
struct Rounds {
    std::vector<double> ours;
    std::vector<double> base;

    std::vector<double> Ratios() const {
        std::vector<double> ratios;
        for (size_t i = 0; i < ours.size() && i < base.size(); ++i)
            ratios.push_back(base[i] != 0 ? ours[i] / base[i] : 0);
        return ratios;
    }
};

// Runs `rounds` rounds (never fewer than kMinRounds); each calls `ours` and
// `base` once, each returning its figure. The order swaps every round, so a
// change of load on a shared machine falls on both sides alike. Measuring
// stops at the first negative figure (a failure to measure) and the rounds
// so far are returned.
template <typename Ours, typename Base>
Rounds Alternate(int rounds, Ours&& ours, Base&& base) {
    Rounds r;
    rounds = std::max(rounds, kMinRounds);
    for (int i = 0; i < rounds; ++i) {
        double o = 0, b = 0;
        if (i % 2 == 0) {
            o = ours();
            b = o < 0 ? 0 : base();
        } else {
            b = base();
            o = b < 0 ? 0 : ours();
        }
        if (o < 0 || b < 0)
            break;
        r.ours.push_back(o);
        r.base.push_back(b);
    }
    return r;
}

// Samples taken in pairs, one after the other (ours[i] beside base[i]), made
// into kMinRounds rounds of consecutive pairs; `stat` sums up each round's
// samples (a mean, a percentile). Samples past the last whole round are left
// out.
template <typename Stat>
Rounds Grouped(const std::vector<double>& ours, const std::vector<double>& base, Stat&& stat) {
    Rounds r;
    const size_t group = std::min(ours.size(), base.size()) / kMinRounds;
    for (size_t g = 0; group > 0 && g < static_cast<size_t>(kMinRounds); ++g) {
        const auto from = static_cast<std::ptrdiff_t>(g * group);
        const auto to = static_cast<std::ptrdiff_t>((g + 1) * group);
        r.ours.push_back(stat(std::vector<double>(ours.begin() + from, ours.begin() + to)));
        r.base.push_back(stat(std::vector<double>(base.begin() + from, base.begin() + to)));
    }
    return r;
}

// What a row must reach: its ratio (or, for a row with no baseline, its
// figure) at most or at least `limit`. `text` is how the table shows it.
struct Target {
    double limit = 0;
    bool higherIsBetter = false;
    std::string text;

    bool Met(double value) const { return higherIsBetter ? value >= limit : value <= limit; }
};

inline Target AtMost(double limit, std::string text) {
    return Target{limit, false, std::move(text)};
}
inline Target AtLeast(double limit, std::string text) {
    return Target{limit, true, std::move(text)};
}

inline std::string Figure(double value, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof(text), value >= 100 ? "%.0f %s" : "%.2f %s", value, unit);
    return text;
}

inline std::string Spread(double lowest, double highest) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f-%.2f", lowest, highest);
    return text;
}

// One result row as printed; the others below compute it from rounds.
inline bool Row(const std::string& what, const std::string& figure, const std::string& baseline,
                double ratio, const std::string& spread, const std::string& target, bool met) {
    std::printf("ROW | %s | %s | %s | %.2f | %s | %s | %s\n", what.c_str(), figure.c_str(),
                baseline.c_str(), ratio, spread.c_str(), target.c_str(), met ? "met" : "missed");
    std::fflush(stdout);
    return met;
}

// A row measured once, with no spread. figure and baseline carry their
// units; ratio is figure over baseline as the target states it.
inline bool Row(const std::string& what, const std::string& figure, const std::string& baseline,
                double ratio, const std::string& target, bool met) {
    return Row(what, figure, baseline, ratio, "-", target, met);
}

// The measured path against its baseline: the verdict is the median of the
// per-round ratios (ours over base) against the target. `baselineNote`
// follows the baseline's figure (what the baseline is, e.g. "plain OpenSSL").
// Fewer than kMinRounds rounds is a miss: too few to trust either way.
inline bool RatioRow(const std::string& what, const Rounds& rounds, const char* unit,
                     const Target& target, const std::string& baselineNote = std::string()) {
    const std::vector<double> ratios = rounds.Ratios();
    if (ratios.empty())
        return Row(what, "-", "-", 0, "-", target.text + ", not measured", false);
    const double ratio = Median(ratios);
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    const bool enough = ratios.size() >= static_cast<size_t>(kMinRounds);
    std::string base = Figure(Median(rounds.base), unit);
    if (!baselineNote.empty())
        base += " " + baselineNote;
    return Row(what, Figure(Median(rounds.ours), unit), base, ratio, Spread(*lowest, *highest),
               enough ? target.text
                      : target.text + ", only " + std::to_string(ratios.size()) + " rounds",
               enough && target.Met(ratio));
}

// A figure held to a fixed limit (memory growth, a gap, a stall): the verdict
// is the median figure against the target; the ratio column shows the
// median over the limit and the spread the lowest and highest figure.
// `reference` says what the limit stands for (e.g. "40 ms buffer").
inline bool LimitRow(const std::string& what, const std::vector<double>& figures, const char* unit,
                     const std::string& reference, const Target& target) {
    if (figures.empty())
        return Row(what, "-", reference, 0, "-", target.text + ", not measured", false);
    const double median = Median(figures);
    const auto [lowest, highest] = std::minmax_element(figures.begin(), figures.end());
    const std::string spread =
        figures.size() > 1 ? Figure(*lowest, unit) + " to " + Figure(*highest, unit) : "-";
    return Row(what, Figure(median, unit), reference, target.limit != 0 ? median / target.limit : 0,
               spread, target.text, target.Met(median));
}

}  // namespace bench
