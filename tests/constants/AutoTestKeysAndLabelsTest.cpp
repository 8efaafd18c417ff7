// Auto-test parameter keys, statistics captions and the statistics row
// layout.
#include <gtest/gtest.h>

#include <QString>
#include <vector>

#include "constants/AutoTestKeys.h"
#include "constants/PerformanceStatusLabels.h"

// Compares the automation keys and statistics captions with literal copies, then checks how
// PerformanceStatusRowLayout spreads the 13 entries over rows. The caption list in id order serves
// both the label table test and the layout tests. With several monitors all shown, entries 0, 1
// and 12 take one row per monitor; otherwise each entry takes one row.
TEST(AutoTestKeysTest, Keys) {
    struct Key {
        const QString* constant;
        const char* value;
    };
    const std::vector<Key> keys = {
        {&kKeyTestType, "type"},
        {&kKeyTestUuid, "uuid"},
        {&kKeyTestSpid, "spid"},
        {&kKeyPassword, "password"},
        {&kKeyTimer, "timer"},
        {&kKeyOscAcc, "osc_acc"},
        {&kKeyOscPwd, "osc_pwd"},
        {&kKeyOscDomain, "osc_domain"},
        {&kKeyAction, "action"},
        {&kKeyFileName, "fileName"},
        {&kKeySourcePath, "sourcePath"},
        {&kKeyTargetPath, "targetPath"},
        {&kKeyW, "w"},
        {&kKeyH, "h"},
    };
    for (const auto& key : keys) {
        EXPECT_EQ(*key.constant, QLatin1String(key.value));
    }
}

namespace {

// The position in this list is the entry id, so the order matters as much as the text, which is
// compared character by character.
const std::vector<const char*> kCaptions = {
    "FPS (framerate per second)",
    "Video BPS (bits per seocnd)",
    "Audio BPS (bits per seocnd)",
    "Ping value",
    "Connection type",
    "Rendering Option",
    "Captor",
    "Hardware Acceleration (app side)",
    "Hardware Acceleration (streamer side)",
    "Video encoding format",
    "Quality option",
    "Color space",
    "Resolution",
};

}  // namespace

TEST(PerformanceStatusTest, CaptionsByIdWithoutGaps) {
    // Equal sizes keep the index into kCaptions in range below.
    ASSERT_EQ(kPerformanceStatusLabels.size(), kCaptions.size());
    int id = 0;
    for (const auto& [key, caption] : kPerformanceStatusLabels) {
        EXPECT_EQ(key, id);
        EXPECT_EQ(caption, kCaptions[static_cast<size_t>(id)]);
        ++id;
    }
}

TEST(PerformanceStatusTest, OneRowPerEntryUnlessAllOfSeveralMonitorsShown) {
    struct Case {
        int monitors;
        bool allShown;
    };
    // allShown matters only with more than one monitor: {1, true} and {0, true} must give the same
    // plain layout as {3, false}.
    for (const auto& c : std::vector<Case>{{1, false}, {1, true}, {3, false}, {0, true}}) {
        SCOPED_TRACE(std::to_string(c.monitors) + (c.allShown ? " all" : ""));
        const auto rows = PerformanceStatusRowLayout(c.monitors, c.allShown);
        ASSERT_EQ(rows.size(), 13u);
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].entryId, static_cast<int>(i));
            // Monitor 0 marks a row that belongs to no single monitor; its caption has no suffix.
            EXPECT_EQ(rows[i].monitor, 0);
            EXPECT_EQ(rows[i].caption, QLatin1String(kCaptions[i]));
        }
    }
}

TEST(PerformanceStatusTest, ThreeMonitorsShown) {
    const auto rows = PerformanceStatusRowLayout(3, true);
    // Ten entries with one row and three with three rows: 10 + 9 = 19.
    ASSERT_EQ(rows.size(), 19u);
    // First row of each entry 0 to 12.
    std::vector<int> firstRows;
    for (size_t i = 0; i < rows.size(); ++i) {
        // The test for i == 0 comes first, so rows[i - 1] is never read before the start.
        if (i == 0 || rows[i].entryId != rows[i - 1].entryId) {
            firstRows.push_back(static_cast<int>(i));
        }
    }
    // Entry 0 fills rows 0 to 2 and entry 1 rows 3 to 5. Entries 2 to 11 follow singly in rows 6
    // to 15, and entry 12 fills 16 to 18.
    EXPECT_EQ(firstRows, (std::vector<int>{0, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    for (int entry : {0, 1, 12}) {
        const int first = firstRows[static_cast<size_t>(entry)];
        for (int m = 1; m <= 3; ++m) {
            const auto& row = rows[static_cast<size_t>(first + m - 1)];
            EXPECT_EQ(row.entryId, entry);
            EXPECT_EQ(row.monitor, m);
            EXPECT_EQ(row.caption, QString::fromLatin1(kCaptions[static_cast<size_t>(entry)]) +
                                       QStringLiteral(" (Monitor-%1)").arg(m));
        }
    }
    // Entries between the repeated ones keep their plain caption even with three monitors.
    EXPECT_EQ(rows[6].caption, QLatin1String("Audio BPS (bits per seocnd)"));
    EXPECT_EQ(rows[15].caption, QLatin1String("Color space"));
}

TEST(PerformanceStatusTest, RowCountFollowsMonitorCount) {
    // Each monitor after the first adds three rows: 2 monitors give 16 rows, 6 give 28.
    for (int n = 2; n <= 6; ++n) {
        EXPECT_EQ(PerformanceStatusRowLayout(n, true).size(),
                  static_cast<size_t>(13 + 3 * (n - 1)));
    }
}
