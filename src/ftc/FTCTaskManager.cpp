#include "ftc/FTCTaskManager.h"

#include <chrono>

#include "cloud/RestLogMask.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/ThreadCheck.h"
#include "ftc/FTCReplyReaders.h"
#include "ftc/FTCSessionMgr.h"
#include "ftc/FTCTaskBase.h"
#include "ftc/FTCTaskDownload.h"
#include "ftc/FTCTaskDownloadFileCP.h"
#include "ftc/FTCTaskUpload.h"
#include "ftc/FTCTaskUploadFileCP.h"

namespace {
constexpr auto kManagerPass = std::chrono::milliseconds(100);
// Stamps are times of day: one far below the last one means a new day.
constexpr uint32_t kStampWrap = 0x01000000;
// The slot whose task this thread is delivering to, if any.
thread_local const void* t_delivering = nullptr;

struct DeliveringScope {
    explicit DeliveringScope(const void* slot) : previous(t_delivering) { t_delivering = slot; }
    ~DeliveringScope() { t_delivering = previous; }
    const void* previous;
};
}  // namespace

FTCTaskManager::FTCTaskManager(const std::string& sessionKey, const std::string& fileSessionID,
                               Options options)
    : m_strSessionKey(sessionKey),
      m_strFileSessionID(fileSessionID),
      m_stampClock(options.stampClock ? std::move(options.stampClock)
                                      : std::function<uint32_t()>([] { return MakeTimeStampId(); })),
      m_streamRetryPauseMs(options.streamRetryPauseMs) {
    m_pSessionMgr = new FTCSessionMgr(m_strFileSessionID, m_strSessionKey, std::chrono::seconds(5),
                                      std::move(options.sessionMaker));
}

FTCTaskManager::~FTCTaskManager() {
    LOG_INFO("FTCTaskManager  destroy start++");
    // The owner stops before it deletes; should it not, the thread is still
    // ended and joined here rather than left to terminate the process.
    if (m_thread.joinable()) {
        m_bStop = true;
        m_cvWake.notify_all();
        m_thread.join();
    }
    DeleteAllTasks();
    if (m_pSessionMgr) {
        m_pSessionMgr->Destroy();
        delete m_pSessionMgr;
        m_pSessionMgr = nullptr;
    }
    LOG_DEBUG("FTCTaskManager  destroy end--");
    std::lock_guard<std::mutex> lock(m_mtxAction);
    m_queAction.clear();
}

void FTCTaskManager::DeleteAllTasks() {
    std::map<std::string, SlotPtr> tasks;
    {
        std::lock_guard<std::mutex> lock(m_mtxTasks);
        tasks.swap(m_mapTasks);
    }
    // Stop flags first, so every thread ends its pass while the others are
    // joined; no "closeFile" or "cancelFile" goes out from here.
    for (auto& entry : tasks)
        Quiesce(*entry.second);
    for (auto& entry : tasks)
        Delete(entry.second);
    DeleteDeferred();
}

void FTCTaskManager::SetSessionInfoProvider(IFTCSessionInfoProvider* provider) {
    m_pInfoProvider = provider;
}

bool FTCTaskManager::Start() {
    m_bStop = false;
    if (m_pSessionMgr) {
        m_pSessionMgr->SetSessionInfoProvider(m_pInfoProvider);
        m_pSessionMgr->SetDataListener(this);
        m_pSessionMgr->SetConnectParam(&connParam);
        m_pSessionMgr->Start();
    }
    Run();
    return true;
}

void FTCTaskManager::Run() {
    LOG_DEBUG("FTCTaskManager::Run ++");
    if (m_thread.joinable()) {
        LOG_ERROR("FTCTaskManager::Run called twice");
        return;
    }
    m_thread = std::thread([this] { ManagerThread(); });
}

void FTCTaskManager::ManagerThread() {
    while (!m_bStop) {
        ST_FTC_ACTIONINFO action;
        if (PopAction(action))
            DispatchAction(action);
        for (const std::string& id : TakeStops())
            StopTask(id);
        for (const std::string& id : CollectStoppedTasks())
            StopTask(id);
        DeleteDeferred();
        std::unique_lock<std::mutex> lock(m_mtxWake);
        m_cvWake.wait_for(lock, kManagerPass, [this] {
            std::lock_guard<std::mutex> stops(m_mtxStops);
            return m_bStop.load() || !m_stops.empty();
        });
    }
    DeleteDeferred();
}

bool FTCTaskManager::PopAction(ST_FTC_ACTIONINFO& out) {
    std::lock_guard<std::mutex> lock(m_mtxAction);
    if (m_bStop || m_queAction.empty())
        return false;
    out = std::move(m_queAction.front());
    m_queAction.pop_front();
    return true;
}

void FTCTaskManager::SetupTask(FTCTaskBase* task) {
    task->m_bBlockWithRequest = blockDataWithRequest;
    if (auto* stream = dynamic_cast<FTCTaskDownloadFileCP*>(task))
        stream->m_nSendRetryPauseMs = m_streamRetryPauseMs;
}

void FTCTaskManager::DispatchAction(const ST_FTC_ACTIONINFO& action) {
    const bool upload = action.type == 2 || action.type == 4;
    const bool download = action.type == 3 || action.type == 5;
    if (!upload && !download) {
        LOG_ERROR("FTCTaskManager drop action of unknown type [{}] ID[{}]", action.type,
                  action.fileID);
        return;
    }
    if (action.fileID.empty()) {
        LOG_ERROR("FTCTaskManager drop action without file ID");
        return;
    }
    const std::string typeName = action.type <= 3 ? "fileCP" : "fileDrag";
    std::unique_ptr<FTCTaskBase> task;
    if (upload)
        task = std::make_unique<FTCTaskUploadFileCP>(m_pSessionMgr, typeName);
    else
        task = std::make_unique<FTCTaskDownloadFileCP>(m_pSessionMgr, typeName);
    task->SetFileID(action.fileID);
    task->SetFileName(action.fileName);
    if (download) {
        task->SetSrcFolder(action.remotePath);
        task->SetDestFolder(action.localPath);
    } else {
        task->SetSrcFolder(action.localPath);
        task->SetDestFolder(action.remotePath);
    }
    task->SetCompressOption(m_bActionCompress);
    task->m_pListener = nullptr;
    task->m_bAutoRemove = upload;
    SetupTask(task.get());
    auto slot = std::make_shared<TaskSlot>();
    std::lock_guard<std::mutex> lock(m_mtxTasks);
    // Checked and stored under one lock: a second task under a fileID in
    // use would never be reached by its replies, nor stopped.
    if (m_mapTasks.count(action.fileID)) {
        LOG_ERROR("FTCTaskManager refuse action: ID[{}] already has a task", action.fileID);
        return;
    }
    task->Run();
    slot->task = std::move(task);
    m_mapTasks.emplace(action.fileID, std::move(slot));
}

void FTCTaskManager::AddAction(int type, const std::string& fileID, const std::string& fileName,
                               const std::string& localPath, const std::string& remotePath) {
    std::lock_guard<std::mutex> lock(m_mtxAction);
    ST_FTC_ACTIONINFO a;
    a.type = type;
    a.fileID = fileID;
    a.fileName = fileName;
    a.remotePath = remotePath;
    a.localPath = localPath;
    m_queAction.push_back(std::move(a));
}

std::string FTCTaskManager::CreateTransferTask(bool upload, const std::string& fileName,
                                               const std::string& srcFolder,
                                               const std::string& destFolder,
                                               IFTCTaskProgressListener* listener) {
    std::unique_ptr<FTCTaskBase> task;
    if (upload)
        task = std::make_unique<FTCTaskUpload>(m_pSessionMgr);
    else
        task = std::make_unique<FTCTaskDownload>(m_pSessionMgr);
    task->SetFileName(fileName);
    task->SetSrcFolder(srcFolder);
    task->SetDestFolder(destFolder);
    task->m_pListener = listener;
    SetupTask(task.get());
    auto slot = std::make_shared<TaskSlot>();
    std::lock_guard<std::mutex> lock(m_mtxTasks);
    // Two tasks made within one hundredth of a second would share a stamp:
    // the next free value is taken instead of waiting for the clock.
    // Nor is a value given out earlier today used again: a late reply to a
    // stopped task must not reach a new one.
    uint32_t stamp = m_stampClock();
    if (stamp <= m_nLastStamp && m_nLastStamp - stamp < kStampWrap)
        stamp = m_nLastStamp + 1;
    std::string fileID = std::to_string(static_cast<int32_t>(stamp));
    while (m_mapTasks.count(fileID))
        fileID = std::to_string(static_cast<int32_t>(++stamp));
    m_nLastStamp = stamp;
    task->SetFileID(fileID);
    task->SetCompressOption(true);
    task->Run();
    slot->task = std::move(task);
    m_mapTasks.emplace(fileID, std::move(slot));
    return fileID;
}

FTCTaskManager::SlotPtr FTCTaskManager::Find(const std::string& fileID) {
    std::lock_guard<std::mutex> lock(m_mtxTasks);
    auto it = m_mapTasks.find(fileID);
    return it == m_mapTasks.end() ? nullptr : it->second;
}

FTCTaskBase* FTCTaskManager::GetTask(const std::string& fileID) {
    SlotPtr slot = Find(fileID);
    if (!slot)
        return nullptr;
    // The manager thread resets a slot's task under the slot's gate.
    if (t_delivering == slot.get())
        return slot->task.get();
    std::shared_lock<std::shared_mutex> gate(slot->gate);
    return slot->task.get();
}

std::string FTCTaskManager::GetTaskErrorMsg(const std::string& fileID) {
    SlotPtr slot = Find(fileID);
    if (!slot)
        return std::string();
    // Read under the slot's gate: the manager thread may be deleting the
    // task (the transfer dialog asks from the GUI thread).
    std::shared_lock<std::shared_mutex> gate(slot->gate, std::defer_lock);
    if (t_delivering != slot.get())
        gate.lock();
    return slot->task ? slot->task->GetErrorMsg() : std::string();
}

void FTCTaskManager::Quiesce(TaskSlot& slot) {
    if (slot.task)
        slot.task->SetStopFlag();
    slot.stopped = true;
    // Inside a delivery to this very task the gate is ours already; the
    // deletion is deferred then (Delete).
    if (t_delivering != &slot)
        std::unique_lock<std::shared_mutex> barrier(slot.gate);
}

void FTCTaskManager::Delete(const SlotPtr& slot) {
    if (!slot->task)
        return;
    const bool ownThread = slot->task->OnTaskThread();
    if (ownThread || t_delivering == slot.get()) {
        std::lock_guard<std::mutex> lock(m_mtxDeferred);
        m_deferred.push_back(slot);
        return;
    }
    DeleteTaskOf(*slot);
}

void FTCTaskManager::DeleteTaskOf(TaskSlot& slot) {
    // Taken out under the gate, so no delivery or reader finds it any more;
    // deleted (its thread joined) after the gate is let go: that thread may
    // sit in a write to a stalled link, and the transfer dialog reads under
    // the gate on the GUI thread.
    std::unique_ptr<FTCTaskBase> task;
    {
        std::unique_lock<std::shared_mutex> barrier(slot.gate);
        task = std::move(slot.task);
    }
    task.reset();
}

void FTCTaskManager::DeleteDeferred() {
    std::vector<SlotPtr> pending;
    {
        std::lock_guard<std::mutex> lock(m_mtxDeferred);
        pending.swap(m_deferred);
    }
    for (auto& slot : pending)
        DeleteTaskOf(*slot);
}

bool FTCTaskManager::StopTask(const std::string& fileID) {
    LOG_INFO("   StopTask - {}", fileID);
    SlotPtr slot;
    {
        std::lock_guard<std::mutex> lock(m_mtxTasks);
        auto it = m_mapTasks.find(fileID);
        if (it == m_mapTasks.end())
            return false;
        slot = std::move(it->second);
        m_mapTasks.erase(it);
    }
    if (!slot || !slot->task)
        return true;
    Quiesce(*slot);
    slot->task->StopTask(1000);
    Delete(slot);
    return true;
}

void FTCTaskManager::StopTaskInBackground(const std::string& fileID) {
    LOG_INFO("   StopTaskInBackground - {}", fileID);
    SlotPtr slot = Find(fileID);
    if (!slot)
        return;
    {
        // The gate keeps the task from being deleted under this call.
        std::shared_lock<std::shared_mutex> hold(slot->gate);
        if (slot->task)
            slot->task->DetachListener();
    }
    if (!m_thread.joinable()) {
        // Never started: nothing of the task waits for the network, as its
        // pool has no connection. There is no thread to hand the stop to,
        // so it is made here, on the GUI thread too: the join collects a
        // task thread woken by its stop flag from its pause, or at the end
        // of a pass that found no connection.
        const threadcheck::AllowedWait stop("stopping a task of an engine that never ran",
                                            std::chrono::milliseconds(1000));
        StopTask(fileID);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mtxStops);
        m_stops.push_back(fileID);
    }
    // Passing through the wake lock orders this after a check the manager
    // thread is making, so it cannot miss the stop before it waits. A
    // manager already stopping leaves the task to the deletion of every
    // task when the engine ends.
    { std::lock_guard<std::mutex> lock(m_mtxWake); }
    m_cvWake.notify_all();
}

std::vector<std::string> FTCTaskManager::TakeStops() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(m_mtxStops);
    out.swap(m_stops);
    return out;
}

bool FTCTaskManager::StopTaskThread(const std::string& fileID) {
    LOG_INFO("   StopTaskThread - {}", fileID);
    SlotPtr slot = Find(fileID);
    if (!slot)
        return false;
    if (!slot->task)
        return true;
    Quiesce(*slot);
    slot->task->StopTask(1000);
    return true;
}

std::vector<std::string> FTCTaskManager::CollectStoppedTasks() {
    std::vector<std::string> ids;
    std::lock_guard<std::mutex> lock(m_mtxTasks);
    for (const auto& [id, slot] : m_mapTasks) {
        FTCTaskBase* t = slot->task.get();
        // An action upload that ended by itself is collected too, so it does
        // not keep its block buffer until the session ends.
        if (t && t->m_bAutoRemove &&
            (t->m_bStop.load() || t->GetTaskStep() == FTCTaskBase::kStepFinished))
            ids.push_back(id);
    }
    return ids;
}

void FTCTaskManager::ClearAllTask() {
    LOG_DEBUG("FTCTaskManager::Run break and clear");
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lock(m_mtxTasks);
        for (const auto& [id, slot] : m_mapTasks)
            if (slot->task && slot->task->m_bAutoRemove)
                ids.push_back(id);
    }
    LOG_DEBUG("FTCTaskManager::Run stop tasks..");
    for (const std::string& id : ids)
        StopTask(id);
    LOG_DEBUG("FTCTaskManager::Run--");
}

void FTCTaskManager::Stop() {
    m_bStop = true;
    m_cvWake.notify_all();
    ClearAllTask();
    if (m_pSessionMgr)
        m_pSessionMgr->StopManager();
}

void FTCTaskManager::Destroy() {
    LOG_DEBUG("FTCTaskManager::Destroy ++");
    const uint32_t start = GetTickCountMs();
    // Destroyed without a Stop first, the manager thread could still start
    // a task after the tasks below are deleted, on the pool deleted after
    // them: the thread is ended here either way.
    if (m_thread.joinable()) {
        m_bStop = true;
        m_cvWake.notify_all();
        m_thread.join();
        LOG_DEBUG("  Thread terminal spent ({})", GetTickCountMs() - start);
    }
    if (m_pSessionMgr) {
        // Every task uses the pool from its own thread: none may outlive it.
        DeleteAllTasks();
        m_pSessionMgr->Destroy();
        delete m_pSessionMgr;
        m_pSessionMgr = nullptr;
        LOG_DEBUG("  m_pSessionMgr->Destroy spent ({})", GetTickCountMs() - start);
    }
    LOG_DEBUG("FTCTaskManager::Destroy --spent ({})", GetTickCountMs() - start);
}

int FTCTaskManager::GetStartedSessionCount() {
    return m_pSessionMgr ? m_pSessionMgr->GetStartedSessionCount() : 0;
}

bool FTCTaskManager::OnFTCDataReceived(int jsonLength, const char* json, int dataLength,
                                       const char* data) {
    if (m_bStop)
        return true;
    ftcreply::Route route;
    std::string why;
    if (!ftcreply::ReadRoute(json, jsonLength, route, why)) {
        if (why == "null file ID")
            LOG_ERROR("FTCTaskManager get null file ID");
        else if (why == "null request")
            LOG_ERROR("FTCTaskManager get null request");
        else
            LOG_ERROR("Failed to parse {}",
                      PeerLogText(json, jsonLength > 0 ? static_cast<size_t>(jsonLength) : 0));
        return true;
    }
    if (route.request == "closeFile" || route.request == "cancelFile") {
        LOG_DEBUG("FTCTaskManager ignore ID[{}] request[{}] response", PeerLogText(route.fileID), PeerLogText(route.request));
        return true;
    }
    SlotPtr slot = Find(route.fileID);
    if (!slot) {
        LOG_ERROR("FTCTaskManager can not find [{}] obj", PeerLogText(route.fileID));
        return true;
    }
    std::shared_lock<std::shared_mutex> gate(slot->gate);
    if (slot->stopped || !slot->task)
        return true;
    DeliveringScope scope(slot.get());
    slot->task->OnFTCDataReceived(jsonLength, json, dataLength, data);
    return true;
}

void FTCTaskManager::OnFTCDataSentFailed(int jsonLength, const char* json, int dataLength,
                                         const char* data) {
    if (m_bStop)
        return;
    ftcreply::Route route;
    std::string why;
    if (!ftcreply::ReadRoute(json, jsonLength, route, why)) {
        if (why == "null file ID")
            LOG_ERROR("FTCTaskManager get null file ID");
        else if (why == "null request")
            LOG_ERROR("FTCTaskManager get null request");
        else
            LOG_ERROR("Failed to parse {}",
                      PeerLogText(json, jsonLength > 0 ? static_cast<size_t>(jsonLength) : 0));
        return;
    }
    if (route.request == "closeFile" || route.request == "cancelFile") {
        LOG_DEBUG("FTCTaskManager ignore ID[{}] request[{}] sending failed", PeerLogText(route.fileID),
                  PeerLogText(route.request));
        return;
    }
    SlotPtr slot = Find(route.fileID);
    if (!slot) {
        LOG_ERROR("FTCTaskManager can not find [{}] obj for sending failed", PeerLogText(route.fileID));
        return;
    }
    std::shared_lock<std::shared_mutex> gate(slot->gate);
    if (slot->stopped || !slot->task)
        return;
    DeliveringScope scope(slot.get());
    slot->task->OnFTCDataSentFailed(jsonLength, json, dataLength, data);
}
