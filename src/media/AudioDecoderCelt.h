#pragma once
// CELT decoding through the CELT layer of libopus (its custom-mode API).
#include <cstddef>

#include "media/AudioDecoder.h"

struct OpusCustomMode;
struct OpusCustomDecoder;

class AudioDecoderCelt : public AudioDecoder {
public:
    AudioDecoderCelt() = default;
    ~AudioDecoderCelt() override;
    AudioDecoderCelt(const AudioDecoderCelt&) = delete;
    AudioDecoderCelt& operator=(const AudioDecoderCelt&) = delete;

    bool Init(const AudioFormat& format) override;
    int32_t Decode(const uint8_t* data, int32_t length, void* pcm, int32_t pcmSize) override;

    // The library aborts the process on modes it was not built for: only
    // 48 kHz with frames of 120, 240, 480 or 960 samples. Sample formats are
    // 16-bit integers or 32-bit floats; nothing else has a defined size.
    static bool IsSupportedFormat(const AudioFormat& format);
    // Bytes of one decoded frame (two channels), 0 for an unsupported format.
    static size_t BlockBytes(const AudioFormat& format);

private:
    OpusCustomMode* mode_ = nullptr;
    OpusCustomDecoder* decoder_ = nullptr;
};
