/*
 * Drives the sessions from one manager thread, which creates them, then looks at them about every
 * 10 ms and starts those that hold a request. Other threads work on a copied list of shared
 * pointers, so a session outlives a call in progress even when the pool is emptied meanwhile.
 * m_bStop and m_bError only ever go from false to true; either one ends the thread and makes
 * IsAvailable answer false. The provider and the data listener must be set before Start, because
 * the thread hands them over once, while it creates the sessions.
 */
#include "ftc/FTCSessionMgr.h"

#include <chrono>

#include "common/Formatting.h"
#include "common/Logger.h"
#include "ftc/FTCConnectionMgr.h"
#include "ftc/FTCSession.h"
#include "ftc/IFTCSessionInfoProvider.h"

namespace {
// Also bounds how late a stop is seen: m_bStop is set without m_mtxWake, so a notify can fall
// between the predicate check and the wait and be missed.
constexpr auto kCheckPause = std::chrono::milliseconds(10);
}  // namespace

FTCSessionMgr::FTCSessionMgr(const std::string& fileSessionID, const std::string& sessionKey,
                             std::chrono::milliseconds destroyWarnAfter,
                             SessionMaker sessionMaker)
    : m_strFileSessionID(fileSessionID),
      m_strSessionKey(sessionKey),
      m_destroyWarnAfter(destroyWarnAfter),
      m_sessionMaker(std::move(sessionMaker)) {}

FTCSessionMgr::~FTCSessionMgr() {
    // Destroy joins the thread; a pool destroyed without it is ended here
    // rather than leaving a thread on freed memory.
    if (m_thread.joinable())
        Destroy();
    // Declared outside the locked block, so the last references are dropped after m_mtxPool is
    // free and no session is torn down under it.
    std::vector<std::shared_ptr<FTCSession>> pool;
    {
        std::lock_guard<std::mutex> lock(m_mtxPool);
        pool.swap(m_pool);
    }
}

// Null resets the parameters to a default ConnParam. A change reaches only sessions that are not
// started yet, as the manager thread takes a fresh copy on each pass.
void FTCSessionMgr::SetConnectParam(const ConnParam* param) {
    std::lock_guard<std::mutex> lock(m_mtxParam);
    m_connParam = param ? *param : ConnParam();
}

ConnParam FTCSessionMgr::GetConnectParam() {
    std::lock_guard<std::mutex> lock(m_mtxParam);
    return m_connParam;
}

// True says nothing about a connection: sessions are made and started later on the manager thread,
// and a failure there shows up in IsAvailable.
bool FTCSessionMgr::Start() {
    Run();
    return true;
}

// A manager thread that ended by itself after an error is still joinable, so a further call does
// nothing until Destroy has joined it.
void FTCSessionMgr::Run() {
    LOG_DEBUG("FTCSessionMgr run++");
    if (m_thread.joinable())
        return;
    m_thread = std::thread([this] { ManagerThread(); });
}

// The caller owns the returned session; ManagerThread wraps it in a shared_ptr at once.
FTCSession* FTCSessionMgr::MakeSession(int index) {
    if (m_sessionMaker)
        return m_sessionMaker(m_strFileSessionID, m_strSessionKey, index);
    return new FTCSession(m_strFileSessionID, m_strSessionKey, index, &FTCConnectionMgr::Make);
}

// The pool is filled under a single lock, so other threads see either no session or the full set.
void FTCSessionMgr::ManagerThread() {
    {
        std::lock_guard<std::mutex> lock(m_mtxPool);
        for (int i = 0; i < GetSessionCount(); ++i) {
            // Sessions are deleted directly: this thread runs no event loop,
            // so a deferred delete would never happen.
            std::shared_ptr<FTCSession> session(MakeSession(i));
            session->SetInfoProvider(m_pInfoProvider);
            session->SetDataListener(m_pDataListener);
            m_pool.push_back(std::move(session));
        }
    }
    while (!m_bStop) {
        {
            std::lock_guard<std::mutex> lock(m_mtxPool);
            if (!m_pool.empty() && !m_bStop) {
                // Takes m_mtxParam while m_mtxPool is held. Keep that order: the parameter methods
                // take no other lock, so they cannot reverse it.
                const ConnParam param = GetConnectParam();
                int ended = 0;
                for (auto& session : m_pool) {
                    if (m_bStop)
                        break;
                    if (session->HasEnded())
                        ++ended;
                    if (session->IsStarted() || !session->HasRequest())
                        continue;
                    // One failed start marks the whole pool as failed, even when the other session
                    // is running.
                    if (!session->InitAndStart(&param)) {
                        m_bError = true;
                        break;
                    }
                }
                // With every connection gone nothing can carry a request.
                if (ended == static_cast<int>(m_pool.size()))
                    m_bError = true;
            }
        }
        if (m_bError)
            break;
        std::unique_lock<std::mutex> lock(m_mtxWake);
        m_cvWake.wait_for(lock, kCheckPause, [this] { return m_bStop.load(); });
    }
}

std::vector<std::shared_ptr<FTCSession>> FTCSessionMgr::Sessions() {
    std::lock_guard<std::mutex> lock(m_mtxPool);
    return m_pool;
}

// Sessions are tried in index order, so the second gets a request only when the first refuses it.
// False means that both refused or that the pool is still empty or already closed; the caller
// keeps the request and has to try again.
bool FTCSessionMgr::SendRequest(int jsonLength, const char* json, int dataLength, const char* data,
                                FTCTaskBase* owner) {
    for (auto& session : Sessions()) {
        if (session->PutRequest(jsonLength, json, dataLength, data, owner))
            return true;
    }
    return false;
}

void FTCSessionMgr::ReleaseTask(FTCTaskBase* owner) {
    for (auto& session : Sessions())
        session->CancelRequest(owner);
}

// An empty pool counts as available, since the manager thread may not have filled it yet. With one
// of two sessions ended the answer is still true; with both ended the error is latched here,
// without waiting for the next manager pass.
bool FTCSessionMgr::IsAvailable() {
    if (m_bStop) {
        LOG_INFO("FTCSessionMgr stopped");
        return false;
    }
    if (!m_bError) {
        const auto pool = Sessions();
        int ended = 0;
        for (auto& session : pool)
            ended += session->HasEnded() ? 1 : 0;
        if (!pool.empty() && ended == static_cast<int>(pool.size()))
            m_bError = true;
    }
    if (m_bError) {
        LOG_INFO("FTCSessionMgr has error");
        return false;
    }
    return true;
}

void FTCSessionMgr::SendThroughSession(int length, const char* json) {
    if (!m_pInfoProvider)
        return;
    m_pInfoProvider->RequestSessionInfo(kFTCInfoSendJson, json, length);
}

int FTCSessionMgr::GetStartedSessionCount() {
    int count = 0;
    for (auto& session : Sessions())
        count += session->IsStarted() ? 1 : 0;
    return count;
}

void FTCSessionMgr::StopManager() {
    LOG_INFO("FTCSessionMgr::StopManager");
    std::vector<std::shared_ptr<FTCSession>> pool;
    {
        std::lock_guard<std::mutex> lock(m_mtxPool);
        // Set under the pool lock, which waits out a pass in progress; passes after it start no
        // session. The sessions stay in the pool until CloseAllSession takes them out.
        m_bStop = true;
        pool = m_pool;
    }
    m_cvWake.notify_all();
    // Outside the pool lock: a stop hands pending requests to the listener.
    for (auto& session : pool)
        session->Stop();
}

void FTCSessionMgr::CloseAllSession() {
    LOG_DEBUG("FTCSessionMgr::Run close sesison ctrls...");
    const uint32_t start = GetTickCountMs();
    std::vector<std::shared_ptr<FTCSession>> pool;
    {
        std::lock_guard<std::mutex> lock(m_mtxPool);
        // Emptying the pool first means that a repeated call finds nothing to close.
        pool.swap(m_pool);
    }
    for (auto& session : pool)
        session->Close();
    pool.clear();
    LOG_DEBUG("FTCSessionMgr::Run close sesison ctrls spent({})...",
              static_cast<uint32_t>(GetTickCountMs() - start));
    LOG_DEBUG("FTCSessionMgr run--");
}

void FTCSessionMgr::Destroy() {
    LOG_INFO("FTCSessionMgr::Destroy");
    const uint32_t start = GetTickCountMs();
    m_bStop = true;
    m_cvWake.notify_all();
    if (m_thread.joinable()) {
        // The thread ends within one pass; a pass that hangs in a session
        // start is reported but still waited for, never detached.
        std::mutex doneMutex;
        std::condition_variable doneCv;
        bool done = false;
        std::thread watcher([&] {
            std::unique_lock<std::mutex> lock(doneMutex);
            if (!doneCv.wait_for(lock, m_destroyWarnAfter, [&] { return done; }))
                LOG_ERROR("FTCSessionMgr::Destroy still waiting for the manager thread");
        });
        m_thread.join();
        {
            // Setting the flag under doneMutex keeps the watcher from missing it between its check
            // and its wait. The watcher must be joined before this block ends, as it uses these
            // locals by reference.
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
        }
        doneCv.notify_all();
        watcher.join();
    }
    CloseAllSession();
    LOG_DEBUG("FTCSessionMgr::Destroy-- spent({})", static_cast<uint32_t>(GetTickCountMs() - start));
}
