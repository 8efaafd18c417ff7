#pragma once
// Every thread that may be inside a call of the cloud service client is
// started here, so the window can stop them all before it deletes the
// client: joinable threads and tracked global-pool tasks, plus cancel hooks
// that wake work blocked inside the client (a sign-in wait, a polling loop).
//
// The GUI thread owns the registry. Workers may post blocking queued calls
// to the GUI thread; WaitIdle therefore runs on another thread (the
// window's close waits on a helper while the GUI keeps serving events).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class WorkerRegistry {
public:
    WorkerRegistry() = default;
    ~WorkerRegistry();
    WorkerRegistry(const WorkerRegistry&) = delete;
    WorkerRegistry& operator=(const WorkerRegistry&) = delete;

    // Runs `work` on a new joinable thread. False when the registry is
    // closed or the thread could not be made (nothing runs then).
    bool StartThread(const std::string& name, std::function<void()> work);
    // Runs `work` as a task of Qt's global thread pool, counted until it
    // returns. False when closed.
    bool StartPoolTask(const std::string& name, std::function<void()> work);
    // The same for work the service may ask for at any rate (a pushed
    // policy update, a pushed log upload): at most one task of `name` is
    // queued or running. Asked again meanwhile, that task does the work once
    // more when it is done (however often it was asked), unless the registry
    // has closed. True when the work is queued, running or to be done again.
    bool StartMergedPoolTask(const std::string& name, std::function<void()> work);

    // A hook CancelAll calls; returns its id.
    int AddCancelHook(std::function<void()> hook);

    // Refuses new work from now on.
    void Close();
    bool Closed() const;
    // Runs every cancel hook (GUI thread).
    void CancelAll();
    // Threads and tasks still running.
    int Running() const;
    // Waits until nothing runs, then joins every thread. Call it off the GUI
    // thread (a worker's blocking queued call to the GUI must still
    // complete), or when no worker can be waiting for that thread.
    void WaitIdle();
    // The same, giving up at `deadline`: false when work still runs then
    // (its threads are let go and run on, and the registry must outlive them).
    bool WaitIdleUntil(std::chrono::steady_clock::time_point deadline);
    // Joins the threads that have ended (called on every start).
    void ReapFinished();

private:
    struct Entry {
        std::string name;
        std::thread thread;
        bool done = false;
    };
    void Finished();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool closed_ = false;
    // Merged tasks queued or running, and whether each was asked for again
    // meanwhile.
    std::map<std::string, bool> mergedAgain_;
    int running_ = 0;
    std::list<Entry> threads_;
    std::map<int, std::function<void()>> hooks_;
    int next_hook_ = 1;
};
