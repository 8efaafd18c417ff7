/*
 * Spawns a child process with its stdout on a pipe and blocks the constructor until the first line
 * arrives, the child's output ends or ten seconds pass. The pid then drives shutdown, by Stop or
 * the destructor.
 */
#include "P2PTestSupport.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace p2ptest {

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, a child that exits early would never show as end of
    // file.
    close(fds[1]);
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char c;
        if (read(fds[0], &c, 1) != 1)
            break;
        if (c == '\n') {
            // "PORT 4433" yields 4433; any other first line leaves the port at 0.
            if (line.rfind("PORT ", 0) == 0)
                port_ = std::stoi(line.substr(5));
            break;
        }
        line.push_back(c);
    }
    close(fds[0]);
}

PeerProcess::~PeerProcess() {
    Stop();
}

void PeerProcess::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // Makes a second Stop, such as the destructor's, do nothing.
        pid_ = -1;
    }
}

}  // namespace p2ptest
