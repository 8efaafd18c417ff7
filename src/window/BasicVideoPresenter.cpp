#include "window/BasicVideoPresenter.h"

#include "common/Logger.h"

BasicVideoPresenter::BasicVideoPresenter(const QxsInstanceInfo* computer, QWidget* parent)
    : VideoPresenter(computer, parent) {
    LOG_INFO("BasicVideoPresenter");
}

BasicVideoPresenter::~BasicVideoPresenter() = default;

void BasicVideoPresenter::SetFrame(std::shared_ptr<ST_VIDEO_DECODED_PACKAGE>, SharedAVFrame) {}
