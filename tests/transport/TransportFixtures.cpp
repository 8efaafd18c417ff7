/*
 * Supplies the transport tests with their peers: a cached folder of generated certificates, child
 * processes with captured output, a TLS echo server and a socket that plays back scripted replies.
 * CertDir builds the folder on first use, and Cert gives the paths into it that TlsEcho hands to
 * its child. Process and ScriptedSocket each run a thread that collects what comes in under a
 * mutex, and callers get copies of it. Both destructors make that thread end and join it before
 * they close the descriptors it works on.
 */
#include "TransportFixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "TestSupport.h"

// POSIX leaves this declaration to the program. Process copies the list for its child.
extern char** environ;

namespace transporttest {
namespace {

// Throws with openssl's own error text on a nonzero exit code, so MakeCerts stops before it writes
// its final mark. The list needs at least the subcommand, since the message uses args[0].
void Openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ChildResult r = testsupport::RunChild(argv);
    if (r.exitCode != 0)
        throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

// Fills the folder with keys and certificates for the trust cases. The order matters: a CA has to
// exist before it can sign, and the "done" file comes last, so that a run broken off midway does
// not pass for a full set.
void MakeCerts(const std::string& d) {
    auto p = [&](const std::string& n) { return d + "/" + n; };
    const std::string days = "3650";
    testsupport::WriteFile(
        p("ca.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    testsupport::WriteFile(p("ip1.ext"),
                           "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    testsupport::WriteFile(p("ip2.ext"),
                           "subjectAltName=IP:127.0.0.2\nbasicConstraints=CA:FALSE\n");
    // Root CA and an intermediate.
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out",
             p("ca.pem"), "-days", days, "-subj", "/CN=Teamline Test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", p("inter.key"), "-out",
             p("inter.csr"), "-subj", "/CN=Teamline Test Intermediate"});
    // The extensions are added at signing from ca.ext. Without CA:TRUE a verifier would not accept
    // this certificate as the issuer of relay_inter.pem.
    Openssl({"x509", "-req", "-in", p("inter.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", p("inter.pem"), "-days", days, "-extfile", p("ca.ext")});
    // One key for every relay certificate.
    Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", p("leaf.key"), "-out",
             p("leaf.csr"), "-subj", "/CN=relay.test"});
    Openssl({"x509", "-req", "-in", p("leaf.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", p("relay_ca.pem"), "-days", days, "-extfile",
             p("ip1.ext")});
    Openssl({"x509", "-req", "-in", p("leaf.csr"), "-CA", p("inter.pem"), "-CAkey", p("inter.key"),
             "-CAcreateserial", "-out", p("relay_inter.pem"), "-days", days, "-extfile",
             p("ip1.ext")});
    // The leaf comes first and its issuer second, the order in which a TLS server sends its chain.
    testsupport::WriteFile(p("relay_inter_chain.pem"), testsupport::ReadFile(p("relay_inter.pem")) +
                                                           testsupport::ReadFile(p("inter.pem")));
    Openssl({"x509", "-req", "-in", p("leaf.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", p("relay_wrongip.pem"), "-days", days, "-extfile",
             p("ip2.ext")});
    // Signed with its own key and not by a CA, so issuer and subject are the same.
    Openssl({"x509", "-req", "-in", p("leaf.csr"), "-key", p("leaf.key"), "-out",
             p("relay_self.pem"), "-days", days, "-extfile", p("ip1.ext")});
    // A CA nobody trusts.
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("other.key"), "-out",
             p("other.pem"), "-days", days, "-subj", "/CN=Unknown CA", "-addext",
             "basicConstraints=critical,CA:TRUE"});
    Openssl({"x509", "-req", "-in", p("leaf.csr"), "-CA", p("other.pem"), "-CAkey", p("other.key"),
             "-CAcreateserial", "-out", p("relay_unknown.pem"), "-days", days, "-extfile",
             p("ip1.ext")});
    // Expired: openssl ca can set dates in the past.
    testsupport::WriteFile(p("index.txt"), "");
    testsupport::WriteFile(p("serial"), "1000\n");
    testsupport::WriteFile(p("ca.cnf"),
                           "[ca]\ndefault_ca=sect\n[sect]\ndatabase=" + p("index.txt") +
                               "\nnew_certs_dir=" + d + "\nserial=" + p("serial") +
                               "\ndefault_md=sha256\npolicy=pol\nunique_subject=no\n[pol]\n"
                               "commonName=supplied\n");
    // Valid from 1 January to 1 February 2020 only, with a trusted issuer and the right address,
    // so the date is the one reason to refuse it. The -batch option suppresses the questions that
    // would wait for input.
    Openssl({"ca", "-batch", "-notext", "-config", p("ca.cnf"), "-cert", p("ca.pem"), "-keyfile",
             p("ca.key"), "-in", p("leaf.csr"), "-out", p("relay_expired.pem"), "-startdate",
             "20200101000000Z", "-enddate", "20200201000000Z", "-extfile", p("ip1.ext")});
    // Two streamer certificates (self-signed, as streamers have).
    Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", p("streamer.key"), "-out",
             p("streamer.csr"), "-subj", "/CN=streamer"});
    Openssl({"x509", "-req", "-in", p("streamer.csr"), "-key", p("streamer.key"), "-out",
             p("streamer1.pem"), "-days", days});
    // Shares key and subject with streamer1.pem but has another validity period, so the two differ
    // as certificates.
    Openssl({"x509", "-req", "-in", p("streamer.csr"), "-key", p("streamer.key"), "-out",
             p("streamer2.pem"), "-days", "3000"});
    // Marks the set as complete. CertDir takes the age of the whole set from the time of this
    // file.
    testsupport::WriteFile(p("done"), "1");
}

}  // namespace

// The static is initialised once per process, even when several threads call at the same time.
// Later calls return the same path without looking at the folder again.
const std::string& CertDir() {
    static std::string dir = [] {
        const std::string d = std::string(TEAMLINE_BIN_DIR) + "/../tests/transport-certs";
        mkdir((std::string(TEAMLINE_BIN_DIR) + "/../tests").c_str(), 0700);
        mkdir(d.c_str(), 0700);
        // Several test programs may share the folder. The exclusive lock makes the second one wait
        // until the first has finished, after which it finds a fresh mark and reuses the set.
        int lock = open((d + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        flock(lock, LOCK_EX);
        struct stat st {};
        // Made anew once a day, so long-lived build folders never see them expire.
        bool fresh = stat((d + "/done").c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 86400;
        if (!fresh) {
            // The mark goes first, so a rebuild that stops midway leaves a folder that no later
            // run takes for finished.
            unlink((d + "/done").c_str());
            MakeCerts(d);
        }
        flock(lock, LOCK_UN);
        close(lock);
        return d;
    }();
    return dir;
}

std::string Cert(const std::string& name) {
    return CertDir() + "/" + name;
}

// OpenSSL looks at SSL_CERT_FILE when default trust locations are loaded, so this has to run
// before a client loads them.
void TrustTestCa() {
    setenv("SSL_CERT_FILE", Cert("ca.pem").c_str(), 1);
}

// Starts argv[0] with one pipe for its input and another for both output streams. It must be a
// path, as posix_spawn does not search PATH. After a failed spawn pid_ is not set, but the reader
// still starts, sees the end of the pipe and lets WaitLine return early.
Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int fds[2];
    int in[2];
    // Close-on-exec keeps these ends out of other children, where an open write end would stop the
    // output from ever ending. The copies made by dup2 for 0, 1 and 2 do not carry the flag and
    // stay open.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Owns the strings that envp points to. It must be complete before the pointers are taken,
    // since growing the vector may move them.
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        envStore.emplace_back(*e);
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. As long as the write end stayed open here, read would
    // never report the end of the output.
    close(fds[1]);
    close(in[0]);
    inFd_ = in[1];
    outFd_ = fds[0];
    // Comes last, because the thread reads outFd_ from its first step on.
    reader_ = std::thread([this] { ReadLoop(); });
}

// Stopping the child closes its side of the pipe, which ends ReadLoop and lets the join return.
// The descriptors are closed after that, so the thread never reads from a closed or reused one.
Process::~Process() {
    Stop();
    if (reader_.joinable())
        reader_.join();
    if (outFd_ >= 0)
        close(outFd_);
    if (inFd_ >= 0)
        close(inFd_);
}

// Collects output until the pipe ends or fails, then sets ended_ to tell WaitLine that no more
// will come. The lock is taken only after read has returned, so a silent child does not block the
// other methods.
void Process::ReadLoop() {
    char buf[4096];
    for (;;) {
        ssize_t n = read(outFd_, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
            ended_ = true;
            return;
        }
        output_.append(buf, static_cast<size_t>(n));
    }
}

// Looks through the collected output every 5 ms and returns the line around the first match. The
// result is empty when the output has ended without a match or the time is up. Each search starts
// from the beginning, so a line printed before the call is found too.
std::string Process::WaitLine(const std::string& needle, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            size_t at = output_.find(needle);
            if (at != std::string::npos) {
                // For the output "a\nPORT 5\n" and the needle "PORT ", at is 2, the line break
                // before it is at 1 and the next one at 8. That makes start 2 and the length 6,
                // which is "PORT 5".
                size_t start = output_.rfind('\n', at);
                start = start == std::string::npos ? 0 : start + 1;
                size_t end = output_.find('\n', at);
                return output_.substr(start,
                                      end == std::string::npos ? std::string::npos : end - start);
            }
            // Tested after the search, so a line that came just before the end is still returned.
            if (ended_)
                return std::string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::string();
}

std::string Process::Output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

// Sends SIGTERM, waits up to about two seconds in 200 steps of 10 ms, then kills the child. In
// both cases waitpid collects it, so no zombie remains. With pid_ at -1 a second call does
// nothing, which matters because the destructor calls this again and the old number may belong to
// another process.
void Process::Stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Starts the helper and waits until it names its port. A chain takes precedence over cert, and
// with neither the certificate issued directly by the CA is used. The key is the same in all
// cases, since the relay certificates share one.
TlsEcho::TlsEcho(const std::vector<std::string>& extraArgs, const std::string& cert,
                 const std::string& chain) {
    std::vector<std::string> argv = {std::string(TEAMLINE_BIN_DIR) + "/../tests/bin/tls_echo",
                                     "--key", Cert("leaf.key")};
    if (!chain.empty()) {
        argv.insert(argv.end(), {"--chain", chain});
    } else {
        argv.insert(argv.end(), {"--cert", cert.empty() ? Cert("relay_ca.pem") : cert});
    }
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    process = std::make_unique<Process>(argv);
    std::string line = process->WaitLine("PORT ");
    // The number starts right behind the five characters of the label, so "PORT 40123" gives
    // 40123.
    if (!line.empty())
        port = std::atoi(line.c_str() + line.find("PORT ") + 5);
}

// The socket already listens when the thread starts, so the port is known and clients can connect
// once the constructor returns. Each reply answers one request, in order. A forwardPort above 0
// turns the connection into a tunnel afterwards.
ScriptedSocket::ScriptedSocket(std::vector<std::string> replies, int forwardPort)
    : replies_(std::move(replies)), forwardPort_(forwardPort) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listenFd_, 4);
    socklen_t len = sizeof(a);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
}

// The flag ends the loops in Run at their next 20 ms step, and the shutdown wakes an accept that
// is still waiting. The listening socket is closed only after the join.
ScriptedSocket::~ScriptedSocket() {
    stop_.store(true);
    shutdown(listenFd_, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    close(listenFd_);
}

// A request is recorded before its reply is sent, so a client that has received the reply will
// find its request here.
std::vector<std::string> ScriptedSocket::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Serves a single connection and then ends, so a second client gets no answer. After the scripted
// replies it either relays to forwardPort_ or waits for the client to close.
void ScriptedSocket::Run() {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // Waits in steps of 20 ms so that stop_ is noticed. False means stop or a failed poll. A
    // closed connection counts as readable, and the recv that follows reports it.
    auto readable = [&](int f) {
        pollfd p{f, POLLIN, 0};
        while (!stop_.load()) {
            int r = poll(&p, 1, 20);
            if (r != 0)
                return r > 0;
        }
        return false;
    };
    for (const std::string& reply : replies_) {
        std::string request;
        // Reads single bytes to stop exactly behind the blank line. Whatever follows, such as the
        // start of a TLS handshake, stays in the socket for the relay below. If the client closes
        // early, the part read so far is recorded, even when it is empty.
        while (request.size() < 4 || request.compare(request.size() - 4, 4, "\r\n\r\n") != 0) {
            char c;
            if (!readable(fd) || recv(fd, &c, 1, 0) != 1)
                break;
            request.push_back(c);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        // An empty reply records the request and sends nothing. MSG_NOSIGNAL turns a write to a
        // closed connection into an error, where SIGPIPE would end the whole test program.
        if (!reply.empty())
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    if (forwardPort_ > 0) {
        int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(forwardPort_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            char buf[16384];
            pollfd p[2] = {{fd, POLLIN, 0}, {out, POLLIN, 0}};
            while (!stop_.load()) {
                int r = poll(p, 2, 20);
                if (r < 0)
                    break;
                if (r == 0)
                    continue;
                bool done = false;
                // p[1 - i] is the side opposite to p[i], so the same code serves both directions.
                // Hang-ups and errors go to recv as well, which reports them as 0 or less. The end
                // of one side ends the tunnel for both.
                for (int i = 0; i < 2; ++i) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    ssize_t n = recv(p[i].fd, buf, sizeof(buf), 0);
                    if (n <= 0 || send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                        done = true;
                }
                if (done)
                    break;
            }
        }
        close(out);
    } else {
        // Lets the client read everything before it sees the close.
        shutdown(fd, SHUT_WR);
        // Reads off what the client still sends until it closes. Closing with unread data would
        // send a reset, which can cost the client replies it has not read yet.
        char c;
        while (readable(fd) && recv(fd, &c, 1, 0) > 0) {
        }
    }
    close(fd);
}

}  // namespace transporttest
