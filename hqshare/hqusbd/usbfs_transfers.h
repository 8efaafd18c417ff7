#pragma once
// Waits of the transfer engine, in milliseconds. The release library keeps
// the defaults.
struct USBFS_TIMINGS {
    int controlTimeoutMs;    // 0: the "ControlTimeout" setting (seconds)
    int reapPollMs;          // the reaper's poll; it notices a stop this fast
    int unresponsiveMs;      // the completion worker's wait for earlier chunks
    int removeFirstWaitMs;   // removal: first wait for discarded URBs
    int removeSecondWaitMs;  // removal: second wait
};

// Null restores the defaults. Not while transfers run.
void Usbfs_setTimings(const USBFS_TIMINGS* timings);
