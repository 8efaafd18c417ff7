/*
 * Starts an Xvfb for the process and finds the X server that DISPLAY names. Start spawns the
 * server, reads the display number it reports through a pipe, then registers its shutdown and sets
 * DISPLAY; UsePrivateDisplay runs this once and keeps the result. DisplayServerSchedstat works
 * from DISPLAY alone, so it also serves a display that was not started here.
 */
#include "PrivateDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Wait.h"

extern char** environ;

namespace testsupport {
namespace {

// Set once the server has reported its display; until then Start itself ends the child on failure.
pid_t g_server = -1;

void StopServer() {
    if (g_server > 0) {
        kill(g_server, SIGTERM);
        waitpid(g_server, nullptr, 0);
        g_server = -1;
    }
}

std::string Start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    // Xvfb writes the number of the display it found free to the descriptor
    // named by -displayfd: descriptor 3 in the child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The copy at descriptor 3 does not carry the close-on-exec flag that pipe2 set, so it stays
    // open in Xvfb.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp",
                                     "-screen", "0", "1920x1080x24"};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay alive and unchanged until the
    // spawn. The null after them ends the list.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, the read below meets end of file if Xvfb dies. Left
    // open, it would keep the loop waiting until the deadline.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return {};
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < end) {
        // Waits in slices of 100 ms, so the deadline is checked even when Xvfb writes nothing.
        if (poll(&p, 1, 100) <= 0)
            continue;
        char c;
        const ssize_t n = read(fds[0], &c, 1);
        // The newline ends the number: "99\n" leaves "99" and makes the display ":99". End of file
        // or a read error stops here too.
        if (n <= 0 || c == '\n')
            break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return {};
    }
    g_server = pid;
    std::atexit(StopServer);
    const std::string display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);
    return display;
}

}  // namespace

// A failed start is remembered as well: later calls return the same empty string without another
// try.
std::string UsePrivateDisplay() {
    static std::once_flag once;
    static std::string display;
    std::call_once(once, [] { display = Start(); });
    return display;
}

std::string DisplayServerSchedstat() {
    // ":N" or ":N.S": the server listens on /tmp/.X11-unix/XN.
    const char* display = std::getenv("DISPLAY");
    if (!display || display[0] != ':')
        return {};
    std::string number;
    // Stops at the first character that is no digit, so ":1.0" gives "1" and the path
    // /tmp/.X11-unix/X1.
    for (const char* c = display + 1; *c >= '0' && *c <= '9'; ++c)
        number.push_back(*c);
    if (number.empty())
        return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + number;
    // A path that would fill the whole field is refused, which leaves room for the terminating
    // zero supplied by the zeroed structure.
    if (path.size() >= sizeof address.sun_path)
        return {};
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    // The peer's credentials of a connected local socket are those of the
    // process that listens: the server. Nothing is said on the connection;
    // the server drops a client that leaves before its greeting.
    std::string schedstat;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0)
        schedstat = "/proc/" + std::to_string(peer.pid) + "/schedstat";
    ::close(fd);
    return schedstat;
}

}  // namespace testsupport
