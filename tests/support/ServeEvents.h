#pragma once
// Serves the calling thread's events once, sleeping in the event loop until
// one arrives or about two milliseconds pass. Waiting loops call it between
// looks at their condition. processEvents() with no flag to wait returns at
// once when nothing is queued, so a loop of it spins a core: on a small
// machine it takes the time from the very workers and peers the test waits
// for, which made the waits slow and their verdicts depend on the load.
#include <QCoreApplication>
#include <QTimer>

namespace testsupport {

inline void ServeEventsBriefly() {
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(2);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace testsupport
