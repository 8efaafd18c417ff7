/*
 * Gathers logs, settings and a system report into one folder and sends its files to a service. Run
 * takes the lock, asks the service for a session code and an address, has PackDebugLogs fill the
 * folder and FilterAndUpload send and delete it, then reports the result. Those two steps share
 * the folder but take no lock themselves, so they rely on Run holding it. CopyEntry does the
 * copying and passes the settings file to CopyMaskedSettings instead of copying its bytes.
 */
#include "dialogs/DebugLogUpload.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <QSettings>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "Common/ExternalProgram.h"
#include "cloud/ZNBService.h"
#include "common/AppDir.h"
#include "common/Logger.h"
#include "common/SecretMask.h"

namespace fs = std::filesystem;

namespace {

std::mutex& UploadMutex() {
    static std::mutex mutex;
    return mutex;
}

const char kSettingsFileName[] = "qxc_user_settings.ini";

// Keys whose values never leave this machine in clear, in any account or
// computer group.
bool IsSecretKey(const QString& key) {
    static const QStringList secret = {"PC",     "SecurityCode",        "oSDomain",
                                       "osAcct", "osPwd",               "ManualProxyPassword",
                                       "SettingsCipherKey", "ManualProxyUser"};
    // One matching part is enough, and it must match whole and in case: "a/osPwd" and "osPwd/a"
    // are masked, "a/osPwd2" is not.
    for (const QString& part : key.split('/'))
        if (secret.contains(part))
            return true;
    return false;
}

// Best effort: a time that cannot be read or set is ignored. Call it after the content is written,
// since writing renews the time.
void KeepTimes(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    const auto when = fs::last_write_time(from, ec);
    if (!ec)
        fs::last_write_time(to, when, ec);
}

// Copies a regular file's bytes inside the kernel (no buffer in this
// process), created private; read and write where the kernel cannot.
bool CopyFileBytes(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    bool kernelCopy = true;
    for (;;) {
        ssize_t n = -1;
        if (kernelCopy) {
            // Null offsets make the call use and advance both file positions, so when the kernel
            // refuses partway, the read and write branch goes on from the same byte. Each call
            // moves at most 1 GiB, and 0 means the end of the file.
            n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                          errno == EOPNOTSUPP)) {
                kernelCopy = false;
                continue;
            }
        } else {
            char buffer[1 << 16];
            n = ::read(in, buffer, sizeof buffer);
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
                if (w < 0 && errno != EINTR) {
                    // Passes the write failure to the check below; `errno` is not EINTR here, so
                    // the copy ends as failed instead of trying again.
                    n = -1;
                    break;
                }
                // A short write advances by what was taken and an interrupted one by nothing, so
                // the loop writes the rest.
                done += w > 0 ? w : 0;
            }
        }
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
    }
    // Closing the target can be the first place a write error shows, so its result counts.
    ok &= ::close(out) == 0;
    ::close(in);
    return ok;
}

// Copies one entry (links as links, folders whole); the upload folder is
// private, so folders become 0700 and files 0600. False on any failure.
bool CopyEntry(const fs::path& from, const fs::path& to, bool settingsFile) {
    std::error_code ec;
    // Asks about the entry itself, not a link's target, so a link to a folder is not walked into.
    const fs::file_status status = fs::symlink_status(from, ec);
    if (ec)
        return false;
    // An entry of the same name goes first. Otherwise a folder would be merged with the old one,
    // and a file would be written through an old link.
    if (fs::exists(fs::symlink_status(to, ec)))
        fs::remove_all(to, ec);
    if (fs::is_symlink(status)) {
        fs::copy_symlink(from, to, ec);
        return !ec;
    }
    if (fs::is_directory(status)) {
        // False without an error only means that the folder exists already.
        if (!fs::create_directory(to, ec) && ec)
            return false;
        bool ok = true;
        for (const auto& entry : fs::directory_iterator(from, ec))
            ok &= CopyEntry(entry.path(), to / entry.path().filename(), false);
        if (ec)
            return false;
        fs::permissions(to, fs::perms::owner_all, ec);
        KeepTimes(from, to);
        return ok;
    }
    if (!fs::is_regular_file(status))
        return true;  // sockets, fifos: nothing to upload
    bool ok;
    if (settingsFile) {
        ok = DebugLogUpload::CopyMaskedSettings(from.string(), to.string());
    } else {
        ok = CopyFileBytes(from, to);
    }
    if (!ok)
        return false;
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
    KeepTimes(from, to);
    return true;
}

}  // namespace

std::string DebugLogUpload::UploadFolder() {
    return GetAppDir() + "/uploads";
}

bool DebugLogUpload::CopyMaskedSettings(const std::string& from, const std::string& to) {
    QSettings in(QString::fromStdString(from), QSettings::IniFormat);
    if (in.status() != QSettings::NoError)
        return false;
    {
        // The inner scope ends the writer before the caller sets mode and time on the finished
        // file.
        QSettings out(QString::fromStdString(to), QSettings::IniFormat);
        for (const QString& key : in.allKeys()) {
            const QVariant value = in.value(key);
            if (IsSecretKey(key))
                out.setValue(key, QString::fromStdString(MaskSecret(value.toString().toStdString())));
            else
                out.setValue(key, value);
        }
        // The values must be flushed before `status` can tell of a failed write.
        out.sync();
        if (out.status() != QSettings::NoError)
            return false;
    }
    return true;
}

// Clears the folder first, so that leftovers of an earlier run are not sent. One failed entry
// turns the result false, but the rest is still gathered, and Run sends a partial set too.
bool DebugLogUpload::PackDebugLogs(int reportTimeLimitMs) {
    const std::string app = GetAppDir();
    const fs::path upload = UploadFolder();
    std::error_code ec;
    fs::remove_all(upload, ec);
    if (!fs::create_directory(upload, ec) && ec) {
        LOG_ERROR("Cannot create {}: {}", upload.string(), ec.message());
        return false;
    }
    fs::permissions(upload, fs::perms::owner_all, ec);
    bool ok = true;
    // Later folders win, as the copy into one folder always did.
    for (const char* name : {"log", "config", "dump"}) {
        const fs::path source = fs::path(app) / name;
        if (!fs::is_directory(source, ec))
            continue;  // a missing folder is simply left out
        for (const auto& entry : fs::directory_iterator(source, ec)) {
            const std::string file = entry.path().filename().string();
            if (!file.empty() && file[0] == '.')
                continue;
            // Masking is chosen by folder and file name, so renaming the settings file means
            // changing the constant too.
            const bool settings = std::string(name) == "config" && file == kSettingsFileName;
            if (!CopyEntry(entry.path(), upload / file, settings)) {
                LOG_ERROR("Cannot copy {} into the upload folder", entry.path().string());
                ok = false;
            }
        }
        if (ec) {
            LOG_ERROR("Cannot read {}: {}", source.string(), ec.message());
            ok = false;
        }
    }
    const std::string script = GetExeDir() + "/script/gather-system-info.sh";
    if (fs::exists(script, ec)) {
        // Runs after the copying and inside the upload folder, so files the script writes to its
        // working directory are sent with the rest. A timeout or failed start is logged but does
        // not change the result.
        qxcommon::ProgramOptions options;
        options.workingDirectory = upload.string();
        options.timeLimitMs = reportTimeLimitMs;
        options.ownProcessGroup = true;
        options.outputLimit = 0;
        const qxcommon::ProgramResult result = qxcommon::RunExternalProgram({script}, options);
        if (result.timedOut)
            LOG_ERROR("The system report script ran too long and was stopped");
        else if (!result.started)
            LOG_ERROR("Cannot run the system report script: {}", result.error);
    }
    return ok;
}

int DebugLogUpload::FilterAndUpload(ZNBService* service, const std::string& sessionCode,
                                    const std::string& uploadUrl, int& listed) {
    const fs::path upload = UploadFolder();
    std::vector<std::pair<std::string, std::string>> entries;  // path, name
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(upload, ec))
        entries.emplace_back(entry.path().string(), entry.path().filename().string());
    // Counts each entry, also those skipped below. Run compares this with the number sent, so five
    // entries of which one is empty give 4 against 5 and end as kResultNotAll.
    listed = static_cast<int>(entries.size());
    int count = 0;
    for (const auto& [path, name] : entries) {
        struct stat info;
        // `lstat` describes a link itself, so the regular-file test below drops links.
        if (lstat(path.c_str(), &info) != 0) {
            LOG_ERROR("Failed to get file info: {}, {}", path, std::strerror(errno));
            continue;
        }
        // The guard is for names the files brought along; the application
        // folder the user chose may hold these characters, and no shell
        // ever sees the path.
        if (name.find_first_of(";&|") != std::string::npos) {
            LOG_DEBUG("Skip file with path containing invalid character(s): {}", path);
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            LOG_DEBUG("Skip non-regular or symlink file {}", path);
            continue;
        }
        if (info.st_size == 0) {
            LOG_DEBUG("Skip empty file {}", path);
            continue;
        }
        LOG_INFO("Uploading {}, {} bytes", path, static_cast<long long>(info.st_size));
        // Without a service the entries are still checked and logged, and the count stays 0.
        if (!service)
            continue;
        if (service->UploadLog(sessionCode, uploadUrl, path))
            ++count;
        else
            LOG_ERROR("Failed to upload {}!", path);
    }
    LOG_INFO("Successfully uploaded {} files", count);
    fs::remove_all(upload, ec);
    return count;
}

DebugLogUpload::Outcome DebugLogUpload::Run(ZNBService* service, unsigned reason,
                                             int reportTimeLimitMs) {
    Outcome outcome;
    // The upload folder is shared: one run at a time, from packing to its
    // removal.
    std::lock_guard<std::mutex> lock(UploadMutex());
    LOG_INFO("*** Upload Debug Logs ***");
    if (!service) {
        outcome.error = "No service";
        return outcome;
    }
    try {
        std::string uploadUrl;
        service->UploadLogRequest(reason, std::string(), outcome.sessionCode, uploadUrl);
        // Thrown as a string to reach the handler below, which skips packing and the report.
        if (uploadUrl.empty())
            throw std::string("The service gave no upload address");
        outcome.requested = true;
        outcome.packed = PackDebugLogs(reportTimeLimitMs);
        outcome.uploaded = FilterAndUpload(service, outcome.sessionCode, uploadUrl, outcome.listed);
        // Nothing sent, or a folder that could not be gathered whole, is no
        // success, whatever the count says.
        outcome.result = outcome.packed && outcome.listed > 0 && outcome.uploaded == outcome.listed
                             ? kResultAll
                             : kResultNotAll;
        service->ReportUploadLogResult(outcome.sessionCode, outcome.result);
    } catch (const std::string& text) {
        LOG_ERROR("UploadLogs error, ({})", text);
        outcome.error = text;
        // Taken back even when the failure came after the address was granted, so true means that
        // the run got through to the report.
        outcome.requested = false;
    }
    std::error_code ec;
    // Covers a run that failed before FilterAndUpload removed the folder; one already gone is no
    // error.
    fs::remove_all(UploadFolder(), ec);
    return outcome;
}
