#pragma once
// A copy-paste or drag upload: one local file the user chose, sent for the
// remote side's paste or drop; it ends by itself with "closeFile" or, after
// a failure, "cancelFile", and the task manager then collects it.
#include <string>

#include "ftc/FTCUploadTaskCore.h"

class FTCTaskUploadFileCP : public FTCUploadTaskCore {
public:
    FTCTaskUploadFileCP(FTCSessionMgr* sessionMgr, const std::string& type);
    ~FTCTaskUploadFileCP() override;

protected:
    std::string LocalPath() const override { return m_strCurSrcFolder; }
    void AddRequestMembers(QJsonObject& request, const std::string& block0MD5) override;
    bool SendBlockMD5() const override { return false; }
    // A failed copy-paste upload tells the remote side and ends.
    void ProcFailed() override;

private:
    const std::string m_strType;
};
