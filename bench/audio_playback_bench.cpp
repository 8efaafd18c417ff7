// Session audio: the CELT adapter's decode time against a bare libopus loop
// over the same frames, the buffering PulseAudio keeps for the program's
// output stream against a stream opened with default attributes, and the
// longest silence inside two seconds of tone played through the program's
// player, as the default sink's monitor records it. Each row alternates
// rounds with its baseline; the decode baseline decodes the same packets to
// the same sample format, without the adapter's buffer hand-over.
#include <opus/opus_custom.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "media/AudioDecoderCelt.h"
#include "media/AudioOutputPulseAudio.h"
#include "media/MediaPlayer.h"

using Clock = std::chrono::steady_clock;

namespace {

// Encodes a 440 Hz stereo tone into one packet per frame, so 2000 frames of 480 samples make 20 s
// of sound. Both channels carry the same sample, with a peak of 16000 out of 32767.
std::vector<std::vector<uint8_t>> EncodeTone(uint16_t frameSize, int frames) {
    int err = 0;
    OpusCustomMode* mode = opus_custom_mode_create(48000, frameSize, &err);
    OpusCustomEncoder* enc = opus_custom_encoder_create(mode, 2, &err);
    std::vector<std::vector<uint8_t>> out;
    std::vector<int16_t> pcm(size_t(frameSize) * 2);
    // Counts samples over the whole tone and is not reset per frame, so the sine runs on smoothly
    // across frame borders instead of clicking at each one.
    size_t n = 0;
    for (int f = 0; f < frames; ++f) {
        for (size_t i = 0; i < frameSize; ++i, ++n)
            pcm[2 * i] = pcm[2 * i + 1] = int16_t(16000 * std::sin(2 * M_PI * 440 * double(n) / 48000));
        // The packet's size is the encoder's byte limit: 240 bytes for a 480-sample frame. It is
        // cut to the real length afterwards; an encoder error leaves an empty packet, so there is
        // still one packet per frame.
        std::vector<uint8_t> packet(frameSize / 2);
        const int len = opus_custom_encode(enc, pcm.data(), frameSize, packet.data(), int(packet.size()));
        packet.resize(size_t(len > 0 ? len : 0));
        out.push_back(std::move(packet));
    }
    // The encoder refers to the mode, so the mode has to outlive it.
    opus_custom_encoder_destroy(enc);
    opus_custom_mode_destroy(mode);
    return out;
}

// Mean time per packet of the plain library calls. Creating the decoder and both output buffers
// happens before the clock starts, as in AdapterDecodeNs, so only the decode loops are compared.
// The packet list must not be empty, since the total is divided by its size.
double BareDecodeNs(uint16_t frameSize, bool floats, const std::vector<std::vector<uint8_t>>& packets) {
    int err = 0;
    OpusCustomMode* mode = opus_custom_mode_create(48000, frameSize, &err);
    OpusCustomDecoder* dec = opus_custom_decoder_create(mode, 2, &err);
    std::vector<float> f(size_t(frameSize) * 2);
    std::vector<int16_t> s(size_t(frameSize) * 2);
    const auto start = Clock::now();
    int failed = 0;
    for (const auto& p : packets) {
        const int got = floats ? opus_custom_decode_float(dec, p.data(), int(p.size()), f.data(), frameSize)
                               : opus_custom_decode(dec, p.data(), int(p.size()), s.data(), frameSize);
        // Failures are only counted inside the timed loop; reporting them waits until the clock
        // has been read.
        failed += got < 0;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    // A baseline that decoded nothing would make any figure look good.
    if (failed) {
        std::fprintf(stderr, "bare libopus failed to decode %d of %zu packets\n", failed, packets.size());
        std::exit(bench::kFailed);
    }
    opus_custom_decoder_destroy(dec);
    opus_custom_mode_destroy(mode);
    return ns / double(packets.size());
}

// Mean time per packet through the adapter, or -1 when it rejects the format. The caller's
// division by 1000 keeps that negative, which makes Alternate stop.
double AdapterDecodeNs(const AudioFormat& format, const std::vector<std::vector<uint8_t>>& packets) {
    AudioDecoderCelt decoder;
    if (!decoder.Init(format))
        return -1;
    std::vector<uint8_t> block(AudioDecoderCelt::BlockBytes(format));
    const auto start = Clock::now();
    for (const auto& p : packets)
        decoder.Decode(p.data(), int32_t(p.size()), block.data(), int32_t(block.size()));
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(packets.size());
}

// Plays 2 s of silence in real time, then asks the server how much it holds.
double LatencyAfterSteadyPlayMs(pa_simple* s, const AudioFormat& format) {
    const size_t frameBytes = AudioDecoderCelt::BlockBytes(format);
    std::vector<uint8_t> block(frameBytes);
    // 480 samples at 48000 Hz give 10 ms, hence 200 blocks in 2 s. The zero-filled block is
    // silence, and the stream stays owned by the caller.
    const double frameMs = 1000.0 * format.frameSize / format.sampleRate;
    const auto start = Clock::now();
    for (int i = 0; i < int(2000 / frameMs); ++i) {
        int err = 0;
        // Each deadline is counted from the common start, not from the previous wake-up, so
        // oversleeping in one frame does not add up: the first block is due at 10 ms and the 200th
        // at 2000 ms.
        pa_simple_write(s, block.data(), block.size(), &err);
        // Keep to real time: the decoder feeds one frame per frame period.
        const auto due = start + std::chrono::microseconds(int64_t((i + 1) * frameMs * 1000));
        while (Clock::now() < due)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    int err = 0;
    // The server reports microseconds; the rows are in milliseconds.
    return double(pa_simple_get_latency(s, &err)) / 1000.0;
}

// Plays two seconds of tone through the program's player and returns the
// longest silence between the first and the last sound the default sink's
// monitor heard, in ms; negative when nothing could be measured.
double LongestGapThroughThePlayerMs(const AudioFormat& format) {
    constexpr float kSound = 0.01f;  // a sample above this is sound
    pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // A stereo float frame is 8 bytes, so this is 3840 bytes, the same as the 960 floats the
    // reader asks for at a time. The fields set to -1 leave the choice to the server.
    attr.fragsize = 48000 * 8 / 100;  // 10 ms reads
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    int err = 0;
    pa_simple* record = pa_simple_new(nullptr, "bench", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "record",
                                      &sampleFormat, nullptr, &attr, &err);
    if (!record)
        return -1;
    // Guards samples: the reader's insert may move the vector's storage while this thread scans
    // it.
    std::mutex mutex;
    std::vector<float> samples;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<float> chunk(960);
        while (!stop) {
            int e = 0;
            // The blocking read runs outside the lock; otherwise span() would have to wait for the
            // recording on each poll.
            if (pa_simple_read(record, chunk.data(), chunk.size() * sizeof(float), &e) < 0)
                break;
            std::lock_guard<std::mutex> lock(mutex);
            samples.insert(samples.end(), chunk.begin(), chunk.end());
        }
    });
    // Length in stereo frames from the first to the last sound heard so far, both included, or 0
    // before any sound. A frame counts as sound when either channel is above the threshold.
    const auto span = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        long first = -1, last = -1;
        for (size_t i = 0; i + 1 < samples.size(); i += 2)
            if (std::fabs(samples[i]) > kSound || std::fabs(samples[i + 1]) > kSound) {
                last = long(i / 2);
                if (first < 0)
                    first = last;
            }
        return first < 0 ? 0L : last - first + 1;
    };
    auto store = std::make_shared<MediaPlayer>(std::weak_ptr<IMediaPlayerSession>(), false);
    double gap = -1;
    if (store->InitAudioPlayer(format)) {
        uint32_t ts = 1;
        // Two seconds of packets, 200 of them for 480-sample frames. This loop does no pacing of
        // its own, unlike LatencyAfterSteadyPlayMs.
        for (const auto& packet : EncodeTone(format.frameSize, int(2 * 48000 / format.frameSize))) {
            auto buffer = store->GetAvailableEncodedAudioDataBuffer();
            buffer->timestamp = ts++;
            buffer->length = int32_t(packet.size());
            buffer->data.resize(packet.size());
            std::memcpy(buffer->data.data(), packet.data(), packet.size());
            store->PushEncodedAudioData(buffer);
        }
        const auto until = Clock::now() + std::chrono::seconds(30);
        // Waits for 91,200 frames, 1.9 s of the 2 s tone, so a slightly clipped start or end does
        // not hold it up. After 30 s it goes on with whatever was recorded.
        while (span() < 48000 * 19 / 10 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        store->ReleaseAudioPlayer();
        // The monitor hands its data over in blocks: let the last ones come.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // The reader is still recording at this point, so the scan needs the lock.
        std::lock_guard<std::mutex> lock(mutex);
        // first starts beyond the possible frame indexes. If no sound was found it stays above
        // last, or equals it for an empty recording, and the gap remains -1.
        size_t first = samples.size(), last = 0, run = 0, longest = 0;
        for (size_t i = 0; i + 1 < samples.size(); i += 2)
            if (std::fabs(samples[i]) > kSound || std::fabs(samples[i + 1]) > kSound) {
                first = std::min(first, i / 2);
                last = i / 2;
            }
        // Only silence between the first and last sound counts, not the lead-in or the tail. A run
        // grows while both channels are quiet and restarts at the first sound: 480 silent frames
        // in a row make 10 ms. The tone's own zero crossings add runs of very few samples.
        for (size_t f = first; f <= last && f < samples.size() / 2; ++f) {
            const bool silent = std::fabs(samples[2 * f]) < kSound && std::fabs(samples[2 * f + 1]) < kSound;
            run = silent ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        if (first < last)
            gap = 1000.0 * double(longest) / 48000.0;
    }
    // The order matters: the reader uses the record stream until it has been joined, so the stream
    // can be freed only after that. The flag is seen once the current read returns.
    stop = true;
    reader.join();
    pa_simple_free(record);
    return gap;
}

}  // namespace

int main() {
    bool allMet = true;
    for (uint16_t frameSize : {uint16_t(480), uint16_t(960)}) {
        // Encoded once per frame size, so both sample formats, both sides and all rounds decode
        // identical packets.
        const auto packets = EncodeTone(frameSize, 2000);
        for (uint16_t bits : {uint16_t(16), uint16_t(32)}) {
            AudioFormat format;
            format.sampleRate = 48000;
            format.bitsPerSample = bits;
            format.frameSize = frameSize;
            const bench::Rounds r = bench::Alternate(
                bench::kMinRounds, [&] { return AdapterDecodeNs(format, packets) / 1000; },
                [&] { return BareDecodeNs(frameSize, bits == 32, packets) / 1000; });
            // Play time of one frame in microseconds: 10,000 for 480 samples. A decode of 100 us
            // is then a 1% share, and the 2% limit allows 200 us.
            const double frameUs = 1e6 * frameSize / 48000.0;
            const std::string what = "celt decode " + std::to_string(frameSize) + (bits == 16 ? " s16" : " float");
            // The &= form still evaluates its right side after an earlier miss, so later rows are
            // measured and printed too.
            allMet &= bench::RatioRow(what, r, "us", bench::AtMost(1.10, "<= 1.10x"), "bare libopus");
            std::vector<double> share;
            for (double us : r.ours)
                share.push_back(100 * us / frameUs);
            allMet &= bench::LimitRow(what + " share of play time", share, "%",
                                      bench::Figure(frameUs / 1000, "ms frame"), bench::AtMost(2, "<= 2%"));
        }
    }

    // Checked only now because the decode rows need no sound server; they have already been
    // printed when this returns.
    if (!std::getenv("PULSE_SERVER")) {
        std::fprintf(stderr, "PulseAudio buffering: no sound server (PULSE_SERVER not set)\n");
        return bench::kFailed;
    }
    AudioFormat format;
    format.sampleRate = 48000;
    format.bitsPerSample = 16;
    format.frameSize = 480;
    pa_sample_spec sample{PA_SAMPLE_S16LE, 48000, 2};
    // Cleared by whichever side fails to open, so that a failed measurement ends with kFailed and
    // not with a missed row.
    bool opened = true;
    const bench::Rounds buffering = bench::Alternate(
        bench::kMinRounds,
        [&] {
            // Local to the round, so each round measures a newly opened output, just as the
            // baseline opens a new stream.
            AudioOutputPulseAudio output;
            if (!output.Init(format) || !output.Connection()) {
                std::fprintf(stderr, "PulseAudio buffering: the program's output did not open\n");
                opened = false;
                return -1.0;
            }
            return LatencyAfterSteadyPlayMs(output.Connection(), format);
        },
        [&] {
            int err = 0;
            // The null channel map and buffer attributes ask for the server's defaults, which is
            // what makes this the baseline.
            pa_simple* plain = pa_simple_new(nullptr, "bench", PA_STREAM_PLAYBACK, nullptr, "baseline",
                                             &sample, nullptr, nullptr, &err);
            if (!plain) {
                std::fprintf(stderr, "PulseAudio buffering: no server (%s)\n", pa_strerror(err));
                opened = false;
                return -1.0;
            }
            const double ms = LatencyAfterSteadyPlayMs(plain, format);
            pa_simple_free(plain);
            return ms;
        });
    if (!opened)
        return bench::kFailed;
    // The default stream's median is only shown for reference; the verdict is the program's own
    // median against 100 ms.
    allMet &= bench::LimitRow("pulse buffering after 2 s", buffering.ours, "ms",
                              bench::Figure(bench::Median(buffering.base), "ms default stream"),
                              bench::AtMost(100, "<= 100 ms"));
    // The player keeps a 40 ms buffer filled: no silence of half of it.
    for (uint16_t bits : {uint16_t(16), uint16_t(32)}) {
        format.bitsPerSample = bits;
        std::vector<double> gaps;
        for (int i = 0; i < bench::kMinRounds; ++i) {
            // There is no baseline to alternate with, so the rounds are a plain loop. One failed
            // round ends the program instead of leaving a median over fewer rounds.
            const double gap = LongestGapThroughThePlayerMs(format);
            if (gap < 0) {
                std::fprintf(stderr, "longest gap: not measured (no monitor or no player)\n");
                return bench::kFailed;
            }
            gaps.push_back(gap);
        }
        allMet &= bench::LimitRow(std::string("longest gap in a 2 s tone, ") + (bits == 16 ? "s16" : "float"),
                                  gaps, "ms", "40 ms buffer", bench::AtMost(20, "<= 20 ms"));
    }
    return bench::ExitStatus(allMet);
}
