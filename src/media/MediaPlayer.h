#pragma once
// The per-session store of encoded media: pooled packet buffers, one queue of
// filled video buffers per remote display, one queue of filled audio buffers,
// and the session's audio player. The session's consumer threads fill and
// push; each window's video player and the audio player fetch and give the
// buffers back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/FrameStages.h"
#include "media/IMediaPlayerSession.h"

class AudioPlayer;

// Describes the session's audio stream. Built from the first audio record's
// payload: the 32 bytes are zeroed, up to 28 payload bytes land at offset 4,
// and the three numbers are turned from big-endian to host order in place.
struct AudioFormat {
    uint32_t reserved = 0;      // always 0
    uint32_t sampleRate = 0;    // Hz
    uint16_t bitsPerSample = 0; // 16: signed 16-bit samples, otherwise float
    uint16_t frameSize = 0;     // samples per channel in one frame
    uint8_t extra[20] = {};     // the payload's further bytes, not interpreted
};
static_assert(sizeof(AudioFormat) == 32, "AudioFormat is a 32-byte record");

// Where the set-up of an audio player failed.
enum class AudioStartFailure { kNone, kDecoder, kOutput };

// One pooled encoded-video packet. The filler hands over the packet's bytes
// (length of them); the pool's release frees them. The receive path moves
// its packet in, so the largest packets are never held twice.
struct ST_VIDEO_BUFFER {
    int32_t streamId = 0;
    uint32_t timestamp = 0;
    int32_t extraWord = 0;
    int32_t length = 0;
    std::vector<uint8_t> data;
    bool inUse = false;
    framestages::Marks stages;  // the packet's stage marks (taken only while measuring)

    ST_VIDEO_BUFFER() = default;
    ST_VIDEO_BUFFER(const ST_VIDEO_BUFFER&) = delete;
    ST_VIDEO_BUFFER& operator=(const ST_VIDEO_BUFFER&) = delete;
};

// One pooled encoded-audio packet (one codec frame); data as for video.
struct ST_AUDIO_BUFFER {
    uint32_t timestamp = 0;
    int32_t length = 0;
    std::vector<uint8_t> data;
    bool inUse = false;

    ST_AUDIO_BUFFER() = default;
    ST_AUDIO_BUFFER(const ST_AUDIO_BUFFER&) = delete;
    ST_AUDIO_BUFFER& operator=(const ST_AUDIO_BUFFER&) = delete;
};

// The filled buffers of one video stream, oldest first. Guarded by the
// store's stream mutex. Held by shared pointer so that a fetch waiting on it
// keeps it alive after it left the stream map; leaving the map sets stopped,
// wakes the waiter and gives the queued buffers back to the pool.
struct VideoStreamQueue {
    int32_t streamId = 0;
    std::deque<std::shared_ptr<ST_VIDEO_BUFFER>> queue;
    size_t bytes = 0;  // payload bytes of the queued buffers
    bool dropping = false;  // packets were dropped since the last fetch
    std::shared_ptr<std::condition_variable> dataSignal = std::make_shared<std::condition_variable>();
    bool stopped = false;
};

class MediaPlayer : public std::enable_shared_from_this<MediaPlayer> {
public:
    // What the video fetch reads of its session.
    struct SessionView {
        bool multiWindow = false;        // one window per remote monitor
        uint32_t selectedDisplayId = 0;  // the display the single window shows
    };
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr size_t kVideoPoolSize = 64;
    static constexpr size_t kAudioPoolSize = 1024;
    // What one stream keeps that nobody fetches (a window not made yet, a
    // display not shown, a decoder that could not be made): beyond either
    // bound the oldest packets are dropped until a fetch reads again. About
    // ten seconds of a busy 60-frame stream, and far more than a decoder
    // that keeps up ever leaves queued.
    static constexpr size_t kMaxQueuedVideoPackets = 600;
    static constexpr size_t kMaxQueuedVideoBytes = 32u << 20;
    // Audio frames (20 ms each): ten seconds, and in bytes what the
    // session's intake holds before them (a frame may be a megabyte).
    static constexpr size_t kMaxQueuedAudioPackets = 500;
    static constexpr size_t kMaxQueuedAudioBytes = 4u << 20;
    // Video streams: one per remote monitor. Sixteen is more monitors than
    // a desk holds; a packet of a further stream id is dropped (logged
    // once), since every stream may keep the bounds above.
    static constexpr size_t kMaxVideoStreams = 16;
    // What the audio player may hold at once: one fetched batch and its own
    // queue, each at most this many frames (AudioPlayer::MaxQueuedFrames).
    static constexpr size_t kMaxPlayerAudioPackets = 261;
    // The audio pool never grows: the store queues at most
    // kMaxQueuedAudioPackets while the player holds a batch and its queue,
    // one frame is being decoded and one filled. Should every buffer be
    // taken all the same, the new frame is dropped.
    static_assert(kMaxQueuedAudioPackets + 2 * kMaxPlayerAudioPackets + 2 <= kAudioPoolSize,
                  "the audio pool holds everything the queues may keep");
    // Largest distance, in the sender's timestamp units, between an audio
    // packet and the last video frame shown for the audio to be played.
    static constexpr int32_t kSyncWindow = 800;
    // After an audio set-up failed (no sound server, say), it is not tried
    // again for this long; a format the decoder refused is not tried again.
    static constexpr std::chrono::seconds kAudioRetryInterval{5};

    // `clock` times the audio retry (the steady clock when empty);
    // `videoWait` is how long a video fetch waits for its stream's next
    // buffer.
    MediaPlayer(std::weak_ptr<IMediaPlayerSession> session, bool videoExtraWord,
                Clock clock = nullptr,
                std::chrono::milliseconds videoWait = std::chrono::seconds(1));
    ~MediaPlayer();
    MediaPlayer(const MediaPlayer&) = delete;
    MediaPlayer& operator=(const MediaPlayer&) = delete;

    void Init();

    std::shared_ptr<ST_VIDEO_BUFFER> GetAvailableEncodedVideoDataBuffer();
    // Null when every audio buffer is taken (the frame is to be dropped).
    std::shared_ptr<ST_AUDIO_BUFFER> GetAvailableEncodedAudioDataBuffer();
    void ReleaseEncodedVideoDataBuffer(const std::shared_ptr<ST_VIDEO_BUFFER>& buffer);
    void ReleaseEncodedAudioDataBuffer(const std::shared_ptr<ST_AUDIO_BUFFER>& buffer);

    // False when the buffer's stream would be one beyond kMaxVideoStreams:
    // the buffer is then given back, not queued.
    bool PushEncodedVideoData(const std::shared_ptr<ST_VIDEO_BUFFER>& buffer);
    bool PushEncodedAudioData(const std::shared_ptr<ST_AUDIO_BUFFER>& buffer);

    // The video of one window's stream, oldest first; empty when nothing came
    // within the video wait, the stream has no queue or it was stopped.
    std::list<std::shared_ptr<ST_VIDEO_BUFFER>> GetEncodedVideoData(int32_t streamId);
    // The queued audio that is in step with the video, oldest first; waits
    // until audio is queued or audio is stopped. Of more than `most` queued
    // frames the oldest go back to the pool (counted in *dropped): they
    // would only be heard late.
    std::list<std::shared_ptr<ST_AUDIO_BUFFER>> GetEncodedAudioData(
        size_t most = kMaxQueuedAudioPackets, size_t* dropped = nullptr);

    bool HasNoVideoStream();
    void StopAllVideoStreams();
    // Gives back every packet the stream holds (the session's intake dropped
    // newer ones, so these end at a hole); the stream stays open.
    void DropQueuedVideo(int32_t streamId);
    void StopVideoStream(int32_t streamId);
    void ResumeVideoStream(int32_t streamId);
    void RemoveVideoStream(int32_t streamId);

    // Ends the current and every later audio fetch until the next audio
    // player starts. Video is not affected.
    void StopAudio();
    bool AudioStopped();
    bool InitAudioPlayer(const AudioFormat& format);
    void ReleaseAudioPlayer();

    bool IsAudioInSync() const;
    bool VideoExtraWord() const { return videoExtraWord_; }

    // Buffers the pools have made so far (they never shrink).
    size_t VideoPoolSize();
    size_t AudioPoolSize();

private:
    static bool InSync(uint32_t video, uint32_t audio);
    // Takes the queue out of service: stopped, waiter woken, buffers given
    // back. Called with the stream mutex held.
    void RetireQueueLocked(VideoStreamQueue& q);
    void ReleaseVideoLocked(const std::shared_ptr<ST_VIDEO_BUFFER>& buffer);
    void ReleaseAudioLocked(const std::shared_ptr<ST_AUDIO_BUFFER>& buffer);
    // The oldest buffer of the queue, out of it (stream mutex held).
    std::shared_ptr<ST_VIDEO_BUFFER> PopVideoLocked(VideoStreamQueue& q);
    static size_t AudioBytes(const ST_AUDIO_BUFFER& buffer);
    std::shared_ptr<ST_AUDIO_BUFFER> PopAudioLocked();  // audioQueueMutex_ held
    std::shared_ptr<VideoStreamQueue> ChooseQueueLocked(int32_t streamId, bool haveView,
                                                        const SessionView& view);

    std::unique_ptr<AudioPlayer> audioPlayer_;
    std::mutex playerMutex_;  // serialises audio player creation and release

    std::mutex audioQueueMutex_;
    std::mutex audioPoolMutex_;
    std::mutex streamMutex_;
    std::mutex fetchMutex_;
    std::condition_variable audioSignal_;

    std::vector<std::shared_ptr<ST_AUDIO_BUFFER>> audioPool_;
    std::deque<std::shared_ptr<ST_AUDIO_BUFFER>> audioQueue_;
    size_t audioQueueBytes_ = 0;  // audioQueueMutex_
    std::vector<std::shared_ptr<ST_VIDEO_BUFFER>> videoPool_;
    // Free pool entries by position, so a take finds the first one without
    // walking the pool; the index maps give a released buffer's position.
    std::set<size_t> freeVideo_;                                      // streamMutex_
    std::unordered_map<const ST_VIDEO_BUFFER*, size_t> videoIndex_;  // streamMutex_
    std::set<size_t> freeAudio_;                                      // audioPoolMutex_
    std::unordered_map<const ST_AUDIO_BUFFER*, size_t> audioIndex_;  // audioPoolMutex_
    std::unordered_map<uint32_t, std::shared_ptr<VideoStreamQueue>> streams_;

    // Store-wide stop, set once by the destructor; every fetch returns empty.
    std::atomic<bool> stop_{false};
    // Audio-only stop, set by StopAudio and cleared when a new audio player
    // starts, so replacing a failed player never freezes the picture.
    bool audioStopped_ = false;  // guarded by audioQueueMutex_

    std::weak_ptr<IMediaPlayerSession> session_;
    const Clock clock_;
    const std::chrono::milliseconds videoWait_;
    // The last audio set-up's failure, when, and with which format;
    // guarded by playerMutex_.
    AudioStartFailure audioFailure_ = AudioStartFailure::kNone;
    std::chrono::steady_clock::time_point lastAudioFailure_{};
    AudioFormat failedFormat_{};

    uint32_t extraVideoBuffers_ = 0;  // guarded by streamMutex_
    bool audioPoolExhausted_ = false;  // logged once; guarded by audioPoolMutex_
    bool streamRefused_ = false;       // logged once; guarded by streamMutex_
    std::atomic<uint32_t> lastVideoTimestamp_{0};
    std::atomic<uint32_t> lastAudioTimestamp_{0};
    const bool videoExtraWord_;
};
