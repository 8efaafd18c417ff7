// One input drives every reader: as EDID bytes, as xinput output (device
// list and key state) and as xrandr output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/XcbReaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xcbreaders::EdidNames names;
    xcbreaders::DecodeEdid(data, size, names);
    if (names.manufacturer.size() > 3 || names.model.size() > 13)
        __builtin_trap();
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)xcbreaders::ParseXtestKeyboardId(text);
    for (const auto& key : xcbreaders::ParseDownKeys(text))
        if (!key.error.empty() && key.keycode != 0)
            __builtin_trap();
    const std::string error = xcbreaders::XrandrErrorText(text);
    if (error.size() > size)
        __builtin_trap();
    if (size >= 7) {
        const uint32_t dot = data[0] | data[1] << 8 | data[2] << 16;
        (void)xcbreaders::RefreshRate(dot, static_cast<uint16_t>(data[3] | data[4] << 8),
                                      static_cast<uint16_t>(data[5]), data[6]);
    }
    return 0;
}
