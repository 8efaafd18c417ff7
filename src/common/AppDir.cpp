#include "common/AppDir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace {
const char kDataFolderName[] = "corvantis-teamline";
}

std::string DecideAppDir(const AppDirFacts& facts) {
    if (!facts.exeDir.empty() && facts.exeDirOwnedByUser && facts.exeDirWritable)
        return facts.exeDir;
    if (facts.xdgDataHome && !facts.xdgDataHome->empty() && (*facts.xdgDataHome)[0] == '/')
        return *facts.xdgDataHome + "/" + kDataFolderName;
    return facts.home + "/.local/share/" + kDataFolderName;
}

std::string ExecutableDir() {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

AppDirFacts ReadAppDirFacts() {
    AppDirFacts facts;
    facts.exeDir = ExecutableDir();
    struct stat st {};
    if (!facts.exeDir.empty() && stat(facts.exeDir.c_str(), &st) == 0) {
        facts.exeDirOwnedByUser = st.st_uid == geteuid();
        facts.exeDirWritable = access(facts.exeDir.c_str(), W_OK | X_OK) == 0;
    }
    if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        facts.xdgDataHome = std::string(xdg);
    if (const char* home = getenv("HOME"); home && home[0]) {
        facts.home = home;
    } else if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) {
        facts.home = pw->pw_dir;
    }
    return facts;
}

std::string DefaultAppDir() {
    static std::once_flag once;
    static std::string* dir = nullptr;
    std::call_once(once, [] { dir = new std::string(DecideAppDir(ReadAppDirFacts())); });
    return *dir;
}
