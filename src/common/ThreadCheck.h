#pragma once
// The rule "the GUI thread waits on nothing slow" as a check the test build
// runs instead of a rule people keep by reading.
//
// Network: every blocking network entry point (a curl run, a transport's
// blocking connect, read or write, a session's or file channel's blocking
// send, a wait on a child process that talks to the network) calls
// AssertNotGuiThread with its name first.
//
// Waits one step removed: in the test build the program's library reaches
// the primitives through which a thread waits (running a child process,
// joining or waiting for a thread or a pool, condition and future waits,
// sleeping) only through checked stand-ins (common/WaitChecks.cpp, put in
// place when the library is built), and a lock that another thread holds
// across I/O is an IoMutex (common/IoMutex.h) whose lock() asks here. A wait
// that is short by design says so at its call with an AllowedWait naming its
// bound; docs/DESIGN.md lists them all.
//
// In the Check and sanitizer builds (TEAMLINE_THREAD_CHECK) a call on the GUI
// thread is logged and recorded with its stack, and the test support fails
// the test during which it happened; in a release build the calls compile to
// nothing.
#include <chrono>
#include <string>
#include <vector>

#include "common/ThreadCheckConfig.h"

namespace threadcheck {

// True on the thread of the GUI application object. False when the process
// has no GUI application (console commands, tests without windows).
bool OnGuiThread();

enum class Kind {
    kNetwork,  // a blocking network call
    kWait,     // a child process, a join, a condition wait, a sleep, an I/O lock
};

// "blocking network call on the GUI thread" or "wait on the GUI thread".
const char* KindText(Kind kind);

// One call made on the GUI thread.
struct Violation {
    Kind kind = Kind::kNetwork;
    std::string what;   // the name its entry point or primitive gave
    std::string stack;  // one frame a line, innermost first
};

#if defined(TEAMLINE_THREAD_CHECK)
void RecordIfGuiThread(Kind kind, const char* what);
inline void AssertNotGuiThread(const char* what) { RecordIfGuiThread(Kind::kNetwork, what); }
inline void AssertNoWaitOnGuiThread(const char* what) { RecordIfGuiThread(Kind::kWait, what); }
#else
inline void AssertNotGuiThread(const char*) {}
inline void AssertNoWaitOnGuiThread(const char*) {}
#endif

// A wait the calling thread makes on purpose, short by design: while it
// lives, waits of this thread are not recorded (blocking network calls still
// are). `what` and `bound` say what is waited for and how long it can take at
// most; the program's own code enforces that bound (a time limit, a
// deadline), this only names it. A wait that overran its bound is logged.
class AllowedWait {
public:
    AllowedWait(const char* what, std::chrono::milliseconds bound);
    ~AllowedWait();
    AllowedWait(const AllowedWait&) = delete;
    AllowedWait& operator=(const AllowedWait&) = delete;

private:
#if defined(TEAMLINE_THREAD_CHECK)
    const char* what_;
    std::chrono::milliseconds bound_;
    std::chrono::steady_clock::time_point begin_;
#endif
};

// The calls recorded since the last time this was asked, oldest first; they
// are forgotten. Always empty in a release build.
std::vector<Violation> TakeViolations();

}  // namespace threadcheck
