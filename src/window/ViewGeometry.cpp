/*
 * Places the remote picture in its widget, maps window points back to picture pixels, and supplies
 * the option rules, image names, captions and style sheets of the toolbar. The functions are
 * independent and keep no changing state, so they can be called in any order. ComputeViewport and
 * TransformMousePoint each work out the fit and the centring on their own: a change to where the
 * picture is drawn needs the matching change in the mouse mapping, or clicks land beside their
 * target.
 */
#include "window/ViewGeometry.h"

#include <algorithm>
#include <cmath>

namespace viewgeom {

// In mode 0 the smaller of the two ratios wins, so the whole picture fits. A 1600x900 frame in an
// 800x600 widget gets s = 0.5 and a size of 800x450, placed at x 0 and y 75; with scale 2 the
// result is 0, 150, 1600, 900. Sizes of 0 or less leave the viewport unset.
Viewport ComputeViewport(int viewMode, double W, double H, double fw, double fh, int scale) {
    Viewport v;
    const double e = scale;
    if (viewMode == 0) {
        if (fw <= 0 || fh <= 0 || W <= 0 || H <= 0)
            return v;
        const double s = std::min(W / fw, H / fh);
        const double pw = fw * s;
        const double ph = fh * s;
        // An axis is centred only when the picture fills the other one. The tolerance of 1 absorbs
        // the rounding error of the multiplication above.
        const double x = (ph + 1 >= H) ? (W - pw) / 2 : 0;
        const double y = (pw + 1 >= W) ? (H - ph) / 2 : 0;
        v = {true, static_cast<int>(x * e), static_cast<int>(y * e), static_cast<int>(pw * e),
             static_cast<int>(ph * e)};
    } else if (viewMode == 1) {
        // A picture larger than the widget gets a negative origin and is cropped evenly: 1000 wide
        // in 800 starts at -100 for scale 1.
        v = {true, static_cast<int>((W - fw) / 2 * e), static_cast<int>((H - fh) / 2 * e),
             static_cast<int>(fw * e), static_cast<int>(fh * e)};
    }
    return v;
}

void TransformMousePoint(int sizeRule, int W, int H, int VW, int VH, int& x, int& y) {
    // Before the stream's size (or the area's) is known the scale would be
    // infinite or negative; the point passes as it is.
    if (W <= 0 || H <= 0 || VW <= 0 || VH <= 0)
        return;
    // Zoom to fit undoes the letterboxing: take off the bar, then divide by the scale. With an
    // 800x600 area and a 1600x900 picture the bar is 75 high, so the point 400, 300 becomes 800,
    // 450.
    if (sizeRule == 0) {
        const double scale = std::min(static_cast<double>(H) / VH, static_cast<double>(W) / VW);
        const double sw = VW * scale;
        const double sh = VH * scale;
        int offX = 0;
        int offY = 0;
        if (std::lround(sh) == H)
            offX = -(static_cast<int>(W - sw) / 2);
        if (std::lround(sw) == W)
            offY = -(static_cast<int>(H - sh) / 2);
        int nx = static_cast<int>((VW / sw) * (x + offX));
        int ny = static_cast<int>((VH / sh) * (y + offY));
        // Points on the bars are pulled to the picture's edge. Results here run from 1 to the
        // picture size, whereas the original-size rule below can give 0.
        nx = std::min(nx, VW);
        ny = std::min(ny, VH);
        x = nx <= 0 ? 1 : nx;
        y = ny <= 0 ? 1 : ny;
    } else if (sizeRule == 1) {
        int hx = 0;
        int hy = 0;
        // At original size only the centring margin is taken off, and only on an axis where the
        // picture is smaller than the area.
        if (VW < W && VH < H) {
            hx = (W - VW) / 2;
            hy = (H - VH) / 2;
        } else if (VW < W) {
            x += 10;  // the vertical scroll bar takes its width from the area
            hx = (W - VW) / 2;
        } else if (VH < H) {
            y += 5;
            hy = (H - VH) / 2;
        } else {
            // The picture covers the area on both axes, so the point is returned as it is, without
            // clamping.
            return;
        }
        int nx = x > hx ? x - hx : 0;
        int ny = y > hy ? y - hy : 0;
        x = std::min(nx, VW);
        y = std::min(ny, VH);
    }
}

// The tests differ for codes outside the known range: option 2 accepts any code above 1, while
// option 12 stops at 5. Code 0 gets only option 13 and the options not listed here.
bool IsOptionAvailableForOs(uint16_t os, int option) {
    const bool macOrWin = os == 3 || os == 5;
    const bool desktop = os == 3 || os == 4 || os == 5;
    switch (option) {
    case 0:
    case 3:
    case 9:
        return macOrWin;
    case 1:
    case 7:
    case 14:
    case 15:
    case 18:
        return desktop;
    case 2:
        return os > 1;
    case 10:
        return os == 2;
    case 12:
        return os >= 2 && os <= 5;
    case 13:
        return os != 2;
    case 23:
        return os > 2;
    default:
        return true;
    }
}

// Single digits are padded to match the file names: 7 gives loading07.png and 12 gives
// loading12.png. The range is not checked.
QString LoadingImageName(int number) {
    if (number >= 1 && number <= 9)
        return QStringLiteral(":/png/Loading/loading0%1.png").arg(number);
    return QStringLiteral(":/png/Loading/loading%1.png").arg(number);
}

std::string MonitorButtonStem(int activeDisplay) {
    switch (activeDisplay) {
    case 1:
        return "switch_monitor1";
    case 2:
        return "switch_monitor2";
    case 3:
        return "switch_monitor3";
    case -2:
        return "switch_monitor_multi";
    default:
        return "switch_monitor_all";
    }
}

QString ToolButtonName(const QString& stem) {
    static const struct {
        const char* stem;
        const char* name;
    } names[] = {
        {"disconnect", "Disconnect"},
        {"RDP", "Terminal Session"},
        {"switch_monitor_next", "Switch to next monitor"},
        {"view_options", "View Options"},
        {"fullscreen", "Full Screen"},
        {"non_fullscreen", "Exit Full Screen"},
        {"android_back", "Back"},
        {"android_home", "Home"},
        {"android_overview", "Overview"},
        {"android_menu", "Menu"},
        {"cad", "Send Ctrl-Alt-Del"},
        {"coe", "Send Command-Option-Esc"},
        {"file-transfer", "File Transfer"},
        {"Action", "Actions"},
        {"toolbar_minimze", "Minimize"},
        {"toolbar_down", "Hide Toolbar"},
        {"toolbar_up_for_win", "Show Toolbar"},
    };
    // The table is searched before the prefix test, so "switch_monitor_next" keeps its own name
    // while "switch_monitor2" falls through to the general one. The comparison is exact and
    // case-sensitive.
    for (const auto& n : names)
        if (stem == QLatin1String(n.stem))
            return QString::fromLatin1(n.name);
    // The monitor button's stem carries the active display.
    if (stem.startsWith(QLatin1String("switch_monitor")))
        return QStringLiteral("Switch monitor");
    // An unknown stem yields a null string, which also tests as empty.
    return QString();
}

// Each arg call fills every occurrence of the lowest marker left, so the calls must stay in the
// order stem, width, height. Equal minimum and maximum sizes pin the button to that size.
QString ToolButtonStyle(const QString& stem, int width, int height, bool withMenu) {
    QString style = QStringLiteral(
                        "*{border-image:url(:/png/Toolbar/%1_n.png);\nmin-width: %2px;\nmin-height: %3px;\n"
                        "max-width: %2px;\nmax-height: %3px;\noutline:none; margin:0px; padding:0px;}\n"
                        ":hover {border-image: url(:/png/Toolbar/%1_o.png);}\n"
                        ":pressed {border-image: url(:/png/Toolbar/%1_c.png);}")
                        .arg(stem)
                        .arg(width)
                        .arg(height);
    if (withMenu)
        style += QStringLiteral("\n::menu-indicator{ image: none; }");
    return style;
}

QString QualityIndicatorStyle(int width, int height) {
    return QStringLiteral(
               "*{border-image:url(:/png/Toolbar/poor_warning_default.png);\nmin-width: %1px;\nmin-height: %2px;\n"
               "max-width: %1px;\nmax-height: %2px;\noutline:none; margin:0px; padding:0px;}\n"
               ":hover {border-image: url(:/png/Toolbar/poor_warning_hover.png);}\n"
               ":pressed {border-image: url(:/png/Toolbar/poor_warning_active.png);}")
        .arg(width)
        .arg(height);
}

}  // namespace viewgeom
