/*
 * Reads the process's memory, thread and descriptor figures from /proc, and heap figures from the
 * allocator. A macro set at compile time under the address or thread sanitizer decides where the
 * heap figures come from and whether resident figures count as the code's own. The per-thread
 * functions take a kernel thread id, such as ThisThreadId gives.
 */
#include "ProcessSample.h"

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TestSupport.h"

namespace testsupport {

namespace {

int CountEntries(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (!dir)
        return -1;
    int n = 0;
    // Adds 1 for each name that does not begin with a dot, which leaves out "." and "..".
    while (const dirent* e = ::readdir(dir))
        n += e->d_name[0] != '.';
    ::closedir(dir);
    return n;
}

}  // namespace

ProcessSample SampleProcess() {
    ProcessSample s;
    for (const auto& line : SplitLines(ReadFile("/proc/self/status"))) {
        // rfind with position 0 tests for a prefix. The number is read after the label, so "VmRSS:
        // 5120 kB" gives 5120: atoll skips the blanks and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0)
            s.residentKiB = std::atoll(line.c_str() + 6);
        else if (line.rfind("VmHWM:", 0) == 0)
            s.peakResidentKiB = std::atoll(line.c_str() + 6);
        else if (line.rfind("Threads:", 0) == 0)
            s.threads = std::atoi(line.c_str() + 8);
    }
    // The folder's own descriptor, open while it is read, is not counted.
    s.openFiles = CountEntries("/proc/self/fd") - 1;
    return s;
}

bool ResetPeakResident() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Writing 5 to clear_refs makes the kernel set the peak (VmHWM) back to the current resident
    // size.
    const bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESTSUPPORT_SANITIZED_RESIDENT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Clang reports its sanitizers through __has_feature and GCC through these macros, so both are
// asked.
#define TESTSUPPORT_SANITIZED_RESIDENT 1
#endif

#ifdef TESTSUPPORT_SANITIZED_RESIDENT
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

bool ResidentIsTheCodesOwn() {
#ifdef TESTSUPPORT_SANITIZED_RESIDENT
    return false;
#else
    return true;
#endif
}

int64_t LiveHeapKiB() {
#ifdef TESTSUPPORT_SANITIZED_RESIDENT
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return 0;
#endif
}

int64_t HeapInUseBytes() {
#ifdef TESTSUPPORT_SANITIZED_RESIDENT
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    // Blocks that malloc maps on their own are counted in hblkhd and not in uordblks, so the sum
    // is needed to include large ones.
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

int ThisThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

char ThreadState(int tid) {
    const std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    // "tid (name) S ...": the name may hold spaces and parentheses, the
    // state follows the last ')'.
    const size_t close = stat.rfind(')');
    // The state stands two places after the parenthesis: in "12 (a) b) S 1" the last ')' is
    // followed by a space and then S. Text too short for that gives 0.
    if (close == std::string::npos || close + 2 >= stat.size())
        return 0;
    return stat[close + 2];
}

long ThreadSystemCall(int tid) {
    // "NR arg1 ... sp pc" in a call, "-1 sp pc" outside one, "running" while
    // on a CPU.
    const std::string text = ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    // A first character that is no digit covers both "-1 ..." and "running". For "202 0x7f..."
    // strtol below stops at the space and gives 202.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return -1;
    return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace testsupport
