#pragma once
// The one way the program and the service start other programs: from an
// argument vector, never through a shell, so no argument can change the
// command. Blocks until the child ends.
#include <string>
#include <vector>

namespace qxcommon {

struct ProgramOptions {
    // Bytes written to the child's standard input, which is then closed (the
    // child sees end of file at once when empty).
    std::string input;
    // Standard error goes into the captured output too; otherwise it is left
    // on this process's own standard error.
    bool mergeStderr = false;
};

struct ProgramResult {
    // False when the program could not be started (not found, not
    // executable); exitStatus is then 127.
    bool started = false;
    // The child's exit code; 0 when a signal ended it (termSignal says which).
    int exitStatus = 0;
    int termSignal = 0;
    std::string output;  // standard output, whole (NUL bytes included)
    std::string error;   // why the program could not be started
};

// argv[0] names the program: a path, or a name looked up on PATH. An empty
// vector does not start anything.
ProgramResult RunExternalProgram(const std::vector<std::string>& argv,
                                 const ProgramOptions& options = {});

}  // namespace qxcommon
