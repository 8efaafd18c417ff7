#pragma once
// How the dialogs reach the main window and its cloud service client. The
// main window is reached through its IMainWindowHost interface, so the
// dialogs need none of its headers.
#include <string>

class ZNBService;

class MainWindowLink {
public:
    // `given` when set, else the main window's service (null without one).
    static ZNBService* Service(ZNBService* given);
    // Starts the attended-support connection for a session code through the
    // main window's ConnectToAqxs (it returns at once). False when there is
    // no main window.
    static bool ConnectToAqxs(const std::string& code);
    // Stops the USB service client, and waits for it, before its unit is
    // stopped. Nothing without a main window.
    static void StopRemoteUSBMgr();
};
