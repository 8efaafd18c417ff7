#pragma once
// Stateless operations on local files shared by the whole file transfer
// engine. Paths are byte strings in the file system's encoding.
#include <cstdint>
#include <cstdio>
#include <string>

// Size in bytes; all ones (-1 as a signed value) and an error line when the
// file cannot be opened.
uint64_t GetFileSize(const std::string& path);
// Removes the file. A missing file is no error; any other failure logs the
// path and the system's error text. An empty path does nothing.
void DeleteFile(const std::string& path);
// Opens a buffered stream; without a mode "rb" (read-only) or "rb+" (the
// file must exist and keeps its content). Null when the system refuses.
FILE* OpenFile(const std::string& path, bool readOnly, const char* mode = nullptr);
// Closes a handle; null is ignored. Returns fclose's result (0 for null).
int CloseFile(FILE* file);
// rename(2): replaces an existing target in one step.
bool RenameFile(const std::string& from, const std::string& to);
// Renames only when nothing has the target name: an existing entry (a file,
// a link, a socket) stays as it is and the call fails with EEXIST.
bool RenameFileNoReplace(const std::string& from, const std::string& to);
// Modification time in whole seconds since 1970; 0 when the path cannot be
// examined.
int64_t GetFileModifyTime(const std::string& path);
