// Linked into every program of a thread-sanitizer build. The sanitizer asks
// this hook about each report before printing it; it drops only the races a
// library built without the sanitizer has with itself (see TsanReportRules.h:
// the X11 plugin's event hand-over, Qt Widgets' own worker threads,
// PulseAudio's reuse of its own memory),
// which no entry of a suppression file can name narrowly: those libraries have
// no symbols for the code in question, and an entry naming a module would also
// hide a race of ours whose stack merely passes through it.
#include <cstdint>
#include <cstring>
#include <ctime>

#include "TsanReportRules.h"

extern "C" {
int __tsan_get_report_data(void* report, const char** description, int* count, int* stack_count,
                           int* mop_count, int* loc_count, int* mutex_count, int* thread_count,
                           int* unique_tid_count, void** sleep_trace, uintptr_t trace_size);
int __tsan_get_report_mop(void* report, uintptr_t idx, int* tid, void** addr, int* size,
                          int* write, int* atomic, void** trace, uintptr_t trace_size);
int __sanitizer_get_module_and_offset_for_pc(void* pc, char* module_path,
                                             uintptr_t module_path_len, void** pc_offset);
int __tsan_get_report_loc(void* report, uintptr_t idx, const char** type, void** addr,
                          uintptr_t* start, uintptr_t* size, int* tid, int* fd, int* suppressable,
                          void** trace, uintptr_t trace_size);
}

namespace __tsan {
struct ReportDesc;
bool OnReport(const ReportDesc* rep, bool suppressed);
}  // namespace __tsan

namespace {

// glibc reads the time zone once here, on the main thread before any other
// exists, so that the TZ text it keeps (see TZ in tests/support/CMakeLists.txt)
// is made before every thread that later reads it.
const bool kTimeZoneRead = [] {
    tzset();
    return true;
}();

constexpr uintptr_t kFrames = 64;

struct Access {
    tsanfilter::ModuleStack modules;
    // The access is the allocation of the memory: its stack is the one the
    // report gives for the heap block's allocation.
    bool allocation = false;
    // The sanitizer's own atomic access (a lock call's read of the lock).
    bool atomic = false;
};

// The stack that allocated the heap block of the report, if it names one.
bool AllocationTrace(void* report, int locations, void* (&trace)[kFrames]) {
    for (int i = 0; i < locations; ++i) {
        const char* type = nullptr;
        void* addr = nullptr;
        uintptr_t start = 0, size = 0;
        int tid = 0, fd = 0, suppressable = 0;
        void* frames[kFrames] = {};
        if (!__tsan_get_report_loc(report, static_cast<uintptr_t>(i), &type, &addr, &start, &size,
                                   &tid, &fd, &suppressable, frames, kFrames))
            continue;
        if (type && std::strcmp(type, "heap") == 0) {
            std::memcpy(trace, frames, sizeof frames);
            return trace[0] != nullptr;
        }
    }
    return false;
}

tsanfilter::ModuleStack ModulesOf(void* const (&trace)[kFrames]) {
    tsanfilter::ModuleStack modules;
    for (void* pc : trace) {
        if (!pc)
            break;
        char path[512] = {};
        void* offset = nullptr;
        // The sanitizer's own module list, filled when it symbolised this
        // report: no loader lock is taken while the report is being made.
        if (!__sanitizer_get_module_and_offset_for_pc(pc, path, sizeof path, &offset))
            path[0] = '\0';
        modules.emplace_back(path);
    }
    return modules;
}

Access Read(void* report, uintptr_t index, void* const (&allocated)[kFrames],
            bool haveAllocation) {
    int tid = 0, size = 0, write = 0, atomic = 0;
    void* addr = nullptr;
    void* trace[kFrames] = {};
    Access access;
    tsanfilter::ModuleStack& modules = access.modules;
    if (!__tsan_get_report_mop(report, index, &tid, &addr, &size, &write, &atomic, trace,
                               kFrames))
        return access;
    access.allocation = haveAllocation && std::memcmp(trace, allocated, sizeof trace) == 0;
    access.atomic = atomic != 0;
    modules = ModulesOf(trace);
    return access;
}

}  // namespace

bool __tsan::OnReport(const __tsan::ReportDesc* rep, bool suppressed) {
    if (suppressed)
        return true;
    void* report = const_cast<void*>(static_cast<const void*>(rep));
    const char* description = nullptr;
    int count = 0, stacks = 0, mops = 0, locs = 0, mutexes = 0, threads = 0, tids = 0;
    void* sleep[1] = {};
    if (!__tsan_get_report_data(report, &description, &count, &stacks, &mops, &locs, &mutexes,
                                &threads, &tids, sleep, 1))
        return false;
    if (!description || std::strcmp(description, "data-race") != 0 || mops != 2)
        return false;
    void* allocated[kFrames] = {};
    const bool haveAllocation = AllocationTrace(report, locs, allocated);
    const Access first = Read(report, 0, allocated, haveAllocation);
    const Access second = Read(report, 1, allocated, haveAllocation);
    return tsanfilter::IsX11EventHandOver(first.modules, second.modules) ||
           tsanfilter::IsQtWidgetsInternal(first.modules, second.modules) ||
           tsanfilter::IsPulseAudioInternal(first.modules, first.allocation, second.modules,
                                            second.allocation) ||
           tsanfilter::IsPulseAudioLockOfItsOwn(first.modules, first.atomic, first.allocation,
                                                second.modules, second.atomic, second.allocation) ||
           (haveAllocation &&
            tsanfilter::IsPulseAudioRecycledBlock(first.modules, second.modules,
                                                  ModulesOf(allocated)));
}
