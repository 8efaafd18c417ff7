#pragma once
// An X server of this test process's own. Tests that read the screen's
// pixels or depend on which window is active must not share the display
// other tests draw on at the same time: their windows would cover ours in a
// screenshot, or take the focus. Each such test process starts its own Xvfb.
#include <string>

namespace testsupport {

// Starts an Xvfb for this process (once; later calls return the same) and
// points DISPLAY at it, so the Qt application made afterwards and every child
// process use it. The server is stopped when the process exits. Returns the
// display name (":N"), or an empty string when Xvfb could not start (DISPLAY
// is left as it was).
std::string UsePrivateDisplay();

// The schedstat file of the main thread of the X server DISPLAY names (the
// process listening on its local socket), or an empty string when DISPLAY
// names no local server.
std::string DisplayServerSchedstat();

}  // namespace testsupport
