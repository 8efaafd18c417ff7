#pragma once
// What the window upload and the copy-paste/drag upload share: the file cut
// into 5 MiB blocks, the "uploadFile" announcement (optionally with block
// 0), "uploadBlock" requests with the raw block's MD5, two in flight, zlib
// when the remote side offers it (given up after repeated failures), and the
// once-only end with "closeFile" or "cancelFile".
//
// Blocks are read with pread until complete: a file that shrank under the
// transfer fails with code 7 instead of sending zero padding.
#include <QJsonObject>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ftc/FTCTaskBase.h"

class FTCDataCompressBase;

class FTCUploadTaskCore : public FTCTaskBase {
public:
    ~FTCUploadTaskCore() override;

    void OnFTCDataReceived(int jsonLen, const char* json, int dataLen, const char* data) override;
    void OnFTCDataSentFailed(int jsonLen, const char* json, int dataLen, const char* data) override;
    int CloseFileHandle() override;

    int32_t SendingBlocks() const { return m_nSendingBlocks.load(); }
    int32_t CompressFailures() const { return m_nCompressFailed; }

protected:
    explicit FTCUploadTaskCore(FTCSessionMgr* sessionMgr);

    // Kind hooks.
    virtual std::string LocalPath() const = 0;
    virtual void AddRequestMembers(QJsonObject& request, const std::string& block0MD5) = 0;
    virtual bool SendBlockMD5() const = 0;
    // Reads "error" in the "uploadFile" reply.

    bool ProcInit();
    void ProcSendRequest();
    void ProcUploadBlocks();
    void ProcRefillUploadBlocks();
    // Step 5: "closeFile" once every block is acknowledged.
    void ProcCloseFile();
    void ProcCancelFile();
    void Fail(int code);
    bool AdvanceStep(int from, int to);
    void StopCommon();

    std::string m_strFullPath;
    std::atomic<int32_t> m_nSendingBlocks{0};
    int m_nRequestRetry = 0;
    std::atomic<int> m_nFinish{0};  // 0 open, 1 closing, 2 closed, 3 cancelled
    std::mutex m_mtxPass;

private:
    void ProcResponseRequest(int jsonLen, const char* json);
    void ProcResponseUploadBlock(int jsonLen, const char* json);
    bool GetBlockData(int blockID, int& outLen, bool& compressed, std::string& md5);
    // The block's data in the block buffer: the one read ahead when it is
    // that block, else read now.
    bool TakeBlockData(int blockID, int& outLen, bool& compressed, std::string& md5);
    // While both connections carry a block, the next one is read, hashed
    // and compressed, so it goes out as soon as a connection is free.
    void ReadAheadNextBlock();
    bool PackAndSendUploadBlockRequest(int blockID);
    void SendThroughPool(const char* request);

    std::vector<char> m_vecBlockBuf;
    // What the block buffer holds (task thread only): block id (-1: none),
    // the length to send, whether it is compressed, and the raw block's MD5.
    struct BufferedBlock {
        int id = -1;
        int len = 0;
        bool compressed = false;
        std::string md5;
    } m_buffered;
    std::unique_ptr<FTCDataCompressBase> m_pDataCompress;
    int m_nCompressFailed = 0;
    bool m_bBlock0WithRequest = false;
    std::mutex m_mtxFile;
};
