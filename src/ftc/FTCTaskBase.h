#pragma once
// The abstract transfer task: one file moved in numbered blocks through the
// session pool. The base holds what every kind shares (identity, times and
// size, the block table, the step, the open file, the error, the listener),
// runs the task thread, and gives the block arithmetic, the MD5 text and the
// local file operations (temporary download file, rename, times).
//
// Threads: the task's own thread runs ProcTask; replies and send failures
// arrive on the pool's threads; the task manager and the progress dialog
// stop and delete. m_mtxBlock guards the block table.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class FTCSessionMgr;
class IFTCTaskProgressListener;

struct ST_FTC_BLOCKINFO {
    uint8_t nState = 0;  // 0 pending, 1 in flight, 2 done
    std::string strBlockID;
    std::string strMD5;   // 32 lower-case hex digits; empty until known
    int32_t nDataSize = 0;  // bytes as transferred (compressed when it was)
    // A reply for this block is being checked and written; a second reply
    // for the same block (a duplicate) is not taken meanwhile.
    bool bClaimed = false;
};

class FTCTaskBase {
public:
    static constexpr int kBlockSize = 5242880;
    enum Step { kStepFailed = 6, kStepFinished = 7 };

    explicit FTCTaskBase(FTCSessionMgr* sessionMgr);
    virtual ~FTCTaskBase();
    FTCTaskBase(const FTCTaskBase&) = delete;
    FTCTaskBase& operator=(const FTCTaskBase&) = delete;

    virtual void StopTask(int reason) = 0;
    virtual void OnFTCDataReceived(int jsonLen, const char* json, int dataLen, const char* data) = 0;
    virtual void OnFTCDataSentFailed(int jsonLen, const char* json, int dataLen,
                                     const char* data) = 0;
    virtual void Run() = 0;
    virtual void ProcTask() = 0;
    virtual int CloseFileHandle();

    void SetFileID(const std::string& id) { m_strFileID = id; }
    void SetFileName(const std::string& name);
    void SetSrcFolder(const std::string& folder);
    void SetDestFolder(const std::string& folder);
    void SetCompressOption(bool on) { m_bCompressOption = on; }
    void SetStopFlag();
    void SetErrorCode(int code) { m_nErrorCode = code; }
    void SetErrorMsg(const std::string& text);
    // A copy taken under the lock SetErrorMsg writes under: the text is set
    // on a delivering thread and read on the GUI thread.
    std::string GetErrorMsg();

    void SetTaskStep(int step);
    int GetTaskStep() const { return m_nStep.load(); }
    // No listener call runs or starts once this returns: the listener may
    // go while the task still ends on other threads.
    void DetachListener();
    bool NotifyProgress(uint64_t fileSize, const int& blockSize, const int& blockCount);
    bool NotifyStatus(const int& kind, const int& value);

    static void CalcBlockInfo(uint64_t fileSize, int& blockCount, int& blockSize);

    bool GetNextBlockID(std::string& out);
    bool IsAllBlocksDone();
    void SetBlockState(int blockID, uint8_t state, bool setSize, int dataSize);
    bool IsBlockExist(int blockID);
    void SetBlockMD5(const std::string& blockID, const std::string& md5);

    static std::string CalcDataMD5(const char* data, int length);
    bool IsFilePathExist(const std::string& path);
    FILE* OpenFileHandle(const std::string& path);
    bool GetFileTimeSizeInfo(const std::string& path, uint64_t& createTime, uint64_t& modifyTime,
                             uint64_t& accessTime, uint64_t& size);
    FILE* CreateTmpFile(const std::string& name, const std::string& folder, uint64_t size);
    bool RenameTmpFile(const std::string& fileID, const std::string& fileName,
                       const std::string& folder);
    void DeleteTmpFile(const std::string& fileID, const std::string& folder);
    void PrintBenchMark();

    // Public for the task manager, as the other kinds read them.
    FTCSessionMgr* m_pSessionMgr;
    std::string m_strFileName;
    std::string m_strSrcFolder;
    std::string m_strDestFolder;
    std::string m_strFileID;
    std::string m_strCurFileName;
    std::string m_strCurSrcFolder;
    std::string m_strCurDestFolder;
    std::string m_strErrorMsg;
    uint64_t m_nCreateTime = 0;
    uint64_t m_nModifyTime = 0;
    uint64_t m_nAccessTime = 0;
    uint64_t m_nFileSize = 0;
    int32_t m_nBlockCount = 0;
    int32_t m_nBlockSize = 0;
    std::atomic<int32_t> m_nFinishedBlocks{0};
    std::mutex m_mtxBlock;
    std::map<int, ST_FTC_BLOCKINFO> m_mapBlock;
    // Set before the task runs; afterwards changed only under m_mtxListener.
    IFTCTaskProgressListener* m_pListener = nullptr;
    std::atomic<int32_t> m_nStep{0};
    FILE* m_pFile = nullptr;
    std::atomic<int32_t> m_nErrorCode{0};
    bool m_bAutoRemove = false;
    bool m_bCompressOption = true;
    int32_t m_nCompressedType = 0;
    uint32_t m_nStartTick = 0;
    uint32_t m_nEndTick = 0;
    int32_t m_nMaxCompressFail = 10;
    std::thread m_thread;
    // The task thread's id while TaskLoop runs, set by that thread itself:
    // m_thread is assigned by the starting thread after the task thread has
    // begun, so the task thread must never read m_thread to know itself.
    std::atomic<std::thread::id> m_taskThreadId{};
    std::atomic<bool> m_bStop{false};
    bool m_bBlockWithRequest = false;
    int32_t m_nFileAttribute = 0;
    // The name CreateTmpFile actually used in its folder (the fileID, or the
    // fileID with a suffix when a file of that name was already there).
    std::string m_strTmpFileName;

    // Whether the caller is the task's own thread (inside TaskLoop).
    bool OnTaskThread() const { return m_taskThreadId.load() == std::this_thread::get_id(); }
    // Moves the task to the failed step with `code` (when above 0), unless
    // it has failed or finished already; the step and the code are set under
    // m_mtxFail, which FailedCode takes, so a report never carries the code
    // of before. A leaf lock: nothing else is taken under it.
    void PublishFailure(int code);
    int32_t FailedCode();
    std::mutex m_mtxFail;

protected:
    // Starts m_thread on the shared loop; each kind's Run logs first.
    void StartTaskThread();
    // Ends the pause between passes early (a reply arrived, a stop).
    void WakeTask();
    // Joins the task thread; kinds that delete files the thread writes call
    // it first in their destructors. Not on the task's own thread.
    void JoinTaskThread();
    // Set by a pass the pool refused: the next pass comes soon, as a pool
    // slot frees without waking this task. Otherwise a task waits for a
    // reply, a failed send or a stop (with a long safety time-out).
    std::atomic<bool> m_bRetrySoon{false};

private:
    void TaskLoop();
    std::mutex m_mtxWake;
    std::condition_variable m_cvWake;
    bool m_bWake = false;
    std::mutex m_mtxError;
    // Held for each listener call (recursive: a listener may report again);
    // taken after m_mtxBlock, which some reports are made under, so a
    // listener must not call back into the task's block table.
    std::recursive_mutex m_mtxListener;
};
