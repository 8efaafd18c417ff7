#include "ftc/FTCTaskUploadFileCP.h"

#include "common/Formatting.h"
#include "common/Logger.h"
#include "cloud/RestLogMask.h"

FTCTaskUploadFileCP::FTCTaskUploadFileCP(FTCSessionMgr* sessionMgr, const std::string& type)
    : FTCUploadTaskCore(sessionMgr), m_strType(type) {}

FTCTaskUploadFileCP::~FTCTaskUploadFileCP() { JoinTaskThread(); }

void FTCTaskUploadFileCP::Run() {
    if (m_thread.joinable()) {
        LOG_ERROR("[{}] UploadFileCP Run called twice", PeerLogText(m_strCurFileName));
        return;
    }
    LOG_INFO("[{}] UploadFileCP Run ++", PeerLogText(m_strCurFileName));
    StartTaskThread();
}

void FTCTaskUploadFileCP::AddRequestMembers(QJsonObject& request, const std::string&) {
    request.insert("type", QString::fromStdString(m_strType));
    request.insert("fullPath", QString::fromStdString(m_strCurDestFolder));
}

void FTCTaskUploadFileCP::ProcTask() {
    std::lock_guard<std::mutex> pass(m_mtxPass);
    if (m_bStop)
        return;
    const int step = m_nStep.load();
    switch (step) {
    case 0:
        ProcInit();
        break;
    case 1:
        ProcSendRequest();
        break;
    case 2:
        break;
    case 3:
        ProcUploadBlocks();
        break;
    case 4:
        ProcRefillUploadBlocks();
        break;
    case 5:
        ProcCloseFile();
        break;
    case kStepFailed: {
        // A failed copy-paste upload tells the remote side and ends.
        int open = 0;
        if (m_nFinish.compare_exchange_strong(open, 3)) {
            CloseFileHandle();
            ProcCancelFile();
        }
        SetTaskStep(kStepFinished);
        break;
    }
    case kStepFinished:
        break;
    default:
        LOG_ERROR("[{}] step [{}] out of range", PeerLogText(m_strCurFileName), step);
        std::abort();
    }
}

void FTCTaskUploadFileCP::StopTask(int) {
    const uint32_t start = GetTickCountMs();
    LOG_DEBUG("[{}]        StopTask ++ ", PeerLogText(m_strCurFileName));
    StopCommon();
    LOG_DEBUG("[{}]        StopTask -- spent({}) ", PeerLogText(m_strCurFileName), GetTickCountMs() - start);
}
