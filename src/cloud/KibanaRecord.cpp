/*
 * Numbers and texts live in two separate maps under one mutex, so one item number can hold both.
 * Each setter stores under the lock and reports the call once the lock is released.
 */
#include "cloud/KibanaRecord.h"

#include "session/PendingCalls.h"

void KibanaRecord::SetValue(int item, int64_t value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        values_[item] = value;
    }
    RecordPendingCall(name_ + "::SetValue(" + std::to_string(item) + "," + std::to_string(value) +
                      ")");
}

void KibanaRecord::SetText(int item, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_[item] = text;
    }
    // The recorded call carries the item number but not the text.
    RecordPendingCall(name_ + "::SetText(" + std::to_string(item) + ")");
}

int64_t KibanaRecord::GetValue(int item) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(item);
    return it == values_.end() ? 0 : it->second;
}

std::string KibanaRecord::GetText(int item) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = texts_.find(item);
    return it == texts_.end() ? std::string() : it->second;
}

// Tells a stored 0 from an item never set, which GetValue cannot; a text set under the same number
// does not count.
bool KibanaRecord::HasValue(int item) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.count(item) != 0;
}
