// Linked into every program of a thread-sanitizer build. The sanitizer asks
// this hook about each report before printing it; it drops only the races a
// library built without the sanitizer has with itself (see TsanReportRules.h:
// the X11 plugin's event hand-over, Qt Widgets' own worker threads, the
// dynamic loader's thread-local tables and its free of an ended thread's
// thread-local block, PulseAudio's reuse of its own memory),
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
int __tsan_get_report_thread(void* report, uintptr_t idx, int* tid, uint64_t* os_id, int* running,
                             const char** name, int* parent_tid, void** trace,
                             uintptr_t trace_size);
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

constexpr uintptr_t kFrames = tsanfilter::ModuleStack::kMaxFrames;
constexpr size_t kNameLength = 96;

// The module names of one stack, in storage of its own: nothing on the report
// path allocates memory (a report may come from a thread that is ending, see
// ModuleStack). Not copyable: the stack views the names.
struct Modules {
    Modules() = default;
    Modules(const Modules&) = delete;
    Modules& operator=(const Modules&) = delete;

    void Fill(void* const (&trace)[kFrames]) {
        for (uintptr_t i = 0; i < kFrames && trace[i]; ++i) {
            char path[512] = {};
            void* offset = nullptr;
            // The sanitizer's own module list, filled when it symbolised this
            // report: no loader lock is taken while the report is being made.
            if (!__sanitizer_get_module_and_offset_for_pc(trace[i], path, sizeof path, &offset))
                path[0] = '\0';
            // The base name is all the rules read.
            const char* slash = std::strrchr(path, '/');
            const char* base = slash ? slash + 1 : path;
            std::strncpy(names[i], base, kNameLength - 1);
            names[i][kNameLength - 1] = '\0';
            stack.push_back(names[i]);
        }
    }

    char names[kFrames][kNameLength] = {};
    tsanfilter::ModuleStack stack;
};

struct Access {
    Modules modules;
    // The access is the allocation of the memory: its stack is the one the
    // report gives for the heap block's allocation.
    bool allocation = false;
    // The sanitizer's own atomic access (a lock call's read of the lock).
    bool atomic = false;
    bool write = false;
    int tid = -1;
};

// The stack that allocated the heap block of the report, if it names one,
// and the thread that allocated it.
bool AllocationTrace(void* report, int locations, void* (&trace)[kFrames], int& allocatingTid) {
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
            allocatingTid = tid;
            return trace[0] != nullptr;
        }
    }
    return false;
}

void Read(void* report, uintptr_t index, void* const (&allocated)[kFrames], bool haveAllocation,
          Access& access) {
    int tid = 0, size = 0, write = 0, atomic = 0;
    void* addr = nullptr;
    void* trace[kFrames] = {};
    if (!__tsan_get_report_mop(report, index, &tid, &addr, &size, &write, &atomic, trace,
                               kFrames))
        return;
    access.allocation = haveAllocation && std::memcmp(trace, allocated, sizeof trace) == 0;
    access.atomic = atomic != 0;
    access.write = write != 0;
    access.tid = tid;
    access.modules.Fill(trace);
}

// Whether the report lists thread `tid` as ended; false when it does not
// list it.
bool Ended(void* report, int threads, int tid) {
    for (int i = 0; i < threads; ++i) {
        int listed = -1, running = 1, parent = -1;
        uint64_t osId = 0;
        const char* name = nullptr;
        void* trace[kFrames] = {};
        if (!__tsan_get_report_thread(report, static_cast<uintptr_t>(i), &listed, &osId, &running,
                                      &name, &parent, trace, kFrames))
            continue;
        if (listed == tid)
            return running == 0;
    }
    return false;
}

tsanfilter::AccessThread ThreadOf(void* report, int threads, const Access& access,
                                  int allocatingTid) {
    tsanfilter::AccessThread thread;
    thread.write = access.write;
    thread.finished = Ended(report, threads, access.tid);
    thread.madeTheBlock = allocatingTid >= 0 && access.tid == allocatingTid;
    return thread;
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
    int allocatingTid = -1;
    const bool haveAllocation = AllocationTrace(report, locs, allocated, allocatingTid);
    Access first, second;
    Read(report, 0, allocated, haveAllocation, first);
    Read(report, 1, allocated, haveAllocation, second);
    Modules allocation;
    if (haveAllocation)
        allocation.Fill(allocated);
    const tsanfilter::ModuleStack& a = first.modules.stack;
    const tsanfilter::ModuleStack& b = second.modules.stack;
    const tsanfilter::AccessThread firstThread = ThreadOf(report, threads, first, allocatingTid);
    const tsanfilter::AccessThread secondThread = ThreadOf(report, threads, second, allocatingTid);
    return tsanfilter::IsX11EventHandOver(a, b) || tsanfilter::IsQtWidgetsInternal(a, b) ||
           tsanfilter::IsDynamicLoaderInternal(a, b) ||
           tsanfilter::IsPulseAudioInternal(a, first.allocation, b, second.allocation) ||
           tsanfilter::IsPulseAudioLockOfItsOwn(a, first.atomic, first.allocation, b,
                                                second.atomic, second.allocation) ||
           tsanfilter::IsEndedThreadsLoaderBlock(a, firstThread, b, secondThread,
                                                 allocation.stack) ||
           (haveAllocation && tsanfilter::IsPulseAudioRecycledBlock(a, b, allocation.stack));
}
