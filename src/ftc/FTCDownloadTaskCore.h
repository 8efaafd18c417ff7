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
#include <memory>
#include <mutex>
#include <string>

#include "ftc/FTCReplyReaders.h"
#include "ftc/FTCTaskCore.h"

class FTCDataUnCompressBase;

class FTCDownloadTaskCore : public FTCTaskCore {
public:
    ~FTCDownloadTaskCore() override;

protected:
    FTCDownloadTaskCore(FTCSessionMgr* sessionMgr, const Kind& kind);

    // Kind hooks.
    virtual void AddRequestMembers(QJsonObject& request) = 0;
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

    void ProcBlocks() override { ProcDownloadBlocks(); }
    void ProcRefillBlocks() override { ProcRefillDownloadBlocks(); }
    bool ProcReply(const std::string& request, int jsonLen, const char* json, int dataLen,
                   const char* data) override;

    void ProcSendRequest();
    void ProcDownloadBlocks();
    void ProcRefillDownloadBlocks();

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
