#pragma once
// What the session window reads of its session beyond Session's public
// operations: the monitor layout, the multi-window mode, the attended-support
// privilege, the terminal sessions and the initial video settings. The
// session exposes these as it grows; until then these hooks answer, and
// tests replace them to drive the window.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/VideoRecords.h"

class Session;

namespace windowseam {

struct MonitorEntry {
    int32_t id = 0;  // -1 all monitors in one window, -2 one window each
    std::string name;
    bool active = false;
};

struct TerminalSessionEntry {
    int32_t id = 0;
    std::string name;
    bool checked = false;
};

struct Hooks {
    std::function<std::vector<MonitorEntry>(Session&)> monitorList;
    std::function<bool(Session&)> multiWindowMode;
    // 0 limited, 1 administrator, anything else unknown.
    std::function<int(Session&)> privilegeState;
    // The remote computer's terminal sessions, in the remote side's order.
    std::function<std::vector<TerminalSessionEntry>(Session&)> terminalSessions;
    std::function<int(Session&)> activeDisplayId;
    std::function<ST_VIDEO_PARAM(Session&)> initialVideoParam;
    // The computer's ten watermark texts (see WatermarkLayout.h).
    std::function<std::array<std::string, 10>(Session&)> watermarkTexts;
};

// The hooks in force; every member is set.
const Hooks& Current();
// Replaces the members that are set in `hooks`; Reset brings the defaults
// back.
void Override(const Hooks& hooks);
void Reset();

}  // namespace windowseam
