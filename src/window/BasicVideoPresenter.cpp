#include "window/BasicVideoPresenter.h"

#include "common/Logger.h"

BasicVideoPresenter::BasicVideoPresenter(const QxsInstanceInfo* computer, QWidget* parent,
                                         ISessionWindowHost* host)
    : VideoPresenter(computer, parent, host) {
    LOG_INFO("BasicVideoPresenter");
}

BasicVideoPresenter::~BasicVideoPresenter() {
    StopVideoPlayer();
}

void BasicVideoPresenter::SetFrame(std::shared_ptr<ST_VIDEO_DECODED_PACKAGE>, SharedAVFrame) {}
