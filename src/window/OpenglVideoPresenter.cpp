/*
 * Shows decoded pictures in an OpenGL drawing widget and sets the size at which they appear.
 * Frames, pauses and clears are handed straight to that widget, while the base class supplies the
 * window, the stream size and the loading page. The constructor restores the stored geometry
 * before it builds the central scroll area. The two frame entry points also report to the base
 * class through OnFirstFrame.
 */
#include "window/OpenglVideoPresenter.h"

#include <QScrollArea>

#include <algorithm>
#include <cmath>

#include "cloud/QxsListInfo.h"
#include "common/Logger.h"
#include "core/ClientData.h"
#include "core/ClientDataServer.h"
#include "core/GlobalObjects.h"
#include "window/OpenglWidget.h"

OpenglVideoPresenter::OpenglVideoPresenter(const QxsInstanceInfo* computer, QWidget* parent,
                                           ISessionWindowHost* host,
                                           const SessionWindowTiming& timing)
    : VideoPresenter(computer, parent, host, timing) {
    LOG_INFO("OpenglVideoPresenter created");
    videoWidget_ = new OpenglWidget(this);
    videoWidget_->installEventFilter(this);
    installEventFilter(this);
    videoWidget_->setAttribute(Qt::WA_MouseTracking);
    setAttribute(Qt::WA_MouseTracking);

    ClientDataServer record;
    bool stored = false;
    if (computer) {
        if (auto data = GetClientData().lock())
            stored = data->GetServerInfo(computer->dev_uuid, record);
    }
    const ServerViewSettings& view = record.view;
    // Stored as (width | height << 32): the high half comes first.
    const int width = stored ? static_cast<int>(view.window_size[1]) : 0;
    const int height = stored ? static_cast<int>(view.window_size[0]) : 0;
    const bool fullscreen = stored && view.fullscreen;
    // A zero means no size is stored. A full-screen record also takes the default size, since
    // showFullScreen below covers the screen anyway.
    if (width != 0 && height != 0 && !fullscreen)
        resize(width, height);
    else
        resize(800, 600);
    const int x = stored ? static_cast<int>(view.window_position[0]) : 0;
    const int y = stored ? static_cast<int>(view.window_position[1]) : 0;
    if (x != 0 && y != 0)
        move(x, y);

    connect(&loadingTimer_, &QTimer::timeout, this, [this] { DrawLoadingIcon_slot(); });

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setWidget(videoWidget_);
    scroll->setContentsMargins(0, 0, 0, 0);
    scroll->setStyleSheet("border: none;");
    centralArea_ = scroll;
    setCentralWidget(scroll);

    if (fullscreen)
        showFullScreen();
    BuildLoadingPage(scroll, videoWidget_);
}

OpenglVideoPresenter::~OpenglVideoPresenter() {
    // Before the drawing widget and the overrides the player calls go.
    StopVideoPlayer();
    LOG_DEBUG("Close OpenglVideoPresenter");
}

void OpenglVideoPresenter::SetFrame(std::shared_ptr<ST_VIDEO_DECODED_PACKAGE> package, SharedAVFrame) {
    if (videoWidget_)
        videoWidget_->SetFrame(std::move(package));
    OnFirstFrame(false);
}

void OpenglVideoPresenter::PushDecodedData_slot(SharedAVFrame yuvFrame) {
    if (videoWidget_)
        videoWidget_->SetAVFrame(std::move(yuvFrame));
    OnFirstFrame(true);
}

void OpenglVideoPresenter::ClearFrame() {
    if (videoWidget_)
        videoWidget_->ClearFrame();
}

// Like ClearFrame, this is called by the player's decode thread when it replaces its decoder; the
// widget takes its frame mutex for both.
void OpenglVideoPresenter::SetRenderPaused(bool paused) {
    if (videoWidget_)
        videoWidget_->SetPaused(paused);
}

void OpenglVideoPresenter::SetRenderDoneCallback(std::function<void()> callback) {
    if (videoWidget_)
        videoWidget_->SetRenderDoneCallback(std::move(callback));
}

void OpenglVideoPresenter::ZoomToFit() {
    LOG_DEBUG("ZoomToFit");
    if (!videoWidget_)
        return;
    const double pw = videoParam_.width;
    const double ph = videoParam_.height;
    // Set before the size check, so that the mode holds even when no stream size is known yet.
    videoWidget_->SetViewMode(0);
    // Before the stream's size is known there is nothing to fit.
    if (pw <= 0 || ph <= 0)
        return;
    // The smaller ratio keeps the whole picture visible: 1920x1080 in a 960x600 window gives
    // min(0.556, 0.5) = 0.5, so 960x540, a minimum of 950x490 and a widget of 950x530.
    const double s = std::min(height() / ph, width() / pw);
    const int w = static_cast<int>(std::trunc(pw * s));
    const int h = static_cast<int>(std::trunc(ph * s));
    // In a very small window the subtraction goes below zero, which Qt does not accept as a
    // minimum size.
    videoWidget_->setMinimumSize(std::max(0, w - 10), std::max(0, h - 50));
    videoWidget_->resize(w - 10, h - 10);
}

void OpenglVideoPresenter::OriginalSize() {
    LOG_DEBUG("OriginalSize");
    if (!videoWidget_)
        return;
    // The scroll area resizes its widget to the viewport but respects its minimum size. The stream
    // size as minimum therefore makes a smaller window scroll instead of shrinking the picture.
    videoWidget_->setMinimumSize(std::max(0, videoParam_.width), std::max(0, videoParam_.height));
    videoWidget_->resize(videoParam_.width, videoParam_.height);
    videoWidget_->SetViewMode(1);
}
