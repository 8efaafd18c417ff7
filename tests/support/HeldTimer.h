#pragma once
// A timer whose interval never runs out on its own: starting, stopping, the
// interval, single-shot and the time left are a plain QTimer's, but it times
// out only when the test calls RunOut. Handed to the code under test in
// place of its timer, it lets the test decide when a limit has passed,
// however slow the machine.
#include <QTimer>
#include <QTimerEvent>

namespace testsupport {

class HeldTimer : public QTimer {
public:
    using QTimer::QTimer;
    // Times out now as the running timer would at its end (a single-shot one
    // stops first); false, and nothing happens, when it is not running.
    bool RunOut() {
        if (!isActive())
            return false;
        QTimerEvent event(timerId());
        QTimer::timerEvent(&event);
        return true;
    }

protected:
    // The underlying timer's ends are dropped: only RunOut times out.
    void timerEvent(QTimerEvent*) override {}
};

}  // namespace testsupport
