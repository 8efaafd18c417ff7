/*
 * Moves a transfer through numbered steps: 0 to 2 prepare it, 3 and 4 deal with the blocks, 5
 * finishes it. The task thread performs the current step, while pool threads deliver replies and
 * failed sends, which change steps or block states and wake it. Competing step changes are settled
 * by compare-and-exchange, so a late event cannot undo a failure. m_nFinish decides how the task
 * ends: 0 is open, 1 closing, 2 closed and 3 cancelled, and only the thread that moves it away
 * from 0 closes the file and tells the remote side. m_mtxPass keeps a stop from another thread out
 * of a running pass.
 */
#include "ftc/FTCTaskCore.h"

#include <QJsonDocument>

#include <cstdlib>

#include "common/Formatting.h"
#include "common/Logger.h"
#include "ftc/FTCReplyReaders.h"
#include "ftc/FTCSessionMgr.h"
#include "ftc/IFTCTaskProgressListener.h"
#include "cloud/RestLogMask.h"

FTCTaskCore::FTCTaskCore(FTCSessionMgr* sessionMgr, const Kind& kind, const char* blockRequest)
    : FTCTaskBase(sessionMgr), m_kind(kind), m_szBlockRequest(blockRequest) {}

// Joins while this class's members, such as m_mtxPass, still exist; the base destructor would come
// too late for that.
FTCTaskCore::~FTCTaskCore() { JoinTaskThread(); }

std::string FTCTaskCore::JsonText(const QJsonObject& o) {
    return QJsonDocument(o).toJson().toStdString();
}

bool FTCTaskCore::PoolAvailable() const { return m_pSessionMgr && m_pSessionMgr->IsAvailable(); }

// For use at the start of work that needs the pool: on false the task has already been failed with
// code 1, and the caller just returns.
bool FTCTaskCore::PoolOrFail() {
    if (PoolAvailable())
        return true;
    Fail(1);
    return false;
}

void FTCTaskCore::Run() {
    if (m_thread.joinable()) {
        LOG_ERROR("[{}] {} Run called twice", PeerLogText(m_strCurFileName), m_kind.runName);
        return;
    }
    if (m_kind.runLogsInfo)
        LOG_INFO("[{}] {} Run ++", PeerLogText(m_strCurFileName), m_kind.runName);
    else
        LOG_DEBUG("[{}] {} Run ++", PeerLogText(m_strCurFileName), m_kind.runName);
    StartTaskThread();
}

void FTCTaskCore::ProcTask() {
    if (!m_kind.copyPaste && m_nStep.load() == kStepFailed) {
        // Reported once, outside the pass lock: the listener may stop the
        // task from inside the report.
        if (!m_bErrorReported) {
            m_bErrorReported = true;
            NotifyStatus(kFTCStatusError, FailedCode());
        }
        return;
    }
    std::lock_guard<std::mutex> pass(m_mtxPass);
    // Checked again under the lock: StopTask sets the flag first and then closes the file under
    // this lock, so a pass that had to wait must not go on to use the file.
    if (m_bStop)
        return;
    // Read once, so the whole pass works on one step even if a reply changes it meanwhile.
    const int step = m_nStep.load();
    switch (step) {
    case 0:
    case 1:
    case 2:
        ProcFirstSteps(step);
        break;
    case 3:
        ProcBlocks();
        break;
    case 4:
        ProcRefillBlocks();
        break;
    case 5:
        ProcFinish();
        break;
    case kStepFailed:
        ProcFailed();
        break;
    case kStepFinished:
        break;
    default:
        LOG_ERROR("[{}] step [{}] out of range", PeerLogText(m_strCurFileName), step);
        std::abort();
    }
}

// The flag comes first so that no new pass begins, then queued requests are withdrawn, and only
// then is the running pass waited for. A repeated call finds m_nFinish at 3 and sends no second
// "cancelFile".
void FTCTaskCore::StopTask(int) {
    const uint32_t start = GetTickCountMs();
    if (m_kind.copyPaste)
        LOG_DEBUG("[{}]        StopTask ++ ", PeerLogText(m_strCurFileName));
    SetStopFlag();
    if (PoolAvailable())
        m_pSessionMgr->ReleaseTask(this);
    // Let the pass under way end first (unless this is that pass, when the
    // listener stops the task from inside a report): it may be reading or
    // writing the file.
    std::unique_lock<std::mutex> pass(m_mtxPass, std::defer_lock);
    // The mutex is not recursive, so a pass that locked it again on its own thread would block
    // itself.
    if (!OnTaskThread())
        pass.lock();
    int open = 0;
    if (!EndOnStop() && m_nFinish.compare_exchange_strong(open, 3)) {
        CloseFileHandle();
        ProcCancelFile();
    }
    if (m_kind.copyPaste)
        LOG_DEBUG("[{}]        StopTask -- spent({}) ", PeerLogText(m_strCurFileName), GetTickCountMs() - start);
}

// Moves the step only if it is still `from`. If a pass wants to go from 3 to 4 but a failure has
// just set 6, the step stays 6 and the result is false.
bool FTCTaskCore::AdvanceStep(int from, int to) {
    int expected = from;
    if (!m_nStep.compare_exchange_strong(expected, to))
        return false;
    LOG_INFO("[{}] step [{}] change to [{}]", PeerLogText(m_strCurFileName), from, to);
    WakeTask();
    return true;
}

// Ignored once the task is closing, closed or cancelled, so a late error cannot turn a completed
// transfer into a failed one. Code 0 keeps an error code set earlier.
void FTCTaskCore::Fail(int code) {
    if (m_nFinish.load() != 0)
        return;
    PublishFailure(code);
    WakeTask();
}

// Does not check m_pSessionMgr; callers must have done so.
void FTCTaskCore::SendThroughPool(const char* request) {
    QJsonObject o;
    o.insert("request", QString::fromLatin1(request));
    o.insert("fileID", QString::fromStdString(m_strFileID));
    const std::string text = JsonText(o);
    m_pSessionMgr->SendThroughSession(static_cast<int>(text.size()), text.c_str());
}

void FTCTaskCore::ProcCloseFile() {
    // Claims the ending, so a StopTask that comes at the same moment cannot also send
    // "cancelFile".
    int open = 0;
    if (!m_nFinish.compare_exchange_strong(open, 1))
        return;
    CloseFileHandle();
    LOG_INFO("[{}] Ready to close", PeerLogText(m_strCurFileName));
    if (!PoolAvailable()) {
        // Reopened first, because Fail does nothing while m_nFinish is not 0. A later stop can
        // then still cancel the file.
        m_nFinish = 0;
        Fail(1);
        return;
    }
    SendThroughPool("closeFile");
    m_nFinish = 2;
    SetTaskStep(kStepFinished);
    NotifyStatus(kFTCStatusFinished, 0);
}

void FTCTaskCore::ProcCancelFile() {
    LOG_INFO("[{}] Ready to cancel", PeerLogText(m_strCurFileName));
    // "cancelFile" travels over the remote session's own channel, so it is
    // sent also when the FTC connections have failed: the remote side must
    // learn that the file it was given is incomplete.
    if (m_pSessionMgr)
        SendThroughPool("cancelFile");
}

// Never goes below 0, even when two threads count down at once. A separate test and decrement
// could let both pass the test at 1 and end at -1.
void FTCTaskCore::DecrementSending() {
    int n = m_nSendingBlocks.load();
    while (n > 0 && !m_nSendingBlocks.compare_exchange_weak(n, n - 1)) {
    }
}

// False means that the block is unknown, not pending, or refused by the pool. Only a refusal asks
// for an early retry.
bool FTCTaskCore::SendBlockRequest(int blockID, const std::string& text, int dataLen,
                                   const char* data) {
    {
        std::lock_guard<std::mutex> lock(m_mtxBlock);
        auto it = m_mapBlock.find(blockID);
        if (it == m_mapBlock.end() || it->second.nState != 0)
            return false;
        // Marked in flight before the send, because the answer can arrive on another thread before
        // SendRequest returns and must not find the block pending.
        it->second.nState = 1;
        it->second.nDataSize = dataLen;
    }
    // Counted before the send for the same reason: a failure reported early would find 0, leave it
    // there, and the later increment would stay one too high.
    ++m_nSendingBlocks;
    if (m_pSessionMgr->SendRequest(static_cast<int>(text.size()), text.c_str(), dataLen, data, this))
        return true;
    {
        std::lock_guard<std::mutex> lock(m_mtxBlock);
        auto it = m_mapBlock.find(blockID);
        // Put back only while it is still in flight and unclaimed, so a state set by another
        // thread in the meantime is not overwritten.
        if (it != m_mapBlock.end() && it->second.nState == 1 && !it->second.bClaimed)
            it->second.nState = 0;
    }
    DecrementSending();
    m_bRetrySoon = true;
    return false;
}

void FTCTaskCore::OnFTCDataReceived(int jsonLen, const char* json, int dataLen, const char* data) {
    if (m_bStop)
        return;
    ftcreply::Route route;
    std::string why;
    if (!ftcreply::ReadRoute(json, jsonLen, route, why)) {
        if (why == "null file ID")
            LOG_ERROR("[{}] Wrong file ID", PeerLogText(m_strCurFileName));
        else if (why == "null request")
            LOG_ERROR("[{}] NULL request type", PeerLogText(m_strCurFileName));
        else
            LOG_ERROR("[{}] failed to parse response data", PeerLogText(m_strCurFileName));
        return;
    }
    // A reply for another file is dropped without failing this task.
    if (route.fileID != m_strFileID) {
        LOG_ERROR("[{}] Got different FileID[{}], ignore", PeerLogText(m_strCurFileName), PeerLogText(route.fileID));
        return;
    }
    // ProcReply answers false for a request it does not handle. Replies to "closeFile" and
    // "cancelFile" are let through; any other fails the task with the code it already has.
    if (!ProcReply(route.request, jsonLen, json, dataLen, data) && route.request != "closeFile" &&
        route.request != "cancelFile") {
        LOG_ERROR("[{}] wrong response type [{}]", PeerLogText(m_strCurFileName), PeerLogText(route.request));
        Fail(0);
    }
    WakeTask();
}

void FTCTaskCore::OnFTCDataSentFailed(int jsonLen, const char* json, int, const char*) {
    if (m_bStop)
        return;
    const int step = m_nStep.load();
    if (step == m_kind.stepSend + 1) {
        // With a limit of 3, three failed sends are each tried again and the fourth fails the
        // task.
        if (m_nRequestRetry >= MaxRequestRetries()) {
            Fail(1);
            return;
        }
        ++m_nRequestRetry;
        LOG_ERROR("[{}] failed to Send FTC request, retry count [{}]", PeerLogText(m_strCurFileName),
                  m_nRequestRetry);
        // Has no effect if the step has moved on since it was read, so a task that has failed is
        // not pulled back to sending.
        AdvanceStep(step, m_kind.stepSend);
        return;
    }
    if (step != 4)
        return;
    LOG_ERROR("[{}] failed to Send FTC data", PeerLogText(m_strCurFileName));
    // Done before the JSON is examined: the send is over whatever the text holds, and an
    // unreadable one must not leave the counter too high.
    DecrementSending();
    const QJsonDocument doc = json && jsonLen > 0 ? QJsonDocument::fromJson(QByteArray(json, jsonLen))
                                                  : QJsonDocument();
    if (!doc.isObject()) {
        LOG_ERROR("[{}] failed to load json data", PeerLogText(m_strCurFileName));
        return;
    }
    const QJsonObject o = doc.object();
    const QJsonValue request = o.value("request");
    if (request.isUndefined() || request.isNull()) {
        LOG_ERROR("[{}] NULL request type", PeerLogText(m_strCurFileName));
        return;
    }
    if (request.toString() != QLatin1String(m_szBlockRequest)) {
        LOG_ERROR("[{}] request not match [{}]", PeerLogText(m_strCurFileName), PeerLogText(request.toString().toStdString()));
        return;
    }
    const QJsonValue id = o.value("blockID");
    if (id.isUndefined() || id.isNull()) {
        LOG_ERROR("[{}] Wrong block ID", PeerLogText(m_strCurFileName));
        return;
    }
    // The ID has to be a JSON string, the form GetNextBlockID gives; toString() turns a JSON
    // number into an empty string, which toInt() reads as 0.
    const int blockID = id.toString().toInt();
    bool reverted = false;
    {
        std::lock_guard<std::mutex> lock(m_mtxBlock);
        auto it = m_mapBlock.find(blockID);
        // A block whose reply is being checked already has its answer.
        if (it != m_mapBlock.end() && it->second.nState == 1 && !it->second.bClaimed) {
            it->second.nState = 0;
            it->second.nDataSize = 0;
            reverted = true;
        }
    }
    // Reported after m_mtxBlock is released, so this listener call does not hold up threads that
    // need the block table.
    if (reverted)
        NotifyStatus(kFTCStatusResend, blockID);
    // The block is pending again, and the wake lets the next pass send it without waiting out the
    // pause.
    WakeTask();
}
