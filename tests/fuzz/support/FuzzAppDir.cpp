// The program's folders for fuzz targets whose parser reads a setting (the
// settings cipher key, the edition): a folder that does not exist, so the
// settings read as empty and nothing is ever written.
#include <string>

std::string GetAppDir() {
    return "/nonexistent/teamline-fuzz";
}

std::string DefaultAppDir() {
    return GetAppDir();
}

bool IsHostline() {
    return false;
}
