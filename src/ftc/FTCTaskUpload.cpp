#include "ftc/FTCTaskUpload.h"

#include "common/Logger.h"
#include "ftc/IFTCTaskProgressListener.h"
#include "cloud/RestLogMask.h"

FTCTaskUpload::FTCTaskUpload(FTCSessionMgr* sessionMgr) : FTCUploadTaskCore(sessionMgr) {}

FTCTaskUpload::~FTCTaskUpload() { JoinTaskThread(); }

void FTCTaskUpload::Run() {
    if (m_thread.joinable()) {
        LOG_ERROR("[{}] Upload Run called twice", PeerLogText(m_strCurFileName));
        return;
    }
    LOG_DEBUG("[{}] Upload Run ++", PeerLogText(m_strCurFileName));
    StartTaskThread();
}

std::string FTCTaskUpload::LocalPath() const { return m_strCurSrcFolder + "/" + m_strCurFileName; }

void FTCTaskUpload::AddRequestMembers(QJsonObject& request, const std::string& block0MD5) {
    request.insert("fullPath", QString::fromStdString(m_strCurDestFolder + m_strCurFileName));
    const size_t slash = m_strFullPath.rfind('/');
    const std::string name = slash == std::string::npos ? m_strFullPath : m_strFullPath.substr(slash + 1);
    m_nFileAttribute = !name.empty() && name[0] == '.' ? 2 : 0;
    request.insert("attribute", QString::number(m_nFileAttribute));
    if (!block0MD5.empty())
        request.insert("md5", QString::fromStdString(block0MD5));
}

void FTCTaskUpload::ProcTask() {
    const int step = m_nStep.load();
    if (step == kStepFailed) {
        // Reported once, outside the pass lock: the listener may stop the
        // task from inside the report.
        if (!m_bErrorReported) {
            m_bErrorReported = true;
            NotifyStatus(kFTCStatusError, FailedCode());
        }
        return;
    }
    std::lock_guard<std::mutex> pass(m_mtxPass);
    if (m_bStop)
        return;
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
    case kStepFinished:
        break;
    default:
        LOG_ERROR("[{}] step [{}] out of range", PeerLogText(m_strCurFileName), step);
        std::abort();
    }
}

void FTCTaskUpload::StopTask(int) { StopCommon(); }
