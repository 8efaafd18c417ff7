/*
 * Adapts the shared upload core to a paste or drop: the request carries a type, and a failure
 * cancels by itself.
 */
#include "ftc/FTCTaskUploadFileCP.h"

FTCTaskUploadFileCP::FTCTaskUploadFileCP(FTCSessionMgr* sessionMgr, const std::string& type)
    : FTCUploadTaskCore(sessionMgr, Kind{1, "UploadFileCP", true, true}), m_strType(type) {}

FTCTaskUploadFileCP::~FTCTaskUploadFileCP() { JoinTaskThread(); }

void FTCTaskUploadFileCP::AddRequestMembers(QJsonObject& request, const std::string&) {
    request.insert("type", QString::fromStdString(m_strType));
    request.insert("fullPath", QString::fromStdString(m_strCurDestFolder));
}

void FTCTaskUploadFileCP::ProcFailed() {
    int open = 0;
    // Only the caller that moves m_nFinish from 0 to 3 closes the file and cancels, so a second
    // failure cannot cancel twice.
    if (m_nFinish.compare_exchange_strong(open, 3)) {
        CloseFileHandle();
        ProcCancelFile();
    }
    SetTaskStep(kStepFinished);
}
