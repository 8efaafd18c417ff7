// Keysym to scan-code map, the lookup with its keycode fallback, and the
// input flag word.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "constants/Keymap.h"

namespace {

struct Row {
    int32_t keysym;
    int32_t value;
};

// Every value goes to the remote computer as is; a wrong one types the wrong
// key there.
const std::vector<Row> kExpected = {
    {0x0000, 0x000}, {0x0031, 0x002}, {0x0032, 0x003}, {0x0033, 0x004}, {0x0034, 0x005},
    {0x0035, 0x006}, {0x0036, 0x007}, {0x0037, 0x008}, {0x0038, 0x009}, {0x0039, 0x00A},
    {0x0030, 0x00B}, {0xFF0D, 0x01C}, {0xFF1B, 0x001}, {0xFF08, 0x00E}, {0xFF09, 0x00F},
    {0x0020, 0x039}, {0xFFE5, 0x03A}, {0xFFBE, 0x03B}, {0xFFBF, 0x03C}, {0xFFC0, 0x03D},
    {0xFFC1, 0x03E}, {0xFFC2, 0x03F}, {0xFFC3, 0x040}, {0xFFC4, 0x041}, {0xFFC5, 0x042},
    {0xFFC6, 0x043}, {0xFFC7, 0x044}, {0xFFC8, 0x057}, {0xFFC9, 0x058}, {0xFF61, 0x1A2},
    {0xFF14, 0x046}, {0xFF13, 0x045}, {0xFF63, 0x152}, {0xFF50, 0x147}, {0xFF55, 0x149},
    {0xFFFF, 0x153}, {0xFF57, 0x14F}, {0xFF56, 0x151}, {0xFF53, 0x14D}, {0xFF51, 0x14B},
    {0xFF54, 0x150}, {0xFF52, 0x148}, {0xFF7F, 0x145}, {0xFFAF, 0x135}, {0xFFAA, 0x037},
    {0xFFAD, 0x04A}, {0xFFAB, 0x04E}, {0xFF8D, 0x11C}, {0xFFB1, 0x04F}, {0xFFB2, 0x050},
    {0xFFB3, 0x051}, {0xFFB4, 0x04B}, {0xFFB5, 0x04C}, {0xFFB6, 0x04D}, {0xFFB7, 0x047},
    {0xFFB8, 0x048}, {0xFFB9, 0x049}, {0xFFB0, 0x052}, {0xFF9C, 0x04F}, {0xFF99, 0x050},
    {0xFF9B, 0x051}, {0xFF96, 0x04B}, {0xFF98, 0x04D}, {0xFF95, 0x047}, {0xFF97, 0x048},
    {0xFF9A, 0x049}, {0xFF9E, 0x052}, {0xFFAE, 0x053}, {0xFF9F, 0x053}, {0xFF6A, 0x000},
    {0xFF0B, 0x000}, {0xFFE3, 0x01D}, {0xFFE1, 0x02A}, {0xFFE9, 0x038}, {0xFFEB, 0x158},
    {0xFFE4, 0x11D}, {0xFFE2, 0x036}, {0xFFEA, 0x138}, {0xFFEC, 0x15C},
};

// A fallback that records its calls and answers "keycode minus 8", as a
// display whose minimum keycode is 8 does.
struct RecordingFallback {
    std::vector<int> calls;
    KeycodeScanCodeFn fn() {
        return [this](uint8_t keycode) {
            calls.push_back(keycode);
            return keycode - 8;
        };
    }
};

}  // namespace

TEST(KeymapTest, TableHoldsExactlyTheExpectedRows) {
    ASSERT_EQ(kExpected.size(), 79u);
    EXPECT_EQ(kKeymapTable.size(), 79u);
    for (const auto& row : kExpected) {
        SCOPED_TRACE(row.keysym);
        const auto hit = kKeymapTable.find(row.keysym);
        ASSERT_NE(hit, kKeymapTable.end());
        EXPECT_EQ(hit->second, row.value);
    }
}

TEST(KeymapTest, HitsNeverCallTheFallback) {
    RecordingFallback fallback;
    const std::vector<Row> hits = {
        {0x0000, 0x000},                   // NoSymbol: 0 is a hit
        {0xFF6A, 0x000},                   // Help
        {0xFF0B, 0x000},                   // Clear
        {0xFFB1, 0x04F}, {0xFF9C, 0x04F},  // KP_1, KP_End
        {0xFFB0, 0x052}, {0xFF9E, 0x052},  // KP_0, KP_Insert
        {0xFFAE, 0x053}, {0xFF9F, 0x053},  // KP_Decimal, KP_Delete
        {0xFF63, 0x152},                   // Insert
    };
    for (const auto& row : hits) {
        SCOPED_TRACE(row.keysym);
        const ScanCodeLookup result = LookupScanCode(row.keysym, 38, fallback.fn());
        EXPECT_EQ(result.scanCode, row.value);
        EXPECT_STREQ(result.source, "keymap_table");
    }
    EXPECT_TRUE(fallback.calls.empty());
}

TEST(KeymapTest, MissesTakeTheKeycodePath) {
    struct Miss {
        const char* name;
        int32_t keysym;
        uint32_t nativeScanCode;
        int keycode;  // what the fallback must be asked
    };
    const std::vector<Miss> misses = {
        {"KP_Begin", 0xFF9D, 84, 84},
        {"letter a", 0x0061, 38, 38},
        {"shifted digit (exclam)", 0x0021, 10, 10},
        {"keycode above 8 bits keeps its low byte", 0x0061, 0x126, 0x26},
    };
    for (const auto& m : misses) {
        SCOPED_TRACE(m.name);
        RecordingFallback fallback;
        const ScanCodeLookup result = LookupScanCode(m.keysym, m.nativeScanCode, fallback.fn());
        ASSERT_EQ(fallback.calls, std::vector<int>{m.keycode});
        EXPECT_EQ(result.scanCode, m.keycode - 8);
        EXPECT_STREQ(result.source, "xcb");
    }
    // Keycode 38 is the letter A on a PC keyboard: scan code 0x1E.
    RecordingFallback fallback;
    EXPECT_EQ(LookupScanCode(0x0061, 38, fallback.fn()).scanCode, 0x1E);
}

TEST(KeymapTest, MissWithoutFallbackGivesZero) {
    const ScanCodeLookup result = LookupScanCode(0x0061, 38, nullptr);
    EXPECT_EQ(result.scanCode, 0);
    EXPECT_STREQ(result.source, "xcb");
}

TEST(KeymapTest, FlagWord) {
    struct Case {
        int scanCode;
        uint32_t word;
    };
    const std::vector<Case> cases = {
        {0x152, 0x01520001u},  // Insert: make code 0x52, extended bit 24, repeat 1
        {0x01E, 0x001E0001u},  // A, not extended
        {0x1A2, 0x01A20001u},  // Print
        {0x000, 0x00000001u},
        {-1, 0x01FF0001u},  // a stray negative keycode result stays out of bits 25-31
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scanCode);
        EXPECT_EQ(KeyInputFlagWord(c.scanCode), c.word);
    }
}

TEST(KeymapTest, ParentEntryNames) {
    EXPECT_EQ(kParentDirName, "..");
    EXPECT_EQ(kParentDirNameMac, "..@MAC");
}
