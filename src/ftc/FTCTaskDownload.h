#pragma once
// A file-transfer window download: fetches one remote file block by block
// into a private temporary file in the destination folder and gives it its
// name and times only when every block is verified and written.
#include <string>

#include "ftc/FTCDownloadTaskCore.h"

class FTCTaskDownload : public FTCDownloadTaskCore {
public:
    explicit FTCTaskDownload(FTCSessionMgr* sessionMgr);
    ~FTCTaskDownload() override;

    int CloseFileHandle() override;

protected:
    // 0 sends the request, 1 waits for its reply, 2 creates the file.
    void ProcFirstSteps(int step) override;
    // Closes, renames and dates the file, then "closeFile".
    void ProcFinish() override;
    void AddRequestMembers(QJsonObject& request) override;
    int MaxRequestRetries() const override { return 5; }
    bool DeliverBlock(int blockID, const char* plain, int plainLen, bool first) override;
    int StepAfterReply() const override { return 2; }
    bool PrepareFirstBlock() override;

private:
    bool CreateFile();
    // The destination folder with its separator.
    std::string Folder() const;

    std::mutex m_mtxFile;
};
