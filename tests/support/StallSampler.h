#pragma once
// What a thread was doing while it stood still: a sampler thread that, once
// the watched thread has not reported for a while, reads the kernel's view
// of it every few milliseconds (its state, the kernel function it sleeps
// in, the system call it is in) and its own call stack, taken by a signal,
// once for each state it is seen in (up to three a silence: a lock wait, a
// reply, its own work). A heartbeat's failing check prints the summary, so a
// stall that only an overloaded machine shows names its wait (a lock, a
// write, a poll on the X server) instead of "slept".
//
// The call stack is left out under the thread sanitizer: its signal
// handling defers a handler to a point of its choosing, and the stack would
// then say nothing of the wait.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

namespace stall_detail {

#if defined(__SANITIZE_THREAD__)
constexpr bool kTakesStacks = false;
#else
constexpr bool kTakesStacks = true;
#endif

constexpr int kStackDepth = 48;
// One stack at a time for the whole process: the handler writes here, the
// sampler that asked reads it once the count is set.
inline std::mutex g_stackRequest;
inline void* g_stack[kStackDepth];
inline std::atomic<int> g_stackFrames{-1};

inline void OnStackSignal(int) {
    const int saved = errno;
    g_stackFrames.store(backtrace(g_stack, kStackDepth), std::memory_order_release);
    errno = saved;
}

// SIGURG: nothing in the program or its libraries uses it, and its default
// is to be ignored, so a signal that arrives after the sampler has gone does
// no harm.
inline bool InstallStackSignal() {
    static const bool installed = [] {
        // The unwinder is loaded on the first call: never in the handler.
        void* warm[2];
        backtrace(warm, 2);
        struct sigaction action {};
        action.sa_handler = OnStackSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        return ::sigaction(SIGURG, &action, nullptr) == 0;
    }();
    return installed;
}

// "<name>+0x<offset>" for a function the loader can name, else
// "<module>+0x<offset>" for addr2line.
inline std::string FrameText(void* address) {
    Dl_info info{};
    char text[96];
    if (::dladdr(address, &info) == 0) {
        std::snprintf(text, sizeof text, "%p", address);
        return text;
    }
    if (info.dli_sname) {
        int status = 0;
        char* plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = status == 0 && plain ? plain : info.dli_sname;
        std::free(plain);
        if (name.size() > 120)
            name = name.substr(0, 117) + "...";
        std::snprintf(text, sizeof text, "+0x%lx",
                      static_cast<unsigned long>(static_cast<char*>(address) -
                                                 static_cast<char*>(info.dli_saddr)));
        return name + text;
    }
    std::string module = info.dli_fname ? info.dli_fname : "?";
    module = module.substr(module.find_last_of('/') + 1);
    std::snprintf(text, sizeof text, "+0x%lx",
                  static_cast<unsigned long>(static_cast<char*>(address) -
                                             static_cast<char*>(info.dli_fbase)));
    return module + text;
}

// The first line of a small /proc file, or "" when it cannot be read.
inline std::string ReadSmall(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return {};
    std::string line(text, static_cast<size_t>(n));
    return line.substr(0, line.find('\n'));
}

// "<state> <kernel function> <system call>" of the task whose /proc folder
// is `dir`, as one key.
inline std::string TaskSample(const std::string& dir) {
    const std::string stat = ReadSmall(dir + "stat");
    const size_t close = stat.rfind(')');
    const std::string state = close != std::string::npos && close + 2 < stat.size()
                                  ? stat.substr(close + 2, 1)
                                  : "?";
    std::string wchan = ReadSmall(dir + "wchan");
    if (wchan.empty() || wchan == "0")
        wchan = "-";
    std::string call = ReadSmall(dir + "syscall");
    call = call.substr(0, call.find(' '));
    if (call.empty())
        call = "?";
    return state + " " + wchan + " syscall " + call;
}

inline std::string Summary(const std::map<std::string, int>& counts, int total) {
    std::vector<std::pair<int, std::string>> order;
    for (const auto& [key, n] : counts)
        order.emplace_back(n, key);
    std::sort(order.rbegin(), order.rend());
    std::string text;
    for (size_t i = 0; i < order.size() && i < 4; ++i)
        text += (i ? ", " : "") + order[i].second + " (" + std::to_string(order[i].first) + "/" +
                std::to_string(total) + ")";
    return text;
}

}  // namespace stall_detail

class StallSampler {
public:
    // Watches the calling thread. `others`: tasks the thread waits on, each
    // a name and its /proc folder ("/proc/<pid>/"), sampled beside it; one
    // with an empty folder is left out.
    explicit StallSampler(const std::vector<std::pair<std::string, std::string>>& others)
        : tid_(static_cast<pid_t>(::syscall(SYS_gettid))),
          taskDir_("/proc/self/task/" + std::to_string(tid_) + "/"),
          takesStacks_(stall_detail::kTakesStacks && stall_detail::InstallStackSignal()) {
        for (const auto& [name, dir] : others)
            if (!dir.empty())
                others_.push_back(Other{name, dir, {}});
        lastReport_.store(SteadyNs(), std::memory_order_relaxed);
        thread_ = std::thread([this] { Run(); });
    }
    ~StallSampler() {
        {
            std::lock_guard<std::mutex> lock(stopMutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    StallSampler(const StallSampler&) = delete;
    StallSampler& operator=(const StallSampler&) = delete;

    // The watched thread reports that it runs; returns the summary of the
    // silence that this report ends ("" when it was too short to sample).
    // Never waits: the sampler's figures are left out when it is updating
    // them, so that the measuring never lengthens what it measures.
    std::string Report() {
        const int64_t ended = lastReport_.exchange(SteadyNs(), std::memory_order_acq_rel);
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || gap_ != ended || samples_ == 0)
            return {};
        std::string summary = "while it stood still: " + stall_detail::Summary(threadCounts_, samples_);
        for (const Other& other : others_)
            summary += "; " + other.name + ": " + stall_detail::Summary(other.counts, samples_);
        for (const std::string& stack : stacks_)
            summary += "; " + stack;
        samples_ = 0;
        return summary;
    }

private:
    // Samples start once the thread has been silent this long, and its stack
    // is taken once it has been silent for the second figure.
    static constexpr int64_t kSampleAfterNs = 100'000'000;
    static constexpr int64_t kStackAfterNs = 300'000'000;
    static constexpr size_t kStacksPerSilence = 3;

    struct Other {
        std::string name;
        std::string dir;
        std::map<std::string, int> counts;
    };

    static int64_t SteadyNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void Run() {
        int64_t stackTakenFor = -1;
        std::vector<std::string> stackStates;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(stopMutex_);
                if (wake_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; }))
                    return;
            }
            // The silence is known by the time it began; the files are read
            // with no lock held.
            const int64_t since = lastReport_.load(std::memory_order_acquire);
            const int64_t silent = SteadyNs() - since;
            if (silent < kSampleAfterNs)
                continue;
            const std::string mine = stall_detail::TaskSample(taskDir_);
            std::vector<std::string> theirs;
            for (const Other& other : others_)
                theirs.push_back(stall_detail::TaskSample(other.dir));
            // A stack for each state the thread is seen in (a lock wait, a
            // reply, its own work), up to a few per silence.
            if (stackTakenFor != since) {
                stackTakenFor = since;
                stackStates.clear();
            }
            std::string stack;
            if (takesStacks_ && silent >= kStackAfterNs && stackStates.size() < kStacksPerSilence &&
                std::find(stackStates.begin(), stackStates.end(), mine) == stackStates.end()) {
                stackStates.push_back(mine);
                stack = TakeStack();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (lastReport_.load(std::memory_order_acquire) != since)
                continue;  // the thread ran again meanwhile
            if (gap_ != since) {
                gap_ = since;
                samples_ = 0;
                threadCounts_.clear();
                for (Other& other : others_)
                    other.counts.clear();
                stacks_.clear();
            }
            ++samples_;
            ++threadCounts_[mine];
            for (size_t i = 0; i < others_.size(); ++i)
                ++others_[i].counts[theirs[i]];
            if (!stack.empty())
                stacks_.push_back("its stack " + std::to_string(silent / 1'000'000) + " ms in (" + mine +
                                  "): " + stack);
        }
    }

    // The watched thread's call stack, or "" when it did not answer in time.
    std::string TakeStack() {
        using namespace stall_detail;
        std::lock_guard<std::mutex> one(g_stackRequest);
        g_stackFrames.store(-1, std::memory_order_relaxed);
        if (::syscall(SYS_tgkill, ::getpid(), tid_, SIGURG) != 0)
            return {};
        // The handler runs as soon as the thread is scheduled; a thread that
        // is not scheduled within this is not sampled.
        const int64_t until = SteadyNs() + 200'000'000;
        int frames = -1;
        while ((frames = g_stackFrames.load(std::memory_order_acquire)) < 0 && SteadyNs() < until)
            std::this_thread::yield();
        std::string text;
        // The first two frames are the handler and the signal trampoline.
        for (int i = 2; i < frames; ++i)
            text += (i > 2 ? " < " : "") + FrameText(g_stack[i]);
        return text;
    }

    const pid_t tid_;
    const std::string taskDir_;
    std::vector<Other> others_;
    const bool takesStacks_;
    std::atomic<int64_t> lastReport_{0};
    std::mutex stopMutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    // The sampler's figures, of the silence that began at gap_.
    std::mutex mutex_;
    int64_t gap_ = -1;
    int samples_ = 0;
    std::map<std::string, int> threadCounts_;
    std::vector<std::string> stacks_;
    std::thread thread_;
};

}  // namespace testsupport
