#include "cloud/CurlProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace {

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

ProcessRun RunProcessWithInput(const std::vector<std::string>& argv, const std::string& input,
                               int guardMs) {
    ProcessRun run;
    if (argv.empty()) {
        run.startError = EINVAL;
        return run;
    }
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    // Standard input is a socket pair, so that a child that ends early makes
    // the write fail with EPIPE instead of raising SIGPIPE in this process.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPipe) != 0) {
        run.startError = errno;
        return run;
    }
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        run.startError = errno;
        CloseFd(inPipe[0]);
        CloseFd(inPipe[1]);
        return run;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDERR_FILENO);

    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    CloseFd(inPipe[0]);
    CloseFd(outPipe[1]);
    if (rc != 0) {
        run.startError = rc;
        CloseFd(inPipe[1]);
        CloseFd(outPipe[0]);
        return run;
    }

    // Standard input and output are served together, so a child that
    // answers before it has read all of its input never blocks either side.
    size_t written = 0;
    if (input.empty()) {
        shutdown(inPipe[1], SHUT_WR);
        CloseFd(inPipe[1]);
    }
    const auto start = std::chrono::steady_clock::now();
    char buffer[4096];
    while (outPipe[0] >= 0) {
        pollfd fds[2];
        int n = 0;
        fds[n++] = {outPipe[0], POLLIN, 0};
        if (inPipe[1] >= 0)
            fds[n++] = {inPipe[1], POLLOUT, 0};
        int waitMs = -1;
        if (guardMs > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            if (spent >= guardMs) {
                kill(pid, SIGKILL);
                run.killed = true;
                break;
            }
            waitMs = static_cast<int>(guardMs - spent);
        }
        const int ready = poll(fds, n, waitMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = send(inPipe[1], input.data() + written, input.size() - written,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0)
                written += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                CloseFd(inPipe[1]);
            if (written >= input.size()) {
                shutdown(inPipe[1], SHUT_WR);
                CloseFd(inPipe[1]);
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = read(outPipe[0], buffer, sizeof(buffer));
            if (r > 0) {
                run.output.append(buffer, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                CloseFd(outPipe[0]);
            }
        }
    }
    CloseFd(inPipe[1]);
    CloseFd(outPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
