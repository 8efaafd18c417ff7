#pragma once
// A copy-paste or drag download: the blocks of one remote file go, verified
// and one at a time, to the paste or drop reader through the stream files.
// Reports to nobody; a failure leaves the stop file for the reader.
#include <memory>
#include <mutex>
#include <string>

#include "ftc/DragSourceStreamDataSender.h"
#include "ftc/FTCDownloadTaskCore.h"

class FTCTaskDownloadFileCP : public FTCDownloadTaskCore {
public:
    FTCTaskDownloadFileCP(FTCSessionMgr* sessionMgr, const std::string& type);
    ~FTCTaskDownloadFileCP() override;

    DragSourceStreamDataSender* Sender() { return m_pDataSender.get(); }

    // Pause between offers of a block the reader has not made room for, and
    // how many offers in all; the task manager sets the pause.
    int m_nSendRetryPauseMs = 100;
    static constexpr int kSendTries = 31;

protected:
    // 0 makes the stream files' sender, 1 sends the request, 2 waits.
    void ProcFirstSteps(int step) override;
    // Leaves the stop file for the reader, once.
    void ProcFailed() override;
    // Every block handed over: the transfer is complete, "closeFile".
    bool EndOnStop() override;
    void AddRequestMembers(QJsonObject& request) override;
    int MaxRequestRetries() const override { return 0; }
    bool DeliverBlock(int blockID, const char* plain, int plainLen, bool first) override;
    int64_t MaxReceivedLength() const override { return ftcreply::kMaxStreamBlockSize; }
    int StepAfterReply() const override { return 3; }
    bool ReportsProgress() const override { return false; }

private:
    void LogUntakenBlock(int blockID) const;

    const std::string m_strType;
    std::unique_ptr<DragSourceStreamDataSender> m_pDataSender;
    std::mutex m_mtxSink;  // one block offered at a time
    bool m_bErrorMarked = false;
};
