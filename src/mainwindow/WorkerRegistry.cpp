#include "mainwindow/WorkerRegistry.h"

#include <QMetaObject>
#include <QRunnable>
#include <QThreadPool>
#include <system_error>
#include <vector>

#include "common/ThreadCheck.h"
#include "common/CrossThread.h"
#include "common/Logger.h"

WorkerRegistry::~WorkerRegistry() {
    Close();
    // Threads that already ended are only collected; a wait is left for
    // work still running (none, after the owner's close waited for it).
    ReapFinished();
    WaitIdle();
}

bool WorkerRegistry::StartThread(const std::string& name, std::function<void()> work) {
    ReapFinished();
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return false;
    threads_.emplace_back();
    auto entry = std::prev(threads_.end());
    entry->name = name;
    ++running_;
    try {
        entry->thread = std::thread([this, entry, work = std::move(work)] {
            try {
                work();
            } catch (...) {
                LOG_ERROR("worker {} ended with an exception", entry->name);
            }
            {
                std::lock_guard<std::mutex> done(mutex_);
                entry->done = true;
            }
            Finished();
        });
    } catch (const std::system_error& e) {
        LOG_ERROR("worker {} could not start: {}", name, e.what());
        --running_;
        threads_.erase(entry);
        return false;
    }
    return true;
}

namespace {
// Taken by the starter after a pool task is made and by the task before it
// reads anything it captured. The pool's own queue already orders the two,
// but with locks inside Qt that the thread sanitizer cannot see; this lock
// makes the hand-over visible. It is reached without reading the task's
// captures (a member would need the captured `this` first).
std::mutex& PoolHandOver() {
    static std::mutex mutex;
    return mutex;
}
}  // namespace

bool WorkerRegistry::StartPoolTask(const std::string& name, std::function<void()> work) {
    QRunnable* task = QRunnable::create([this, name, work = std::move(work)] {
        { std::lock_guard<std::mutex> handedOver(PoolHandOver()); }
        try {
            work();
        } catch (...) {
            LOG_ERROR("task {} ended with an exception", name);
        }
        Finished();
    });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            delete task;
            return false;
        }
        ++running_;
    }
    { std::lock_guard<std::mutex> handOver(PoolHandOver()); }
    QThreadPool::globalInstance()->start(task);
    return true;
}

bool WorkerRegistry::StartMergedPoolTask(const std::string& name, std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return false;
        const auto found = mergedAgain_.find(name);
        if (found != mergedAgain_.end()) {
            found->second = true;
            return true;
        }
        mergedAgain_.emplace(name, false);
    }
    // One task runs the work for every request that came while it was
    // queued or busy: a flood of requests holds one thread of the pool, not
    // all of them, and is done once more after the last, not once each.
    const bool started = StartPoolTask(name, [this, name, work = std::move(work)] {
        for (;;) {
            try {
                work();
            } catch (...) {
                LOG_ERROR("task {} ended with an exception", name);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = mergedAgain_.find(name);
            if (!found->second || closed_) {
                mergedAgain_.erase(found);
                return;
            }
            found->second = false;
        }
    });
    if (!started) {
        std::lock_guard<std::mutex> lock(mutex_);
        mergedAgain_.erase(name);
    }
    return started;
}

void WorkerRegistry::Finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0)
        idle_.notify_all();
}

int WorkerRegistry::AddCancelHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = next_hook_++;
    hooks_[id] = std::move(hook);
    return id;
}


void WorkerRegistry::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

bool WorkerRegistry::Closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void WorkerRegistry::CancelAll() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& h : hooks_)
            hooks.push_back(h.second);
    }
    // Outside the lock: a hook may wake a worker that finishes at once.
    for (const auto& hook : hooks)
        hook();
}

int WorkerRegistry::Running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void WorkerRegistry::WaitIdle() {
    WaitIdleUntil(std::chrono::steady_clock::time_point::max());
}

bool WorkerRegistry::WaitIdleUntil(std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto idle = [this] { return running_ == 0; };
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            idle_.wait(lock, idle);
        } else if (!idle_.wait_until(lock, deadline, idle)) {
            // The caller goes on without the threads still running: they
            // are let go, so that one ending later frees its own resources
            // rather than waiting for a join that never comes (the program
            // may end first; the registry still outlives them).
            for (Entry& e : threads_)
                if (e.thread.joinable())
                    e.thread.detach();
            return false;
        }
    }
    std::list<Entry> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.splice(all.end(), threads_);
    }
    for (Entry& e : all)
        if (e.thread.joinable())
            e.thread.join();
    return true;
}

void WorkerRegistry::ReapFinished() {
    std::list<Entry> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done) {
                auto next = std::next(it);
                ended.splice(ended.end(), threads_, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    if (ended.empty())
        return;
    // Each of these said it was done as its last step but one (the idle
    // count): the joins only collect them. A request's start on the GUI
    // thread comes here.
    const threadcheck::AllowedWait collect("collecting main-window workers that are done",
                                           std::chrono::milliseconds(100));
    for (Entry& e : ended)
        if (e.thread.joinable())
            e.thread.join();
}
