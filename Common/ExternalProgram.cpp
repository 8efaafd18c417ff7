#include "Common/ExternalProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

ProgramResult RunExternalProgram(const std::vector<std::string>& argv,
                                 const ProgramOptions& options) {
    ProgramResult result;
    result.exitStatus = 127;
    if (argv.empty() || argv[0].empty()) {
        result.error = "no program given";
        return result;
    }

    // Standard input is a socket so that a child that stops reading early
    // costs us EPIPE (send with MSG_NOSIGNAL) instead of SIGPIPE.
    int inPair[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) {
        result.error = std::strerror(errno);
        return result;
    }
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        result.error = std::strerror(errno);
        CloseFd(inPair[0]);
        CloseFd(inPair[1]);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    if (options.mergeStderr)
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDERR_FILENO);

    // The child starts with default signal dispositions and an empty mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int spawnError = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    CloseFd(inPair[1]);
    CloseFd(outPipe[1]);
    if (spawnError != 0) {
        result.error = std::strerror(spawnError);
        CloseFd(inPair[0]);
        CloseFd(outPipe[0]);
        return result;
    }
    result.started = true;

    size_t written = 0;
    if (options.input.empty()) {
        CloseFd(inPair[0]);
    } else {
        fcntl(inPair[0], F_SETFL, fcntl(inPair[0], F_GETFL) | O_NONBLOCK);
    }
    // Feed the input and drain the output together, so neither side can
    // block the other on a full buffer.
    char buffer[4096];
    while (outPipe[0] >= 0) {
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {outPipe[0], POLLIN, 0};
        if (inPair[0] >= 0)
            fds[count++] = {inPair[0], POLLOUT, 0};
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = send(inPair[0], options.input.data() + written,
                                   options.input.size() - written, MSG_NOSIGNAL);
            if (n > 0)
                written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size())
                CloseFd(inPair[0]);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = read(outPipe[0], buffer, sizeof(buffer));
            if (n > 0)
                result.output.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                CloseFd(outPipe[0]);
        }
    }
    CloseFd(inPair[0]);
    CloseFd(outPipe[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.exitStatus = -1;
            return result;
        }
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else {
        result.exitStatus = 0;
        result.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return result;
}

}  // namespace qxcommon
