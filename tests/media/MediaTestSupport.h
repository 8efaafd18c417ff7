#pragma once
// Helpers of the media tests: a log capture, test audio made with the Opus
// Custom encoder, and a private PulseAudio null sink with a recorder.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Logger.h"
#include "media/MediaPlayer.h"

namespace mediatest {

// Replaces the program's logger by one that keeps every line in memory, and
// collects Qt's critical messages.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines() const;
    bool Contains(const std::string& text) const;
    size_t Count(const std::string& text) const;
    // Index of the first line holding text, or -1.
    int IndexOf(const std::string& text) const;
    std::vector<std::string> QtMessages() const;

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Interleaved stereo 16-bit sine frames of format.frameSize samples.
std::vector<int16_t> SinePcm(double freqHz, double dbfs, double seconds, uint32_t rate);
// Encodes pcm with the Opus Custom encoder into frames of frameSize samples.
std::vector<std::vector<uint8_t>> EncodeFrames(const std::vector<int16_t>& pcm, uint32_t rate,
                                               uint16_t frameSize, int bytesPerFrame = 160);

// Pushes one encoded frame through the store as the audio consumer does;
// the buffer it went in, null when every buffer was taken (dropped).
std::shared_ptr<ST_AUDIO_BUFFER> PushAudio(MediaPlayer& store, const std::vector<uint8_t>& frame,
                                           uint32_t timestamp);
// How many audio buffers nobody holds: takes every free one and gives them
// back. The pool never grows, so kAudioPoolSize means all are back. Running
// the pool dry logs the store's warning (once per store).
size_t FreeAudioBuffers(MediaPlayer& store);
// Pushes one video packet through the store as the video consumer does.
std::shared_ptr<ST_VIDEO_BUFFER> PushVideo(MediaPlayer& store, int32_t streamId, uint32_t timestamp,
                                           size_t length = 16);

bool HavePulse();

// A null sink of the test's own, loaded on the private daemon and unloaded
// on destruction.
class NullSink {
public:
    NullSink();
    ~NullSink();
    bool ok() const { return index_ >= 0; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int index_ = -1;
};

// Records a sink's monitor as float32 stereo 48 kHz on its own thread.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const std::string& sinkName);
    ~MonitorRecorder();
    bool ok() const { return ok_; }
    // Waits until the monitor has delivered this many frames: the sink hands
    // over its first blocks late, and what was played before is lost.
    bool WaitForFrames(size_t frames, int timeoutMs);
    // Waits until the sound received spans this many frames (from its first
    // frame above silence to its last), however late the player runs.
    bool WaitForSoundSpan(size_t frames, int timeoutMs);
    // Stops recording and returns the interleaved samples.
    std::vector<float> Stop();

private:
    void* simple_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<float> samples_;
    // Frame indexes of the first and last sound, under mutex_; -1 before.
    long firstSound_ = -1;
    long lastSound_ = -1;
};

struct ToneAnalysis {
    double peakHzLeft = 0;
    double peakHzRight = 0;
    double rmsDbfs = -200;  // of the frames that sound, in the second analysed
    double longestGapMs = 0;
    size_t soundSamples = 0;  // frames between first and last sound
    size_t firstSound = 0;
    size_t totalFrames = 0;
};
ToneAnalysis AnalyseTone(const std::vector<float>& interleaved, uint32_t rate);

std::string RunPactl(const std::vector<std::string>& args);

}  // namespace mediatest
