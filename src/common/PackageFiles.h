#pragma once
// Where the package files the client writes live: a folder of this
// process's own (0700) inside the private folder "corvantis-teamline" (0700)
// in the user's runtime folder. Each package is written to a new file inside
// a fresh numbered subfolder, so a reader that still has an earlier package
// open never sees it change. The process's folder is removed when the
// program ends; other processes' folders are left alone.
#include <string>

namespace packagefiles {

// This process's package folder, made (0700) on first use and again should
// it have gone; empty when it cannot be made or the shared folder is not
// the user's own private folder.
std::string Root();
// Removes this process's package folder with what is in it (at exit); the
// next Root() makes a new one.
void RemoveOwnFolder();
// A new subfolder "<parent>/<prefix>-<n>" (0700); empty on failure. The
// prefix is made of the characters [A-Za-z0-9_-] of the given one.
std::string MakeFreshFolder(const std::string& parent, const std::string& prefix);
// Creates path (O_EXCL, O_NOFOLLOW, 0600) and writes the two parts, also
// the data after a failed head (as the package writers always did). False
// when the file could not be made or a write failed; failedPart is 1 for the
// head, 2 for the data, 0 when the file could not be created.
bool WriteNewFile(const std::string& path, const void* head, size_t headLength,
                  const void* data, size_t dataLength, int& failedPart);
// Removes a folder and what is in it (one level of subfolders deep is all
// the package folders use, but any depth is handled); missing is fine.
void RemoveTree(const std::string& path);
// Removes path and then its folder when that folder is empty.
void RemoveFileAndFolder(const std::string& path);

}  // namespace packagefiles
