/*
 * Drives one file upload through numbered steps: 0 opens the file and lists its blocks, 1 sends
 * the file request, 2 waits for its reply, 3 and 4 send the blocks, and 5 leads to the close. Each
 * AdvanceStep call names the step it leaves as well as the one it enters. Replies may come in on
 * other threads while the task thread sends, so acknowledgements are booked under m_mtxBlock and
 * the handle is looked up under m_mtxFile. A block's nState is 0 before sending, 1 while it awaits
 * its acknowledgement and 2 once acknowledged.
 */
#include "ftc/FTCUploadTaskCore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/Logger.h"
#include "ftc/FTCDataCompressZlib.h"
#include "ftc/FTCReplyReaders.h"
#include "ftc/FTCSessionMgr.h"
#include "ftc/FileHelpers.h"
#include "ftc/IFTCTaskProgressListener.h"
#include "cloud/RestLogMask.h"

using ftcreply::Verdict;

FTCUploadTaskCore::FTCUploadTaskCore(FTCSessionMgr* sessionMgr, const Kind& kind)
    : FTCTaskCore(sessionMgr, kind, "uploadBlock") {}

// The thread is joined first, so it cannot be reading when the handle is closed.
FTCUploadTaskCore::~FTCUploadTaskCore() {
    JoinTaskThread();
    CloseFileHandle();
}

// Hides the base method to take the lock under which ProcInit stores m_pFile and GetBlockData
// looks it up.
int FTCUploadTaskCore::CloseFileHandle() {
    std::lock_guard<std::mutex> lock(m_mtxFile);
    return FTCTaskBase::CloseFileHandle();
}

void FTCUploadTaskCore::ProcFirstSteps(int step) {
    if (step == 0)
        ProcInit();
    else if (step == 1)
        ProcSendRequest();
}

// Step 0. A file that is missing or cannot be opened ends in Fail(1) before any request is sent.
// An empty file is valid: it gets no blocks, and the reply to its request leads straight to step
// 5.
bool FTCUploadTaskCore::ProcInit() {
    m_strFullPath = LocalPath();
    uint64_t size = 0;
    if (!IsFilePathExist(m_strFullPath) ||
        !GetFileTimeSizeInfo(m_strFullPath, m_nCreateTime, m_nModifyTime, m_nAccessTime, size)) {
        Fail(1);
        return false;
    }
    FILE* f = OpenFileHandle(m_strFullPath);
    if (!f) {
        Fail(1);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mtxFile);
        m_pFile = f;
    }
    m_nFileSize = size;
    if (size) {
        CalcBlockInfo(size, m_nBlockCount, m_nBlockSize);
    } else {
        m_nBlockCount = 0;
        m_nBlockSize = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_mtxBlock);
        for (int i = 0; i < m_nBlockCount; ++i) {
            // An entry already in the map keeps its state and MD5.
            if (m_mapBlock.count(i))
                continue;
            ST_FTC_BLOCKINFO info;
            info.strBlockID = std::to_string(i);
            m_mapBlock.emplace(i, std::move(info));
        }
    }
    // One buffer serves every block, so it has the size of a full block even if the last one is
    // shorter.
    if (m_nBlockSize > 0)
        m_vecBlockBuf.resize(static_cast<size_t>(m_nBlockSize));
    AdvanceStep(0, 1);
    NotifyProgress(m_nFileSize, m_nBlockSize, m_nBlockCount);
    return true;
}

// Reads the block into m_vecBlockBuf, hashes it and, once a compression type is agreed, compresses
// it in place. outLen is the number of bytes to send, so it is the compressed length when
// compressed is true. With no blocks the range check turns every number away, which keeps the
// modulo below from dividing by zero for an empty file.
bool FTCUploadTaskCore::GetBlockData(int blockID, int& outLen, bool& compressed, std::string& md5) {
    compressed = false;
    if (blockID < 0 || blockID >= m_nBlockCount) {
        LOG_ERROR("File [{}] request block [{}] error", PeerLogText(m_strCurFileName), blockID);
        return false;
    }
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_mtxFile);
        if (m_pFile)
            fd = fileno(m_pFile);
    }
    if (fd < 0) {
        LOG_ERROR("File [{}] request block [{}] ptr error", PeerLogText(m_strCurFileName), blockID);
        return false;
    }
    if (static_cast<int>(m_vecBlockBuf.size()) < m_nBlockSize) {
        LOG_ERROR("File [{}] request block [{}] out buff error", PeerLogText(m_strCurFileName), blockID);
        return false;
    }
    int len = m_nBlockSize;
    // Only the last block can be short. With 5 MiB blocks, a 12 MiB file has block 2 at offset 10
    // MiB with 2 MiB; a 10 MiB file leaves no remainder, so its block 1 stays full.
    if (blockID == m_nBlockCount - 1 && m_nFileSize % static_cast<uint64_t>(m_nBlockSize))
        len = static_cast<int>(m_nFileSize % static_cast<uint64_t>(m_nBlockSize));
    // The cast comes before the multiplication because an int product would overflow: with 5 MiB
    // blocks, block 410 already starts beyond 2^31.
    const off_t offset = static_cast<off_t>(blockID) * m_nBlockSize;
    // A short read is read on; the end of the file before the block is
    // complete means the file shrank, and zero padding would pass the MD5.
    int done = 0;
    while (done < len) {
        const ssize_t n = ::pread(fd, m_vecBlockBuf.data() + done, static_cast<size_t>(len - done),
                                  offset + done);
        // A signal interrupted the read before any byte arrived; the same range is asked for
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            LOG_ERROR("File [{}] failed to read data, pos:[{}], nBlockSize:[{}], error code:[{}]",
                      PeerLogText(m_strCurFileName), offset, len, errno);
            return false;
        }
        if (n == 0) {
            LOG_ERROR("File [{}] request block [{}] read block data error: file ends at {}",
                      PeerLogText(m_strCurFileName), blockID, offset + done);
            return false;
        }
        done += static_cast<int>(n);
    }
    // The hash must come before compression, which overwrites the same buffer. It therefore covers
    // the plain file bytes, not the bytes sent.
    md5 = CalcDataMD5(m_vecBlockBuf.data(), len);
    outLen = len;
    if (m_nCompressedType != 0 && m_pDataCompress) {
        int out = 0;
        if (m_pDataCompress->CompressData(len, m_vecBlockBuf.data(),
                                          static_cast<int>(m_vecBlockBuf.size()),
                                          m_vecBlockBuf.data(), &out)) {
            // Each success pays back one earlier failure, so only failures that outnumber
            // successes add up. With a limit of 3, the fourth unpaid failure turns compression
            // off, and it stays off because ProcResponseRequest picks a type only while there is
            // no compressor.
            if (m_nCompressFailed > 0)
                --m_nCompressFailed;
            compressed = true;
            outLen = out;
            return true;
        }
        ++m_nCompressFailed;
        LOG_ERROR("File [{}] compress block [{}] failed times:{}", PeerLogText(m_strCurFileName), blockID,
                  m_nCompressFailed);
        if (m_nCompressFailed > m_nMaxCompressFail) {
            m_nCompressedType = 0;
            LOG_INFO("File [{}] switch back to non-compress mode", PeerLogText(m_strCurFileName));
        }
    }
    return true;
}

// Serves the block from m_vecBlockBuf if m_buffered says it is already there, otherwise reads it.
// The buffer and its description carry no lock of their own, so calls must not overlap.
bool FTCUploadTaskCore::TakeBlockData(int blockID, int& outLen, bool& compressed,
                                      std::string& md5) {
    if (m_buffered.id == blockID) {
        outLen = m_buffered.len;
        compressed = m_buffered.compressed;
        md5 = m_buffered.md5;
        return true;
    }
    // Cleared before the read, since GetBlockData overwrites the buffer: after a failed read the
    // old entry would vouch for bytes that are gone.
    m_buffered = BufferedBlock();
    if (!GetBlockData(blockID, outLen, compressed, md5))
        return false;
    // Kept until another block is read: a send the pool refuses is retried
    // without reading and hashing the block again.
    m_buffered = {blockID, outLen, compressed, md5};
    return true;
}

// Prepares the next block while all sessions are busy, so that it can go out as soon as one is
// free. It only looks at the next number and sends nothing.
void FTCUploadTaskCore::ReadAheadNextBlock() {
    if (m_bStop || m_nStep.load() != 4)
        return;
    std::string next;
    if (!GetNextBlockID(next))
        return;
    const int id = std::atoi(next.c_str());
    if (m_buffered.id == id)
        return;
    int len = 0;
    bool compressed = false;
    std::string md5;
    // A block that cannot be read here fails when its send reads it again.
    TakeBlockData(id, len, compressed, md5);
}

// Step 1. Describes the file and its block list; the MD5s in the list stay empty, as each block is
// hashed only when it is read.
void FTCUploadTaskCore::ProcSendRequest() {
    if (!PoolAvailable()) {
        LOG_ERROR("[{}] ProcSendRequest w/o sessionctrl", PeerLogText(m_strCurFileName));
        Fail(1);
        return;
    }
    QJsonObject o;
    o.insert("request", "uploadFile");
    o.insert("fileID", QString::fromStdString(m_strFileID));
    o.insert("fileName", QString::fromStdString(m_strCurFileName));
    if (m_bCompressOption)
        o.insert("compressedOption", "1");
    o.insert("createDate", QString::number(m_nCreateTime));
    o.insert("modifyDate", QString::number(m_nModifyTime));
    o.insert("accessDate", QString::number(m_nAccessTime));
    o.insert("fileSize", QString::number(m_nFileSize));
    o.insert("blockSize", QString::number(m_nBlockSize));
    if (m_nBlockCount > 0) {
        QJsonArray blocks;
        for (int i = 0; i < m_nBlockCount; ++i)
            blocks.append(QJsonObject{{"id", QString::number(i)}, {"md5", ""}});
        o.insert("blocks", blocks);
    }
    int dataLen = 0;
    std::string md5;
    // Remembered for ProcResponseRequest, which accepts an acknowledgement of block 0 only if its
    // data really went along. An empty file has no block to send.
    m_bBlock0WithRequest = m_bBlockWithRequest && m_nFileSize > 0;
    if (m_bBlock0WithRequest) {
        bool compressed = false;
        if (!TakeBlockData(0, dataLen, compressed, md5)) {
            LOG_ERROR("[{}] ProcSendRequest BlockID[{}], failed to get block data",
                      PeerLogText(m_strCurFileName), 0);
            Fail(7);
            return;
        }
        SetBlockMD5("0", md5);
        o.insert("blockID", "0");
        if (compressed)
            o.insert("compressedType", QString::number(m_nCompressedType));
    }
    AddRequestMembers(o, md5);
    const std::string text = JsonText(o);
    // The step must change before the send: the reply can arrive on another thread before
    // SendRequest returns, and at step 1 it would be taken as an error and fail the task.
    if (!AdvanceStep(1, 2))
        return;
    if (!m_pSessionMgr->SendRequest(static_cast<int>(text.size()), text.c_str(), dataLen,
                                    dataLen ? m_vecBlockBuf.data() : nullptr, this)) {
        // The pool did not take the request, so the task goes back to step 1 to send it again; a
        // block 0 already read is still buffered.
        AdvanceStep(2, 1);
        m_bRetrySoon = true;
    }
}

// Returns false both when the task has failed and when the block merely was not sent;
// ProcRefillUploadBlocks stops its round in either case.
bool FTCUploadTaskCore::PackAndSendUploadBlockRequest(int blockID) {
    if (!PoolOrFail())
        return false;
    int len = 0;
    bool compressed = false;
    std::string md5;
    if (!TakeBlockData(blockID, len, compressed, md5)) {
        LOG_ERROR("[{}] ProcUploadBlocks BlockID[{}], failed to get block data", PeerLogText(m_strCurFileName),
                  blockID);
        Fail(7);
        return false;
    }
    // Reading and compressing can take a while, so a stop raised meanwhile is honoured before
    // anything is sent.
    if (m_bStop)
        return false;
    // Stored before the send, because the acknowledgement is checked against it and may arrive at
    // once.
    SetBlockMD5(std::to_string(blockID), md5);
    QJsonObject o;
    o.insert("request", "uploadBlock");
    o.insert("fileID", QString::fromStdString(m_strFileID));
    o.insert("blockID", QString::number(blockID));
    if (SendBlockMD5())
        o.insert("md5", QString::fromStdString(md5));
    if (compressed)
        o.insert("compressedType", QString::number(m_nCompressedType));
    if (!SendBlockRequest(blockID, JsonText(o), len, m_vecBlockBuf.data()))
        return false;
    LOG_DEBUG("[{}][{}] Send block[{}], MD5[{}]", PeerLogText(m_strCurFileName), PeerLogText(m_strFileID), blockID, md5);
    return true;
}

// Step 3 only opens the sending phase: the first round of blocks goes out in the same call that
// enters step 4.
void FTCUploadTaskCore::ProcUploadBlocks() {
    if (PoolOrFail() && AdvanceStep(3, 4))
        ProcRefillUploadBlocks();
}

void FTCUploadTaskCore::ProcRefillUploadBlocks() {
    if (!PoolOrFail())
        return;
    // One block per session at most: with 5 sessions and 3 blocks under way, this round sends up
    // to 2. With no room the loop is skipped and full stays true, so the time goes into reading
    // ahead.
    const int room = m_pSessionMgr->GetSessionCount() - m_nSendingBlocks.load();
    bool full = true;
    for (int i = 0; i < room && !m_bStop && m_nStep.load() == 4; ++i) {
        std::string next;
        if (!GetNextBlockID(next) || !PackAndSendUploadBlockRequest(std::atoi(next.c_str()))) {
            full = false;
            break;
        }
    }
    // Running out of blocks to send is not the end, as some may still await their acknowledgement;
    // only when all are done does the task go to step 5.
    if (IsAllBlocksDone()) {
        AdvanceStep(4, 5);
        return;
    }
    if (full)
        ReadAheadNextBlock();
}

// A stop that comes after the last acknowledgement still closes the file properly, since the
// upload is complete. Returns false at the other steps, where the transfer had not ended.
bool FTCUploadTaskCore::EndOnStop() {
    const int step = m_nStep.load();
    if (step == 5)
        ProcCloseFile();  // every block is acknowledged
    return step == 5 || step == kStepFinished;
}

// Returns false for a request name it does not handle, so the caller can tell that the reply was
// not used.
bool FTCUploadTaskCore::ProcReply(const std::string& request, int jsonLen, const char* json, int,
                                  const char*) {
    if (request == "uploadFile")
        ProcResponseRequest(jsonLen, json);
    else if (request == "uploadBlock")
        ProcResponseUploadBlock(jsonLen, json);
    else
        return false;
    return true;
}

// Handles the reply to the file request, which counts only at step 2. Repeats at steps 3 and 4 and
// latecomers after the end are ignored, while a reply before the request was sent fails the task.
void FTCUploadTaskCore::ProcResponseRequest(int jsonLen, const char* json) {
    const int step = m_nStep.load();
    if (step == 3 || step == 4) {
        LOG_DEBUG("[{}] already start upload [{}]", PeerLogText(m_strCurFileName), step);
        return;
    }
    if (step != 2) {
        if (step == 5 || step == kStepFailed || step == kStepFinished)
            return;
        LOG_ERROR("[{}] can not handle response request", PeerLogText(m_strCurFileName));
        LOG_ERROR("[{}] Wrong step [{}]", PeerLogText(m_strCurFileName), step);
        Fail(1);
        return;
    }
    ftcreply::UploadFileReply r;
    std::string why;
    const Verdict v = ftcreply::ReadUploadFile(json, jsonLen, r, why);
    if (v == Verdict::kRefused) {
        LOG_ERROR("[{}] Got error from QXS, [{}]", PeerLogText(m_strCurFileName), PeerLogText(r.error));
        // Set before Fail, so the remote side's text is in place when the failure becomes known.
        SetErrorMsg(r.error);
        Fail(3);
        return;
    }
    if (v != Verdict::kOk) {
        LOG_ERROR("[{}] {}", PeerLogText(m_strCurFileName), why);
        Fail(1);
        return;
    }
    if (r.compressedOption == 0) {
        LOG_INFO("QXS not support data compress");
    } else if (!m_pDataCompress && (r.compressedOption & 1) && m_bCompressOption) {
        m_pDataCompress = std::make_unique<FTCDataCompressZlib>();
        m_nCompressedType = 1;
        LOG_INFO("QXS supported compressed type[0x{:x}], QXC used [0x{:x}]", r.compressedOption,
                 m_nCompressedType);
    }
    NotifyStatus(kFTCStatusStarted, 0);
    // Only block 0, when it went with the request, can be acknowledged here.
    if (r.hasBlockID && r.blockID == 0 && m_bBlock0WithRequest) {
        std::lock_guard<std::mutex> lock(m_mtxBlock);
        auto it = m_mapBlock.find(0);
        // The state check keeps a repeated reply from counting block 0 twice.
        if (it != m_mapBlock.end() && it->second.nState == 0) {
            it->second.nState = 2;
            const int done = ++m_nFinishedBlocks;
            NotifyStatus(kFTCStatusProgress, done);
        }
    }
    std::string next;
    // Comes last, because step 3 lets blocks go out and they need the compression choice made
    // above. Step 5 follows directly if no block is left, as with an empty file or a single block
    // acknowledged here.
    AdvanceStep(2, GetNextBlockID(next) ? 3 : 5);
}

// Books one block acknowledgement. Replies may be handled in parallel, so finding the block,
// checking its state and marking it done happen under one lock.
void FTCUploadTaskCore::ProcResponseUploadBlock(int jsonLen, const char* json) {
    const int step = m_nStep.load();
    if (step != 4) {
        if (step == 5 || step == kStepFailed || step == kStepFinished)
            return;
        LOG_ERROR("[{}] can not handle response upload block", PeerLogText(m_strCurFileName));
        Fail(1);
        return;
    }
    ftcreply::UploadBlockReply r;
    std::string why;
    if (ftcreply::ReadUploadBlock(json, jsonLen, r, why) != Verdict::kOk) {
        LOG_ERROR("[{}] {}", PeerLogText(m_strCurFileName), why);
        Fail(1);
        return;
    }
    if (r.fileID != m_strFileID) {
        LOG_ERROR("[{}] Wrong fileID", PeerLogText(m_strCurFileName));
        Fail(1);
        return;
    }
    LOG_DEBUG("[{}][{}] Got block[{}], MD5[{}]", PeerLogText(m_strCurFileName), PeerLogText(m_strFileID), r.blockID, PeerLogText(r.md5));
    bool mismatch = false;
    {
        std::lock_guard<std::mutex> lock(m_mtxBlock);
        auto it = m_mapBlock.find(r.blockID);
        // Only a block waiting for its acknowledgement counts: a duplicate
        // or an unknown number changes nothing.
        if (it == m_mapBlock.end() || it->second.nState != 1)
            return;
        if (it->second.strMD5 == r.md5) {
            it->second.nState = 2;
            const int done = ++m_nFinishedBlocks;
            // Frees the block's place in the count from which ProcRefillUploadBlocks works out its
            // room. NotifyStatus runs with m_mtxBlock held, which keeps the reported counts
            // rising, but nothing it calls may take that mutex.
            DecrementSending();
            NotifyStatus(kFTCStatusProgress, done);
        } else {
            mismatch = true;
        }
    }
    // Fail runs only after the lock is released. A wrong hash is not retried: the block stays at
    // state 1 and the whole task fails.
    if (mismatch) {
        LOG_ERROR("[{}] block ID [{}] md5 not match", PeerLogText(m_strCurFileName), r.blockID);
        Fail(2);
    }
}
