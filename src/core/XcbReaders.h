#pragma once
// The readers of the X11 access object that touch no connection: EDID
// bytes, the text the xinput and xrandr programs print, and the arithmetic
// of modes and scan codes. Kept apart so that they can be fuzzed and checked
// without a display.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xcbreaders {

struct EdidNames {
    std::string manufacturer;  // three letters
    std::string model;         // from the display-name descriptor, may be empty
};

// False (and nothing decoded) for data shorter than one 128-byte block.
bool DecodeEdid(const uint8_t* data, size_t size, EdidNames& out);

// The id of the XTEST keyboard in `xinput` (list) output: the number after
// "id=" on the last line naming "XTEST keyboard"; 0 when none does.
int ParseXtestKeyboardId(const std::string& listOutput);

struct DownKey {
    int keycode = 0;
    std::string error;  // set when the bracketed text is not a number
};
// The keys of `xinput --query-state` output that are down: for every line
// holding "down", the text between '[' and a later ']'.
std::vector<DownKey> ParseDownKeys(const std::string& stateOutput);

// The error text of `xrandr` output: the read blocks (of at most 4095
// bytes) that begin with "xrandr", each up to its first NUL.
std::string XrandrErrorText(const std::string& output);

// Refresh rate in Hz of a RandR mode; 0 when a total is 0.
double RefreshRate(uint32_t dotClock, uint16_t hTotal, uint16_t vTotal, uint32_t modeFlags);

// The index of the preferred mode among `modeHeights` (pixels): the first
// `numPreferred` score 0; the others by how far their density (with the
// output's height in mm) is from the screen's, or, when the output reports
// 0 mm, by how far their height is from the screen's. -1 for no modes.
int PreferredModeIndex(const std::vector<uint16_t>& modeHeights, int numPreferred,
                       int screenHeightPx, int screenHeightMm, int outputHeightMm);

// The keycode (before the server's minimum keycode is added) of a
// keyboard scan code, with its extended flag and virtual key.
int ScancodeToCode(uint32_t scanCode, uint32_t virtualKey, bool extended);

}  // namespace xcbreaders
