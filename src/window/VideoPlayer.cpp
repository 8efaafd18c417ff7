#include "window/VideoPlayer.h"

#include <algorithm>

#include "common/CrossThread.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/ThreadCheck.h"
#include "media/MediaPlayer.h"
#include "media/VideoDecoderFfmpeg.h"
#include "session/Session.h"
#include "window/VideoPresenter.h"

VideoPlayer::VideoPlayer(QObject* mainWindow, const std::weak_ptr<Session>& session,
                         const std::shared_ptr<MediaPlayer>& mediaPlayer, VideoPresenter* presenter,
                         bool extraWord)
    : mediaPlayer_(mediaPlayer),
      session_(session),
      mainWindow_(mainWindow),
      presenter_(presenter),
      extraWord_(extraWord) {
    RegisterVideoRecordTypes();
    // Emitted on the decode thread: through the marked hand-over, so the
    // thread sanitizer sees what the decode thread made before each post.
    crossthread::Connect(this, &VideoPlayer::UpdateVideoParam_signal, presenter_,
                         &VideoPresenter::UI_ReceiveEvent_slot);
    crossthread::Connect(this, &VideoPlayer::PushYUVFrame_signal, presenter_,
                         &VideoPresenter::PushDecodedData_slot);
    renderGate_ = std::make_shared<RenderGate>();
    renderGate_->player = this;
    std::weak_ptr<RenderGate> gate = renderGate_;
    presenter_->SetRenderDoneCallback([gate] {
        if (auto g = gate.lock()) {
            std::lock_guard<std::mutex> lock(g->mutex);
            if (g->player)
                g->player->OnRenderDone();
        }
    });
    if (auto s = session_.lock()) {
        computerUuid_ = s->DeviceId();
        computerName_ = s->ComputerName();
    }
}

VideoPlayer::~VideoPlayer() {
    LOG_INFO("Close VideoPlayer");
    {
        std::lock_guard<std::mutex> lock(renderGate_->mutex);
        renderGate_->player = nullptr;
    }
    {
        // A window lets its player go on the GUI thread (its close, a new
        // stream's player). Both threads are woken by the stop: the decoder
        // ends after the frame it is decoding, the fetch after its next look
        // at the store (10 ms apart).
        const threadcheck::AllowedWait end("a video player's decode of one frame and its fetch's next look",
                                           std::chrono::milliseconds(500));
        StopDecodeThread();
        StopThreads();
    }
    decoder_.reset();
    // Buffers not decoded go back to the pool while the store exists.
    if (auto store = mediaPlayer_.lock()) {
        for (const auto& buffer : queue_)
            store->ReleaseEncodedVideoDataBuffer(buffer);
    }
    queue_.clear();
    queueBytes_ = 0;
    LOG_DEBUG("Close VideoPlayer done");
}

bool VideoPlayer::Start(const ST_VIDEO_PARAM& params) {
    params_ = params;
    StartFetchEncodedDataFromMediaPlayerThread();
    StartDecodeThread();
    return true;
}

void VideoPlayer::StartFetchEncodedDataFromMediaPlayerThread() {
    if (!CreateDecoder())
        return;
    fetchThread_ = std::thread([this] { FetchLoop(); });
}

void VideoPlayer::StartDecodeThread() {
    decodeThread_ = std::thread([this] { DecodeLoop(); });
}

bool VideoPlayer::CreateDecoder() {
    decoder_.reset();
    decoder_ = std::make_unique<VideoDecoderFfmpeg>();
    if (!decoder_->Init(params_)) {
        LOG_ERROR("Decoder Init failed");
        return false;
    }
    return true;
}

bool VideoPlayer::ReCreateDecoder() {
    LOG_LIMITED_INFO("ReCreateDecoder new size: ({},{})", params_.width, params_.height);
    decoder_.reset();
    return CreateDecoder();
}

void VideoPlayer::Reconfigure(int32_t width, int32_t height) {
    params_.width = width;
    params_.height = height;
    const ST_VIDEO_PARAM copy = params_;
    presenter_->SetRenderPaused(true);
    presenter_->ClearFrame();
    if (ReCreateDecoder()) {
        // The new decoder is made for the size a parameter set announced;
        // without this its first set (the stream's next key frame) would
        // count as a change and replace it once more, blanking the picture.
        if (width > 0 && height > 0)
            decoder_->ParameterSetSeen();
        presenter_->SetRenderPaused(false);
        emit UpdateVideoParam_signal(UI_EVENT_VIDEO_PARAM_CHANGED, copy);
    } else {
        LOG_ERROR("ReCreateDecoder failed");
        presenter_->SetRenderPaused(false);
    }
}

void VideoPlayer::FetchLoop() {
    LOG_DEBUG("Start Fetch Decoded Data From MediaPlayer Thread");
    while (!stopFlag_.load()) {
        {
            // A decoder that falls behind holds the fetch, by count and by
            // bytes: the store then keeps the newest packets and drops the
            // oldest.
            std::unique_lock<std::mutex> lock(queueMutex_);
            stopSignal_.wait(lock, [this] { return stop_ || !QueueFullLocked(); });
            if (stop_)
                break;
        }
        bool fetched = false;
        if (auto store = mediaPlayer_.lock()) {
            if (!store->HasNoVideoStream()) {
                auto batch = store->GetEncodedVideoData(presenter_->displayId.load());
                // Not kept across the pause: the session may drop the store.
                store.reset();
                fetched = !batch.empty();
                std::lock_guard<std::mutex> lock(queueMutex_);
                for (const auto& buffer : batch)
                    queueBytes_ += BufferBytes(*buffer);
                queue_.insert(queue_.end(), batch.begin(), batch.end());
                queueSignal_.notify_one();
            }
        }
        if (fetched)
            continue;
        // Nothing came (no stream yet, store gone, or the stream stopped):
        // pause, but wake at once when the player stops.
        std::unique_lock<std::mutex> lock(queueMutex_);
        stopSignal_.wait_for(lock, kFetchPause, [this] { return stop_; });
    }
    std::lock_guard<std::mutex> lock(fetchDoneMutex_);
    fetchDone_ = true;
    fetchDoneSignal_.notify_all();
}

size_t VideoPlayer::BufferBytes(const ST_VIDEO_BUFFER& buffer) {
    return static_cast<size_t>(std::max(buffer.length, 0));
}

bool VideoPlayer::QueueFullLocked() const {
    return queue_.size() >= MediaPlayer::kMaxQueuedVideoPackets ||
           queueBytes_ >= MediaPlayer::kMaxQueuedVideoBytes;
}

void VideoPlayer::DecodeLoop() {
    LOG_DEBUG("Start decode thread");
    for (;;) {
        std::shared_ptr<ST_VIDEO_BUFFER> buffer;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueSignal_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_)
                return;
            const bool wasFull = QueueFullLocked();
            buffer = std::move(queue_.front());
            queue_.pop_front();
            queueBytes_ -= std::min(queueBytes_, BufferBytes(*buffer));
            if (wasFull && !QueueFullLocked())
                stopSignal_.notify_all();
        }
        HandleBuffer(buffer);
    }
}

void VideoPlayer::HandleBuffer(const std::shared_ptr<ST_VIDEO_BUFFER>& buffer) {
    auto giveBack = [&] {
        if (auto store = mediaPlayer_.lock())
            store->ReleaseEncodedVideoDataBuffer(buffer);
    };
    bool reconfigureNow = false;
    if (extraWord_) {
        const uint32_t word = static_cast<uint32_t>(buffer->extraWord);
        reconfigureNow = (word & 0x1) != 0;
        const bool yuv444 = (word & 0x10) != 0;
        if (yuv444 != yuv444Active_) {
            yuv444Active_ = yuv444;
            if (auto s = session_.lock())
                s->SetYUV444Active(yuv444);
            if (yuv444)
                LOG_INFO("Enable YUV444");
            else
                LOG_INFO("Disable YUV444");
        }
    }

    framestages::Marks stages;
    if (framestages::Measuring()) {
        stages = buffer->stages;
        stages.ns[framestages::kDecodeStart] = framestages::NowNs();
    }
    const uint8_t* data = buffer->data.data();
    const int32_t length = buffer->length;
    decoder_->ExamineVideoData(data, length > 0 ? static_cast<uint32_t>(length) : 0u, lastSize_, paramsChanged_);
    bool reconfigure = reconfigureNow;
    if (paramsChanged_) {
        paramsChanged_ = false;
        reconfigure = true;
    }
    const int32_t displayId = presenter_->displayId.load();
    if (reconfigure || (sizeRecordedFor_ != displayId && lastSize_[0] > 0 && lastSize_[1] > 0)) {
        if (auto s = session_.lock()) {
            const uint64_t packed = (uint64_t(uint32_t(lastSize_[1])) << 32) | uint32_t(lastSize_[0]);
            s->SetVideoResolution(packed, static_cast<uint32_t>(displayId));
        }
        sizeRecordedFor_ = displayId;
    }
    if (reconfigure) {
        LOG_DEBUG("newSize({}, {})", lastSize_[0], lastSize_[1]);
        Reconfigure(lastSize_[0], lastSize_[1]);
    }

    VideoDecoder::DecodeStatus status;
    SharedAVFrame frame;
    // A run of frames that fail (a stream this decoder cannot read) is
    // reported by its first frame and its length, not lines per frame.
    decoder_->SetQuiet(skippedInRow_ > 0);
    const int32_t result = decoder_->Decode(data, length, status, frame, yuv444Active_, buffer->timestamp);
    if (result != VideoDecoder::kDecoded || !frame) {
        const uint64_t count = ++skipped_;
        // The first of a run at info level, limited (a peer may alternate
        // good and bad frames); the rest of the run at debug level.
        if (skippedInRow_++ > 0)
            LOG_DEBUG("[{}({})] skip frame ({})", computerName_, computerUuid_, count);
        else
            LOG_LIMITED_INFO("[{}({})] skip frame ({})", computerName_, computerUuid_, count);
        giveBack();
        return;
    }
    if (skippedInRow_ > 1)
        LOG_LIMITED_INFO("[{}({})] frames decode again after {} skipped", computerName_, computerUuid_, skippedInRow_);
    skippedInRow_ = 0;
    giveBack();
    if (framestages::Measuring()) {
        framestages::Mark(stages, framestages::kDecoded);
        if (framestages::Marks* carried = FrameStagesOf(frame))
            *carried = stages;
    }
    if (!WaitForRenderRoom())
        return;
    {
        std::lock_guard<std::mutex> lock(renderMutex_);
        ++framesInFlight_;
    }
    emit PushYUVFrame_signal(std::move(frame));
}

bool VideoPlayer::WaitForRenderRoom() {
    std::unique_lock<std::mutex> lock(renderMutex_);
    if (framesInFlight_ < kFramesInFlight)
        return true;
    // A slow window slows the decoder instead of piling up frames; one that
    // never draws still receives a frame per wait.
    if (!renderSignal_.wait_for(lock, kRenderWait,
                                [this] { return stopFlag_.load() || framesInFlight_ < kFramesInFlight; }))
        LOG_TRACE("[{}:{}] Wait 100 ms render done timeout", __FILE__, __LINE__);
    return !stopFlag_.load();
}

void VideoPlayer::OnRenderDone() {
    // A draw shows the newest frame, so every frame sent before it is done.
    std::lock_guard<std::mutex> lock(renderMutex_);
    framesInFlight_ = 0;
    renderSignal_.notify_one();
}

void VideoPlayer::StopDecodeThread() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stop_ = true;
        stopFlag_ = true;
        queueSignal_.notify_all();
        stopSignal_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(renderMutex_);
        renderSignal_.notify_all();
    }
    if (decodeThread_.joinable())
        decodeThread_.join();
}

void VideoPlayer::StopThreads() {
    if (!fetchThread_.joinable())
        return;
    // A push may make a queue anew between the stop and the fetch's next
    // wait; stopping again until the fetch thread is out keeps the
    // destruction prompt.
    std::unique_lock<std::mutex> lock(fetchDoneMutex_);
    while (!fetchDone_) {
        lock.unlock();
        if (auto store = mediaPlayer_.lock())
            store->StopAllVideoStreams();
        lock.lock();
        fetchDoneSignal_.wait_for(lock, std::chrono::milliseconds(10), [this] { return fetchDone_; });
    }
    lock.unlock();
    fetchThread_.join();
}
