/*
 * Wraps the C library and system calls for opening, sizing, renaming and deleting local files,
 * each call standing alone with no shared state. Failures come back as return values, and the
 * rename functions leave the cause in errno for the caller.
 */
#include "ftc/FileHelpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Logger.h"

uint64_t GetFileSize(const std::string& path) {
    FILE* file = OpenFile(path, true);
    if (!file) {
        LOG_ERROR("GetFileSize err:{}", errno);
        return ~0ull;
    }
    uint64_t size = ~0ull;
    // If the seek or the position query fails, size keeps the all-ones error value.
    if (fseeko(file, 0, SEEK_END) == 0) {
        const off_t at = ftello(file);
        if (at >= 0)
            size = static_cast<uint64_t>(at);
    }
    CloseFile(file);
    return size;
}

void DeleteFile(const std::string& path) {
    if (path.empty())
        return;
    // Files only: a folder of that name, even an empty one, stays.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return;
    // Saved first, because building the log line may change errno.
    const int err = errno;
    LOG_ERROR("failed to delete [{}]: {}", path, std::strerror(err));
}

FILE* OpenFile(const std::string& path, bool readOnly, const char* mode) {
    if (!mode)
        mode = readOnly ? "rb" : "rb+";
    return std::fopen(path.c_str(), mode);
}

int CloseFile(FILE* file) { return file ? std::fclose(file) : 0; }

bool RenameFile(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool RenameFileNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Only these two codes lead to the fallback; others, such as EEXIST, are the real answer. With
    // the fallback the file has both names for a moment, until the old one is unlinked.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a hard link fails on a taken name too.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

int64_t GetFileModifyTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_mtime);
}
