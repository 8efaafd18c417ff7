#pragma once
// Common part of the usage-statistics records: numbered numeric and text
// items. The records' own formatting and the rules of single items (phase
// clocks, rates, averages) come with the statistics reports; until then an
// item keeps the last value set, and every set is recorded for tests.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class KibanaRecord {
public:
    explicit KibanaRecord(std::string name) : name_(std::move(name)) {}
    virtual ~KibanaRecord() = default;
    KibanaRecord(const KibanaRecord&) = delete;
    KibanaRecord& operator=(const KibanaRecord&) = delete;

    void SetValue(int item, int64_t value);
    void SetText(int item, const std::string& text);
    // 0 / empty for an item never set.
    int64_t GetValue(int item) const;
    std::string GetText(int item) const;
    bool HasValue(int item) const;
    const std::string& Name() const { return name_; }

private:
    std::string name_;
    mutable std::mutex mutex_;  // items are set from several session threads
    std::map<int, int64_t> values_;
    std::map<int, std::string> texts_;
};
