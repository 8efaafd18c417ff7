#include "session/SessionReaper.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "common/Logger.h"
#include "session/Session.h"

namespace {

struct Reaper {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    std::thread thread;
    std::thread::id threadId;
    bool stopping = false;
    bool running = false;  // a thread is inside Run and will see the queue
    bool busy = false;

    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty()) {
                if (stopping) {
                    running = false;
                    idle.notify_all();
                    return;
                }
                continue;
            }
            std::function<void()> work = std::move(queue.front());
            queue.pop_front();
            busy = true;
            lock.unlock();
            try {
                work();
            } catch (const std::exception& e) {
                LOG_ERROR("end of a session failed: {}", e.what());
            } catch (...) {
                LOG_ERROR("end of a session failed");
            }
            work = nullptr;
            lock.lock();
            busy = false;
            if (queue.empty())
                idle.notify_all();
        }
    }
};

// Never destroyed: sessions may end while the process exits.
Reaper& Instance() {
    static Reaper* reaper = new Reaper;
    return *reaper;
}

}  // namespace

namespace SessionReaper {

void Post(std::function<void()> work) {
    // A session handed over late must not still be in its destructor while
    // the process exits and tears down what it uses: the end of the process
    // waits for the reaper, as the program's own orderly exit does. Only the
    // process that started the reaper waits for it (a forked child has no
    // reaper thread to wait for).
    static const pid_t owner = getpid();
    static const bool waitsAtExit = std::atexit([] {
        if (getpid() == owner)
            Shutdown();
    }) == 0;
    (void)waitsAtExit;
    Reaper& r = Instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.queue.push_back(std::move(work));
    if (!r.running) {
        // A thread that Shutdown is joining has been moved out of r.thread.
        r.stopping = false;
        r.running = true;
        r.thread = std::thread([&r] { r.Run(); });
        r.threadId = r.thread.get_id();
    }
    r.wake.notify_one();
}

void Reap(Session* session) {
    if (!session)
        return;
    Post([session] {
        // Threads that call the session through its interfaces end before
        // any destructor runs: a destructor rewrites the object's type as it
        // goes, under a ticker that may be calling it.
        session->StopCallersBeforeDestruction();
        delete session;
    });
}

void WaitIdle() {
    WaitIdleUntil(std::chrono::steady_clock::time_point::max());
}

bool WaitIdleUntil(std::chrono::steady_clock::time_point deadline) {
    Reaper& r = Instance();
    // threadId is the reaper's own record: read under its lock.
    std::unique_lock<std::mutex> lock(r.mutex);
    if (std::this_thread::get_id() == r.threadId)
        return true;
    auto idle = [&r] { return r.queue.empty() && !r.busy; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        r.idle.wait(lock, idle);
        return true;
    }
    return r.idle.wait_until(lock, deadline, idle);
}

bool Idle() {
    Reaper& r = Instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.queue.empty() && !r.busy;
}

void Shutdown() {
    Reaper& r = Instance();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.thread.joinable() || std::this_thread::get_id() == r.threadId)
            return;
        r.stopping = true;
        thread = std::move(r.thread);
    }
    r.wake.notify_all();
    const std::thread::id joined = thread.get_id();
    thread.join();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.threadId == joined)
        r.threadId = std::thread::id();
}

}  // namespace SessionReaper
