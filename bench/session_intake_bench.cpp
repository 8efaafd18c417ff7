// The session's video intake: video frames from a C++ source go through the
// dispatcher and the intake thread into a null media sink as fast as they
// can (a round ends when every packet is acknowledged, those a full intake
// queue dropped too). Prints MB/s, the sendMutex holds per MB (only the
// acknowledgements take it: the dispatcher hands packets over under a lock
// of their own) and the peak memory while the intake is stalled for 5 s and
// frames keep arriving at 50 Mbit/s. Baseline in the same run: the same bytes pushed through and
// popped from one unlocked std::deque<uint8_t> on one thread, in rounds that
// alternate with the session's. Target: at least 0.3 of the baseline.
//
//   session_intake_bench [megabytes]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "common/ConnectionInfo.h"
#include "core/Globals.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "session/SessionWire.h"
#include "transport/RelayClient.h"

namespace {

class BenchSession : public Session {
public:
    static std::shared_ptr<BenchSession> Make(SessionParts parts) {
        return Adopt(new BenchSession(std::move(parts)));
    }

private:
    explicit BenchSession(SessionParts parts) : Session(ConnectionInfo(), nullptr, std::move(parts)) {}
};

// Takes and counts every acknowledgement: one per packet, delivered or
// dropped by a full intake queue.
class NullClient : public RelayClient {
public:
    void Connect(const char*, uint16_t) override {}
    int Send(const void*, int len) override {
        ++acks;
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
        return len;
    }
    bool Wait(uint64_t n, int ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms),
                                [&] { return acks.load() >= n; });
    }
    std::atomic<uint64_t> acks{0};
    std::mutex mutex;
    std::condition_variable changed;
    int Recv(void*, int) override { return 0; }
    void Stop() override {}
};

// Counts packets; the first one may hold the intake for a while.
class NullSink : public ISessionMediaSink {
public:
    void PushVideo(uint32_t, uint32_t, uint32_t, std::vector<uint8_t>&& payload,
                   const framestages::Marks&) override {
        if (stallMs > 0 && packets.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        bytes += payload.size();
        ++packets;
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
    }
    void PushAudio(uint32_t, std::vector<uint8_t>&&) override {}
    bool InitAudioPlayer(const AudioFormat&) override { return true; }
    void DropHeldVideo(uint32_t) override {}
    bool Wait(uint64_t n, int ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms),
                                [&] { return packets.load() >= n; });
    }
    int stallMs = 0;
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> bytes{0};
    std::mutex mutex;
    std::condition_variable changed;
};

constexpr uint32_t kPacketPayload = 50000;

// The video stream: packets of kPacketPayload bytes (u32 length, u32
// timestamp, payload), cut into frames of at most 65,535 bytes.
std::vector<std::string> MakeFrames(size_t totalBytes, uint64_t& packets) {
    std::string stream;
    packets = 0;
    while (stream.size() < totalBytes) {
        uint8_t head[8];
        sessionwire::PutU32(head, kPacketPayload);
        sessionwire::PutU32(head + 4, static_cast<uint32_t>(packets * 2));
        stream.append(reinterpret_cast<const char*>(head), 8);
        stream.append(kPacketPayload, 'v');
        ++packets;
    }
    std::vector<std::string> frames;
    for (size_t at = 0; at < stream.size(); at += 65535)
        frames.push_back(stream.substr(at, 65535));
    return frames;
}

long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Resident memory now, from /proc/self/statm.
long RssKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
    const std::string dir = bench::TempDir("intake-bench");
    if (dir.empty())
        return bench::kFailed;
    SetAppDir(dir);
    uint64_t packets = 0;
    const std::vector<std::string> frames = MakeFrames(mb << 20, packets);
    size_t total = 0;
    for (const auto& f : frames)
        total += f.size();

    // Rounds alternate the session with the baseline: a fresh session per
    // round, and the same bytes through one unlocked deque on one thread.
    bool finished = true;
    auto throughSession = [&]() -> double {
        auto sink = std::make_shared<NullSink>();
        auto client = std::make_shared<NullClient>();
        SessionParts parts;
        parts.relayClient = client;
        parts.mediaSink = sink;
        auto session = BenchSession::Make(std::move(parts));
        session->StartComsumeVideoDataThread();
        const auto start = std::chrono::steady_clock::now();
        for (const auto& f : frames)
            session->DispatchRecvTLV(sessionwire::MakeHeader(34, static_cast<uint32_t>(f.size())),
                                     reinterpret_cast<const uint8_t*>(f.data()),
                                     static_cast<uint32_t>(f.size()), false);
        if (!client->Wait(packets, 120000)) {
            std::fprintf(stderr, "the intake did not finish\n");
            finished = false;
            return -1;
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        session.reset();
        SessionReaper::WaitIdle();  // its teardown is not the next round's
        return total / 1048576.0 / secs;
    };
    auto throughDeque = [&]() -> double {
        std::deque<uint8_t> q;
        std::vector<uint8_t> out(1024);
        uint64_t sink = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& f : frames) {
            q.insert(q.end(), f.begin(), f.end());
            while (!q.empty()) {
                const size_t n = std::min(out.size(), q.size());
                std::copy(q.begin(), q.begin() + static_cast<ptrdiff_t>(n), out.begin());
                q.erase(q.begin(), q.begin() + static_cast<ptrdiff_t>(n));
                sink += out[0];
            }
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (sink == 1)
            std::printf("\n");
        return total / 1048576.0 / secs;
    };
    const bench::Rounds rounds = bench::Alternate(bench::kMinRounds, throughSession, throughDeque);
    SessionReaper::Shutdown();
    if (!finished)
        return bench::kFailed;

    // Lock holds per MB, from the steps taken.
    const double holds = static_cast<double>(packets);  // one per acknowledgement
    std::printf("sendMutex holds per MB: %.0f\n", holds / (total / 1048576.0));

    // Stalled intake: 5 s at 50 Mbit/s.
    const long rssBefore = RssKiB();
    {
        auto sink = std::make_shared<NullSink>();
        sink->stallMs = 5000;
        SessionParts parts;
        parts.relayClient = std::make_shared<NullClient>();
        parts.mediaSink = sink;
        auto session = BenchSession::Make(std::move(parts));
        session->StartComsumeVideoDataThread();
        const double bytesPerMs = 50e6 / 8 / 1000;
        const auto start = std::chrono::steady_clock::now();
        size_t sent = 0;
        for (const auto& f : frames) {
            const double elapsedMs = std::chrono::duration<double, std::milli>(
                                         std::chrono::steady_clock::now() - start)
                                         .count();
            if (elapsedMs > 5000)
                break;
            const double due = sent / bytesPerMs;
            if (due > elapsedMs)
                std::this_thread::sleep_for(
                    std::chrono::microseconds(static_cast<int64_t>((due - elapsedMs) * 1000)));
            session->DispatchRecvTLV(sessionwire::MakeHeader(34, static_cast<uint32_t>(f.size())),
                                     reinterpret_cast<const uint8_t*>(f.data()),
                                     static_cast<uint32_t>(f.size()), false);
            sent += f.size();
        }
        std::printf("stalled 5 s at 50 Mbit/s: %.1f MB queued, resident %ld KiB (%ld KiB before), "
                    "peak of the run %ld KiB\n",
                    sent / 1048576.0, RssKiB(), rssBefore, PeakRssKiB());
        session.reset();
        SessionReaper::Shutdown();
    }

    const bool met = bench::RatioRow("video intake", rounds, "MB/s", bench::AtLeast(0.3, ">= 0.30"),
                                     "one unlocked deque");
    return bench::ExitStatus(met);
}
