#pragma once
// Launch links: a first argument carrying one of the program's link schemes
// and key=value parameters, stored in the client state store for the main
// window. Runs on the GUI thread.
#include <cstdint>
#include <optional>
#include <string>

#include "common/LaunchLinkParse.h"

// True when argv[1], as given, contains one of the schemes.
bool IsUriLaunch(int argc, char** argv);

// Parses the link; true when the graphical client should act on it.
bool LaunchUri(const std::string& link);

// True when the link was stored and is not a configuration link; false for a
// malformed link or a configuration link ("resetuuid").
bool ParseURI(const std::string& link);

// True when the stored parameters hold "resetuuid"; a value of 1 first makes
// and stores a new device id and tells a signed-in main window.
bool CheckUriConfig();
