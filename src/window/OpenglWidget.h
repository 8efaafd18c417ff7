#pragma once
// Draws the session's current decoded frame, a planar YUV picture, with
// three single-channel textures and a YUV-to-RGB fragment shader that
// honours the frame's range and colour matrix tags, letterboxed into the widget (view mode 0) or at its own size (1).
//
// The frame is reference-counted: the widget keeps the one it was given
// until a newer one or ClearFrame replaces it, so the decoder can neither
// free nor rewrite a picture being drawn. The video player's decode thread
// pauses and clears it; those calls and paintGL meet under the frame mutex.
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "media/VideoRecords.h"

class OpenglWidget : public QOpenGLWidget, protected QOpenGLFunctions {
    Q_OBJECT
public:
    explicit OpenglWidget(QWidget* parent);
    ~OpenglWidget() override;

    // Any thread: makes `frame` the one to draw and asks for a repaint.
    void SetAVFrame(SharedAVFrame frame);
    // Keeps the package (not drawn) and asks for a repaint.
    void SetFrame(std::shared_ptr<ST_VIDEO_DECODED_PACKAGE> package);
    // Drops the current frame without a repaint; the picture on screen stays.
    void ClearFrame();
    void SetPaused(bool paused);
    void SetRenderDoneCallback(std::function<void()> callback);
    // Redraws the shown picture in the new mode: a mode set while no new
    // frame comes (the last frame of a still screen, a paused stream) would
    // otherwise show only at the next resize.
    void SetViewMode(int mode) {
        if (mode == viewMode_)
            return;
        viewMode_ = mode;
        update();
    }
    // Draws that reached OpenGL so far (tests and the benchmark read it).
    int DrawCount() const { return drawCount_.load(); }
    // Texture (re)specifications and sub-image uploads so far.
    int TextureSpecifications() const { return textureSpecs_.load(); }
    int TextureUploads() const { return textureUploads_.load(); }
    // The stage marks of the last frame drawn, its upload included (empty
    // unless measuring was on while it travelled).
    framestages::Marks LastDrawnStages();

protected:
    void initializeGL() override;
    void resizeGL(int width, int height) override;
    void paintGL() override;

    // Returns whether it drew.
    bool DrawFrame(const AVFrame* frame, bool upload);
    void UpdateViewport(double frameWidth, double frameHeight);

private:
    QOpenGLShaderProgram program_;
    int samplerLocations_[3] = {-1, -1, -1};
    int matrixLocation_ = -1;
    int offsetLocation_ = -1;
    GLuint textures_[3] = {0, 0, 0};
    // The size each texture was last specified with.
    int textureWidth_[3] = {0, 0, 0};
    int textureHeight_[3] = {0, 0, 0};
    std::shared_ptr<ST_VIDEO_DECODED_PACKAGE> package_;
    std::mutex frameMutex_;
    int widgetWidth_ = 0;
    int widgetHeight_ = 0;
    int viewMode_ = 0;
    SharedAVFrame frame_;       // guarded by frameMutex_
    bool frameUploaded_ = false;  // guarded by frameMutex_: frame_ is in the textures
    std::function<void()> renderDone_;  // guarded by frameMutex_
    bool paused_ = false;        // guarded by frameMutex_
    framestages::Marks lastDrawnStages_;  // guarded by frameMutex_
    std::atomic<int> drawCount_{0};
    std::atomic<int> textureSpecs_{0};
    std::atomic<int> textureUploads_{0};
};
