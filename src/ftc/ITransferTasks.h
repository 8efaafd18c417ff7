#pragma once
// The transfer tasks a transfer run starts, follows and stops, one per
// file: what the transfer dialog uses of the session's task manager.
#include <string>

class IFTCTaskProgressListener;

class ITransferTasks {
public:
    virtual ~ITransferTasks() = default;
    // Makes and starts a task for sourceFolder + fileName into destFolder
    // (both ending with their side's separator), reporting to `listener`;
    // its file id, empty when none was made.
    virtual std::string CreateTransferTask(bool upload, const std::string& fileName,
                                           const std::string& srcFolder,
                                           const std::string& destFolder,
                                           IFTCTaskProgressListener* listener) = 0;
    // The error text the peer reported for the task (empty when none).
    virtual std::string GetTaskErrorMsg(const std::string& fileID) = 0;
    // Stops and removes the task without waiting for it: the listener hears
    // nothing from the task once this returns, and the stop itself, which
    // may wait for a slow link, runs on a worker.
    virtual void StopTaskInBackground(const std::string& fileID) = 0;
};
