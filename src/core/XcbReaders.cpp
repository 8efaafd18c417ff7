/*
 * Turns raw bytes, tool output and plain numbers into values: names from an EDID block, key states
 * from xinput-style text, error text from xrandr, a refresh rate, a mode choice and a key code.
 * The functions share no state, make no X calls and take no locks, so they can run in any order.
 * Unusable input comes back as false, 0, -1 or an empty result, because the exceptions of
 * std::stoi are caught here.
 */
#include "core/XcbReaders.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace xcbreaders {

// Past the size check, manufacturer is always overwritten, while model keeps its old value unless
// a name descriptor is found.
bool DecodeEdid(const uint8_t* data, size_t size, EdidNames& out) {
    if (!data || size < 128)
        return false;
    const uint8_t b8 = data[8];
    const uint8_t b9 = data[9];
    // Three 5-bit letters packed across two bytes, with 1 meaning 'A': 0x04 0x43 gives 1, 2, 3,
    // hence "ABC".
    const int letters[3] = {(b8 >> 2) & 0x1F, ((b8 & 0x03) << 3) | (b9 >> 5), b9 & 0x1F};
    out.manufacturer.clear();
    for (int v : letters)
        out.manufacturer.push_back(static_cast<char>(64 + v));
    bool found = false;
    std::string model;
    // The four 18-byte descriptors; the last byte read is 125, which the 128-byte minimum covers.
    for (size_t at : {size_t(54), size_t(72), size_t(90), size_t(108)}) {
        const uint8_t* d = data + at;
        if (d[0] != 0 || d[3] != 0xFC)
            continue;
        std::string text(reinterpret_cast<const char*>(d + 5), 13);
        for (char& c : text)
            if (c == '\n')
                c = '\0';
        // A name that fills all 13 bytes has no terminator; find then returns npos and substr
        // keeps the whole text.
        model = text.substr(0, text.find('\0'));
        found = true;  // a later descriptor wins
    }
    if (found)
        out.model = model;
    return true;
}

namespace {
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Decimal digits at `text[at...]`, as std::stoi would read them; 0 when
// there are none or the number does not fit.
int LeadingNumber(const std::string& text, size_t at) {
    try {
        // Parsing stops at the first non-digit, so "id=5 [slave" yields 5.
        return std::stoi(text.substr(at));
    } catch (const std::exception&) {
        return 0;
    }
}
}  // namespace

// The last matching line that has an "id=" decides the result; 0 means no id was read.
int ParseXtestKeyboardId(const std::string& listOutput) {
    int id = 0;
    for (const std::string& line : Lines(listOutput)) {
        if (line.find("XTEST keyboard") == std::string::npos)
            continue;
        const size_t at = line.find("id=");
        if (at != std::string::npos)
            id = LeadingNumber(line, at + 3);
    }
    return id;
}

std::vector<DownKey> ParseDownKeys(const std::string& stateOutput) {
    std::vector<DownKey> keys;
    for (const std::string& line : Lines(stateOutput)) {
        if (line.find("down") == std::string::npos)
            continue;
        const size_t open = line.find('[');
        if (open == std::string::npos)
            continue;
        const size_t close = line.find(']', open + 1);
        if (close == std::string::npos)
            continue;
        DownKey key;
        try {
            key.keycode = std::stoi(line.substr(open + 1, close - open - 1));
        } catch (const std::exception& e) {
            // An unreadable keycode still yields an entry, with keycode 0 and the reason in error;
            // "key[38]=down" yields 38.
            key.error = e.what();
            key.keycode = 0;
        }
        keys.push_back(key);
    }
    return keys;
}

std::string XrandrErrorText(const std::string& output) {
    std::string error;
    constexpr size_t kBlock = 4095;
    // Output is judged in 4095-byte blocks: one that starts with "xrandr" is kept up to its first
    // NUL, later lines included.
    for (size_t at = 0; at < output.size(); at += kBlock) {
        const std::string block = output.substr(at, kBlock);
        if (block.compare(0, 6, "xrandr") != 0)
            continue;
        error += block.substr(0, block.find('\0'));
    }
    return error;
}

double RefreshRate(uint32_t dotClock, uint16_t hTotal, uint16_t vTotal, uint32_t modeFlags) {
    // A double keeps the half line when an odd total is interlaced: 74250000 / (2200 * 562.5) is
    // 60.
    double v = vTotal;
    if (modeFlags & 0x20)  // double scan
        v *= 2;
    if (modeFlags & 0x10)  // interlace
        v /= 2;
    if (hTotal == 0 || v == 0)
        return 0;
    return static_cast<double>(dotClock) / (static_cast<double>(hTotal) * v);
}

int PreferredModeIndex(const std::vector<uint16_t>& modeHeights, int numPreferred, int screenHeightPx,
                       int screenHeightMm, int outputHeightMm) {
    int best = -1;
    long long bestScore = 0;
    for (size_t i = 0; i < modeHeights.size(); ++i) {
        long long score = 0;
        // The first numPreferred modes score 0, which nothing later can beat.
        if (static_cast<int>(i) >= numPreferred) {
            if (outputHeightMm != 0 && screenHeightMm != 0) {
                // Pixels per metre, truncated: 1080 px on 286 mm is 3776. On a 300 mm output,
                // height 1080 scores 176 and 1200 scores 224, so 1080 wins.
                const long long screenDensity = static_cast<long long>(screenHeightPx) * 1000 / screenHeightMm;
                const long long modeDensity = static_cast<long long>(modeHeights[i]) * 1000 / outputHeightMm;
                score = std::llabs(screenDensity - modeDensity);
            } else {
                // Without a physical size the density is unknown: compare heights.
                score = std::llabs(static_cast<long long>(screenHeightPx) - modeHeights[i]);
            }
        }
        // The strict comparison keeps the earliest of equal modes; an empty list leaves -1.
        if (best < 0 || score < bestScore) {
            best = static_cast<int>(i);
            bestScore = score;
        }
    }
    return best;
}

int ScancodeToCode(uint32_t scan, uint32_t vk, bool extended) {
    if (!extended) {
        switch (scan) {
        case 0x73:
            return 89;
        case 0x7D:
            return 124;
        case 0x45:
            return 119;
        default:
            return static_cast<int>(scan);
        }
    }
    // The scan code is tried before vk, so extended 0x47 gives 102 whatever vk is, while plain
    // 0x47 stays 71.
    switch (scan) {
    case 0x47:
        return 102;
    case 0x48:
        return 103;
    case 0x49:
        return 104;
    case 0x4B:
        return 105;
    case 0x4D:
        return 106;
    case 0x4F:
        return 107;
    case 0x50:
        return 108;
    case 0x51:
        return 109;
    case 0x52:
        return 110;
    case 0x53:
        return 111;
    default:
        break;
    }
    switch (vk) {
    case 91:
        return 125;
    case 92:
        return 126;
    case 93:
        return 127;
    // Spelled out although it maps to itself, since the default returns scan, not vk.
    case 172:
        return 172;
    case 173:
        return 113;
    case 174:
        return 114;
    case 175:
        return 115;
    case 179:
        return 164;
    case 180:
        return 155;
    case 183:
        return 140;
    default:
        return static_cast<int>(scan);
    }
}

}  // namespace xcbreaders
