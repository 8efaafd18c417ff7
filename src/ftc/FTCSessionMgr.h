#pragma once
// The pool of two FTC connections of one remote session. Tasks hand their
// requests to it; it puts each into the first session with a free slot, and
// its manager thread starts a session once a request waits in it. It also
// forwards "closeFile" and "cancelFile" over the remote session's own JSON
// channel, and tells the tasks whether the engine can still be used.
//
// Lock discipline: the pool lock guards the list and nothing else; tasks'
// requests, cancels and checks, and the stops and closes, reach the sessions
// through a copy of it taken under the lock, so neither a session's request
// lock nor a data listener that calls back into the pool (as the task
// manager does from a failed request) is ever waited for under it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ftc/IFTCConnection.h"
#include "transport/ConnParam.h"

class FTCSession;
class FTCTaskBase;
class IFTCSessionDataListener;
class IFTCSessionInfoProvider;

class FTCSessionMgr {
public:
    // Makes one pool session; the default makes an FTCSession that connects
    // through the program's connection manager.
    using SessionMaker =
        std::function<FTCSession*(const std::string& fileSessionID, const std::string& sessionKey,
                                  int index)>;

    // `destroyWarnAfter`: how long Destroy waits for the manager thread
    // before it logs that it is still waiting.
    FTCSessionMgr(const std::string& fileSessionID, const std::string& sessionKey,
                  std::chrono::milliseconds destroyWarnAfter = std::chrono::seconds(5),
                  SessionMaker sessionMaker = {});
    virtual ~FTCSessionMgr();
    FTCSessionMgr(const FTCSessionMgr&) = delete;
    FTCSessionMgr& operator=(const FTCSessionMgr&) = delete;

    void SetSessionInfoProvider(IFTCSessionInfoProvider* provider) { m_pInfoProvider = provider; }
    void SetDataListener(IFTCSessionDataListener* listener) { m_pDataListener = listener; }
    void SetConnectParam(const ConnParam* param);
    ConnParam GetConnectParam();

    bool Start();
    virtual void Run();
    int GetSessionCount() const { return 2; }
    bool SendRequest(int jsonLength, const char* json, int dataLength, const char* data,
                     FTCTaskBase* owner);
    void ReleaseTask(FTCTaskBase* owner);
    bool IsAvailable();
    void SendThroughSession(int length, const char* json);
    int GetStartedSessionCount();
    void StopManager();
    void CloseAllSession();
    void Destroy();

private:
    void ManagerThread();
    std::vector<std::shared_ptr<FTCSession>> Sessions();
    FTCSession* MakeSession(int index);

    const std::string m_strFileSessionID;
    const std::string m_strSessionKey;
    const std::chrono::milliseconds m_destroyWarnAfter;
    std::mutex m_mtxParam;
    ConnParam m_connParam;
    IFTCSessionInfoProvider* m_pInfoProvider = nullptr;
    IFTCSessionDataListener* m_pDataListener = nullptr;
    std::mutex m_mtxPool;
    std::vector<std::shared_ptr<FTCSession>> m_pool;
    std::atomic<bool> m_bError{false};
    std::atomic<bool> m_bStop{false};
    std::mutex m_mtxWake;
    std::condition_variable m_cvWake;
    std::thread m_thread;
    const SessionMaker m_sessionMaker;
};
