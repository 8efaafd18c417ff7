#pragma once
// The arithmetic of the session window, free of widgets so that it can be
// checked on its own: where the picture goes in the video widget, how a
// window pixel maps to a remote pixel, and which toolbar items a remote
// operating system gets.
#include <QString>

#include <cstdint>
#include <string>

namespace viewgeom {

struct Viewport {
    bool set = false;  // false: leave the GL viewport alone
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// View mode 0 letterboxes the picture into the widget, 1 centres it at its
// own size; any other mode sets no viewport. `scale` multiplies every value
// before it is truncated (device pixels).
Viewport ComputeViewport(int viewMode, double widgetWidth, double widgetHeight, double frameWidth,
                         double frameHeight, int scale);

// Maps a point of the video area (areaWidth x areaHeight) to the remote
// picture (pictureWidth x pictureHeight) for the size rule (0 zoom to fit, 1
// original size); other rules, and sizes not known yet (0 or less), leave the
// point unchanged.
void TransformMousePoint(int sizeRule, int areaWidth, int areaHeight, int pictureWidth,
                         int pictureHeight, int& x, int& y);

// x in the low 16 bits, y shifted into the high ones.
inline uint32_t PackMousePosition(int x, int y) {
    return (static_cast<uint32_t>(y) << 16) | (static_cast<uint32_t>(x) & 0xFFFFu);
}

// Whether the remote computer's OS (2 Android, 3 Mac, 4 Linux, 5 Windows)
// offers a toolbar or menu option; unknown options are offered everywhere.
bool IsOptionAvailableForOs(uint16_t os, int option);

// ":/png/Loading/loadingNN.png" for the picture 1..20.
QString LoadingImageName(int number);

// "switch_monitor" and the suffix of the active display.
std::string MonitorButtonStem(int activeDisplay);

// What a toolbar button drawn by the images of `stem` does, in words: its
// tool tip and the name a screen reader says.
QString ToolButtonName(const QString& stem);

// The style sheet of a toolbar button drawn by its three images.
QString ToolButtonStyle(const QString& stem, int width, int height, bool withMenu);
// The quality indicator's style sheet (its images have their own names).
QString QualityIndicatorStyle(int width, int height);

// Where the expanded full-screen toolbar and its collapsed handle go on a
// screen of the given width.
inline int FullScreenToolBarX(int screenWidth, int toolbarWidth) { return (screenWidth - toolbarWidth) / 2; }
inline int ToolBarHandleX(int screenWidth) { return screenWidth / 2; }

}  // namespace viewgeom
