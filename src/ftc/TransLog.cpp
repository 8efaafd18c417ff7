/*
 * Keeps transfer records in memory, grouped by link and item id, and mirrors them to text files.
 * Recording a new entry or forgetting one rewrites the log of every link still held, while
 * recording a known entry only refreshes its progress file. One mutex covers the map and the file
 * writes made under it.
 */
#include "ftc/TransLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "ftc/FileHelpers.h"
#include "ftc/ItemTransfer.h"

namespace {

// Log files are rewritten whole: replace whatever is at the name (a link
// included, which unlink does not follow) with a new private file.
FILE* CreatePrivate(const std::string& path) {
    // O_EXCL below refuses an existing name, so without this delete a second write of the same log
    // would fail.
    DeleteFile(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    // On success the FILE owns fd and fclose closes it; only a failed fdopen leaves fd to be
    // closed here.
    FILE* file = ::fdopen(fd, "w");
    if (!file)
        ::close(fd);
    return file;
}

}  // namespace

TransLog::TransLog(std::string baseFolder) : baseFolder_(std::move(baseFolder)) {}

std::string TransLog::LogFilePath(uint16_t link) const {
    char name[32];
    // %02X is a minimum width: link 10 gives TransLog0A.dat, link 0x1234 gives TransLog1234.dat.
    std::snprintf(name, sizeof name, "TransLog%02X.dat", link);
    return baseFolder_ + "/" + name;
}

std::string TransLog::ProgressFilePath(const TransLogEntry& entry) {
    char name[32];
    std::snprintf(name, sizeof name, "%08X%s", entry.id, ".tr");
    return entry.folder + name;
}

int TransLog::RecordItem(const ItemTransfer* item) {
    if (!item)
        return -1;
    return RecordEntry(item->GetLink(), item->LogEntry());
}

int TransLog::ForgetItem(const ItemTransfer* item) {
    if (!item)
        return -1;
    return ForgetEntry(item->GetLink(), item->GetId());
}

int TransLog::RecordEntry(uint16_t link, const TransLogEntry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& entries = links_[link];
    auto found = entries.find(entry.id);
    if (found != entries.end()) {
        // Only these two fields change for a known id. The link log holds neither, so it is not
        // rewritten.
        found->second.index = entry.index;
        found->second.missing = entry.missing;
        return WriteProgressFile(found->second);
    }
    if (!entries.emplace(entry.id, entry).second)
        return -6;
    WriteLogFilesLocked();
    return WriteProgressFile(entry);
}

int TransLog::ForgetEntry(uint16_t link, uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto l = links_.find(link);
    if (l == links_.end())
        return -2;
    auto e = l->second.find(id);
    if (e == l->second.end())
        return -2;
    // Built before the erase, which destroys the entry the path comes from.
    const std::string progress = ProgressFilePath(e->second);
    l->second.erase(e);
    if (l->second.empty()) {
        links_.erase(l);
        // The rewrite below visits only links still in the map, so an emptied link's log has to be
        // deleted here.
        DeleteFile(LogFilePath(link));
    }
    DeleteFile(progress);
    WriteLogFilesLocked();
    return 0;
}

void TransLog::WriteLogFiles() {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteLogFilesLocked();
}

// The caller holds mutex_, which is not recursive: calling WriteLogFiles from under the lock would
// deadlock. A link whose file cannot be created is skipped and the others are still written.
void TransLog::WriteLogFilesLocked() {
    for (const auto& [link, entries] : links_) {
        FILE* file = CreatePrivate(LogFilePath(link));
        if (!file)
            continue;
        std::fputs("\xEF\xBB\xBF", file);
        std::fprintf(file, "%s=%lu\n", "Sum", static_cast<unsigned long>(entries.size()));
        for (const auto& [id, entry] : entries) {
            std::fprintf(file, "[%08X]\n", id);
            std::fprintf(file, "%s=%s\n", "FileName", entry.fileName.c_str());
            std::fprintf(file, "%s=%d\n", "Size", static_cast<int>(static_cast<uint32_t>(entry.size)));
            std::fprintf(file, "%s=%s,\n", "Path", entry.folder.c_str());
            std::fprintf(file, "%s=%s\n", "MD5", entry.md5.c_str());
            std::fprintf(file, "%s=%u\n", "TPkt", entry.totalPackets);
        }
        std::fclose(file);
    }
}

// Takes no lock itself, which lets RecordEntry call it while holding mutex_.
int TransLog::WriteProgressFile(const TransLogEntry& entry) {
    FILE* file = CreatePrivate(ProgressFilePath(entry));
    if (!file)
        return -3;
    std::fputs("\xEF\xBB\xBF", file);
    std::fprintf(file, "%s=%s\n", "MD5", entry.md5.c_str());
    std::fprintf(file, "%s=%u\n", "Idx", entry.index);
    if (!entry.missing.empty())
        std::fprintf(file, "%s=%s\n", "LPkt", entry.missing.c_str());
    std::fclose(file);
    return 0;
}
