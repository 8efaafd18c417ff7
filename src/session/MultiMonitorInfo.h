#pragma once
// The remote computer's display layout as its agent last reported it. Every
// operation takes the object's mutex and hands out copies, so any thread may
// call it.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct ST_MONITOR_INFO {
    int32_t id = 0;
    std::string name;
    bool active = false;
    bool main = false;
};

// Ids the session uses for the all-monitor modes; records with them stay in
// the list but are never picked.
constexpr uint32_t kMonitorAllWindows = 0xFFFFFFFE;
constexpr uint32_t kMonitorAll = 0xFFFFFFFF;

class MultiMonitorInfo {
public:
    MultiMonitorInfo() = default;
    explicit MultiMonitorInfo(const char* text);
    virtual ~MultiMonitorInfo();

    // Replaces the list from the agent's JSON text. False (list kept) when
    // the text is not JSON or has no "displays".
    virtual bool ParseData(const char* text);
    void Clear();

    uint32_t GetMonitorCount();
    bool HasMonitor(int32_t id);
    int32_t GetMonitorIndex(int32_t id);
    uint32_t GetNextMonitorID();
    uint32_t GetFirstMonitorID();
    uint32_t GetMonitorList(std::vector<ST_MONITOR_INFO>& out);
    int32_t GetMonitorNames(std::vector<ST_MONITOR_INFO>& out);
    std::string GetMonitorName(int32_t index);
    int32_t GetValidMonitorCount();
    int32_t GetMainMonitorIDs(std::vector<uint32_t>& out);
    uint32_t GetMonitorIDByIndex(int32_t index);

    uint32_t MainDisplayId();
    uint32_t ActiveDisplayId();

private:
    static bool Reserved(int32_t id) {
        const uint32_t u = static_cast<uint32_t>(id);
        return u == kMonitorAllWindows || u == kMonitorAll;
    }
    // Main displays first, reserved ids left out; mutex held.
    std::vector<ST_MONITOR_INFO> DisplayOrderLocked() const;

    std::mutex mutex_;
    std::vector<ST_MONITOR_INFO> monitors_;
    uint32_t mainDisplayId_ = 0;
    uint32_t activeDisplayId_ = 0;
};
