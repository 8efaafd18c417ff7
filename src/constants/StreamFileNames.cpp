/*
 * Joins folder, stream name and extensions, adding a slash only where the folder lacks one: "/tmp"
 * and "/tmp/" with "a" both give "/tmp/a.idx".
 */
#include "constants/StreamFileNames.h"

StreamFilePaths MakeStreamFilePaths(const std::string& folder, const std::string& stream) {
    if (folder.empty() || stream.empty() ||
        stream.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        return {};
    }
    std::string base = folder;
    if (base.back() != '/') {
        base += '/';
    }
    base += stream;
    base += '.';
    return {base + kStreamIndexFileExt, base + kStreamDataFileExt, base + kStreamErrorFileExt};
}
