/*
 * Writes a text dump of the process from inside a fatal-signal handler, then lets the signal take
 * its default course. InstallCrashHandler fills the file-scope buffers and the callback before it
 * registers HandleCrash, because the handler reads them with no setup of its own. On a fault
 * HandleCrash claims the dump through g_crashing_tid, opens the temporary file and has WriteDump
 * send header, registers, backtrace and memory map piece by piece. SafeText forms the text in
 * stack buffers, and BuildDumpName uses it so that a callback can form a final name without
 * allocating.
 */
#include "Common/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qxcommon {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kPathCapacity = 4096;
constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kMaxFrames = 128;

// Everything the handler needs, prepared at install.
char g_directory[kPathCapacity];
char g_prefix[256];
// The 64 spare bytes hold the "/.crash-" that install appends: a folder of at most 4094 bytes plus
// 8 gives 4102, below the 4160 available.
char g_temp_path[kPathCapacity + 64];
CrashDumpCallback g_callback = nullptr;
void* g_context = nullptr;
std::atomic<bool> g_installed{false};
// Thread id of the thread that writes the dump; 0 while none does.
std::atomic<long> g_crashing_tid{0};

const char* SignalName(int signo) {
    switch (signo) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "?";
    }
}

const char* SignalDescription(int signo) {
    switch (signo) {
        case SIGSEGV:
            return "Segmentation fault";
        case SIGBUS:
            return "Bus error";
        case SIGILL:
            return "Illegal instruction";
        case SIGFPE:
            return "Floating point exception";
        case SIGABRT:
            return "Aborted";
        default:
            return "?";
    }
}

// write may take only part of the data: if 60 of 100 bytes go out, the next round sends the
// remaining 40 from data + 60. A return of 0 counts as failure, so the loop cannot spin without
// progress.
bool WriteAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteText(int fd, const SafeText& text) {
    return WriteAll(fd, text.c_str(), text.Length());
}

bool WriteRegisters(int fd, void* ucontext_ptr) {
    char line[256];
    if (!ucontext_ptr) {
        SafeText text(line, sizeof(line));
        text.Add("Registers: not available\n");
        return WriteText(fd, text);
    }
    bool ok = WriteAll(fd, "Registers:\n", 11);
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(ucontext_ptr);
    struct Reg {
        const char* name;
        int index;
    };
    static const Reg kRegs[] = {
        {"rax", REG_RAX}, {"rbx", REG_RBX},    {"rcx", REG_RCX},       {"rdx", REG_RDX},
        {"rsi", REG_RSI}, {"rdi", REG_RDI},    {"rbp", REG_RBP},       {"rsp", REG_RSP},
        {"r8", REG_R8},   {"r9", REG_R9},      {"r10", REG_R10},       {"r11", REG_R11},
        {"r12", REG_R12}, {"r13", REG_R13},    {"r14", REG_R14},       {"r15", REG_R15},
        {"rip", REG_RIP}, {"eflags", REG_EFL}, {"trapno", REG_TRAPNO}, {"err", REG_ERR},
        {"cr2", REG_CR2},
    };
    for (const Reg& reg : kRegs) {
        SafeText text(line, sizeof(line));
        text.Add("  ").Add(reg.name).Add(" ").AddHex(
            static_cast<unsigned long long>(uc->uc_mcontext.gregs[reg.index]));
        text.Add("\n");
        // The write stands left of && so that one failed line does not keep the later registers
        // from being tried.
        ok = WriteText(fd, text) && ok;
    }
#elif defined(__aarch64__)
    const auto* uc = static_cast<const ucontext_t*>(ucontext_ptr);
    for (int i = 0; i < 31; ++i) {
        SafeText text(line, sizeof(line));
        text.Add("  x").AddUnsigned(static_cast<unsigned>(i)).Add(" ");
        text.AddHex(uc->uc_mcontext.regs[i]).Add("\n");
        ok = WriteText(fd, text) && ok;
    }
    SafeText text(line, sizeof(line));
    text.Add("  sp ").AddHex(uc->uc_mcontext.sp).Add("\n  pc ").AddHex(uc->uc_mcontext.pc);
    text.Add("\n  pstate ").AddHex(uc->uc_mcontext.pstate).Add("\n");
    ok = WriteText(fd, text) && ok;
#else
    ok = WriteAll(fd, "  not available on this architecture\n", 37) && ok;
#endif
    return ok;
}

bool CopyMaps(int fd) {
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return false;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(maps, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        if (!WriteAll(fd, buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    close(maps);
    return ok;
}

bool WriteDump(int fd, int signo, siginfo_t* info, void* ucontext_ptr) {
    char line[512];
    const long tid = syscall(SYS_gettid);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);

    SafeText head(line, sizeof(line));
    head.Add("Crash dump\nProcess: ").AddUnsigned(static_cast<unsigned long long>(getpid()));
    head.Add("\nThread: ").AddUnsigned(static_cast<unsigned long long>(tid));
    head.Add("\nTime: ").AddSigned(now.tv_sec).Add(" seconds since the epoch (UTC)\n");
    head.Add("Signal: ").AddUnsigned(static_cast<unsigned>(signo)).Add(" (").Add(SignalName(signo));
    head.Add(", ").Add(SignalDescription(signo)).Add(")\n");
    bool ok = WriteText(fd, head);

    // Uses the same line buffer as head, so the header must already be written when this
    // constructor clears it.
    SafeText fault(line, sizeof(line));
    if (info) {
        fault.Add("Code: ").AddSigned(info->si_code).Add("\n");
        // si_pid and si_addr share storage in siginfo_t, so si_code decides which one can be read:
        // SI_USER (0) and SI_TKILL (negative) take this branch, SEGV_MAPERR (1) takes the other.
        if (info->si_code <= 0) {
            // Sent by a process (kill, raise, abort): no faulting address;
            // name the sender instead.
            fault.Add("Fault address: ").AddHex(0).Add(" (signal sent by pid ");
            fault.AddSigned(info->si_pid).Add(", uid ").AddUnsigned(info->si_uid).Add(")\n");
        } else {
            fault.Add("Fault address: ");
            fault.AddHex(reinterpret_cast<unsigned long long>(info->si_addr)).Add("\n");
        }
    } else {
        fault.Add("Fault address: unknown\n");
    }
    ok = WriteText(fd, fault) && ok;
    ok = WriteRegisters(fd, ucontext_ptr) && ok;

    ok = WriteAll(fd, "Backtrace:\n", 11) && ok;
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    if (count > 0)
        backtrace_symbols_fd(frames, count, fd);

    ok = WriteAll(fd, "Maps:\n", 6) && ok;
    ok = CopyMaps(fd) && ok;
    return ok;
}

void HandleCrash(int signo, siginfo_t* info, void* ucontext_ptr) {
    const int saved_errno = errno;
    const long tid = syscall(SYS_gettid);
    long expected = 0;
    // Three cases: 0 is replaced by this thread's id and the dump is written; another thread's id,
    // loaded into expected by the failed exchange, parks this thread; its own id skips the dump.
    // The id is never set back to 0, so the process tries one dump at most.
    if (!g_crashing_tid.compare_exchange_strong(expected, tid)) {
        if (expected != tid) {
            // Another thread writes the dump and then ends the process.
            for (;;)
                pause();
        }
    } else {
        // Temporary name: prepared prefix plus this process id (a forked
        // child has its own).
        char path[sizeof(g_temp_path) + 32];
        SafeText temp(path, sizeof(path));
        temp.Add(g_temp_path).AddUnsigned(static_cast<unsigned long long>(getpid())).Add(".tmp");
        bool succeeded = false;
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            // The dump holds process memory: owner only, whatever the umask.
            fchmod(fd, 0600);
            succeeded = WriteDump(fd, signo, info, ucontext_ptr);
            // fsync and close stand left of && so that both run even after a failed write, and
            // either failure marks the dump incomplete.
            succeeded = fsync(fd) == 0 && succeeded;
            succeeded = close(fd) == 0 && succeeded;
        }
        // Runs even when the file could not be opened, with succeeded false, so a callback must
        // not assume that path exists. path lives on this handler's stack and is valid only during
        // the call.
        if (g_callback) {
            const CrashDump dump{path, g_directory, g_prefix, signo, succeeded};
            g_callback(dump, g_context);
        }
    }
    // End the process with the signal's own default action.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Must precede raise: with HandleCrash still registered, the pending signal would enter it
    // again instead of ending the process.
    sigaction(signo, &dfl, nullptr);
    // The signal stays blocked until the handler returns, so it is delivered
    // then; a hardware fault would also recur on return.
    raise(signo);
    errno = saved_errno;
}

}  // namespace

bool InstallCrashHandler(const std::string& directory, const std::string& prefix,
                         CrashDumpCallback callback, void* context) {
    if (directory.empty())
        return false;
    // Checked before g_installed is claimed, so a refused call leaves a later one free to succeed.
    // The longest accepted folder has 4094 bytes, the longest prefix 254.
    if (directory.size() >= kPathCapacity - 1 || prefix.size() >= sizeof(g_prefix) - 1)
        return false;
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true))
        return false;

    std::memcpy(g_directory, directory.c_str(), directory.size() + 1);
    std::memcpy(g_prefix, prefix.c_str(), prefix.size() + 1);
    SafeText temp(g_temp_path, sizeof(g_temp_path));
    temp.Add(g_directory).Add("/.crash-");
    g_callback = callback;
    g_context = context;

    // The first backtrace loads the unwinder; afterwards backtrace and
    // backtrace_symbols_fd allocate nothing.
    void* warm_up[4];
    backtrace(warm_up, 4);

    // Never freed: the handler may run until the process ends.
    static char* alt_stack = new char[kAltStackSize];
    stack_t stack{};
    stack.ss_sp = alt_stack;
    stack.ss_size = kAltStackSize;
    stack.ss_flags = 0;
    // Giving the flag back allows another attempt, which reuses the static alt_stack.
    if (sigaltstack(&stack, nullptr) != 0) {
        g_installed = false;
        return false;
    }

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = HandleCrash;
    // Threads without an alternate stack of their own run the handler on their ordinary stack
    // despite SA_ONSTACK.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // A second fatal signal while the dump is written waits (or, for a fault
    // of the writing thread itself, ends the process at once).
    for (int signo : kSignals)
        sigaddset(&action.sa_mask, signo);
    for (int signo : kSignals)
        sigaction(signo, &action, nullptr);
    return true;
}

bool IsCrashHandlerInstalled() {
    return g_installed.load();
}

// Keeps length_ below capacity_ and a terminator at buffer_[length_]. With capacity 0 the buffer
// is never touched and Ok() is false from the start.
SafeText::SafeText(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
    if (capacity_ > 0)
        buffer_[0] = '\0';
    else
        ok_ = false;
}

SafeText& SafeText::Add(const char* text) {
    if (!text)
        return *this;
    for (; *text; ++text) {
        // Written as length_ + 1 because capacity_ - 1 would wrap around for capacity 0. With
        // capacity 4, adding "abcd" keeps "abc" and turns ok_ false for good.
        if (length_ + 1 >= capacity_) {
            ok_ = false;
            break;
        }
        buffer_[length_++] = *text;
    }
    if (capacity_ > 0)
        buffer_[length_] = '\0';
    return *this;
}

// Collects digits from the lowest up and then reverses them, so padding zeros are appended last: 7
// with width 2 becomes '7', '0' and prints 07. The do loop gives 0 one digit, and padding stops at
// 30 characters.
SafeText& SafeText::AddUnsigned(unsigned long long value, int width) {
    char digits[32];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < 30);
    while (count < width && count < 30)
        digits[count++] = '0';
    char text[32];
    for (int i = 0; i < count; ++i)
        text[i] = digits[count - 1 - i];
    text[count] = '\0';
    return Add(text);
}

SafeText& SafeText::AddSigned(long long value) {
    if (value < 0) {
        Add("-");
        // Unsigned subtraction yields the magnitude even for the smallest long long, whose
        // negation would overflow: -5 gives 5.
        return AddUnsigned(0ULL - static_cast<unsigned long long>(value));
    }
    return AddUnsigned(static_cast<unsigned long long>(value));
}

SafeText& SafeText::AddHex(unsigned long long value) {
    static const char kHex[] = "0123456789abcdef";
    char text[19];
    text[0] = '0';
    text[1] = 'x';
    for (int i = 0; i < 16; ++i)
        text[2 + i] = kHex[(value >> (60 - 4 * i)) & 0xF];
    text[18] = '\0';
    return Add(text);
}

CivilTime CivilFromEpoch(long long seconds) {
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 need this step: -1 gives rest -1 and
    // day 0, corrected to 86399 and day -1, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    // Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    CivilTime time{};
    // January and February close the March-based year, so they belong to the next calendar year:
    // 369 + 1600 + 1 = 1970.
    time.year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    time.month = static_cast<int>(month);
    time.day = static_cast<int>(day);
    time.hour = static_cast<int>(rest / 3600);
    time.minute = static_cast<int>(rest % 3600 / 60);
    time.second = static_cast<int>(rest % 60);
    return time;
}

// For prefix app and second 0 the compact style gives app_19700101000000.dmp, and the separated
// one with pid 42 gives app_19700101_00_00_00_42.dmp. On false the buffer holds a cut name that
// must not be used.
bool BuildDumpName(char* buffer, size_t capacity, const char* directory, const char* prefix,
                   long long localSeconds, DumpNameStyle style, unsigned long long pid) {
    const CivilTime t = CivilFromEpoch(localSeconds);
    const bool separated = style == DumpNameStyle::kSeparatedWithPid;
    const char* between = separated ? "_" : "";
    SafeText text(buffer, capacity);
    text.Add(directory).Add("/").Add(prefix).Add("_");
    text.AddUnsigned(static_cast<unsigned long long>(t.year), 4);
    text.AddUnsigned(static_cast<unsigned>(t.month), 2).AddUnsigned(static_cast<unsigned>(t.day), 2);
    text.Add(between).AddUnsigned(static_cast<unsigned>(t.hour), 2);
    text.Add(between).AddUnsigned(static_cast<unsigned>(t.minute), 2);
    text.Add(between).AddUnsigned(static_cast<unsigned>(t.second), 2);
    if (separated)
        text.Add("_").AddUnsigned(pid);
    text.Add(".dmp");
    return text.Ok();
}

}  // namespace qxcommon
