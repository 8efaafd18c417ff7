// Idle file-only sessions: 50 OffSessions, each on a socketpair to an
// in-process agent thread that echoes its pings, with their threads running
// (Benchmark pings once a second, keep-alive watch, receive thread,
// data-packet thread). After the run time prints the CPU time per session
// per second and the resident memory per session, each the median of five
// rounds that alternate with the baseline. Baseline in the same run,
// the same wake-ups done by plain threads: per session one thread that
// writes one 68-byte frame a second to a socketpair and reads the echo from
// an echo thread, and one that wakes every 100 ms to compare the time of the
// last echo with a 60 s limit, as the session's keep-alive watch must (a
// baseline without it counted ten wake-ups a second of the session's against
// none of its own). Targets: CPU at most 1.5 times the baseline's; at most
// 256 KiB per session beyond the baseline's memory per thread set.
//
//   offsession_idle_bench [seconds]   (a side of a round; 6 by default)
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "common/ConnectionInfo.h"
#include "core/Globals.h"
#include "session/OffSession.h"
#include "session/SessionReaper.h"
#include "session/SessionWire.h"
#include "transport/RelayClient.h"

namespace {

constexpr int kSessions = 50;

class BenchOffSession : public OffSession {
public:
    static std::shared_ptr<BenchOffSession> Make(SessionParts parts) {
        return Adopt(new BenchOffSession(std::move(parts)));
    }

private:
    explicit BenchOffSession(SessionParts parts)
        : OffSession(ConnectionInfo(), nullptr, std::move(parts)) {}
};

// The session's end of a socketpair.
class PairClient : public RelayClient {
public:
    explicit PairClient(int fd) : fd_(fd) {}
    ~PairClient() override { ::close(fd_); }
    void Connect(const char*, uint16_t) override {}
    int Send(const void* buf, int len) override {
        int sent = 0;
        while (sent < len) {
            const ssize_t n =
                ::send(fd_, static_cast<const char*>(buf) + sent, len - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return sent;
            sent += static_cast<int>(n);
        }
        return sent;
    }
    int Recv(void* buf, int len) override {
        int got = 0;
        while (got < len) {
            const ssize_t n = ::recv(fd_, static_cast<char*>(buf) + got, len - got, 0);
            if (n <= 0)
                break;
            got += static_cast<int>(n);
        }
        return got;
    }
    void Stop() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_;
};

bool ReadAll(int fd, uint8_t* out, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::recv(fd, out + got, len - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The agent's end: answers every ping (TLV 37, command 1) with TLV 38.
void AgentLoop(int fd) {
    std::vector<uint8_t> payload(65536);
    for (;;) {
        uint8_t raw[4];
        if (!ReadAll(fd, raw, 4))
            break;
        const uint32_t header = sessionwire::GetU32(raw);
        const uint32_t len = sessionwire::HeaderLength(header);
        if (!ReadAll(fd, payload.data(), len))
            break;
        if (sessionwire::HeaderType(header) == sessionwire::kTlvCommand && len >= 64 &&
            payload[2] == 1 && payload[3] == 0) {
            std::vector<uint8_t> reply(4 + 64);
            sessionwire::PutU32(reply.data(), sessionwire::MakeHeader(38, 64));
            std::memcpy(reply.data() + 4, payload.data(), 64);
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) <= 0)
                break;
        }
    }
    ::close(fd);
}

// Echoes whatever comes.
void EchoLoop(int fd) {
    uint8_t buf[256];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
            break;
    }
    ::close(fd);
}

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The baseline's keep-alive watch: every 100 ms, the gap since the last echo
// against the limit.
struct PlainWatch {
    std::atomic<int64_t> lastEcho{SteadyMs()};
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<int> overdue{0};

    void Run(const std::atomic<bool>& stop) {
        while (!stop.load()) {
            if (SteadyMs() - lastEcho.load() >= 60000)
                ++overdue;
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop.load(); });
        }
    }
};

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident memory now, in KiB.
long RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 6;
    const std::string dir = bench::TempDir("offsession-bench");
    if (dir.empty())
        return bench::kFailed;
    SetAppDir(dir);

    // Rounds alternate the baseline's thread sets with the sessions; each
    // side runs `seconds` and gives its CPU time per session per second and
    // its resident memory per session.
    std::vector<double> baseKiB, sessionKiB;
    auto baseline = [&]() -> double {
        const long rss0 = RssKiB();
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        std::vector<int> ends;
        std::vector<std::unique_ptr<PlainWatch>> watches;
        for (int i = 0; i < kSessions; ++i) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
                return -1.0;
            ends.push_back(fds[0]);
            watches.push_back(std::make_unique<PlainWatch>());
            PlainWatch* watch = watches.back().get();
            threads.emplace_back(EchoLoop, fds[1]);
            threads.emplace_back([fd = fds[0], &stop, watch] {
                uint8_t frame[68] = {37, 0, 64, 0};
                uint8_t back[68];
                while (!stop.load()) {
                    if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL) != sizeof frame ||
                        !ReadAll(fd, back, sizeof back))
                        break;
                    watch->lastEcho.store(SteadyMs());
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                }
            });
            threads.emplace_back([&stop, watch] { watch->Run(stop); });
        }
        const double cpu0 = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = (CpuSeconds() - cpu0) / kSessions / seconds;
        baseKiB.push_back(static_cast<double>(RssKiB() - rss0) / kSessions);
        stop.store(true);
        for (auto& watch : watches) {
            std::lock_guard<std::mutex> lock(watch->mutex);
            watch->wake.notify_all();
        }
        for (int fd : ends)
            ::shutdown(fd, SHUT_RDWR);
        for (auto& t : threads)
            t.join();
        for (int fd : ends)
            ::close(fd);
        return cpu;
    };
    auto idleSessions = [&]() -> double {
        const long rss0 = RssKiB();
        std::vector<std::shared_ptr<BenchOffSession>> sessions;
        std::vector<std::thread> agents;
        for (int i = 0; i < kSessions; ++i) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
                return -1.0;
            agents.emplace_back(AgentLoop, fds[1]);
            SessionParts parts;
            parts.relayClient = std::make_shared<PairClient>(fds[0]);
            auto s = BenchOffSession::Make(std::move(parts));
            if (s->StartThreads() != 0) {
                std::fprintf(stderr, "session %d did not start\n", i);
                return -1.0;
            }
            sessions.push_back(std::move(s));
        }
        const double cpu0 = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = (CpuSeconds() - cpu0) / kSessions / seconds;
        sessionKiB.push_back(static_cast<double>(RssKiB() - rss0) / kSessions);
        sessions.clear();
        SessionReaper::Shutdown();
        for (auto& t : agents)
            t.join();
        return cpu;
    };
    const bench::Rounds rounds = bench::Alternate(bench::kMinRounds, idleSessions, baseline);
    if (rounds.ours.size() < static_cast<size_t>(bench::kMinRounds))
        return bench::kFailed;

    std::printf("idle file-only sessions: %d, %d s a side in each of %zu rounds\n", kSessions,
                seconds, rounds.ours.size());
    bench::Rounds perMicro;
    for (size_t i = 0; i < rounds.ours.size(); ++i) {
        perMicro.ours.push_back(rounds.ours[i] * 1e6);
        perMicro.base.push_back(rounds.base[i] * 1e6);
    }
    bool met = bench::RatioRow("offsession idle CPU per session", perMicro, "us/s",
                               bench::AtMost(1.5, "<= 1.50"), "plain threads");
    const double extra = bench::Median(sessionKiB) - bench::Median(baseKiB);
    met &= bench::Row(
        "offsession memory per session", bench::Figure(bench::Median(sessionKiB), "KiB"),
        bench::Figure(bench::Median(baseKiB), "KiB"),
        bench::Median(baseKiB) > 0 ? bench::Median(sessionKiB) / bench::Median(baseKiB) : 0,
        "<= baseline + 256 KiB", extra <= 256);
    return bench::ExitStatus(met);
}
