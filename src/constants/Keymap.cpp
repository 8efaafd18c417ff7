#include "constants/Keymap.h"

// Defined out of line so that the 79 entries exist once, before main runs.
const std::unordered_map<int32_t, int32_t> kKeymapTable{
    {0x0000, 0x000},  // NoSymbol
    {0x0031, 0x002},  // 1
    {0x0032, 0x003},  // 2
    {0x0033, 0x004},  // 3
    {0x0034, 0x005},  // 4
    {0x0035, 0x006},  // 5
    {0x0036, 0x007},  // 6
    {0x0037, 0x008},  // 7
    {0x0038, 0x009},  // 8
    {0x0039, 0x00A},  // 9
    {0x0030, 0x00B},  // 0
    {0xFF0D, 0x01C},  // Return
    {0xFF1B, 0x001},  // Escape
    {0xFF08, 0x00E},  // BackSpace
    {0xFF09, 0x00F},  // Tab
    {0x0020, 0x039},  // space
    {0xFFE5, 0x03A},  // Caps_Lock
    {0xFFBE, 0x03B},  // F1
    {0xFFBF, 0x03C},  // F2
    {0xFFC0, 0x03D},  // F3
    {0xFFC1, 0x03E},  // F4
    {0xFFC2, 0x03F},  // F5
    {0xFFC3, 0x040},  // F6
    {0xFFC4, 0x041},  // F7
    {0xFFC5, 0x042},  // F8
    {0xFFC6, 0x043},  // F9
    {0xFFC7, 0x044},  // F10
    {0xFFC8, 0x057},  // F11
    {0xFFC9, 0x058},  // F12
    // The remote side expects these codes, which differ from plain set 1:
    // Print 0x1A2, Num_Lock extended and Pause bare, Super_L 0x158.
    {0xFF61, 0x1A2},  // Print
    {0xFF14, 0x046},  // Scroll_Lock
    {0xFF13, 0x045},  // Pause
    {0xFF63, 0x152},  // Insert
    {0xFF50, 0x147},  // Home
    {0xFF55, 0x149},  // Prior
    {0xFFFF, 0x153},  // Delete
    {0xFF57, 0x14F},  // End
    {0xFF56, 0x151},  // Next
    {0xFF53, 0x14D},  // Right
    {0xFF51, 0x14B},  // Left
    {0xFF54, 0x150},  // Down
    {0xFF52, 0x148},  // Up
    {0xFF7F, 0x145},  // Num_Lock
    {0xFFAF, 0x135},  // KP_Divide
    {0xFFAA, 0x037},  // KP_Multiply
    {0xFFAD, 0x04A},  // KP_Subtract
    {0xFFAB, 0x04E},  // KP_Add
    {0xFF8D, 0x11C},  // KP_Enter
    // Keypad keys under both keysyms (Num Lock on and off), same code.
    {0xFFB1, 0x04F},  // KP_1
    {0xFFB2, 0x050},  // KP_2
    {0xFFB3, 0x051},  // KP_3
    {0xFFB4, 0x04B},  // KP_4
    {0xFFB5, 0x04C},  // KP_5
    {0xFFB6, 0x04D},  // KP_6
    {0xFFB7, 0x047},  // KP_7
    {0xFFB8, 0x048},  // KP_8
    {0xFFB9, 0x049},  // KP_9
    {0xFFB0, 0x052},  // KP_0
    {0xFF9C, 0x04F},  // KP_End
    {0xFF99, 0x050},  // KP_Down
    {0xFF9B, 0x051},  // KP_Next
    {0xFF96, 0x04B},  // KP_Left
    {0xFF98, 0x04D},  // KP_Right
    {0xFF95, 0x047},  // KP_Home
    {0xFF97, 0x048},  // KP_Up
    {0xFF9A, 0x049},  // KP_Prior
    {0xFF9E, 0x052},  // KP_Insert
    {0xFFAE, 0x053},  // KP_Decimal
    {0xFF9F, 0x053},  // KP_Delete
    {0xFF6A, 0x000},  // Help
    {0xFF0B, 0x000},  // Clear
    {0xFFE3, 0x01D},  // Control_L
    {0xFFE1, 0x02A},  // Shift_L
    {0xFFE9, 0x038},  // Alt_L
    {0xFFEB, 0x158},  // Super_L
    {0xFFE4, 0x11D},  // Control_R
    {0xFFE2, 0x036},  // Shift_R
    {0xFFEA, 0x138},  // Alt_R
    {0xFFEC, 0x15C},  // Super_R
};

ScanCodeLookup LookupScanCode(int32_t keysym, uint32_t nativeScanCode,
                              const KeycodeScanCodeFn& keycodeFallback) {
    const auto hit = kKeymapTable.find(keysym);
    if (hit != kKeymapTable.end()) {
        return {hit->second, kScanCodeFromKeymap};
    }
    ScanCodeLookup result;
    if (keycodeFallback) {
        result.scanCode = keycodeFallback(static_cast<uint8_t>(nativeScanCode & 0xFF));
    }
    return result;
}

uint32_t KeyInputFlagWord(int scanCode) {
    // Make code and extended marker only: a stray value from the keycode path
    // must not reach the bits where the key filter puts its own flags.
    return ((static_cast<uint32_t>(scanCode) & 0x1FF) << 16) | 1u;
}
