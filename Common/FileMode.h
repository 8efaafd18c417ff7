#pragma once
// Private data on disk: folders 0700, files 0600, whatever the umask says.
#include <string>

namespace qxcommon {

// Creates the folder (and missing parents, each 0700) and sets the folder
// itself to 0700 even when it already existed. False when it cannot be made
// or is not a folder.
bool EnsurePrivateDir(const std::string& path);

// Sets an existing file to 0600. False when it does not exist.
bool MakeFilePrivate(const std::string& path);

// Mode bits (permission part) of a path, or -1 when it cannot be examined.
int FileModeBits(const std::string& path);

}  // namespace qxcommon
