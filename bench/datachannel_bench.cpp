// The data channel's throughput.
// Receive: 64 MiB of in-order packets through RecvHandler of one processor
// on tmpfs, against pwrite of the same payloads at their offsets into a
// preallocated tmpfs file (target: at least half the baseline).
// Push: 64 MiB over two processors joined by delivery threads, ack mode on
// and off, beside the pacing ceiling (at most 2048 packets of 1436 bytes per
// window, then one acknowledgement or a 300 ms pause), with the peak RSS of
// the process that holds both sides (figures only, measured once: the
// pacing, not the machine, sets them).
// The receive row is the median of rounds alternating with its baseline,
// which copies each payload out of its packet and writes it at its offset as
// the processor does, without the processor's bookkeeping and checks.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "ftc/DataChannelProcesser.h"
#include "ftc/DataPacketFormat.h"

namespace {

constexpr uint64_t kBytes = 64ull << 20;
constexpr uint32_t kId = 0x12000000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::string TmpfsDir(const char* prefix) {
    std::string templ = std::string("/dev/shm/") + prefix + ".XXXXXX";
    if (::mkdtemp(templ.data()))
        return templ;
    return bench::TempDir(prefix);
}

class CountingSink : public IDataChannelSink {
public:
    int Send(const DATAPACKET&) override { return 0; }
};

DATAPACKET Packet(uint32_t total, uint32_t index, uint64_t size) {
    DATAPACKET p;
    std::memset(&p, 0, sizeof p);
    p.format = 3;
    p.id = kId;
    p.totalPackets = total;
    p.packetIndex = index;
    return p;
}

// Delivers one side's packets to the other on its own thread; a completed
// file is removed at once, as the session does after reading it.
class Link : public IDataChannelSink {
public:
    void Start(DataChannelProcesser* target) {
        target_ = target;
        thread_ = std::thread([this] { Run(); });
    }
    ~Link() override { Stop(); }
    int Send(const DATAPACKET& packet) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(packet);
        }
        // The waiting caller shares the condition: wake every waiter.
        cv_.notify_all();
        return 0;
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    bool WaitCompleted(int seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return completed_ > 0; });
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        completed_ = 0;
    }

private:
    void Run() {
        for (;;) {
            DATAPACKET p;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (stop_)
                    return;
                p = queue_.front();
                queue_.pop_front();
            }
            std::string name;
            if (target_->RecvHandler(p, name) == 1) {
                target_->RemoveItem(p.id, false, false);
                std::lock_guard<std::mutex> lock(mutex_);
                ++completed_;
                cv_.notify_all();
            }
        }
    }
    DataChannelProcesser* target_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<DATAPACKET> queue_;
    bool stop_ = false;
    int completed_ = 0;
    std::thread thread_;
};

long PeakRssKiB() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string Payload(uint64_t size) {
    std::string s(size, '\0');
    uint32_t x = 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace

int main() {
    const std::string dir = TmpfsDir("datach_bench");
    if (dir.empty()) {
        std::fprintf(stderr, "no temporary folder\n");
        return bench::kFailed;
    }
    const std::string content = Payload(kBytes);
    const uint32_t total = datach::TotalForSize(kBytes);
    const double mib = kBytes / 1048576.0;

    // Baseline: pwrite at the offsets into a preallocated file.
    const auto pwriteRound = [&]() -> double {
        const std::string path = dir + "/baseline";
        const auto t0 = Clock::now();
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kBytes)) != 0)
            return -1;
        for (uint32_t i = 2; i <= total; ++i) {
            const uint64_t at = static_cast<uint64_t>(i - 2) * datach::kChunk;
            const uint32_t n = datach::ChunkLength(kBytes, i);
            DATAPACKET p = Packet(total, i, kBytes);
            std::memcpy(p.payload, content.data() + at, n);
            if (::pwrite(fd, p.payload, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
                return -1;
        }
        ::close(fd);
        const double rate = mib / Seconds(t0, Clock::now());
        ::unlink(path.c_str());
        return rate;
    };

    // The processor's receive path, a fresh folder each round.
    int round = 0;
    const auto receiveRound = [&]() -> double {
        const std::string run = dir + "/recv" + std::to_string(round++);
        ::mkdir(run.c_str(), 0700);
        auto sink = std::make_shared<CountingSink>();
        DataChannelProcesser proc(sink, run);
        proc.SetAckMode(true);
        const auto t0 = Clock::now();
        DATAPACKET info = Packet(total, 1, kBytes);
        unsigned char identity[16] = {};
        datach::BuildBinaryInfo(info, "bench.bin", kBytes, identity, "/bench/");
        std::string name;
        proc.RecvHandler(info, name);
        int last = 0;
        name.clear();
        for (uint32_t i = 2; i <= total; ++i) {
            const uint64_t at = static_cast<uint64_t>(i - 2) * datach::kChunk;
            const uint32_t n = datach::ChunkLength(kBytes, i);
            DATAPACKET p = Packet(total, i, kBytes);
            std::memcpy(p.payload, content.data() + at, n);
            p.length = static_cast<uint16_t>(24 + n);
            last = proc.RecvHandler(p, name);
            name.clear();
        }
        const double rate = mib / Seconds(t0, Clock::now());
        proc.RemoveItem(kId, false, false);
        std::filesystem::remove_all(run);
        if (last != 1) {
            std::fprintf(stderr, "receive did not complete (%d)\n", last);
            return -1;
        }
        return rate;
    };
    const bench::Rounds received = bench::Alternate(bench::kMinRounds, receiveRound, pwriteRound);
    if (received.ours.size() < static_cast<size_t>(bench::kMinRounds))
        return bench::kFailed;
    const bool met = bench::RatioRow("receive 64 MiB in order (tmpfs)", received, "MiB/s",
                                     bench::AtLeast(0.5, ">= 0.5 of pwrite"), "pwrite");

    // Push over the loopback pair.
    const std::string src = dir + "/push.bin";
    {
        const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
            return bench::kFailed;
        ::close(fd);
    }
    // Without acknowledgements: 2048 packets then 300 ms.
    const double ceiling = 2048.0 * datach::kChunk / 0.3 / 1e6;
    for (const bool ack : {true, false}) {
        const std::string a = dir + (ack ? "/a1" : "/a0");
        const std::string b = dir + (ack ? "/b1" : "/b0");
        ::mkdir(a.c_str(), 0700);
        ::mkdir(b.c_str(), 0700);
        auto toB = std::make_shared<Link>();
        auto toA = std::make_shared<Link>();
        double mbs = 0;
        {
            DataChannelProcesser procA(toB, a);
            DataChannelProcesser procB(toA, b);
            procA.SetAckMode(ack);
            procB.SetAckMode(ack);
            toB->Start(&procB);
            toA->Start(&procA);
            const auto t0 = Clock::now();
            procA.PushFile(0, src, 3, 0, false, nullptr);
            const bool done = toB->WaitCompleted(120);
            mbs = kBytes / 1e6 / Seconds(t0, Clock::now());
            toB->Stop();
            toA->Stop();
            if (!done) {
                std::fprintf(stderr, "push did not complete\n");
                return bench::kFailed;
            }
        }
        char base[64];
        std::snprintf(base, sizeof base, "%.1f MB/s ceiling without ack", ceiling);
        bench::Row(std::string("push 64 MiB, ack mode ") + (ack ? "on" : "off") + ", peak RSS " +
                       std::to_string(PeakRssKiB() / 1024) + " MiB",
                   bench::Figure(mbs, "MB/s"), base, mbs / ceiling, "reported", true);
    }
    std::filesystem::remove_all(dir);
    return bench::ExitStatus(met);
}
