#pragma once
// What this process holds right now, read from /proc: resident memory (and
// its high-water mark since the last reset), threads and open files. The
// figures a flood of peer input must not drive without bound.
#include <cstdint>

namespace testsupport {

struct ProcessSample {
    int64_t residentKiB = 0;
    int64_t peakResidentKiB = 0;  // since the last ResetPeakResident (or start)
    int threads = 0;
    int openFiles = 0;
};

ProcessSample SampleProcess();
// Starts the high-water mark afresh from the current resident size (false
// when the kernel refused).
bool ResetPeakResident();
// False in a sanitizer build. The address sanitizer's quarantine keeps
// freed blocks resident (up to 256 MiB) and every block carries red zones;
// the thread sanitizer keeps shadow memory for every byte the code touched.
// Either way resident figures, the peak above all, are the sanitizer's
// rather than the code's.
// Checks of a resident bound are made where this holds.
bool ResidentIsTheCodesOwn();
// Where resident figures are not the code's own: the bytes the sanitizer's
// allocator holds for live blocks right now, in KiB (freed blocks in
// quarantine and shadow memory left out). 0 where resident figures are the
// code's own.
int64_t LiveHeapKiB();
// The bytes of the heap's live blocks right now, in any build: the
// allocator's own figures (small blocks and mapped ones), or the
// sanitizer's where it owns the heap. What a bound on the blocks a
// component keeps reads, where resident figures would count freed memory
// the allocator has not yet given back.
int64_t HeapInUseBytes();

// The calling thread's id as the kernel knows it.
int ThisThreadId();
// The scheduler's state of one thread of this process: 'R' running or
// ready, 'S' asleep in a wait, 'D' in the kernel, and so on; 0 once the
// thread has ended (a thread of a process leaves /proc when it ends, joined
// or not). Tests wait on it where the program has no sign of its own that a
// thread is held or done.
char ThreadState(int tid);
// The number of the system call one thread of this process is in (as in
// <sys/syscall.h>), or -1 while it runs outside one or once it has ended. With
// ThreadState 'S', the call the thread sleeps in.
long ThreadSystemCall(int tid);

}  // namespace testsupport
