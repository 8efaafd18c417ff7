#pragma once
// Small helpers shared by every test group.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A private temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ChildResult {
    int exitCode = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;     // terminating signal, 0 when it exited
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct ChildOptions {
    // Variables set (value) or removed (nullopt) on top of this process's
    // environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string stdinData;
    std::string workDir;
    int timeoutMs = 60000;
};

// Runs argv[0] (a path) with the arguments, no shell, and collects both
// outputs. The child is killed when it runs past the time-out.
ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

// This process's environment with the changes applied (a value sets the
// variable, nullopt removes it), as "NAME=value" entries.
std::vector<std::string> ChangedEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes);

// Starts argv[0] (a path) in the background, no shell: standard input from
// /dev/null, standard output to outPath and standard error to errPath (to
// outPath as well when errPath is empty), both files made anew with mode
// 0600. Returns the pid, or -1 when it could not start; the caller reaps it.
int SpawnWithFiles(const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& env,
                   const std::string& outPath, const std::string& errPath);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
std::vector<std::string> SplitLines(const std::string& text);
// How often `what` stands in `text` (overlapping places counted).
size_t Occurrences(const std::string& text, const std::string& what);

// Folder holding the built deliverables (corvantis-teamline, QXUsb, ...).
std::string BinDir();
std::string SourceDir();
// A path for a file a test leaves for people to look at (screenshots):
// test-artifacts/<name> in the build folder, the folder made on first use.
std::string ArtifactPath(const std::string& name);

}  // namespace testsupport
