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
    : FTCDownloadTaskCore(sessionMgr, 1), m_strType(type) {}

FTCTaskDownloadFileCP::~FTCTaskDownloadFileCP() {
    JoinTaskThread();
    m_pDataSender.reset();
}

void FTCTaskDownloadFileCP::Run() {
    if (m_thread.joinable()) {
        LOG_ERROR("[{}] Run called twice", PeerLogText(m_strCurFileName));
        return;
    }
    LOG_DEBUG("[{}] Download Run ++", PeerLogText(m_strCurFileName));
    StartTaskThread();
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
    std::lock_guard<std::mutex> sink(m_mtxSink);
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
    const int64_t ageMs = (static_cast<int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1000 +
                          (now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
    LOG_ERROR("[{}] block [{}] not offered: the reader left the index file untaken for {} ms",
              PeerLogText(m_strCurFileName), blockID, ageMs);
}

void FTCTaskDownloadFileCP::ProcCloseFile() {
    int open = 0;
    if (!m_nFinish.compare_exchange_strong(open, 1))
        return;
    LOG_INFO("[{}] Ready to close", PeerLogText(m_strCurFileName));
    if (!m_pSessionMgr || !m_pSessionMgr->IsAvailable()) {
        m_nFinish = 0;
        Fail(1);
        return;
    }
    SendThroughPool("closeFile");
    m_nFinish = 2;
    SetTaskStep(kStepFinished);
    NotifyStatus(kFTCStatusFinished, 0);
}

void FTCTaskDownloadFileCP::ProcTask() {
    std::lock_guard<std::mutex> pass(m_mtxPass);
    if (m_bStop)
        return;
    const int step = m_nStep.load();
    switch (step) {
    case 0:
        m_pDataSender = std::make_unique<DragSourceStreamDataSender>(m_strFileID);
        AdvanceStep(0, 1);
        break;
    case 1:
        ProcSendRequest();
        break;
    case 2:
        break;
    case 3:
        ProcDownloadBlocks();
        break;
    case 4:
        ProcRefillDownloadBlocks();
        break;
    case 5:
        ProcCloseFile();
        break;
    case kStepFailed:
        // The stop file is made once; the thread then only waits for its stop.
        if (!m_bErrorMarked && m_pDataSender) {
            m_bErrorMarked = true;
            m_pDataSender->ProcessError(m_strFileID);
        }
        break;
    case kStepFinished:
        break;
    default:
        LOG_ERROR("[{}] step [{}] out of range", PeerLogText(m_strCurFileName), step);
        std::abort();
    }
}

void FTCTaskDownloadFileCP::StopTask(int) {
    const uint32_t start = GetTickCountMs();
    LOG_DEBUG("[{}]        StopTask ++ ", PeerLogText(m_strCurFileName));
    SetStopFlag();
    if (m_pSessionMgr && m_pSessionMgr->IsAvailable())
        m_pSessionMgr->ReleaseTask(this);
    std::unique_lock<std::mutex> pass(m_mtxPass, std::defer_lock);
    if (!OnTaskThread())
        pass.lock();
    int open = 0;
    if (m_nStep.load() == 5 && m_nFinish.compare_exchange_strong(open, 1)) {
        // Every block was handed over: the transfer is complete.
        if (m_pSessionMgr && m_pSessionMgr->IsAvailable())
            SendThroughPool("closeFile");
        m_nFinish = 2;
    } else if (open == 0 && m_nFinish.compare_exchange_strong(open, 3)) {
        CloseFileHandle();
        ProcCancelFile();
    }
    LOG_DEBUG("[{}]        StopTask -- spent({}) ", PeerLogText(m_strCurFileName), GetTickCountMs() - start);
}
