/*
 * Downloads a file as a sequence of steps shared by the task thread and the threads that deliver
 * replies. The file request moves from stepSend to the waiting step, its reply fills the block
 * table, step 3 opens the block phase, step 4 keeps requests in flight and step 5 means that all
 * blocks are done. Both kinds of reply end in AcceptBlock, which claims a block, checks its length
 * and MD5 and hands it to DeliverBlock. The block table is guarded by m_mtxBlock, which is not
 * held during decompression or delivery.
 */
#include "ftc/FTCDownloadTaskCore.h"

#include <QJsonDocument>

#include <thread>
#include <vector>

#include "common/Logger.h"
#include "ftc/FTCDataUnCompressZlib.h"
#include "ftc/FTCSessionMgr.h"
#include "ftc/IFTCTaskProgressListener.h"
#include "cloud/RestLogMask.h"

using ftcreply::Verdict;

FTCDownloadTaskCore::FTCDownloadTaskCore(FTCSessionMgr* sessionMgr, const Kind& kind)
    : FTCTaskCore(sessionMgr, kind, "downloadBlock") {}

// The thread is joined here because the members and overrides of this class are already gone when
// the base destructor runs.
FTCDownloadTaskCore::~FTCDownloadTaskCore() { JoinTaskThread(); }

void FTCDownloadTaskCore::ProcSendRequest() {
    if (!PoolAvailable()) {
        LOG_ERROR("[{}] ProcSendRequest w/o session", PeerLogText(m_strCurFileName));
        Fail(1);
        return;
    }
    LOG_DEBUG("[{}] ProcSendRequest file", PeerLogText(m_strCurFileName));
    QJsonObject o;
    o.insert("request", "downloadFile");
    o.insert("fileID", QString::fromStdString(m_strFileID));
    o.insert("fileName", QString::fromStdString(m_strCurFileName));
    if (m_bCompressOption)
        o.insert("compressedOption", "1");
    // Asks for block 0 along with the file details, which saves a round trip; ProcResponseRequest
    // handles such a reply through hasBlock.
    if (m_bBlockWithRequest)
        o.insert("blockID", "0");
    AddRequestMembers(o);
    const std::string text = JsonText(o);
    // The reply may come before SendRequest returns: move to the waiting
    // step first and back when the pool turns the request away.
    if (!AdvanceStep(m_kind.stepSend, m_kind.stepSend + 1))
        return;
    if (!m_pSessionMgr->SendRequest(static_cast<int>(text.size()), text.c_str(), 0, nullptr,
                                    this)) {
        // The pool did not take the request, so the step goes back and the same request can be
        // made again.
        AdvanceStep(m_kind.stepSend + 1, m_kind.stepSend);
        m_bRetrySoon = true;
    }
}

bool FTCDownloadTaskCore::PackAndSendDownloadRequest(int blockID) {
    if (!PoolAvailable())
        return false;
    QJsonObject o;
    o.insert("request", "downloadBlock");
    o.insert("fileID", QString::fromStdString(m_strFileID));
    o.insert("blockID", QString::number(blockID));
    const std::string text = JsonText(o);
    // Checked just before sending, so a stop that came while the text was being built still holds
    // the request back. The false also ends the refill loop.
    if (m_bStop) {
        LOG_ERROR("[{}] Skip to send FTC data BlockID[{}] due to thread aborted..",
                  PeerLogText(m_strCurFileName), blockID);
        return false;
    }
    if (!SendBlockRequest(blockID, text, 0, nullptr))
        return false;
    LOG_DEBUG("[{}][{}] Send block[{}]", PeerLogText(m_strCurFileName), PeerLogText(m_strFileID), blockID);
    return true;
}

void FTCDownloadTaskCore::ProcDownloadBlocks() {
    if (PoolOrFail() && AdvanceStep(3, 4))
        ProcRefillDownloadBlocks();
}

void FTCDownloadTaskCore::ProcRefillDownloadBlocks() {
    // A pool whose connections have all ended answers no outstanding block
    // and sends no new request: without this check the task would wait in
    // this step for ever and its run would never end.
    if (!PoolOrFail())
        return;
    // One request per connection: with 4 sessions and 3 blocks outstanding there is room for 1. If
    // connections have dropped, the result can be negative and the loop does not run.
    const int room = m_pSessionMgr->GetSessionCount() - m_nSendingBlocks.load();
    for (int i = 0; i < room && !m_bStop; ++i) {
        std::string next;
        if (!GetNextBlockID(next) || !PackAndSendDownloadRequest(std::atoi(next.c_str())))
            break;
    }
    // Tested on every pass, because AcceptBlock only wakes the task after a later block and leaves
    // the move from step 4 to step 5 to this line.
    if (IsAllBlocksDone())
        AdvanceStep(4, 5);
}

// True means only that the request name was known; a bad reply is reported through Fail, not
// through this result.
bool FTCDownloadTaskCore::ProcReply(const std::string& request, int jsonLen, const char* json,
                                    int dataLen, const char* data) {
    if (request == "downloadFile")
        ProcResponseRequest(jsonLen, json, dataLen, data);
    else if (request == "downloadBlock")
        ProcResponseDownloadBlock(jsonLen, json, dataLen, data);
    else
        return false;
    return true;
}

void FTCDownloadTaskCore::ProcResponseRequest(int jsonLen, const char* json, int dataLen,
                                              const char* data) {
    // Held to the end, so a duplicate file reply on another thread waits and then sees the step
    // this one has reached.
    std::lock_guard<std::mutex> reply(m_mtxReply);
    const int step = m_nStep.load();
    const int waitStep = m_kind.stepSend + 1;
    if (step != waitStep) {
        // Repeated replies while the transfer is being set up are harmless.
        if (step > waitStep && step <= 3) {
            LOG_DEBUG("[{}] already start download [{}]", PeerLogText(m_strCurFileName), step);
            return;
        }
        // A task that has ended ignores the reply quietly. One that is still running in any other
        // step fails.
        if (step == kStepFailed || step == kStepFinished || m_nFinish.load() != 0)
            return;
        LOG_ERROR("[{}] can not handle response request", PeerLogText(m_strCurFileName));
        Fail(1);
        return;
    }
    ftcreply::DownloadFileReply r;
    std::string why;
    const Verdict v = ftcreply::ReadDownloadFile(json, jsonLen, data ? dataLen : 0, r, why);
    for (int i = 0; i < r.skippedBlocks; ++i)
        LOG_ERROR("[{}] Invalid blocks info", PeerLogText(m_strCurFileName));
    // Compared before the refusal is looked at, so an error meant for another file does not become
    // this task's message. An invalid reply skips the test and is reported with its own reason
    // below.
    if (v != Verdict::kInvalid && r.fileID != m_strFileID) {
        LOG_ERROR("[{}] Wrong fileID", PeerLogText(m_strCurFileName));
        Fail(1);
        return;
    }
    if (v == Verdict::kRefused) {
        LOG_ERROR("[{}] Got error from QXS, [{}]", PeerLogText(m_strCurFileName), PeerLogText(r.error));
        SetErrorMsg(r.error);
        Fail(3);
        return;
    }
    if (v != Verdict::kOk) {
        LOG_ERROR("[{}] {}", PeerLogText(m_strCurFileName), why);
        Fail(1);
        return;
    }
    if (r.accessNull)
        LOG_ERROR("[{}] Wrong access date, using create date instead", PeerLogText(m_strCurFileName));
    // These must be set before the step advances or a block is accepted, since AcceptBlock derives
    // each block's expected length from the file and block sizes.
    m_nCreateTime = r.createTime;
    m_nModifyTime = r.modifyTime;
    m_nAccessTime = r.accessTime;
    m_nFileSize = r.fileSize;
    m_nBlockSize = r.blockSize;
    m_nBlockCount = r.blockCount;
    {
        std::lock_guard<std::mutex> lock(m_mtxBlock);
        m_mapBlock.clear();
        // The table is rebuilt from the reply; if an id appears twice, emplace keeps the first
        // entry.
        for (const auto& [id, md5] : r.blocks) {
            ST_FTC_BLOCKINFO info;
            info.strBlockID = std::to_string(id);
            info.strMD5 = md5;
            m_mapBlock.emplace(id, std::move(info));
        }
    }
    // Only bit 0 counts: an option of 3 turns compression on, 2 does not.
    if (r.compressedOption & 1)
        m_nCompressedType = 1;
    else
        LOG_INFO("QXS not support data compress");
    // Another thread may have changed the step while the reply was being read, so it is tested
    // again before going on.
    if (m_nStep.load() != waitStep) {
        LOG_ERROR("[{}] Wrong step [{}]", PeerLogText(m_strCurFileName), m_nStep.load());
        Fail(1);
        return;
    }
    NotifyProgress(m_nFileSize, m_nBlockSize, static_cast<int>(r.blocks.size()));
    if (!r.hasBlock) {
        AdvanceStep(waitStep, StepAfterReply());
        return;
    }
    if (!PrepareFirstBlock())
        return;
    LOG_DEBUG("[{}][{}] Got block[{}], MD5[{}], nDataCompressedType[{}]", PeerLogText(m_strCurFileName),
              PeerLogText(m_strFileID), r.blockID, PeerLogText(r.md5), r.compressedType);
    AcceptBlock(r.blockID, r.md5, r.compressedType, data, dataLen, true);
}

void FTCDownloadTaskCore::ProcResponseDownloadBlock(int jsonLen, const char* json, int dataLen,
                                                    const char* data) {
    const int step = m_nStep.load();
    // Block replies are valid only in step 4. Unlike the file reply, this path takes no reply
    // lock, so two blocks can be processed at once and the claim in AcceptBlock keeps them apart.
    if (step != 4) {
        // A late duplicate after the last block changes nothing.
        if (step == 5 || step == kStepFailed || step == kStepFinished)
            return;
        LOG_ERROR("[{}] can not handle response download block", PeerLogText(m_strCurFileName));
        Fail(1);
        return;
    }
    ftcreply::DownloadBlockReply r;
    std::string why;
    const Verdict v = ftcreply::ReadDownloadBlock(json, jsonLen, data ? dataLen : 0, r, why);
    if (v != Verdict::kInvalid && r.fileID != m_strFileID) {
        LOG_ERROR("[{}] Wrong fileID", PeerLogText(m_strCurFileName));
        Fail(1);
        return;
    }
    if (v == Verdict::kRefused) {
        LOG_ERROR("[{}] Got error from QXS download block, [{}]", PeerLogText(m_strCurFileName), PeerLogText(r.error));
        SetErrorMsg(r.error);
        Fail(3);
        return;
    }
    if (v != Verdict::kOk) {
        LOG_ERROR("[{}] {}", PeerLogText(m_strCurFileName), why);
        Fail(1);
        return;
    }
    LOG_DEBUG("[{}][{}] Got block[{}], MD5[{}], nDataCompressedType[{}]", PeerLogText(m_strCurFileName),
              PeerLogText(m_strFileID), r.blockID, PeerLogText(r.md5), r.compressedType);
    AcceptBlock(r.blockID, r.md5, r.compressedType, data, dataLen, false);
}

FTCDataUnCompressBase* FTCDownloadTaskCore::Decompressor() {
    // The lock covers creation only. Threads then share the returned object without it, which
    // works because the zlib UnCompressData changes no member; a decompressor that keeps state
    // between calls would need its own lock.
    std::lock_guard<std::mutex> lock(m_mtxDecompressor);
    if (!m_pDataUnCompress || !m_pDataUnCompress->IsType(1))
        m_pDataUnCompress = std::make_unique<FTCDataUnCompressZlib>();
    return m_pDataUnCompress.get();
}

void FTCDownloadTaskCore::AcceptBlock(int blockID, const std::string& md5, int compressedType,
                                      const char* data, int dataLen, bool first) {
    if (dataLen > MaxReceivedLength()) {
        LOG_ERROR("[{}] Block data size [{}] over limit", PeerLogText(m_strCurFileName), dataLen);
        Fail(1);
        return;
    }
    // Claim the block: a reply counts only for a block that is waiting for
    // it (requested, or not yet requested for the block in the file reply).
    {
        std::lock_guard<std::mutex> lock(m_mtxBlock);
        auto it = m_mapBlock.find(blockID);
        if (it == m_mapBlock.end()) {
            // A block that is not in the table is dropped, but the transfer still moves on to step
            // 3 and requests its blocks the usual way.
            if (first)
                AdvanceStep(m_kind.stepSend + 1, 3);
            return;
        }
        // State 0 is not requested, 1 is requested and 2 is written. The block in the file reply
        // must be in 0 and a later one in 1, while bClaimed stops a second copy from being
        // processed while the first is worked on outside the lock.
        if (it->second.bClaimed || it->second.nState != (first ? 0 : 1)) {
            LOG_DEBUG("[{}] reply for block [{}] in state [{}] ignored", PeerLogText(m_strCurFileName), blockID,
                      it->second.nState);
            return;
        }
        it->second.bClaimed = true;
    }
    // The block in the file reply was never requested on its own, so it gives back no sending
    // slot.
    if (!first) {
        DecrementSending();
        // The next block is asked for while this one is checked and written.
        WakeTask();
    }
    // Ends the claim on each path after it. A written block becomes 2 and is counted; any other
    // returns to 0, so that it can be requested again. A code of 0 or more also fails the task,
    // after the lock is released, and -1 leaves that decision to the caller.
    auto release = [&](bool written, int code) {
        {
            std::lock_guard<std::mutex> lock(m_mtxBlock);
            auto& info = m_mapBlock[blockID];
            info.bClaimed = false;
            if (written) {
                info.nState = 2;
                info.nDataSize = dataLen;
                const int done = ++m_nFinishedBlocks;
                // Called with m_mtxBlock held, which keeps the counts in order; a listener must
                // not call back into anything that takes this lock.
                if (ReportsProgress())
                    NotifyStatus(kFTCStatusProgress, done);
            } else {
                info.nState = 0;
                info.nDataSize = 0;
            }
        }
        if (code >= 0)
            Fail(code);
        WakeTask();
    };
    const int64_t expected = ftcreply::BlockPlainLength(m_nFileSize, m_nBlockSize, blockID);
    const char* plain = data;
    int plainLen = dataLen;
    // Per delivering thread: the two replies in flight decompress at once.
    thread_local std::vector<char> inflated;
    if (compressedType != 0) {
        // Bit 0 marks zlib, so type 3 is accepted and type 2 is refused.
        if (!(compressedType & 1)) {
            LOG_ERROR("Unsupported uncompress type:[{}]", compressedType);
            release(false, 1);
            return;
        }
        FTCDataUnCompressBase* z = Decompressor();
        // A negative length has to be caught before the resize, where the cast to size_t would
        // turn it into a huge number.
        if (expected < 0 || !data) {
            release(false, 1);
            return;
        }
        // Reuses this thread's buffer; plain points into it only until the next compressed block
        // on the same thread.
        inflated.resize(static_cast<size_t>(expected));
        int out = static_cast<int>(expected);
        if (!z->UnCompressData(dataLen, data, static_cast<int>(expected), inflated.data(), &out)) {
            LOG_ERROR("File [{}] upload block [{}], uncompress data failed", PeerLogText(m_strCurFileName),
                      blockID);
            release(false, 1);
            return;
        }
        plain = inflated.data();
        plainLen = out;
    }
    // Covers raw blocks as well as inflated ones. Output that is too long has already failed in
    // UnCompressData, so for a compressed block this catches the short ones.
    if (expected < 0 || plainLen != expected) {
        LOG_ERROR("[{}] block [{}] holds {} bytes, its place needs {}", PeerLogText(m_strCurFileName), blockID,
                  plainLen, expected);
        release(false, 1);
        return;
    }
    // The MD5 is that of the plain bytes, so it can only be checked after decompression.
    const std::string own = CalcDataMD5(plain, plainLen);
    if (own != md5) {
        // A damaged block in the file reply is not fatal: it returns to state 0 without Fail and
        // the transfer goes on to step 3. The same mismatch in a later block fails the task with
        // code 2.
        if (first) {
            LOG_ERROR("[{}] Wrong block md5, block:[{}]", PeerLogText(m_strCurFileName), blockID);
            release(false, -1);
            AdvanceStep(m_kind.stepSend + 1, 3);
        } else {
            LOG_ERROR("[{}] Wrong block md5 {}, block:[{}], should be {}", PeerLogText(m_strCurFileName), own,
                      blockID, md5);
            release(false, 2);
        }
        return;
    }
    if (!DeliverBlock(blockID, plain, plainLen, first)) {
        release(false, -1);
        Fail(0);
        return;
    }
    // Must come before IsAllBlocksDone so that this block is counted: a file of one block then
    // goes straight to step 5, a longer one to step 3.
    release(true, -1);
    if (first)
        AdvanceStep(m_kind.stepSend + 1, IsAllBlocksDone() ? 5 : 3);
}
