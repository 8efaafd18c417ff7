#pragma once
// Small helpers shared by the program and the USB service.
#include <cstddef>
#include <string>

namespace qxcommon {

// Absolute path of the running executable, read from /proc/<pid>/exe. Empty
// when the link cannot be read or does not fit in 4096 bytes.
std::string GetModulePath();

// Folder of GetModulePath(); empty when that is empty.
std::string GetModuleParentPath();

// Copies at most size - 1 bytes of source and always ends destination with a
// zero byte when size is not 0. Returns the length of source, so a result of
// size or more means the text was cut.
size_t strlcpy(char* destination, const char* source, size_t size);

// Text another party sent, as it may be logged: every control byte (below
// 0x20, and 0x7F) written as "\xHH", so it can neither end a log line nor
// send terminal escapes.
std::string EscapeControlBytes(const std::string& text);

// The same, cut to `maxLength` bytes first; a cut text ends in "...(N bytes)"
// with its whole length.
std::string TextForLog(const std::string& text, size_t maxLength = 512);

}  // namespace qxcommon
