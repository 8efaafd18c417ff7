// Installs the service's crash handler, forbids starting processes, then
// faults as asked: crash_child <dump folder> <prefix> <null|abort|fpe|ill|stack>.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ServiceLog.h"

namespace {

// Any fork, clone or exec from now on kills the process with SIGSYS, so a
// handler that started a process would end it by the wrong signal.
bool ForbidNewProcesses() {
    const int forbidden[] = {__NR_fork,   __NR_vfork,  __NR_clone,
                             __NR_clone3, __NR_execve, __NR_execveat};
    sock_filter filter[2 + 2 * 6 + 1];
    int n = 0;
    filter[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    for (int nr : forbidden) {
        filter[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1);
        filter[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    }
    filter[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog program{static_cast<unsigned short>(n), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

volatile int g_zero = 0;

// The faults go through helpers the undefined-behaviour checker leaves alone,
// so a sanitizer build still ends by the real signal the handler must see.
#if defined(__clang__)
#define UNCHECKED_FAULT __attribute__((noinline, no_sanitize("undefined")))
#else
#define UNCHECKED_FAULT __attribute__((noipa, no_sanitize("undefined")))
#endif
UNCHECKED_FAULT void WriteThrough(volatile int* target, int value) {
    *target = value;
}
UNCHECKED_FAULT int Divide(int a, volatile int& b) {
    return a / b;
}

#pragma GCC diagnostic ignored "-Winfinite-recursion"
// Overflows the stack on purpose: the handler must run on its own stack.
int Recurse(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    return Recurse(depth + 1) + pad[0];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    CCoreDumper::HandleException(argv[1], argv[2]);
    if (!ForbidNewProcesses())
        return 3;
    const char* kind = argv[3];
    if (std::strcmp(kind, "null") == 0) {
        WriteThrough(nullptr, 1);
    } else if (std::strcmp(kind, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(kind, "fpe") == 0) {
        std::printf("%d\n", Divide(argc, g_zero));  // not 1/x, which compilers turn into a compare
    } else if (std::strcmp(kind, "ill") == 0) {
        __builtin_trap();
    } else if (std::strcmp(kind, "stack") == 0) {
        std::printf("%d\n", Recurse(0));
    }
    return 4;
}
