// The encoded-media store under the session's load: how long the video
// consumer's push takes while three windows drain their streams at 60
// packets a second, against pushes with no fetch running, and whether the
// pools stay at their first size over a minute of video and audio (counted
// once). The push rows are medians of rounds alternating loaded and idle.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "common/Logger.h"
#include "media/MediaPlayer.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono;

namespace {

constexpr size_t kPacketBytes = 20000;  // a 1080p P-frame at a few Mbit/s

double Push(MediaPlayer& store, int32_t stream, uint32_t ts) {
    const auto start = Clock::now();
    auto buffer = store.GetAvailableEncodedVideoDataBuffer();
    buffer->streamId = stream;
    buffer->timestamp = ts;
    buffer->length = int32_t(kPacketBytes);
    buffer->data.assign(kPacketBytes, 0x5A);
    store.PushEncodedVideoData(buffer);
    return duration<double, std::micro>(Clock::now() - start).count();
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A window's fetch loop, as the video player runs it.
void Drain(MediaPlayer& store, int32_t stream, std::atomic<bool>& stop) {
    while (!stop) {
        auto batch = store.GetEncodedVideoData(stream);
        for (const auto& b : batch)
            store.ReleaseEncodedVideoDataBuffer(b);
        if (batch.empty())
            std::this_thread::sleep_for(milliseconds(5));
    }
}

// Push latencies (us) at 60 packets a second per stream for the given time.
std::vector<double> Run(int streams, bool drain, seconds length) {
    auto store = std::make_shared<MediaPlayer>(std::weak_ptr<IMediaPlayerSession>(), false);
    std::atomic<bool> stop{false};
    std::vector<std::thread> windows;
    if (drain)
        for (int w = 0; w < 3; ++w)
            windows.emplace_back([&, w] { Drain(*store, w, stop); });
    std::vector<double> latencies;
    const auto start = Clock::now();
    uint32_t ts = 0;
    for (int tick = 0; Clock::now() - start < length; ++tick) {
        for (int s = 0; s < streams; ++s)
            latencies.push_back(Push(*store, s, ++ts));
        if (!drain && tick % 30 == 29) {
            // Nobody fetches: empty the queues untimed, so the pool never
            // has to grow and the baseline measures the push alone.
            for (int s = 0; s < streams; ++s)
                for (const auto& b : store->GetEncodedVideoData(s))
                    store->ReleaseEncodedVideoDataBuffer(b);
        }
        std::this_thread::sleep_until(start + microseconds(int64_t((tick + 1) * 16667)));
    }
    stop = true;
    store->StopAllVideoStreams();
    for (auto& t : windows)
        t.join();
    return latencies;
}

}  // namespace

int main() {
    // The store logs its timeouts and drops; the figures are what counts.
    GetLogger().Install(std::make_shared<spdlog::logger>("ZNB"));
    const int seconds = std::getenv("BENCH_SECONDS") ? std::atoi(std::getenv("BENCH_SECONDS")) : 60;
    bool allMet = true;
    for (int streams : {1, 3}) {
        std::vector<double> p50, base50;
        const bench::Rounds r = bench::Alternate(
            bench::kMinRounds,
            [&] {
                const auto loaded = Run(streams, true, std::chrono::seconds(2));
                p50.push_back(Percentile(loaded, 0.5));
                return Percentile(loaded, 0.99);
            },
            [&] {
                const auto idle = Run(streams, false, std::chrono::seconds(2));
                base50.push_back(Percentile(idle, 0.5));
                return Percentile(idle, 0.99);
            });
        const std::string what = "video push, " + std::to_string(streams) + " stream(s), 3 windows draining";
        std::printf("%s: p50 %.1f us (idle %.1f us), medians\n", what.c_str(), bench::Median(p50),
                    bench::Median(base50));
        allMet &= bench::RatioRow(what + " p99", r, "us", bench::AtMost(2, "<= 2x"), "idle");
        allMet &= bench::LimitRow(what + " p99, absolute", r.ours, "us", "-",
                                  bench::AtMost(1000, "< 1 ms"));
    }

    // A minute at 60 frames and 100 audio packets a second, drained as the
    // window and the audio player do.
    auto store = std::make_shared<MediaPlayer>(std::weak_ptr<IMediaPlayerSession>(), false);
    std::atomic<bool> stop{false};
    std::thread window([&] { Drain(*store, 0, stop); });
    std::thread audio([&] {
        while (!stop)
            for (const auto& b : store->GetEncodedAudioData())
                store->ReleaseEncodedAudioDataBuffer(b);
    });
    const auto start = Clock::now();
    uint32_t ts = 0;
    for (int tick = 0; Clock::now() - start < std::chrono::seconds(seconds); ++tick) {
        if (tick % 5 < 3)  // 60 of every 100 ticks carry a frame
            Push(*store, 0, ts);
        auto a = store->GetAvailableEncodedAudioDataBuffer();
        a->timestamp = ts;
        a->length = 160;
        a->data.assign(160, 0);
        store->PushEncodedAudioData(a);
        ts += 10;
        std::this_thread::sleep_until(start + milliseconds(10 * (tick + 1)));
    }
    stop = true;
    store->StopAudio();
    store->StopAllVideoStreams();
    window.join();
    audio.join();
    const size_t video = store->VideoPoolSize(), audioPool = store->AudioPoolSize();
    allMet &= bench::Row("video pool after " + std::to_string(seconds) + " s", std::to_string(video) + " buffers",
                         "64 buffers", double(video) / 64, "no growth", video <= MediaPlayer::kVideoPoolSize);
    allMet &= bench::Row("audio pool after " + std::to_string(seconds) + " s", std::to_string(audioPool) + " buffers",
                         "1024 buffers", double(audioPool) / 1024, "no growth",
                         audioPool <= MediaPlayer::kAudioPoolSize);
    return bench::ExitStatus(allMet);
}
