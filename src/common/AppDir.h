#pragma once
// Decides, once at start, where the program keeps its writable data. Works
// before any Qt object exists.
#include <optional>
#include <string>

struct AppDirFacts {
    std::string exeDir;                      // folder of the running executable
    bool exeDirOwnedByUser = false;          // the folder belongs to the effective user
    bool exeDirWritable = false;             // and the user may write it
    std::optional<std::string> xdgDataHome;  // $XDG_DATA_HOME when set and absolute
    std::string home;                        // $HOME (or the password database's entry)
};

// The executable's folder when the user owns and may write it (per-user or
// portable installation, build trees, tests) and it is not below /usr (a
// system installation, even when root runs it), else
// $XDG_DATA_HOME/corvantis-teamline, else $HOME/.local/share/corvantis-teamline.
std::string DecideAppDir(const AppDirFacts& facts);

// Reads the facts from the running process (/proc/self/exe, stat, access,
// environment).
AppDirFacts ReadAppDirFacts();

// Folder of /proc/self/exe, or empty when it cannot be read.
std::string ExecutableDir();

// DecideAppDir(ReadAppDirFacts()), computed once and cached.
std::string DefaultAppDir();

// Folder for writable data: settings, logs, dumps, uploads.
void SetAppDir(const std::string& dir);
std::string GetAppDir();

// Folder of the executable: read-only parts of the installation (lib/,
// script/). Defaults to the folder of /proc/self/exe; SetExeDir names
// another installation.
void SetExeDir(const std::string& dir);
std::string GetExeDir();

// True selects the self-hosted edition's names ("host-line" setting, read on
// every call). Creates the settings object when nothing has used it yet.
bool IsHostline();
