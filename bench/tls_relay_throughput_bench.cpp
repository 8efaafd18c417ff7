// Throughput of SslClient over loopback against tests/peers/tls_echo in sink
// (client sends) and source (client receives) mode, with 65,539- and 16-byte
// frames, compared with a plain blocking OpenSSL client using the same cipher
// (TLS 1.2, ECDHE-RSA-AES128-GCM-SHA256) in the same run. Target: SslClient
// reaches at least 0.8 of the plain client in every row.
//
//   tls_relay_throughput_bench [path/to/tls_echo] [megabytes]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/Globals.h"
#include "common/UserSettings.h"
#include "transport/SslClient.h"

extern char** environ;

namespace {

const char kCipher[] = "ECDHE-RSA-AES128-GCM-SHA256";

int Spawn(const std::vector<std::string>& argv, int* outFd) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    *outFd = fds[0];
    return rc == 0 ? pid : -1;
}

struct Echo {
    Echo(const std::string& exe, const std::string& dir, const std::string& mode) {
        pid = Spawn({exe, "--cert", dir + "/cert.pem", "--key", dir + "/key.pem", "--mode", mode,
                     "--cipher", kCipher},
                    &out);
        char line[64] = {};
        size_t n = 0;
        while (n < sizeof(line) - 1 && read(out, line + n, 1) == 1 && line[n] != '\n')
            ++n;
        port = std::sscanf(line, "PORT %d", &port) == 1 ? port : 0;
    }
    ~Echo() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        close(out);
    }
    int pid = -1, out = -1, port = 0;
};

// A plain blocking OpenSSL client: the baseline.
struct PlainClient {
    explicit PlainClient(int port) {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx, kCipher);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1;
    }
    ~PlainClient() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    }
    int Send(const char* p, int n) { return SSL_write(ssl, p, n); }
    int Recv(char* p, int n) {
        int got = 0;
        while (got < n) {
            int r = SSL_read(ssl, p + got, n - got);
            if (r <= 0)
                return -1;
            got += r;
        }
        return n;
    }
    SSL_CTX* ctx;
    SSL* ssl;
    int fd;
    bool ok;
};

template <typename Client>
double Run(Client& c, bool sending, int frame, size_t total) {
    std::vector<char> buf(static_cast<size_t>(frame), 'x');
    auto start = std::chrono::steady_clock::now();
    size_t moved = 0;
    while (moved < total) {
        int r = sending ? c.Send(buf.data(), frame) : c.Recv(buf.data(), frame);
        if (r != frame)
            return -1;
        moved += static_cast<size_t>(frame);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return moved / s;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    // Default: the test peer beside this bench in the build tree.
    std::string self = argv[0];
    std::string exe =
        argc > 1 ? argv[1] : self.substr(0, self.rfind('/') + 1) + "../tests/bin/tls_echo";
    size_t mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
    const std::string dir = bench::TempDir("tls-bench");
    if (dir.empty())
        return 1;
    SetAppDir(dir);
    int pid = Spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                     "1", "-subj", "/CN=bench", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                     dir + "/key.pem", "-out", dir + "/cert.pem"},
                    &pid);
    int status = 0;
    waitpid(pid, &status, 0);
    setenv("SSL_CERT_FILE", (dir + "/cert.pem").c_str(), 1);

    std::printf("%-8s %-7s %14s %14s %7s\n", "mode", "frame", "SslClient MB/s", "plain MB/s",
                "ratio");
    bool allMet = true;
    for (const char* mode : {"sink", "source"}) {
        for (int frame : {65539, 16}) {
            // Small frames cost far more per byte: move less with them.
            size_t total = (frame == 16 ? mb / 16 : mb) << 20;
            double ours, plain;
            {
                Echo e(exe, dir, mode);
                SslClient c;
                try {
                    c.Connect("127.0.0.1", static_cast<uint16_t>(e.port));
                } catch (const std::string& t) {
                    std::fprintf(stderr, "connect failed: %s\n", t.c_str());
                    return 1;
                }
                ours = Run(c, std::strcmp(mode, "sink") == 0, frame, total);
            }
            {
                Echo e(exe, dir, mode);
                PlainClient c(e.port);
                if (!c.ok)
                    return 1;
                plain = Run(c, std::strcmp(mode, "sink") == 0, frame, total);
            }
            double ratio = ours / plain;
            allMet = allMet && ratio >= 0.8;
            std::printf("%-8s %-7d %14.1f %14.1f %7.2f\n", mode, frame, ours / 1e6, plain / 1e6,
                        ratio);
            bench::Row(std::string("relay ") + mode + ", " + std::to_string(frame) + "-byte frames",
                       bench::Figure(ours / 1e6, "MB/s"),
                       bench::Figure(plain / 1e6, "MB/s") + " plain OpenSSL", ratio, ">= 0.8",
                       ratio >= 0.8);
        }
    }
    std::printf("target 0.8 of the plain client: %s\n", allMet ? "met" : "NOT met");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
