// The program's folder for fuzz targets whose parser file also holds code that
// loads an OpenSSL provider from beside the program: a fixed, empty answer, so
// the target needs none of the program's globals (main window, settings).
#include <string>

std::string GetExeDir() {
    return std::string();
}
