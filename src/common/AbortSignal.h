#pragma once
// A one-way "give up now" that blocking work can wait on beside its own
// descriptors. Once fired its descriptor stays readable for good, so a run
// that starts afterwards sees it as well as one under way. The program's
// close fires the ones of the work it abandons at its deadline: a curl run
// of the service, a statistics request.
//
// A thread may also honour a signal for everything it runs within a scope
// (ThreadScope), for callers that reach the blocking call through layers
// that do not carry it.
#include <atomic>
#include <memory>
#include <vector>

class AbortSignal {
public:
    AbortSignal();
    ~AbortSignal();
    AbortSignal(const AbortSignal&) = delete;
    AbortSignal& operator=(const AbortSignal&) = delete;

    // Any thread; repeating it does nothing more.
    void Fire();
    bool Fired() const { return fired_.load(); }
    // Readable once fired; -1 when the descriptor could not be made (Fired
    // still tells).
    int Fd() const { return fd_; }

    // While it lives, ThreadFds() on this thread includes the signal's
    // descriptor. Scopes nest; the signal must outlive the scope.
    class ThreadScope {
    public:
        explicit ThreadScope(std::shared_ptr<const AbortSignal> signal);
        ~ThreadScope();
        ThreadScope(const ThreadScope&) = delete;
        ThreadScope& operator=(const ThreadScope&) = delete;

    private:
        std::shared_ptr<const AbortSignal> signal_;
    };
    // The descriptors of the scopes open on this thread, innermost last.
    static std::vector<int> ThreadFds();

private:
    int fd_ = -1;
    std::atomic<bool> fired_{false};
};
