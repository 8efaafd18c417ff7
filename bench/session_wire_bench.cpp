// The session's frame writer over SslClient against tests/peers/tls_echo in
// sink mode on loopback: SendData throughput (MB/s of frame bytes) and the
// latency of one SendData call (p50/p99), for 65,535-byte and 16-byte
// payloads, compared in the same run with a plain blocking OpenSSL client
// writing the same frame bytes (65,539 and 20 bytes per SSL_write) to the same
// sink. The baseline includes the TLS record and the socket write with the
// program's own fixed send buffer; it does not include the session's frame
// header encoding, its send lock or its error bookkeeping, which are what the
// ratio measures. Each row is the median of alternating rounds (a fresh sink
// for each side of each round). Targets: large frames at least 0.9 of plain
// TLS, 16-byte frames at least 0.5 of plain 20-byte writes.
//
//   session_wire_bench [path/to/tls_echo] [megabytes] [rounds]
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

#include "BenchPeers.h"
#include "BenchSupport.h"
#include "common/ConnectionInfo.h"
#include "common/UserSettings.h"
#include "core/Globals.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "session/SessionWire.h"
#include "transport/SslClient.h"

namespace {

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
    static std::shared_ptr<BenchSession> Make(SessionParts parts) {
        return Adopt(new BenchSession(std::move(parts)));
    }

private:
    explicit BenchSession(SessionParts parts) : Session(ConnectionInfo(), nullptr, std::move(parts)) {}
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string self = argv[0];
    std::string exe =
        argc > 1 ? argv[1] : self.substr(0, self.rfind('/') + 1) + "../tests/bin/tls_echo";
    const size_t mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : bench::kMinRounds;
    const std::string dir = bench::TempDir("session-bench");
    if (dir.empty())
        return bench::kFailed;
    SetAppDir(dir);
    if (!bench::MakeLoopbackCert(dir)) {
        std::fprintf(stderr, "cannot make a test certificate\n");
        return bench::kFailed;
    }

    std::printf("%-8s %5s %12s %10s %10s %12s %10s %10s %7s\n", "payload", "round", "SendData MB/s",
                "p50 us", "p99 us", "plain MB/s", "p50 us", "p99 us", "ratio");
    bool allMet = true;
    for (int payload : {65535, 16}) {
        const int frameBytes = payload + 4;
        const size_t total = (payload == 16 ? std::max<size_t>(1, mb / 16) : mb) << 20;
        Figures ours, plain;
        const auto session = [&] {
            bench::TlsEcho e(exe, dir, "sink");
            auto client = std::make_shared<SslClient>();
            try {
                client->Connect("127.0.0.1", static_cast<uint16_t>(e.port));
            } catch (const std::string& t) {
                std::fprintf(stderr, "connect failed: %s\n", t.c_str());
                return -1.0;
            }
            SessionParts parts;
            parts.relayClient = client;
            auto session = BenchSession::Make(std::move(parts));
            ours = Run([&](const char* p, int n) { return session->SendData(6, p, n); }, payload,
                       frameBytes, total);
            client->Stop();
            session.reset();
            SessionReaper::Shutdown();
            return ours.bytesPerSecond;
        };
        const auto bare = [&] {
            bench::TlsEcho e(exe, dir, "sink");
            bench::PlainTlsClient c(e.port, bench::kProgramSendBuffer);
            if (!c.ok) {
                std::fprintf(stderr, "the plain client did not connect\n");
                return -1.0;
            }
            // The same bytes as the session writes: header and payload in one write.
            std::vector<char> frame(static_cast<size_t>(frameBytes), 'x');
            sessionwire::PutU32(reinterpret_cast<uint8_t*>(frame.data()),
                                sessionwire::MakeHeader(39, static_cast<uint32_t>(payload)));
            plain = Run([&](const char*, int) { return c.Send(frame.data(), frameBytes) == frameBytes ? 0 : -1; },
                        payload, frameBytes, total);
            return plain.bytesPerSecond;
        };
        std::vector<Figures> oursRuns, plainRuns;
        const bench::Rounds r = bench::Alternate(
            rounds,
            [&] {
                const double figure = session();
                oursRuns.push_back(ours);
                return figure < 0 ? figure : figure / 1e6;
            },
            [&] {
                const double figure = bare();
                plainRuns.push_back(plain);
                return figure < 0 ? figure : figure / 1e6;
            });
        for (size_t i = 0; i < r.ours.size(); ++i)
            std::printf("%-8d %5zu %12.1f %10.1f %10.1f %12.1f %10.1f %10.1f %7.2f\n", payload, i + 1,
                        r.ours[i], oursRuns[i].p50us, oursRuns[i].p99us, r.base[i],
                        plainRuns[i].p50us, plainRuns[i].p99us, r.ours[i] / r.base[i]);
        if (r.ours.size() < static_cast<size_t>(rounds))
            return bench::kFailed;
        const double target = payload == 16 ? 0.5 : 0.9;
        char text[32];
        std::snprintf(text, sizeof(text), ">= %.1f", target);
        allMet &= bench::RatioRow("SendData, " + std::to_string(payload) + "-byte payloads", r,
                                  "MB/s", bench::AtLeast(target, text), "plain OpenSSL");
    }
    return bench::ExitStatus(allMet);
}
