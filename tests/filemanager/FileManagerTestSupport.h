#pragma once
// What the file-manager tests share: the one application object of the test
// program and a wait that serves events until a condition holds.
#include <QApplication>
#include <QElapsedTimer>

#include <functional>

#include "filemanager/FileProgress.h"
#include "Wait.h"

namespace fmtest {

// The test program's application, made on first use. Offscreen unless the
// run asks for the X server (FM_TEST_X with a DISPLAY).
inline QApplication& App() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *app;
    if (qgetenv("DISPLAY").isEmpty() || qgetenv("FM_TEST_X").isEmpty())
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "filemanager_tests";
    static char* argv[] = {name, nullptr};
    return *new QApplication(argc, argv);  // lives for the process
}

// Serves events until done holds, at most ms milliseconds; returns done().
inline bool Until(const std::function<bool()>& done, int ms = testsupport::kWaitLimitMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return done();
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        // Outside an event loop deleteLater needs this to take effect.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Progress dialogs that step every `stepMs`, count without a pause and
// wait for the user's answer as long as a test may take.
inline void QuickProgress(int stepMs = 1) {
    FileProgress::Timing timing;
    timing.stepMs = stepMs;
    timing.countPauseMs = 0;
    timing.answerWaitMs = 100000;
    FileProgress::SetTimingForTest(timing);
}

}  // namespace fmtest
