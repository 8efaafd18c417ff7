#pragma once
// The one main window of the process, through which worker threads reach the
// GUI. The folders and the edition switch, which the helpers below need too,
// live in common/AppDir.h; this header brings them along for its users.
#include "common/AppDir.h"

class QObject;
class QXC_MainWindow;

void SetMainWindow(QXC_MainWindow* window);
// Called by the window's destructor: clears the pointer when it still names
// that window, so no worker reaches a destroyed window.
void ClearMainWindow(QXC_MainWindow* window);
QXC_MainWindow* GetMainWindow();
// The main window's cloud service client, or nullptr without a main window.
QObject* GetMainWindowService();

