/*
 * Gives tests temporary folders, child processes, and small file and text helpers. Both ways to
 * start a child build its environment with ChangedEnvironment and turn strings into pointer arrays
 * before the process exists. SpawnWithFiles sends output to files and returns the pid at once,
 * leaving the wait to its caller; RunChild feeds and drains pipes until the output ends or the
 * time is up, then reaps the child itself.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

// Pointers to the strings, ended by the null pointer exec and spawn want.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    // The array borrows each string's buffer, so the strings must outlive it and stay unchanged
    // while it is in use.
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

namespace testsupport {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && base[0] ? base : "/tmp") + "/teamline-t.XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder only on its next increment, so the mode set here is in
        // place before the walk needs to read that folder.
        if (it->is_directory(ec)) chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> ChangedEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Split at the first '=', so "A=b=c" gives the name A and the value "b=c".
        const size_t eq = entry.find('=');
        if (eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
        // An empty optional removes the variable, while an empty string keeps it as "NAME=".
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : vars)
        entries.push_back(name + "=" + value);
    return entries;
}

int SpawnWithFiles(const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& env,
                   const std::string& outPath, const std::string& errPath) {
    if (argv.empty())
        return -1;
    std::vector<std::string> envStrings = ChangedEnvironment(env);
    std::vector<char*> envp = NullTerminated(envStrings);
    std::vector<std::string> args = argv;
    std::vector<char*> argp = NullTerminated(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in order, so stdout is already the file here. Sharing that one open file
    // keeps a common offset; opening the path twice would let the two streams overwrite each
    // other.
    if (errPath.empty())
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns its error and leaves the pid unspecified on failure, hence the reset. It
    // does no PATH search, so argv[0] must be a path.
    if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildResult result;
    if (argv.empty()) return result;
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec drops the child's spare pipe ends. If it kept the write end of its own stdin,
    // it would never see the end of its input. The copies dup2 makes don't carry the flag.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    // Build the environment before fork: only async-signal-safe calls after.
    std::vector<std::string> envStrings = ChangedEnvironment(options.env);
    std::vector<char*> envp = NullTerminated(envStrings);
    std::vector<std::string> args = argv;
    std::vector<char*> argp = NullTerminated(args);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(126);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    // While the parent held a write end, reading would never reach end of file and the loop would
    // run until the deadline.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);

    size_t written = 0;
    int inFd = inPipe[1];
    if (options.stdinData.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // A blocking write of a large input could hang the parent while the child is itself
        // blocked on a full output pipe that nobody drains.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    bool outOpen = true, errOpen = true;
    // A child that closes stdin early then makes write fail instead of killing the test process.
    // The setting outlasts this call.
    signal(SIGPIPE, SIG_IGN);
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outOpen) { fds[n] = {outPipe[0], POLLIN, 0}; outIdx = n++; }
        if (errOpen) { fds[n] = {errPipe[0], POLLIN, 0}; errIdx = n++; }
        if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; inIdx = n++; }
        // An interrupted poll leaves the zeroed revents alone, so the round does nothing and the
        // deadline is looked at again.
        int r = poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno != EINTR) break;
        char buf[65536];
        auto drain = [&](int idx, int fd, std::string& into, bool& open) {
            // A hang-up is read too: buffered bytes may remain, and only the read returning 0
            // marks the stream as ended.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) into.append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR) open = false;
        };
        drain(outIdx, outPipe[0], result.out, outOpen);
        drain(errIdx, errPipe[0], result.err, errOpen);
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(inFd, options.stdinData.data() + written, options.stdinData.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            // Closing the pipe is what tells the child its input is complete.
            if (w < 0 || written == options.stdinData.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed at the deadline normally shows SIGKILL in `signal`, with timedOut set.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::string ReadFile(const std::string& path) {
    // A file that can't be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool FileExists(const std::string& path) {
    // stat follows links: a dangling one counts as missing, and a folder counts as existing.
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> SplitLines(const std::string& text) {
    // "a\n\nb\n" gives "a", "" and "b": the final newline adds no empty line.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string BinDir() { return TEAMLINE_BIN_DIR; }
std::string SourceDir() { return TEAMLINE_SOURCE_DIR; }

std::string ArtifactPath(const std::string& name) {
    const std::string dir = BinDir() + "/../test-artifacts";
    // The result is ignored, since the folder usually exists after the first call.
    mkdir(dir.c_str(), 0755);
    return dir + "/" + name;
}

}  // namespace testsupport
