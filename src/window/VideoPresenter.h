#pragma once
// The session window as the video player sees it: where decoded frames and
// new video parameters go, and which remote display the window shows. The
// window's own behaviour (layout, toolbar, drawing) builds on this.
#include <QMainWindow>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "media/VideoRecords.h"

class VideoPresenter : public QMainWindow {
    Q_OBJECT
public:
    explicit VideoPresenter(QWidget* parent = nullptr) : QMainWindow(parent) { RegisterVideoRecordTypes(); }
    ~VideoPresenter() override = default;

    virtual void SetFrame(std::shared_ptr<ST_VIDEO_DECODED_PACKAGE> package, SharedAVFrame frame) {
        (void)package;
        (void)frame;
    }
    // Called on the decode thread.
    virtual void ClearFrame() {}
    virtual void SetVideoParam(const ST_VIDEO_PARAM& param) { videoParam_ = param; }
    virtual void ZoomToFit() {}
    virtual void OriginalSize() {}
    // Called on the decode thread.
    virtual void SetRenderPaused(bool paused) { (void)paused; }
    virtual void UpdateMonitorTitle(const std::string& suffix) { (void)suffix; }
    virtual void UpdateWindowTitle() {}
    // The widget calls it after each draw; the player paces on it.
    virtual void SetRenderDoneCallback(std::function<void()> callback) { renderDone_ = std::move(callback); }

    // The remote display whose stream this window shows; written by the
    // session manager while the video threads read it.
    std::atomic<int32_t> displayId{0};

    const ST_VIDEO_PARAM& VideoParam() const { return videoParam_; }

public slots:
    virtual void PushDecodedData_slot(SharedAVFrame yuvFrame) { (void)yuvFrame; }
    virtual void UI_ReceiveEvent_slot(UIEvent event, ST_VIDEO_PARAM videoParam) {
        (void)event;
        (void)videoParam;
    }

protected:
    ST_VIDEO_PARAM videoParam_{};
    std::function<void()> renderDone_;
};
