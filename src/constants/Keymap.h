#pragma once
// X11 keysym to PC scan code (set 1) for the keys whose code must not depend
// on the local keyboard layout, and the file panes' parent-entry names.
// A value holds the make code in bits 0-7 and 0x100 for an extended (E0)
// key; 0 means "no scan code" and is still a hit.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

inline const std::string kParentDirName = "..";
inline const std::string kParentDirNameMac = "..@MAC";

extern const std::unordered_map<int32_t, int32_t> kKeymapTable;

// Source names of a scan code, for the key filter's trace line.
inline constexpr const char kScanCodeFromKeymap[] = "keymap_table";
inline constexpr const char kScanCodeFromKeycode[] = "xcb";

// Scan code of an X11 keycode (at run time Xcb::get_scancode).
using KeycodeScanCodeFn = std::function<int(uint8_t keycode)>;

struct ScanCodeLookup {
    int scanCode = 0;
    const char* source = kScanCodeFromKeycode;
};

// The scan code of a key event: the map's value on a hit (0 included);
// on a miss the fallback's answer for the low 8 bits of the native scan code
// (the X11 keycode), or 0 without a fallback.
ScanCodeLookup LookupScanCode(int32_t keysym, uint32_t nativeScanCode,
                              const KeycodeScanCodeFn& keycodeFallback);

// Flag word of a key's input record before the key filter adds its own
// flags: repeat count 1 in bits 0-15, make code in bits 16-23, extended
// marker in bit 24. Bits above the extended marker are never set.
uint32_t KeyInputFlagWord(int scanCode);
