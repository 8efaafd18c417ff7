#pragma once
// What the window upload and the copy-paste/drag upload share: the file cut
// into 5 MiB blocks, the "uploadFile" announcement (optionally with block
// 0), "uploadBlock" requests with the raw block's MD5, two in flight, zlib
// when the remote side offers it (given up after repeated failures), and the
// once-only end with "closeFile" or "cancelFile".
//
// Blocks are read with pread until complete: a file that shrank under the
// transfer fails with code 7 instead of sending zero padding.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ftc/FTCTaskCore.h"

class FTCDataCompressBase;

class FTCUploadTaskCore : public FTCTaskCore {
public:
    ~FTCUploadTaskCore() override;

    int CloseFileHandle() override;

protected:
    FTCUploadTaskCore(FTCSessionMgr* sessionMgr, const Kind& kind);

    // Kind hooks.
    virtual std::string LocalPath() const = 0;
    virtual void AddRequestMembers(QJsonObject& request, const std::string& block0MD5) = 0;
    virtual bool SendBlockMD5() const = 0;

    // 0 opens the file, 1 announces it, 2 waits for the answer.
    void ProcFirstSteps(int step) override;
    void ProcBlocks() override { ProcUploadBlocks(); }
    void ProcRefillBlocks() override { ProcRefillUploadBlocks(); }
    bool ProcReply(const std::string& request, int jsonLen, const char* json, int dataLen,
                   const char* data) override;
    int MaxRequestRetries() const override { return 5; }
    // A finished transfer stays finished; one whose every block is
    // acknowledged still closes.
    bool EndOnStop() override;

    bool ProcInit();
    void ProcSendRequest();
    void ProcUploadBlocks();
    void ProcRefillUploadBlocks();

    std::string m_strFullPath;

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
