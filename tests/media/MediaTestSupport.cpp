/*
 * Gives the media tests their fixtures: captured log lines, generated and encoded tones, ways to
 * push frames into a store, and a PulseAudio loopback whose sound can be measured. A typical audio
 * path runs from SinePcm through EncodeFrames and PushAudio into a store; what is played into a
 * NullSink is recorded from its monitor by MonitorRecorder, and AnalyseTone then measures the
 * samples that Stop returns. PCM and recordings are interleaved stereo throughout, so a frame is
 * two samples. The Qt messages are file-wide state shared by all LogCapture objects, while the
 * recorder's samples are filled by its own thread under its mutex.
 */
#include "MediaTestSupport.h"

#include <opus/opus_custom.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <cstring>

#include "TestSupport.h"

namespace mediatest {
namespace {
std::mutex g_qtMutex;
std::vector<std::string> g_qtMessages;

// Qt takes a plain function pointer here, so the messages have to live at file level. Qt calls the
// handler on whichever thread logs, hence the lock.
void QtHandler(QtMsgType, const QMessageLogContext&, const QString& text) {
    std::lock_guard<std::mutex> lock(g_qtMutex);
    g_qtMessages.push_back(text.toStdString());
}
}  // namespace

// Creating a second capture clears the Qt messages of the first. The ring holds the last 100000
// lines; beyond that the oldest are overwritten, and counts and indexes cover only what remains.
LogCapture::LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100000)) {
    GetLogger();  // build the real one first, so ours replaces it for good
    auto logger = std::make_shared<spdlog::logger>("ZNB", sink_);
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%v");
    GetLogger().Install(logger);
    {
        std::lock_guard<std::mutex> lock(g_qtMutex);
        g_qtMessages.clear();
    }
    qInstallMessageHandler(QtHandler);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(nullptr);
}

std::vector<std::string> LogCapture::Lines() const {
    return sink_->last_formatted();
}

bool LogCapture::Contains(const std::string& text) const {
    return IndexOf(text) >= 0;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
size_t LogCapture::Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : Lines())
        n += line.find(text) != std::string::npos;
    return n;
}

int LogCapture::IndexOf(const std::string& text) const {
    const auto lines = Lines();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

std::vector<std::string> LogCapture::QtMessages() const {
    std::lock_guard<std::mutex> lock(g_qtMutex);
    return g_qtMessages;
}

// Both channels carry the same sine. At -20 dBFS the amplitude is 32767 * 0.1, about 3277; dbfs
// must not exceed 0, or the peaks no longer fit an int16_t. Half a second at 48000 gives 24000
// frames, so 48000 values.
std::vector<int16_t> SinePcm(double freqHz, double dbfs, double seconds, uint32_t rate) {
    const double amplitude = 32767.0 * std::pow(10.0, dbfs / 20.0);
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freqHz * i / rate)));
        pcm[2 * i] = v;
        pcm[2 * i + 1] = v;
    }
    return pcm;
}

// An empty result means the codec could not be set up or there was less than one frame of input; a
// failed encode ends the list early and keeps the frames made so far.
std::vector<std::vector<uint8_t>> EncodeFrames(const std::vector<int16_t>& pcm, uint32_t rate,
                                               uint16_t frameSize, int bytesPerFrame) {
    std::vector<std::vector<uint8_t>> frames;
    int err = 0;
    OpusCustomMode* mode = opus_custom_mode_create(static_cast<opus_int32>(rate), frameSize, &err);
    if (!mode)
        return frames;
    OpusCustomEncoder* enc = opus_custom_encoder_create(mode, 2, &err);
    if (!enc) {
        opus_custom_mode_destroy(mode);
        return frames;
    }
    // The step counts samples of both channels, while the encoder is given frames per channel.
    // With frameSize 240 the step is 480, so 1000 samples give two frames and the last 40 are left
    // out.
    const size_t step = static_cast<size_t>(frameSize) * 2;
    for (size_t at = 0; at + step <= pcm.size(); at += step) {
        std::vector<uint8_t> out(static_cast<size_t>(bytesPerFrame));
        const int n = opus_custom_encode(enc, pcm.data() + at, frameSize, out.data(), bytesPerFrame);
        if (n <= 0)
            break;
        out.resize(static_cast<size_t>(n));
        frames.push_back(std::move(out));
    }
    // The encoder refers to the mode, so it must be destroyed first.
    opus_custom_encoder_destroy(enc);
    opus_custom_mode_destroy(mode);
    return frames;
}

std::shared_ptr<ST_AUDIO_BUFFER> PushAudio(MediaPlayer& store, const std::vector<uint8_t>& frame,
                                           uint32_t timestamp) {
    auto buffer = store.GetAvailableEncodedAudioDataBuffer();
    if (!buffer)  // every buffer taken: the frame is dropped, as the session does
        return nullptr;
    buffer->timestamp = timestamp;
    buffer->length = static_cast<int32_t>(frame.size());
    buffer->data.resize(frame.size());
    if (!frame.empty())  // an empty frame has no bytes to copy from
        std::memcpy(buffer->data.data(), frame.data(), frame.size());
    store.PushEncodedAudioData(buffer);
    return buffer;
}

// Counts by draining the pool until it answers null, which works because the audio pool does not
// grow. The buffers are held until the count is done; released inside the loop, the same one would
// be handed out again without end.
size_t FreeAudioBuffers(MediaPlayer& store) {
    std::vector<std::shared_ptr<ST_AUDIO_BUFFER>> taken;
    while (auto buffer = store.GetAvailableEncodedAudioDataBuffer())
        taken.push_back(std::move(buffer));
    for (const auto& buffer : taken)
        store.ReleaseEncodedAudioDataBuffer(buffer);
    return taken.size();
}

// Needs no null check as PushAudio does, since a full video pool grows. The push result is not
// passed on: if the stream is refused, the returned buffer is already released and its data empty.
std::shared_ptr<ST_VIDEO_BUFFER> PushVideo(MediaPlayer& store, int32_t streamId, uint32_t timestamp,
                                           size_t length) {
    auto buffer = store.GetAvailableEncodedVideoDataBuffer();
    buffer->streamId = streamId;
    buffer->timestamp = timestamp;
    buffer->length = static_cast<int32_t>(length);
    buffer->data.assign(length, 0);
    store.PushEncodedVideoData(buffer);
    return buffer;
}

bool HavePulse() {
    const char* server = std::getenv("PULSE_SERVER");
    return server && *server;
}

// An empty string stands for failure, but also for a command that succeeds without printing
// anything.
std::string RunPactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::RunChild(argv);
    return r.exitCode == 0 ? r.out : std::string();
}

// The process id and serial keep names apart between test processes and between sinks of one
// process. pactl prints the new module's index, which the destructor needs to unload it.
NullSink::NullSink() {
    static std::atomic<int> serial{0};
    name_ = "media_test_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    const std::string out = RunPactl({"load-module", "module-null-sink", "sink_name=" + name_,
                                      "rate=48000", "channels=2"});
    if (!out.empty())
        index_ = std::atoi(out.c_str());
}

NullSink::~NullSink() {
    if (index_ >= 0)
        RunPactl({"unload-module", std::to_string(index_)});
}

namespace {
// A sample above this is sound, not silence.
constexpr float kSoundThreshold = 0.01f;
}  // namespace

MonitorRecorder::MonitorRecorder(const std::string& sinkName) {
    pa_sample_spec sample{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = 48000 * 8 / 100;  // 10 ms reads
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    int err = 0;
    const std::string source = sinkName + ".monitor";
    auto* s = pa_simple_new(nullptr, "media tests", PA_STREAM_RECORD, source.c_str(), "record", &sample,
                            nullptr, &attr, &err);
    if (!s)
        return;
    simple_ = s;
    ok_ = true;
    // Started last, once simple_ is set, because the thread reads it without a lock. Each read
    // fills 960 floats, that is 480 frames or 10 ms, and stop_ is looked at only between reads.
    thread_ = std::thread([this] {
        std::vector<float> chunk(960);
        while (!stop_) {
            int e = 0;
            if (pa_simple_read(static_cast<pa_simple*>(simple_), chunk.data(), chunk.size() * sizeof(float),
                               &e) < 0)
                break;
            std::lock_guard<std::mutex> lock(mutex_);
            // Frames recorded before this chunk, which makes the sound positions count from the
            // start of the recording: in the third chunk base is 960, so a sound at i = 10 is
            // frame 965.
            const long base = static_cast<long>(samples_.size() / 2);
            for (size_t i = 0; i + 1 < chunk.size(); i += 2) {
                if (std::fabs(chunk[i]) > kSoundThreshold || std::fabs(chunk[i + 1]) > kSoundThreshold) {
                    lastSound_ = base + static_cast<long>(i / 2);
                    if (firstSound_ < 0)
                        firstSound_ = lastSound_;
                }
            }
            samples_.insert(samples_.end(), chunk.begin(), chunk.end());
        }
    });
}

// Only the sleeps count towards the timeout, so the real wait can be longer; a timeout of 0
// returns false without looking.
bool MonitorRecorder::WaitForFrames(size_t frames, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (samples_.size() / 2 >= frames)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The span runs from the first to the last sounding frame, silence between them included: frames
// 100 to 579 make 480.
bool MonitorRecorder::WaitForSoundSpan(size_t frames, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (firstSound_ >= 0 && static_cast<size_t>(lastSound_ - firstSound_ + 1) >= frames)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

MonitorRecorder::~MonitorRecorder() {
    Stop();
}

// The thread must be joined before the stream it reads is freed; after that samples_ needs no
// lock. Calling it again, as the destructor does, skips both steps.
std::vector<float> MonitorRecorder::Stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (simple_) {
        pa_simple_free(static_cast<pa_simple*>(simple_));
        simple_ = nullptr;
    }
    return samples_;
}

namespace {
// Power of one channel at a single frequency, by the Goertzel recurrence. It is not normalised, so
// values compare only over the same number of frames. The caller keeps from + frames within the
// recording.
double Goertzel(const std::vector<float>& x, size_t channel, size_t from, size_t frames, double freq,
                uint32_t rate) {
    const double w = 2 * M_PI * freq / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < frames; ++i) {
        const double s = x[2 * (from + i) + channel] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}
}  // namespace

ToneAnalysis AnalyseTone(const std::vector<float>& x, uint32_t rate) {
    ToneAnalysis a;
    const size_t frames = x.size() / 2;
    const float threshold = kSoundThreshold;
    size_t first = frames, last = 0;
    for (size_t i = 0; i < frames; ++i) {
        if (std::fabs(x[2 * i]) > threshold || std::fabs(x[2 * i + 1]) > threshold) {
            first = std::min(first, i);
            last = i;
        }
    }
    // Covers silence, where first is still frames, and a single sounding frame; the result then
    // keeps its defaults.
    if (first >= last)
        return a;
    a.soundSamples = last - first + 1;
    a.firstSound = first;
    a.totalFrames = frames;
    size_t run = 0, longest = 0;
    for (size_t i = first; i <= last; ++i) {
        if (std::fabs(x[2 * i]) < threshold && std::fabs(x[2 * i + 1]) < threshold) {
            longest = std::max(longest, ++run);
        } else {
            run = 0;
        }
    }
    a.longestGapMs = 1000.0 * longest / rate;
    // Analyse one second from 100 ms into the sound, away from the codec's
    // start-up.
    const size_t from = first + rate / 10;
    // Ending at last keeps the reads inside x. For sound from frame 0 to 24000 at 48000, from is
    // 4800 and len 19200; under a quarter second, here 12000, level and pitch are left unset
    // though the gap is filled in.
    const size_t len = std::min<size_t>(rate, last > from ? last - from : 0);
    if (len < rate / 4)
        return a;
    // The level of what sounded: a dropout on a busy machine shortens the
    // sound, it does not make it quieter.
    double sum = 0;
    size_t sounding = 0;
    for (size_t i = 0; i < len; ++i) {
        const double l = x[2 * (from + i)], r = x[2 * (from + i) + 1];
        if (std::fabs(l) < threshold && std::fabs(r) < threshold)
            continue;
        sum += l * l + r * r;
        ++sounding;
    }
    // Mean square over both channels; the tiny addend keeps the logarithm finite. A sine of
    // amplitude 0.1 comes out near -23, 3 dB below its peak level.
    a.rmsDbfs = 10 * std::log10(sum / (2.0 * double(std::max<size_t>(sounding, 1))) + 1e-20);
    for (size_t ch = 0; ch < 2; ++ch) {
        double best = -1, bestHz = 0;
        // The strongest of the 1 Hz steps wins, the lowest on a tie, so an all-zero channel
        // reports 50.
        for (double f = 50; f <= 4000; f += 1) {
            const double p = Goertzel(x, ch, from, len, f, rate);
            if (p > best) {
                best = p;
                bestHz = f;
            }
        }
        (ch == 0 ? a.peakHzLeft : a.peakHzRight) = bestHz;
    }
    return a;
}

}  // namespace mediatest
