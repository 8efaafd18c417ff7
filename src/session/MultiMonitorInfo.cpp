/*
 * Turns the agent's JSON display report into a list and answers lookups on it. ParseData fills the
 * list in the agent's order and notes which ids were flagged main and active; the other methods
 * read that state. Two orders exist side by side: the stored one, reserved records included, and
 * the one DisplayOrderLocked builds afresh on each call, without them and with main displays in
 * front. An index is only meaningful in the order it came from. The mutex is not recursive, so no
 * method may call a locking one while holding it.
 */
#include "session/MultiMonitorInfo.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "cloud/RestLogMask.h"

namespace {
// "active" and "main": a boolean, or a number with a non-zero whole value.
bool FlagOf(const QJsonValue& v) {
    if (v.isBool())
        return v.toBool();
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // A fraction counts as unset: 2 gives true, 1.5 gives false.
    return d != 0.0 && std::trunc(d) == d;
}

// The id as the agent's 32-bit value: truncated toward zero, kept to the
// 32-bit pattern (4294967294 is the reserved -2).
int32_t IdOf(const QJsonValue& v) {
    double d = std::trunc(v.toDouble());
    if (std::isnan(d))
        return 0;
    // Clamped to what int64_t can hold, since converting a larger double is undefined; the cast to
    // uint32_t then keeps the low 32 bits.
    if (d > 9.0e18)
        d = 9.0e18;
    if (d < -9.0e18)
        d = -9.0e18;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(d)));
}
}  // namespace

MultiMonitorInfo::MultiMonitorInfo(const char* text) { ParseData(text); }

MultiMonitorInfo::~MultiMonitorInfo() { Clear(); }

bool MultiMonitorInfo::ParseData(const char* text) {
    const QByteArray bytes(text ? text : "");
    LOG_DEBUG("{}", PeerLogText(bytes.toStdString()));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        LOG_LIMITED_ERROR("{}", error.errorString().toStdString());
        return false;
    }
    // A document whose top level is an array gives an empty object here, so it fails the check
    // below and the old list stays.
    const QJsonObject top = doc.object();
    if (!top.contains("displays"))
        return false;
    // Clear locks the mutex itself, so it has to run before the lock is taken here.
    Clear();
    std::lock_guard<std::mutex> lock(mutex_);
    // A "displays" that is empty or not an array leaves the list empty, and the call still returns
    // true.
    const QJsonArray displays = top.value("displays").toArray();
    for (const QJsonValue& element : displays) {
        if (!element.isObject())
            continue;
        const QJsonObject e = element.toObject();
        if (e.isEmpty())
            continue;
        ST_MONITOR_INFO m;
        if (e.contains("id"))
            m.id = IdOf(e.value("id"));
        if (e.contains("name"))
            m.name = e.value("name").toString().toStdString();
        if (e.contains("active"))
            m.active = FlagOf(e.value("active"));
        if (e.contains("main"))
            m.main = FlagOf(e.value("main"));
        // When several records carry the flag, the last one wins; with none, the id stays 0 from
        // Clear. The same holds for the active id.
        if (m.main)
            mainDisplayId_ = static_cast<uint32_t>(m.id);
        if (m.active)
            activeDisplayId_ = static_cast<uint32_t>(m.id);
        LOG_LIMITED_INFO(" Monitor - ID:{} - {}, Active:{} , Main:{}", m.id, PeerLogText(m.name), m.active, m.main);
        monitors_.push_back(std::move(m));
    }
    return true;
}

void MultiMonitorInfo::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    monitors_.clear();
    mainDisplayId_ = 0;
    activeDisplayId_ = 0;
}

uint32_t MultiMonitorInfo::GetMonitorCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<uint32_t>(monitors_.size());
}

bool MultiMonitorInfo::HasMonitor(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : monitors_)
        if (m.id == id)
            return true;
    return false;
}

// Counts in the stored order, reserved records included, so the result is not an index for
// GetMonitorName or GetMonitorIDByIndex. An unknown id gives 0, just like the first record;
// HasMonitor tells them apart.
int32_t MultiMonitorInfo::GetMonitorIndex(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < monitors_.size(); ++i)
        if (monitors_[i].id == id)
            return static_cast<int32_t>(i);
    return 0;
}

// Only computes the id: the active display stays as last reported, so repeated calls give the same
// answer until the next ParseData.
uint32_t MultiMonitorInfo::GetNextMonitorID() {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = monitors_.size();
    if (n == 0)
        return activeDisplayId_;
    size_t pos = n;
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<uint32_t>(monitors_[i].id) == activeDisplayId_) {
            pos = i;
            break;
        }
    }
    if (pos == n) {
        // The active display is not listed: the first display that is.
        for (const auto& m : monitors_)
            if (!Reserved(m.id))
                return static_cast<uint32_t>(m.id);
        return activeDisplayId_;
    }
    // Wraps round the list, with the active record itself tried last. With ids 1, -1, 2 and 1
    // active, step 1 skips the reserved -1 and step 2 returns 2.
    for (size_t step = 1; step <= n; ++step) {
        const auto& m = monitors_[(pos + step) % n];
        if (!Reserved(m.id))
            return static_cast<uint32_t>(m.id);
    }
    return activeDisplayId_;  // only reserved records
}

uint32_t MultiMonitorInfo::GetFirstMonitorID() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : monitors_)
        if (!Reserved(m.id))
            return static_cast<uint32_t>(m.id);
    return 1;
}

uint32_t MultiMonitorInfo::GetMonitorList(std::vector<ST_MONITOR_INFO>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out = monitors_;
    return static_cast<uint32_t>(out.size());
}

std::vector<ST_MONITOR_INFO> MultiMonitorInfo::DisplayOrderLocked() const {
    std::vector<ST_MONITOR_INFO> order;
    for (const auto& m : monitors_) {
        if (Reserved(m.id))
            continue;
        // Each main display goes to the very front, so a later one precedes an earlier one: 5, 7
        // (main), 6, 8 (main) becomes 8, 7, 5, 6.
        if (m.main)
            order.insert(order.begin(), m);
        else
            order.push_back(m);
    }
    return order;
}

int32_t MultiMonitorInfo::GetMonitorNames(std::vector<ST_MONITOR_INFO>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out = DisplayOrderLocked();
    return static_cast<int32_t>(out.size());
}

std::string MultiMonitorInfo::GetMonitorName(int32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto order = DisplayOrderLocked();
    if (index < 0 || static_cast<size_t>(index) >= order.size())
        return std::string();
    return order[static_cast<size_t>(index)].name;
}

int32_t MultiMonitorInfo::GetValidMonitorCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int32_t>(DisplayOrderLocked().size());
}

// Returns the ids of all non-reserved displays, main ones first, not just those flagged main.
int32_t MultiMonitorInfo::GetMainMonitorIDs(std::vector<uint32_t>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out.clear();
    for (const auto& m : DisplayOrderLocked())
        out.push_back(static_cast<uint32_t>(m.id));
    return static_cast<int32_t>(out.size());
}

uint32_t MultiMonitorInfo::GetMonitorIDByIndex(int32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto order = DisplayOrderLocked();
    // The out-of-range value differs from both reserved ids, so it can't be mistaken for an
    // all-monitor mode.
    if (index < 0 || static_cast<size_t>(index) >= order.size())
        return 0xFFFFFFF0;
    return static_cast<uint32_t>(order[static_cast<size_t>(index)].id);
}

uint32_t MultiMonitorInfo::MainDisplayId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mainDisplayId_;
}

uint32_t MultiMonitorInfo::ActiveDisplayId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return activeDisplayId_;
}
