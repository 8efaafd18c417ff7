// The session's frame writer over SslClient against tests/peers/tls_echo in
// sink mode on loopback: SendData throughput (MB/s of frame bytes) and the
// latency of one SendData call (p50/p99), for 65,535-byte and 16-byte
// payloads, compared in the same run with a plain blocking OpenSSL client
// writing the same frame bytes (65,539 and 20 bytes per SSL_write) to the same
// sink. Targets: large frames at least 0.9 of plain TLS, 16-byte frames at
// least 0.5 of plain 20-byte writes.
//
//   session_wire_bench [path/to/tls_echo] [megabytes]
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cloud/ConnectionInfo.h"
#include "common/UserSettings.h"
#include "core/Globals.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "session/SessionWire.h"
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
    int Send(const char* p, int n) { return SSL_write(ssl, p, n) == n ? 0 : -1; }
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

struct Figures {
    double bytesPerSecond = -1;
    double p50us = 0, p99us = 0;
};

// send(payload, len) returns 0 on success.
template <typename SendFn>
Figures Run(SendFn send, int payload, int frameBytes, size_t total) {
    std::vector<char> buf(static_cast<size_t>(payload), 'x');
    std::vector<double> lat;
    lat.reserve(total / static_cast<size_t>(frameBytes) + 1);
    const auto start = std::chrono::steady_clock::now();
    size_t moved = 0;
    while (moved < total) {
        const auto t0 = std::chrono::steady_clock::now();
        if (send(buf.data(), payload) != 0)
            return {};
        lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                                t0)
                          .count());
        moved += static_cast<size_t>(frameBytes);
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(lat.begin(), lat.end());
    Figures f;
    f.bytesPerSecond = moved / s;
    f.p50us = lat[lat.size() / 2];
    f.p99us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    return f;
}

// Gives the bench access to the maker that tests use.
class BenchSession : public Session {
public:
    static std::shared_ptr<BenchSession> Make() { return Adopt(new BenchSession()); }

private:
    BenchSession() : Session(ConnectionInfo(), nullptr) {}
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string self = argv[0];
    std::string exe =
        argc > 1 ? argv[1] : self.substr(0, self.rfind('/') + 1) + "../tests/bin/tls_echo";
    size_t mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
    char tmpl[] = "/tmp/session-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    SetAppDir(dir);
    int pid = Spawn({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                     "1", "-subj", "/CN=bench", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                     dir + "/key.pem", "-out", dir + "/cert.pem"},
                    &pid);
    int status = 0;
    waitpid(pid, &status, 0);
    setenv("SSL_CERT_FILE", (dir + "/cert.pem").c_str(), 1);

    std::printf("%-8s %12s %10s %10s %12s %10s %10s %7s\n", "payload", "SendData MB/s", "p50 us",
                "p99 us", "plain MB/s", "p50 us", "p99 us", "ratio");
    bool allMet = true;
    for (int payload : {65535, 16}) {
        const int frameBytes = payload + 4;
        const size_t total = (payload == 16 ? mb / 16 : mb) << 20;
        Figures ours, plain;
        {
            Echo e(exe, dir, "sink");
            auto client = std::make_shared<SslClient>();
            try {
                client->Connect("127.0.0.1", static_cast<uint16_t>(e.port));
            } catch (const std::string& t) {
                std::fprintf(stderr, "connect failed: %s\n", t.c_str());
                return 1;
            }
            auto session = BenchSession::Make();
            session->SetRelayClientForTest(client);
            ours = Run([&](const char* p, int n) { return session->SendData(6, p, n); }, payload,
                       frameBytes, total);
            client->Stop();
            session.reset();
            SessionReaper::Shutdown();
        }
        {
            Echo e(exe, dir, "sink");
            PlainClient c(e.port);
            if (!c.ok)
                return 1;
            // The same bytes as the session writes: header and payload in one write.
            std::vector<char> frame(static_cast<size_t>(frameBytes), 'x');
            sessionwire::PutU32(reinterpret_cast<uint8_t*>(frame.data()),
                                sessionwire::MakeHeader(39, static_cast<uint32_t>(payload)));
            plain = Run([&](const char*, int) { return c.Send(frame.data(), frameBytes); },
                        payload, frameBytes, total);
        }
        const double ratio = ours.bytesPerSecond / plain.bytesPerSecond;
        const double target = payload == 16 ? 0.5 : 0.9;
        allMet = allMet && ratio >= target;
        std::printf("%-8d %12.1f %10.1f %10.1f %12.1f %10.1f %10.1f %7.2f (target %.1f)\n",
                    payload, ours.bytesPerSecond / 1e6, ours.p50us, ours.p99us,
                    plain.bytesPerSecond / 1e6, plain.p50us, plain.p99us, ratio, target);
    }
    std::printf("targets: %s\n", allMet ? "met" : "NOT met");
    return 0;
}
