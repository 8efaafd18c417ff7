#pragma once
// A mutex that some thread holds across I/O: a socket write, a send, a curl
// run or a child process. Whoever takes it may wait as long as that I/O
// takes (a stalled link: seconds), so the GUI thread never takes one: in the
// test build lock() asks the thread check (common/ThreadCheck.h), and a
// test that made the GUI thread take it fails. try_lock() never waits and is
// not checked; the GUI thread may use it to skip work that would wait.
//
// Its own type, rather than a comment beside a std::mutex, so that the rule
// follows the lock to every place that takes it.
#include <mutex>

#include "common/ThreadCheck.h"

class IoMutex {
public:
    // `name` says what the lock guards in the check's finding ("I/O lock:
    // <name>"); a literal, kept for the mutex's life.
    explicit IoMutex(const char* name) : name_(name) {}
    IoMutex(const IoMutex&) = delete;
    IoMutex& operator=(const IoMutex&) = delete;

    void lock() {
        threadcheck::AssertNoWaitOnGuiThread(name_);
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }
    const char* name() const { return name_; }

private:
    std::mutex mutex_;
    const char* name_;
};
