#pragma once

#include <mutex>
#include <utility>

namespace lockedvalue_detail {
// Qt's texts say isEmpty, the standard library's say empty.
template <typename T>
auto IsEmpty(const T& value, int) -> decltype(value.isEmpty()) {
    return value.isEmpty();
}
template <typename T>
bool IsEmpty(const T& value, long) {
    return value.empty();
}
}  // namespace lockedvalue_detail

// A value that more than one thread reads and writes, guarded by a lock it
// shares with related values (one lock for a group keeps the order simple).
// Every read returns a copy taken under the lock, so a reader never sees a
// value half written; the old value is destroyed after the lock is released.
// The lock is a leaf: nothing else is taken while it is held.
template <typename T>
class LockedValue {
public:
    explicit LockedValue(std::mutex& lock) : lock_(lock) {}
    LockedValue(const LockedValue&) = delete;
    LockedValue& operator=(const LockedValue&) = delete;

    T Get() const {
        std::lock_guard<std::mutex> guard(lock_);
        return value_;
    }
    operator T() const { return Get(); }

    LockedValue& operator=(T value) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            std::swap(value_, value);
        }
        return *this;
    }
    void clear() { *this = T(); }
    bool empty() const {
        std::lock_guard<std::mutex> guard(lock_);
        return lockedvalue_detail::IsEmpty(value_, 0);
    }

    friend bool operator==(const LockedValue& a, const T& b) { return a.Get() == b; }
    friend bool operator==(const T& a, const LockedValue& b) { return a == b.Get(); }
    friend bool operator!=(const LockedValue& a, const T& b) { return a.Get() != b; }
    friend bool operator!=(const T& a, const LockedValue& b) { return a != b.Get(); }

private:
    std::mutex& lock_;
    T value_{};
};
