#pragma once
// The millisecond clock and the pause the FTC ping ticker runs on. The
// program uses the monotonic clock; tests hand in a clock of their own so a
// minute of pings runs in milliseconds.
#include <cstdint>
#include <functional>

struct FTCClock {
    std::function<uint32_t()> now;      // monotonic ms, wrapping
    std::function<void(int ms)> sleep;  // one pause of the tick wait
};

// GetTickCountMs and a real sleep.
FTCClock DefaultFTCClock();
