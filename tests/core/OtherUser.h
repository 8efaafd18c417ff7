#pragma once
// Local-socket ends that run as another user id, for the checks of who is at
// the other end of the single-instance socket. Each runs in a forked child
// that makes only system calls: the test process has threads.
//
// Only root can take another user id. The child sets its effective user id
// (what SO_PEERCRED reports of it) to kOtherUid and its file-system user id
// back to 0, so it still reaches the test's private folders and sockets: the
// only thing that differs is who the other end sees.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace otheruser {

constexpr uid_t kOtherUid = 65534;

inline bool CanRunAsOtherUser() {
    return geteuid() == 0;
}

// In the child only. Raw calls: glibc's setters would try to reach the
// parent's other threads.
inline bool BecomeOtherUser() {
    if (syscall(SYS_setresuid, -1, kOtherUid, -1) != 0)
        return false;
    syscall(SYS_setfsuid, 0);
    return syscall(SYS_geteuid) == static_cast<long>(kOtherUid);
}

inline bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

inline void WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0 && errno != EINTR)
            return;
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
        }
    }
}

// A socket planted under a path: bound there, then listening as kOtherUid
// (a listener's peer credentials are those of its listen call). It accepts
// every connection and counts what arrives until Stop().
class PlantedListener {
public:
    explicit PlantedListener(const std::string& path) {
        // Close-on-exec: programs the test starts meanwhile keep none of
        // them. Forked siblings do, which is why the stop is a byte and the
        // counts have a fixed size, not an end of file.
        int report[2], stop[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return;
        if (pipe2(stop, O_CLOEXEC) != 0) {
            close(report[0]);
            close(report[1]);
            return;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            close(stop[1]);
            Serve(path, report[1], stop[0]);
        }
        close(report[1]);
        close(stop[0]);
        if (pid < 0) {
            close(report[0]);
            close(stop[1]);
            return;
        }
        pid_ = pid;
        report_ = report[0];
        stop_ = stop[1];
        // The child says "L" once it listens.
        char c = 0;
        ready_ = read(report_, &c, 1) == 1 && c == 'L';
    }
    ~PlantedListener() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0)
            close(report_);
        if (stop_ >= 0)
            close(stop_);
    }
    PlantedListener(const PlantedListener&) = delete;
    PlantedListener& operator=(const PlantedListener&) = delete;

    bool Ready() const { return ready_; }

    struct Seen {
        long connections = -1;
        long bytes = -1;
    };
    // Ends the listener and says what it got.
    Seen Stop() {
        Seen seen;
        if (pid_ <= 0)
            return seen;
        WriteAll(stop_, "S", 1);
        long counts[2];
        size_t got = 0;
        while (got < sizeof(counts)) {
            const ssize_t n = read(report_, reinterpret_cast<char*>(counts) + got, sizeof(counts) - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (got == sizeof(counts)) {
            seen.connections = counts[0];
            seen.bytes = counts[1];
        }
        return seen;
    }

private:
    [[noreturn]] static void Serve(const std::string& path, int report, int stop) {
        sockaddr_un address;
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        if (listener < 0 || !FillAddress(path, address) ||
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            !BecomeOtherUser() || listen(listener, 8) != 0)
            _exit(1);
        WriteAll(report, "L", 1);
        long counts[2] = {0, 0};
        pollfd fds[18];
        int open = 0;
        int connections[16];
        for (;;) {
            fds[0] = {stop, POLLIN, 0};
            fds[1] = {listener, POLLIN, 0};
            for (int i = 0; i < open; ++i)
                fds[2 + i] = {connections[i], POLLIN, 0};
            if (poll(fds, static_cast<nfds_t>(2 + open), -1) < 0 && errno != EINTR)
                break;
            if (fds[0].revents)
                break;
            for (int i = open - 1; i >= 0; --i) {
                if (!fds[2 + i].revents)
                    continue;
                char buffer[4096];
                const ssize_t n = read(connections[i], buffer, sizeof(buffer));
                if (n > 0) {
                    counts[1] += n;
                } else {
                    close(connections[i]);
                    connections[i] = connections[--open];
                }
            }
            if ((fds[1].revents & POLLIN) && open < 16) {
                const int accepted = accept(listener, nullptr, nullptr);
                if (accepted >= 0) {
                    connections[open++] = accepted;
                    ++counts[0];
                }
            }
        }
        unlink(path.c_str());
        WriteAll(report, counts, sizeof(counts));
        _exit(0);
    }

    pid_t pid_ = -1;
    int report_ = -1;
    int stop_ = -1;
    bool ready_ = false;
};

// A client that connects to a path as kOtherUid, writes its bytes and reads
// until the other end closes. Done() and Answer() do not block, so the test
// can serve its own event loop (the primary under test) meanwhile.
class Client {
public:
    Client(const std::string& path, const std::string& bytes) {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return;
        const pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            Run(path, bytes, report[1]);
        }
        // Read without waiting for an end of file that a forked sibling
        // holding the write end would keep away.
        fcntl(report[0], F_SETFL, O_NONBLOCK);
        close(report[1]);
        if (pid < 0) {
            close(report[0]);
            return;
        }
        pid_ = pid;
        report_ = report[0];
    }
    ~Client() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0)
            close(report_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // True once the child has ended.
    bool Done() {
        if (pid_ <= 0)
            return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        pid_ = -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        char buffer[4096];
        ssize_t n;
        while ((n = read(report_, buffer, sizeof(buffer))) > 0)
            answer_.append(buffer, static_cast<size_t>(n));
        return true;
    }
    // 0 when it connected, wrote and saw the end of the connection.
    int ExitCode() const { return exitCode_; }
    // What came back before the other end closed.
    const std::string& Answer() const { return answer_; }

private:
    [[noreturn]] static void Run(const std::string& path, const std::string& bytes, int report) {
        sockaddr_un address;
        if (!BecomeOtherUser() || !FillAddress(path, address))
            _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            _exit(3);
        // A refused connection may be closed before everything is written.
        signal(SIGPIPE, SIG_IGN);
        WriteAll(fd, bytes.data(), bytes.size());
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n > 0)
                WriteAll(report, buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int report_ = -1;
    int exitCode_ = -1;
    std::string answer_;
};

}  // namespace otheruser
