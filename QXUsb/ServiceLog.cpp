/*
 * Sets up crash dumps and the rotating log in folders beside the executable. InitCoreDumper and
 * StartLog derive folder and file names from the module path and g_ServiceType, so the type must
 * be chosen before either is called. HandleException prepares the dump folder and installs the
 * crash handler once, and DumpCallback later renames a finished dump using the UTC offset saved at
 * that point.
 */
#include "ServiceLog.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "Common/CrashHandler.h"
#include "Common/Logger.h"
#include "ServiceType.h"

USB_SERVICE_TYPE g_ServiceType = USB_SERVICE_TYPE_VHCI;

const char* ServiceTypeFileSuffix(USB_SERVICE_TYPE type) {
    return type == USB_SERVICE_TYPE_VHCI ? "Vhci" : "Stub";
}

std::string CCoreDumper::directory_;
std::string CCoreDumper::file_prefix_;

namespace {

// Seconds east of UTC, taken at install: the crash callback cannot ask the
// time zone database.
long g_utc_offset = 0;

std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs inside the crash handler: async-signal-safe calls only. Gives the dump
// its final name <folder>/<prefix>_YYYYMMDD_HH_MM_SS_<pid>.dmp (local time).
bool DumpCallback(const qxcommon::CrashDump& dump, void*) {
    // Returning false here or below leaves the dump under the name it already has.
    if (!dump.succeeded)
        return false;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // A stack buffer, because allocating memory is not allowed in a crash handler.
    char name[4096 + 512];
    if (!qxcommon::BuildDumpName(name, sizeof(name), dump.directory, dump.prefix,
                                 now.tv_sec + g_utc_offset,
                                 qxcommon::DumpNameStyle::kSeparatedWithPid,
                                 static_cast<unsigned long long>(getpid())))
        return false;
    rename(dump.path, name);
    return dump.succeeded;
}

}  // namespace

void CCoreDumper::HandleException(const std::string& directory, const std::string& file_prefix) {
    directory_ = directory;
    file_prefix_ = file_prefix;
    struct stat info;
    if (stat(directory.c_str(), &info) != 0) {
        // The folder keeps group access (0770) whatever the umask.
        if (mkdir(directory.c_str(), 0770) == 0)
            chmod(directory.c_str(), 0770);
    }
    // A later call still updates the folder and prefix fields but leaves the installed handler
    // alone.
    if (qxcommon::IsCrashHandlerInstalled())
        return;
    const time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local))
        g_utc_offset = local.tm_gmtoff;
    qxcommon::InstallCrashHandler(directory_, file_prefix_, DumpCallback, nullptr);
}

void InitCoreDumper(const std::string& module_path) {
    if (module_path.empty())
        return;
    // "/opt/qx/QXUsb" in vhci mode gives folder "/opt/qx/dump" and prefix "QXUsbVhci".
    CCoreDumper::HandleException(ParentOf(module_path) + "/dump",
                                 NameOf(module_path) + ServiceTypeFileSuffix(g_ServiceType));
}

void StartLog(const std::string& module_path, int level) {
    if (module_path.empty())
        return;
    const std::string folder = ParentOf(module_path) + "/log";
    struct stat info;
    // An existing folder keeps its mode. In 02774 the leading 2 is the setgid bit, so files
    // created inside take the folder's group.
    if (stat(folder.c_str(), &info) != 0) {
        // The umask must not narrow the folder's mode: set it again.
        mkdir(folder.c_str(), 02774);
        chmod(folder.c_str(), 02774);
    }
    const std::string file =
        folder + "/" + NameOf(module_path) + ServiceTypeFileSuffix(g_ServiceType) + ".log";
    // The service type in the file name keeps a vhci and a stub instance of one executable from
    // sharing a log.
    Logger::SetSink(Logger::OBJ, Logger::ROTATING, file);
    Logger::SetLevel(Logger::OBJ, static_cast<unsigned>(level));
}
