#pragma once
// Which process owns the active X window, asked through libxdo. Kept apart
// from every Qt header: Xlib's macros (None, Bool, Status) break Qt's.
#include <cstdint>

// The owner's process id; 0 when no window is active or its owner is not
// known; -1 when the display cannot be opened (logged).
int64_t ActiveWindowOwnerPid();
