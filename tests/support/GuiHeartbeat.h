#pragma once
// The GUI thread's longest stall while a user's step runs: a 5 ms timer on
// the thread that makes the object, and the longest time between two of its
// beats. A step that waits on the GUI thread (a join, a blocking request, a
// child process, a lock) or computes for long holds the beats back for as
// long as it does, so the gap shows it even when the step's own call returns
// quickly and the wait comes later from a queued event.
//
// What the gap leaves out is the time the thread was ready to run but got
// no CPU, and the time the X server it waits on was, and the time Qt's own
// reader of the X connection was: on a loaded machine any of them alone can
// hold a healthy GUI thread back for over a second (a cursor or an image
// handed to the server waits for the server's turn, and a reply the GUI
// thread waits for, a flush of a GL window's picture, is read off the
// connection by that reader, which wakes the GUI thread), and it says
// nothing about the program. The beats are timed on the thread's
// QueueFreeClock less the server's and the reader's run-queue waits, as far
// as the GUI thread slept meanwhile (the steady clock where the kernel keeps
// no run-queue figures): a server that waited for a CPU while the GUI
// thread computed excuses none of that work. A thread that waits for a
// join, a lock or a peer is not on a run queue, nor is an idle server: such
// a stall shows whatever the load.
#include <dirent.h>

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <string>
#include <utility>

#include "PrivateDisplay.h"
#include "QueueFreeClock.h"
#include "StallSampler.h"
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace testsupport {

// Under the thread sanitizer the first report of a run, a suppressed one
// too (it is symbolized to be matched against the suppressions), first
// reads the debug information of every loaded module: seconds on a busy
// machine. Every hand-over through Qt's queue is such a report, so the
// first one a measured step makes would stall the GUI thread for the
// sanitizer's sake alone. That reading is done once, before any beat.
inline void WarmSanitizerSymbolizer() {
#if defined(__SANITIZE_THREAD__)
    static const bool warmed = [] {
        char text[256];
        __sanitizer_symbolize_pc(reinterpret_cast<void*>(&WarmSanitizerSymbolizer), "%p %F %L",
                                 text, sizeof text);
        return true;
    }();
    (void)warmed;
#endif
}

// The longest stall a test allows while a user's step runs. The tests make
// the peer take 3 s or more, so a step that waits for it stalls at least
// that long; a step that does not stays well below this bound, the time
// its thread waited for a CPU left out. The figure itself belongs in a
// benchmark.
constexpr int64_t kStallLimitMs = 1000;

// The schedstat file of the thread that reads the X connection for Qt's xcb
// platform ("QXcbEventQueue"), or "" when the process has none (no
// connection yet, another platform).
inline std::string XcbReaderSchedstat() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return {};
    std::string found;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name + "/";
        if (stall_detail::ReadSmall(dir + "comm") == "QXcbEventQueue") {
            found = dir + "schedstat";
            break;
        }
    }
    ::closedir(tasks);
    return found;
}

class GuiHeartbeat {
public:
    // `serverSchedstat`: the schedstat file of the server the GUI thread
    // waits on; by default the X server DISPLAY names.
    explicit GuiHeartbeat(const std::string& serverSchedstat = DisplayServerSchedstat())
        : server_(serverSchedstat),
          readerSchedstat_(XcbReaderSchedstat()),
          reader_(readerSchedstat_),
          sampler_({{"the X server", ProcDirOf(serverSchedstat)},
                    {"Qt's X reader", ProcDirOf(readerSchedstat_)}}) {
        WarmSanitizerSymbolizer();
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Beat(); });
        last_ = Now();
        lastSteady_ = std::chrono::steady_clock::now();
        lastServerQueued_ = server_.Queued() + reader_.Queued();
        lastRan_ = clock_.OnCpu();
        timer_.start();
    }
    // Counts the time since the last beat too, so a stall that is still
    // going on when the test reads the figure is not missed. On the thread
    // that made the heartbeat.
    int64_t LongestGapMs() {
        Beat();
        return longest_;
    }
    // The longest gap and how much of it the thread ran: a gap the thread
    // mostly ran is work done on it, one it mostly slept is a wait (a lock,
    // a join, a page it faulted in, the disk), named by what the sampler saw
    // of the thread and the X server meanwhile. For a failing check's text.
    std::string LongestGapText() {
        Beat();
        return std::to_string(longest_) + " ms, of which the GUI thread ran " +
               std::to_string(longestRanMs_) + " ms and slept the rest (" +
               std::to_string(longestWallMs_) + " ms on the wall clock, the X server and Qt's X reader " +
               std::to_string(longestServerQueuedMs_) + " ms of it waiting for a CPU)" +
               (longestWait_.empty() ? "" : "; " + longestWait_);
    }

private:
    // "/proc/<pid>/" of a task's schedstat file; "" for none.
    static std::string ProcDirOf(const std::string& schedstat) {
        const size_t slash = schedstat.find_last_of('/');
        return slash == std::string::npos ? std::string() : schedstat.substr(0, slash + 1);
    }
    std::chrono::nanoseconds Now() { return clock_.Now(); }
    void Beat() {
        const std::chrono::nanoseconds now = Now();
        const auto steady = std::chrono::steady_clock::now();
        const std::chrono::nanoseconds serverQueued = server_.Queued() + reader_.Queued();
        const std::chrono::nanoseconds ran = clock_.OnCpu();
        std::string wait = sampler_.Report();
        // The server's and the reader's waits for a CPU excuse only time the
        // GUI thread slept, as it does while it waits on them: time it ran
        // is its own work however long they waited meanwhile.
        const std::chrono::nanoseconds own = now - last_;
        const std::chrono::nanoseconds slept = std::max(own - (ran - lastRan_), std::chrono::nanoseconds(0));
        const std::chrono::nanoseconds excused = std::min(serverQueued - lastServerQueued_, slept);
        const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(own - excused).count();
        if (gap > longest_) {
            longest_ = gap;
            longestRanMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(ran - lastRan_).count();
            longestWait_ = std::move(wait);
            longestWallMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(steady - lastSteady_).count();
            longestServerQueuedMs_ =
                std::chrono::duration_cast<std::chrono::milliseconds>(serverQueued - lastServerQueued_).count();
        }
        lastSteady_ = steady;
        lastServerQueued_ = serverQueued;
        last_ = now;
        lastRan_ = ran;
    }
    QueueFreeClock clock_;
    TaskQueueWaits server_;
    const std::string readerSchedstat_;
    TaskQueueWaits reader_;
    StallSampler sampler_;
    QTimer timer_;
    std::chrono::nanoseconds last_{0};
    std::chrono::nanoseconds lastRan_{0};
    int64_t longest_ = 0;
    int64_t longestRanMs_ = 0;
    std::string longestWait_;
    std::chrono::steady_clock::time_point lastSteady_;
    std::chrono::nanoseconds lastServerQueued_{0};
    int64_t longestWallMs_ = 0;
    int64_t longestServerQueuedMs_ = 0;
};

}  // namespace testsupport
