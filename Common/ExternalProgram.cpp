/*
 * Runs a child program, feeding its standard input and capturing its output until the outputs end,
 * a time limit passes or an abort descriptor fires. RunExternalProgram makes the channels, spawns
 * the child with copies of their far ends, closes those ends here and then serves everything from
 * one poll loop. After the loop the near ends are closed before waitpid collects the child. A
 * descriptor variable of -1 means closed throughout, which lets CloseFd, Drain and the loop
 * condition work together.
 */
#include "Common/ExternalProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace qxcommon {

namespace {

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Reads what is ready on fd into text (up to limit kept); closes fd at end
// of file or on an error.
void Drain(int& fd, std::string& text, size_t limit) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
        // With limit 10 and 8 bytes kept, a read of 5 appends 2 and drops 3; the reading goes on
        // so the child does not block.
        const size_t room = text.size() < limit ? limit - text.size() : 0;
        text.append(buffer, std::min(room, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(fd);
    }
}

bool AnyReadable(const std::vector<int>& fds) {
    std::vector<pollfd> polled;
    for (int fd : fds)
        if (fd >= 0)
            polled.push_back({fd, POLLIN, 0});
    // A zero timeout only samples the state; hang-ups and errors count as well, since poll reports
    // them unasked.
    return !polled.empty() && poll(polled.data(), polled.size(), 0) > 0;
}

}  // namespace

ProgramResult RunExternalProgram(const std::vector<std::string>& argv,
                                 const ProgramOptions& options) {
    ProgramResult result;
    result.exitStatus = 127;
    if (argv.empty() || argv[0].empty()) {
        result.error = "no program given";
        result.startErrno = EINVAL;
        return result;
    }

    // Standard input is a socket so that a child that stops reading early
    // costs us EPIPE (send with MSG_NOSIGNAL) instead of SIGPIPE.
    int inPair[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    const bool separate = options.stderrMode == StderrMode::kSeparate;
    // Takes the error as an argument because the CloseFd calls could change errno before it is
    // stored.
    auto failSetup = [&](int error) {
        result.startErrno = error;
        result.error = std::strerror(error);
        for (int* pair : {inPair, outPipe, errPipe}) {
            CloseFd(pair[0]);
            CloseFd(pair[1]);
        }
        return result;
    };
    if (AnyReadable(options.abortFds)) {
        result.aborted = true;
        return failSetup(ECANCELED);
    }
    // Close-on-exec keeps these descriptors out of the child, which gets only the dup2 copies. If
    // it inherited inPair[0], it would hold its own input open and never see end of file.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0)
        return failSetup(errno);
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return failSetup(errno);
    if (separate && pipe2(errPipe, O_CLOEXEC) != 0)
        return failSetup(errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    if (options.stderrMode == StderrMode::kMerge)
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDERR_FILENO);
    else if (separate)
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());

    // The child starts with default signal dispositions and an empty mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set
    // to reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownProcessGroup) {
        // Group 0 means the child's own pid becomes the group id, which is what killpg(pid) relies
        // on.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    if (options.environment) {
        env.reserve(options.environment->size() + 1);
        for (const std::string& entry : *options.environment)
            env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
    }

    pid_t pid = -1;
    const int spawnError = posix_spawnp(&pid, args[0], &actions, &attr, args.data(),
                                        options.environment ? env.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // As long as this process holds the write ends, reading the pipes would never reach end of
    // file and the loop would not finish.
    CloseFd(inPair[1]);
    CloseFd(outPipe[1]);
    CloseFd(errPipe[1]);
    if (spawnError != 0)
        return failSetup(spawnError);
    result.started = true;

    size_t written = 0;
    if (options.input.empty()) {
        CloseFd(inPair[0]);
    } else {
        // A blocking send of a large input could stall here while the child waits for its output
        // to be read.
        fcntl(inPair[0], F_SETFL, fcntl(inPair[0], F_GETFL) | O_NONBLOCK);
    }
    // Feed the input and drain the outputs together, so neither side can
    // block the other on a full buffer.
    const auto start = std::chrono::steady_clock::now();
    // Grandchildren may keep the pipes open: the loop stops reading once the
    // child is killed.
    auto killChild = [&] {
        if (options.ownProcessGroup)
            killpg(pid, SIGKILL);
        kill(pid, SIGKILL);
    };
    std::vector<pollfd> fds;
    while (outPipe[0] >= 0 || errPipe[0] >= 0) {
        int waitMs = -1;
        if (options.timeLimitMs > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            if (spent >= options.timeLimitMs) {
                killChild();
                result.timedOut = true;
                break;
            }
            // With a limit of 5000 and 1200 spent, poll waits at most 3800 ms; without a limit
            // waitMs stays -1 and poll waits for an event.
            waitMs = static_cast<int>(options.timeLimitMs - spent);
        }
        fds.clear();
        int* owners[2];
        nfds_t count = 0;
        for (int* fd : {&outPipe[0], &errPipe[0]}) {
            if (*fd >= 0) {
                // Keeps the variable's address, not its value, so that Drain can set it to -1.
                // Once standard output is closed, entry 0 is standard error.
                owners[count++] = fd;
                fds.push_back({*fd, POLLIN, 0});
            }
        }
        const nfds_t readers = count;
        const bool feeding = inPair[0] >= 0;
        if (feeding)
            fds.push_back({inPair[0], POLLOUT, 0});
        // fds holds the outputs first, then the input if it is still open, then the abort
        // descriptors, so fds[readers] below is the input entry only while feeding.
        const size_t firstAbort = fds.size();
        for (int fd : options.abortFds)
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), waitMs) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        bool abort = false;
        for (size_t i = firstAbort; i < fds.size(); ++i)
            abort = abort || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (abort) {
            killChild();
            result.aborted = true;
            break;
        }
        if (feeding && (fds[readers].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = send(inPair[0], options.input.data() + written,
                                   options.input.size() - written, MSG_NOSIGNAL);
            if (n > 0)
                written += static_cast<size_t>(n);
            // An error such as EPIPE means the child no longer reads; only the input is given up
            // and capturing goes on.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size())
                CloseFd(inPair[0]);
        }
        for (nfds_t i = 0; i < readers; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                Drain(*owners[i], owners[i] == &outPipe[0] ? result.output : result.errorOutput,
                      options.outputLimit);
        }
    }
    // Closed before waitpid, so a child still writing after an early break gets SIGPIPE or EPIPE
    // rather than blocking on a full pipe.
    CloseFd(inPair[0]);
    CloseFd(outPipe[0]);
    CloseFd(errPipe[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.waitErrno = errno;
            result.exitStatus = kNoExitStatus;
            return result;
        }
    }
    result.rawStatus = status;
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else {
        result.exitStatus = kNoExitStatus;
        result.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    }
    return result;
}

std::string DescribeProgramEnd(const ProgramResult& result) {
    // The order matters: an abort before the start also leaves started false, and a time-out
    // normally leaves termSignal at SIGKILL, so the more specific reasons are tested first.
    if (result.aborted)
        return result.started ? "abandoned" : "abandoned before its start";
    if (!result.started)
        return "not started: " + result.error;
    if (result.timedOut)
        return "timed out";
    if (result.waitErrno != 0)
        return std::string("end not readable: ") + std::strerror(result.waitErrno);
    if (result.termSignal != 0)
        return "killed by signal " + std::to_string(result.termSignal) + " (" +
               strsignal(result.termSignal) + ")";
    return "exit status " + std::to_string(result.exitStatus);
}

}  // namespace qxcommon
