/*
 * Finds loopback ports for tests and runs tinyproxy or squid as child processes on them. A factory
 * of ProxyServer hands StartListening a callback that writes the configuration for a given port
 * and spawns the server. StartListening then polls /proc until that very process owns the
 * listening socket, and moves to another port when it does not. The pid travels by reference
 * through StartListening and StopProcess, which set it to -1 once the child is reaped, so a reaped
 * pid is not signalled later.
 */
#include "Ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

// The inode of the socket listening on 127.0.0.1:port, 0 when none.
unsigned long ListeningInode(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    char wanted[32];
    std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (local == wanted && state == "0A")
            return inode;
    }
    return 0;
}

// With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has ended. A true
// result has also reaped the child, so the caller must drop the pid: the kernel may give the
// number to another process.
bool Exited(int pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Binds a new socket to a free loopback port; -1 on failure.
int BindLoopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    // The port stays 0 from the zeroed structure, which makes the kernel pick a free one;
    // getsockname then reads back which. `port` is written on success alone, so a caller's initial
    // 0 survives a failure.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A port that was free a moment ago, for a server that must be told its
// port (StartListening tries again when another process took it first).
int FreePort() {
    int port = 0;
    const int fd = BindLoopback(port);
    // The port is given up here so that the server can bind it, which opens the gap in which
    // another process may take it.
    if (fd >= 0)
        close(fd);
    return port;
}

}  // namespace

// Bound without a listen call, the socket makes the kernel refuse connections while keeping the
// port occupied. If binding fails, fd_ is -1 and Port() stays 0.
RefusingPort::RefusingPort() { fd_ = BindLoopback(port_); }

RefusingPort::~RefusingPort() {
    if (fd_ >= 0)
        close(fd_);
}

bool WaitForPort(int port, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each try uses a new socket, since one whose connect failed cannot be relied on for
        // another. The connection is closed at once, so the server sees a client that sends
        // nothing.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Joins two views of /proc: the port's line in the TCP table gives a socket inode, and a
// descriptor of the process that links to "socket:[inode]" proves ownership. For inode 12345 the
// link sought is "socket:[12345]".
bool ListensOn(int pid, int port) {
    const unsigned long inode = ListeningInode(port);
    if (inode == 0 || pid <= 0)
        return false;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    const std::string socketName = "socket:[" + std::to_string(inode) + "]";
    DIR* dir = opendir(fdDir.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        char target[64] = {};
        const std::string link = fdDir + "/" + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        // readlink adds no terminating zero, so the length it returns bounds the comparison.
        // Entries that are no links, such as "." and "..", give -1 and are passed over.
        if (n > 0 && socketName == std::string(target, static_cast<size_t>(n))) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Makes up to five attempts, each with its own port and its own full timeoutMs, so the longest
// wait is several times that limit. On failure it returns 0 with `pid` at or below 0.
int StartListening(const std::function<int(int port)>& start, int& pid, int timeoutMs) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = FreePort();
        pid = start(port);
        // A server that could not be spawned at all would not fare better on another port, so this
        // ends the attempts.
        if (pid <= 0)
            return 0;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ListensOn(pid, port))
                return port;
            if (Exited(pid)) {
                pid = -1;  // reaped: its bind failed, most likely
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Does nothing when the child was already reaped above, as pid is then -1; otherwise it
        // ends a server that ran without listening in time.
        StopProcess(pid);
    }
    return 0;
}

void StopProcess(int& pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // 100 rounds of 20 ms make the two seconds of grace. Polling lets a server that obeys SIGTERM
    // return early, and after SIGKILL the blocking waitpid collects the child.
    for (int i = 0; i < 100; ++i) {
        if (Exited(pid)) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

std::unique_ptr<ProxyServer> ProxyServer::Tinyproxy(const std::string& basicAuth,
                                                    const std::string& extraConfig) {
    // The constructor is private, which std::make_unique cannot reach.
    auto p = std::unique_ptr<ProxyServer>(new ProxyServer());
    const std::string conf = p->dir_ / "tinyproxy.conf";
    p->port_ = StartListening(
        [&](int port) {
            // Written anew on each attempt, because the port is part of the configuration.
            WriteFile(conf, "Port " + std::to_string(port) +
                                "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nLogLevel Info\n" +
                                (basicAuth.empty() ? "" : "BasicAuth " + basicAuth + "\n") +
                                extraConfig);
            // -d keeps tinyproxy in the foreground. If it went to the background, the spawned pid
            // would end and ListensOn would look at the wrong process.
            return SpawnWithFiles({"/usr/bin/tinyproxy", "-d", "-c", conf}, {},
                                  p->dir_ / "proxy.out", "");
        },
        p->pid_);
    // Returned even when no server came up; port_ is then 0 and Up() tells the caller.
    return p;
}

std::unique_ptr<ProxyServer> ProxyServer::Squid(const std::string& auth,
                                                const std::string& hosts) {
    auto p = std::unique_ptr<ProxyServer>(new ProxyServer());
    const std::string d = p->dir_.path();
    std::string authLines;
    if (!hosts.empty()) {
        WriteFile(d + "/hosts", hosts);
        authLines = "hosts_file " + d + "/hosts\n";
    }
    if (auth == "basic") {
        const ChildResult r = RunChild({"/usr/bin/openssl", "passwd", "-apr1", "s3cret pass"});
        WriteFile(d + "/passwd", "alice:" + r.out);
        // Appended, not assigned, so that a hosts_file line set above is kept.
        authLines += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d +
                     "/passwd\nauth_param basic children 1 startup=1\n";
    } else {
        authLines +=
            "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
            "auth_param ntlm children 1 startup=1\n";
    }
    // squid drops to the proxy user: its folder and files must be that user's.
    passwd* pw = getpwnam("proxy");
    p->port_ = StartListening(
        [&](int port) {
            // squid applies the first http_access rule that matches: a CONNECT to port 443 is
            // denied outright, while one to 8443 passes on to the rule that demands
            // authentication.
            WriteFile(d + "/squid.conf",
                      "http_port 127.0.0.1:" + std::to_string(port) +
                          "\npid_filename none\ncache deny all\naccess_log none\n"
                          "cache_store_log none\ncache_log " +
                          d + "/cache.log\ncoredump_dir " + d +
                          "\nnetdb_filename none\npinger_enable off\n"
                          "shutdown_lifetime 0 seconds\ncache_effective_user proxy\n" +
                          authLines +
                          "acl SSL_ports port 1025-65535\nacl CONNECT method CONNECT\n"
                          "acl authed proxy_auth REQUIRED\n"
                          "http_access deny CONNECT !SSL_ports\nhttp_access allow authed\n"
                          "http_access deny all\n");
            if (pw) {
                if (chown(d.c_str(), pw->pw_uid, pw->pw_gid) == 0)
                    chmod(d.c_str(), 0700);
                // passwd exists only for Basic and hosts only when given; a
                // failed chown of either is harmless.
                for (const char* f : {"/squid.conf", "/passwd", "/hosts"})
                    (void)!chown((d + f).c_str(), pw->pw_uid, pw->pw_gid);
            }
            // -N keeps squid in one foreground process, so the pid spawned is the one that
            // listens.
            return SpawnWithFiles({"/usr/sbin/squid", "-N", "-f", d + "/squid.conf"}, {},
                                  d + "/squid.out", "");
        },
        p->pid_);
    return p;
}

// The body runs before the members are destroyed, so the server has ended before dir_, which holds
// its configuration, goes.
ProxyServer::~ProxyServer() {
    StopProcess(pid_);
}

}  // namespace testsupport
