#pragma once
// What the download and the upload cores share: the step change from an
// expected step, the once-only failure, the requests sent over the remote
// session's channel ("closeFile", "cancelFile"), the block requests counted
// in flight, a send the pool could not make, the reply routing, and the
// task's frame (its start, its passes, its stop). A core fills in its own
// steps; a kind names itself and says whether it reports to a listener (a
// window transfer) or ends by itself (a copy-paste or drag transfer).
//
// Threads: the task thread runs the passes under m_mtxPass; replies and
// failed sends arrive on the pool's threads; StopTask waits for the pass
// under way, so a file is never closed under a running step.
#include <QJsonObject>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "ftc/FTCTaskBase.h"

class FTCTaskCore : public FTCTaskBase {
public:
    // What a kind names and chooses in the shared steps.
    struct Kind {
        // The step that sends the file request; the next one waits for it.
        int stepSend;
        // The word of Run's log lines ("Download", "Upload", ...).
        const char* runName;
        bool runLogsInfo;
        // A copy-paste or drag transfer: it reports its failure to nobody
        // (its failed step is a pass of its own) and logs its stop's time.
        bool copyPaste;
    };

    ~FTCTaskCore() override;

    void Run() override;
    void ProcTask() override;
    void StopTask(int reason) override;
    void OnFTCDataReceived(int jsonLen, const char* json, int dataLen, const char* data) override;
    void OnFTCDataSentFailed(int jsonLen, const char* json, int dataLen, const char* data) override;

protected:
    // blockRequest: the request of one block ("downloadBlock", "uploadBlock").
    FTCTaskCore(FTCSessionMgr* sessionMgr, const Kind& kind, const char* blockRequest);

    // Core hooks.
    // The passes of the steps below the first block requests (0 to 2).
    virtual void ProcFirstSteps(int step) = 0;
    virtual void ProcBlocks() = 0;        // step 3
    virtual void ProcRefillBlocks() = 0;  // step 4
    virtual void ProcFinish() { ProcCloseFile(); }  // step 5
    // A pass in the failed step of a copy-paste kind.
    virtual void ProcFailed() {}
    // Handles a reply to one of the core's own requests; false for any
    // other request.
    virtual bool ProcReply(const std::string& request, int jsonLen, const char* json, int dataLen,
                           const char* data) = 0;
    // Resends of a failed file request before the task fails.
    virtual int MaxRequestRetries() const = 0;
    // Run by StopTask under the pass lock before the cancel; true when the
    // kind has ended the transfer itself (or it has ended already).
    virtual bool EndOnStop() { return false; }

    // Step change only from the expected step.
    bool AdvanceStep(int from, int to);
    // Fails the task unless it is already failed, finished or finishing.
    void Fail(int code);
    // Sends `request` for this file over the remote session's channel.
    void SendThroughPool(const char* request);
    // "closeFile" once every block is acknowledged, then the finished step.
    void ProcCloseFile();
    void ProcCancelFile();
    // Offers the block request `text` (with its data) to the pool. The block
    // is marked requested and counted before the pool has it, as the reply
    // can arrive before SendRequest returns; both are undone when the pool
    // turns it away, and the next pass then comes soon. False: the block
    // was not pending, or the pool refused.
    bool SendBlockRequest(int blockID, const std::string& text, int dataLen, const char* data);
    // One block request less in flight (never below 0).
    void DecrementSending();
    bool PoolAvailable() const;
    // Fails the task (code 1) when the pool is missing or has no connection.
    bool PoolOrFail();
    static std::string JsonText(const QJsonObject& o);

    const Kind m_kind;
    int m_nRequestRetry = 0;
    std::atomic<int32_t> m_nSendingBlocks{0};
    // 0 open, 1 finishing, 2 finished, 3 cancelled: whoever moves it off 0
    // alone ends the file, the other side then does nothing.
    std::atomic<int> m_nFinish{0};
    // Held by a pass of the task thread; StopTask waits for it.
    std::mutex m_mtxPass;

private:
    const char* const m_szBlockRequest;
    bool m_bErrorReported = false;
};
