#pragma once
// Sessions end on one process-wide thread of their own. A session's
// destructor stops and joins the session's threads and may wait for the
// network; run on one of those threads it would join itself, and run on the
// GUI thread it would freeze the windows. The makers of sessions give their
// shared pointers a deleter that hands the object to this thread instead.
//
// The thread is made on first use (under a lock) and lives until Shutdown,
// which the program calls after its main window is gone (tests in their
// tear-down): it finishes every queued session, then joins the thread. A
// session handed over after Shutdown makes a new thread.
#include <chrono>
#include <functional>

class Session;

namespace SessionReaper {
// Queues the session for deletion on the reaper thread (from any thread,
// also the reaper thread itself).
void Reap(Session* session);
// Queues any other end-of-life work (tests, objects that share the rule).
void Post(std::function<void()> work);
// Returns when every session queued so far has been deleted. Not from the
// reaper thread.
void WaitIdle();
// The same, giving up at `deadline`: false when work was still queued or
// under way then. True at once on the reaper thread.
bool WaitIdleUntil(std::chrono::steady_clock::time_point deadline);
// True when nothing is queued or being deleted.
bool Idle();
// Deletes what is queued, then ends and joins the thread.
void Shutdown();
}  // namespace SessionReaper
