/*
 * Moves encoded frames from the session's store through a bounded queue to the decoder and the
 * output. Init builds the decoder and output before the two threads that use them; FetchLoop fills
 * and trims the queue, DecodeLoop empties it at the pace of the blocking output. mutex_ guards the
 * queue, its byte count, stop_ and behind_, and decodeSignal_ reports new frames and the stop.
 * Buffers go back to the store if it still exists. Shutdown sets stop_, joins both threads and
 * only then frees the decoder and output.
 */
#include "media/AudioPlayer.h"

#include <algorithm>
#include <vector>

#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "media/AudioDecoderCelt.h"
#include "media/AudioOutputPulseAudio.h"

namespace {

spdlog::level::level_enum Level(bool quiet, spdlog::level::level_enum level) {
    return quiet ? spdlog::level::debug : level;
}

}  // namespace

AudioPlayer::AudioPlayer(std::weak_ptr<MediaPlayer> mediaPlayer, AudioStartFailure reported)
    : mediaPlayer_(std::move(mediaPlayer)), reported_(reported) {}

AudioPlayer::~AudioPlayer() {
    // A retry that failed again has nothing to close worth a line.
    ZNB_LOG_AT(Level(reported_ != AudioStartFailure::kNone && !ThreadsRunning(), spdlog::level::info),
               "Close AudioPlayer");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that a thread between testing stop_ and going to sleep cannot miss
        // the signals that follow.
        stop_ = true;
    }
    StopFetchThread();
    StopDecodeThread();
    // Frames fetched but not decoded go back to the pool for the next player.
    std::deque<std::shared_ptr<ST_AUDIO_BUFFER>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both threads are joined, so the queue is final; the buffers are returned outside the
        // lock.
        left.swap(queue_);
        queueBytes_ = 0;
    }
    if (auto media = mediaPlayer_.lock()) {
        for (auto& buffer : left)
            media->ReleaseEncodedAudioDataBuffer(buffer);
    }
    left.clear();
    LOG_DEBUG("Close AudioPlayer done");
    // Closing the output may block while it drains; by now the pool already has its buffers back.
    output_.reset();
    decoder_.reset();
}

size_t AudioPlayer::FrameBytes(const ST_AUDIO_BUFFER& buffer) {
    // A negative length counts as no bytes instead of turning into a huge unsigned number.
    return static_cast<size_t>(std::max(buffer.length, 0));
}

size_t AudioPlayer::MaxQueuedFrames(const AudioFormat& format) {
    // A zero frame size would divide by zero, and a zero rate would shrink the bound to one frame.
    if (format.sampleRate == 0 || format.frameSize == 0)
        return MediaPlayer::kMaxPlayerAudioPackets;
    // 48 kHz with frames of 480 gives 3000 * 48000 / (1000 * 480) = 300 frames before the clamp.
    // The 64-bit product has room where a 32-bit one would overflow at very high rates.
    const uint64_t frames =
        uint64_t{kMaxBacklogMs} * format.sampleRate / (uint64_t{1000} * format.frameSize);
    return static_cast<size_t>(
        std::clamp<uint64_t>(frames, 1, MediaPlayer::kMaxPlayerAudioPackets));
}

bool AudioPlayer::Init(const AudioFormat& format) {
    format_ = format;
    maxQueued_ = MaxQueuedFrames(format);
    outputFailed_ = false;
    if (!CreateDecoder()) {
        ZNB_LOG_AT(Level(reported_ != AudioStartFailure::kNone, spdlog::level::err), "Audio decoder create failed");
        return false;
    }
    if (!CreateOutput()) {
        outputFailed_ = true;
        ZNB_LOG_AT(Level(reported_ == AudioStartFailure::kOutput, spdlog::level::err), "Audio output create failed");
        return false;
    }
    // The threads read format_, maxQueued_, decoder_ and output_ without the lock, so those must
    // be set by now.
    StartFetchEncodedDataFromMediaPlayerThread();
    StartDecodeThread();
    return true;
}

bool AudioPlayer::CreateDecoder() {
    decoder_.reset();
    decoder_ = std::make_unique<AudioDecoderCelt>();
    if (!decoder_) {
        LOG_ERROR("CreateVideoDecoder failed ({})", GetCodecName(AUDIO_CODEC_CELT));
        return false;
    }
    // An earlier failure with this format came after (or at) its decoder:
    // the decoder's lines were written then.
    const bool quiet = reported_ != AudioStartFailure::kNone;
    decoder_->SetQuiet(quiet);
    if (!decoder_->Init(format_)) {
        ZNB_LOG_AT(Level(quiet, spdlog::level::err), "Decoder Init failed");
        return false;
    }
    return true;
}

bool AudioPlayer::CreateOutput() {
    output_.reset();
    output_ = std::make_unique<AudioOutputPulseAudio>();
    if (!output_) {
        LOG_ERROR("CreateOutput failed ({})", GetOutputName(AUDIO_OUTPUT_PULSEAUDIO));
        return false;
    }
    // Unlike the decoder's, these lines go quiet only after a failure at the output: another kind
    // of earlier failure did not report this one.
    const bool quiet = reported_ == AudioStartFailure::kOutput;
    output_->SetQuiet(quiet);
    if (!output_->Init(format_)) {
        ZNB_LOG_AT(Level(quiet, spdlog::level::err), "AudioOutput Init failed");
        // Nothing was opened; a player without output is destroyed without
        // a drain.
        output_.reset();
        return false;
    }
    return true;
}

std::string AudioPlayer::GetCodecName(int32_t kind) {
    switch (kind) {
        case AUDIO_CODEC_OPUS:
            return "opus";
        case AUDIO_CODEC_CELT:
            return "celt";
        default:
            return "unknown";
    }
}

std::string AudioPlayer::GetOutputName(int32_t kind) {
    switch (kind) {
        case AUDIO_OUTPUT_ALSA:
            return "alsa";
        case AUDIO_OUTPUT_PULSEAUDIO:
            return "pulse audio";
        default:
            return "unknown";
    }
}

void AudioPlayer::StartFetchEncodedDataFromMediaPlayerThread() {
    // Assigning over a joinable thread would end the process, so a second call does nothing.
    if (!fetchThread_.joinable())
        fetchThread_ = std::thread([this] { FetchLoop(); });
}

void AudioPlayer::StartDecodeThread() {
    if (!decodeThread_.joinable())
        decodeThread_ = std::thread([this] { DecodeLoop(); });
}

// Needs stop_ set beforehand: FetchLoop returns only after it sees stop_, so the join would
// otherwise not end.
void AudioPlayer::StopFetchThread() {
    if (auto media = mediaPlayer_.lock())
        media->StopAudio();
    // A fetch thread whose store is gone waits on the player's own signal.
    decodeSignal_.notify_all();
    if (fetchThread_.joinable())
        fetchThread_.join();
}

void AudioPlayer::StopDecodeThread() {
    decodeSignal_.notify_all();
    if (decodeThread_.joinable())
        decodeThread_.join();
}

void AudioPlayer::FetchLoop() {
    LOG_DEBUG("Start Fetch Audio Decoded Data From MediaPlayer Thread");
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
        }
        std::list<std::shared_ptr<ST_AUDIO_BUFFER>> fetched;
        bool idle = false;
        size_t lateInStore = 0;
        if (auto media = mediaPlayer_.lock()) {
            // No more than the queue keeps: the batch in hand and the queue
            // are what this player holds of the pool.
            fetched = media->GetEncodedAudioData(maxQueued_, &lateInStore);
            // An empty answer because audio was stopped would come back at
            // once on every call; an empty answer because every packet was
            // out of step with the picture would not.
            idle = fetched.empty() && media->AudioStopped();
        } else {
            idle = true;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (idle) {
            // Nothing more comes for this player: wait for its stop.
            decodeSignal_.wait(lock, [this] { return stop_; });
            return;
        }
        for (auto& buffer : fetched) {
            queueBytes_ += FrameBytes(*buffer);
            queue_.push_back(std::move(buffer));
        }
        std::vector<std::shared_ptr<ST_AUDIO_BUFFER>> dropped;
        // With a bound of 300, 290 waiting and 20 new frames make 310, so the 10 oldest go. The
        // byte limit spares the last frame, so that one larger than the limit can still play.
        while (queue_.size() > maxQueued_ ||
               (queue_.size() > 1 && queueBytes_ > MediaPlayer::kMaxQueuedAudioBytes)) {
            queueBytes_ -= std::min(queueBytes_, FrameBytes(*queue_.front()));
            dropped.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        const bool late = !dropped.empty() || lateInStore > 0;
        // Warns once per spell of lateness; DecodeLoop clears behind_ when the queue runs dry.
        const bool firstDrop = late && !behind_;
        if (late)
            behind_ = true;
        // Logging and returning the dropped buffers need no queue access, so the decode thread is
        // let in first.
        lock.unlock();
        decodeSignal_.notify_all();
        if (firstDrop)
            LOG_LIMITED_WARN("audio output is behind: oldest frames dropped to keep at most {} waiting",
                     maxQueued_);
        if (auto media = mediaPlayer_.lock()) {
            for (auto& buffer : dropped)
                media->ReleaseEncodedAudioDataBuffer(buffer);
        }
    }
}

void AudioPlayer::DecodeLoop() {
    LOG_DEBUG("Start audio decode thread");
    const size_t blockBytes = AudioDecoderCelt::BlockBytes(format_);
    std::vector<uint8_t> block(blockBytes);
    uint64_t failedInRow = 0;
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        decodeSignal_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_)
            return;
        // A pass takes at most the frames waiting now; the lock is free between frames, so
        // FetchLoop may add or drop some meanwhile.
        size_t count = queue_.size();
        lock.unlock();
        while (count-- > 0) {
            std::shared_ptr<ST_AUDIO_BUFFER> buffer;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                // FetchLoop may have dropped frames since count was read.
                if (queue_.empty()) {
                    behind_ = false;
                    break;
                }
                buffer = std::move(queue_.front());
                queue_.pop_front();
                queueBytes_ -= std::min(queueBytes_, FrameBytes(*buffer));
                if (queue_.empty())
                    behind_ = false;
            }
            // A run of frames that fail (a sender whose frames this codec
            // cannot read) is reported by its first frame and its length,
            // not a line or two per frame, a hundred a second.
            decoder_->SetQuiet(failedInRow > 0);
            // Decoding and playing run without the lock, so a blocked output does not hold up
            // FetchLoop.
            const int32_t result = decoder_->Decode(buffer->data.data(), buffer->length, block.data(),
                                                    static_cast<int32_t>(block.size()));
            if (auto media = mediaPlayer_.lock())
                media->ReleaseEncodedAudioDataBuffer(buffer);
            buffer.reset();
            if (result < 0) {
                // The old value is tested: the first failure logs at info level, later ones of the
                // run at debug level.
                if (failedInRow++ > 0)
                    LOG_DEBUG("audio decode failed");
                else
                    LOG_LIMITED_INFO("audio decode failed");
                continue;
            }
            // After three failures in a row the count is 3 and is reported; a single failure has
            // its own line already.
            if (failedInRow > 1)
                LOG_LIMITED_INFO("audio decodes again after {} frames that failed", failedInRow);
            failedInRow = 0;
            output_->PlayAudio(block.data(), static_cast<uint32_t>(block.size()));
            // Looked at after each played frame, so a stop need not wait for the whole pass. The
            // break leads to the outer wait, which returns at once when stop_ is set.
            std::lock_guard<std::mutex> guard(mutex_);
            if (stop_)
                break;
        }
    }
}
