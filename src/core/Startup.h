#pragma once
// The program's start-up: one primary instance per user and executable, a
// second start hands its arguments over and ends; the command line may end
// the run; otherwise the main window runs until the event loop ends.
#include <QByteArray>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>
#include <string>

class IMainWindowHost;
namespace qxcommon {
struct CrashDump;
}

// The steps of the folders above the start-up, which the program's entry
// hands it; each may be empty.
struct StartupSteps {
    // On the GUI thread before the main window is made; only in a run that
    // shows the main window.
    std::function<void()> beforeMainWindow;
    // Once the main window and the application are gone, before the log is
    // closed; in every run.
    std::function<void()> afterMainWindow;
    // After the main window's close, before the window goes: work that may
    // still call the window and must end first (sessions whose last holder
    // let go as the event loop ended). False when it did not end in its
    // time: the window is then never destroyed, and the process ends
    // without waiting for that work.
    std::function<bool()> endBeforeMainWindowGoes;
};

// main() itself: returns the exit status. The main window comes from the
// maker the program's entry set (SetMainWindowMaker).
int StartupMain(int argc, char** argv, const StartupSteps& steps = {});

// Reads one value of the settings file before any Qt application object
// exists; false when the key is absent.
QVariant ReadSettingBeforeApp(const QString& key);

enum class QtScaleOutcome { kUnparsable, kTooOld, kNotWanted, kEnabled };
// Sets QT_AUTO_SCREEN_SCALE_FACTOR=1 when the Qt version is 5.6.0 or later
// and the "EnableQtAutoScale" value that readSetting gives is true. A version
// text of fewer than three parts prints "Cannot parse Qt version\n".
QtScaleOutcome ApplyQtAutoScale(const char* qtVersion,
                                const std::function<QVariant(const QString&)>& readSetting);

// Without QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY, selects the offscreen
// platform so console commands and hand-overs still work; true then.
bool SelectOffscreenWithoutDisplay();

// Makes the dump folder (0700) and installs the crash handler for it, with
// the edition's file prefix; the names are prepared here, not in the handler.
bool InstallProgramCrashHandler(const std::string& dumpDir, bool hostline);
// The handler's callback: renames the dump to <folder>/<prefix>_<local
// YYYYMMDDhhmmss>.dmp and says so on standard output. Async-signal-safe.
bool OnCrashDumpWritten(const qxcommon::CrashDump& dump, void* context);

// "LogLevel" as a 32-bit decimal integer; empty for any other text.
std::optional<int> ParseLogLevelSetting(const QString& text);
// Makes the log folder and applies "LogLevel"; a value that is not a number
// keeps the default level and logs one warning.
void SetupLogger();

// Runs a command line handed over by a second start (GUI thread).
void OnSecondInstanceMessage(const QByteArray& message);
// Start-up's own pointer to the main window; only OnSecondInstanceMessage
// reads it.
void SetStartupMainWindow(IMainWindowHost* window);
