#pragma once
// One file-transfer connection to the remote computer. A started session
// runs a step machine on its worker thread: new connection parameters from
// the remote session, connect, the multi-session handshake, then the reader
// thread and, every few milliseconds, the request in its single slot, while
// the ping ticker keeps the connection measured.
//
// Threads: the pool's thread (start, close), task threads through the pool
// (PutRequest, CancelRequest), the stopping thread (Stop), the worker, the
// reader and the ping thread. Locks: lifecycle (parameters, connection,
// threads), request (the slot's fields only, never across a write) and send
// (one write), taken in that order. The data listener is never called with
// one of them held.
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/IoMutex.h"
#include "ftc/FTCClock.h"
#include "ftc/IFTCConnection.h"
#include "ftc/IFTCSessionBenchmarkListener.h"
#include "transport/ConnParam.h"

class QThread;
class RelayClient;
class SessionWorker;
class FTCSessionBenchmark;
class IFTCSessionDataListener;
class IFTCSessionInfoProvider;

// Kinds of IFTCSessionInfoProvider::RequestSessionInfo: new connection
// parameters (data a ConnParam, code its size), and a NUL-terminated JSON
// text to send on the session's own JSON channel (code its length).
constexpr int kFTCInfoNewConnection = 0;
constexpr int kFTCInfoSendJson = 1;

// Result codes of the FTC session layer (0 is success).
enum FTCSessionCode {
    kFTCRequestNotSent = 103,
    kFTCFrameNotSent = 325,
    kFTCFrameNotRead = 326,
    kFTCStopping = 327,
    kFTCNoProvider = 342,
    kFTCAuthRejected = 349,
    kFTCAuthRejected19 = 350,
    kFTCAuthRejected2 = 351,
    kFTCAuthWrongType = 354,
    kFTCHandshakeAborted = 392,
};

// The one request a session holds at a time. The parts are shared with a
// send in progress, which reads them without the request lock.
struct FTCRequestSlot {
    enum State : uint8_t { kFree = 0, kQueued = 1, kSending = 2, kSent = 3, kDropped = 4 };
    uint8_t state = kFree;
    std::shared_ptr<const std::vector<char>> json;
    std::shared_ptr<const std::vector<char>> data;
    const void* owner = nullptr;
    uint64_t seq = 0;  // tells this request from a later one in the same slot
    // Its reply came before the send had marked it sent: the peer had it
    // whole, and the slot frees as the send ends.
    bool answered = false;
    // What its reply names ("fileID" and "request"); empty when the request
    // text names neither.
    std::string fileID;
    std::string request;
};

class FTCSession : public QObject, public IFTCSessionBenchmarkListener {
    Q_OBJECT
    friend class SessionWorker;

public:
    // `connect` makes the session's connection for each handshake; empty:
    // no connection, every handshake fails.
    FTCSession(const std::string& fileSessionID, const std::string& sessionKey, int index,
               FTCConnectionFactory connect = {});
    ~FTCSession() override;

    void SetInfoProvider(IFTCSessionInfoProvider* provider) { m_pInfoProvider = provider; }
    void SetDataListener(IFTCSessionDataListener* listener) { m_pDataListener = listener; }

    // Request slot.
    bool PutRequest(int jsonLength, const char* json, int dataLength, const char* data,
                    const void* owner);
    bool HasRequest();
    bool CancelRequest(const void* owner);
    void FailPendingRequest();

    bool IsStarted() const { return m_bStarted.load(); }
    // True once a started run has ended: the session takes no more requests.
    bool HasEnded() const { return m_bRunEnded.load(); }
    int Index() const { return m_nIndex; }

    virtual bool InitAndStart(const ConnParam* parameters);
    virtual void Stop();
    virtual void Close();

    // Wire.
    int SendRequest();
    int SendData(int channelIndex, const void* data, int length);
    int WriteTLVData(const void* payload, uint32_t length, uint8_t type);
    int RecvTLVData(uint32_t* header, uint8_t* buffer, int* received);
    bool OnSendPing(const int& nowMs, const int& lastLatencyMs) override;

protected:
    virtual void Run();
    virtual void ThreadStop();
    virtual int ProcessStep(int step);
    virtual bool Destroy();
    virtual bool CloseSession();
    virtual int ProcHandleShake();
    virtual int ProcConnect();
    virtual int ProcInSessionAct();
    virtual int DoAuthHandshake();
    virtual int DoRequestFileOpSessionInfo();
    virtual int DoFeatureHandshake();
    virtual bool IsLanConnection();
    virtual int QuerySessionInfo();
    virtual bool BuildMultiSessionAuth(uint8_t* request);
    virtual int GetMultiSessionMsgType(const bool& reply);
    virtual std::string BuildMultiSessionAuthJson();
    virtual int SendAndReceiveHandshakeAuth(uint8_t* request, uint8_t* reply, int* replyLength);
    virtual int ParseHandshakeAuthAck(const uint8_t* reply, int replyLength);
    virtual int MapAuthRejectCode(const uint8_t& reason);
    virtual void SetStep(int step) { m_nStep = step; }
    virtual void NotifySessionEvent(const uint32_t& event, const int& code);
    virtual void workerThread();

private:
    bool CreateRelayClient();
    void StartTLVHandleThread();
    void ReaderLoop();
    // Sends one part of a request in chunks, several whole frames per write.
    int SendChunks(const char* data, size_t length, const char* what);
    // Takes the slot out (empty afterwards) when it is not free.
    bool TakeSlot(FTCRequestSlot& out);
    // The slot's request was given up after it went out whole (request
    // lock held): its reply is owed.
    void OweSlotReplyLocked();
    // A whole reply came: frees the slot when the reply is its request's.
    void OnReplyComplete(const char* json, int jsonLength);
    void ReportFailed(FTCRequestSlot& slot);
    void EndRun();
    std::shared_ptr<IFTCConnection> Connection();
    std::shared_ptr<RelayClient> RelayClientCopy();
    std::string ShortSessionId() const;

    const int m_nIndex;
    const std::string m_strFileSessionID;
    const std::string m_strSessionKey;
    ConnParam m_connParam;
    std::atomic<int> m_nStep{0};
    std::mutex m_mtxLifecycle;
    IFTCSessionDataListener* m_pDataListener = nullptr;
    IFTCSessionInfoProvider* m_pInfoProvider = nullptr;
    // Held across every frame write.
    IoMutex m_mtxSend{"I/O lock: file channel writes"};
    std::mutex m_mtxRequest;
    // Held while a held request is taken out and reported failed; taken
    // before m_mtxRequest, never while it is held.
    std::mutex m_mtxHandBack;
    std::condition_variable m_cvRequest;  // ends the in-session pause early
    FTCRequestSlot m_slot;
    uint64_t m_nNextSeq = 0;  // under m_mtxRequest
    // Requests sent on this connection whose owner gave them up before their
    // reply came: the reply still comes, and must not free the slot of the
    // request sent after them. Under m_mtxRequest; the oldest go first.
    struct OwedReply {
        std::string fileID;
        std::string request;
    };
    std::deque<OwedReply> m_owedReplies;
    // Made and deleted by the worker; the reader passes ping replies to it
    // under m_mtxBench, so a ticker is never used after its deletion.
    std::mutex m_mtxBench;
    FTCSessionBenchmark* m_pBenchmark = nullptr;
    FTCClock m_benchClock;
    SessionWorker* m_pWorker = nullptr;
    QThread* m_pWorkerThread = nullptr;
    std::thread m_readerThread;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bReaderEnded{false};
    std::atomic<bool> m_bRunEnded{false};
    std::shared_ptr<RelayClient> m_pRelayClient;  // pointer under m_mtxConn
    std::vector<uint8_t> m_frameBuffer;  // under m_mtxSend
    std::atomic<bool> m_bStarted{false};
    std::mutex m_mtxConn;  // guards the two stream pointers only
    std::shared_ptr<IFTCConnection> m_pConn;
    const FTCConnectionFactory m_connFactory;
    int m_nLastCode = 0;  // code the current step reported (worker only)
};
