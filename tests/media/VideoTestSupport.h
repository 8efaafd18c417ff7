#pragma once
// Helpers of the video tests: the clips the test fixture makes with ffmpeg,
// a splitter of their own, frame hashes as ffmpeg's framemd5 computes them,
// and a recording session window.
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "window/VideoPresenter.h"

struct AVFrame;

namespace videotest {

using AccessUnit = std::vector<uint8_t>;

// Folder of the clips; empty when the fixture did not run.
std::string ClipDir();
// The clip's bytes split into access units at each delimiter (00 00 00 01
// 09). Fails the calling test when the clip is missing.
std::vector<AccessUnit> LoadClip(const std::string& name);
// The per-frame hashes ffmpeg printed for the clip, in order.
std::vector<std::string> ReferenceHashes(const std::string& name);
// MD5 over each plane's visible rows, in plane order: what framemd5 hashes.
std::string HashFrame(const AVFrame* frame);
// Makes the process's application object once (needed by the windows).
void EnsureApplication();
// True when the process already opened a system libavcodec: the
// loaders are made once per process, so such a test needs its own (CTest
// gives each test case one).
bool SystemLibavcodecLoaded();

// A session window that hashes every frame it receives and records every
// parameter event, with the thread each ran on, in arrival order.
class RecordingPresenter : public VideoPresenter {
    Q_OBJECT
public:
    struct Entry {
        bool isFrame = false;
        std::string hash;              // frames
        UIEvent event = UI_EVENT_ERROR;  // events
        ST_VIDEO_PARAM param{};
        QThread* thread = nullptr;
    };
    std::vector<Entry> Entries();
    std::vector<std::string> FrameHashes();
    std::vector<SharedAVFrame> KeptFrames();
    size_t FrameCount();
    // Keeps every frame received, so the test can look at it afterwards.
    bool keepFrames = false;
    // Calls the render-done callback after each frame, as a window does
    // after it drew.
    bool reportRenderDone = true;
    std::atomic<int> clearCalls{0};
    std::atomic<int> pauseCalls{0};

    // As every window that overrides what the player calls: the player
    // stops before these members go.
    ~RecordingPresenter() override { StopVideoPlayer(); }

    void ClearFrame() override { ++clearCalls; }
    void SetRenderPaused(bool) override { ++pauseCalls; }

public slots:
    void PushDecodedData_slot(SharedAVFrame yuvFrame) override;
    void UI_ReceiveEvent_slot(UIEvent event, ST_VIDEO_PARAM videoParam) override;

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<SharedAVFrame> kept_;
};

// Runs the GUI thread's event loop until pred holds or the time is over.
bool ProcessUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace videotest
