#include "media/MediaPlayer.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/Logger.h"
#include "media/AudioPlayer.h"

namespace {
// The 3 ms pause between buffers of one drain paces a burst into the decoder.
constexpr auto kDrainPacing = std::chrono::milliseconds(3);

// Frees the buffer's data and, when it was handed out, marks its pool entry
// free again (once, however often it is given back).
template <typename Buffer>
void GiveBack(Buffer& buffer, const std::unordered_map<const Buffer*, size_t>& index,
              std::set<size_t>& freeEntries) {
    const bool wasInUse = buffer.inUse;
    buffer.inUse = false;
    std::vector<uint8_t>().swap(buffer.data);
    const auto entry = index.find(&buffer);
    if (wasInUse && entry != index.end())
        freeEntries.insert(entry->second);
}
}  // namespace

MediaPlayer::MediaPlayer(std::weak_ptr<IMediaPlayerSession> session, bool videoExtraWord,
                         Clock clock, std::chrono::milliseconds videoWait)
    : session_(std::move(session)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      videoWait_(videoWait),
      videoExtraWord_(videoExtraWord) {
    Init();
}

MediaPlayer::~MediaPlayer() {
    LOG_INFO("Close MediaPlayer");
    stop_ = true;
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        // Queues go first so that their buffers are given back to a pool
        // that still exists.
        for (auto& entry : streams_)
            RetireQueueLocked(*entry.second);
        streams_.clear();
        videoPool_.clear();
        freeVideo_.clear();
        videoIndex_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(audioQueueMutex_);
        audioQueue_.clear();
        audioQueueBytes_ = 0;
    }
    {
        std::lock_guard<std::mutex> lock(audioPoolMutex_);
        audioPool_.clear();
        freeAudio_.clear();
        audioIndex_.clear();
    }
    StopAllVideoStreams();
    StopAudio();
    LOG_DEBUG("Close MediaPlayer done");
    // The audio player goes last; its threads can no longer reach the store
    // and wait on their own signal until it stops them.
    std::unique_ptr<AudioPlayer> player;
    {
        std::lock_guard<std::mutex> lock(playerMutex_);
        player = std::move(audioPlayer_);
    }
    player.reset();
}

void MediaPlayer::Init() {
    // The constructor fills the pools; a later call (the session's set-up
    // may call it again) must not double them.
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        videoPool_.reserve(kVideoPoolSize);
        while (videoPool_.size() < kVideoPoolSize) {
            videoPool_.push_back(std::make_shared<ST_VIDEO_BUFFER>());
            videoIndex_[videoPool_.back().get()] = videoPool_.size() - 1;
            freeVideo_.insert(videoPool_.size() - 1);
        }
    }
    std::lock_guard<std::mutex> lock(audioPoolMutex_);
    audioPool_.reserve(kAudioPoolSize);
    while (audioPool_.size() < kAudioPoolSize) {
        audioPool_.push_back(std::make_shared<ST_AUDIO_BUFFER>());
        audioIndex_[audioPool_.back().get()] = audioPool_.size() - 1;
        freeAudio_.insert(audioPool_.size() - 1);
    }
}

std::shared_ptr<ST_VIDEO_BUFFER> MediaPlayer::GetAvailableEncodedVideoDataBuffer() {
    std::lock_guard<std::mutex> lock(streamMutex_);
    if (!freeVideo_.empty()) {
        auto& buffer = videoPool_[*freeVideo_.begin()];
        freeVideo_.erase(freeVideo_.begin());
        buffer->inUse = true;
        return buffer;
    }
    ++extraVideoBuffers_;
    LOG_INFO("No available encoded video buffer, create new one, {}", extraVideoBuffers_);
    auto buffer = std::make_shared<ST_VIDEO_BUFFER>();
    buffer->inUse = true;
    videoPool_.push_back(buffer);
    videoIndex_[buffer.get()] = videoPool_.size() - 1;
    return buffer;
}

std::shared_ptr<ST_AUDIO_BUFFER> MediaPlayer::GetAvailableEncodedAudioDataBuffer() {
    std::lock_guard<std::mutex> lock(audioPoolMutex_);
    if (!freeAudio_.empty()) {
        auto& buffer = audioPool_[*freeAudio_.begin()];
        freeAudio_.erase(freeAudio_.begin());
        buffer->inUse = true;
        return buffer;
    }
    if (!audioPoolExhausted_) {
        LOG_WARN("No available encoded audio buffer: all {} in use, audio dropped",
                 audioPool_.size());
        audioPoolExhausted_ = true;
    }
    return nullptr;
}

void MediaPlayer::ReleaseVideoLocked(const std::shared_ptr<ST_VIDEO_BUFFER>& buffer) {
    GiveBack(*buffer, videoIndex_, freeVideo_);
}

void MediaPlayer::ReleaseAudioLocked(const std::shared_ptr<ST_AUDIO_BUFFER>& buffer) {
    GiveBack(*buffer, audioIndex_, freeAudio_);
}

void MediaPlayer::ReleaseEncodedVideoDataBuffer(const std::shared_ptr<ST_VIDEO_BUFFER>& buffer) {
    if (!buffer)
        return;
    std::lock_guard<std::mutex> lock(streamMutex_);
    ReleaseVideoLocked(buffer);
}

void MediaPlayer::ReleaseEncodedAudioDataBuffer(const std::shared_ptr<ST_AUDIO_BUFFER>& buffer) {
    if (!buffer)
        return;
    std::lock_guard<std::mutex> lock(audioPoolMutex_);
    ReleaseAudioLocked(buffer);
}

size_t MediaPlayer::AudioBytes(const ST_AUDIO_BUFFER& buffer) {
    return static_cast<size_t>(std::max(buffer.length, 0));
}

std::shared_ptr<ST_AUDIO_BUFFER> MediaPlayer::PopAudioLocked() {
    auto buffer = std::move(audioQueue_.front());
    audioQueue_.pop_front();
    audioQueueBytes_ -= std::min(audioQueueBytes_, AudioBytes(*buffer));
    return buffer;
}

std::shared_ptr<ST_VIDEO_BUFFER> MediaPlayer::PopVideoLocked(VideoStreamQueue& q) {
    auto buffer = std::move(q.queue.front());
    q.queue.pop_front();
    q.bytes -= std::min(q.bytes, static_cast<size_t>(std::max(buffer->length, 0)));
    return buffer;
}

bool MediaPlayer::PushEncodedVideoData(const std::shared_ptr<ST_VIDEO_BUFFER>& buffer) {
    if (!buffer)
        return true;
    std::lock_guard<std::mutex> lock(streamMutex_);
    const uint32_t key = static_cast<uint32_t>(buffer->streamId);
    if (streams_.size() >= kMaxVideoStreams && streams_.find(key) == streams_.end()) {
        if (!streamRefused_) {
            LOG_WARN("video stream {} refused: {} streams are already open", buffer->streamId,
                     kMaxVideoStreams);
            streamRefused_ = true;
        }
        ReleaseVideoLocked(buffer);
        return false;
    }
    auto& slot = streams_[key];
    if (!slot) {
        slot = std::make_shared<VideoStreamQueue>();
        slot->streamId = buffer->streamId;
    }
    slot->queue.push_back(buffer);
    slot->bytes += static_cast<size_t>(std::max(buffer->length, 0));
    // Nobody reads this stream fast enough: the oldest go, the newest stay
    // for the decoder that reads again.
    size_t dropped = 0;
    while (slot->queue.size() > 1 &&
           (slot->queue.size() > kMaxQueuedVideoPackets || slot->bytes > kMaxQueuedVideoBytes)) {
        ReleaseVideoLocked(PopVideoLocked(*slot));
        ++dropped;
    }
    if (dropped > 0 && !slot->dropping) {
        LOG_INFO("video stream {} is not read: oldest packets dropped", slot->streamId);
        slot->dropping = true;
    }
    slot->stopped = false;
    slot->dataSignal->notify_all();
    return true;
}

bool MediaPlayer::PushEncodedAudioData(const std::shared_ptr<ST_AUDIO_BUFFER>& buffer) {
    if (!buffer)
        return true;
    std::vector<std::shared_ptr<ST_AUDIO_BUFFER>> dropped;
    {
        std::lock_guard<std::mutex> lock(audioQueueMutex_);
        audioQueue_.push_back(buffer);
        audioQueueBytes_ += AudioBytes(*buffer);
        // The oldest go; the newest frame stays whatever its size.
        while (audioQueue_.size() > 1 && (audioQueue_.size() > kMaxQueuedAudioPackets ||
                                          audioQueueBytes_ > kMaxQueuedAudioBytes))
            dropped.push_back(PopAudioLocked());
    }
    for (const auto& old : dropped)
        ReleaseEncodedAudioDataBuffer(old);
    audioSignal_.notify_all();
    return true;
}

std::shared_ptr<VideoStreamQueue> MediaPlayer::ChooseQueueLocked(int32_t streamId, bool haveView,
                                                                 const SessionView& view) {
    // In one-window mode the single window shows whatever the agent sends:
    // the only stream there is, or the selected display's. In per-monitor
    // mode, or without a session, each window reads its own stream.
    uint32_t key = static_cast<uint32_t>(streamId);
    if (haveView && !view.multiWindow) {
        if (streams_.size() == 1)
            return streams_.begin()->second;
        key = view.selectedDisplayId;
    }
    auto it = streams_.find(key);
    return it == streams_.end() ? nullptr : it->second;
}

std::list<std::shared_ptr<ST_VIDEO_BUFFER>> MediaPlayer::GetEncodedVideoData(int32_t streamId) {
    std::list<std::shared_ptr<ST_VIDEO_BUFFER>> result;
    if (stop_)
        return result;

    // The session is read before any lock of the store is taken: the session
    // may hold its own locks while it stops the streams.
    SessionView view;
    bool haveView = false;
    if (auto session = session_.lock()) {
        view.multiWindow = session->IsMultiWindowMode();
        const int selected = session->GetSelectedDisplayID();
        view.selectedDisplayId = selected == kUnsetDisplayId ? 0 : static_cast<uint32_t>(selected);
        haveView = true;
    }

    std::shared_ptr<VideoStreamQueue> q;
    {
        // Waiting for a stream's first buffer does not hold the fetch mutex,
        // so a monitor whose picture stands still never holds back the
        // windows of the other monitors.
        std::unique_lock<std::mutex> lock(streamMutex_);
        q = ChooseQueueLocked(streamId, haveView, view);
        if (!q)
            return result;
        auto signal = q->dataSignal;
        const auto ready = [&] { return stop_ || q->stopped || !q->queue.empty(); };
        if (!signal->wait_until(lock, std::chrono::steady_clock::now() + videoWait_, ready)) {
            LOG_ERROR("Timeout for getting encoded video data from video buffer {}", q->streamId);
            return result;
        }
        if (stop_ || q->stopped)
            return result;
    }

    // Drains of several windows run one after the other; the pacing pause
    // lets go of the stream mutex so the consumer's pushes never wait on it.
    std::lock_guard<std::mutex> fetchLock(fetchMutex_);
    std::unique_lock<std::mutex> lock(streamMutex_);
    size_t count = q->queue.size();
    q->dropping = false;
    while (count-- > 0) {
        if (stop_ || q->stopped || q->queue.empty())
            break;
        auto buffer = PopVideoLocked(*q);
        lastVideoTimestamp_ = buffer->timestamp;
        result.push_back(std::move(buffer));
        lock.unlock();
        std::this_thread::sleep_for(kDrainPacing);
        lock.lock();
    }
    return result;
}

bool MediaPlayer::InSync(uint32_t video, uint32_t audio) {
    if (video == 0)
        return true;
    // Modular distance: the timestamps wrap, and a packet just past the wrap
    // is as close to a frame just before it as any other pair.
    const int32_t diff = static_cast<int32_t>(audio - video);
    return diff >= -kSyncWindow && diff <= kSyncWindow;
}

bool MediaPlayer::IsAudioInSync() const {
    return InSync(lastVideoTimestamp_.load(), lastAudioTimestamp_.load());
}

std::list<std::shared_ptr<ST_AUDIO_BUFFER>> MediaPlayer::GetEncodedAudioData(size_t most,
                                                                           size_t* dropped) {
    std::list<std::shared_ptr<ST_AUDIO_BUFFER>> result;
    if (dropped)
        *dropped = 0;
    std::unique_lock<std::mutex> lock(audioQueueMutex_);
    audioSignal_.wait(lock, [&] { return stop_ || audioStopped_ || !audioQueue_.empty(); });
    // A player that fell behind takes only the newest frames.
    std::vector<std::shared_ptr<ST_AUDIO_BUFFER>> late;
    while (!stop_ && !audioStopped_ && audioQueue_.size() > std::max<size_t>(most, 1))
        late.push_back(PopAudioLocked());
    if (!late.empty()) {
        lock.unlock();
        for (const auto& buffer : late)
            ReleaseEncodedAudioDataBuffer(buffer);
        if (dropped)
            *dropped = late.size();
        late.clear();
        lock.lock();
    }
    size_t count = std::min(audioQueue_.size(), std::max<size_t>(most, 1));
    while (count-- > 0) {
        if (stop_ || audioStopped_ || audioQueue_.empty())
            break;
        auto buffer = PopAudioLocked();
        lastAudioTimestamp_ = buffer->timestamp;
        if (InSync(lastVideoTimestamp_.load(), buffer->timestamp)) {
            result.push_back(std::move(buffer));
            continue;
        }
        lock.unlock();
        ReleaseEncodedAudioDataBuffer(buffer);
        if (auto logger = GetLogger().Get(); logger && logger->should_log(spdlog::level::trace))
            logger->trace("[{}:{}] Drop audio packet", "MediaPlayer.cpp", __LINE__);
        lock.lock();
    }
    return result;
}

bool MediaPlayer::HasNoVideoStream() {
    std::lock_guard<std::mutex> lock(streamMutex_);
    return streams_.empty();
}

void MediaPlayer::RetireQueueLocked(VideoStreamQueue& q) {
    q.stopped = true;
    q.dataSignal->notify_all();
    for (auto& buffer : q.queue)
        ReleaseVideoLocked(buffer);
    q.queue.clear();
    q.bytes = 0;
}

void MediaPlayer::StopAllVideoStreams() {
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        for (auto& entry : streams_) {
            entry.second->stopped = true;
            entry.second->dataSignal->notify_all();
        }
    }
    std::lock_guard<std::mutex> fetchLock(fetchMutex_);
    std::lock_guard<std::mutex> lock(streamMutex_);
    for (auto& entry : streams_)
        RetireQueueLocked(*entry.second);
    streams_.clear();
}

void MediaPlayer::DropQueuedVideo(int32_t streamId) {
    std::lock_guard<std::mutex> lock(streamMutex_);
    auto it = streams_.find(static_cast<uint32_t>(streamId));
    if (it == streams_.end())
        return;
    VideoStreamQueue& q = *it->second;
    while (!q.queue.empty())
        ReleaseVideoLocked(PopVideoLocked(q));
}

void MediaPlayer::StopVideoStream(int32_t streamId) {
    std::lock_guard<std::mutex> lock(streamMutex_);
    auto it = streams_.find(static_cast<uint32_t>(streamId));
    if (it == streams_.end())
        return;
    it->second->stopped = true;
    it->second->dataSignal->notify_all();
}

void MediaPlayer::ResumeVideoStream(int32_t streamId) {
    std::lock_guard<std::mutex> lock(streamMutex_);
    auto it = streams_.find(static_cast<uint32_t>(streamId));
    if (it == streams_.end())
        return;
    it->second->stopped = false;
    it->second->dataSignal->notify_all();
}

void MediaPlayer::RemoveVideoStream(int32_t streamId) {
    std::lock_guard<std::mutex> lock(streamMutex_);
    auto it = streams_.find(static_cast<uint32_t>(streamId));
    if (it == streams_.end())
        return;
    RetireQueueLocked(*it->second);
    streams_.erase(it);
}

void MediaPlayer::StopAudio() {
    {
        std::lock_guard<std::mutex> lock(audioQueueMutex_);
        audioStopped_ = true;
    }
    audioSignal_.notify_all();
}

bool MediaPlayer::AudioStopped() {
    std::lock_guard<std::mutex> lock(audioQueueMutex_);
    return stop_ || audioStopped_;
}

bool MediaPlayer::InitAudioPlayer(const AudioFormat& format) {
    std::lock_guard<std::mutex> lock(playerMutex_);
    const auto now = clock_();
    // The session offers its format again with every audio record while
    // none was accepted. A format the decoder refused stays refused; any
    // other failure (no sound server) is tried again after a pause, so a
    // missing server costs one connection attempt, not one per record.
    const bool sameFormat = std::memcmp(&format, &failedFormat_, sizeof format) == 0;
    if (audioFailure_ == AudioStartFailure::kDecoder && sameFormat)
        return false;
    if (audioFailure_ != AudioStartFailure::kNone && now - lastAudioFailure_ < kAudioRetryInterval)
        return false;
    std::weak_ptr<MediaPlayer> self = shared_from_this();
    // The old player's threads are joined before the audio stop is lifted,
    // so no fetch of the old player can see audio meant for the new one.
    audioPlayer_.reset();
    {
        std::lock_guard<std::mutex> queueLock(audioQueueMutex_);
        audioStopped_ = false;
    }
    // A retry of the same start reports again only what is new.
    audioPlayer_ = std::make_unique<AudioPlayer>(self, sameFormat ? audioFailure_ : AudioStartFailure::kNone);
    const bool ok = audioPlayer_->Init(format);
    if (ok) {
        if (audioFailure_ != AudioStartFailure::kNone)
            LOG_INFO("audio plays after an earlier failure to start it");
        audioFailure_ = AudioStartFailure::kNone;
        return true;
    }
    const AudioStartFailure failure =
        audioPlayer_->OutputFailed() ? AudioStartFailure::kOutput : AudioStartFailure::kDecoder;
    if (failure == AudioStartFailure::kOutput && (audioFailure_ != AudioStartFailure::kOutput || !sameFormat))
        LOG_INFO("no sound output: tried again every {} s, later failures logged at debug level",
                 kAudioRetryInterval.count());
    audioFailure_ = failure;
    lastAudioFailure_ = now;
    failedFormat_ = format;
    return false;
}

void MediaPlayer::ReleaseAudioPlayer() {
    std::unique_ptr<AudioPlayer> player;
    std::lock_guard<std::mutex> lock(playerMutex_);
    player = std::move(audioPlayer_);
    player.reset();
}

size_t MediaPlayer::VideoPoolSize() {
    std::lock_guard<std::mutex> lock(streamMutex_);
    return videoPool_.size();
}

size_t MediaPlayer::AudioPoolSize() {
    std::lock_guard<std::mutex> lock(audioPoolMutex_);
    return audioPool_.size();
}

