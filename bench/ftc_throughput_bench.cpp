// File transfers of the file window, end to end: the task manager with its
// session pool on the program's own relay stream downloads a 100 MiB file
// from tests/peers/ftc_peer and uploads it back, through
// tests/peers/relay_double.py (TLS to the client, plain TCP on to the peer).
//
// Baseline: a plain OpenSSL copy of the same file through a second instance
// of the same relay stand-in (same script, same certificate), one connection
// with the program's socket options (TCP_NODELAY, a 64 KiB send buffer, TLS
// 1.2 or later). Its far end is a plain TCP server in this process: for the
// download it reads the file from tmpfs and sends it, and the client writes
// what it reads to tmpfs; for the upload the client reads the file and the
// far end writes it to tmpfs. The baseline does no block requests, no MD5
// and no replies: those are the costs of the transfer protocol that the
// measured path pays and the target allows for. Both sides keep their files
// on tmpfs, so no disk enters either figure.
//
// Rounds alternate (download, upload, plain download, plain upload, then the
// same two transfers with the peer offering compression); each row is the
// median of the rounds with the lowest and highest ratio beside it. Rows:
//   - download and upload, compression off: at least 0.7 of the plain copy
//     in the same direction (the MD5 of every block bounds the task);
//   - first block of each (from the task's creation to the first block done,
//     with the session pool connected beforehand): under 50 ms;
// and as figures without a target: the compression-on transfers of a text
// file (against the plain copy of the same file) and the peak memory the
// process grows by during each transfer.
//
//   ftc_throughput_bench [path/to/ftc_peer] [megabytes]
// FTC_BENCH_MB and FTC_BENCH_ROUNDS shorten a try (defaults 100 and 5);
// FTC_BENCH_COMPRESSED=0 leaves out the compression-on transfers (for a
// profile of the plain path); FTC_BENCH_DEBUG=1 writes the program's debug
// lines (each block sent and received) to its log too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/basic_file_sink.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchPeers.h"
#include "BenchSupport.h"
#include "common/AppDir.h"
#include "common/Logger.h"
#include "ftc/FTCSessionMgr.h"
#include "ftc/FTCTaskManager.h"
#include "ftc/IFTCTaskProgressListener.h"
#include "ftc/IFTCSessionInfoProvider.h"
#include "transport/ConnParam.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSendBuffer = 65536;  // the program's relay socket
constexpr int kChunk = 1 << 16;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A child with its standard input on a pipe that stays open (the relay
// stand-in ends when its input ends) and its standard output on another.
struct Child {
    Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdinFd = in[1];
        stdoutFd = out[0];
    }
    ~Child() {
        if (stdinFd >= 0)
            close(stdinFd);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (stdoutFd >= 0)
            close(stdoutFd);
    }
    // The port of its "PORT <n>" line, or 0.
    int Port() {
        int port = 0;
        if (pid <= 0 || std::sscanf(bench::ReadLine(stdoutFd).c_str(), "PORT %d", &port) != 1)
            return 0;
        return port;
    }
    pid_t pid = -1;
    int stdinFd = -1, stdoutFd = -1;
};

// Peak resident memory since the last reset, and the reset itself.
long StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0)
            return std::atol(line.c_str() + n + 1);
    return -1;
}
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// ---- the measured path -------------------------------------------------------

struct Provider : IFTCSessionInfoProvider {
    int port = 0;
    int RequestSessionInfo(const int& kind, const char* data, const int&) override {
        if (kind == 0) {
            auto* p = reinterpret_cast<ConnParam*>(const_cast<char*>(data));
            p->relayHost = "127.0.0.1";
            p->relayPort = port;
            p->relayKey = "bench-relay-key";
            p->deviceId = "bench-device";
        }
        return 0;
    }
    void OnFTCSessionEvent(const uint32_t&) override {}
};

// When the first block and the whole file were reported, or the failure.
class Progress : public IFTCTaskProgressListener {
public:
    void OnFTCProgress(uint64_t, const int&, const int&) override {}
    void OnFTCStatusUpdate(const int& kind, const int& value) override {
        {
            std::lock_guard<std::mutex> l(m_);
            if (kind == kFTCStatusProgress && value == 1)
                first_ = Clock::now();
            else if (kind == kFTCStatusFinished)
                done_ = Clock::now(), finished_ = true;
            else if (kind == kFTCStatusError || kind == kFTCStatusAborted)
                failed_ = true, error_ = value;
        }
        cv_.notify_all();
    }
    bool Wait(Clock::time_point& first, Clock::time_point& done) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, std::chrono::minutes(5), [&] { return finished_ || failed_; });
        first = first_;
        done = done_;
        return finished_ && !failed_;
    }
    int error() {
        std::lock_guard<std::mutex> l(m_);
        return error_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    Clock::time_point first_{}, done_{};
    bool finished_ = false, failed_ = false;
    int error_ = 0;
};

struct Transfer {
    double bytesPerSecond = -1;
    double firstBlockMs = -1;
    double peakMiB = -1;
};

// ftc_peer's control port: one JSON line out, one back.
bool Control(int port, const std::string& line) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string text = line + "\n";
    ok = ok && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    char c = 0;
    while (ok && read(fd, &c, 1) == 1 && c != '\n') {
    }
    close(fd);
    return ok;
}

class Engine {
public:
    Engine(int relayPort) {
        provider_.port = relayPort;
        mgr_ = std::make_unique<FTCTaskManager>("bench-key", "bench-session");
        mgr_->SetSessionInfoProvider(&provider_);
        mgr_->blockDataWithRequest = true;
        mgr_->Start();
    }
    ~Engine() {
        mgr_->Stop();
        mgr_->Destroy();
    }
    // Every connection of the pool up, so a transfer never waits for one. A
    // connection starts with its first request: the caller runs a transfer
    // of a few blocks first.
    bool WaitConnected() {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            const int n = mgr_->GetStartedSessionCount();
            if (n > 0 && n == mgr_->GetSessionMgr()->GetSessionCount())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    Transfer Run(bool upload, const std::string& name, const std::string& src,
                 const std::string& dest, size_t bytes) {
        Progress progress;
        const long before = StatusKiB("VmRSS:");
        ResetPeak();
        const auto start = Clock::now();
        const std::string id = mgr_->CreateTransferTask(upload, name, src, dest, &progress);
        Transfer t;
        Clock::time_point first, done;
        const bool ok = !id.empty() && progress.Wait(first, done);
        if (ok) {
            t.bytesPerSecond = bytes / Seconds(start, done);
            t.firstBlockMs = Seconds(start, first) * 1e3;
            t.peakMiB = (StatusKiB("VmHWM:") - before) / 1024.0;
        } else {
            std::fprintf(stderr, "%s of %s failed (code %d)\n", upload ? "upload" : "download",
                         name.c_str(), progress.error());
        }
        if (!id.empty())
            mgr_->StopTask(id);
        return t;
    }

private:
    Provider provider_;
    std::unique_ptr<FTCTaskManager> mgr_;
};

// ---- the baseline: a plain TLS copy through the relay -----------------------

bool WriteAll(int fd, const char* p, size_t n) {
    while (n) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool ReadAll(int fd, char* p, size_t n) {
    while (n) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The far end behind the second relay: per connection a mode byte ('D':
// send the file, 'U': write what comes to tmpfs, then one byte back), the
// path's length and the path, and the size.
class FarEnd {
public:
    FarEnd() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FarEnd() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port = 0;

private:
    void Serve() {
        for (;;) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            One(c);
            close(c);
        }
    }
    static void One(int c) {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char mode = 0;
        uint32_t pathLen = 0;
        uint64_t size = 0;
        if (!ReadAll(c, &mode, 1) || !ReadAll(c, reinterpret_cast<char*>(&pathLen), 4) ||
            pathLen > 4096)
            return;
        std::string path(pathLen, '\0');
        if (!ReadAll(c, path.data(), pathLen) || !ReadAll(c, reinterpret_cast<char*>(&size), 8))
            return;
        std::vector<char> buf(kChunk);
        if (mode == 'D') {
            const int f = open(path.c_str(), O_RDONLY);
            for (uint64_t left = size; f >= 0 && left;) {
                const ssize_t r = read(f, buf.data(), std::min<uint64_t>(left, buf.size()));
                if (r <= 0 || !WriteAll(c, buf.data(), static_cast<size_t>(r)))
                    break;
                left -= static_cast<uint64_t>(r);
            }
            if (f >= 0)
                close(f);
            // Wait for the client to close, so nothing is cut short.
            while (read(c, buf.data(), buf.size()) > 0) {
            }
        } else if (mode == 'U') {
            const int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            uint64_t left = size;
            while (f >= 0 && left) {
                const ssize_t r = read(c, buf.data(), std::min<uint64_t>(left, buf.size()));
                if (r <= 0 || !WriteAll(f, buf.data(), static_cast<size_t>(r)))
                    break;
                left -= static_cast<uint64_t>(r);
            }
            if (f >= 0)
                close(f);
            const char done = left == 0 ? 'K' : 'E';
            WriteAll(c, &done, 1);
        }
    }
    int fd_ = -1;
    std::thread thread_;
};

bool SslWriteAll(SSL* ssl, const char* p, size_t n) {
    while (n) {
        const int w = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, kChunk)));
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool SslReadAll(SSL* ssl, char* p, size_t n) {
    while (n) {
        const int r = SSL_read(ssl, p, static_cast<int>(std::min<size_t>(n, kChunk)));
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The relay stream as the stand-in takes it: the connect request, its
// header, a ready token, the relay's ready token, the acknowledgement.
bool RelayHandshake(SSL* ssl) {
    const std::string request = "GET /api/qxc_connect.json?qxc_key=bench HTTP/1.0\r\n\r\n";
    if (!SslWriteAll(ssl, request.data(), request.size()))
        return false;
    std::string header;
    char c;
    while (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
        if (SSL_read(ssl, &c, 1) != 1)
            return false;
        header.push_back(c);
    }
    char token[10] = "QXC:Ready";
    char reply[10];
    if (!SslWriteAll(ssl, token, sizeof token) || !SslReadAll(ssl, reply, sizeof reply) ||
        std::memcmp(reply, "QXS:Ready", 9) != 0)
        return false;
    char ack[10] = "QXC:Ackdy";
    return SslWriteAll(ssl, ack, sizeof ack);
}

// One plain copy of `path` (size bytes) through the relay; the far end reads
// or writes `farPath`. Bytes per second, the first 5 MiB in ms and the peak.
Transfer PlainCopy(SSL_CTX* ctx, int relayPort, bool upload, const std::string& path,
                   const std::string& farPath, size_t size) {
    Transfer t;
    const long before = StatusKiB("VmRSS:");
    ResetPeak();
    const auto start = Clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1, sndbuf = kSendBuffer;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(relayPort));
    SSL* ssl = SSL_new(ctx);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ok = ok && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 && RelayHandshake(ssl);
    std::string head(1, upload ? 'U' : 'D');
    const uint32_t pathLen = static_cast<uint32_t>(farPath.size());
    const uint64_t size64 = size;
    head.append(reinterpret_cast<const char*>(&pathLen), 4);
    head += farPath;
    head.append(reinterpret_cast<const char*>(&size64), 8);
    ok = ok && SslWriteAll(ssl, head.data(), head.size());
    std::vector<char> buf(kChunk);
    const int f = upload ? open(path.c_str(), O_RDONLY) : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ok = ok && f >= 0;
    constexpr size_t kFirst = 5u << 20;
    Clock::time_point first{};
    size_t moved = 0;
    while (ok && moved < size) {
        const size_t want = std::min<size_t>(buf.size(), size - moved);
        if (upload) {
            const ssize_t r = read(f, buf.data(), want);
            ok = r > 0 && SslWriteAll(ssl, buf.data(), static_cast<size_t>(r));
            moved += r > 0 ? static_cast<size_t>(r) : 0;
        } else {
            const int r = SSL_read(ssl, buf.data(), static_cast<int>(want));
            ok = r > 0 && WriteAll(f, buf.data(), static_cast<size_t>(r));
            moved += r > 0 ? static_cast<size_t>(r) : 0;
        }
        if (first == Clock::time_point{} && moved >= std::min(kFirst, size))
            first = Clock::now();
    }
    if (ok && upload) {
        char done = 0;
        ok = SslReadAll(ssl, &done, 1) && done == 'K';
    }
    const auto end = Clock::now();
    if (f >= 0)
        close(f);
    SSL_free(ssl);
    close(fd);
    if (ok) {
        t.bytesPerSecond = size / Seconds(start, end);
        t.firstBlockMs = Seconds(start, first) * 1e3;
        t.peakMiB = (StatusKiB("VmHWM:") - before) / 1024.0;
    }
    return t;
}

// ---- rows ---------------------------------------------------------------------

void Add(bench::Rounds& rounds, double ours, double base) {
    rounds.ours.push_back(ours);
    rounds.base.push_back(base);
}

void WriteFile(const std::string& path, size_t size, bool text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937 rng(59);
    std::string chunk;
    while (chunk.size() < (1u << 20)) {
        if (text)
            chunk += "line " + std::to_string(rng() % 100000) + " of a compressible log, level " +
                     std::to_string(rng() % 7) + "\n";
        else
            for (int i = 0; i < 4096; ++i)
                chunk.push_back(static_cast<char>(rng() & 0xff));
    }
    for (size_t left = size; left;) {
        if (!text)  // fresh random bytes per mebibyte: nothing to deduplicate
            for (auto& ch : chunk)
                ch = static_cast<char>(rng() & 0xff);
        const size_t n = std::min(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

size_t EnvOr(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const std::string self = argv[0];
    const std::string binDir = self.substr(0, self.rfind('/') + 1);
    const std::string peerExe = argc > 1 ? argv[1] : binDir + "../tests/bin/ftc_peer";
    const size_t mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : EnvOr("FTC_BENCH_MB", 100);
    const int rounds = static_cast<int>(std::max<size_t>(1, EnvOr("FTC_BENCH_ROUNDS", 5)));
    const bool withCompression = EnvOr("FTC_BENCH_COMPRESSED", 1) != 0;
    const size_t size = mb << 20;
    QCoreApplication app(argc, argv);

    // Everything on tmpfs where there is one: neither side waits for a disk.
    struct stat st {};
    const bool shm = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode);
    if (shm)
        setenv("TMPDIR", "/dev/shm", 0);
    const std::string dir = bench::TempDir("ftc-bench");
    if (dir.empty())
        return 2;
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    SetAppDir(dir);
    // The program's log lines go to a file, not among the rows.
    GetLogger().Install(std::make_shared<spdlog::logger>(
        "ZNB", std::make_shared<spdlog::sinks::basic_file_sink_mt>(dir + "/program.log")));
    std::fprintf(stderr, "program log: %s/program.log\n", dir.c_str());
    if (EnvOr("FTC_BENCH_DEBUG", 0))
        GetLogger().SetLoggerLevel(1);
    if (!bench::MakeLoopbackCert(dir)) {
        std::fprintf(stderr, "cannot make a test certificate\n");
        return 2;
    }
    const std::string root = dir + "/root", sink = dir + "/sink", dest = dir + "/dest";
    for (const auto& d : {root, sink, dest})
        mkdir(d.c_str(), 0700);
    // The files (hundreds of MiB on tmpfs) go whatever the end; the log stays.
    struct RemoveFiles {
        std::vector<std::string> folders;
        ~RemoveFiles() {
            std::error_code ignored;
            for (const auto& f : folders)
                std::filesystem::remove_all(f, ignored);
        }
    } removeFiles{{root, sink, dest}};
    WriteFile(root + "/random.bin", size, false);
    WriteFile(root + "/text.log", size, true);

    Child peer({peerExe, "--plain", "--cert", dir + "/cert.pem", "--key", dir + "/key.pem"});
    const int peerPort = peer.Port();
    int controlPort = 0;
    std::sscanf(bench::ReadLine(peer.stdoutFd).c_str(), "CONTROL %d", &controlPort);
    if (!peerPort || !controlPort) {
        std::fprintf(stderr, "cannot start %s\n", peerExe.c_str());
        return 2;
    }
    const std::string script = dir + "/script.json";
    std::ofstream(script) << R"([{"after": "forward"}])";
    FarEnd far;
    const std::string relayScript = std::string(TEAMLINE_SOURCE_DIR) + "/tests/peers/relay_double.py";
    auto relayArgs = [&](int port, const char* record) {
        return std::vector<std::string>{"/usr/bin/python3", relayScript, "--mode", "tls", "--cert",
                                        dir + "/cert.pem", "--key", dir + "/key.pem", "--script",
                                        script, "--record", dir + "/" + record, "--forward",
                                        "127.0.0.1:" + std::to_string(port)};
    };
    Child relay(relayArgs(peerPort, "relay-task.txt"));
    Child plainRelay(relayArgs(far.port, "relay-plain.txt"));
    const int relayPort = relay.Port(), plainRelayPort = plainRelay.Port();
    if (!relayPort || !plainRelayPort) {
        std::fprintf(stderr, "cannot start %s\n", relayScript.c_str());
        return 2;
    }
    auto files = [&](const char* compressed) {
        return Control(controlPort, std::string(R"({"cmd":"files","root":")") + root +
                                        R"(","sink":")" + sink + R"(","compressedOption":")" +
                                        compressed + R"(","firstBlock":true})");
    };

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(ctx, (dir + "/cert.pem").c_str(), nullptr);

    Engine engine(relayPort);
    files("0");
    WriteFile(root + "/warm.bin", 3 * (5u << 20), false);
    const bool warm = engine.Run(false, "warm.bin", "/", dest + "/", 3 * (5u << 20)).bytesPerSecond > 0;
    unlink((dest + "/warm.bin").c_str());
    if (!warm || !engine.WaitConnected()) {
        std::fprintf(stderr, "the session pool did not connect through the relay\n");
        return 2;
    }
    bench::Rounds down, up, downZ, upZ;
    std::vector<double> downFirst, upFirst, plainDownFirst, plainUpFirst;
    std::vector<double> downPeak, upPeak, plainDownPeak, plainUpPeak;
    bool ran = true;
    for (int round = 0; round < rounds && ran; ++round) {
        files("0");
        const Transfer d = engine.Run(false, "random.bin", "/", dest + "/", size);
        unlink((dest + "/random.bin").c_str());
        const Transfer u = engine.Run(true, "random.bin", root + "/", "D:\\in\\", size);
        unlink((sink + "/random.bin").c_str());
        const Transfer pd =
            PlainCopy(ctx, plainRelayPort, false, dest + "/plain.bin", root + "/random.bin", size);
        unlink((dest + "/plain.bin").c_str());
        const Transfer pu =
            PlainCopy(ctx, plainRelayPort, true, root + "/random.bin", sink + "/plain.bin", size);
        unlink((sink + "/plain.bin").c_str());
        Transfer dz, uz, pdz, puz;
        if (withCompression) {
            files("1");
            dz = engine.Run(false, "text.log", "/", dest + "/", size);
            unlink((dest + "/text.log").c_str());
            uz = engine.Run(true, "text.log", root + "/", "D:\\in\\", size);
            unlink((sink + "/text.log").c_str());
            pdz = PlainCopy(ctx, plainRelayPort, false, dest + "/plain.log", root + "/text.log",
                            size);
            unlink((dest + "/plain.log").c_str());
            puz =
                PlainCopy(ctx, plainRelayPort, true, root + "/text.log", sink + "/plain.log", size);
            unlink((sink + "/plain.log").c_str());
        }
        for (const Transfer* t : {&d, &u, &pd, &pu})
            ran = ran && t->bytesPerSecond > 0;
        for (const Transfer* t : {&dz, &uz, &pdz, &puz})
            ran = ran && (!withCompression || t->bytesPerSecond > 0);
        if (!ran)
            break;
        Add(down, d.bytesPerSecond / 1e6, pd.bytesPerSecond / 1e6);
        Add(up, u.bytesPerSecond / 1e6, pu.bytesPerSecond / 1e6);
        downFirst.push_back(d.firstBlockMs);
        upFirst.push_back(u.firstBlockMs);
        plainDownFirst.push_back(pd.firstBlockMs);
        plainUpFirst.push_back(pu.firstBlockMs);
        if (withCompression) {
            Add(downZ, dz.bytesPerSecond / 1e6, pdz.bytesPerSecond / 1e6);
            Add(upZ, uz.bytesPerSecond / 1e6, puz.bytesPerSecond / 1e6);
        }
        downPeak.push_back(d.peakMiB);
        upPeak.push_back(u.peakMiB);
        plainDownPeak.push_back(pd.peakMiB);
        plainUpPeak.push_back(pu.peakMiB);
        std::fprintf(stderr, "round %d: down %.0f/%.0f up %.0f/%.0f MB/s\n", round + 1,
                     d.bytesPerSecond / 1e6, pd.bytesPerSecond / 1e6, u.bytesPerSecond / 1e6,
                     pu.bytesPerSecond / 1e6);
    }
    SSL_CTX_free(ctx);
    if (!ran) {
        std::fprintf(stderr, "a transfer failed; no rows\n");
        return 2;
    }

    std::printf("%d rounds of %zu MiB through the relay stand-in\n",
                static_cast<int>(down.ours.size()), mb);
    bool met = true;
    met &= bench::RatioRow("window download, compression off", down, "MB/s",
                           bench::AtLeast(0.7, ">= 0.7"), "plain TLS copy");
    met &= bench::RatioRow("window upload, compression off", up, "MB/s",
                           bench::AtLeast(0.7, ">= 0.7"), "plain TLS copy");
    // The first block is held to a fixed limit; the plain copy's first 5 MiB
    // is shown beside it for scale.
    met &=
        bench::LimitRow("download first block", downFirst, "ms",
                        "plain first 5 MiB " + bench::Figure(bench::Median(plainDownFirst), "ms"),
                        bench::AtMost(50, "< 50 ms"));
    met &= bench::LimitRow("upload first block", upFirst, "ms",
                           "plain first 5 MiB " + bench::Figure(bench::Median(plainUpFirst), "ms"),
                           bench::AtMost(50, "< 50 ms"));
    // Figures without a target.
    for (const auto& row : {std::make_pair("download, compression on, text", &downZ),
                            std::make_pair("upload, compression on, text", &upZ)}) {
        const std::vector<double> ratios = row.second->Ratios();
        if (ratios.empty())
            continue;
        const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("%-34s %8.0f MB/s, plain copy %8.0f MB/s, ratio %.2f (%.2f-%.2f)\n", row.first,
                    bench::Median(row.second->ours), bench::Median(row.second->base),
                    bench::Median(ratios), *lo, *hi);
    }
    std::printf(
        "peak memory growth: download %.1f MiB (plain %.1f), upload %.1f MiB (plain %.1f)\n",
        bench::Median(downPeak), bench::Median(plainDownPeak), bench::Median(upPeak),
        bench::Median(plainUpPeak));
    return met ? 0 : 1;
}
