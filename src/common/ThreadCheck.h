#pragma once
// The rule "the GUI thread never waits for the network" as a check the test
// build runs instead of a rule people keep by reading. Every blocking network
// entry point (a curl run, a transport's blocking connect, read or write, a
// session's or file channel's blocking send, a wait on a child process that
// talks to the network) calls AssertNotGuiThread with its name first. In the
// Check and sanitizer builds (TEAMLINE_THREAD_CHECK) a call on the GUI thread
// is logged and recorded with its stack, and the test support fails the test
// during which it happened; in a release build the call compiles to nothing.
#include <string>
#include <vector>

#include "common/ThreadCheckConfig.h"

namespace threadcheck {

// True on the thread of the GUI application object. False when the process
// has no GUI application (console commands, tests without windows).
bool OnGuiThread();

// One blocking network call made on the GUI thread.
struct Violation {
    std::string what;   // the name its entry point gave
    std::string stack;  // one frame a line, innermost first
};

#if defined(TEAMLINE_THREAD_CHECK)
void RecordIfGuiThread(const char* what);
inline void AssertNotGuiThread(const char* what) { RecordIfGuiThread(what); }
#else
inline void AssertNotGuiThread(const char*) {}
#endif

// The calls recorded since the last time this was asked, oldest first; they
// are forgotten. Always empty in a release build.
std::vector<Violation> TakeViolations();

}  // namespace threadcheck
