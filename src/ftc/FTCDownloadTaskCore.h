#pragma once
// What the window download and the copy-paste/drag download share: the
// "downloadFile" and "downloadBlock" exchange, the block table with two
// requests in flight, decompression, the MD5 check and the once-only end
// (finish or cancel). A kind supplies where a verified block goes and what
// its first steps, its end and its failed state do.
//
// Threads: the task thread sends requests; replies are checked and handed
// over on the delivering threads, two blocks at once, each claimed in the
// block table so a duplicate reply is never counted twice. StopTask waits
// for the pass under way, so a file is never closed under a running step.
#include <QJsonObject>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ftc/FTCReplyReaders.h"
#include "ftc/FTCTaskBase.h"

class FTCDataUnCompressBase;

class FTCDownloadTaskCore : public FTCTaskBase {
public:
    ~FTCDownloadTaskCore() override;

    void OnFTCDataReceived(int jsonLen, const char* json, int dataLen, const char* data) override;
    void OnFTCDataSentFailed(int jsonLen, const char* json, int dataLen, const char* data) override;

    int32_t SendingBlocks() const { return m_nSendingBlocks.load(); }

protected:
    // stepSend: the step that sends "downloadFile"; the next one waits for it.
    FTCDownloadTaskCore(FTCSessionMgr* sessionMgr, int stepSend);

    // Kind hooks.
    virtual void AddRequestMembers(QJsonObject& request) = 0;
    // Resends of a failed "downloadFile" before the task fails.
    virtual int MaxRequestRetries() const = 0;
    // Called with the block-table claim held; false fails the task (the kind
    // has set the code).
    virtual bool DeliverBlock(int blockID, const char* plain, int plainLen, bool first) = 0;
    // Largest data part a reply may carry.
    virtual int64_t MaxReceivedLength() const { return m_nBlockSize; }
    // The step an accepted reply without a block leads to.
    virtual int StepAfterReply() const = 0;
    // Before a first block in the reply is accepted; false fails the task.
    virtual bool PrepareFirstBlock() { return true; }
    virtual bool ReportsProgress() const { return true; }

    void ProcSendRequest();
    void ProcDownloadBlocks();
    void ProcRefillDownloadBlocks();
    void ProcCancelFile();
    void SendThroughPool(const char* request);
    // Fails the task unless it is already failed, finished or finishing.
    void Fail(int code);
    // Step change only from the expected step.
    bool AdvanceStep(int from, int to);
    std::string JsonText(const QJsonObject& o);

    const int m_nStepSend;
    int m_nRequestRetry = 0;
    std::atomic<int32_t> m_nSendingBlocks{0};
    // 0 open, 1 finishing, 2 finished, 3 cancelled: whoever moves it off 0
    // alone ends the file, the other side then does nothing.
    std::atomic<int> m_nFinish{0};
    // Held by a pass of the task thread; StopTask waits for it.
    std::mutex m_mtxPass;

private:
    void ProcResponseRequest(int jsonLen, const char* json, int dataLen, const char* data);
    void ProcResponseDownloadBlock(int jsonLen, const char* json, int dataLen, const char* data);
    void AcceptBlock(int blockID, const std::string& md5, int compressedType, const char* data,
                     int dataLen, bool first);
    bool PackAndSendDownloadRequest(int blockID);
    FTCDataUnCompressBase* Decompressor();

    std::mutex m_mtxReply;  // one "downloadFile" reply at a time
    std::mutex m_mtxDecompressor;
    std::unique_ptr<FTCDataUnCompressBase> m_pDataUnCompress;
};
