#pragma once
// The one way the program, the service and the USB sharing library start
// other programs: from an argument vector, never through a shell, so no
// argument can change the command. Blocks until the child ends (or its time
// limit kills it). The child starts with an empty signal mask and default
// dispositions, whatever this process ignores or blocks (SIGPIPE in
// particular). No logging here: the callers log in their own logs.
#include <cstddef>
#include <string>
#include <vector>

namespace qxcommon {

enum class StderrMode {
    kInherit,   // left on this process's own standard error
    kMerge,     // into the captured output, in arrival order
    kSeparate,  // captured on its own into ProgramResult::errorOutput
};

struct ProgramOptions {
    // Bytes written to the child's standard input, which is then closed (the
    // child sees end of file at once when empty).
    std::string input;
    StderrMode stderrMode = StderrMode::kInherit;
    // > 0: the child is killed (SIGKILL) once it has run this long.
    int timeLimitMs = 0;
    // The child's working folder; empty keeps this process's.
    std::string workingDirectory;
    // The child leads a process group of its own, and the time limit kills
    // the whole group: a script's own children cannot outlive it.
    bool ownProcessGroup = false;
    // Captured bytes beyond this are read and dropped, so a chatty child can
    // neither block on a full pipe nor grow this process without bound.
    size_t outputLimit = static_cast<size_t>(-1);
    // The child's whole environment as "NAME=value" texts; null inherits
    // this process's environment.
    const std::vector<std::string>* environment = nullptr;
    // Descriptors that become readable when the caller gives up on the run
    // (a program that is closing): the child (its group with
    // ownProcessGroup) is killed at once. One that is readable already keeps
    // the program from starting.
    std::vector<int> abortFds;
};

struct ProgramResult {
    // False when the program could not be started (not found, not
    // executable); exitStatus is then 127 and startErrno says why.
    bool started = false;
    // The child's exit code when it exited; kNoExitStatus when a signal
    // ended it (a crash is never taken for success) or its end could not be
    // read (waitErrno says why).
    int exitStatus = 0;
    int termSignal = 0;      // the signal that ended the child, else 0
    bool timedOut = false;   // ended by the time limit
    bool aborted = false;    // ended, or never started, by an abort descriptor
    int rawStatus = 0;       // waitpid status, for callers that log it
    int startErrno = 0;
    int waitErrno = 0;
    std::string output;       // standard output, whole (NUL bytes included)
    std::string errorOutput;  // standard error with StderrMode::kSeparate
    std::string error;        // why the program could not be started

    bool Exited() const { return started && termSignal == 0 && waitErrno == 0; }
    bool Succeeded() const { return Exited() && exitStatus == 0; }
};

constexpr int kNoExitStatus = -1;

// argv[0] names the program: a path, or a name looked up on PATH. An empty
// vector does not start anything.
ProgramResult RunExternalProgram(const std::vector<std::string>& argv,
                                 const ProgramOptions& options = {});

// "exit status N", "killed by signal N (name)", "not started: why",
// "timed out" and "abandoned": for log lines.
std::string DescribeProgramEnd(const ProgramResult& result);

}  // namespace qxcommon
