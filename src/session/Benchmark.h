#pragma once
// Per-session traffic statistics and the one-second ticker that drives the
// session's keep-alive ping (and, when probing, its latency probe).
//
// Threads: the ticker (owned here); the video intake (AddFrame, AddBytes,
// OnProbeReply); the receive thread (AddAudioBytes, OnPingReply); the GUI
// (getters); the session manager (Reset). The mutex guards the two tables
// and is never held while the listener runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

class IBenchmarkListener;

class Benchmark {
public:
    struct StreamCounter {
        uint32_t current = 0;
        uint32_t minimum = 0xFFFFFFFF;
        uint32_t maximum = 0;
        uint32_t last = 0;
        uint32_t total = 0;
        double average = 0.0;
    };
    // Wall-clock milliseconds since the epoch; empty: the system's.
    using Clock = std::function<int64_t()>;
    static constexpr std::chrono::milliseconds kPeriod{1000};

    // `period` is the ticker's (one second in the program).
    explicit Benchmark(bool probing = true, Clock clock = {},
                       std::chrono::milliseconds period = kPeriod);
    // Stops and joins the ticker.
    virtual ~Benchmark();
    Benchmark(const Benchmark&) = delete;
    Benchmark& operator=(const Benchmark&) = delete;

    // Records the start and starts the ticker; false when the thread could
    // not be made.
    bool StartThread();
    // Raises the stop flag and wakes the ticker; returns at once.
    void Stop();
    // Stop, then wait for the ticker to end (not from the ticker itself).
    void StopAndJoin();
    void SetListener(IBenchmarkListener* listener) { listener_.store(listener); }
    void Reset();

    void AddFrame(int streamId);
    void AddBytes(int bytes, int streamId);
    void AddAudioBytes(int bytes);
    void OnPingReply(const uint32_t& sentMs);
    void OnProbeReply();

    int GetFrameRate(int streamId);
    double GetBitRate(int streamId);
    double GetAverageRate();

    uint32_t PingCount() const { return pingCount_.load(); }
    uint32_t PingTotal() const { return pingTotal_.load(); }
    uint32_t PingMinimum() const { return pingMin_.load(); }

    // One tick's work (counters, ping, probe) as the ticker runs it after
    // each sleep. False when the ticker should end.
    bool Tick();

protected:
    // Starts the ticker thread; false when it could not be made.
    virtual bool StartTicker();

private:
    void Run();
    void UpdateCounters();
    bool SendPing();
    bool SendLatencyProbe();
    uint32_t NowMs32() const { return static_cast<uint32_t>(clock_()); }
    static void Count(std::unordered_map<uint32_t, StreamCounter>& table, uint32_t id,
                      uint32_t amount);
    static uint32_t LastOf(std::unordered_map<uint32_t, StreamCounter>& table, uint32_t id);

    Clock clock_;
    std::mutex mutex_;
    std::atomic<IBenchmarkListener*> listener_{nullptr};
    std::thread ticker_;
    std::atomic<bool> stop_{false};
    std::mutex waitMutex_;
    std::condition_variable wake_;
    const std::chrono::milliseconds period_;

    std::atomic<uint32_t> probeStamp_{0};
    std::atomic<uint32_t> lastPing_{0};
    std::atomic<uint32_t> probeDelay_{0};
    std::atomic<uint32_t> pingCount_{0};
    std::atomic<uint32_t> pingTotal_{0};
    std::atomic<uint32_t> pingMin_{0};
    std::atomic<int64_t> start_{0};
    std::unordered_map<uint32_t, StreamCounter> frames_;
    std::unordered_map<uint32_t, StreamCounter> bytes_;
    // 64-bit: a long session passes 2 GiB of audio.
    std::atomic<int64_t> audioBytes_{0};
    const bool probing_;
};
