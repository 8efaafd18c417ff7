#include "window/OpenglWidget.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <QApplication>
#include <QDesktopWidget>

#include "common/Logger.h"
#include "common/SettingKeys.h"
#include "common/UserSettings.h"
#include "window/ViewGeometry.h"
#include "window/YuvToRgb.h"

namespace {

const char* const kVertexShader =
    "attribute vec4 vertexPosition;\n"
    "attribute vec2 textureCoordinate;\n"
    "varying vec2 texture_Out;\n"
    "void main(void)\n"
    "{\n"
    "    gl_Position = vertexPosition;\n"
    "    texture_Out = textureCoordinate;\n"
    "}\n";

// The samples minus their zero points, through the frame's colour matrix
// (range stretch included; see YuvToRgb.h).
const char* const kFragmentShader =
    "varying vec2 texture_Out;\n"
    "uniform sampler2D tex_y;\n"
    "uniform sampler2D tex_u;\n"
    "uniform sampler2D tex_v;\n"
    "uniform mat3 yuv_matrix;\n"
    "uniform vec3 yuv_offset;\n"
    "void main(void)\n"
    "{\n"
    "    vec3 yuv;\n"
    "    yuv.x = texture2D(tex_y, texture_Out).r;\n"
    "    yuv.y = texture2D(tex_u, texture_Out).r;\n"
    "    yuv.z = texture2D(tex_v, texture_Out).r;\n"
    "    gl_FragColor = vec4(yuv_matrix * (yuv - yuv_offset), 1.0);\n"
    "}\n";

// Triangle strip over the whole viewport; the first row of each plane is
// drawn at the top.
const GLfloat kVertices[] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
const GLfloat kTextureCoords[] = {0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f};

}  // namespace

OpenglWidget::OpenglWidget(QWidget* parent) : QOpenGLWidget(parent) {
    // A paint that draws nothing must leave the last picture, not undefined
    // buffer content.
    setUpdateBehavior(QOpenGLWidget::PartialUpdate);
    LOG_INFO("OpenglWidget created");
}

OpenglWidget::~OpenglWidget() {
    std::lock_guard<std::mutex> lock(frameMutex_);
    package_.reset();
    frame_.reset();
    renderDone_ = nullptr;
}

void OpenglWidget::SetAVFrame(SharedAVFrame frame) {
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        frame_ = std::move(frame);
        frameUploaded_ = false;
    }
    update();
}

void OpenglWidget::SetFrame(std::shared_ptr<ST_VIDEO_DECODED_PACKAGE> package) {
    package_ = std::move(package);
    update();
}

void OpenglWidget::ClearFrame() {
    std::lock_guard<std::mutex> lock(frameMutex_);
    frame_.reset();
    frameUploaded_ = false;
}

void OpenglWidget::SetPaused(bool paused) {
    std::lock_guard<std::mutex> lock(frameMutex_);
    paused_ = paused;
}

void OpenglWidget::SetRenderDoneCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(frameMutex_);
    renderDone_ = std::move(callback);
}

framestages::Marks OpenglWidget::LastDrawnStages() {
    std::lock_guard<std::mutex> lock(frameMutex_);
    return lastDrawnStages_;
}

void OpenglWidget::initializeGL() {
    LOG_DEBUG("initializeGL");
    initializeOpenGLFunctions();
    if (!program_.addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader))
        LOG_WARN("Failed to add fragment source to shader");
    if (!program_.addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader))
        LOG_WARN("Failed to add vertex source to shader");
    program_.bindAttributeLocation("vertexPosition", 0);
    program_.bindAttributeLocation("textureCoordinate", 1);
    if (!program_.link())
        LOG_WARN("Failed to link shader");
    if (!program_.bind())
        LOG_WARN("Failed to bind shader");
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, kVertices);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, kTextureCoords);
    glEnableVertexAttribArray(1);
    samplerLocations_[0] = program_.uniformLocation("tex_y");
    samplerLocations_[1] = program_.uniformLocation("tex_u");
    samplerLocations_[2] = program_.uniformLocation("tex_v");
    matrixLocation_ = program_.uniformLocation("yuv_matrix");
    offsetLocation_ = program_.uniformLocation("yuv_offset");
    for (int i = 0; i < 3; ++i) {
        glGenTextures(1, &textures_[i]);
        glBindTexture(GL_TEXTURE_2D, textures_[i]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        textureWidth_[i] = textureHeight_[i] = 0;
    }
    {
        // A new context has empty textures: the current frame goes up again.
        std::lock_guard<std::mutex> lock(frameMutex_);
        frameUploaded_ = false;
    }
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    LOG_INFO("initializeGL success");
}

void OpenglWidget::resizeGL(int width, int height) {
    widgetWidth_ = width;
    widgetHeight_ = height;
    update();
}

void OpenglWidget::paintGL() {
    std::function<void()> done;
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        if (paused_ || !frame_)
            return;
        const bool upload = !frameUploaded_;
        if (!DrawFrame(frame_.get(), upload))
            return;
        frameUploaded_ = true;
        if (upload && framestages::Measuring()) {
            if (framestages::Marks* stages = FrameStagesOf(frame_)) {
                framestages::Mark(*stages, framestages::kUploaded);
                lastDrawnStages_ = *stages;
            }
        }
        done = renderDone_;
    }
    // The window puts this widget's texture on the screen from its own
    // context right after this returns. A flush only hands the draw to the
    // driver: a software rasterizer on a busy machine may still be writing
    // the texture when the window reads it, and the screen then keeps the
    // previous picture until another frame comes, which a remote screen
    // that stands still never sends. Waited for outside the frame mutex,
    // which the decode thread takes.
    glFinish();
    // Outside the frame mutex: the player takes its own locks here.
    if (done)
        done();
}

bool OpenglWidget::DrawFrame(const AVFrame* frame, bool upload) {
    if (frame->width <= 0 || frame->height <= 0 || frame->linesize[0] <= 0 || frame->linesize[1] <= 0 ||
        frame->linesize[2] <= 0 || !frame->data[0] || !frame->data[1] || !frame->data[2])
        return false;
    ++drawCount_;
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    UpdateViewport(frame->width, frame->height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);

    const bool full = frame->format == AV_PIX_FMT_YUV444P;
    const int chromaWidth = full ? frame->width : frame->width / 2;
    const int chromaHeight = full ? frame->height : frame->height / 2;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 3; ++i) {
        const int w = i == 0 ? frame->width : chromaWidth;
        const int h = i == 0 ? frame->height : chromaHeight;
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textures_[i]);
        if (upload) {
            // The stride is the row length: padded decoder rows upload
            // without a copy. The texture is specified again only when its
            // size changes.
            glPixelStorei(GL_UNPACK_ROW_LENGTH, frame->linesize[i]);
            if (w != textureWidth_[i] || h != textureHeight_[i]) {
                glTexImage2D(GL_TEXTURE_2D, 0, GL_RED, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, frame->data[i]);
                textureWidth_[i] = w;
                textureHeight_[i] = h;
                ++textureSpecs_;
            } else {
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, frame->data[i]);
                ++textureUploads_;
            }
        }
        glUniform1i(samplerLocations_[i], i);
    }
    const YuvToRgb conversion =
        MakeYuvToRgb(YuvRangeOf(frame->format, frame->color_range), YuvMatrixOf(frame->colorspace));
    glUniformMatrix3fv(matrixLocation_, 1, GL_FALSE, conversion.matrix);
    glUniform3fv(offsetLocation_, 1, conversion.offset);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return true;
}

void OpenglWidget::UpdateViewport(double frameWidth, double frameHeight) {
    int scale = 1;
    if (auto settings = GetUserSettings().lock()) {
        if (settingkeys::ReadSetting(*settings, settingkeys::kEnableQtAutoScale))
            scale = static_cast<int>(QApplication::desktop()->devicePixelRatio());
    }
    const viewgeom::Viewport v =
        viewgeom::ComputeViewport(viewMode_, widgetWidth_, widgetHeight_, frameWidth, frameHeight, scale);
    if (v.set)
        glViewport(v.x, v.y, v.width, v.height);
}
