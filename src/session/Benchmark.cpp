/*
 * Counts frames and bytes per stream and times pings and probes, while a ticker thread closes each
 * counting interval. Intake calls add to a stream's current count; a tick moves it into last,
 * which the frame and bit rate getters report, then has the listener send a ping and, when
 * probing, a probe. The tables share mutex_, while waitMutex_ only serves the ticker's sleep. The
 * stop flag is never cleared, so a ticker started after Stop ends without a tick.
 */
#include "session/Benchmark.h"

#include <exception>

#include "common/Formatting.h"
#include "common/Logger.h"
#include "session/SessionListeners.h"

Benchmark::Benchmark(bool probing, Clock clock, std::chrono::milliseconds period)
    : clock_(clock ? std::move(clock) : Clock([] { return static_cast<int64_t>(GetEpochMs()); })),
      period_(period),
      probing_(probing) {}

Benchmark::~Benchmark() { StopAndJoin(); }

bool Benchmark::StartThread() {
    start_.store(clock_());
    return StartTicker();
}

bool Benchmark::StartTicker() {
    if (ticker_.joinable())
        return true;
    try {
        ticker_ = std::thread([this] { Run(); });
    } catch (const std::exception& e) {
        LOG_ERROR("ticker not started: {}", e.what());
        return false;
    }
    return true;
}

void Benchmark::Stop() {
    {
        // Under the lock the flag cannot change between the ticker's check and its falling asleep;
        // otherwise the wake-up could be missed and stopping could take a full period.
        std::lock_guard<std::mutex> lock(waitMutex_);
        stop_.store(true);
    }
    wake_.notify_all();
}

void Benchmark::StopAndJoin() {
    Stop();
    if (!ticker_.joinable())
        return;
    if (ticker_.get_id() == std::this_thread::get_id()) {
        // Cannot wait for ourselves; the thread ends right after this call.
        ticker_.detach();
        return;
    }
    ticker_.join();
}

void Benchmark::Run() {
    while (!stop_.load()) {
        {
            std::unique_lock<std::mutex> lock(waitMutex_);
            // Sleeps before working, so the first tick comes one period after the start.
            wake_.wait_for(lock, period_, [this] { return stop_.load(); });
        }
        if (stop_.load())
            break;
        if (!Tick())
            break;
    }
}

bool Benchmark::Tick() {
    try {
        UpdateCounters();
        if (!SendPing())
            return false;
        if (probing_ && !SendLatencyProbe())
            return false;
    } catch (const std::exception& e) {
        // An exception costs only the rest of this tick, whereas a false from the listener ends
        // the ticker.
        LOG_INFO("error: {}", e.what());
    }
    return !stop_.load();
}

bool Benchmark::SendPing() {
    if (stop_.load())
        return false;
    IBenchmarkListener* listener = listener_.load();
    if (!listener)
        return true;  // the owner sets itself right after the start
    const uint32_t now = NowMs32();
    return listener->OnSendPing(now);
}

bool Benchmark::SendLatencyProbe() {
    if (stop_.load())
        return false;
    IBenchmarkListener* listener = listener_.load();
    if (!listener)
        return true;  // as for the ping: a tick before the owner is set sends nothing
    const uint32_t stamp = NowMs32();
    // Stored before sending, as the reply may be handled on another thread before the call
    // returns.
    probeStamp_.store(stamp);
    return listener->OnSendLatencyProbe(stamp);
}

void Benchmark::UpdateCounters() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Whole seconds: 1999 ms counts as 1. During the first second the average is left alone, which
    // avoids dividing by zero.
    const int64_t seconds = static_cast<int64_t>((clock_() - start_.load()) / 1000.0);
    for (auto* table : {&frames_, &bytes_}) {
        for (auto& entry : *table) {
            StreamCounter& c = entry.second;
            if (c.current < c.minimum)
                c.minimum = c.current;
            if (c.current > c.maximum)
                c.maximum = c.current;
            if (seconds != 0)
                c.average = static_cast<double>(c.total) / static_cast<double>(seconds);
            // Silent intervals count too: ticks that find 30, 25 and 0 leave minimum 0, maximum 30
            // and last 0.
            c.last = c.current;
            c.current = 0;
        }
    }
}

void Benchmark::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
    bytes_.clear();
}

void Benchmark::Count(std::unordered_map<uint32_t, StreamCounter>& table, uint32_t id,
                      uint32_t amount) {
    auto it = table.find(id);
    if (it == table.end()) {
        StreamCounter c;
        c.current = amount;
        c.total = amount;
        table.emplace(id, c);
        return;
    }
    it->second.current += amount;
    it->second.total += amount;
}

void Benchmark::AddFrame(int streamId) {
    std::lock_guard<std::mutex> lock(mutex_);
    Count(frames_, static_cast<uint32_t>(streamId), 1);
}

void Benchmark::AddBytes(int bytes, int streamId) {
    std::lock_guard<std::mutex> lock(mutex_);
    Count(bytes_, static_cast<uint32_t>(streamId), static_cast<uint32_t>(bytes));
}

void Benchmark::AddAudioBytes(int bytes) {
    if (bytes > 0)
        audioBytes_.fetch_add(bytes);
}

// A ping sent at 4294967290 and answered at 4, after the wrap, gives a latency of 10. A minimum of
// 0 stands for none yet, so the next reply replaces it.
void Benchmark::OnPingReply(const uint32_t& sentMs) {
    // Differences of 32-bit millisecond values stay right across the wrap.
    const uint32_t latency = NowMs32() - sentMs;
    pingCount_.fetch_add(1);
    pingTotal_.fetch_add(latency);
    lastPing_.store(latency);
    const uint32_t min = pingMin_.load();
    if (min == 0 || latency < min)
        pingMin_.store(latency);
}

// The reply brings no stamp, so the delay runs from the latest probe sent.
void Benchmark::OnProbeReply() { probeDelay_.store(NowMs32() - probeStamp_.load()); }

uint32_t Benchmark::LastOf(std::unordered_map<uint32_t, StreamCounter>& table, uint32_t id) {
    auto it = table.find(id);
    if (it != table.end())
        return it->second.last;
    // A lone stream answers for an unknown id as well; with two or more, an unknown id gives 0.
    if (table.size() == 1)
        return table.begin()->second.last;
    return 0;
}

int Benchmark::GetFrameRate(int streamId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(LastOf(frames_, static_cast<uint32_t>(streamId)));
}

double Benchmark::GetBitRate(int streamId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<double>(LastOf(bytes_, static_cast<uint32_t>(streamId)));
}

double Benchmark::GetAverageRate() {
    const int64_t elapsed = clock_() - start_.load();
    // Also covers a clock set back behind the start. Otherwise 48000 bytes over 1500 ms give 32000
    // bytes per second.
    if (elapsed < 1)
        return 0.0;
    return static_cast<double>(audioBytes_.load()) / (static_cast<double>(elapsed) / 1000.0);
}
