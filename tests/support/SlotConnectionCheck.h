#pragma once
// Every test program with Qt windows carries a message handler that fails
// the running test when Qt prints "No matching signal": a slot named after a
// widget ("on_<object>_<signal>") that matches nothing is a button that does
// nothing. The handler is installed before main (SlotConnectionCheck.cpp is
// compiled into each such program) and passes every message on to the
// handler that was there before.
#include <QString>

namespace testsupport {

// Whether the text is Qt's warning about a slot it could not connect by name.
bool IsUnmatchedSlotWarning(const QString& message);

}  // namespace testsupport
