#pragma once
// A file-transfer window upload: one local file sent in 5 MiB blocks, each
// with its MD5, finished when every block is acknowledged.
#include "ftc/FTCUploadTaskCore.h"

class FTCTaskUpload : public FTCUploadTaskCore {
public:
    explicit FTCTaskUpload(FTCSessionMgr* sessionMgr);
    ~FTCTaskUpload() override;

protected:
    std::string LocalPath() const override;
    void AddRequestMembers(QJsonObject& request, const std::string& block0MD5) override;
    bool SendBlockMD5() const override { return true; }
};
