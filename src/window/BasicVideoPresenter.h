#pragma once
// A session window without OpenGL that draws nothing; kept as the plain
// form of the window, made by nothing in the program.
#include "window/VideoPresenter.h"

class BasicVideoPresenter : public VideoPresenter {
public:
    explicit BasicVideoPresenter(const QxsInstanceInfo* computer, QWidget* parent = nullptr,
                                 ISessionWindowHost* host = nullptr,
                                 const SessionWindowTiming& timing = SessionWindowTiming());
    ~BasicVideoPresenter() override;
    void SetFrame(std::shared_ptr<ST_VIDEO_DECODED_PACKAGE> package, SharedAVFrame frame) override;
};
