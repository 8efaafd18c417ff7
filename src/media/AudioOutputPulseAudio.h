#pragma once
// Playback through PulseAudio's simple (blocking) interface.
#include <pulse/sample.h>

#include "media/AudioOutput.h"

struct pa_simple;
struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

class AudioOutputPulseAudio : public AudioOutput {
public:
    // Target buffering of the playback stream. PulseAudio's default is about
    // two seconds, far too late for sound that goes with a live picture.
    static constexpr uint32_t kTargetLatencyUs = 40000;

    AudioOutputPulseAudio() = default;
    ~AudioOutputPulseAudio() override;
    AudioOutputPulseAudio(const AudioOutputPulseAudio&) = delete;
    AudioOutputPulseAudio& operator=(const AudioOutputPulseAudio&) = delete;

    bool Init(const AudioFormat& format) override;
    // Blocks until the server has taken the block.
    bool PlayAudio(const uint8_t* pcm, uint32_t length) override;

    // The threaded-main-loop set-up with a corked stream; kept for a future
    // non-blocking player, not used by the player today.
    bool InitAsyncPaulseAudio();
    bool UncorkAsyncStream();

    pa_simple* Connection() const { return playback_; }

private:
    pa_sample_spec sampleFormat_{};
    pa_simple* playback_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_threaded_mainloop* mainloop_ = nullptr;
    int error_ = 0;
};
