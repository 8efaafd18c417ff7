/*
 * Hands the blocks of a remote file to a local reader as they arrive. Step 0 makes the sender
 * before step 1 sends the request, so it exists when the first block comes. Deliveries, the
 * failure mark and the wait log all go through that one sender, and a stop in step 5 ends the
 * transfer as complete.
 */
#include "ftc/FTCTaskDownloadFileCP.h"

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "common/Formatting.h"
#include "common/Logger.h"
#include "ftc/FTCSessionMgr.h"
#include "ftc/IFTCTaskProgressListener.h"
#include "cloud/RestLogMask.h"

FTCTaskDownloadFileCP::FTCTaskDownloadFileCP(FTCSessionMgr* sessionMgr, const std::string& type)
    : FTCDownloadTaskCore(sessionMgr, Kind{1, "Download", false, true}), m_strType(type) {}

FTCTaskDownloadFileCP::~FTCTaskDownloadFileCP() {
    // The task thread uses the sender in its passes, so it must have ended before the sender is
    // freed.
    JoinTaskThread();
    m_pDataSender.reset();
}

void FTCTaskDownloadFileCP::AddRequestMembers(QJsonObject& request) {
    request.insert("type", QString::fromStdString(m_strType));
    // The action's remote path names the file itself.
    request.insert("fullPath", QString::fromStdString(m_strCurSrcFolder));
}

bool FTCTaskDownloadFileCP::DeliverBlock(int blockID, const char* plain, int plainLen, bool first) {
    if (!m_pDataSender) {
        LOG_ERROR("[{}] no stream sender", PeerLogText(m_strCurFileName));
        m_nErrorCode = 1;
        return false;
    }
    ST_FTC_STREAMINDEX index;
    index.nBlockCount = static_cast<uint32_t>(m_nBlockCount);
    index.nBlockSize = static_cast<uint32_t>(m_nBlockSize);
    index.nFileSize = m_nFileSize;
    index.nBlockID = static_cast<uint32_t>(blockID);
    index.nDataSize = static_cast<uint32_t>(plainLen);
    // Held through the pauses too: a second block waits until this one is taken or given up.
    std::lock_guard<std::mutex> sink(m_mtxSink);
    // Later blocks get 31 offers with 30 pauses between them, about 3 s at 100 ms each. A stop
    // cuts the offers short and the block then counts as failed.
    const int tries = first ? 1 : kSendTries;
    for (int i = 0; i < tries && !m_bStop; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_nSendRetryPauseMs));
        if (m_bStop)
            break;
        if (m_pDataSender->SendData(m_strFileID, &index, plain))
            return true;
    }
    if (first)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_nSendRetryPauseMs));
    LOG_ERROR("[{}] Write mapping file error, block:[{}]", PeerLogText(m_strCurFileName), blockID);
    LogUntakenBlock(blockID);
    m_nErrorCode = first ? 1 : 2;
    return false;
}

// Says how long the previous block has waited for the reader when the offers
// of this one ran out: a slow reader and a reader that stopped look alike
// otherwise.
void FTCTaskDownloadFileCP::LogUntakenBlock(int blockID) const {
    struct stat st {};
    if (::lstat(m_pDataSender->IndexPath().c_str(), &st) != 0)
        return;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The nanosecond part may be negative: written at 10.9 s and read at 12.1 s gives 2000 - 800 =
    // 1200 ms.
    const int64_t ageMs = (static_cast<int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1000 +
                          (now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
    LOG_ERROR("[{}] block [{}] not offered: the reader left the index file untaken for {} ms",
              PeerLogText(m_strCurFileName), blockID, ageMs);
}

void FTCTaskDownloadFileCP::ProcFirstSteps(int step) {
    if (step == 0) {
        m_pDataSender = std::make_unique<DragSourceStreamDataSender>(m_strFileID);
        AdvanceStep(0, 1);
    } else if (step == 1) {
        ProcSendRequest();
    }
}

void FTCTaskDownloadFileCP::ProcFailed() {
    // The stop file is made once; the thread then only waits for its stop.
    if (!m_bErrorMarked && m_pDataSender) {
        m_bErrorMarked = true;
        m_pDataSender->ProcessError(m_strFileID);
    }
}

bool FTCTaskDownloadFileCP::EndOnStop() {
    int open = 0;
    // A failed exchange loads the present value into open, so this returns true when the file was
    // already ended elsewhere. In any other step open stays 0 and the result is false.
    if (m_nStep.load() != 5 || !m_nFinish.compare_exchange_strong(open, 1))
        return open != 0;
    if (PoolAvailable())
        SendThroughPool("closeFile");
    m_nFinish = 2;
    return true;
}
