/*
 * Leaves the window's work to VideoPresenter, adding only a log line on construction, a player
 * stop on destruction and a SetFrame that discards its frame.
 */
#include "window/BasicVideoPresenter.h"

#include "common/Logger.h"

BasicVideoPresenter::BasicVideoPresenter(const QxsInstanceInfo* computer, QWidget* parent,
                                         ISessionWindowHost* host,
                                         const SessionWindowTiming& timing)
    : VideoPresenter(computer, parent, host, timing) {
    LOG_INFO("BasicVideoPresenter");
}

BasicVideoPresenter::~BasicVideoPresenter() {
    // Runs before the base class destructor.
    StopVideoPlayer();
}

void BasicVideoPresenter::SetFrame(std::shared_ptr<ST_VIDEO_DECODED_PACKAGE>, SharedAVFrame) {}
