#pragma once
// Values that exist once per process of the program: the main window, the
// application (data) folder, the executable's folder and the edition switch.
#include <string>

class QObject;
class QXC_MainWindow;

void SetMainWindow(QXC_MainWindow* window);
// Called by the window's destructor: clears the pointer when it still names
// that window, so no worker reaches a destroyed window.
void ClearMainWindow(QXC_MainWindow* window);
QXC_MainWindow* GetMainWindow();
// The main window's cloud service client, or nullptr without a main window.
QObject* GetMainWindowService();

// Folder for writable data: settings, logs, dumps, uploads.
void SetAppDir(const std::string& dir);
std::string GetAppDir();

// Folder of the executable: read-only parts of the installation (lib/,
// script/). Defaults to the folder of /proc/self/exe; tests may set it.
void SetExeDir(const std::string& dir);
std::string GetExeDir();

// True selects the self-hosted edition's names ("host-line" setting, read on
// every call). Creates the settings object when nothing has used it yet.
bool IsHostline();
