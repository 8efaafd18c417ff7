// Linked into every program of a thread-sanitizer build. The sanitizer asks
// this hook about each report before printing it; it drops only the X11
// plugin's own event hand-over (see X11EventHandOver.h), which no entry of a
// suppression file can name narrowly: the plugin has no symbols for its
// event queue, and an entry naming the plugin's module would also hide a race
// of ours whose stack merely passes through it.
#include <cstdint>
#include <cstring>

#include "X11EventHandOver.h"

extern "C" {
int __tsan_get_report_data(void* report, const char** description, int* count, int* stack_count,
                           int* mop_count, int* loc_count, int* mutex_count, int* thread_count,
                           int* unique_tid_count, void** sleep_trace, uintptr_t trace_size);
int __tsan_get_report_mop(void* report, uintptr_t idx, int* tid, void** addr, int* size,
                          int* write, int* atomic, void** trace, uintptr_t trace_size);
int __sanitizer_get_module_and_offset_for_pc(void* pc, char* module_path,
                                             uintptr_t module_path_len, void** pc_offset);
}

namespace __tsan {
struct ReportDesc;
bool OnReport(const ReportDesc* rep, bool suppressed);
}  // namespace __tsan

namespace {

constexpr uintptr_t kFrames = 64;

tsanfilter::ModuleStack Modules(void* report, uintptr_t index) {
    int tid = 0, size = 0, write = 0, atomic = 0;
    void* addr = nullptr;
    void* trace[kFrames] = {};
    tsanfilter::ModuleStack modules;
    if (!__tsan_get_report_mop(report, index, &tid, &addr, &size, &write, &atomic, trace,
                               kFrames))
        return modules;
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
    return tsanfilter::IsX11EventHandOver(Modules(report, 0), Modules(report, 1));
}
