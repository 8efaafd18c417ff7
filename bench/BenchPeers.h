#pragma once
// Processes and plain TLS peers that several benchmarks start: the program
// starter, a throwaway loopback certificate, tests/peers/tls_echo, and the
// plain blocking OpenSSL client that serves as the baseline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// The cipher every TLS benchmark and its baseline use.
constexpr char kTlsCipher[] = "ECDHE-RSA-AES128-GCM-SHA256";

// The program's TCP client runs its socket with a fixed 64 KiB send buffer;
// a plain baseline client gets the same, so a row compares the clients, not
// the kernel's buffer sizing.
constexpr int kProgramSendBuffer = 65536;

// Starts a program from its argument vector, never through a shell. With
// outFd its standard output comes back through a pipe; without it the
// program's output is discarded. Returns the pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& argv, int* outFd) {
    int fds[2] = {-1, -1};
    if (outFd && pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (outFd) {
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (outFd) {
        close(fds[1]);
        *outFd = fds[0];
    }
    return rc == 0 ? pid : -1;
}

// One line of a child's output, without its newline.
inline std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

// Makes dir/cert.pem and dir/key.pem, a self-signed certificate for
// 127.0.0.1, and trusts it for this process (SSL_CERT_FILE).
inline bool MakeLoopbackCert(const std::string& dir) {
    const pid_t pid = Spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                             "-days", "1", "-subj", "/CN=bench", "-addext",
                             "subjectAltName=IP:127.0.0.1", "-keyout", dir + "/key.pem", "-out",
                             dir + "/cert.pem"},
                            nullptr);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    setenv("SSL_CERT_FILE", (dir + "/cert.pem").c_str(), 1);
    return true;
}

// tests/peers/tls_echo in one of its modes ("sink", "source", "echo") with
// the certificate of MakeLoopbackCert; port is 0 when it did not start.
struct TlsEcho {
    TlsEcho(const std::string& exe, const std::string& dir, const std::string& mode) {
        pid = Spawn({exe, "--cert", dir + "/cert.pem", "--key", dir + "/key.pem", "--mode", mode,
                     "--cipher", kTlsCipher},
                    &out);
        const std::string line = out >= 0 ? ReadLine(out) : std::string();
        if (std::sscanf(line.c_str(), "PORT %d", &port) != 1)
            port = 0;
    }
    ~TlsEcho() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
    TlsEcho(const TlsEcho&) = delete;
    TlsEcho& operator=(const TlsEcho&) = delete;
    int pid = -1, out = -1, port = 0;
};

// A plain blocking OpenSSL client on 127.0.0.1: the baseline of the TLS rows.
struct PlainTlsClient {
    // sendBuffer: a fixed SO_SNDBUF (0: the system's own sizing).
    explicit PlainTlsClient(int port, int sendBuffer = 0) {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, kTlsCipher);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (sendBuffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ssl = SSL_new(ctx);
        ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
             SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
    }
    ~PlainTlsClient() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    }
    PlainTlsClient(const PlainTlsClient&) = delete;
    PlainTlsClient& operator=(const PlainTlsClient&) = delete;
    // Bytes written, or -1.
    int Send(const char* p, int n) { return SSL_write(ssl, p, n); }
    // Reads exactly n bytes: n, or -1.
    int Recv(char* p, int n) {
        int got = 0;
        while (got < n) {
            const int r = SSL_read(ssl, p + got, n - got);
            if (r <= 0)
                return -1;
            got += r;
        }
        return n;
    }
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    bool ok = false;
};

}  // namespace bench
