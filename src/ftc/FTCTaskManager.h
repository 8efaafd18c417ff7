#pragma once
// The FTC engine of one remote session: owns the session pool and every
// transfer task, keyed by fileID. The file-transfer window creates, follows
// and stops tasks; queued copy-paste and drag actions become tasks on the
// manager's own thread; every reply of the pool reaches the task it names.
//
// Locking: the task-map lock covers only look-ups and changes of the map.
// Each task sits in a slot with a gate: a delivery holds it shared, a stop
// first raises the task's stop flag and then takes it exclusively once, so
// no delivery is under way or starts afterwards. Replies and stops thus run
// outside the map lock, and two replies of one task are handled at once.
// The action lock guards only the queue and is never held with the map lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ftc/FTCSessionMgr.h"
#include "ftc/IFTCSessionDataListener.h"
#include "ftc/ITransferTasks.h"
#include "transport/ConnParam.h"

class FTCTaskBase;
class IFTCSessionInfoProvider;
class IFTCTaskProgressListener;

struct ST_FTC_ACTIONINFO {
    int type = 0;  // 2 copy-paste upload, 3 copy-paste download, 4 drag upload, 5 drag download
    std::string fileID;
    std::string fileName;
    std::string remotePath;
    std::string localPath;
};

struct FTCTaskManagerOptions {
    // Makes the pool's sessions (default: the program's FTC sessions).
    FTCSessionMgr::SessionMaker sessionMaker;
    // Clock of fileIDs (default: the time stamp of MakeTimeStampId).
    std::function<uint32_t()> stampClock;
    // Pause between offers of a copy-paste or drag block that the reader has
    // not made room for (31 offers in all).
    int streamRetryPauseMs = 100;
};

class FTCTaskManager : public IFTCSessionDataListener, public ITransferTasks {
public:
    using Options = FTCTaskManagerOptions;

    FTCTaskManager(const std::string& sessionKey, const std::string& fileSessionID,
                   Options options = Options());
    ~FTCTaskManager();
    FTCTaskManager(const FTCTaskManager&) = delete;
    FTCTaskManager& operator=(const FTCTaskManager&) = delete;

    void SetSessionInfoProvider(IFTCSessionInfoProvider* provider);
    bool Start();
    virtual void Run();
    void Stop();
    void Destroy();

    // Window transfers (GUI thread). Folders end with the path separator.
    std::string CreateTransferTask(bool upload, const std::string& fileName,
                                   const std::string& srcFolder, const std::string& destFolder,
                                   IFTCTaskProgressListener* listener) override;
    // Valid until the same thread stops the task.
    FTCTaskBase* GetTask(const std::string& fileID);
    std::string GetTaskErrorMsg(const std::string& fileID) override;
    // Stops, waits for and deletes the task on this thread.
    bool StopTask(const std::string& fileID);
    void StopTaskInBackground(const std::string& fileID) override;
    bool StopTaskThread(const std::string& fileID);

    // Queues a copy-paste or drag action. The local path must be one the
    // user chose on this computer (the file to send, or where a download
    // goes), never a path taken from remote data: an upload reads and sends
    // it as it is. The fileID must be one no task of this manager has.
    void AddAction(int type, const std::string& fileID, const std::string& fileName,
                   const std::string& localPath, const std::string& remotePath);

    int GetStartedSessionCount();

    bool OnFTCDataReceived(int jsonLength, const char* json, int dataLength,
                           const char* data) override;
    void OnFTCDataSentFailed(int jsonLength, const char* json, int dataLength,
                             const char* data) override;

    // The session fills the copy field by field before Start.
    ConnParam connParam;
    // The remote computer takes block data with the file request (feature 59).
    bool blockDataWithRequest = false;

    FTCSessionMgr* GetSessionMgr() { return m_pSessionMgr; }

private:
    struct TaskSlot {
        std::unique_ptr<FTCTaskBase> task;
        std::shared_mutex gate;
        std::atomic<bool> stopped{false};
    };
    using SlotPtr = std::shared_ptr<TaskSlot>;

    void ManagerThread();
    bool PopAction(ST_FTC_ACTIONINFO& out);
    void DispatchAction(const ST_FTC_ACTIONINFO& action);
    std::vector<std::string> CollectStoppedTasks();
    void ClearAllTask();
    SlotPtr Find(const std::string& fileID);
    // Raises the stop flag and waits until no delivery runs or can start.
    static void Quiesce(TaskSlot& slot);
    // Deletes the slot's task, or leaves it to the manager thread when this
    // thread is the task's own or is inside a delivery to it.
    void Delete(const SlotPtr& slot);
    void DeleteDeferred();
    // Deletes the slot's task outside its gate.
    static void DeleteTaskOf(TaskSlot& slot);
    // Deletes every task without StopTask (the session is ending).
    void DeleteAllTasks();
    void SetupTask(FTCTaskBase* task);

    std::string m_strSessionKey;
    std::string m_strFileSessionID;
    const std::function<uint32_t()> m_stampClock;
    const int m_streamRetryPauseMs;
    IFTCSessionInfoProvider* m_pInfoProvider = nullptr;
    FTCSessionMgr* m_pSessionMgr = nullptr;

    std::mutex m_mtxTasks;
    uint32_t m_nLastStamp = 0;  // under m_mtxTasks
    std::map<std::string, SlotPtr> m_mapTasks;

    std::mutex m_mtxAction;
    std::deque<ST_FTC_ACTIONINFO> m_queAction;
    const bool m_bActionCompress = true;

    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    std::mutex m_mtxWake;
    std::condition_variable m_cvWake;

    // Tasks to stop on the manager thread (StopTaskInBackground).
    std::mutex m_mtxStops;
    std::vector<std::string> m_stops;
    std::vector<std::string> TakeStops();

    // Tasks that asked to be deleted from their own thread.
    std::mutex m_mtxDeferred;
    std::vector<SlotPtr> m_deferred;
};
