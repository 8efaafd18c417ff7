/*
 * Works out the writable data folder and the executable's folder. ReadAppDirFacts gathers what the
 * system says and DecideAppDir chooses from those facts alone, so the choice can be exercised
 * without touching the system. The folders set or found at run time are shared under one mutex.
 */
#include "common/AppDir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "common/SettingKeys.h"
#include "common/UserSettings.h"

namespace {
const char kDataFolderName[] = "corvantis-teamline";
std::mutex g_dirMutex;
std::string g_appDir;
std::string g_exeDir;
bool g_exeDirSet = false;
}  // namespace

namespace {

// Below /usr the executable is a system installation (the package's): even
// root, who owns and may write that folder, keeps its data in its own data
// folder, so that nothing is written there that the package's removal
// would leave behind.
bool IsSystemFolder(const std::string& dir) {
    // The slash keeps lookalikes out: "/usr/bin" matches, "/usrlocal" does not.
    return dir == "/usr" || dir.rfind("/usr/", 0) == 0;
}

}  // namespace

std::string DecideAppDir(const AppDirFacts& facts) {
    if (!facts.exeDir.empty() && facts.exeDirOwnedByUser && facts.exeDirWritable &&
        !IsSystemFolder(facts.exeDir))
        return facts.exeDir;
    // A relative value is ignored; "/data" gives "/data/corvantis-teamline".
    if (facts.xdgDataHome && !facts.xdgDataHome->empty() && (*facts.xdgDataHome)[0] == '/')
        return *facts.xdgDataHome + "/" + kDataFolderName;
    return facts.home + "/.local/share/" + kDataFolderName;
}

std::string ExecutableDir() {
    char buf[PATH_MAX + 1];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    // An executable directly in the root folder gives "/" instead of an empty string.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

AppDirFacts ReadAppDirFacts() {
    AppDirFacts facts;
    facts.exeDir = ExecutableDir();
    struct stat st {};
    // If stat fails both flags stay false, which rules the executable's folder out.
    if (!facts.exeDir.empty() && stat(facts.exeDir.c_str(), &st) == 0) {
        facts.exeDirOwnedByUser = st.st_uid == geteuid();
        facts.exeDirWritable = access(facts.exeDir.c_str(), W_OK | X_OK) == 0;
    }
    if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        facts.xdgDataHome = std::string(xdg);
    if (const char* home = getenv("HOME"); home && home[0]) {
        // The password database is asked only when HOME is unset or empty.
        facts.home = home;
    } else if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) {
        facts.home = pw->pw_dir;
    }
    return facts;
}

std::string DefaultAppDir() {
    static std::once_flag once;
    static std::string* dir = nullptr;
    // Never freed, so the reference stays valid during static destruction.
    std::call_once(once, [] { dir = new std::string(DecideAppDir(ReadAppDirFacts())); });
    return *dir;
}

void SetAppDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    g_appDir = dir;
}

std::string GetAppDir() {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    return g_appDir;
}

void SetExeDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    g_exeDir = dir;
    g_exeDirSet = true;
}

std::string GetExeDir() {
    std::lock_guard<std::mutex> lock(g_dirMutex);
    // A separate flag, so that an empty folder, set or found, is not looked up again.
    if (!g_exeDirSet) {
        g_exeDir = ExecutableDir();
        g_exeDirSet = true;
    }
    return g_exeDir;
}

bool IsHostline() {
    auto settings = GetUserSettings().lock();
    return settings && settingkeys::ReadSetting(*settings, settingkeys::kHostLine);
}
