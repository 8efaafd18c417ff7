#pragma once
// How the dialogs reach the main window and its cloud service client. The
// main window is reached only through its invokable members by name, so the
// dialogs need none of its headers and tests can stand in for it.
#include <string>

class ZNBService;

class MainWindowLink {
public:
    // `given` when set, else the main window's service (null without one).
    static ZNBService* Service(ZNBService* given);
    // Starts the attended-support connection for a session code through the
    // main window's ConnectToAqxs (a direct call; it returns at once). False
    // when there is no main window or it has no such member.
    static bool ConnectToAqxs(ZNBService* service, const std::string& code);
};
