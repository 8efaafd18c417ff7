#pragma once
// An X server of this test process's own. Tests that read the screen's
// pixels or depend on which window is active must not share the display
// other tests draw on at the same time: their windows would cover ours in a
// screenshot, or take the focus. Each such test process starts its own Xvfb.
#include <cstdlib>
#include <string>

namespace testsupport {

// Starts an Xvfb for this process (once; later calls return the same) and
// points DISPLAY at it, so the Qt application made afterwards and every child
// process use it. The server is stopped when the process exits. Returns the
// display name (":N"), or an empty string when Xvfb could not start (DISPLAY
// is left as it was).
std::string UsePrivateDisplay();

// For tests that read or write the X clipboard: one owner holds it per
// display, so another test copying on a shared display at the same time
// takes it from them (and an owner set with an older event time is refused
// outright). Called before the process's application connects, it moves the
// process to a display of its own; with no DISPLAY (an offscreen run) or an
// application already connected (`applicationExists`) it changes nothing.
inline void UsePrivateDisplayForTheClipboard(bool applicationExists) {
    const char* display = std::getenv("DISPLAY");
    if (!applicationExists && display && *display)
        UsePrivateDisplay();
}

// The schedstat file of the main thread of the X server DISPLAY names (the
// process listening on its local socket), or an empty string when DISPLAY
// names no local server.
std::string DisplayServerSchedstat();

}  // namespace testsupport
