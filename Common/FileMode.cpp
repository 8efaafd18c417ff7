/*
 * Keeps folders at mode 0700 and files at 0600 by comparing the mode bits that stat reports and
 * calling chmod where needed, with failures told through the return value.
 */
#include "Common/FileMode.h"

#include <sys/stat.h>

#include <cerrno>

namespace qxcommon {

bool EnsurePrivateDir(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return false;
        // The 07777 mask also covers the set-id and sticky bits, so 01700 is reset too.
        if ((st.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) return false;
        return true;
    }
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        std::string parent = path.substr(0, slash);
        struct stat pst {};
        // For /a/b/c with only /a present, the recursion makes /a/b first; /a keeps its mode.
        if (stat(parent.c_str(), &pst) != 0 && !EnsurePrivateDir(parent)) return false;
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // mkdir honours the umask, which may only take bits away; chmod pins 0700.
    return chmod(path.c_str(), 0700) == 0;
}

bool MakeFilePrivate(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    if ((st.st_mode & 07777) == 0600) return true;
    return chmod(path.c_str(), 0600) == 0;
}

int FileModeBits(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace qxcommon
