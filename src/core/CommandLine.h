#pragma once
// What a start does with its arguments: a launch link goes to the link
// parser, the commands version, help, debug, config and auto_test do their
// work on the console, anything else lets the graphical client start. Runs
// on the GUI thread, for the program's own arguments and for those a second
// start handed over.
#include <functional>
#include <string>

// The word that selects the test site in `debug site <name>`.
inline const std::string kTestSiteName = "staging";
inline constexpr int kSiteProduction = 240;
inline constexpr int kSiteTest = 241;

// Runs the scripted file-transfer test of `auto_test <file>` and returns
// when it is over. The test drives a session and a file manager, which the
// start-up does not know: the program's entry sets the runner before
// anything runs, as it sets the main window's maker.
using AutoTestRunner = std::function<void(const std::string& paramFile)>;
void SetAutoTestRunner(AutoTestRunner runner);

// argv[0] is the program-name slot (null when handed over) and never read.
// True: the graphical client starts (or, handed over, picks up the launch
// parameters). False: a command did its work.
bool HandleCommandLine(int argc, char** argv);

// "trace" 0, "debug" 1, "info" 2, "warn" 3, "err" 4, "critical" 5, "off" 6;
// any other text 2.
int ParseLogLevelName(const std::string& name);
// kTestSiteName gives 241, anything else 240.
int ParseSiteName(const std::string& name);
