#pragma once
// File streams that report failures as log lines and false results instead
// of exceptions, and the setting of a received file's times. Sizes are
// 64-bit, so files of 4 GiB and more are read whole.
#include <cstdint>
#include <fstream>
#include <string>

class FileWriter : public std::ofstream {
public:
    // Opens with mode plus output. A file it creates is private to the user
    // (0600). Failure is logged; the object stays usable but not open.
    FileWriter(const std::string& path, std::ios::openmode mode);
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // False (and a log line) when the bytes could not be written, or when the
    // file did not open.
    bool Write(const void* data, std::size_t size);

private:
    std::string path_;
};

class FileReader : public std::ifstream {
public:
    // Opens with mode plus input; size and remaining are the file's length,
    // 0 when it did not open (failure is logged).
    FileReader(const std::string& path, std::ios::openmode mode);
    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Reads exactly n bytes. False without reading when n exceeds the size or
    // what remains, so the position stays where it was.
    bool Read(void* buffer, std::uint64_t n);

    std::uint64_t Size() const { return size_; }

private:
    std::string path_;
    std::uint64_t size_ = 0;
    std::uint64_t remaining_ = 0;
};

// Gives an existing, readable path the access and modification times (file
// times: 100 ns units since 1601). False, touching nothing, when the path
// cannot be opened for reading. The creation time is not used on Linux.
bool SaveBufferToFile(const std::string& path, std::uint64_t creationTime,
                      std::uint64_t modificationTime, std::uint64_t accessTime);
