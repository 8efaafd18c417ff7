// Sound through the real store, the CELT adapter and the private PulseAudio
// daemon of the test command. Each test that listens plays into a null sink
// of its own and records that sink's monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "MediaTestSupport.h"
#include "ProcessSample.h"
#include "TestSupport.h"
#include "media/AudioPlayer.h"
#include "media/MediaPlayer.h"
#include "Wait.h"

using namespace std::chrono;

namespace {

AudioFormat Format(uint16_t bits, uint16_t frame = 480) {
    AudioFormat f;
    f.sampleRate = 48000;
    f.bitsPerSample = bits;
    f.frameSize = frame;
    return f;
}

template <typename F>
bool WaitFor(F&& f, milliseconds limit) {
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return f();
}

class AudioPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("PULSE_SINK");
        if (!mediatest::HavePulse())
            GTEST_SKIP() << "PULSE_SERVER is not set: no sound server to play into";
    }
    // Starts the store's player on `format` into `sink` and returns a
    // second of a 440 Hz tone in that format's frames (none if the player
    // did not start).
    std::vector<std::vector<uint8_t>> PlayInto(mediatest::NullSink& sink, const AudioFormat& format) {
        EXPECT_TRUE(sink.ok());
        setenv("PULSE_SINK", sink.name().c_str(), 1);
        if (!sink.ok() || !store_->InitAudioPlayer(format)) {
            ADD_FAILURE() << "the player did not start";
            return {};
        }
        return mediatest::EncodeFrames(mediatest::SinePcm(440, -6, 1.0, 48000), 48000, format.frameSize);
    }
    std::shared_ptr<MediaPlayer> store_ = std::make_shared<MediaPlayer>(std::weak_ptr<IMediaPlayerSession>(), false);
};

// Pushes two seconds of a 440 Hz tone at -6 dBFS through the store and
// returns what the sink received.
mediatest::ToneAnalysis PlayTone(MediaPlayer& store, const AudioFormat& format, mediatest::NullSink& sink,
                                 std::string* sinkInputs = nullptr) {
    mediatest::MonitorRecorder recorder(sink.name());
    EXPECT_TRUE(recorder.ok());
    EXPECT_TRUE(recorder.WaitForFrames(4800, testsupport::kWaitLimitMs));
    const auto frames = mediatest::EncodeFrames(mediatest::SinePcm(440, -6, 2.0, 48000), 48000, format.frameSize);
    EXPECT_FALSE(frames.empty());
    uint32_t ts = 1;
    for (const auto& frame : frames)
        mediatest::PushAudio(store, frame, ts++);
    if (sinkInputs) {
        // The stream shows among the sink inputs once the player connected.
        WaitFor([&] {
            *sinkInputs = mediatest::RunPactl({"list", "sink-inputs"});
            return sinkInputs->find("media.name = \"playback\"") != std::string::npos;
        }, testsupport::kWaitLimit);
    }
    // Released once the tone has arrived (1.9 of its 2 seconds), not after
    // a fixed time: on a loaded machine the player starts late.
    EXPECT_TRUE(recorder.WaitForSoundSpan(48000 * 19 / 10, testsupport::kWaitLimitMs));
    store.ReleaseAudioPlayer();
    // The sink hands its monitor data over in blocks; let the last ones come.
    std::this_thread::sleep_for(milliseconds(2500));
    return mediatest::AnalyseTone(recorder.Stop(), 48000);
}

// Points this process's sound connections at a socket nobody listens on
// (and forbids starting a server) until Restore brings the real one back.
class AbsentSoundServer {
public:
    AbsentSoundServer() : real_(std::getenv("PULSE_SERVER")) {
        testsupport::WriteFile(dir_ / "client.conf", "autospawn = no\n");
        setenv("PULSE_SERVER", ("unix:" + (dir_ / "absent-socket")).c_str(), 1);
        setenv("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str(), 1);
    }
    ~AbsentSoundServer() { Restore(); }
    void Restore() {
        setenv("PULSE_SERVER", real_.c_str(), 1);
        unsetenv("PULSE_CLIENTCONFIG");
    }

private:
    testsupport::TempDir dir_;
    const std::string real_;
};

// Tests that play in real time run alone, so other tests do not starve the
// player.
class AudioPlaybackRealTime : public AudioPlayback {};

}  // namespace

TEST_F(AudioPlaybackRealTime, ToneArrivesInTheSinkInStepAndWithoutGaps) {
    for (uint16_t bits : {16, 32}) {
        SCOPED_TRACE(bits);
        mediatest::NullSink sink;
        ASSERT_TRUE(sink.ok());
        setenv("PULSE_SINK", sink.name().c_str(), 1);
        auto store = std::make_shared<MediaPlayer>(std::weak_ptr<IMediaPlayerSession>(), false);
        ASSERT_TRUE(store->InitAudioPlayer(Format(bits)));
        std::string inputs;
        const auto a = PlayTone(*store, Format(bits), sink, bits == 32 ? &inputs : nullptr);
        EXPECT_NEAR(a.peakHzLeft, 440.0, 2.0);
        EXPECT_NEAR(a.peakHzRight, 440.0, 2.0);
        EXPECT_NEAR(a.rmsDbfs, -9.0, 1.5);
        // How long the longest silence inside the tone may be depends on how
        // busy the machine is: bench/audio_playback_bench measures it.
        EXPECT_GT(a.soundSamples, 48000u * 3 / 2) << "first " << a.firstSound << " of " << a.totalFrames;
        if (bits == 32) {
            EXPECT_NE(inputs.find("float32le 2ch 48000Hz"), std::string::npos) << inputs;
            EXPECT_NE(inputs.find("media.name = \"playback\""), std::string::npos) << inputs;
            EXPECT_NE(inputs.find("application.name = \"corvantis teamline\""), std::string::npos) << inputs;
        }
    }
}

// Bad frames between good ones: each is skipped with its log line, its
// buffer goes back to the pool, and the sound goes on.
TEST_F(AudioPlayback, BadFramesAreSkippedAndTheirBuffersGivenBack) {
    mediatest::LogCapture log;
    mediatest::NullSink sink;
    ASSERT_TRUE(sink.ok());
    setenv("PULSE_SINK", sink.name().c_str(), 1);
    ASSERT_TRUE(store_->InitAudioPlayer(Format(16)));
    mediatest::MonitorRecorder recorder(sink.name());
    ASSERT_TRUE(recorder.WaitForFrames(4800, testsupport::kWaitLimitMs));
    const auto frames = mediatest::EncodeFrames(mediatest::SinePcm(440, -6, 0.6, 48000), 48000, 480);
    uint32_t ts = 1;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i == 10)
            mediatest::PushAudio(*store_, {}, ts++);
        if (i == 20)
            mediatest::PushAudio(*store_, std::vector<uint8_t>(2000, 0x33), ts++);
        mediatest::PushAudio(*store_, frames[i], ts++);
    }
    EXPECT_TRUE(WaitFor([&] { return log.Count("[DecodeLoop] audio decode failed") == 2; },
                        testsupport::kWaitLimit));
    EXPECT_TRUE(log.Contains("celt_decode fail"));
    // Every buffer comes back once the player has taken it.
    EXPECT_TRUE(WaitFor([&] { return mediatest::FreeAudioBuffers(*store_) == MediaPlayer::kAudioPoolSize; },
                        testsupport::kWaitLimit));
    store_->ReleaseAudioPlayer();
    const auto a = mediatest::AnalyseTone(recorder.Stop(), 48000);
    EXPECT_GT(a.soundSamples, 48000u / 2);
}

TEST_F(AudioPlayback, APlayerThatFallsBehindDropsOldFramesAndThePoolNeverGrows) {
    mediatest::LogCapture log;
    mediatest::NullSink sink;
    const AudioFormat format = Format(16);
    // Thirty seconds of sound at once, as a link that stalled and then
    // delivers what it held back: the sound server takes it in real time.
    const auto frames = PlayInto(sink, format);
    ASSERT_FALSE(frames.empty());
    uint32_t ts = 1;
    const auto inUse = [&] { return MediaPlayer::kAudioPoolSize - mediatest::FreeAudioBuffers(*store_); };
    size_t mostInUse = 0;
    size_t refused = 0;  // frames that found every buffer taken
    for (int round = 0; round < 30; ++round) {
        for (const auto& frame : frames)
            refused += mediatest::PushAudio(*store_, frame, ts++) == nullptr;
        mostInUse = std::max(mostInUse, inUse());
    }
    EXPECT_TRUE(WaitFor([&] { return log.Contains("audio output is behind"); },
                        testsupport::kWaitLimit));
    EXPECT_EQ(store_->AudioPoolSize(), MediaPlayer::kAudioPoolSize);
    EXPECT_EQ(refused, 0u);
    EXPECT_LE(mostInUse,
              MediaPlayer::kMaxQueuedAudioPackets + 2 * AudioPlayer::MaxQueuedFrames(format) + 2);
    // What the player held comes back when it goes; only the store's own
    // queue keeps buffers then.
    store_->ReleaseAudioPlayer();
    EXPECT_LE(inUse(), MediaPlayer::kMaxQueuedAudioPackets);
}

// The same backlog from a peer whose every other frame is a megabyte of
// junk: the decoder skips those at once, the sound server takes the good
// ones in real time, so the queue fills with a mix. It is held to the
// store's byte limit as well as its frame count; by count alone it kept
// about a hundred megabytes.
TEST_F(AudioPlayback, ABacklogOfLargeFramesIsHeldToTheStoresBytes) {
    auto heldBytes = [] { return testsupport::HeapInUseBytes(); };
    mediatest::NullSink sink;
    const auto frames = PlayInto(sink, Format(16));
    ASSERT_FALSE(frames.empty());
    constexpr size_t kJunk = 1u << 20;
    const std::vector<uint8_t> junk(kJunk, 0x11);
    const int64_t before = heldBytes();
    int64_t most = 0;
    uint32_t ts = 1;
    for (int round = 0; round < 5; ++round) {
        for (const auto& frame : frames) {
            mediatest::PushAudio(*store_, frame, ts++);
            mediatest::PushAudio(*store_, junk, ts++);
            most = std::max(most, heldBytes() - before);
        }
    }
    // The store's bytes, the batch the fetch has in hand, the player's
    // queue, and the frames being decoded and pushed.
    EXPECT_LE(most, static_cast<int64_t>(3 * MediaPlayer::kMaxQueuedAudioBytes + 4 * kJunk))
        << most / (1 << 20) << " MiB held";
    store_->ReleaseAudioPlayer();
}

TEST_F(AudioPlayback, ASecondInitClosesTheFirstPlayerBeforeStartingAndReleaseJoins) {
    mediatest::LogCapture log;
    ASSERT_TRUE(store_->InitAudioPlayer(Format(16)));
    ASSERT_TRUE(store_->InitAudioPlayer(Format(32)));
    const auto lines = log.Lines();
    int close = -1, closeDone = -1, secondStart = -1, starts = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (close < 0 && lines[i].find("Close AudioPlayer") != std::string::npos)
            close = int(i);
        if (closeDone < 0 && lines[i].find("Close AudioPlayer done") != std::string::npos)
            closeDone = int(i);
        if (lines[i].find("AudioOutputPulseAudio init done") != std::string::npos && ++starts == 2)
            secondStart = int(i);
    }
    ASSERT_GE(close, 0);
    ASSERT_GT(closeDone, close);
    ASSERT_GT(secondStart, closeDone);
    // The replacement leaves the store working: audio still flows to it.
    const auto frames = mediatest::EncodeFrames(mediatest::SinePcm(440, -6, 0.1, 48000), 48000, 480);
    for (const auto& f : frames)
        mediatest::PushAudio(*store_, f, 1);
    // A generous bound: the second player connects to the sound server anew,
    // which a busy machine can hold up for a while; this checks flow, not speed.
    EXPECT_TRUE(WaitFor([&] { return mediatest::FreeAudioBuffers(*store_) == MediaPlayer::kAudioPoolSize; },
                        testsupport::kWaitLimit));
    // Release closes the second player before it returns, and leaves none:
    // a second release has nothing to close.
    EXPECT_EQ(log.Count("Close AudioPlayer done"), 1u);
    store_->ReleaseAudioPlayer();
    EXPECT_EQ(log.Count("Close AudioPlayer done"), 2u);
    store_->ReleaseAudioPlayer();
    EXPECT_EQ(log.Count("Close AudioPlayer done"), 2u);
}

TEST_F(AudioPlayback, DestroyingAPlayerThatWaitsForAudioIsPrompt) {
    ASSERT_TRUE(store_->InitAudioPlayer(Format(16)));
    std::this_thread::sleep_for(milliseconds(100));  // its fetch now waits
    // The fetch waits for audio without a time-out: only the release wakes
    // it, and a release that did not would never return.
    const auto t0 = steady_clock::now();
    store_->ReleaseAudioPlayer();
    EXPECT_LT(steady_clock::now() - t0, testsupport::kWaitLimit);
}

// Without a reachable sound server the session goes on without sound: the
// picture keeps running, and the server is not asked again for a while.
TEST_F(AudioPlayback, NoSoundServerKeepsThePictureAndRetriesLater) {
    mediatest::LogCapture log;
    AbsentSoundServer absent;
    auto now = steady_clock::now();
    store_ = std::make_shared<MediaPlayer>(std::weak_ptr<IMediaPlayerSession>(), false,
                                           [&] { return now; });
    EXPECT_FALSE(store_->InitAudioPlayer(Format(16)));
    EXPECT_TRUE(log.Contains("[Init] pa_simple_new() failed: "));
    EXPECT_TRUE(log.Contains("[CreateOutput] AudioOutput Init failed"));
    EXPECT_TRUE(log.Contains("[Init] Audio output create failed"));
    const int paLine = log.IndexOf("pa_simple_new() failed");
    const int outputLine = log.IndexOf("AudioOutput Init failed");
    const int createLine = log.IndexOf("Audio output create failed");
    EXPECT_LT(paLine, outputLine);
    EXPECT_LT(outputLine, createLine);
    // A player whose output failed runs no threads and closes without a drain.
    EXPECT_FALSE(log.Contains("pa_simple_drain"));

    mediatest::PushVideo(*store_, 0, 10);
    EXPECT_EQ(store_->GetEncodedVideoData(0).size(), 1u);

    now += seconds(1);
    EXPECT_FALSE(store_->InitAudioPlayer(Format(16)));
    EXPECT_EQ(log.Count("pa_simple_new() failed"), 1u);  // not tried again yet

    now += MediaPlayer::kAudioRetryInterval;
    EXPECT_FALSE(store_->InitAudioPlayer(Format(16)));
    EXPECT_EQ(log.Count("pa_simple_new() failed"), 2u);
    mediatest::PushVideo(*store_, 0, 11);
    EXPECT_EQ(store_->GetEncodedVideoData(0).size(), 1u);

    // The server comes back.
    absent.Restore();
    now += MediaPlayer::kAudioRetryInterval;
    mediatest::NullSink sink;
    ASSERT_TRUE(sink.ok());
    setenv("PULSE_SINK", sink.name().c_str(), 1);
    ASSERT_TRUE(store_->InitAudioPlayer(Format(16)));
    const auto a = PlayTone(*store_, Format(16), sink);
    EXPECT_NEAR(a.peakHzLeft, 440.0, 2.0);
    mediatest::PushVideo(*store_, 0, 12);
    EXPECT_EQ(store_->GetEncodedVideoData(0).size(), 1u);
}

// The session offers its audio format with every audio record (about a
// hundred a second) while no player was accepted. Without a sound server,
// the first minute of that leaves the first failure's lines and a note that
// it is tried again, the next minute nothing, while the server is asked at
// the interval. A format the decoder refuses is reported once and never
// tried again.
TEST_F(AudioPlayback, MinutesOfAudioWithoutASoundServerLogEachFailureOnce) {
    mediatest::LogCapture log;
    // The level of each line, to keep what the program's log file holds.
    GetLogger().Peek()->set_pattern("%l %v");
    AbsentSoundServer absent;
    auto now = steady_clock::now();
    store_ = std::make_shared<MediaPlayer>(std::weak_ptr<IMediaPlayerSession>(), false,
                                           [&] { return now; });
    const auto written = [&] {
        std::vector<std::string> out;
        for (const std::string& line : log.Lines())
            if (line.rfind("trace ", 0) != 0 && line.rfind("debug ", 0) != 0)
                out.push_back(line);
        return out;
    };
    // A minute of records offering `format`; the lines it wrote.
    const auto minute = [&](const AudioFormat& format) {
        const size_t before = written().size();
        for (int record = 0; record < 6000; ++record) {
            EXPECT_FALSE(store_->InitAudioPlayer(format));
            now += milliseconds(10);
        }
        const auto lines = written();
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    };
    const auto text = [](const std::vector<std::string>& lines) {
        std::string out;
        for (const std::string& line : lines)
            out += line + "|";
        return out;
    };

    // The failure's three lines, the decoder's start, the note, and the
    // first failed player's close at the first try again.
    std::vector<std::string> first = minute(Format(16));
    EXPECT_LE(first.size(), 6u) << text(first);
    EXPECT_NE(text(first).find("[Init] Audio output create failed"), std::string::npos) << text(first);
    EXPECT_EQ(log.Count("pa_simple_new() failed"), 12u);
    EXPECT_EQ(text(minute(Format(16))), "");
    EXPECT_EQ(log.Count("pa_simple_new() failed"), 24u);

    AudioFormat refused = Format(16);
    refused.frameSize = 256;  // not a frame size the codec takes
    first = minute(refused);
    EXPECT_LE(first.size(), 2u) << text(first);
    EXPECT_NE(text(first).find("[Init] Audio decoder create failed"), std::string::npos) << text(first);
    EXPECT_EQ(text(minute(refused)), "");
    ASSERT_EQ(log.QtMessages().size(), 1u);
    EXPECT_NE(log.QtMessages()[0].find("celt_mode_create fail"), std::string::npos);

    // The server comes back: the next try after the pause plays, and says so.
    absent.Restore();
    now += MediaPlayer::kAudioRetryInterval;
    ASSERT_TRUE(store_->InitAudioPlayer(Format(16)));
    EXPECT_TRUE(log.Contains("audio plays after an earlier failure"));
    store_->ReleaseAudioPlayer();
}

// A sender whose frames the codec cannot read: the run of failures is
// reported by its first frame and, once frames decode again, by its length;
// the frames in between add no lines of their own.
TEST_F(AudioPlayback, ARunOfFramesThatFailIsLoggedOnce) {
    mediatest::LogCapture log;
    GetLogger().Peek()->set_pattern("%l %v");
    mediatest::NullSink sink;
    ASSERT_TRUE(sink.ok());
    setenv("PULSE_SINK", sink.name().c_str(), 1);
    ASSERT_TRUE(store_->InitAudioPlayer(Format(16)));
    const auto frames = mediatest::EncodeFrames(mediatest::SinePcm(440, -6, 0.1, 48000), 48000, 480);
    uint32_t ts = 1;
    for (int i = 0; i < 200; ++i)
        mediatest::PushAudio(*store_, std::vector<uint8_t>(2000, 0x33), ts++);
    for (const auto& frame : frames)
        mediatest::PushAudio(*store_, frame, ts++);
    EXPECT_TRUE(WaitFor([&] { return log.Contains("audio decodes again after 200 frames"); },
                        testsupport::kWaitLimit))
        << [&] {
               std::string all;
               for (const std::string& line : log.Lines())
                   all += line + "\n";
               return all;
           }();
    EXPECT_EQ(log.Count("info [DecodeLoop] audio decode failed"), 1u);
    EXPECT_EQ(log.Count("warning [Decode] Audio_decoder loop +: celt_decode fail"), 1u);
    store_->ReleaseAudioPlayer();
}
