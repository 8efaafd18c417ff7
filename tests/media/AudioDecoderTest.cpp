// The CELT adapter over libopus: which formats it accepts, how it refuses
// the rest without reaching the library, and what it does with bad frames.
#include <gtest/gtest.h>

#include <cmath>

#include "MediaTestSupport.h"
#include "media/AudioDecoderCelt.h"
#include "media/AudioPlayer.h"

namespace {
AudioFormat Format(uint32_t rate, uint16_t bits, uint16_t frame) {
    AudioFormat f;
    f.sampleRate = rate;
    f.bitsPerSample = bits;
    f.frameSize = frame;
    return f;
}
}  // namespace

// Each of these would abort the process inside the library or size the
// decoded block wrongly; the player must refuse them before opening sound.
TEST(AudioDecoderCelt, RefusedFormatsFailThroughTheModeErrorWithoutOpeningSound) {
    const AudioFormat refused[] = {Format(44100, 16, 480), Format(48000, 16, 256), Format(48000, 8, 480),
                                   Format(48000, 0, 480),  Format(0, 16, 480),     Format(48000, 16, 0)};
    for (const auto& f : refused) {
        SCOPED_TRACE(std::to_string(f.sampleRate) + "/" + std::to_string(f.bitsPerSample) + "/" +
                     std::to_string(f.frameSize));
        mediatest::LogCapture log;
        AudioPlayer player{std::weak_ptr<MediaPlayer>()};
        EXPECT_FALSE(player.Init(f));
        const auto qt = log.QtMessages();
        ASSERT_EQ(qt.size(), 1u);
        EXPECT_EQ(qt[0], "Audio_decoder init +: celt_mode_create fail: Error[0xFFFFFFFF]");
        EXPECT_TRUE(log.Contains("[Init] Audio decoder create failed"));
        EXPECT_FALSE(log.Contains("pa_simple_new"));
        EXPECT_FALSE(log.Contains("AudioOutputPulseAudio init done"));
        EXPECT_FALSE(player.ThreadsRunning());
        EXPECT_FALSE(player.OutputFailed());
    }
}

TEST(AudioDecoderCelt, AcceptedFormatsDecodeARealFrameIntoTheirBlock) {
    for (uint16_t frame : {120, 240, 480, 960}) {
        for (uint16_t bits : {16, 32}) {
            SCOPED_TRACE(std::to_string(frame) + "/" + std::to_string(bits));
            const auto f = Format(48000, bits, frame);
            AudioDecoderCelt decoder;
            ASSERT_TRUE(decoder.Init(f));
            const size_t block = AudioDecoderCelt::BlockBytes(f);
            EXPECT_EQ(block, size_t(frame) * 2 * (bits == 16 ? 2 : 4));
            const auto frames = mediatest::EncodeFrames(mediatest::SinePcm(440, -6, 0.1, 48000), 48000, frame);
            ASSERT_GE(frames.size(), 4u);
            // Guard bytes behind the block catch a decoder that writes past it.
            std::vector<uint8_t> pcm(block + 64, 0xA5);
            double energy = 0;
            for (const auto& fr : frames) {
                ASSERT_EQ(decoder.Decode(fr.data(), int32_t(fr.size()), pcm.data(), int32_t(block)), 0);
                for (size_t i = block; i < pcm.size(); ++i)
                    ASSERT_EQ(pcm[i], 0xA5);
            }
            if (bits == 16) {
                const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
                for (size_t i = 0; i < block / 2; ++i)
                    energy += double(s[i]) * s[i];
            } else {
                const auto* s = reinterpret_cast<const float*>(pcm.data());
                for (size_t i = 0; i < block / 4; ++i) {
                    ASSERT_TRUE(std::isfinite(s[i]));
                    energy += double(s[i]) * s[i];
                }
            }
            EXPECT_GT(energy, 0.0);
        }
    }
}

TEST(AudioDecoderCelt, BadFramesAndSmallBlocksAreRefused) {
    mediatest::LogCapture log;
    const auto f = Format(48000, 16, 480);
    AudioDecoderCelt decoder;
    ASSERT_TRUE(decoder.Init(f));
    std::vector<uint8_t> pcm(AudioDecoderCelt::BlockBytes(f));
    const uint8_t one = 0;
    EXPECT_EQ(decoder.Decode(nullptr, 10, pcm.data(), int32_t(pcm.size())), -1);
    EXPECT_EQ(decoder.Decode(&one, 0, pcm.data(), int32_t(pcm.size())), -1);
    // Longer than any frame the codec allows: the library's own error.
    std::vector<uint8_t> huge(2000, 0x5A);
    EXPECT_LT(decoder.Decode(huge.data(), int32_t(huge.size()), pcm.data(), int32_t(pcm.size())), 0);
    EXPECT_TRUE(log.Contains("[Decode] Audio_decoder loop +: celt_decode fail: err[0xFFFFFF"));
    // A block smaller than one decoded frame is never written.
    const auto frames = mediatest::EncodeFrames(mediatest::SinePcm(440, -6, 0.05, 48000), 48000, 480);
    ASSERT_FALSE(frames.empty());
    EXPECT_LT(decoder.Decode(frames[0].data(), int32_t(frames[0].size()), pcm.data(), int32_t(pcm.size() - 1)), 0);
    // An uninitialised decoder answers without touching the library.
    AudioDecoderCelt idle;
    EXPECT_LT(idle.Decode(frames[0].data(), int32_t(frames[0].size()), pcm.data(), int32_t(pcm.size())), 0);
}

TEST(AudioPlayerNames, KindsHaveTheirNames) {
    EXPECT_EQ(AudioPlayer::GetCodecName(1), "celt");
    EXPECT_EQ(AudioPlayer::GetOutputName(1), "pulse audio");
    EXPECT_EQ(AudioPlayer::GetCodecName(0), "opus");
    EXPECT_EQ(AudioPlayer::GetOutputName(0), "alsa");
    EXPECT_EQ(AudioPlayer::GetCodecName(7), "unknown");
    EXPECT_EQ(AudioPlayer::GetOutputName(7), "unknown");
}
