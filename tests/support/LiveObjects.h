#pragma once
// How many more QObjects live now than when counting started: every timer
// (a single-shot one too), widget, socket notifier and queued-call context
// the program makes counts, on any thread. Read from the hooks Qt keeps for
// debugging tools (the exported hook table its object constructor and
// destructor call), so nothing in the program is changed to be counted.
#include <cstdint>

namespace testsupport {

// Starts counting (once per process; later calls keep the running count).
void StartCountingObjects();
// Objects made minus objects destroyed since StartCountingObjects.
int64_t ObjectGrowth();

}  // namespace testsupport
