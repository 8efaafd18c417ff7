/*
 * Prepares a text watermark that is repeated over a window: sizes and gaps from setting words, the
 * colour from hex digits, the lines to draw and the grid of tiles. The functions keep no changing
 * state and each result can feed the next. ComposeLines yields lines for BreakLine, the number of
 * pieces goes into BlockHeight, and that height together with the gap from GapFor sets the steps
 * of TileGrid. Text is measured only through the callback given to BreakLine, so no font is needed
 * here.
 */
#include "window/WatermarkLayout.h"

namespace watermark {

Sizes SizesFor(const std::string& fontSize) {
    if (fontSize == "small")
        return {258, 12, 9};
    if (fontSize == "large")
        return {960, 48, 36};
    return {520, 27, 18};
}

// Any other font size uses the middle column and any other density gives 0. A negative gap makes
// tiles overlap: an edge of 520 with -120 steps by 400.
int GapFor(const std::string& density, const std::string& fontSize) {
    const int column = fontSize == "small" ? 0 : fontSize == "large" ? 2 : 1;
    static const int kLow[3] = {120, 240, 360};
    static const int kHigh[3] = {-60, -120, -240};
    if (density == "low")
        return kLow[column];
    if (density == "high")
        return kHigh[column];
    return 0;
}

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
int Pair(const std::string& text, size_t at) {
    if (at + 1 >= text.size())
        return 0;
    const int hi = HexDigit(text[at]);
    const int lo = HexDigit(text[at + 1]);
    return hi < 0 || lo < 0 ? 0 : hi * 16 + lo;
}
}  // namespace

// The first character is skipped unread. "#11223380" gives 17, 34, 51, 128; a pair that is missing
// or not hex counts as 0, so "#112233" ends with 0.
Rgba ParseColour(const std::string& text) { return {Pair(text, 1), Pair(text, 3), Pair(text, 5), Pair(text, 7)}; }

bool HasContent(const Texts& t) {
    return !(t[kText].empty() && t[kQxcName].empty() && t[kQxcPublicIp].empty() && t[kQxcUser].empty() &&
             t[kQxsName].empty() && t[kQxsPublicIp].empty());
}

// The block ends in a line break, so the split always yields a last empty line: texts A, B and C
// give four lines. Empty parts keep their line too.
std::vector<std::string> ComposeLines(const Texts& t) {
    std::string remote = t[kQxsName];
    if (!t[kQxsPublicIp].empty())
        remote += " (" + t[kQxsPublicIp] + ")";
    std::string local = t[kQxcUser];
    if (!t[kQxcPublicIp].empty())
        local += " (" + t[kQxcPublicIp] + ")";
    const std::string block = t[kText] + "\n" + remote + "\n" + local + "\n";
    // Split keeping empty parts: a free text with line breaks adds lines.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i <= block.size(); ++i) {
        if (i == block.size() || block[i] == '\n') {
            lines.push_back(block.substr(start, i - start));
            start = i + 1;
        }
    }
    return lines;
}

namespace {
// Length of the UTF-8 sequence starting at text[at]; a stray byte counts as one.
size_t CodePointLength(const std::string& text, size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut short or with a wrong following byte counts as one byte, so the caller always
    // moves forward.
    if (at + n > text.size())
        n = 1;
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
            return 1;
    return n;
}
}  // namespace

std::vector<std::string> BreakLine(const std::string& line, int wrap,
                                   const std::function<int(const std::string&)>& width) {
    // A line may overshoot by a tenth before it is broken: at wrap 100 a width of 108 stays whole,
    // while 115 is split into pieces narrower than 100.
    if (width(line) <= 1.1 * wrap)
        return {line};
    std::vector<std::string> out;
    std::string piece;
    for (size_t at = 0; at < line.size();) {
        const size_t n = CodePointLength(line, at);
        const std::string ch = line.substr(at, n);
        at += n;
        // The joined piece is measured as a whole, not as a sum of character widths.
        if (width(piece + ch) < wrap) {
            piece += ch;
            continue;
        }
        if (!piece.empty())
            out.push_back(piece);
        // A character that alone reaches the wrap width is a line by itself.
        if (width(ch) >= wrap) {
            out.push_back(ch);
            piece.clear();
        } else {
            piece = ch;
        }
    }
    if (!piece.empty())
        out.push_back(piece);
    return out;
}

// The margin is three tenths of the width but at least 40: 3 lines of 20 give 120 at width 200 and
// 100 at width 100.
int BlockHeight(int visualLines, int lineSpacing, int maxWidth) {
    const int extra = maxWidth * 3 / 10;
    return visualLines * lineSpacing + (extra > 40 ? extra : 40);
}

Grid TileGrid(int width, int height, int top, int tileEdge, int blockHeight, int gap) {
    Grid g;
    g.top = top;
    g.hstep = tileEdge + gap;
    g.vstep = blockHeight + gap;
    // Steps of 0 or less would never cover the window: one tile then.
    g.rows = g.vstep > 0 && height > top ? (height - top) / g.vstep + 1 : 1;
    // The added one covers the remainder: 1000 wide with step 400 gives 3 columns, starting at 0,
    // 400 and 800.
    g.cols = g.hstep > 0 && width > 0 ? width / g.hstep + 1 : 1;
    return g;
}

}  // namespace watermark
