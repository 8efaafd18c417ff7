#pragma once
// The clocks and file calls of the data channel, replaceable so that tests
// can run a ten-second acknowledgement wait in milliseconds and make a
// temporary-file write or a rename fail on request.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class DataChannelClock {
public:
    virtual ~DataChannelClock() = default;
    // Monotonic milliseconds: the sender's window and its waits.
    virtual uint64_t NowMs() = 0;
    // Wall-clock milliseconds since 1970: an item's start time, for the
    // overdue check.
    virtual int64_t EpochMs() = 0;
    // Waits on cv (lock held) until pred() holds or ms have passed on this
    // clock; returns pred().
    virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         uint32_t ms, const std::function<bool()>& pred) = 0;
};

// steady_clock, GetEpochMs and the condition variable's own timed wait.
std::shared_ptr<DataChannelClock> SteadyDataChannelClock();

struct DataChannelFileHooks {
    // Writes all n bytes at the offset; false on failure (errno set).
    std::function<bool(int fd, const void* data, size_t n, off_t at)> write;
    // Puts a finished file at its name without ever replacing an entry
    // that has it; false on failure (errno set, EEXIST for a taken name).
    std::function<bool(const std::string& from, const std::string& to)> rename;
    // Bytes the folder's file system may still take (statvfs when empty).
    std::function<uint64_t(const std::string& folder)> freeSpace;
};
