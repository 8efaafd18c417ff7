#pragma once
// Decodes one encoded audio frame to interleaved two-channel PCM.
#include <cstdint>

#include "media/MediaPlayer.h"

// The codec kinds the audio player can name; only CELT is implemented.
enum AudioCodecType : int32_t {
    AUDIO_CODEC_OPUS = 0,
    AUDIO_CODEC_CELT = 1,
};

class AudioDecoder {
public:
    virtual ~AudioDecoder() = default;
    // Keeps a copy of the format; implementations call it first.
    virtual bool Init(const AudioFormat& format);
    // Decodes one frame into pcm, which holds pcmSize bytes. 0 on success,
    // a negative code on failure.
    virtual int32_t Decode(const uint8_t* data, int32_t length, void* pcm, int32_t pcmSize) = 0;

    const AudioFormat& Format() const { return format_; }
    // Its lines at debug level: set by a player that tries again what an
    // earlier player of the session already reported, or while a run of
    // frames fails, so a failure is logged once, not at every try or frame.
    void SetQuiet(bool quiet) { quiet_ = quiet; }

protected:
    AudioFormat format_{};
    bool quiet_ = false;
};
