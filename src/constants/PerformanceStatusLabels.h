#pragma once
// Row captions of the in-session statistics table and the layout of its
// rows. The dialog's form holds the same texts as translatable captions.
#include <QString>
#include <map>
#include <string>
#include <vector>

// Ids 0 to 12, no gaps. "seocnd" is how the dialog's form spells it too.
inline const std::map<int, std::string> kPerformanceStatusLabels{
    {0, "FPS (framerate per second)"},
    {1, "Video BPS (bits per seocnd)"},
    {2, "Audio BPS (bits per seocnd)"},
    {3, "Ping value"},
    {4, "Connection type"},
    {5, "Rendering Option"},
    {6, "Captor"},
    {7, "Hardware Acceleration (app side)"},
    {8, "Hardware Acceleration (streamer side)"},
    {9, "Video encoding format"},
    {10, "Quality option"},
    {11, "Color space"},
    {12, "Resolution"},
};

struct PerformanceStatusRow {
    int entryId = 0;
    int monitor = 0;  // 1 to n on per-monitor rows, 0 otherwise
    QString caption;
};

// The table's rows in order. When all of n > 1 monitors are shown, the
// entries 0, 1 and 12 (frame rate, video bit rate, resolution) take one row
// per monitor, captioned with " (Monitor-<m>)" behind their text; otherwise
// every entry takes one row. A count below 1 counts as one monitor.
std::vector<PerformanceStatusRow> PerformanceStatusRowLayout(int monitorCount,
                                                             bool allMonitorsShown);
