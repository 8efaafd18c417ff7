/*
 * Expands the caption map into table rows, repeating the per-monitor entries when several monitors
 * are shown.
 */
#include "constants/PerformanceStatusLabels.h"

namespace {

bool IsPerMonitorEntry(int entryId) {
    return entryId == 0 || entryId == 1 || entryId == 12;
}

}  // namespace

std::vector<PerformanceStatusRow> PerformanceStatusRowLayout(int monitorCount,
                                                             bool allMonitorsShown) {
    // A result of 1 means no split, so a single monitor keeps the plain captions. With three
    // monitors all shown, the table has 10 + 3 * 3 = 19 rows.
    const int perMonitorRows = allMonitorsShown && monitorCount > 1 ? monitorCount : 1;
    std::vector<PerformanceStatusRow> rows;
    // The map iterates by ascending id, which fixes the row order.
    for (const auto& [id, label] : kPerformanceStatusLabels) {
        const QString text = QString::fromStdString(label);
        if (perMonitorRows > 1 && IsPerMonitorEntry(id)) {
            for (int monitor = 1; monitor <= perMonitorRows; ++monitor) {
                rows.push_back({id, monitor, text + QStringLiteral(" (Monitor-%1)").arg(monitor)});
            }
        } else {
            rows.push_back({id, 0, text});
        }
    }
    return rows;
}
