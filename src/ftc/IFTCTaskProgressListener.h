#pragma once
// How a transfer task reports to the progress dialog that started it. Called
// on the task's own thread or on an FTC session's thread.
#include <cstdint>

class IFTCTaskProgressListener {
public:
    virtual void OnFTCProgress(uint64_t fileSize, const int& blockSize, const int& blockCount) = 0;
    // kind: 0 started, 1 progress (finished blocks), 2 finished, 3 a block is
    // sent again (its number), 4 failed (error code), 5 aborted.
    virtual void OnFTCStatusUpdate(const int& kind, const int& value) = 0;

protected:
    ~IFTCTaskProgressListener() = default;
};

enum FTCTaskStatusKind {
    kFTCStatusStarted = 0,
    kFTCStatusProgress = 1,
    kFTCStatusFinished = 2,
    kFTCStatusResend = 3,
    kFTCStatusError = 4,
    kFTCStatusAborted = 5,
};
