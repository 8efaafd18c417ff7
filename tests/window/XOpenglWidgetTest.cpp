// The OpenGL widget on the X server: colours by the frame's range and
// matrix tags, chroma layouts and strides, letterboxing, pausing and clearing.
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "WindowTestSupport.h"
#include "window/OpenglWidget.h"
#include "window/YuvToRgb.h"
#include "Wait.h"

using namespace windowtest;

namespace {

// Fixture for the tests that need a real window. SetUp skips them where no display can be reached,
// Show builds an exposed widget, and Draw pushes a frame through it and returns the pixels. The
// widget's DrawCount ties these together: a test reads it, triggers something, then checks that it
// rose or stayed put.
class OpenglWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The check comes before EnsureApplication because a Qt GUI application cannot start
        // without its display. GTEST_SKIP returns from SetUp, and the test body is then not run.
        if (!HaveDisplay())
            GTEST_SKIP() << "no DISPLAY";
        EnsureApplication();
    }

    // Returns a widget that is already on screen, owned by the caller alone since it has no Qt
    // parent. In the tests below, view mode 0 fits the picture between bars and mode 1 draws it
    // 1:1.
    std::unique_ptr<OpenglWidget> Show(int w, int h, int viewMode = 0) {
        auto widget = std::make_unique<OpenglWidget>(nullptr);
        // Mode and size are set before show, so the first paint already uses them.
        widget->SetViewMode(viewMode);
        widget->resize(w, h);
        widget->show();
        // A window that is not yet exposed gets no paints, so a later wait on DrawCount could run
        // out for no fault of the drawing.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(widget.get(), testsupport::kWaitLimitMs));
        return widget;
    }

    // Hands the frame over and waits until it has been drawn.
    QImage Draw(OpenglWidget& widget, SharedAVFrame frame) {
        // Read before the frame is handed over; read afterwards, it could already include the draw
        // being waited for, and the wait would time out.
        const int before = widget.DrawCount();
        widget.SetAVFrame(std::move(frame));
        // qWaitFor keeps the event loop running, which lets the paint happen on this same thread.
        // A timeout is recorded as a failure, but the grab still follows, so later pixel checks
        // may then fail as well.
        EXPECT_TRUE(QTest::qWaitFor([&] { return widget.DrawCount() > before; }, testsupport::kWaitLimitMs));
        return widget.grabFramebuffer();
    }
};

// Compares each channel on its own within the tolerance, which absorbs rounding in the conversion.
// The EXPECT forms let a test go on, so one run reports all the wrong points, each labelled with
// its case and position.
void ExpectPixel(const QImage& image, int x, int y, int r, int g, int b, int tolerance, const std::string& what) {
    const QColor c = image.pixelColor(x, y);
    EXPECT_NEAR(c.red(), r, tolerance) << what << " at " << x << "," << y;
    EXPECT_NEAR(c.green(), g, tolerance) << what << " at " << x << "," << y;
    EXPECT_NEAR(c.blue(), b, tolerance) << what << " at " << x << "," << y;
}

}  // namespace

TEST_F(OpenglWidgetTest, UniformFramesGiveTheStandardColour) {
    auto widget = Show(320, 180);
    struct YUV {
        uint8_t y, u, v;
    };
    const YUV cases[] = {{128, 128, 128}, {255, 128, 128}, {16, 128, 128},  {81, 90, 240},
                         {145, 54, 34},   {41, 240, 110},  {200, 20, 230},  {60, 200, 30}};
    for (const YUV& c : cases) {
        // 64x36 and 320x180 are both 16:9, so the picture fills the widget without bars and the
        // centre pixel lies far from any edge.
        const QImage image = Draw(*widget, MakeUniformFrame(64, 36, c.y, c.u, c.v));
        int r, g, b;
        ExpectedRgb(c.y, c.u, c.v, r, g, b);
        ExpectPixel(image, 160, 90, r, g, b, 2,
                    "yuv " + std::to_string(c.y) + "," + std::to_string(c.u) + "," + std::to_string(c.v));
    }
}

// Colour bars as an encoder writes them: untagged and limited-range frames
// stretch 16..235 to 0..255 (black is black, white is white, not grey and
// dim); full-range tags and the YUVJ formats are taken as they are; a
// BT.709 tag changes the matrix.
TEST_F(OpenglWidgetTest, ColourBarsComeOutAtFullRange) {
    auto widget = Show(320, 180);
    struct Bar {
        const char* what;
        int format;
        int range;
        int space;
        uint8_t y, u, v;
        int r, g, b;
    };
    // Formats and tags are held as plain ints to match the fields of Bar; range and space are cast
    // back to their enums when the frame is tagged.
    const int p420 = AV_PIX_FMT_YUV420P;
    const int untagged = AVCOL_RANGE_UNSPECIFIED, tv = AVCOL_RANGE_MPEG, pc = AVCOL_RANGE_JPEG;
    const int none = AVCOL_SPC_UNSPECIFIED, bt709 = AVCOL_SPC_BT709, bt601 = AVCOL_SPC_SMPTE170M;
    const Bar bars[] = {
        {"black, untagged", p420, untagged, none, 16, 128, 128, 0, 0, 0},
        {"white, untagged", p420, untagged, none, 235, 128, 128, 255, 255, 255},
        {"black, limited", p420, tv, bt601, 16, 128, 128, 0, 0, 0},
        {"white, limited", p420, tv, bt601, 235, 128, 128, 255, 255, 255},
        {"red, limited BT.601", p420, tv, bt601, 81, 90, 240, 255, 0, 0},
        {"green, limited BT.601", p420, tv, none, 145, 54, 34, 0, 255, 0},
        {"blue, limited BT.601", p420, untagged, none, 41, 240, 110, 0, 0, 255},
        {"75% yellow, limited BT.601", p420, tv, bt601, 162, 44, 142, 191, 191, 0},
        {"red, limited BT.709", p420, tv, bt709, 63, 102, 240, 255, 0, 0},
        {"cyan, limited BT.709", p420, tv, bt709, 188, 154, 16, 0, 255, 255},
        {"black, full", p420, pc, none, 0, 128, 128, 0, 0, 0},
        {"white, full", p420, pc, none, 255, 128, 128, 255, 255, 255},
        {"red, full BT.601", p420, pc, bt601, 76, 85, 255, 254, 0, 0},
        {"16 is not black at full range", p420, pc, none, 16, 128, 128, 16, 16, 16},
        {"YUVJ is full range untagged", AV_PIX_FMT_YUVJ420P, untagged, none, 255, 128, 128, 255, 255, 255},
        {"YUVJ grey", AV_PIX_FMT_YUVJ420P, untagged, none, 128, 128, 128, 128, 128, 128},
        {"4:4:4 black, limited", AV_PIX_FMT_YUV444P, tv, bt601, 16, 128, 128, 0, 0, 0},
        {"4:4:4 red, limited", AV_PIX_FMT_YUV444P, tv, bt601, 81, 90, 240, 255, 0, 0},
    };
    for (const Bar& bar : bars) {
        // Captures the bar by reference, which is fine because the fill is used only within this
        // pass of the loop.
        PlaneFill fill{[&](int p, int, int) { return p == 0 ? bar.y : p == 1 ? bar.u : bar.v; }};
        SharedAVFrame frame = MakeFrame(64, 36, bar.format, fill);
        // The tags must be on the frame before Draw, since the widget chooses range and matrix
        // from the frame it is given.
        frame->color_range = static_cast<AVColorRange>(bar.range);
        frame->colorspace = static_cast<AVColorSpace>(bar.space);
        const QImage image = Draw(*widget, frame);
        // The tolerance of 3 covers bars whose 8-bit samples do not hit the colour exactly. For
        // 75% yellow, red is 1.164 * (162 - 16) + 1.596 * (142 - 128), about 192, where the table
        // says 191.
        ExpectPixel(image, 160, 90, bar.r, bar.g, bar.b, 3, bar.what);
    }
}

TEST_F(OpenglWidgetTest, OddWidthChromaIsReadWithItsOwnStride) {
    // 1:1 so that picture pixels are framebuffer pixels. Chroma in diagonal
    // bands: a chroma plane read with the wrong width or row length shears
    // the bands row by row.
    auto widget = Show(1281, 720, 1);
    // Bands are 24 chroma samples wide along cx + cy. For example (10, 10) sums to 20 and is in
    // band 0, while (20, 10) sums to 30 and is in band 1.
    auto band = [](int cx, int cy) { return ((cx + cy) / 24) % 2; };
    PlaneFill fill{[&](int p, int x, int y) -> uint8_t {
        if (p == 0)
            return 128;
        const int b = band(x, y);
        // U and V swap their values from band to band, so a fault in either plane changes the
        // colour.
        return p == 1 ? (b ? 200 : 60) : (b ? 60 : 200);
    }};
    const QImage image = Draw(*widget, MakeFrame(1281, 720, AV_PIX_FMT_YUV420P, fill));
    // The checks below use picture coordinates as framebuffer coordinates. A framebuffer of
    // another width, as with a scaled display, would make them all meaningless, so the test stops
    // here.
    ASSERT_EQ(image.width(), 1281);
    int checked = 0;
    for (int y = 20; y < 700; y += 37) {
        for (int x = 20; x < 1260; x += 53) {
            // Chroma coordinates as the 640-wide texture spreads over 1281 pixels.
            const double cx = (x + 0.5) * 640.0 / 1281.0;
            const double cy = (y + 0.5) * 360.0 / 720.0;
            // The band depends only on cx + cy, so testing the two diagonal neighbours covers the
            // whole square around the point: the sum moves by at most 4 either way, too little to
            // jump over a 24-wide band. A point with sum 22 is skipped, because 26 falls in the
            // next band.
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
    // The grid has 19 rows of 24 points, 456 in all, and about a third lie near an edge. The floor
    // keeps the test from passing because nearly everything was skipped.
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
    // Column 100 is the telling probe: it lies between a quarter of the width, 64, and the true
    // change at 128.
    ExpectPixel(image, 100, 64, r, g, b, 3, "left of the middle");
    ExpectedRgb(128, 60, 200, r, g, b);
    ExpectPixel(image, 160, 64, r, g, b, 3, "right of the middle");
    ExpectPixel(image, 220, 64, r, g, b, 3, "right");
}

TEST_F(OpenglWidgetTest, PaddedStridesDrawTheSamePixels) {
    auto widget = Show(320, 240, 1);
    PlaneFill fill{[](int p, int x, int y) -> uint8_t {
        // Luma runs past 255 and wraps in the cast, so x = 100, y = 0 gives 300 and is stored as
        // 44. The steep pattern makes a row read from the wrong place visible. U stays within 100
        // to 149 and V within 92 to 150.
        return static_cast<uint8_t>(p == 0 ? (x * 3 + y * 5) : p == 1 ? 100 + (x + y) % 50 : 150 - (x * 2) % 60);
    }};
    const QImage plain = Draw(*widget, MakeFrame(320, 240, AV_PIX_FMT_YUV420P, fill));
    const QImage padded = Draw(*widget, MakeFrame(320, 240, AV_PIX_FMT_YUV420P, fill, 64, 0xFF));
    // Exact equality is fair here: both images come from the same widget at the same size with the
    // same samples, so rounding is the same in both.
    EXPECT_TRUE(plain == padded);
}

TEST_F(OpenglWidgetTest, LetterboxedWhiteFrame) {
    auto widget = Show(1000, 500, 0);
    // Fitted to a height of 500, the picture is 500 * 1920 / 1080 = 888.9 wide, which leaves bars
    // of 55.6 on each side. Column 54 is therefore bar and 56 picture, and on the right 942 is
    // picture and 944 bar.
    const QImage image = Draw(*widget, MakeUniformFrame(1920, 1080, 255, 128, 128));
    for (int y : {0, 250, 499}) {
        for (int x : {0, 30, 54, 944, 970, 999})
            ExpectPixel(image, x, y, 0, 0, 0, 0, "bar");
        for (int x : {56, 300, 700, 942})
            ExpectPixel(image, x, y, 255, 255, 255, 1, "picture");
    }
}

TEST_F(OpenglWidgetTest, AViewModeChangeRedrawsTheShownPicture) {
    auto widget = Show(1000, 500, 0);
    Draw(*widget, MakeUniformFrame(1920, 1080, 255, 128, 128));
    // No new frame comes: the change alone draws the picture 1:1, over
    // the bars it was fitted between.
    const int before = widget->DrawCount();
    widget->SetViewMode(1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return widget->DrawCount() > before; }, testsupport::kWaitLimitMs));
    const QImage image = widget->grabFramebuffer();
    // At 1:1 the 1920x1080 picture is larger than the widget both ways, so the outermost columns,
    // black bars a moment ago, must now be white.
    for (int x : {0, 999})
        ExpectPixel(image, x, 250, 255, 255, 255, 1, "picture 1:1");
}

TEST_F(OpenglWidgetTest, PausedOrClearedKeepsThePicture) {
    auto widget = Show(200, 100);
    int calls = 0;
    // Set before the first frame so that its draw is counted.
    widget->SetRenderDoneCallback([&calls] { ++calls; });
    const QImage red = Draw(*widget, MakeUniformFrame(64, 32, 81, 90, 240));
    EXPECT_GE(calls, 1);

    // Paused with a new frame: a repaint draws nothing and the picture stays.
    widget->SetPaused(true);
    const int drawn = widget->DrawCount();
    widget->SetAVFrame(MakeUniformFrame(64, 32, 41, 240, 110));
    widget->update();
    // A draw that must not happen gives no signal to wait for, so the test lets time pass and then
    // compares the count.
    Spin(200);
    EXPECT_EQ(widget->DrawCount(), drawn);
    EXPECT_TRUE(widget->grabFramebuffer() == red);
    // A resize (a new framebuffer, Qt's) draws nothing either.
    widget->resize(201, 100);
    Spin(200);
    EXPECT_EQ(widget->DrawCount(), drawn);
    // Back to the first size, because images of different sizes never compare equal and the check
    // that blue differs from red would then pass whatever was drawn.
    widget->resize(200, 100);

    // Unpaused: the new frame shows.
    widget->SetPaused(false);
    // The frame handed over during the pause is not sent again; this repaint alone must bring it
    // up.
    widget->update();
    EXPECT_TRUE(QTest::qWaitFor([&] { return widget->DrawCount() > drawn; }, testsupport::kWaitLimitMs));
    const QImage blue = widget->grabFramebuffer();
    EXPECT_FALSE(blue == red);

    // Cleared: no more draws, the last picture stays.
    widget->ClearFrame();
    // Taken after ClearFrame, so only draws that follow the clearing would count against it.
    const int afterClear = widget->DrawCount();
    widget->update();
    Spin(200);
    EXPECT_EQ(widget->DrawCount(), afterClear);
    EXPECT_TRUE(widget->grabFramebuffer() == blue);
}

TEST_F(OpenglWidgetTest, FramesWithoutSizeOrStrideAreNotDrawn) {
    auto widget = Show(200, 100);
    // Mid-grey goes up first; the rejected frames are white, so one that slipped through would
    // change the picture.
    const QImage before = Draw(*widget, MakeUniformFrame(64, 32, 128, 128, 128));
    for (int which = 0; which < 4; ++which) {
        SharedAVFrame frame = MakeUniformFrame(64, 32, 255, 128, 128);
        // Cases 2 and 3 zero linesize[1] and linesize[2], the two chroma strides. Each case starts
        // from a fresh frame, so only one field is wrong at a time.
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
    // Texture size follows the frame and not the widget, so a resize must neither respecify nor
    // upload anything.
    widget->resize(220, 110);
    Spin(200);
    EXPECT_EQ(widget->TextureSpecifications(), specs);
    EXPECT_EQ(widget->TextureUploads(), uploads);
    // A new frame of the same size goes up as a sub-image.
    Draw(*widget, MakeUniformFrame(64, 32, 200, 128, 128));
    EXPECT_EQ(widget->TextureSpecifications(), specs);
    // One upload for each of the Y, U and V planes.
    EXPECT_EQ(widget->TextureUploads(), uploads + 3);
}

// While measuring, the widget marks the upload on the frame it drew (a frame
// of the decoder carries its marks in its deleter) and keeps that frame's
// marks; a repaint without an upload leaves them alone.
TEST_F(OpenglWidgetTest, TheUploadIsMarkedOnTheFrameDrawnWhileMeasuring) {
    // Measuring is a global switch that would leak into later tests. The destructor turns it off
    // even when the ASSERT further down leaves the test early.
    struct Restore {
        ~Restore() { framestages::SetMeasuring(false); }
    } restore;
    // Wraps a frame the way the decoder delivers it, with marks in the deleter. The raw pointer is
    // taken before the move, which empties inner; the deleter then owns the original, so the
    // AVFrame lives as long as the new handle.
    auto carrying = [](SharedAVFrame inner) {
        AVFrameRelease release;
        AVFrame* frame = inner.get();
        release.library = std::move(inner);  // keeps the test's frame alive
        // Each stage gets its own nonzero value, so a lost or swapped mark shows up.
        for (int s = framestages::kFirstBytes; s <= framestages::kDecoded; ++s)
            release.stages.ns[s] = s + 1;
        return SharedAVFrame(frame, std::move(release));
    };
    auto widget = Show(200, 100);
    Draw(*widget, carrying(MakeUniformFrame(64, 32, 128, 128, 128)));
    // Measuring is still off here, so the upload leaves its mark at zero.
    EXPECT_EQ(widget->LastDrawnStages().ns[framestages::kUploaded], 0);

    framestages::SetMeasuring(true);
    // Taken before the frame is handed over, so that this time and the one read after the draw
    // enclose the upload mark.
    const int64_t before = framestages::NowNs();
    Draw(*widget, carrying(MakeUniformFrame(64, 32, 200, 128, 128)));
    const framestages::Marks m = widget->LastDrawnStages();
    for (int s = framestages::kFirstBytes; s <= framestages::kDecoded; ++s)
        EXPECT_EQ(m.ns[s], s + 1) << s;
    EXPECT_GE(m.ns[framestages::kUploaded], before);
    EXPECT_LE(m.ns[framestages::kUploaded], framestages::NowNs());

    const int draws = widget->DrawCount();
    widget->update();
    // Unlike a paused widget, this one does draw on update, so the test waits for that draw.
    // Otherwise the unchanged mark would prove nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return widget->DrawCount() > draws; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(widget->LastDrawnStages().ns[framestages::kUploaded], m.ns[framestages::kUploaded]);
}

// Uses plain TEST, not the fixture, so it runs without a display. The cases show that either a
// full-range tag or a YUVJ format is enough for full range, and that unspecified and RGB colour
// spaces fall back to BT.601.
TEST(YuvToRgb, RangeAndMatrixFromTheTags) {
    EXPECT_EQ(YuvRangeOf(AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED), YuvRange::kLimited);
    EXPECT_EQ(YuvRangeOf(AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG), YuvRange::kLimited);
    EXPECT_EQ(YuvRangeOf(AV_PIX_FMT_YUV444P, AVCOL_RANGE_JPEG), YuvRange::kFull);
    EXPECT_EQ(YuvRangeOf(AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED), YuvRange::kFull);
    EXPECT_EQ(YuvMatrixOf(AVCOL_SPC_UNSPECIFIED), YuvMatrix::kBt601);
    EXPECT_EQ(YuvMatrixOf(AVCOL_SPC_RGB), YuvMatrix::kBt601);
    EXPECT_EQ(YuvMatrixOf(AVCOL_SPC_BT470BG), YuvMatrix::kBt601);
    EXPECT_EQ(YuvMatrixOf(AVCOL_SPC_BT709), YuvMatrix::kBt709);
    EXPECT_EQ(YuvMatrixOf(AVCOL_SPC_BT2020_NCL), YuvMatrix::kBt2020);
}

// The conversion the shader applies, worked on the CPU over a grid of
// samples, against the published integer forms.
TEST(YuvToRgb, AgreesWithThePublishedCoefficients) {
    const struct {
        YuvRange range;
        YuvMatrix matrix;
        Conversion reference;
    } rows[] = {{YuvRange::kLimited, YuvMatrix::kBt601, Conversion::kLimited601},
                {YuvRange::kFull, YuvMatrix::kBt601, Conversion::kFull601},
                {YuvRange::kLimited, YuvMatrix::kBt709, Conversion::kLimited709}};
    for (const auto& row : rows) {
        const YuvToRgb t = MakeYuvToRgb(row.range, row.matrix);
        int worst = 0;
        // Steps of 17 and 15 both divide 255, so each axis includes its two end values, where
        // clamping matters: 16 * 18 * 18 = 5184 samples per row.
        for (int y = 0; y <= 255; y += 17)
            for (int u = 0; u <= 255; u += 15)
                for (int v = 0; v <= 255; v += 15) {
                    const double s[3] = {y / 255.0 - t.offset[0], u / 255.0 - t.offset[1], v / 255.0 - t.offset[2]};
                    int got[3];
                    for (int c = 0; c < 3; ++c) {
                        // The matrix is stored by columns, as OpenGL expects: the weight of input
                        // k in output c is at 3 * k + c, so V's share of green is element 7.
                        const double value = t.matrix[c] * s[0] + t.matrix[3 + c] * s[1] + t.matrix[6 + c] * s[2];
                        // Clamped before scaling, as out-of-range colours are when written to an
                        // 8-bit framebuffer.
                        got[c] = static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
                    }
                    int want[3];
                    windowtest::ExpectedRgb(static_cast<uint8_t>(y), static_cast<uint8_t>(u),
                                            static_cast<uint8_t>(v), want[0], want[1], want[2], row.reference);
                    for (int c = 0; c < 3; ++c)
                        worst = std::max(worst, std::abs(got[c] - want[c]));
                }
        // Only the largest difference is kept, giving one result per row instead of thousands. One
        // step is allowed because integer and floating-point forms can round differently.
        EXPECT_LE(worst, 1) << static_cast<int>(row.matrix) << "/" << static_cast<int>(row.range);
    }
}
