#pragma once
// The service's log file and crash dumps, both beside its executable.
#include <string>

// Opens log/<name><suffix>.log beside the executable and sets the level.
// Does nothing for an empty path.
void StartLog(const std::string& module_path, int level);

// Arms the crash handler with the folder dump/ beside the executable. Does
// nothing for an empty path.
void InitCoreDumper(const std::string& module_path);

class CCoreDumper {
public:
    // Stores folder and prefix, creates the folder (0770) when missing and
    // installs the crash handler once per process.
    static void HandleException(const std::string& directory, const std::string& file_prefix);

    static std::string directory_;
    static std::string file_prefix_;
};
