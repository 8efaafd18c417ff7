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

namespace testsupport {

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
    // The second figure of the file, or -1 when it cannot be read or the
    // kernel keeps no statistics.
    int64_t ReadQueuedNs() const {
        if (fd_ < 0)
            return -1;
        char text[96];
        // The kernel writes the figures afresh on every read from offset 0.
        const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
        if (n <= 0)
            return -1;
        text[n] = '\0';
        char* end = nullptr;
        const unsigned long long onCpu = std::strtoull(text, &end, 10);
        if (end == text)
            return -1;
        char* queuedEnd = nullptr;
        const unsigned long long queued = std::strtoull(end, &queuedEnd, 10);
        if (queuedEnd == end || onCpu == 0)
            return -1;
        return static_cast<int64_t>(queued);
    }
    void Close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int fd_;
};

}  // namespace testsupport
