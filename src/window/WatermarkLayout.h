#pragma once
// The watermark's layout without any drawing: the text block, tile sizes,
// fonts and gaps by the computer's settings, the colours, the breaking of
// long lines (with a width function the caller supplies) and the tile grid.
// No Qt here, so it can be fuzzed and checked without a display.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace watermark {

// The ten texts of the computer's watermark settings, in their order:
// text, qxc_name, qxc_public_ip, qxc_user, qxs_name, qxs_public_ip,
// font_size, font_color, font_border_color, layout_density.
using Texts = std::array<std::string, 10>;
enum TextIndex {
    kText, kQxcName, kQxcPublicIp, kQxcUser, kQxsName, kQxsPublicIp,
    kFontSize, kFontColor, kFontBorderColor, kLayoutDensity,
};

struct Sizes {
    int tileEdge = 520;
    int firstLinePt = 27;
    int otherLinesPt = 18;
};
Sizes SizesFor(const std::string& fontSize);
// Added to both steps of the grid; negative gaps make tiles overlap.
int GapFor(const std::string& layoutDensity, const std::string& fontSize);

struct Rgba {
    int r = 0, g = 0, b = 0, a = 0;
};
// "#RRGGBBAA"; a missing or malformed pair reads 0.
Rgba ParseColour(const std::string& text);

// False when none of the six content texts is set: no overlay.
bool HasContent(const Texts& texts);
// The block's lines: the free text, the remote computer with its address,
// the local user with its address, and a last empty line.
std::vector<std::string> ComposeLines(const Texts& texts);

// Breaks one line into visual lines narrower than `wrap` (by `width`, in
// pixels) when it is wider than 1.1 × wrap; characters are UTF-8 code points
// and are never split.
std::vector<std::string> BreakLine(const std::string& line, int wrap,
                                   const std::function<int(const std::string&)>& width);

// Height of the block of `visualLines` lines of spacing `lineSpacing` whose
// widest line is `maxWidth` wide.
int BlockHeight(int visualLines, int lineSpacing, int maxWidth);

struct Grid {
    int top = 0;
    int hstep = 0;
    int vstep = 0;
    int rows = 0;  // tiles drawn per column (bounds included)
    int cols = 0;
};
// The grid over a window of width × height whose first row starts at `top`.
Grid TileGrid(int width, int height, int top, int tileEdge, int blockHeight, int gap);

}  // namespace watermark
