#pragma once
// The session window that draws with OpenGL: an OpenglWidget in a scroll
// area as the central widget, with the loading page laid over it.
#include "window/VideoPresenter.h"

class OpenglWidget;

class OpenglVideoPresenter : public VideoPresenter {
public:
    explicit OpenglVideoPresenter(const QxsInstanceInfo* computer, QWidget* parent = nullptr,
                                  ISessionWindowHost* host = nullptr,
                                  const SessionWindowTiming& timing = SessionWindowTiming());
    ~OpenglVideoPresenter() override;

    void SetFrame(std::shared_ptr<ST_VIDEO_DECODED_PACKAGE> package, SharedAVFrame frame) override;
    void PushDecodedData_slot(SharedAVFrame yuvFrame) override;
    void ClearFrame() override;
    void ZoomToFit() override;
    void OriginalSize() override;
    void SetRenderPaused(bool paused) override;
    void SetRenderDoneCallback(std::function<void()> callback) override;

    OpenglWidget* VideoWidget() const { return videoWidget_; }

private:
    OpenglWidget* videoWidget_ = nullptr;
};
