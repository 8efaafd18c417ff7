/*
 * Turns one CELT frame at a time into interleaved stereo PCM through a libopus custom mode and a
 * decoder built on it. Init must succeed before Decode can work: it drops the old pair, checks the
 * format and creates the mode, then the decoder. A failed Init leaves both pointers null, and
 * Decode then refuses with an error code. BlockBytes gives the output size that callers allocate
 * and Decode checks.
 */
#include "media/AudioDecoderCelt.h"

#include <opus/opus_custom.h>

#include <QtGlobal>

#include "common/LogLimiter.h"
#include "common/Logger.h"

// The decoder refers to its mode, so it goes first; the mode must outlive it.
AudioDecoderCelt::~AudioDecoderCelt() {
    if (decoder_)
        opus_custom_decoder_destroy(decoder_);
    if (mode_)
        opus_custom_mode_destroy(mode_);
}

bool AudioDecoderCelt::IsSupportedFormat(const AudioFormat& format) {
    if (format.sampleRate != 48000)
        return false;
    if (format.bitsPerSample != 16 && format.bitsPerSample != 32)
        return false;
    switch (format.frameSize) {
        case 120:
        case 240:
        case 480:
        case 960:
            return true;
        default:
            return false;
    }
}

size_t AudioDecoderCelt::BlockBytes(const AudioFormat& format) {
    if (!IsSupportedFormat(format))
        return 0;
    const size_t sampleBytes = format.bitsPerSample == 16 ? 2 : 4;
    // 480 samples of 16 bits give 480 * 2 * 2 = 1920 bytes; as floats the same frame takes 3840.
    return static_cast<size_t>(format.frameSize) * 2 * sampleBytes;
}

bool AudioDecoderCelt::Init(const AudioFormat& format) {
    AudioDecoder::Init(format);
    if (decoder_) {
        opus_custom_decoder_destroy(decoder_);
        decoder_ = nullptr;
    }
    if (mode_) {
        opus_custom_mode_destroy(mode_);
        mode_ = nullptr;
    }
    // Stands as the error for a refused format, for which the create call is skipped.
    int err = OPUS_BAD_ARG;
    // A refused format takes the same path as a mode the codec rejects.
    if (IsSupportedFormat(format))
        mode_ = opus_custom_mode_create(static_cast<opus_int32>(format.sampleRate), format.frameSize, &err);
    if (!mode_ || err != 0) {
        if (quiet_)
            LOG_DEBUG("Audio_decoder init +: celt_mode_create fail: Error[0x{:X}]", static_cast<unsigned>(err));
        else
            qCritical("Audio_decoder init +: celt_mode_create fail: Error[0x%X]", static_cast<unsigned>(err));
        if (mode_) {
            opus_custom_mode_destroy(mode_);
            mode_ = nullptr;
        }
        return false;
    }
    err = 0;
    decoder_ = opus_custom_decoder_create(mode_, 2, &err);
    if (!decoder_ || err != 0) {
        if (quiet_)
            LOG_DEBUG("Audio_decoder init +: celt_decoder_create fail: Error[0x{:X}]", static_cast<unsigned>(err));
        else
            qCritical("Audio_decoder init +: celt_decoder_create fail: Error[0x%X]", static_cast<unsigned>(err));
        if (decoder_) {
            opus_custom_decoder_destroy(decoder_);
            decoder_ = nullptr;
        }
        return false;
    }
    ZNB_LOG_AT(quiet_ ? spdlog::level::debug : spdlog::level::info,
               "AudioDecoderCelt init success sample_rate: {}, frame_size: {}", format.sampleRate,
               format.frameSize);
    return true;
}

int32_t AudioDecoderCelt::Decode(const uint8_t* data, int32_t length, void* pcm, int32_t pcmSize) {
    // libopus takes null data as a lost packet and would make up sound for it, so empty input
    // stops here.
    if (!data || length <= 0)
        return -1;
    // The size test guards the write below: the codec is told the frame size in samples, not the
    // bytes the buffer holds.
    if (!decoder_ || !pcm || pcmSize < 0 || static_cast<size_t>(pcmSize) < BlockBytes(format_))
        return OPUS_BAD_ARG;
    int result;
    if (format_.bitsPerSample == 16)
        result = opus_custom_decode(decoder_, data, length, static_cast<opus_int16*>(pcm), format_.frameSize);
    else
        result = opus_custom_decode_float(decoder_, data, length, static_cast<float*>(pcm), format_.frameSize);
    // On success the library returns the samples per channel; callers get only 0 or the negative
    // error.
    if (result >= 0)
        return 0;
    // Only the first of a run is at warning level: that one is limited too, as
    // a peer may alternate good and bad frames.
    if (quiet_)
        LOG_DEBUG("Audio_decoder loop +: celt_decode fail: err[0x{:X}]", static_cast<uint32_t>(result));
    else
        LOG_LIMITED_WARN("Audio_decoder loop +: celt_decode fail: err[0x{:X}]",
                         static_cast<uint32_t>(result));
    return result;
}
