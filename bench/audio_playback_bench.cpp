// Session audio: the CELT adapter's decode time against a bare libopus loop
// over the same frames, and the buffering PulseAudio keeps for the
// program's output stream against a stream opened with default attributes.
#include <opus/opus_custom.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "media/AudioDecoderCelt.h"
#include "media/AudioOutputPulseAudio.h"
#include "media/MediaPlayer.h"

using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::vector<uint8_t>> EncodeTone(uint16_t frameSize, int frames) {
    int err = 0;
    OpusCustomMode* mode = opus_custom_mode_create(48000, frameSize, &err);
    OpusCustomEncoder* enc = opus_custom_encoder_create(mode, 2, &err);
    std::vector<std::vector<uint8_t>> out;
    std::vector<int16_t> pcm(size_t(frameSize) * 2);
    size_t n = 0;
    for (int f = 0; f < frames; ++f) {
        for (size_t i = 0; i < frameSize; ++i, ++n)
            pcm[2 * i] = pcm[2 * i + 1] = int16_t(16000 * std::sin(2 * M_PI * 440 * double(n) / 48000));
        std::vector<uint8_t> packet(frameSize / 2);
        const int len = opus_custom_encode(enc, pcm.data(), frameSize, packet.data(), int(packet.size()));
        packet.resize(size_t(len > 0 ? len : 0));
        out.push_back(std::move(packet));
    }
    opus_custom_encoder_destroy(enc);
    opus_custom_mode_destroy(mode);
    return out;
}

double BareDecodeNs(uint16_t frameSize, bool floats, const std::vector<std::vector<uint8_t>>& packets) {
    int err = 0;
    OpusCustomMode* mode = opus_custom_mode_create(48000, frameSize, &err);
    OpusCustomDecoder* dec = opus_custom_decoder_create(mode, 2, &err);
    std::vector<float> f(size_t(frameSize) * 2);
    std::vector<int16_t> s(size_t(frameSize) * 2);
    const auto start = Clock::now();
    for (const auto& p : packets) {
        if (floats)
            opus_custom_decode_float(dec, p.data(), int(p.size()), f.data(), frameSize);
        else
            opus_custom_decode(dec, p.data(), int(p.size()), s.data(), frameSize);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    opus_custom_decoder_destroy(dec);
    opus_custom_mode_destroy(mode);
    return ns / double(packets.size());
}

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
    const double frameMs = 1000.0 * format.frameSize / format.sampleRate;
    const auto start = Clock::now();
    for (int i = 0; i < int(2000 / frameMs); ++i) {
        int err = 0;
        pa_simple_write(s, block.data(), block.size(), &err);
        // Keep to real time: the decoder feeds one frame per frame period.
        const auto due = start + std::chrono::microseconds(int64_t((i + 1) * frameMs * 1000));
        while (Clock::now() < due)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    int err = 0;
    return double(pa_simple_get_latency(s, &err)) / 1000.0;
}

}  // namespace

int main() {
    bool allMet = true;
    for (uint16_t frameSize : {uint16_t(480), uint16_t(960)}) {
        const auto packets = EncodeTone(frameSize, 2000);
        for (uint16_t bits : {uint16_t(16), uint16_t(32)}) {
            AudioFormat format;
            format.sampleRate = 48000;
            format.bitsPerSample = bits;
            format.frameSize = frameSize;
            // Warm both paths once, then measure alternately and keep the best.
            double bare = 1e18, adapter = 1e18;
            for (int round = 0; round < 5; ++round) {
                bare = std::min(bare, BareDecodeNs(frameSize, bits == 32, packets));
                adapter = std::min(adapter, AdapterDecodeNs(format, packets));
            }
            const double frameNs = 1e9 * frameSize / 48000.0;
            const std::string what = "celt decode " + std::to_string(frameSize) + (bits == 16 ? " s16" : " float");
            allMet &= bench::Row(what, bench::Figure(adapter / 1000, "us"), bench::Figure(bare / 1000, "us"),
                                 adapter / bare, "<= 1.10x", adapter / bare <= 1.10);
            allMet &= bench::Row(what + " share of play time", bench::Figure(100 * adapter / frameNs, "%"),
                                 bench::Figure(frameNs / 1e6, "ms frame"), adapter / frameNs, "< 2%",
                                 adapter / frameNs < 0.02);
        }
    }

    if (!std::getenv("PULSE_SERVER")) {
        std::printf("PulseAudio buffering: skipped (PULSE_SERVER not set)\n");
        return allMet ? 0 : 1;
    }
    AudioFormat format;
    format.sampleRate = 48000;
    format.bitsPerSample = 16;
    format.frameSize = 480;
    pa_sample_spec sample{PA_SAMPLE_S16LE, 48000, 2};
    int err = 0;
    pa_simple* plain = pa_simple_new(nullptr, "bench", PA_STREAM_PLAYBACK, nullptr, "baseline", &sample, nullptr,
                                     nullptr, &err);
    if (!plain) {
        std::printf("PulseAudio buffering: no server (%s)\n", pa_strerror(err));
        return allMet ? 0 : 1;
    }
    const double baseline = LatencyAfterSteadyPlayMs(plain, format);
    pa_simple_free(plain);
    AudioOutputPulseAudio output;
    if (!output.Init(format) || !output.Connection()) {
        std::printf("PulseAudio buffering: the program's output did not open\n");
        return 1;
    }
    const double ours = LatencyAfterSteadyPlayMs(output.Connection(), format);
    allMet &= bench::Row("pulse buffering after 2 s", bench::Figure(ours, "ms"), bench::Figure(baseline, "ms"),
                         ours / baseline, "< 100 ms", ours < 100);
    return allMet ? 0 : 1;
}
