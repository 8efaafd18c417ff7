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

#include "BenchPeers.h"
#include "BenchSupport.h"
#include "cloud/ConnectionInfo.h"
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
    size_t mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
    const std::string dir = bench::TempDir("session-bench");
    if (dir.empty())
        return 1;
    SetAppDir(dir);
    if (!bench::MakeLoopbackCert(dir)) {
        std::fprintf(stderr, "cannot make a test certificate\n");
        return 1;
    }

    std::printf("%-8s %12s %10s %10s %12s %10s %10s %7s\n", "payload", "SendData MB/s", "p50 us",
                "p99 us", "plain MB/s", "p50 us", "p99 us", "ratio");
    bool allMet = true;
    for (int payload : {65535, 16}) {
        const int frameBytes = payload + 4;
        const size_t total = (payload == 16 ? mb / 16 : mb) << 20;
        Figures ours, plain;
        {
            bench::TlsEcho e(exe, dir, "sink");
            auto client = std::make_shared<SslClient>();
            try {
                client->Connect("127.0.0.1", static_cast<uint16_t>(e.port));
            } catch (const std::string& t) {
                std::fprintf(stderr, "connect failed: %s\n", t.c_str());
                return 1;
            }
            SessionParts parts;
            parts.relayClient = client;
            auto session = BenchSession::Make(std::move(parts));
            ours = Run([&](const char* p, int n) { return session->SendData(6, p, n); }, payload,
                       frameBytes, total);
            client->Stop();
            session.reset();
            SessionReaper::Shutdown();
        }
        {
            bench::TlsEcho e(exe, dir, "sink");
            bench::PlainTlsClient c(e.port);
            if (!c.ok)
                return 1;
            // The same bytes as the session writes: header and payload in one write.
            std::vector<char> frame(static_cast<size_t>(frameBytes), 'x');
            sessionwire::PutU32(reinterpret_cast<uint8_t*>(frame.data()),
                                sessionwire::MakeHeader(39, static_cast<uint32_t>(payload)));
            plain = Run([&](const char*, int) { return c.Send(frame.data(), frameBytes) == frameBytes ? 0 : -1; },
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
