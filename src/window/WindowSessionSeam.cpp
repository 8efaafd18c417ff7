/*
 * Answers the session window's questions through one process-wide table of functions. Defaults()
 * fills it with readers of the Session and of the stored client data, Storage() owns the single
 * live table, and Override() and Reset() change that table in place. A reference taken from
 * Current() therefore sees later changes too.
 */
#include "window/WindowSessionSeam.h"

#include <mutex>

#include "core/ClientData.h"
#include "core/ClientDataServer.h"
#include "core/GlobalObjects.h"
#include "session/MultiMonitorInfo.h"
#include "session/Session.h"

namespace windowseam {
namespace {

Hooks Defaults() {
    Hooks h;
    h.monitorList = [](Session& s) {
        std::vector<ST_MONITOR_INFO> monitors;
        s.GetMonitorList(monitors);
        std::vector<MonitorEntry> out;
        out.reserve(monitors.size());
        for (const ST_MONITOR_INFO& m : monitors)
            out.push_back(MonitorEntry{m.id, m.name, m.active});
        return out;
    };
    h.multiWindowMode = [](Session& s) { return s.IsMultiWindowMode(); };
    h.privilegeState = [](Session& s) { return s.GetPrivilegeState(); };
    h.terminalSessions = [](Session& s) {
        std::vector<TerminalSessionRecord> records;
        s.GetTerminalSessionList(records);
        std::vector<TerminalSessionEntry> out;
        out.reserve(records.size());
        for (const TerminalSessionRecord& r : records)
            out.push_back(TerminalSessionEntry{r.id, r.name, r.checked});
        return out;
    };
    h.activeDisplayId = [](Session& s) { return s.GetActiveDisplayID(); };
    // The stream's size is told by the stream itself when not known here.
    h.initialVideoParam = [](Session& s) {
        // Without a known parameter, -1 for both sizes marks the size as unknown; only these two
        // members are set here.
        if (auto p = s.GetInitialVideoParam())
            return *p;
        ST_VIDEO_PARAM p;
        p.width = -1;
        p.height = -1;
        return p;
    };
    // The watermark settings the token reply stored with the computer.
    h.watermarkTexts = [](Session& s) {
        std::array<std::string, 10> texts;
        ClientDataServer record;
        // lock() gives null once the client data is gone; then, or when the computer has no
        // record, all ten texts stay empty.
        auto data = GetClientData().lock();
        if (data && data->GetServerInfo(s.DeviceId(), record))
            for (size_t i = 0; i < texts.size() && i < record.token_texts.size(); ++i)
                texts[i] = record.token_texts[i];
        return texts;
    };
    return h;
}

Hooks& Storage() {
    // Built on the first call, so the order in which static objects start does not matter.
    static Hooks hooks = Defaults();
    return hooks;
}

}  // namespace

const Hooks& Current() { return Storage(); }

void Override(const Hooks& hooks) {
    Hooks& h = Storage();
    // An unset std::function tests false, so that member keeps whatever is in force, an earlier
    // override included; overrides add up until Reset().
    if (hooks.monitorList)
        h.monitorList = hooks.monitorList;
    if (hooks.multiWindowMode)
        h.multiWindowMode = hooks.multiWindowMode;
    if (hooks.privilegeState)
        h.privilegeState = hooks.privilegeState;
    if (hooks.terminalSessions)
        h.terminalSessions = hooks.terminalSessions;
    if (hooks.activeDisplayId)
        h.activeDisplayId = hooks.activeDisplayId;
    if (hooks.watermarkTexts)
        h.watermarkTexts = hooks.watermarkTexts;
    if (hooks.initialVideoParam)
        h.initialVideoParam = hooks.initialVideoParam;
}

void Reset() { Storage() = Defaults(); }

}  // namespace windowseam
