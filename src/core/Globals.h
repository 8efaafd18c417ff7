#pragma once
// The one main window of the process, through which worker threads reach the
// GUI. The folders and the edition switch, which the helpers below need too,
// live in common/AppDir.h; this header brings them along for its users.
#include <functional>
#include <memory>

#include "common/AppDir.h"

class IMainWindowHost;

void SetMainWindow(IMainWindowHost* window);
// Called by the window's destructor: clears the pointer when it still names
// that window, so no worker reaches a destroyed window.
void ClearMainWindow(IMainWindowHost* window);
IMainWindowHost* GetMainWindow();

// Makes the program's main window (headless for the scripted transfer
// test). The program's entry sets the maker before anything runs; without
// one no window is made.
using MainWindowMaker = std::function<std::unique_ptr<IMainWindowHost>(bool headless)>;
void SetMainWindowMaker(MainWindowMaker maker);
std::unique_ptr<IMainWindowHost> MakeMainWindow(bool headless);
