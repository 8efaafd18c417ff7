// Throughput of SslClient over loopback against tests/peers/tls_echo in sink
// (client sends) and source (client receives) mode, with 65,539- and 16-byte
// frames, compared with a plain blocking OpenSSL client using the same cipher
// (TLS 1.2, ECDHE-RSA-AES128-GCM-SHA256) and the same socket options
// (TCP_NODELAY, a 64 KiB send buffer) in the same run. Target: SslClient
// reaches at least 0.8 of the plain client in every row (the median ratio of
// several rounds; the lowest is printed beside it).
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchPeers.h"
#include "BenchSupport.h"
#include "core/Globals.h"
#include "common/UserSettings.h"
#include "transport/SslClient.h"

namespace {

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

constexpr int kRounds = 5;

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
        return bench::kFailed;
    SetAppDir(dir);
    if (!bench::MakeLoopbackCert(dir)) {
        std::fprintf(stderr, "cannot make a test certificate\n");
        return bench::kFailed;
    }

    std::printf("%-8s %-7s %14s %14s %7s %9s   (medians of %d rounds)\n", "mode", "frame",
                "SslClient MB/s", "plain MB/s", "ratio", "min ratio", kRounds);
    bool allMet = true;
    for (const char* mode : {"sink", "source"}) {
        for (int frame : {65539, 16}) {
            // Small frames cost far more per byte: move less with them.
            size_t total = (frame == 16 ? std::max<size_t>(1, mb / 16) : mb) << 20;
            // Rounds alternate the two clients so that both see the same
            // load; the ratio is taken per round.
            const bool sink = std::strcmp(mode, "sink") == 0;
            const bench::Rounds r = bench::Alternate(
                kRounds,
                [&] {
                    bench::TlsEcho e(exe, dir, mode);
                    SslClient c;
                    try {
                        c.Connect("127.0.0.1", static_cast<uint16_t>(e.port));
                    } catch (const std::string& t) {
                        std::fprintf(stderr, "connect failed: %s\n", t.c_str());
                        return -1.0;
                    }
                    const double bps = Run(c, sink, frame, total);
                    return bps < 0 ? bps : bps / 1e6;
                },
                [&] {
                    bench::TlsEcho e(exe, dir, mode);
                    bench::PlainTlsClient c(e.port, bench::kProgramSendBuffer);
                    if (!c.ok) {
                        std::fprintf(stderr, "the plain client did not connect\n");
                        return -1.0;
                    }
                    const double bps = Run(c, sink, frame, total);
                    return bps < 0 ? bps : bps / 1e6;
                });
            if (r.ours.size() < static_cast<size_t>(kRounds))
                return bench::kFailed;
            const std::vector<double> ratios = r.Ratios();
            std::printf("%-8s %-7d %14.1f %14.1f %7.2f %9.2f\n", mode, frame, bench::Median(r.ours),
                        bench::Median(r.base), bench::Median(ratios),
                        *std::min_element(ratios.begin(), ratios.end()));
            allMet &= bench::RatioRow(std::string("relay ") + mode + ", " + std::to_string(frame) +
                                          "-byte frames",
                                      r, "MB/s", bench::AtLeast(0.8, ">= 0.8"), "plain OpenSSL");
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return bench::ExitStatus(allMet);
}
