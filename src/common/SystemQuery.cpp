/*
 * Answers questions about the system by running external programs, checking folders and formatting
 * names and dates. Service and Wi-Fi queries run a program under a time limit and reduce its
 * output to a yes or a number. Both runtime-folder getters first try ChooseRuntimeDir and differ
 * in their fallback: GetRuntimeDir makes a folder for this process, GetUserRuntimeDir one with a
 * fixed name per user. The process's own folder and the list filled by RemoveAtEnd share one
 * mutex, and RemoveOwnRuntimeFolders uses them up, so it has to come last.
 */
#include "common/SystemQuery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocale>
#include <QSysInfo>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "Common/ExternalProgram.h"
#include "common/AppDir.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/Version.h"

namespace {

std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    // A non-blank character is known to exist here, so this search cannot come back empty.
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Runs systemctl <query> <unit>; an unstartable systemctl is logged and
// counts as "no", and so does one still running after the query's limit.
bool QueryService(const char* function, const char* query, const QString& unit,
                  const char* expected, bool enable) {
    const std::string unitText = unit.toStdString();
    qxcommon::ProgramOptions options;
    options.timeLimitMs = kServiceQueryLimitMs;
    const qxcommon::ProgramResult result =
        qxcommon::RunExternalProgram({"systemctl", query, unitText}, options);
    if (result.timedOut) {
        LOG_ERROR("[{}] systemctl {} {} {}", function, query, unitText,
                  qxcommon::DescribeProgramEnd(result));
        return false;
    }
    if (!result.started) {
        if (auto logger = GetLogger().Get()) {
            if (enable)
                logger->error("[{}] Cannot get {} enable status", function, unitText);
            else
                logger->error("[{}] Cannot get {} status", function, unitText);
        }
        return false;
    }
    // The answer comes from the text, not the exit status. "active\n" is trimmed to "active" and
    // matches; the whole text must be equal, so "inactive" or "enabled-runtime" does not pass.
    return Trimmed(result.output) == expected;
}

}  // namespace

std::string ExecCmd(const std::vector<std::string>& argv, int* status, int timeLimitMs) {
    qxcommon::ProgramOptions options;
    options.timeLimitMs = timeLimitMs;
    const qxcommon::ProgramResult result = qxcommon::RunExternalProgram(argv, options);
    if (!result.started) {
        LOG_ERROR("Cannot run {}: {}", argv.empty() ? std::string() : argv[0], result.error);
    } else if (result.termSignal != 0) {
        // A crash is a failure of its own (status -1), never a success.
        LOG_ERROR("{} {}", argv[0], qxcommon::DescribeProgramEnd(result));
    }
    if (status)
        *status = result.exitStatus;
    return result.output;
}

bool CheckServiceActive(const QString& unit) {
    return QueryService(__func__, "is-active", unit, "active", false);
}

bool CheckServiceEnabled(const QString& unit) {
    return QueryService(__func__, "is-enabled", unit, "enabled", true);
}

int ParseWifiSignalLevel(const std::string& output) {
    static const std::string kMarker = "Signal level=";
    const size_t at = output.find(kMarker);
    if (at == std::string::npos)
        return 0;
    const size_t start = at + kMarker.size();
    // The search starts behind the marker, so a "dBm" earlier in the output, as after a transmit
    // power, is not taken. For "Signal level=-50 dBm", start is 13 and end is 17, which hands over
    // "-50 ". Without "dBm" the rest of the output is handed over.
    const size_t end = output.find("dBm", start);
    return ReadLeadingDecimal(
               output.substr(start, end == std::string::npos ? std::string::npos : end - start))
        .value_or(0);
}

int GetWifiSignalLevel() {
    return ParseWifiSignalLevel(ExecCmd({"iwconfig"}, nullptr, kWifiQueryLimitMs));
}

bool IsPrivateUserDir(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return false;
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return false;
    // The mask includes the setuid, setgid and sticky bits, so mode 01700 is refused as well as
    // 0750. stat follows links: a link to a fitting folder passes here, unlike in
    // MakeOwnPrivateDir.
    return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 07777) == 0700;
}

std::string ChooseRuntimeDir(const char* xdgRuntimeDir, const std::string& runUserDir) {
    if (xdgRuntimeDir && *xdgRuntimeDir && IsPrivateUserDir(xdgRuntimeDir)) {
        std::string dir = xdgRuntimeDir;
        // "/run/user/1000/" becomes "/run/user/1000"; the size test keeps a lone "/" from becoming
        // empty.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        return dir;
    }
    if (IsPrivateUserDir(runUserDir))
        return runUserDir;
    return std::string();
}

namespace {

// The folder GetRuntimeDir made for this process, when it made one, and the
// work folders named for removal at the end, in the order named.
std::mutex g_ownRuntimeMutex;
// Empty until GetRuntimeDir has made the folder, and still empty when making it failed.
std::string g_ownRuntimeDir;
std::vector<std::pair<std::string, bool>> g_endFolders;

}  // namespace

std::string GetRuntimeDir() {
    const std::string chosen =
        ChooseRuntimeDir(std::getenv("XDG_RUNTIME_DIR"), "/run/user/" + std::to_string(getuid()));
    if (!chosen.empty())
        return chosen;
    // Made once: every caller of this process shares the one folder, and
    // the end of the process removes it.
    std::lock_guard<std::mutex> lock(g_ownRuntimeMutex);
    // Read and set under the mutex. It is set before the attempt, so a failure is not retried:
    // later calls that reach this point return an empty string.
    static bool made = false;
    if (!made) {
        made = true;
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        std::string name = base + "/corvantis-teamline-XXXXXX";
        // mkdtemp replaces the six X's in place, hence the writable buffer, and creates the folder
        // with mode 0700.
        if (mkdtemp(&name[0])) {
            g_ownRuntimeDir = name;
        } else {
            LOG_ERROR("Cannot create a runtime folder under {}", base);
        }
    }
    return g_ownRuntimeDir;
}

void RemoveAtEnd(const std::string& folder, bool whole) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::lock_guard<std::mutex> lock(g_ownRuntimeMutex);
    // Compared after trimming, so "/a/b/" and "/a/b" are one entry. The first naming's whole flag
    // stands.
    for (const auto& named : g_endFolders)
        if (named.first == path)
            return;
    g_endFolders.emplace_back(path, whole);
}

void RemoveOwnRuntimeFolders() {
    std::string own;
    std::vector<std::pair<std::string, bool>> folders;
    {
        // Takes the list out under the lock and deletes after releasing it, so slow disk work does
        // not hold up other threads. The swap also empties the list for a second call.
        std::lock_guard<std::mutex> lock(g_ownRuntimeMutex);
        own = g_ownRuntimeDir;
        folders.swap(g_endFolders);
    }
    // Backwards, so a folder named after its parent goes first: with "/r/a" then "/r/a/b" named,
    // "b" is gone before rmdir tries "a". A failing rmdir leaves error unset and is not logged, as
    // a folder still in use is expected to stay.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        std::error_code error;
        if (it->second)
            std::filesystem::remove_all(it->first, error);
        else
            ::rmdir(it->first.c_str());
        if (error)
            LOG_ERROR("Cannot remove the folder {}: {}", it->first, error.message());
    }
    if (own.empty())
        return;
    std::error_code error;
    std::filesystem::remove_all(own, error);
    if (error)
        LOG_ERROR("Cannot remove the runtime folder {}: {}", own, error.message());
}

bool MakeOwnPrivateDir(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return false;
    bool made = mkdir(path.c_str(), 0700) == 0;
    if (!made && errno != EEXIST)
        return false;
    // lstat: a link planted under the name (the temporary folder is shared)
    // is refused, not followed. In a sticky folder nobody else can rename or
    // remove an entry of ours, so what is checked here stays so.
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid())
        return false;
    // A umask may take bits from a folder made just now; one found is used
    // only as it stands.
    if (made && (info.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) == 0)
        return true;
    // Decides for a folder that was found and for one made with the full mode. A umask of 0277
    // would leave 0500; if the chmod above fails, info still shows that mode and the answer is
    // false.
    return (info.st_mode & 07777) == 0700;
}

std::string GetUserRuntimeDir() {
    const std::string chosen =
        ChooseRuntimeDir(std::getenv("XDG_RUNTIME_DIR"), "/run/user/" + std::to_string(getuid()));
    if (!chosen.empty())
        return chosen;
    // The user id keeps the name the same in each process of the user, where mkdtemp would give
    // each its own. This folder is not put on the removal list, since other processes may be using
    // it.
    const std::string fallback = QDir::tempPath().toStdString() + "/corvantis-teamline-" +
                                 std::to_string(getuid());
    return MakeOwnPrivateDir(fallback) ? fallback : std::string();
}

std::string GetOsName() {
    return QSysInfo::prettyProductName().toStdString();
}

std::string GetHostName() {
    return QSysInfo::machineHostName().toStdString();
}

std::string GetUiLanguage() {
    return QLocale().name().toStdString();
}

std::string GetUserAgent() {
    char text[128];
    std::snprintf(text, sizeof(text),
                  IsHostline() ? "QXC/%s corvantis2 linux ZNE" : "QXC/%s corvantis2 linux ZNB",
                  kTeamlineVersion);
    return text;
}

std::string FormatHttpDate(const std::time_t* when) {
    // Header dates are always English (RFC 7231), so the names come from a
    // fixed table, never from the process locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = when ? *when : std::time(nullptr);
    struct tm parts {};
    // Fails when the year does not fit into an int; the caller then gets an empty string.
    if (!gmtime_r(&now, &parts))
        return std::string();
    char text[100];
    // tm_year counts from 1900 and tm_mon from 0. Time 0 has weekday 4, day 1, month 0 and year
    // 70, giving "Thu, 01 Jan 1970 00:00:00 GMT".
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[parts.tm_wday % 7], parts.tm_mday, kMonths[parts.tm_mon % 12],
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}
