// The OpenGL widget on the X server: colours from the shader's matrix,
// chroma layouts and strides, letterboxing, pausing and clearing.
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include <cstdlib>

#include "WindowTestSupport.h"
#include "window/OpenglWidget.h"

using namespace windowtest;

namespace {

class OpenglWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveDisplay())
            GTEST_SKIP() << "no DISPLAY";
        EnsureApplication();
    }

    std::unique_ptr<OpenglWidget> Show(int w, int h, int viewMode = 0) {
        auto widget = std::make_unique<OpenglWidget>(nullptr);
        widget->SetViewMode(viewMode);
        widget->resize(w, h);
        widget->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
        return widget;
    }

    // Hands the frame over and waits until it has been drawn.
    QImage Draw(OpenglWidget& widget, SharedAVFrame frame) {
        const int before = widget.DrawCount();
        widget.SetAVFrame(std::move(frame));
        EXPECT_TRUE(QTest::qWaitFor([&] { return widget.DrawCount() > before; }, 5000));
        return widget.grabFramebuffer();
    }
};

void ExpectPixel(const QImage& image, int x, int y, int r, int g, int b, int tolerance, const std::string& what) {
    const QColor c = image.pixelColor(x, y);
    EXPECT_NEAR(c.red(), r, tolerance) << what << " at " << x << "," << y;
    EXPECT_NEAR(c.green(), g, tolerance) << what << " at " << x << "," << y;
    EXPECT_NEAR(c.blue(), b, tolerance) << what << " at " << x << "," << y;
}

}  // namespace

TEST_F(OpenglWidgetTest, UniformFramesGiveTheMatrixColour) {
    auto widget = Show(320, 180);
    struct YUV {
        uint8_t y, u, v;
    };
    const YUV cases[] = {{128, 128, 128}, {255, 128, 128}, {16, 128, 128},  {81, 90, 240},
                         {145, 54, 34},   {41, 240, 110},  {200, 20, 230},  {60, 200, 30}};
    for (const YUV& c : cases) {
        const QImage image = Draw(*widget, MakeUniformFrame(64, 36, c.y, c.u, c.v));
        int r, g, b;
        ExpectedRgb(c.y, c.u, c.v, r, g, b);
        ExpectPixel(image, 160, 90, r, g, b, 2,
                    "yuv " + std::to_string(c.y) + "," + std::to_string(c.u) + "," + std::to_string(c.v));
    }
    const QImage grey = Draw(*widget, MakeUniformFrame(64, 36, 128, 128, 128));
    ExpectPixel(grey, 160, 90, 128, 128, 128, 1, "grey");
}

TEST_F(OpenglWidgetTest, OddWidthChromaIsReadWithItsOwnStride) {
    // 1:1 so that picture pixels are framebuffer pixels. Chroma in diagonal
    // bands: a chroma plane read with the wrong width or row length shears
    // the bands row by row.
    auto widget = Show(1281, 720, 1);
    auto band = [](int cx, int cy) { return ((cx + cy) / 24) % 2; };
    PlaneFill fill{[&](int p, int x, int y) -> uint8_t {
        if (p == 0)
            return 128;
        const int b = band(x, y);
        return p == 1 ? (b ? 200 : 60) : (b ? 60 : 200);
    }};
    const QImage image = Draw(*widget, MakeFrame(1281, 720, AV_PIX_FMT_YUV420P, fill));
    ASSERT_EQ(image.width(), 1281);
    int checked = 0;
    for (int y = 20; y < 700; y += 37) {
        for (int x = 20; x < 1260; x += 53) {
            // Chroma coordinates as the 640-wide texture spreads over 1281 pixels.
            const double cx = (x + 0.5) * 640.0 / 1281.0;
            const double cy = (y + 0.5) * 360.0 / 720.0;
            const int b = band(static_cast<int>(cx), static_cast<int>(cy));
            // Skip points next to a band edge, where filtering mixes them.
            if (band(static_cast<int>(cx - 2), static_cast<int>(cy - 2)) != b ||
                band(static_cast<int>(cx + 2), static_cast<int>(cy + 2)) != b)
                continue;
            int r, g, bl;
            ExpectedRgb(128, b ? 200 : 60, b ? 60 : 200, r, g, bl);
            ExpectPixel(image, x, y, r, g, bl, 4, "band");
            ++checked;
        }
    }
    EXPECT_GT(checked, 100);
}

TEST_F(OpenglWidgetTest, Yuv444UsesFullSizeChroma) {
    auto widget = Show(256, 128, 1);
    // Chroma changes at the picture's middle column: read as half-size
    // planes, the change would show at a quarter of the width.
    PlaneFill fill{[](int p, int x, int) -> uint8_t {
        if (p == 0)
            return 128;
        return x < 128 ? (p == 1 ? 200 : 60) : (p == 1 ? 60 : 200);
    }};
    const QImage image = Draw(*widget, MakeFrame(256, 128, AV_PIX_FMT_YUV444P, fill));
    int r, g, b;
    ExpectedRgb(128, 200, 60, r, g, b);
    ExpectPixel(image, 40, 64, r, g, b, 3, "left");
    ExpectPixel(image, 100, 64, r, g, b, 3, "left of the middle");
    ExpectedRgb(128, 60, 200, r, g, b);
    ExpectPixel(image, 160, 64, r, g, b, 3, "right of the middle");
    ExpectPixel(image, 220, 64, r, g, b, 3, "right");
}

TEST_F(OpenglWidgetTest, PaddedStridesDrawTheSamePixels) {
    auto widget = Show(320, 240, 1);
    PlaneFill fill{[](int p, int x, int y) -> uint8_t {
        return static_cast<uint8_t>(p == 0 ? (x * 3 + y * 5) : p == 1 ? 100 + (x + y) % 50 : 150 - (x * 2) % 60);
    }};
    const QImage plain = Draw(*widget, MakeFrame(320, 240, AV_PIX_FMT_YUV420P, fill));
    const QImage padded = Draw(*widget, MakeFrame(320, 240, AV_PIX_FMT_YUV420P, fill, 64, 0xFF));
    EXPECT_TRUE(plain == padded);
}

TEST_F(OpenglWidgetTest, LetterboxedWhiteFrame) {
    auto widget = Show(1000, 500, 0);
    const QImage image = Draw(*widget, MakeUniformFrame(1920, 1080, 255, 128, 128));
    for (int y : {0, 250, 499}) {
        for (int x : {0, 30, 54, 944, 970, 999})
            ExpectPixel(image, x, y, 0, 0, 0, 0, "bar");
        for (int x : {56, 300, 700, 942})
            ExpectPixel(image, x, y, 255, 255, 255, 1, "picture");
    }
}

TEST_F(OpenglWidgetTest, PausedOrClearedKeepsThePicture) {
    auto widget = Show(200, 100);
    int calls = 0;
    widget->SetRenderDoneCallback([&calls] { ++calls; });
    const QImage red = Draw(*widget, MakeUniformFrame(64, 32, 81, 90, 240));
    EXPECT_GE(calls, 1);

    // Paused with a new frame: a repaint draws nothing and the picture stays.
    widget->SetPaused(true);
    const int drawn = widget->DrawCount();
    widget->SetAVFrame(MakeUniformFrame(64, 32, 41, 240, 110));
    widget->update();
    Spin(200);
    EXPECT_EQ(widget->DrawCount(), drawn);
    EXPECT_TRUE(widget->grabFramebuffer() == red);
    // A resize (a new framebuffer, Qt's) draws nothing either.
    widget->resize(201, 100);
    Spin(200);
    EXPECT_EQ(widget->DrawCount(), drawn);
    widget->resize(200, 100);

    // Unpaused: the new frame shows.
    widget->SetPaused(false);
    widget->update();
    EXPECT_TRUE(QTest::qWaitFor([&] { return widget->DrawCount() > drawn; }, 5000));
    const QImage blue = widget->grabFramebuffer();
    EXPECT_FALSE(blue == red);

    // Cleared: no more draws, the last picture stays.
    widget->ClearFrame();
    const int afterClear = widget->DrawCount();
    widget->update();
    Spin(200);
    EXPECT_EQ(widget->DrawCount(), afterClear);
    EXPECT_TRUE(widget->grabFramebuffer() == blue);
}

TEST_F(OpenglWidgetTest, FramesWithoutSizeOrStrideAreNotDrawn) {
    auto widget = Show(200, 100);
    const QImage before = Draw(*widget, MakeUniformFrame(64, 32, 128, 128, 128));
    for (int which = 0; which < 4; ++which) {
        SharedAVFrame frame = MakeUniformFrame(64, 32, 255, 128, 128);
        if (which == 0)
            frame->width = 0;
        else if (which == 1)
            frame->height = 0;
        else
            frame->linesize[which - 1] = 0;
        const int drawn = widget->DrawCount();
        widget->SetAVFrame(frame);
        Spin(150);
        EXPECT_EQ(widget->DrawCount(), drawn) << "case " << which;
    }
    EXPECT_TRUE(widget->grabFramebuffer() == before);
}

TEST_F(OpenglWidgetTest, RepaintsOfOneFrameUploadItOnce) {
    auto widget = Show(200, 100);
    Draw(*widget, MakeUniformFrame(64, 32, 128, 128, 128));
    const int specs = widget->TextureSpecifications();
    const int uploads = widget->TextureUploads();
    widget->update();
    widget->resize(220, 110);
    Spin(200);
    EXPECT_EQ(widget->TextureSpecifications(), specs);
    EXPECT_EQ(widget->TextureUploads(), uploads);
    // A new frame of the same size goes up as a sub-image.
    Draw(*widget, MakeUniformFrame(64, 32, 200, 128, 128));
    EXPECT_EQ(widget->TextureSpecifications(), specs);
    EXPECT_EQ(widget->TextureUploads(), uploads + 3);
}
