#pragma once
// What every benchmark shares: a private temporary folder under $TMPDIR (the
// system temporary folder when it is unset), and result rows in the one form
// that scripts/bench gathers into its summary table:
//
//   ROW | <case> | <figure> | <baseline> | <ratio> | <target> | met or missed
#include <stdlib.h>

#include <cstdio>
#include <string>

namespace bench {

// A new folder, 0700, named <prefix>.XXXXXX under $TMPDIR or /tmp; empty
// when it cannot be made.
inline std::string TempDir(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(templ.data()))
        return std::string();
    return templ;
}

// One result row. figure and baseline carry their units; ratio is figure
// over baseline as the target states it.
inline bool Row(const std::string& what, const std::string& figure, const std::string& baseline,
                double ratio, const std::string& target, bool met) {
    std::printf("ROW | %s | %s | %s | %.2f | %s | %s\n", what.c_str(), figure.c_str(),
                baseline.c_str(), ratio, target.c_str(), met ? "met" : "missed");
    std::fflush(stdout);
    return met;
}

inline std::string Figure(double value, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof(text), value >= 100 ? "%.0f %s" : "%.2f %s", value, unit);
    return text;
}

}  // namespace bench
