#pragma once
// What the program asks the operating system: other programs' output,
// service-unit states, the Wi-Fi level, the runtime folder, names and the
// texts of the cloud service's request headers. No state; callable from any
// thread. External programs run from an argument vector, never a shell.
#include <QString>
#include <ctime>
#include <string>
#include <vector>

// Runs argv[0] (looked up on PATH) with the rest as its arguments and returns
// its standard output whole, line ends included; standard error is left
// alone. *status receives the exit code (-1 when a signal ended the program,
// 127 when it could not be started, with one error line in the log). With a
// time limit (ms, > 0) a program still running then is killed and logged
// ("timed out"), its status -1. Blocks the calling thread while the program
// runs: never called on the GUI thread.
std::string ExecCmd(const std::vector<std::string>& argv, int* status = nullptr,
                    int timeLimitMs = 0);

// How long a `systemctl` query may take before it counts as "no".
constexpr int kServiceQueryLimitMs = 10000;
// `systemctl is-active <unit>` answers exactly "active".
bool CheckServiceActive(const QString& unit);
// `systemctl is-enabled <unit>` answers exactly "enabled".
bool CheckServiceEnabled(const QString& unit);

// How long `iwconfig` may take before the level counts as 0.
constexpr int kWifiQueryLimitMs = 5000;
// The number after the first "Signal level=" of `iwconfig`, 0 when there is
// none.
int GetWifiSignalLevel();
// The same on a given text of iwconfig's output.
int ParseWifiSignalLevel(const std::string& iwconfigOutput);

// The per-user runtime folder, without a trailing "/": $XDG_RUNTIME_DIR, else
// /run/user/<uid>, each only when it exists, belongs to the user and has mode
// 0700; otherwise one private folder made once per process in the temporary
// folder ($TMPDIR, else /tmp).
std::string GetRuntimeDir();
// A work folder this process made in the runtime folder, for the end of the
// process to remove: with all it holds when `whole` (this process's alone),
// otherwise only when it is empty then (other processes of the user may use
// it too). Any thread; naming a folder again changes nothing.
void RemoveAtEnd(const std::string& folder, bool whole);
// The end of the process: removes the folders named to RemoveAtEnd, the last
// named first, then the folder GetRuntimeDir made for this process, with all
// it holds.
void RemoveOwnRuntimeFolders();
// The choice above with the /run/user candidate given; empty when neither
// candidate is usable.
std::string ChooseRuntimeDir(const char* xdgRuntimeDir, const std::string& runUserDir);
// True for an existing folder owned by the real user with mode 0700.
bool IsPrivateUserDir(const std::string& path);
// A private folder of the user that every process of the user finds under
// the same name, for what processes of one user share (the single-instance
// socket and lock): the folder ChooseRuntimeDir picks, else
// <temporary folder>/corvantis-teamline-<uid>, made here when missing. Empty
// when none is usable: the fallback name is taken by someone else, is a
// link, or is not 0700.
std::string GetUserRuntimeDir();
// The fallback step of GetUserRuntimeDir: makes the folder (0700) when it is
// missing; true only for a real folder, not a link, that the real user owns
// with mode 0700. An existing folder is never changed.
bool MakeOwnPrivateDir(const std::string& path);

std::string GetOsName();
std::string GetHostName();
// The system locale's name as language_TERRITORY (en_US).
std::string GetUiLanguage();

// "QXC/<version> corvantis2 linux ZNB", "... ZNE" in the self-hosted edition.
std::string GetUserAgent();

// The time (now when null) as an HTTP date in GMT with English names,
// whatever the process locale and time zone: "Sat, 12 Dec 2026 11:05:16 GMT".
std::string FormatHttpDate(const std::time_t* when = nullptr);
