#include "common/FileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "common/Formatting.h"
#include "common/Logger.h"

FileWriter::FileWriter(const std::string& path, std::ios::openmode mode) : path_(path) {
    exceptions(std::ios::failbit | std::ios::badbit);
    // Create the file ourselves first, so it never exists with a wider mode
    // than 0600; an existing file keeps its mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        ::close(fd);
    }
    try {
        open(path, mode | std::ios::out);
    } catch (const std::ios_base::failure& e) {
        LOG_ERROR("Exception opening file: {} ({})", path_, e.what());
    }
}

FileWriter::~FileWriter() {
    try {
        if (is_open())
            close();
    } catch (...) {
    }
}

bool FileWriter::Write(const void* data, std::size_t size) {
    if (!is_open())
        return false;
    try {
        write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        return true;
    } catch (const std::ios_base::failure& e) {
        LOG_ERROR("Exception writing file: {} ({})", path_, e.what());
        return false;
    }
}

FileReader::FileReader(const std::string& path, std::ios::openmode mode) : path_(path) {
    exceptions(std::ios::failbit | std::ios::badbit);
    try {
        open(path, mode | std::ios::in);
        seekg(0, std::ios::end);
        const std::streamoff end = tellg();
        seekg(0, std::ios::beg);
        size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
        remaining_ = size_;
    } catch (const std::ios_base::failure& e) {
        size_ = 0;
        remaining_ = 0;
        LOG_ERROR("Exception opening file: {} ({})", path_, e.what());
    }
}

FileReader::~FileReader() {
    try {
        if (is_open())
            close();
    } catch (...) {
    }
}

bool FileReader::Read(void* buffer, std::uint64_t n) {
    if (n > size_ || n > remaining_ || !is_open())
        return false;
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::streamsize>::max()))
        return false;
    try {
        read(static_cast<char*>(buffer), static_cast<std::streamsize>(n));
        remaining_ -= static_cast<std::uint64_t>(gcount());
        return static_cast<std::uint64_t>(gcount()) == n;
    } catch (const std::ios_base::failure& e) {
        const std::streamsize got = gcount();
        remaining_ -= got > 0 ? static_cast<std::uint64_t>(got) : 0;
        LOG_ERROR("Exception reading file: {} ({})", path_, e.what());
        return false;
    }
}

bool SaveBufferToFile(const std::string& path, std::uint64_t creationTime,
                      std::uint64_t modificationTime, std::uint64_t accessTime) {
    (void)creationTime;
    // The open only checks that the path exists and can be read. Non-blocking,
    // so a FIFO put in the file's place cannot hang the caller; and only a
    // file or a folder (what a transfer makes) gets the sender's times, never
    // a FIFO, socket or device.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    const bool fileOrFolder =
        fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
    ::close(fd);
    if (!fileOrFolder) {
        LOG_ERROR("Not a file or folder, times left unchanged: {}", path);
        return false;
    }
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(FileTimeToUnix(accessTime));
    times[0].tv_nsec = 0;
    times[1].tv_sec = static_cast<time_t>(FileTimeToUnix(modificationTime));
    times[1].tv_nsec = 0;
    // A symbolic link gets its own times: the file it points to, which may
    // lie outside the transfer's folder, is never touched.
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}
