// Throughput and per-message latency of the peer-to-peer path (QuicConnection
// through the rendezvous and peer stand-ins, on the turn, stun and direct
// paths) beside SslClient to tls_echo on loopback, with the same 65,535- and
// 16-byte messages in the same run. Every message is echoed back: MB/s counts
// the bytes sent while the echo is read concurrently; latency is one message
// there and back, one at a time. Peak resident memory is read once 100 MB
// (or the size given) crossed the direct path, before anything else ran.
// Target: with 65,535-byte messages each path carries at least 250 MB/s and
// at least 0.8 of a bare ngtcp2 client and server pair (BareQuicPair.h)
// measured in the same run, the library's own limit on this machine. The
// pair makes the hops its path makes: on the turn path every datagram goes
// through the rendezvous stand-in both ways, so the turn row's pair sends
// through a rendezvous stand-in of its own too (same program, same header,
// same forwarding); the direct and stun rows' pair talks straight, as those
// paths do.
//
//   quic_throughput_bench [megabytes of large messages, default 100] [rows]
//
// rows: a comma-separated choice of direct, stun, turn, client, tls and
// ngtcp2 (default all), for profiling one of them alone.
//
// The stand-ins are taken from the build tree (../tests/bin beside this
// program: build quic_peer, quic_rendezvous and tls_echo first);
// certificates are made with openssl in a temporary folder. The row "client"
// is a bare QuicClient to the peer stand-in's echo server, without the UDP
// hop of the path, for comparison.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BareQuicPair.h"
#include "BenchPeers.h"
#include "BenchSupport.h"
#include "core/Globals.h"
#include "common/Logger.h"
#include "p2p/QuicClient.h"
#include "p2p/QuicConnection.h"
#include "transport/SslClient.h"

namespace {

using Clock = std::chrono::steady_clock;

bool RunToEnd(const std::vector<std::string>& argv) {
    const pid_t pid = bench::Spawn(argv, nullptr);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A stand-in that prints "PORT <n>" first; stopped by its pid.
struct Process {
    explicit Process(const std::vector<std::string>& argv) {
        int out = -1;
        pid = bench::Spawn(argv, &out);
        char line[64] = {};
        size_t n = 0;
        while (pid > 0 && n < sizeof(line) - 1 && read(out, line + n, 1) == 1 && line[n] != '\n')
            ++n;
        if (std::sscanf(line, "PORT %d", &port) != 1)
            port = 0;
        if (out >= 0)
            close(out);
    }
    ~Process() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    int port = 0;
};

// A CA with one EC certificate for the stand-ins (127.0.0.1 to .4), and an
// RSA certificate for tls_echo; the trust file holds both roots.
bool MakeCertificates(const std::string& d) {
    const std::string ssl = "/usr/bin/openssl";
    std::ofstream(d + "/ext") << "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,"
                                 "IP:127.0.0.4\n";
    const bool ok = RunToEnd({ssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca.key",
                              "-out", d + "/ca.pem", "-days", "1", "-subj", "/CN=Bench-CA"}) &&
                    RunToEnd({ssl, "req", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/peer.key",
                              "-out", d + "/peer.csr", "-subj", "/CN=bench-peer"}) &&
                    RunToEnd({ssl, "x509", "-req", "-in", d + "/peer.csr", "-CA", d + "/ca.pem",
                              "-CAkey", d + "/ca.key", "-CAcreateserial", "-out", d + "/peer.pem",
                              "-days", "1", "-extfile", d + "/ext"}) &&
                    RunToEnd({ssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                              "-subj", "/CN=bench-relay", "-addext", "subjectAltName=IP:127.0.0.1",
                              "-keyout", d + "/tls.key", "-out", d + "/tls.pem"});
    if (!ok)
        return false;
    std::ofstream trust(d + "/trust.pem");
    trust << std::ifstream(d + "/ca.pem").rdbuf();
    trust << std::ifstream(d + "/tls.pem").rdbuf();
    return static_cast<bool>(trust);
}

// One byte stream that echoes: exact-count send and receive.
struct Stream {
    std::function<bool(const void*, int)> send;
    std::function<bool(void*, int)> recv;
};

// Bytes per second of `count` messages of `size` bytes, the echo read on a
// second thread; negative when a call failed.
double Throughput(const Stream& s, int size, size_t count) {
    std::vector<uint8_t> out(static_cast<size_t>(size), 0x5A);
    std::atomic<bool> readOk{true};
    const auto start = Clock::now();
    std::thread reader([&] {
        std::vector<uint8_t> in(static_cast<size_t>(size));
        for (size_t i = 0; i < count && readOk; ++i)
            readOk = s.recv(in.data(), size);
    });
    bool sendOk = true;
    for (size_t i = 0; i < count && sendOk; ++i)
        sendOk = s.send(out.data(), size);
    reader.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!sendOk || !readOk)
        return -1;
    return static_cast<double>(size) * static_cast<double>(count) / seconds;
}

struct Latency {
    double p50us = -1, p99us = -1;
};

Latency RoundTrips(const Stream& s, int size, int count) {
    std::vector<uint8_t> out(static_cast<size_t>(size), 0xA5), in(static_cast<size_t>(size));
    std::vector<double> us;
    us.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (!s.send(out.data(), size) || !s.recv(in.data(), size))
            return {};
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

long StatusKb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0)
            return std::atol(line.c_str() + n + 1);
    return -1;
}

class Listener : public IUdpP2PEvent {
public:
    void OnUdpP2PServerConnected() override {
        if (conn)
            conn->ConnectPeer("bench-peer-key", turn, stun, direct, 10000, 15000, false);
    }
    void OnUdpP2PServerDisconnected(int, int) override { failed = true; }
    void OnUdpP2PPeerRecvConnInfo(int) override {}
    void OnUdpP2PPeerConnected() override { connected = true; }
    void OnUdpP2PPeerDisconnected(int, int) override { failed = true; }
    void OnUdpP2PPeerConnTypeChanged(int t) override { type = t; }

    QuicConnection* conn = nullptr;
    bool turn = false, stun = false, direct = false;
    std::atomic<bool> connected{false}, failed{false};
    std::atomic<int> type{0};
};

// A bare QuicClient to the peer stand-in's echo server, without the path's
// UDP hop: shows what the hop adds.
class BareClient : public IQuicClientEvent {
public:
    void OnQuicClientConnected(QuicClient*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
        cond_.notify_all();
    }
    void OnQuicClientDisconnected(QuicClient*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        cond_.notify_all();
    }
    void OnQuicClientDataSendComplete(QuicClient*, int, const char*) override {}
    void OnQuicClientStreamStarted(QuicClient*, QuicStream) override {}
    void OnQuicClientDataRecv(QuicClient*, const uint8_t* data, uint32_t len) override {
        std::lock_guard<std::mutex> lock(mutex_);
        buffer_.insert(buffer_.end(), data, data + len);
        cond_.notify_all();
    }
    bool WaitConnected() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [this] {
            return connected_ || failed_;
        }) && connected_;
    }
    bool Recv(void* out, int len) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cond_.wait_for(
                lock, std::chrono::seconds(30),
                [&] { return failed_ || buffer_.size() - readPos_ >= static_cast<size_t>(len); }) ||
            buffer_.size() - readPos_ < static_cast<size_t>(len))
            return false;
        std::memcpy(out, buffer_.data() + readPos_, static_cast<size_t>(len));
        readPos_ += static_cast<size_t>(len);
        if (readPos_ == buffer_.size()) {
            buffer_.clear();
            readPos_ = 0;
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<uint8_t> buffer_;
    size_t readPos_ = 0;
    bool connected_ = false, failed_ = false;
};

struct Row {
    std::string name;
    double bigBps = -1, smallBps = -1;  // the median of the rounds for 64 KiB
    double bigMinBps = -1;
    // The bare ngtcp2 pair run before each round (median), and the ratio of
    // each round to its own pair run: median, lowest and highest.
    double bareBps = -1, ratio = -1, ratioMin = -1, ratioMax = -1;
    Latency bigLat, smallLat;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

constexpr int kBig = 65535;
// Rounds of the 64 KiB throughput per path: the machines are shared and noisy.
constexpr int kRounds = 5;
constexpr int kSmall = 16;

// The bare pair's throughput, run beside each round of a row; through the
// rendezvous stand-in with hop.
std::function<double(bool hop)> g_bare;

Row Measure(const std::string& name, const Stream& s, size_t bigBytes, size_t smallCount,
            const std::function<void()>& afterBig = nullptr, bool hop = false) {
    Row r;
    r.name = name;
    // Rounds alternate with a run of the bare pair, so that a row and its
    // baseline see the same load on a shared machine.
    std::vector<double> rounds, bares, ratios;
    for (int i = 0; i < kRounds; ++i) {
        const double bare = g_bare ? g_bare(hop) : -1;
        const double ours = Throughput(s, kBig, bigBytes / kBig);
        rounds.push_back(ours);
        if (bare > 0) {
            bares.push_back(bare);
            ratios.push_back(ours / bare);
        }
    }
    r.bigMinBps = *std::min_element(rounds.begin(), rounds.end());
    r.bigBps = Median(rounds);
    if (!ratios.empty()) {
        r.bareBps = Median(bares);
        r.ratio = Median(ratios);
        r.ratioMin = *std::min_element(ratios.begin(), ratios.end());
        r.ratioMax = *std::max_element(ratios.begin(), ratios.end());
    }
    if (afterBig)
        afterBig();
    r.smallBps = Throughput(s, kSmall, smallCount);
    r.bigLat = RoundTrips(s, kBig, 300);
    r.smallLat = RoundTrips(s, kSmall, 2000);
    return r;
}

struct PathSetup {
    const char* name;
    int type;
    bool turn, stun, direct;
};

bool RunPath(const PathSetup& p, const std::string& dir, const std::string& bin, size_t bigBytes,
             size_t smallCount, Row& row, const std::function<void()>& afterBig) {
    Process peer({bin + "/quic_peer", "--mode", "peer", "--cert", dir + "/peer.pem", "--key",
                  dir + "/peer.key"});
    if (peer.port <= 0)
        return false;
    const std::string port = std::to_string(peer.port);
    const std::string pub = "127.0.0.3:" + port;
    std::vector<std::string> args = {bin + "/quic_rendezvous",
                                     "--cert",
                                     dir + "/peer.pem",
                                     "--key",
                                     dir + "/peer.key",
                                     "--turn",
                                     p.turn ? "1" : "0",
                                     "--stun",
                                     p.stun ? "1" : "0",
                                     "--direct",
                                     p.direct ? "1" : "0",
                                     "--public",
                                     pub};
    if (p.turn) {
        args.push_back("--peer");
        args.push_back(pub);
    }
    if (p.direct) {
        args.push_back("--candidate");
        args.push_back("127.0.0.4:" + port);
    }
    Process rendezvous(args);
    if (rendezvous.port <= 0)
        return false;

    Listener listener;
    listener.turn = p.turn;
    listener.stun = p.stun;
    listener.direct = p.direct;
    auto env = QuicConnection::DefaultEnvironment();
    env.listInterfaces = [](std::vector<std::string>& out) {
        out.push_back("127.0.0.1");
        return true;
    };
    QuicConnection conn(&listener, QuicConnectionTimings{}, env);
    listener.conn = &conn;
    ConnParam param;
    param.quicServerHost = "127.0.0.2";
    param.quicServerPort = rendezvous.port;
    param.quicKey = "bench-registration-key";
    param.deviceId = "bench-device";
    if (conn.Connect(param) != 1)
        return false;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!(listener.connected && listener.type == p.type) && !listener.failed &&
           Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!listener.connected || listener.type != p.type) {
        std::fprintf(stderr, "%s: the path did not come up\n", p.name);
        return false;
    }
    Stream s{[&conn](const void* d, int n) { return conn.Send(d, n) == 0; },
             [&conn](void* d, int n) { return conn.Recv(d, n) == 0; }};
    row = Measure(p.name, s, bigBytes, smallCount, afterBig, p.turn);
    return true;
}

void Print(const Row& r) {
    std::printf("%-8s %10.1f %10.1f %10.1f %6.2f %6.2f %10.0f %10.0f %10.3f %10.1f %10.1f\n",
                r.name.c_str(), r.bigBps / 1e6, r.bigMinBps / 1e6, r.bareBps / 1e6, r.ratio,
                r.ratioMin, r.bigLat.p50us, r.bigLat.p99us, r.smallBps / 1e6, r.smallLat.p50us,
                r.smallLat.p99us);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const size_t bigBytes = mb << 20;
    const size_t smallCount = 20000;
    const std::string only = argc > 2 ? "," + std::string(argv[2]) + "," : "";
    const auto wanted = [&only](const std::string& row) {
        return only.empty() || only.find("," + row + ",") != std::string::npos;
    };
    const std::string self = argv[0];
    const std::string bin = self.substr(0, self.rfind('/') + 1) + "../tests/bin";

    for (const char* tool : {"quic_peer", "quic_rendezvous", "tls_echo"}) {
        if (access((bin + "/" + tool).c_str(), X_OK) != 0) {
            std::fprintf(stderr, "%s/%s is missing: build the test stand-ins first\n", bin.c_str(),
                         tool);
            return 1;
        }
    }
    const std::string dir = bench::TempDir("quic-bench");
    if (dir.empty())
        return 1;
    SetAppDir(dir);
    if (auto logger = GetLogger().Get())
        logger->set_level(spdlog::level::warn);
    if (!MakeCertificates(dir)) {
        std::fprintf(stderr, "openssl failed\n");
        return 1;
    }
    setenv("SSL_CERT_FILE", (dir + "/trust.pem").c_str(), 1);
    std::vector<double> bare;
    if (wanted("ngtcp2"))
        g_bare = [&](bool hop) {
            std::unique_ptr<Process> rendezvous;
            std::function<int(uint16_t)> via;
            if (hop)
                via = [&](uint16_t serverPort) {
                    rendezvous = std::make_unique<Process>(std::vector<std::string>{
                        bin + "/quic_rendezvous", "--cert", dir + "/peer.pem", "--key",
                        dir + "/peer.key", "--turn", "1", "--stun", "0", "--direct", "0",
                        "--peer", "127.0.0.1:" + std::to_string(serverPort)});
                    return rendezvous->port;
                };
            const double bps = barequic::EchoThroughput(dir + "/peer.pem", dir + "/peer.key",
                                                        dir + "/ca.pem", bigBytes, via);
            if (hop)
                return bps;  // the plain pair's median is the direct rows' own
            if (bps > 0)
                bare.push_back(bps);
            return bps;
        };

    // Direct first, so that the memory figure is that path's own.
    const PathSetup paths[] = {{"direct", kP2PConnDirect, false, false, true},
                               {"stun", kP2PConnStun, false, true, false},
                               {"turn", kP2PConnTurn, true, false, false}};
    std::vector<Row> rows;
    long peakKb = -1;
    for (const auto& p : paths) {
        if (!wanted(p.name))
            continue;
        Row row;
        std::function<void()> afterBig;
        if (p.type == kP2PConnDirect)
            afterBig = [&peakKb] { peakKb = StatusKb("VmHWM:"); };
        if (!RunPath(p, dir, bin, bigBytes, smallCount, row, afterBig))
            return 1;
        rows.push_back(row);
    }

    if (wanted("client")) {
        Process echo({bin + "/quic_peer", "--cert", dir + "/peer.pem", "--key", dir + "/peer.key",
                      "--script", "echo"});
        BareClient events;
        QuicClient client(&events);
        client.verifyName = "127.0.0.3";
        QuicStream stream = kNoQuicStream;
        if (echo.port <= 0 ||
            client.Connect(AF_INET, "127.0.0.3", static_cast<uint16_t>(echo.port), 10000) != 0 ||
            !events.WaitConnected() || client.OpenStream(&stream) != 0) {
            std::fprintf(stderr, "bare QUIC client did not connect\n");
            return 1;
        }
        Stream s{[&client, stream](const void* d, int n) {
                     return client.Send(stream, d, static_cast<uint32_t>(n)) == 0;
                 },
                 [&events](void* d, int n) { return events.Recv(d, n); }};
        rows.push_back(Measure("client", s, bigBytes, smallCount));
        client.Close();
    }

    Row tls;
    tls.name = "tls";
    if (wanted("tls")) {
        Process echo({bin + "/tls_echo", "--cert", dir + "/tls.pem", "--key", dir + "/tls.key",
                      "--mode", "echo"});
        if (echo.port <= 0)
            return 1;
        SslClient client;
        try {
            client.Connect("127.0.0.1", static_cast<uint16_t>(echo.port));
        } catch (const std::string& text) {
            std::fprintf(stderr, "tls connect failed: %s\n", text.c_str());
            return 1;
        }
        Stream s{[&client](const void* d, int n) { return client.Send(d, n) == n; },
                 [&client](void* d, int n) { return client.Recv(d, n) == n; }};
        tls = Measure("tls", s, bigBytes, smallCount);
    }

    // The bare ngtcp2 pair: the library's limit on this machine.
    // Every bare pair run of the whole benchmark; the pair alone when no
    // other row ran.
    for (int i = 0; i < kRounds && wanted("ngtcp2") && bare.empty(); ++i)
        g_bare(false);
    if (bare.empty())
        bare.push_back(-1);
    std::sort(bare.begin(), bare.end());
    const double bareBps = bare[bare.size() / 2];
    if (wanted("ngtcp2") && bare.front() <= 0) {
        std::fprintf(stderr, "the bare ngtcp2 pair failed\n");
        return 1;
    }

    std::printf("%-8s %10s %10s %10s %6s %6s %10s %10s %10s %10s %10s\n", "path", "64K MB/s",
                "64K min", "pair MB/s", "ratio", "min", "64K p50us", "64K p99us", "16B MB/s",
                "16B p50us", "16B p99us");
    std::printf("%-8s %10.1f %10.1f\n", "ngtcp2", bareBps / 1e6, bare.front() / 1e6);
    for (const auto& r : rows)
        Print(r);
    Print(tls);
    std::printf("peak resident memory after %zu MB on the direct path: %ld kB\n", mb, peakKb);
    std::printf("64K MB/s: median of %d rounds; ngtcp2: a bare ngtcp2 client and server pair "
                "in this process, tuned as the product's client, run before each round of a row "
                "(straight for direct and stun, through a rendezvous stand-in for turn; pair "
                "MB/s: their median; ratio: the median of each round against its own pair run, "
                "with the lowest and highest)\n",
                kRounds);
    bool met = true;
    for (size_t i = 0; i < rows.size(); ++i) {
        const double bps = rows[i].bigBps;
        const bool turn = rows[i].name == "turn";
        met &= bench::Row(
            "QUIC " + rows[i].name + ", 64 KiB messages", bench::Figure(bps / 1e6, "MB/s"),
            bench::Figure(rows[i].bareBps / 1e6, "MB/s") +
                (turn ? " bare ngtcp2 pair via the rendezvous stand-in" : " bare ngtcp2 pair"),
            rows[i].ratio, bench::Spread(rows[i].ratioMin, rows[i].ratioMax),
            ">= 250 MB/s and >= 0.8", bps >= 250e6 && rows[i].ratio >= 0.8);
    }
    std::printf("TLS relay for comparison: %.1f MB/s\n", tls.bigBps / 1e6);
    std::fflush(stdout);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return met ? 0 : 1;
}
