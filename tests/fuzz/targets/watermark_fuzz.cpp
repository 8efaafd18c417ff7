// The input holds the ten watermark texts separated by NUL bytes; the
// layout is computed with a width function of its own (no display).
#include <cstddef>
#include <cstdint>
#include <string>

#include "window/WatermarkLayout.h"

// Splits the input into the text fields and sends them through colour parsing, size choice, line
// composing, wrapping and tiling, trapping when a result breaks its bounds. The number of wrapped
// pieces sets the block height, which together with the gap sets the grid. Texts without content
// end the run after the colour check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    watermark::Texts texts;
    size_t field = 0;
    // Input past the last field is ignored, so the index stays in range; fields the input does not
    // reach stay empty.
    for (size_t i = 0; i < size && field < texts.size(); ++i) {
        if (data[i] == 0)
            ++field;
        else
            texts[field].push_back(static_cast<char>(data[i]));
    }
    const watermark::Rgba c = watermark::ParseColour(texts[watermark::kFontColor]);
    if (c.r > 255 || c.g > 255 || c.b > 255 || c.a > 255 || c.r < 0)
        __builtin_trap();
    if (!watermark::HasContent(texts))
        return 0;
    const auto sizes = watermark::SizesFor(texts[watermark::kFontSize]);
    const int wrap = static_cast<int>(0.7 * sizes.tileEdge);
    auto width = [](const std::string& s) { return static_cast<int>(s.size()) * 7; };
    size_t pieces = 0;
    for (const std::string& line : watermark::ComposeLines(texts)) {
        std::string joined;
        for (const std::string& piece : watermark::BreakLine(line, wrap, width)) {
            joined += piece;
            ++pieces;
        }
        // Wrapping may cut a line but must neither drop nor add a byte.
        if (joined != line)
            __builtin_trap();
    }
    const int gap = watermark::GapFor(texts[watermark::kLayoutDensity], texts[watermark::kFontSize]);
    const auto grid = watermark::TileGrid(1920, 1080, 0, sizes.tileEdge,
                                          watermark::BlockHeight(static_cast<int>(pieces), 20, 300), gap);
    if (grid.rows < 1 || grid.cols < 1 || grid.rows > 1081 || grid.cols > 1921)
        __builtin_trap();
    return 0;
}
