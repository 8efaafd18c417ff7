#pragma once
// What a start does with its arguments: a launch link goes to the link
// parser, the commands version, help, debug, config and auto_test do their
// work on the console, anything else lets the graphical client start. Runs
// on the GUI thread, for the program's own arguments and for those a second
// start handed over.
#include <QObject>
#include <functional>
#include <memory>
#include <string>

class IMainWindowHost;

// The word that selects the test site in `debug site <name>`.
inline const std::string kTestSiteName = "staging";
inline constexpr int kSiteProduction = 240;
inline constexpr int kSiteTest = 241;

// Starts the scripted file-transfer test of `auto_test <file>` and returns
// at once with the object that owns the run (null: nothing started). The run
// goes on in the GUI thread's event loop and on a worker of its own, and
// calls `done` from that loop once it is over; destroying the object ends a
// run that still goes on. The test drives a session and a file manager,
// which the start-up does not know: the program's entry sets the runner
// before anything runs, as it sets the main window's maker.
// `mainWindow` is the process's main window when one is up (a second start
// handed the run over), else null.
using AutoTestRunner = std::function<std::unique_ptr<QObject>(
    const std::string& paramFile, IMainWindowHost* mainWindow, std::function<void()> done)>;
void SetAutoTestRunner(AutoTestRunner runner);

// Console work that goes on after HandleCommandLine has returned (the
// auto_test runs it started). GUI thread only.
// True while a run has not ended.
bool ConsoleWorkRunning();
// `whenIdle` is called from the event loop each time the last run that was
// going on ends (start-up ends its event loop with it).
void SetConsoleWorkIdleCall(std::function<void()> whenIdle);
// Ends and destroys every run, also those still going on (at the end of the
// event loop).
void EndConsoleWork();

// argv[0] is the program-name slot (null when handed over) and never read.
// True: the graphical client starts (or, handed over, picks up the launch
// parameters). False: a command did its work.
bool HandleCommandLine(int argc, char** argv);

// "trace" 0, "debug" 1, "info" 2, "warn" 3, "err" 4, "critical" 5, "off" 6;
// any other text 2.
int ParseLogLevelName(const std::string& name);
// kTestSiteName gives 241, anything else 240.
int ParseSiteName(const std::string& name);
