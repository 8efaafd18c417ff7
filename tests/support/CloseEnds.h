#pragma once
// Ends a main window as the program ends it: its close runs the waits for
// the service's work off this thread while this thread serves events; only
// then is the window deleted, with nothing left to wait for. A window
// deleted without its close would wait on the GUI thread, which the thread
// check reports.
#include <QApplication>
#include <QEvent>

#include "ServeEvents.h"
#include "Wait.h"

namespace testsupport {

// Window: the main window class (anything with close() and CloseEnded()).
template <class Window>
bool CloseAndWaitForItsEnd(Window& window) {
    window.close();
    return WaitFor([&] { return window.CloseEnded(); }, kWaitLimit, [] {
        ServeEventsBriefly();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
}

}  // namespace testsupport

namespace testsupport {

// Closes a window declared on the stack before it goes: declared after the
// window, so that it ends first.
template <class Window>
class ClosedAtScopeEnd {
public:
    explicit ClosedAtScopeEnd(Window& window) : window_(window) {}
    ~ClosedAtScopeEnd() { CloseAndWaitForItsEnd(window_); }
    ClosedAtScopeEnd(const ClosedAtScopeEnd&) = delete;
    ClosedAtScopeEnd& operator=(const ClosedAtScopeEnd&) = delete;

private:
    Window& window_;
};

}  // namespace testsupport
