// The session window's arithmetic and the X11 readers, without a display.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/XcbReaders.h"
#include "window/ViewGeometry.h"

using viewgeom::ComputeViewport;
using viewgeom::Viewport;

// Mode 0 scales by the smaller of the two ratios and centres the rest: 1920x1080 in 1000x500 uses
// 500 / 1080, so the width is 888.88 and x is (1000 - 888.88) / 2 = 55.55. Mode 1 keeps the
// picture's size and only centres it, (1000 - 800) / 2 = 100. Other modes give no viewport.
TEST(Viewport, LetterboxesAndCentresAtOwnSize) {
    struct Case {
        int mode;
        double W, H, fw, fh;
        int scale;
        Viewport want;
    };
    // The scale multiplies position and size alike, and fractions are cut, not rounded: 1080 *
    // 1000 / 1920 = 562.5 becomes 562, and the y offset 218.75 becomes 218.
    const Case cases[] = {
        {0, 1000, 500, 1920, 1080, 1, {true, 55, 0, 888, 500}},
        {0, 1600, 900, 1920, 1080, 1, {true, 0, 0, 1600, 900}},
        // Doubled before truncation: 55.55 * 2 = 111, 888.88 * 2 = 1777.
        {0, 1000, 500, 1920, 1080, 2, {true, 111, 0, 1777, 1000}},
        // A tall picture: bars above and below are not made (x offset only
        // when the height is filled).
        {0, 1000, 1000, 1920, 1080, 1, {true, 0, 218, 1000, 562}},
        {1, 1000, 700, 800, 600, 1, {true, 100, 50, 800, 600}},
        {1, 1000, 700, 800, 600, 2, {true, 200, 100, 1600, 1200}},
        {2, 1000, 700, 800, 600, 1, {false, 0, 0, 0, 0}},
        {-1, 1000, 700, 800, 600, 1, {false, 0, 0, 0, 0}},
        // No picture size yet: nothing to fit, and no infinite scale.
        {0, 1000, 700, 0, 0, 1, {false, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Viewport v = ComputeViewport(c.mode, c.W, c.H, c.fw, c.fh, c.scale);
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " " << c.W << "x" << c.H << " picture " << c.fw
                                          << "x" << c.fh << " scale " << c.scale);
        EXPECT_EQ(v.set, c.want.set);
        // Rows that expect no viewport pin only the flag; their zeros are not compared.
        if (c.want.set) {
            EXPECT_EQ(v.x, c.want.x);
            EXPECT_EQ(v.y, c.want.y);
            EXPECT_EQ(v.width, c.want.width);
            EXPECT_EQ(v.height, c.want.height);
        }
    }
}

// Rule 0 undoes the letterbox: 1920x1080 in 960x600 is shown at half size, 540 high with 30 pixels
// of bar above, so y 330 maps to (330 - 30) * 2 = 600. Rule 1 only subtracts the centring offset,
// so 150,100 less 100,50 gives 50,50, and points left of or above the picture become 0.
TEST(MouseTransform, MapsWindowPixelsToRemotePixels) {
    struct Case {
        int rule, W, H, VW, VH, x, y, wantX, wantY;
    };
    // In the two scroll bar rows the offset is smaller than the plain (1000 - 800) / 2 = 100: x
    // 100 maps to 10 (offset 90), and y 400 maps to 305 (offset 95).
    const Case cases[] = {
        // Zoom to fit: 1920x1080 in 960x600, bars above and below.
        {0, 960, 600, 1920, 1080, 480, 330, 960, 600},
        {0, 960, 600, 1920, 1080, 0, 10, 1, 1},
        {0, 960, 600, 1920, 1080, 959, 599, 1918, 1080},  // clamped to the picture
        // Original size.
        {1, 1000, 700, 800, 600, 50, 40, 0, 0},
        {1, 1000, 700, 800, 600, 150, 100, 50, 50},
        {1, 1000, 700, 800, 900, 100, 400, 10, 400},  // vertical scroll bar
        {1, 700, 1000, 900, 800, 100, 400, 100, 305},  // horizontal scroll bar
        {1, 700, 600, 800, 900, 123, 456, 123, 456},   // larger both ways
        // Other rules, and sizes not known yet, leave the point alone.
        {2, 1000, 700, 800, 600, 50, 40, 50, 40},
        {0, 1000, 700, -1, -1, 50, 40, 50, 40},
        {0, 1000, 700, 0, 0, 50, 40, 50, 40},
        {0, -1, -1, 1920, 1080, 50, 40, 50, 40},
        {1, 0, 0, 1920, 1080, 50, 40, 50, 40},
    };
    for (const Case& c : cases) {
        // The transform overwrites its arguments, so copies keep the original point for the
        // failure message.
        int x = c.x;
        int y = c.y;
        viewgeom::TransformMousePoint(c.rule, c.W, c.H, c.VW, c.VH, x, y);
        EXPECT_EQ(x, c.wantX) << "rule " << c.rule << " area " << c.W << "x" << c.H << " picture " << c.VW << "x"
                              << c.VH << " point " << c.x << "," << c.y;
        EXPECT_EQ(y, c.wantY) << "rule " << c.rule << " area " << c.W << "x" << c.H << " picture " << c.VW << "x"
                              << c.VH << " point " << c.x << "," << c.y;
    }
}

// Positions under rule 0 run from 1 to the picture size, so points in the bars must be pulled to
// the edge. The step of 11 lands in both bars, at y 0, 11 and 22 and at 572, 583 and 594.
TEST(MouseTransform, ZoomToFitNeverGivesZero) {
    for (int x = 0; x < 960; x += 7) {
        for (int y = 0; y < 600; y += 11) {
            int tx = x;
            int ty = y;
            viewgeom::TransformMousePoint(0, 960, 600, 1920, 1080, tx, ty);
            ASSERT_GE(tx, 1);
            ASSERT_GE(ty, 1);
            ASSERT_LE(tx, 1920);
            ASSERT_LE(ty, 1080);
        }
    }
}

// The position is y * 65536 plus the low 16 bits of x. In the second check x has a bit above those
// 16; it must be dropped, or it would add 1 to y.
TEST(MouseTransform, PackedPositionHoldsXLowYHigh) {
    EXPECT_EQ(viewgeom::PackMousePosition(300, 400), 400u * 65536u + 300u);
    EXPECT_EQ(viewgeom::PackMousePosition(0x12345, 1), 0x10000u + 0x2345u);
}

TEST(OsOptions, OfferedByRemoteOperatingSystem) {
    // Columns: os 0, 1, 2 (Android), 3 (Mac), 4 (Linux), 5 (Windows), 6, 65535 (unknown).
    const uint16_t oses[] = {0, 1, 2, 3, 4, 5, 6, 65535};
    struct Row {
        int option;
        bool offered[8];
    };
    // The flags follow the order of `oses`, so a new system needs a column in both. Option 10 is
    // offered for os 2 alone and 13 for all but os 2, while 4 and the unlisted 99 are offered
    // throughout, so an option without a rule counts as available.
    const Row rows[] = {
        {0, {0, 0, 0, 1, 0, 1, 0, 0}},  {1, {0, 0, 0, 1, 1, 1, 0, 0}},  {2, {0, 0, 1, 1, 1, 1, 1, 1}},
        {3, {0, 0, 0, 1, 0, 1, 0, 0}},  {7, {0, 0, 0, 1, 1, 1, 0, 0}},  {9, {0, 0, 0, 1, 0, 1, 0, 0}},
        {10, {0, 0, 1, 0, 0, 0, 0, 0}}, {12, {0, 0, 1, 1, 1, 1, 0, 0}}, {13, {1, 1, 0, 1, 1, 1, 1, 1}},
        {14, {0, 0, 0, 1, 1, 1, 0, 0}}, {15, {0, 0, 0, 1, 1, 1, 0, 0}}, {18, {0, 0, 0, 1, 1, 1, 0, 0}},
        {23, {0, 0, 0, 1, 1, 1, 1, 1}}, {4, {1, 1, 1, 1, 1, 1, 1, 1}},  {99, {1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Row& r : rows)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(viewgeom::IsOptionAvailableForOs(oses[i], r.option), r.offered[i])
                << "option " << r.option << " os " << oses[i];
}

// Only 1 to 3 have a picture of their own. 0, -1 and the out-of-range 4 fall back to the "all"
// picture, and -2 has a separate one.
TEST(ToolbarImages, MonitorButtonFollowsActiveDisplay) {
    const std::pair<int, const char*> cases[] = {{1, "switch_monitor1"},     {2, "switch_monitor2"},
                                                 {3, "switch_monitor3"},     {-1, "switch_monitor_all"},
                                                 {4, "switch_monitor_all"},  {0, "switch_monitor_all"},
                                                 {-2, "switch_monitor_multi"}};
    for (const auto& c : cases)
        EXPECT_EQ(viewgeom::MonitorButtonStem(c.first), c.second) << c.first;
}

TEST(ToolbarImages, DisconnectStyleSheetIsExact) {
    // Compared character by character, line breaks and blanks included, so a harmless change of
    // layout in the generator has to be repeated here. Minimum and maximum are equal, which fixes
    // the button's size.
    EXPECT_EQ(viewgeom::ToolButtonStyle("disconnect", 48, 32, false).toStdString(),
              "*{border-image:url(:/png/Toolbar/disconnect_n.png);\nmin-width: 48px;\nmin-height: 32px;\nmax-width: "
              "48px;\nmax-height: 32px;\noutline:none; margin:0px; padding:0px;}\n:hover {border-image: "
              "url(:/png/Toolbar/disconnect_o.png);}\n:pressed {border-image: url(:/png/Toolbar/disconnect_c.png);}");
    const QString menu = viewgeom::ToolButtonStyle("Action", 48, 32, true);
    EXPECT_TRUE(menu.endsWith("\n::menu-indicator{ image: none; }"));
}

// Every picture the window names exists in the resources, at its size.
TEST(ToolbarImages, EveryNamedImageResolves) {
    struct Stem {
        const char* stem;
        int w, h;
    };
    // Stems are looked up letter for letter, so "toolbar_minimze" has to keep this spelling for as
    // long as the resource has it.
    const Stem stems[] = {{"disconnect", 48, 32},          {"fullscreen", 48, 32},
                          {"non_fullscreen", 48, 32},      {"switch_monitor_next", 48, 32},
                          {"switch_monitor1", 48, 32},     {"switch_monitor2", 48, 32},
                          {"switch_monitor3", 48, 32},     {"switch_monitor_all", 48, 32},
                          {"switch_monitor_multi", 48, 32}, {"RDP", 48, 32},
                          {"view_options", 48, 32},        {"Action", 48, 32},
                          {"cad", 48, 32},                 {"coe", 48, 32},
                          {"file-transfer", 48, 32},       {"android_back", 48, 32},
                          {"android_home", 48, 32},        {"android_overview", 48, 32},
                          {"android_menu", 48, 32},        {"toolbar_minimze", 32, 16},
                          {"toolbar_down", 32, 16},        {"toolbar_up_for_win", 48, 32},
                          {"dialogue_for_win", 24, 24}};
    for (const Stem& s : stems) {
        // These are the suffixes the style sheet uses for the normal, hover and pressed pictures.
        for (const char* state : {"_n", "_o", "_c"}) {
            const QString name = QStringLiteral(":/png/Toolbar/%1%2.png").arg(s.stem, state);
            const QImage image(name);
            EXPECT_FALSE(image.isNull()) << name.toStdString();
            EXPECT_EQ(image.size(), QSize(s.w, s.h)) << name.toStdString();
        }
    }
    // A picture that can't be loaded is a null QImage of size 0x0, so the size check alone also
    // catches a missing one.
    for (const char* state : {"default", "hover", "active"}) {
        const QImage image(QStringLiteral(":/png/Toolbar/poor_warning_%1.png").arg(state));
        EXPECT_EQ(image.size(), QSize(32, 32)) << state;
    }
    // Frame numbers start at 1 and are padded to two digits, so 1 gives loading01 and 10 gives
    // loading10.
    for (int n = 1; n <= 20; ++n) {
        const QString name = viewgeom::LoadingImageName(n);
        EXPECT_EQ(QImage(name).size(), QSize(72, 72)) << name.toStdString();
    }
    EXPECT_EQ(viewgeom::LoadingImageName(1), ":/png/Loading/loading01.png");
    EXPECT_EQ(viewgeom::LoadingImageName(10), ":/png/Loading/loading10.png");
    EXPECT_EQ(viewgeom::LoadingImageName(20), ":/png/Loading/loading20.png");
}

TEST(FullScreenToolbar, PlacedOnTheScreen) {
    // Centred by (1920 - 870) / 2 = 525. The handle position is half the width rounded down, so
    // 1921 and 1920 both give 960.
    EXPECT_EQ(viewgeom::FullScreenToolBarX(1920, 870), 525);
    EXPECT_EQ(viewgeom::ToolBarHandleX(1921), 960);
    EXPECT_EQ(viewgeom::ToolBarHandleX(1920), 960);
}

// ---- X11 readers ----

namespace {
// A 128-byte EDID block with only the manufacturer code filled in. Header and checksum stay zero,
// so these tests hold only while the decoder doesn't insist on them.
std::vector<uint8_t> Edid(uint8_t b8, uint8_t b9) {
    std::vector<uint8_t> e(128, 0);
    e[8] = b8;
    e[9] = b9;
    return e;
}
// Writes one 18-byte display descriptor: two zero bytes set it apart from a timing, the tag is at
// offset 3 and 13 text bytes start at offset 5. Shorter text is padded with spaces and longer text
// cut. `at` + 17 must lie inside the block; the last one used here, 108, ends at 125.
void PutDescriptor(std::vector<uint8_t>& e, size_t at, uint8_t tag, const std::string& text) {
    e[at] = 0;
    e[at + 1] = 0;
    e[at + 3] = tag;
    for (size_t i = 0; i < 13; ++i)
        e[at + 5 + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}
}  // namespace

TEST(Edid, ManufacturerAndModel) {
    // The code packs three 5-bit letters with A as 1: 0x0443 is 00001 00010 00011, which reads as
    // A, B, C.
    std::vector<uint8_t> e = Edid(0x04, 0x43);
    xcbreaders::EdidNames names;
    ASSERT_TRUE(xcbreaders::DecodeEdid(e.data(), e.size(), names));
    EXPECT_EQ(names.manufacturer, "ABC");
    EXPECT_EQ(names.model, "");

    PutDescriptor(e, 72, 0xFC, "DELL U2415\n");
    PutDescriptor(e, 90, 0xFF, "SERIAL123");  // a serial number, not a name
    // Cleared before each decode, so a value left from the last call can't satisfy the next check.
    names = {};
    ASSERT_TRUE(xcbreaders::DecodeEdid(e.data(), e.size(), names));
    EXPECT_EQ(names.model, "DELL U2415");

    // Two name descriptors: the later one wins.
    PutDescriptor(e, 108, 0xFC, "SECOND");
    names = {};
    ASSERT_TRUE(xcbreaders::DecodeEdid(e.data(), e.size(), names));
    EXPECT_EQ(names.model, "SECOND       ");  // padded with spaces, cut only at a line feed or NUL

    // Shorter than one block: nothing decoded.
    names = {};
    // One byte short of a block must be refused before anything is written, which the empty
    // manufacturer confirms.
    EXPECT_FALSE(xcbreaders::DecodeEdid(e.data(), 127, names));
    EXPECT_EQ(names.manufacturer, "");
    EXPECT_FALSE(xcbreaders::DecodeEdid(nullptr, 0, names));
}

TEST(XinputReaders, KeyboardIdAndDownKeys) {
    // As Xvfb's xinput lists its devices.
    const std::string list =
        "\xe2\x8e\xa1 Virtual core pointer                    \tid=2\t[master pointer  (3)]\n"
        "\xe2\x8e\x9c   \xe2\x86\xb3 Virtual core XTEST pointer              \tid=4\t[slave  pointer  (2)]\n"
        "\xe2\x8e\xa3 Virtual core keyboard                   \tid=3\t[master keyboard (2)]\n"
        "    \xe2\x86\xb3 Virtual core XTEST keyboard             \tid=5\t[slave  keyboard (3)]\n";
    // The line has to match on the whole device name: the XTEST pointer (4) and the core keyboard
    // (3) each share part of it. 0 stands for not found, also when the right line has no digits
    // after "id=".
    EXPECT_EQ(xcbreaders::ParseXtestKeyboardId(list), 5);
    EXPECT_EQ(xcbreaders::ParseXtestKeyboardId("no devices\n"), 0);
    EXPECT_EQ(xcbreaders::ParseXtestKeyboardId("Virtual core XTEST keyboard id=\n"), 0);

    const std::string state =
        "1 class :\nKeyClass\n\tkey[37]=up\n\tkey[38]=down\n\tkey[50]=down\n\tkey[51]=up\n";
    const auto keys = xcbreaders::ParseDownKeys(state);
    // Keys come back in the order of the text, with those marked up left out.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].keycode, 38);
    EXPECT_EQ(keys[1].keycode, 50);

    // Lines without a bracketed number release nothing.
    EXPECT_TRUE(xcbreaders::ParseDownKeys("ButtonClass\n\tbutton down\n\t]down[\n").empty());
    // A bracketed word that is no number still yields an entry, with keycode 0 and an error text,
    // so callers must look at `error` before using the keycode.
    const auto bad = xcbreaders::ParseDownKeys("\tkey[x]=down\n");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].keycode, 0);
    EXPECT_FALSE(bad[0].error.empty());
}

TEST(XrandrReader, ErrorTextIsTheBlocksStartingWithXrandr) {
    EXPECT_EQ(xcbreaders::XrandrErrorText(""), "");
    EXPECT_EQ(xcbreaders::XrandrErrorText("warning: nothing\n"), "");
    EXPECT_EQ(xcbreaders::XrandrErrorText("xrandr: cannot find mode 1x1\n"), "xrandr: cannot find mode 1x1\n");
    // The length is spelled out because the literal holds a NUL: 11 characters, the NUL and "rest"
    // make 16. Without it the string would end at the NUL and the cut would go untested.
    EXPECT_EQ(xcbreaders::XrandrErrorText(std::string("xrandr: bad\0rest", 16)), "xrandr: bad");
}

TEST(ModeReaders, RefreshRateAndPreferredMode) {
    // The rate is the pixel clock over the total pixels of a frame: 148500000 / (2200 * 1125) =
    // 60. Double scan doubles the lines and halves the rate; interlace does the reverse.
    EXPECT_NEAR(xcbreaders::RefreshRate(148500000, 2200, 1125, 0), 60.0, 1e-9);
    EXPECT_NEAR(xcbreaders::RefreshRate(148500000, 2200, 1125, 0x20), 30.0, 1e-9);  // double scan
    EXPECT_NEAR(xcbreaders::RefreshRate(148500000, 2200, 1125, 0x10), 120.0, 1e-9);  // interlace
    // A zero total would mean dividing by zero, so the result is 0 instead.
    EXPECT_EQ(xcbreaders::RefreshRate(148500000, 0, 1125, 0), 0.0);
    EXPECT_EQ(xcbreaders::RefreshRate(148500000, 2200, 0, 0), 0.0);

    // Preferred modes score 0 and win.
    EXPECT_EQ(xcbreaders::PreferredModeIndex({720, 1080, 768}, 1, 1080, 300, 300), 0);
    // No preferred mode: the density closest to the screen's.
    EXPECT_EQ(xcbreaders::PreferredModeIndex({720, 1080, 768}, 0, 1080, 300, 300), 1);
    // The screen reports 0 mm: heights compared in pixels.
    EXPECT_EQ(xcbreaders::PreferredModeIndex({720, 1050, 768}, 0, 1080, 0, 300), 1);
    // One missing measure is enough to fall back to pixels: 1050 is 30 away from 1080, 768 is 312
    // away and 720 is 360 away.
    EXPECT_EQ(xcbreaders::PreferredModeIndex({720, 1050, 768}, 0, 1080, 300, 0), 1);
    // Equal scores: the first one stays.
    EXPECT_EQ(xcbreaders::PreferredModeIndex({1080, 1080}, 0, 1080, 0, 0), 0);
    // No modes gives -1, so the result must be checked before it is used as an index.
    EXPECT_EQ(xcbreaders::PreferredModeIndex({}, 0, 1080, 300, 300), -1);
}

TEST(ScanCodes, TableOfCodes) {
    struct Case {
        uint32_t scan, vk;
        bool extended;
        int code;
    };
    // The same scan code can map differently by the extended flag: 0x48 gives 103 with it and
    // stays 0x48 without. For an extended 0x10 the virtual key decides, and an unlisted one
    // returns the scan code. Without the flag the virtual key is ignored, as the 0x1E row shows.
    const Case cases[] = {
        {0x48, 0, true, 103},   {0x48, 0, false, 0x48}, {0x73, 0, false, 89},   {0x7D, 0, false, 124},
        {0x45, 0, false, 119},  {0x47, 0, true, 102},   {0x53, 0, true, 111},   {0x10, 91, true, 125},
        {0x10, 93, true, 127},  {0x10, 173, true, 113}, {0x10, 183, true, 140}, {0x10, 1, true, 0x10},
        {0x1E, 91, false, 0x1E},
    };
    for (const Case& c : cases)
        EXPECT_EQ(xcbreaders::ScancodeToCode(c.scan, c.vk, c.extended), c.code)
            << std::hex << c.scan << " vk " << std::dec << c.vk << " ext " << c.extended;
}

// ---- Watermark layout ----

#include "window/WatermarkLayout.h"

TEST(WatermarkLayout, SizesGapsAndGrid) {
    EXPECT_EQ(watermark::SizesFor("small").tileEdge, 258);
    EXPECT_EQ(watermark::SizesFor("medium").firstLinePt, 27);
    // An unknown size name gets the medium tile of 520.
    EXPECT_EQ(watermark::SizesFor("whatever").tileEdge, 520);
    EXPECT_EQ(watermark::SizesFor("large").otherLinesPt, 36);
    struct Case {
        const char* density;
        const char* size;
        int gap;
    };
    // "low" spreads the tiles and "high" makes them overlap through a negative gap. An unknown
    // size counts as medium here too, -120, and any density but these two, the empty one included,
    // leaves no gap.
    const Case gaps[] = {{"low", "small", 120},   {"low", "medium", 240},  {"low", "large", 360},
                         {"high", "small", -60},  {"high", "other", -120}, {"high", "large", -240},
                         {"normal", "large", 0},  {"", "small", 0}};
    for (const Case& c : gaps)
        EXPECT_EQ(watermark::GapFor(c.density, c.size), c.gap) << c.density << " " << c.size;

    // "medium" with "low": tiles 760 apart, rows the block height + 240 apart,
    // the first row below a toolbar 40 high.
    watermark::Grid g = watermark::TileGrid(1920, 1080, 40, 520, 300, 240);
    EXPECT_EQ(g.hstep, 760);
    EXPECT_EQ(g.vstep, 540);
    EXPECT_EQ(g.top, 40);
    // The division counts whole steps and the 1 adds the tile cut off by the edge: 1920 / 760 + 1
    // = 3 columns, and (1080 - 40) / 540 + 1 = 2 rows.
    EXPECT_EQ(g.cols, 1920 / 760 + 1);
    EXPECT_EQ(g.rows, (1080 - 40) / 540 + 1);
    // "large" with "high": tiles overlap by 240; full screen starts at 0.
    g = watermark::TileGrid(1920, 1080, 0, 960, 400, -240);
    EXPECT_EQ(g.hstep, 720);
    EXPECT_EQ(g.vstep, 160);
    EXPECT_EQ(g.rows, 1080 / 160 + 1);
    // Steps that would never advance still give one tile, not a hang.
    g = watermark::TileGrid(1920, 1080, 0, 100, 50, -200);
    // Here the steps would be 100 - 200 = -100 and 50 - 200 = -150.
    EXPECT_EQ(g.rows, 1);
    EXPECT_EQ(g.cols, 1);
}

TEST(WatermarkLayout, ColoursBlockAndLines) {
    struct Case {
        const char* text;
        int r, g, b, a;
    };
    // The first character is skipped unseen and the rest read in pairs, so "FF000080" without '#'
    // shifts to F0, 00, 08 and a lone 0. A pair that is missing or not hexadecimal counts as 0
    // while the others still apply.
    const Case colours[] = {{"#FF000080", 255, 0, 0, 128}, {"", 0, 0, 0, 0},          {"#12345678", 0x12, 0x34, 0x56, 0x78},
                            {"#zz00FF", 0, 0, 255, 0},     {"#ab", 0xab, 0, 0, 0},    {"FF000080", 0xF0, 0x00, 0x08, 0}};
    for (const Case& c : colours) {
        const watermark::Rgba v = watermark::ParseColour(c.text);
        EXPECT_EQ(v.r, c.r) << c.text;
        EXPECT_EQ(v.g, c.g) << c.text;
        EXPECT_EQ(v.b, c.b) << c.text;
        EXPECT_EQ(v.a, c.a) << c.text;
    }

    watermark::Texts t{};
    EXPECT_FALSE(watermark::HasContent(t));
    t[watermark::kFontSize] = "large";  // settings alone are no content
    EXPECT_FALSE(watermark::HasContent(t));
    t[watermark::kQxcName] = "me";
    EXPECT_TRUE(watermark::HasContent(t));
    // A name alone counts as content yet shows up in none of the four lines, so HasContent being
    // true doesn't promise visible text. Empty lines keep their place.
    EXPECT_EQ(watermark::ComposeLines(t), (std::vector<std::string>{"", "", "", ""}));
    t[watermark::kText] = "Confidential";
    t[watermark::kQxsName] = "Office PC";
    t[watermark::kQxsPublicIp] = "203.0.113.5";
    t[watermark::kQxcUser] = "alice";
    EXPECT_EQ(watermark::ComposeLines(t),
              (std::vector<std::string>{"Confidential", "Office PC (203.0.113.5)", "alice", ""}));

    // The block is lines times line height plus an extra that grows with the third argument: 40 at
    // 100 and 120 at 400, so 160 and 240 in all.
    EXPECT_EQ(watermark::BlockHeight(4, 30, 100), 4 * 30 + 40);
    EXPECT_EQ(watermark::BlockHeight(4, 30, 400), 4 * 30 + 120);
}

TEST(WatermarkLayout, LongLinesBreakBelowTheWrapWidth) {
    auto width = [](const std::string& s) {
        int n = 0;  // 10 pixels a code point
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte character
        // counts once.
        for (unsigned char c : s)
            n += (c & 0xC0) != 0x80;
        return n * 10;
    };
    // Within 1.1 x wrap: kept whole even when wider than wrap.
    EXPECT_EQ(watermark::BreakLine(std::string(10, 'a'), 95, width).size(), 1u);
    const std::string longLine(57, 'b');
    const auto pieces = watermark::BreakLine(longLine, 100, width);
    // 570 pixels exceed 1.1 * 100, so the line breaks. Ten characters would be exactly 100, which
    // isn't below the wrap, hence nine a piece: 6 * 9 + 3 = 57.
    ASSERT_EQ(pieces.size(), 7u);  // 9 characters a piece (90 px), then 3
    std::string joined;
    for (const auto& p : pieces) {
        EXPECT_LT(width(p), 100);
        joined += p;
    }
    // Pieces joined again give the input, so breaking neither drops nor adds a character.
    EXPECT_EQ(joined, longLine);
    // Multi-byte characters are never split.
    std::string umlauts;
    for (int i = 0; i < 30; ++i)
        umlauts += "\xc3\xa4";
    // Each character is two bytes, so an odd piece length would show one cut in half.
    for (const auto& p : watermark::BreakLine(umlauts, 100, width))
        EXPECT_EQ(p.size() % 2, 0u);
    // A character that alone reaches the wrap is a line of its own.
    auto wide = [](const std::string& s) { return s.find('W') != std::string::npos ? 200 : int(s.size()) * 10; };
    // The W measures 200 and can never fit below 100. It must still come out by itself, or
    // breaking would make no progress at that point.
    const auto withWide = watermark::BreakLine("aaaaaaaaaaaaWaaa", 100, wide);
    EXPECT_NE(std::find(withWide.begin(), withWide.end(), "W"), withWide.end());
}
