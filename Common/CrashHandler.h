#pragma once
// In-process crash handler shared by the program and the USB service.
//
// On SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT it writes a text dump (signal,
// fault address, registers, backtrace, /proc/self/maps) into the dump folder
// under a temporary name, hands it to the installer's callback (which gives it
// its final name) and then lets the signal end the process as it would have
// without the handler. Everything that runs after the fault is
// async-signal-safe: the folder and names are prepared at install, and the
// handler neither allocates, nor takes locks, nor starts processes.
#include <cstddef>
#include <string>

namespace qxcommon {

// What the callback learns about the dump just written.
struct CrashDump {
    const char* path;       // the dump under its temporary name
    const char* directory;  // the dump folder given at install
    const char* prefix;     // the file prefix given at install
    int signo;              // the fatal signal
    bool succeeded;         // the dump was written completely
};

// Runs inside the signal handler: only async-signal-safe calls are allowed
// (SafeText and CivilFromEpoch below are). The result is ignored.
using CrashDumpCallback = bool (*)(const CrashDump& dump, void* context);

// Installs the handler once per process (later calls return false and change
// nothing). The alternate signal stack covers the calling thread, so a stack
// overflow there is still reported. False for an empty folder, a folder path
// too long for the prepared buffers, or when the handler cannot be installed.
bool InstallCrashHandler(const std::string& directory, const std::string& prefix,
                         CrashDumpCallback callback, void* context);

bool IsCrashHandlerInstalled();

// Text building into a fixed buffer without allocation, for crash callbacks.
// Text that does not fit is cut and Ok() turns false.
class SafeText {
public:
    SafeText(char* buffer, size_t capacity);
    SafeText& Add(const char* text);
    // Decimal, zero-padded on the left to at least width digits.
    SafeText& AddUnsigned(unsigned long long value, int width = 0);
    SafeText& AddSigned(long long value);
    // "0x" and 16 hexadecimal digits.
    SafeText& AddHex(unsigned long long value);
    bool Ok() const { return ok_; }
    size_t Length() const { return length_; }
    const char* c_str() const { return buffer_; }

private:
    char* buffer_;
    size_t capacity_;
    size_t length_ = 0;
    bool ok_ = true;
};

struct CivilTime {
    long long year;
    int month;  // 1-12
    int day;    // 1-31
    int hour;
    int minute;
    int second;
};

// Calendar date and time of a count of seconds since 1970-01-01 00:00:00 (add
// the UTC offset first for local time), by integer arithmetic only.
CivilTime CivilFromEpoch(long long seconds);

enum class DumpNameStyle {
    kCompact,        // <folder>/<prefix>_YYYYMMDDhhmmss.dmp (the program)
    kSeparatedWithPid,  // <folder>/<prefix>_YYYYMMDD_hh_mm_ss_<pid>.dmp (the service)
};

// The final name of a dump written at localSeconds (seconds since the epoch
// with the UTC offset added). Async-signal-safe, for the crash callbacks.
// False when the name does not fit the buffer.
bool BuildDumpName(char* buffer, size_t capacity, const char* directory, const char* prefix,
                   long long localSeconds, DumpNameStyle style, unsigned long long pid);

}  // namespace qxcommon
