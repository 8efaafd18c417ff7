#pragma once
// Plays a session's sound: a fetch thread moves encoded frames out of the
// session's media store, a decode thread decodes them and writes the PCM to
// the sound server, giving each encoded buffer back to the store's pool.
#include <QObject>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/MediaPlayer.h"

class AudioDecoder;
class AudioOutput;

class AudioPlayer : public QObject {
    Q_OBJECT
public:
    // `reported`: how an earlier player of the same store failed and said
    // so. This one tries again, and writes the lines of that failure, and
    // of the set-up that went well before it, at debug level.
    explicit AudioPlayer(std::weak_ptr<MediaPlayer> mediaPlayer,
                         AudioStartFailure reported = AudioStartFailure::kNone);
    ~AudioPlayer() override;

    // Makes the decoder, then the output, then starts both threads. A format
    // the decoder refuses never opens the sound server.
    bool Init(const AudioFormat& format);
    bool CreateDecoder();
    bool CreateOutput();

    static std::string GetCodecName(int32_t kind);
    static std::string GetOutputName(int32_t kind);

    void StartFetchEncodedDataFromMediaPlayerThread();
    void StartDecodeThread();
    void StopFetchThread();
    void StopDecodeThread();

    // Whether the last Init failed at the output (no sound server).
    bool OutputFailed() const { return outputFailed_; }

    // The sound server takes frames in real time, so frames that come
    // faster (a burst after the link stalled) wait here. Beyond this much
    // sound the oldest waiting frames are dropped: they would only be heard
    // late, and every one of them holds a buffer of the store's pool.
    static constexpr uint32_t kMaxBacklogMs = 3000;
    // The bound in frames for a format: kMaxBacklogMs of its frames, at
    // least one, and never more than MediaPlayer::kMaxPlayerAudioPackets.
    static size_t MaxQueuedFrames(const AudioFormat& format);
    bool ThreadsRunning() const { return fetchThread_.joinable() || decodeThread_.joinable(); }

private:
    void FetchLoop();
    void DecodeLoop();
    static size_t FrameBytes(const ST_AUDIO_BUFFER& buffer);

    std::unique_ptr<AudioDecoder> decoder_;
    std::unique_ptr<AudioOutput> output_;
    std::weak_ptr<MediaPlayer> mediaPlayer_;
    AudioFormat format_{};
    std::thread fetchThread_;
    std::thread decodeThread_;
    std::mutex mutex_;
    std::condition_variable decodeSignal_;
    bool stop_ = false;  // guarded by mutex_
    std::deque<std::shared_ptr<ST_AUDIO_BUFFER>> queue_;
    // The bytes of queue_'s frames, held to the store's byte limit: a peer's
    // frames may be a megabyte each, and the count limit alone would let
    // the queue keep hundreds of them.
    size_t queueBytes_ = 0;  // guarded by mutex_
    size_t maxQueued_ = MediaPlayer::kMaxPlayerAudioPackets;
    bool behind_ = false;  // frames were dropped since the queue last ran dry; mutex_
    bool outputFailed_ = false;
    const AudioStartFailure reported_;
};
