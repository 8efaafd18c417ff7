#pragma once
// What the program's close gave up on: work whose thread did not end within
// the close's time (a call into a stalled peer that nothing could wake). The
// objects such a thread still uses are kept here for the rest of the process,
// and the end of the process, finding any, skips the waits and destructors
// that could meet that thread: once the program's own files are removed, it
// ends at once.
#include <memory>
#include <string>

namespace abandoned {

// Keeps `object` (may be null) alive until the process ends; `what` names the
// work for the log. Any thread.
void Keep(const std::string& what, std::shared_ptr<void> object);
// Whether anything was kept.
bool Any();
// The names given, joined by ", ".
std::string What();

}  // namespace abandoned
