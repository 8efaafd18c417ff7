// Entry of the program. The start-up sequence lives in Startup.cpp, where the
// tests reach it; the main window, the scripted transfer test and the
// sessions' process-wide objects are handed to it here, the one place that
// knows them all.
#include <chrono>

#include "core/CommandLine.h"
#include "core/Globals.h"
#include "core/Startup.h"
#include "filemanager/FileAutoTest.h"
#include "mainwindow/QXC_MainWindow.h"
#include "session/Clipboard.h"
#include "session/SessionReaper.h"

int main(int argc, char* argv[]) {
    SetMainWindowMaker([](bool headless) -> std::unique_ptr<IMainWindowHost> {
        return std::make_unique<QXC_MainWindow>(nullptr, headless);
    });
    SetAutoTestRunner(
        [](const std::string& paramFile, IMainWindowHost* mainWindow,
           std::function<void()> done) -> std::unique_ptr<QObject> {
            auto test = std::make_unique<FileAutoTest>(paramFile, FileAutoTest::Timing(), mainWindow);
            QObject::connect(test.get(), &FileAutoTest::finished_signal, test.get(),
                             [done = std::move(done)] { done(); });
            test->DoAutoTest();
            return test;
        });
    StartupSteps steps;
    // The clipboard watcher lives on the GUI thread: made there before any
    // session subscribes from its own thread.
    steps.beforeMainWindow = [] { GetClipboard(); };
    // The window's close waited for the sessions it ended; a session window
    // deleted as the event loop ended may have let one go since, and its
    // end still reports to the window. A wait on the GUI thread, after the
    // loop, of 2 s at most (none when the reaper is idle, as it normally is).
    steps.endBeforeMainWindowGoes = [] {
        return SessionReaper::WaitIdleUntil(std::chrono::steady_clock::now() +
                                            std::chrono::seconds(2));
    };
    // Sessions the main window's users let go end on the reaper thread.
    steps.afterMainWindow = [] { SessionReaper::Shutdown(); };
    return StartupMain(argc, argv, steps);
}
