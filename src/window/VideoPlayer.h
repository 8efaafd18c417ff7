#pragma once
// One session window's video: a fetch thread moves the window's encoded
// access units out of the session's media store, a decode thread examines
// and decodes them and hands every frame to the window on the GUI thread.
// A new picture size (or a request in the packet's extra word) replaces the
// decoder and tells the window the new parameters first.
#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/VideoRecords.h"

class MediaPlayer;
class Session;
class VideoDecoder;
class VideoPresenter;
struct ST_VIDEO_BUFFER;

class VideoPlayer : public QObject {
    Q_OBJECT
public:
    // On the GUI thread. The presenter must outlive the player.
    VideoPlayer(QObject* mainWindow, const std::weak_ptr<Session>& session,
                const std::shared_ptr<MediaPlayer>& mediaPlayer, VideoPresenter* presenter, bool extraWord);
    // Stops and joins both threads; returns promptly even while a fetch
    // waits in the store.
    ~VideoPlayer() override;
    VideoPlayer(const VideoPlayer&) = delete;
    VideoPlayer& operator=(const VideoPlayer&) = delete;

    bool Start(const ST_VIDEO_PARAM& params);
    void StartFetchEncodedDataFromMediaPlayerThread();
    void StartDecodeThread();
    bool CreateDecoder();
    bool ReCreateDecoder();
    void Reconfigure(int32_t width, int32_t height);

    // At most this many frames travel to the window before the decode
    // thread waits for it to draw.
    static constexpr int kFramesInFlight = 2;
    static constexpr std::chrono::milliseconds kRenderWait{100};
    // The pause of the fetch loop while the store has nothing to fetch.
    static constexpr std::chrono::milliseconds kFetchPause{5};

signals:
    void PushYUVFrame_signal(SharedAVFrame frame);
    void UpdateVideoParam_signal(UIEvent event, ST_VIDEO_PARAM videoParam);

private:
    void FetchLoop();
    void DecodeLoop();
    static size_t BufferBytes(const ST_VIDEO_BUFFER& buffer);
    // queue_ holds as many packets or bytes as the store may; under queueMutex_.
    bool QueueFullLocked() const;
    void HandleBuffer(const std::shared_ptr<ST_VIDEO_BUFFER>& buffer);
    // Waits, without the queue mutex, while the window has too many frames
    // to draw; false when the player stops meanwhile.
    bool WaitForRenderRoom();
    void OnRenderDone();
    void StopDecodeThread();
    void StopThreads();

    std::unique_ptr<VideoDecoder> decoder_;
    std::weak_ptr<MediaPlayer> mediaPlayer_;
    ST_VIDEO_PARAM params_{};
    std::thread fetchThread_;
    std::thread decodeThread_;

    std::mutex queueMutex_;
    std::condition_variable queueSignal_;
    std::deque<std::shared_ptr<ST_VIDEO_BUFFER>> queue_;
    // The bytes of queue_'s packets: the fetch waits on them as the store
    // does, so a peer's largest packets cannot pile up here while the
    // decoder falls behind.
    size_t queueBytes_ = 0;  // guarded by queueMutex_
    bool stop_ = false;  // guarded by queueMutex_
    std::atomic<bool> stopFlag_{false};
    std::condition_variable stopSignal_;  // the fetch pause waits on it

    std::mutex renderMutex_;
    std::condition_variable renderSignal_;
    int framesInFlight_ = 0;  // guarded by renderMutex_

    std::mutex fetchDoneMutex_;
    std::condition_variable fetchDoneSignal_;
    bool fetchDone_ = false;

    std::weak_ptr<Session> session_;
    QObject* mainWindow_ = nullptr;
    VideoPresenter* presenter_ = nullptr;
    std::string computerUuid_;
    std::string computerName_;
    const bool extraWord_;
    bool yuv444Active_ = false;

    // Decode thread state across buffers.
    bool paramsChanged_ = true;
    int32_t lastSize_[2] = {-1, -1};
    // The display id the picture size was last recorded under: a window that
    // moves to another display id keeps showing this stream, so its size is
    // recorded again under the new id.
    int64_t sizeRecordedFor_ = -1;
    std::atomic<uint64_t> skipped_{0};
    uint64_t skippedInRow_ = 0;  // the decode thread's
    // Shared with the render-done callback the window keeps: the player
    // clears it when it goes, so a late call finds nothing to wake.
    struct RenderGate {
        std::mutex mutex;
        VideoPlayer* player = nullptr;
    };
    std::shared_ptr<RenderGate> renderGate_;
};
