#pragma once
// Runs one program from an argument vector (no shell), writes the given text
// to its standard input and collects its standard output and standard error
// merged into one text, as a terminal would show them.
#include <cstddef>
#include <string>
#include <vector>

struct ProcessRun {
    int startError = 0;   // errno when the program could not be started, else 0
    int exitCode = -1;    // exit status, -1 when a signal ended it
    int termSignal = 0;   // the signal that ended it (the guard's SIGKILL included)
    bool killed = false;  // ended by the guard time below
    bool abandoned = false;  // ended (or never started) by an abort descriptor
    std::string output;   // stdout and stderr in arrival order
    bool outputCut = false;  // more came than outputLimit: the rest was dropped
};

// argv[0] is looked up on PATH. guardMs > 0 kills the child when it runs
// longer (a last resort: callers bound the work through the program's own
// options first). At most outputLimit bytes of output are kept. The child
// leads a process group of its own; when one of abortFds, or of this
// thread's abort scopes, becomes readable, the group is killed at once. A
// child that a signal ends is logged. Never throws.
ProcessRun RunProcessWithInput(const std::vector<std::string>& argv, const std::string& input,
                               int guardMs, size_t outputLimit,
                               const std::vector<int>& abortFds = {});
