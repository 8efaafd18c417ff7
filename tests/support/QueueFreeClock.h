#pragma once
// A clock for one thread that stands still while the thread is ready to run
// but waits for a CPU: the steady clock less the thread's run-queue waits.
// On a loaded machine a thread can wait for a CPU for a second and more
// without doing anything wrong; a test that bounds how long a thread took
// (a GUI thread's stall, a wait that must end soon) reads this clock, so
// that its verdict counts what the thread did (ran, or waited for a lock, a
// join, a child, the network), not how busy the machine was.
//
// The kernel keeps each thread's run-queue wait in
// /proc/thread-self/schedstat ("<ns on a CPU> <ns waiting on a run queue>
// <time slices>"). Where that file is missing or says "0 0 0" (a kernel
// built without scheduler statistics) the clock is the plain steady clock;
// such a machine's verdicts depend on its load, as they did before.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace testsupport {

// The first two figures of a schedstat file open at `fd` (the task's time
// on a CPU and its run-queue waits so far, in ns); false when it cannot be
// read or the kernel keeps no statistics.
inline bool ReadSchedstat(int fd, int64_t& onCpuNs, int64_t& queuedNs) {
    if (fd < 0)
        return false;
    char text[96];
    // The kernel writes the figures afresh on every read from offset 0.
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return false;
    text[n] = '\0';
    char* end = nullptr;
    const unsigned long long onCpu = std::strtoull(text, &end, 10);
    if (end == text)
        return false;
    char* queuedEnd = nullptr;
    const unsigned long long queued = std::strtoull(end, &queuedEnd, 10);
    if (queuedEnd == end || onCpu == 0)
        return false;
    onCpuNs = static_cast<int64_t>(onCpu);
    queuedNs = static_cast<int64_t>(queued);
    return true;
}

// The second figure of a schedstat file open at `fd` (the task's run-queue
// waits so far, in ns), or -1 when it cannot be read or the kernel keeps no
// statistics.
inline int64_t ReadRunQueueNs(int fd) {
    int64_t onCpu = 0, queued = 0;
    return ReadSchedstat(fd, onCpu, queued) ? queued : -1;
}

class QueueFreeClock {
public:
    // The calling thread's clock; read it on that thread only (a thread's
    // current wait is counted when the thread gets a CPU, so only the
    // thread itself, running while it reads, sees every wait so far).
    QueueFreeClock() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {
        if (ReadQueuedNs() < 0)
            Close();
    }
    ~QueueFreeClock() { Close(); }
    QueueFreeClock(const QueueFreeClock&) = delete;
    QueueFreeClock& operator=(const QueueFreeClock&) = delete;

    // False on a kernel without the figures: Now() is then the steady clock.
    bool SubtractsQueueWaits() const { return fd_ >= 0; }

    // The thread's time on a CPU so far; zero on a kernel without the
    // figures.
    std::chrono::nanoseconds OnCpu() const {
        int64_t onCpu = 0, queued = 0;
        return std::chrono::nanoseconds(ReadSchedstat(fd_, onCpu, queued) ? onCpu : 0);
    }

    // The steady clock less every run-queue wait of the thread so far.
    std::chrono::nanoseconds Now() {
        const auto steady = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
        if (fd_ < 0)
            return steady();
        // A wait that falls between reading the clock and reading the
        // figure would be counted on one side only (the steady time without
        // it, the figure with it, or the other way round), and the gap
        // after this reading would grow by it. Equal figures on both sides
        // of the clock reading show that no wait came between.
        for (int attempt = 0;; ++attempt) {
            const int64_t before = ReadQueuedNs();
            const std::chrono::nanoseconds now = steady();
            const int64_t after = ReadQueuedNs();
            if (before < 0 || after < 0)
                return now;
            if (before == after || attempt == 3)
                return now - std::chrono::nanoseconds(after);
        }
    }

private:
    int64_t ReadQueuedNs() const { return ReadRunQueueNs(fd_); }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int fd_;
};

// The run-queue waits of another task (a thread of this process, or the
// main thread of a server it waits on) since this object was made: what a
// thread that waits for that task's answers must not count as its own. A
// GUI thread that waits on the X server (a round trip, a cursor or an image
// handed over) stalls for as long as the server waits for a CPU, which on a
// loaded machine can be a second; that is the machine's, not the program's.
class TaskQueueWaits {
public:
    // `schedstat`: the task's schedstat file; empty or unreadable: nothing
    // is counted.
    explicit TaskQueueWaits(const std::string& schedstat)
        : fd_(schedstat.empty() ? -1 : ::open(schedstat.c_str(), O_RDONLY | O_CLOEXEC)),
          start_(ReadRunQueueNs(fd_)) {}
    ~TaskQueueWaits() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TaskQueueWaits(const TaskQueueWaits&) = delete;
    TaskQueueWaits& operator=(const TaskQueueWaits&) = delete;

    // The task's waits for a CPU since construction. A wait is counted once
    // the task has got its CPU back, so one still going on shows later.
    std::chrono::nanoseconds Queued() const {
        const int64_t now = ReadRunQueueNs(fd_);
        if (start_ < 0 || now < start_)
            return std::chrono::nanoseconds(0);
        return std::chrono::nanoseconds(now - start_);
    }

private:
    int fd_;
    int64_t start_;
};

}  // namespace testsupport
