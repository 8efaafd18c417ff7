#pragma once
// A timer whose interval never runs out on its own: starting, stopping, the
// interval, single-shot and the time left are a plain QTimer's, but it times
// out only when the test calls RunOut. Handed to the code under test in
// place of its timer, it lets the test decide when a limit has passed,
// however slow the machine, and tell a restart from a run left alone.
#include <QAbstractEventDispatcher>
#include <QTimer>
#include <QTimerEvent>
#include <functional>
#include <memory>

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

    // Marks the run under way; Restarted then tells whether the timer was
    // started again since (stopped and started, or started while running),
    // which leaves no other trace that does not depend on the clock. The
    // mark is the timer type, which a start hands to the event dispatcher
    // as it stands and which a held timer's ends never depend on.
    void Mark() {
        setTimerType(RegisteredType() == Qt::PreciseTimer ? Qt::VeryCoarseTimer
                                                          : Qt::PreciseTimer);
    }
    bool Restarted() { return isActive() && RegisteredType() == timerType(); }

protected:
    // The underlying timer's ends are dropped: only RunOut times out.
    void timerEvent(QTimerEvent*) override {}

private:
    // The type the running timer was started with.
    Qt::TimerType RegisteredType() {
        if (auto* dispatcher = QAbstractEventDispatcher::instance(thread()))
            for (const auto& info : dispatcher->registeredTimers(this))
                if (info.timerId == timerId())
                    return info.timerType;
        return timerType();
    }
};

// A maker for a seam that makes its timer (a function returning the timer):
// each timer it makes is held, and `made` points at the last one.
inline std::function<std::unique_ptr<QTimer>()> HeldTimerMaker(HeldTimer*& made) {
    return [&made] {
        auto timer = std::make_unique<HeldTimer>();
        made = timer.get();
        return std::unique_ptr<QTimer>(std::move(timer));
    };
}

}  // namespace testsupport
