/*
 * Forwards the dialogs' requests to the main window, looking it up again on each call so that no
 * pointer to it is kept here.
 */
#include "dialogs/MainWindowLink.h"

#include "cloud/ZNBService.h"
#include "common/Logger.h"
#include "core/Globals.h"
#include "core/IMainWindowHost.h"

ZNBService* MainWindowLink::Service(ZNBService* given) {
    // A service passed in wins, and the main window is then not consulted.
    if (given)
        return given;
    return GetMainWindowService();
}

bool MainWindowLink::ConnectToAqxs(const std::string& code) {
    IMainWindowHost* window = GetMainWindow();
    if (!window) {
        LOG_ERROR("No main window to connect with");
        return false;
    }
    window->ConnectToAqxs(code);
    return true;
}

void MainWindowLink::StopRemoteUSBMgr() {
    if (IMainWindowHost* window = GetMainWindow())
        window->StopRemoteUSBMgr();
}
