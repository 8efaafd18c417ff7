#pragma once
// Plays blocks of interleaved two-channel PCM.
#include <cstdint>

#include "media/MediaPlayer.h"

// The output kinds the audio player can name; only PulseAudio is implemented.
enum AudioOutputType : int32_t {
    AUDIO_OUTPUT_ALSA = 0,
    AUDIO_OUTPUT_PULSEAUDIO = 1,
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Keeps a copy of the format; implementations call it first.
    virtual bool Init(const AudioFormat& format);
    virtual bool PlayAudio(const uint8_t* pcm, uint32_t length) = 0;

    const AudioFormat& Format() const { return format_; }
    // Init's lines at debug level: set by a player that tries again what an
    // earlier player of the session already reported, so a missing sound
    // server is logged once, not at every try.
    void SetQuiet(bool quiet) { quiet_ = quiet; }

protected:
    AudioFormat format_{};
    bool quiet_ = false;
};
