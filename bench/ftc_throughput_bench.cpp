// Throughput of the FTC pool: 100 MiB carried as 5 MiB data-block requests
// over two direct TLS connections to tests/peers/ftc_peer (which discards
// them and answers a short JSON reply), against a plain OpenSSL copy of the
// same bytes over one loopback connection with the same certificate and key
// (16 KiB records, the receiver writing to tmpfs), and the same copy in
// 2000-byte records beside it. Runs alternate; each row is the median of 5.
// Target: the pool reaches at least 0.8 of the 16 KiB plain copy.
//
//   taskset -c 2,3 ftc_throughput_bench [path/to/ftc_peer] [megabytes]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchPeers.h"
#include "BenchSupport.h"
#include "common/AppDir.h"
#include "ftc/FTCSessionMgr.h"
#include "ftc/IFTCConnection.h"
#include "ftc/IFTCSessionDataListener.h"
#include "session/IFTCSessionInfoProvider.h"
#include "transport/SslClient.h"

namespace {

constexpr size_t kBlock = 5u << 20;

class Stream : public IFTCConnection {
public:
    int Connect(const ConnParam& p) override {
        try {
            client_.Connect(p.relayHost.c_str(), static_cast<uint16_t>(p.relayPort));
        } catch (const std::string& e) {
            std::fprintf(stderr, "connect: %s\n", e.c_str());
            return -1;
        }
        return 0;
    }
    int Send(const void* d, int n, bool) override { return client_.Send(d, n); }
    int Recv(void* d, int n, bool) override { return client_.Recv(d, n); }
    void Stop() override { client_.Abort(); }

private:
    SslClient client_;
};

struct Provider : IFTCSessionInfoProvider {
    int port = 0;
    int RequestSessionInfo(const int& kind, const char* data, const int&) override {
        if (kind == 0) {
            auto* p = reinterpret_cast<ConnParam*>(const_cast<char*>(data));
            p->relayHost = "127.0.0.1";
            p->relayPort = port;
        }
        return 0;
    }
    void OnFTCSessionEvent(const uint32_t&) override {}
};

struct Counter : IFTCSessionDataListener {
    std::mutex m;
    std::condition_variable cv;
    int replies = 0, failed = 0;
    bool OnFTCDataReceived(int, const char*, int, const char*) override {
        {
            std::lock_guard<std::mutex> l(m);
            ++replies;
        }
        cv.notify_all();
        return true;
    }
    void OnFTCDataSentFailed(int, const char*, int, const char*) override {
        {
            std::lock_guard<std::mutex> l(m);
            ++failed;
        }
        cv.notify_all();
    }
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return replies >= n || failed; }) &&
               !failed;
    }
};

// One pool carrying `blocks` requests of 5 MiB; bytes per second, or -1.
double WireRun(int port, size_t blocks) {
    Provider provider;
    provider.port = port;
    Counter counter;
    FTCSessionMgr pool("bench-session", "bench-key");
    pool.SetSessionInfoProvider(&provider);
    pool.SetDataListener(&counter);
    pool.SetConnectionFactory([](const ConnParam&) { return std::make_shared<Stream>(); });
    pool.Start();
    const std::string json = "{\"request\":\"uploadBlock\",\"fileID\":\"1\",\"blockID\":\"0\"}";
    const std::vector<char> block(kBlock, 'b');
    // Warm-up: both connections up before the clock starts.
    while (!pool.SendRequest(json.size(), json.c_str(), 0, nullptr, nullptr))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (!pool.SendRequest(json.size(), json.c_str(), 0, nullptr, nullptr))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!counter.WaitFor(2))
        return -1;
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    while (sent < blocks) {
        if (pool.SendRequest(json.size(), json.c_str(), block.size(), block.data(), nullptr)) {
            ++sent;
            continue;
        }
        std::unique_lock<std::mutex> l(counter.m);
        counter.cv.wait_for(l, std::chrono::milliseconds(1));
        if (counter.failed)
            return -1;
    }
    if (!counter.WaitFor(static_cast<int>(2 + blocks)))
        return -1;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pool.StopManager();
    pool.Destroy();
    return blocks * kBlock / s;
}

// A plain OpenSSL copy over one loopback connection; the receiver writes
// what it reads to a file on tmpfs.
double PlainRun(const std::string& cert, const std::string& key, size_t total, int record) {
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(sctx, cert.c_str());
    SSL_CTX_use_PrivateKey_file(sctx, key.c_str(), SSL_FILETYPE_PEM);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 1);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<bool> ok{true};
    std::thread server([&] {
        int fd = accept(lfd, nullptr, nullptr);
        SSL* ssl = SSL_new(sctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1)
            ok = false;
        char path[] = "/dev/shm/ftc-bench-XXXXXX";
        int out = mkstemp(path);
        unlink(path);
        std::vector<char> buf(1 << 16);
        size_t got = 0;
        while (ok && got < total) {
            int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            if (r <= 0 || write(out, buf.data(), static_cast<size_t>(r)) != r) {
                ok = false;
                break;
            }
            got += static_cast<size_t>(r);
        }
        close(out);
        SSL_free(ssl);
        close(fd);
    });
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(cctx, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(cctx, cert.c_str(), nullptr);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    SSL* ssl = SSL_new(cctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1)
        ok = false;
    std::vector<char> buf(static_cast<size_t>(record), 'p');
    const auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; ok && sent < total; sent += static_cast<size_t>(record))
        if (SSL_write(ssl, buf.data(), record) != record)
            ok = false;
    server.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SSL_free(ssl);
    close(fd);
    close(lfd);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
    return ok ? total / s : -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const std::string self = argv[0];
    const std::string peer =
        argc > 1 ? argv[1] : self.substr(0, self.rfind('/') + 1) + "../tests/bin/ftc_peer";
    const size_t mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
    const size_t blocks = std::max<size_t>(1, mb / 5);
    QCoreApplication app(argc, argv);
    const std::string dir = bench::TempDir("ftc-bench");
    if (dir.empty())
        return 1;
    SetAppDir(dir);
    if (!bench::MakeLoopbackCert(dir)) {
        std::fprintf(stderr, "cannot make a test certificate\n");
        return 1;
    }
    int out = -1;
    const pid_t pid = bench::Spawn({peer, "--cert", dir + "/cert.pem", "--key", dir + "/key.pem"}, &out);
    int port = 0;
    if (pid <= 0 || std::sscanf(bench::ReadLine(out).c_str(), "PORT %d", &port) != 1) {
        std::fprintf(stderr, "cannot start %s\n", peer.c_str());
        return 1;
    }
    const size_t total = blocks * kBlock;
    std::vector<double> wire, plain16k, plain2k;
    for (int run = 0; run < 5; ++run) {
        wire.push_back(WireRun(port, blocks));
        plain16k.push_back(PlainRun(dir + "/cert.pem", dir + "/key.pem", total, 16384));
        plain2k.push_back(PlainRun(dir + "/cert.pem", dir + "/key.pem", total, 2000));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    const double w = Median(wire), p = Median(plain16k), p2 = Median(plain2k);
    std::printf("%-34s %10s %7s\n", "row", "MB/s", "ratio");
    std::printf("%-34s %10.1f %7.2f\n", "wire: pool, 5 MiB blocks, 2 conns", w / 1e6, w / p);
    std::printf("%-34s %10.1f %7.2f\n", "plain copy, 16 KiB records", p / 1e6, 1.0);
    std::printf("%-34s %10.1f %7.2f\n", "plain copy, 2000-byte records", p2 / 1e6, p2 / p);
    std::printf("target 0.8 of the plain 16 KiB copy: %s\n", w > 0 && w / p >= 0.8 ? "met" : "NOT met");
    return 0;
}
