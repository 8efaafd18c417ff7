#include "ftc/FTCSession.h"

#include <QThread>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/Formatting.h"
#include "common/Logger.h"
#include "ftc/FTCReplyReaders.h"
#include "ftc/FTCSessionBenchmark.h"
#include "ftc/FTCWire.h"
#include "ftc/IFTCSessionDataListener.h"
#include "ftc/IFTCSessionInfoProvider.h"
#include "ftc/SessionWorker.h"
#include "transport/SslClient.h"
#include "transport/WebSocketClient.h"
#include "common/ThreadCheck.h"

using namespace ftcwire;
using ftcreply::ReadRoute;
using ftcreply::Route;

namespace {
constexpr int kStepIdle = 0;
constexpr int kStepHandshake = 4;
constexpr int kStepConnect = 5;
constexpr int kStepInSession = 6;
constexpr int kStepFailed = -2;
constexpr int kStepStopped = -1;
constexpr auto kInSessionPause = std::chrono::milliseconds(10);
// Frames are at most 65535 bytes of payload, so one buffer this size holds
// any of them.
constexpr size_t kReadBufferSize = 65536;
// Given-up requests whose replies are still awaited; a peer that never
// answers them cannot make the list grow without end.
constexpr size_t kMaxOwedReplies = 16;
}  // namespace

FTCSession::FTCSession(const std::string& fileSessionID, const std::string& sessionKey, int index,
                       FTCConnectionFactory connect)
    : m_nIndex(index),
      m_strFileSessionID(fileSessionID),
      m_strSessionKey(sessionKey),
      m_connFactory(std::move(connect)) {}

FTCSession::~FTCSession() {
    // A session deleted without Stop or Close still owns threads; end them
    // before the members they use go away.
    {
        std::lock_guard<std::mutex> lock(m_mtxLifecycle);
        m_bStop = true;
    }
    m_cvRequest.notify_all();
    if (auto conn = Connection())
        conn->Stop();
    if (m_readerThread.joinable())
        m_readerThread.join();
    if (m_pWorkerThread) {
        m_pWorkerThread->quit();
        m_pWorkerThread->wait();
        delete m_pWorkerThread;
        m_pWorkerThread = nullptr;
    }
    std::shared_ptr<IFTCConnection> conn;
    {
        std::lock_guard<std::mutex> lock(m_mtxLifecycle);
        {
            std::lock_guard<std::mutex> c(m_mtxConn);
            m_pRelayClient.reset();
        }
        {
            std::lock_guard<std::mutex> req(m_mtxRequest);
            m_slot = FTCRequestSlot();
        }
        {
            std::lock_guard<IoMutex> send(m_mtxSend);
            std::vector<uint8_t>().swap(m_frameBuffer);
        }
        LOG_INFO("FTCSession {} destroyed", m_nIndex);
        std::lock_guard<std::mutex> c(m_mtxConn);
        conn = std::move(m_pConn);
    }
}

std::string FTCSession::ShortSessionId() const { return m_strFileSessionID.substr(0, 8); }

std::shared_ptr<IFTCConnection> FTCSession::Connection() {
    std::lock_guard<std::mutex> lock(m_mtxConn);
    return m_pConn;
}

std::shared_ptr<RelayClient> FTCSession::RelayClientCopy() {
    std::lock_guard<std::mutex> lock(m_mtxConn);
    return m_pRelayClient;
}

// ---- Request slot ----

bool FTCSession::PutRequest(int jsonLength, const char* json, int dataLength, const char* data,
                            const void* owner) {
    // A request without a text is nothing a peer could read or answer.
    if (!json || jsonLength <= 0)
        return false;
    Route route;
    std::string why;
    if (!ReadRoute(json, jsonLength, route, why))
        route = Route();
    auto jsonPart = std::make_shared<const std::vector<char>>(json, json + jsonLength);
    auto dataPart = data && dataLength > 0
                        ? std::make_shared<const std::vector<char>>(data, data + dataLength)
                        : std::make_shared<const std::vector<char>>();
    {
        std::lock_guard<std::mutex> lock(m_mtxRequest);
        // A session whose run has ended would hold the request for good.
        if (m_slot.state != FTCRequestSlot::kFree || m_bRunEnded || m_bStop)
            return false;
        m_slot.json = std::move(jsonPart);
        m_slot.data = std::move(dataPart);
        m_slot.owner = owner;
        m_slot.seq = ++m_nNextSeq;
        m_slot.fileID = std::move(route.fileID);
        m_slot.request = std::move(route.request);
        m_slot.state = FTCRequestSlot::kQueued;
    }
    m_cvRequest.notify_all();
    return true;
}

bool FTCSession::HasRequest() {
    std::lock_guard<std::mutex> lock(m_mtxRequest);
    return m_slot.state != FTCRequestSlot::kFree;
}

bool FTCSession::CancelRequest(const void* owner) {
    std::lock_guard<std::mutex> lock(m_mtxRequest);
    if (m_slot.owner != owner)
        return false;
    if (m_slot.state == FTCRequestSlot::kSending) {
        m_slot.state = FTCRequestSlot::kDropped;  // part of it went out: keep the slot
    } else if (m_slot.state == FTCRequestSlot::kSent && !m_slot.fileID.empty()) {
        OweSlotReplyLocked();
        m_slot = FTCRequestSlot();
    } else if (m_slot.state != FTCRequestSlot::kDropped) {
        m_slot = FTCRequestSlot();
    }
    return true;
}

void FTCSession::OweSlotReplyLocked() {
    // Its reply is still to come: remembered, so that it does not free the
    // slot of the next request.
    if (m_owedReplies.size() >= kMaxOwedReplies)
        m_owedReplies.pop_front();
    m_owedReplies.push_back({m_slot.fileID, m_slot.request});
}

bool FTCSession::TakeSlot(FTCRequestSlot& out) {
    std::lock_guard<std::mutex> lock(m_mtxRequest);
    if (m_slot.state == FTCRequestSlot::kFree)
        return false;
    out = std::move(m_slot);
    m_slot = FTCRequestSlot();
    return true;
}

void FTCSession::ReportFailed(FTCRequestSlot& slot) {
    if (!m_pDataListener)
        return;
    // Copies with a terminating NUL: the parts may still be read by a send
    // that is ending.
    std::vector<char> json = slot.json ? *slot.json : std::vector<char>();
    std::vector<char> data = slot.data ? *slot.data : std::vector<char>();
    const int j = static_cast<int>(json.size());
    const int d = static_cast<int>(data.size());
    json.push_back('\0');
    data.push_back('\0');
    m_pDataListener->OnFTCDataSentFailed(j, j ? json.data() : nullptr, d,
                                         d ? data.data() : nullptr);
}

void FTCSession::FailPendingRequest() {
    // A stop that finds the slot already taken by the ending run or by a
    // failed send waits here until that report is made, so the request is
    // back with its task by the time Stop returns.
    std::lock_guard<std::mutex> handBack(m_mtxHandBack);
    FTCRequestSlot slot;
    if (TakeSlot(slot))
        ReportFailed(slot);
}

// ---- Writing ----

int FTCSession::WriteTLVData(const void* payload, uint32_t length, uint8_t type) {
    threadcheck::AssertNotGuiThread("file channel send");
    // Called with m_mtxSend held.
    if (length > kMaxFramePayload)
        return -1;
    m_frameBuffer.clear();
    AppendFrame(m_frameBuffer, type, payload, length);
    auto conn = Connection();
    int r;
    if (conn) {
        r = conn->Send(m_frameBuffer.data(), static_cast<int>(m_frameBuffer.size()), false);
    } else {
        auto client = RelayClientCopy();
        if (!client)
            return -1;
        r = client->Send(m_frameBuffer.data(), static_cast<int>(m_frameBuffer.size()));
    }
    if (r > 0)
        return r - static_cast<int>(kFrameHeaderSize);
    LOG_INFO("SingleStream::Write:Error={} in sending!!!!!", r);
    return r;
}

int FTCSession::SendData(int channelIndex, const void* data, int length) {
    std::lock_guard<IoMutex> lock(m_mtxSend);
    if (m_bStop)
        return kFTCStopping;
    const int r = WriteTLVData(data, static_cast<uint32_t>(length), ChannelToTlvType(channelIndex));
    if (r > 0 || (r == 0 && length == 0))
        return 0;
    LOG_ERROR("[{}]Send data failed B ({}) err: ", m_nIndex, channelIndex);
    return kFTCFrameNotSent;
}

int FTCSession::SendChunks(const char* data, size_t length, const char* what) {
    size_t sent = 0;
    while (sent < length) {
        std::lock_guard<IoMutex> lock(m_mtxSend);
        if (m_bStop)
            return kFTCStopping;
        // Whole 2000-byte frames, several per write: the stream is the same
        // as one frame per write, with far fewer TLS records.
        m_frameBuffer.clear();
        while (sent < length &&
               m_frameBuffer.size() + kFrameHeaderSize + kChunkSize <= kMaxBatchBytes) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(length - sent, kChunkSize));
            AppendFrame(m_frameBuffer, kTlvRequest, data + sent, n);
            sent += n;
        }
        auto conn = Connection();
        auto client = conn ? nullptr : RelayClientCopy();
        const int size = static_cast<int>(m_frameBuffer.size());
        int r = -1;
        if (conn)
            r = conn->Send(m_frameBuffer.data(), size, false);
        else if (client)
            r = client->Send(m_frameBuffer.data(), size);
        if (r != size) {
            LOG_INFO("SingleStream::Write:Error={} in sending!!!!!", r);
            LOG_ERROR("[{}] Send FTC {} error, error code:{}", m_nIndex, what, kFTCFrameNotSent);
            return kFTCFrameNotSent;
        }
    }
    return 0;
}

int FTCSession::SendRequest() {
    // The request lock is held only to read and change the slot, never
    // across a write: a write on a stalled link may block for its whole
    // time-out, and a cancel or a new request must not wait for it.
    std::shared_ptr<const std::vector<char>> json;
    std::shared_ptr<const std::vector<char>> data;
    uint64_t seq = 0;
    {
        std::lock_guard<std::mutex> lock(m_mtxRequest);
        if (m_slot.state != FTCRequestSlot::kQueued || !m_slot.json || m_slot.json->empty())
            return 0;
        m_slot.state = FTCRequestSlot::kSending;
        json = m_slot.json;
        data = m_slot.data ? m_slot.data : std::make_shared<const std::vector<char>>();
        seq = m_slot.seq;
    }
    const int j = static_cast<int>(json->size());
    const int d = static_cast<int>(data->size());
    LOG_DEBUG("[{}] Send FTC HEADER.....J({}) D({})", m_nIndex, j, d);
    uint8_t header[kRequestHeaderSize];
    WriteRequestHeader(header, static_cast<uint32_t>(j), static_cast<uint32_t>(d));
    int rc = SendData(kChannelRequest, header, sizeof header);
    if (rc != 0) {
        LOG_ERROR("[{}] Send FTC data header error, error code:{}", m_nIndex, rc);
        return 0;
    }
    if (m_bStop) {
        LOG_ERROR("[{}] Send request aborted due to thread stopped..(A)", m_nIndex);
        return 0;
    }
    LOG_DEBUG("[{}] Send FTC JSON.....", m_nIndex);
    rc = SendChunks(json->data(), json->size(), "json data");
    if (rc != 0 || m_bStop) {
        LOG_ERROR("[{}] Send request aborted due to thread stopped or send failed({})..(B) rc({})",
                  m_nIndex, rc != 0, rc);
        return 0;
    }
    if (d > 0) {
        rc = SendChunks(data->data(), data->size(), "actual data");
        if (m_bStop || rc == kFTCStopping) {
            // Abandoned part-way: the slot stays taken and is failed when the
            // run ends or the session stops.
            LOG_ERROR("[{}] Send request aborted due to thread stoppedor send failed({})..(C) rc({})",
                      m_nIndex, rc != 0, rc);
            return 0;
        }
    }
    std::unique_lock<std::mutex> lock(m_mtxRequest);
    // A stop may have taken the slot (and reported it) meanwhile.
    const bool ours = m_slot.state != FTCRequestSlot::kFree && m_slot.seq == seq;
    if (rc == 0) {
        if (ours && m_slot.state == FTCRequestSlot::kSending) {
            if (m_slot.answered)
                m_slot = FTCRequestSlot();
            else
                m_slot.state = FTCRequestSlot::kSent;
        } else if (ours && m_slot.state == FTCRequestSlot::kDropped) {
            // Given up while its last bytes went out: it went out whole, so it
            // is now given up as a sent one is, and the slot is free for the
            // next request. Kept, it would wait for a reply that may already
            // have come.
            if (m_slot.answered) {
                m_slot = FTCRequestSlot();
            } else if (!m_slot.fileID.empty()) {
                OweSlotReplyLocked();
                m_slot = FTCRequestSlot();
            }
        }
        return 0;
    }
    LOG_ERROR("[{}] Send request failed. rc({})", m_nIndex, rc);
    if (!ours)
        return kFTCRequestNotSent;
    lock.unlock();
    // Taken and reported under the hand-back lock, as a stop does.
    std::lock_guard<std::mutex> handBack(m_mtxHandBack);
    FTCRequestSlot failed;
    {
        std::lock_guard<std::mutex> relock(m_mtxRequest);
        if (m_slot.state == FTCRequestSlot::kFree || m_slot.seq != seq)
            return kFTCRequestNotSent;  // a stop took it meanwhile
        failed = std::move(m_slot);
        m_slot = FTCRequestSlot();
    }
    ReportFailed(failed);
    return kFTCRequestNotSent;
}

bool FTCSession::OnSendPing(const int& nowMs, const int& lastLatencyMs) {
    if (m_bStop)
        return false;
    uint8_t ping[kPingSize];
    BuildPing(ping, static_cast<uint32_t>(nowMs), static_cast<uint32_t>(lastLatencyMs));
    const int r = SendData(kChannelPing, ping, sizeof ping);
    if (r == 0)
        return true;
    LOG_ERROR("[{}] Send ping failed, code[{}]", m_nIndex, r);
    return false;
}

// ---- Reading ----

int FTCSession::RecvTLVData(uint32_t* header, uint8_t* buffer, int* received) {
    *received = 0;
    auto conn = Connection();
    auto client = RelayClientCopy();
    uint8_t raw[kFrameHeaderSize];
    int r;
    if (conn)
        r = conn->Recv(raw, sizeof raw, false);
    else if (client)
        r = client->Recv(raw, sizeof raw);
    else
        r = -1;
    const int err = errno;
    if (r == static_cast<int>(sizeof raw)) {
        *header = GetLE32(raw);
        const int length = static_cast<int>(TlvLength(*header));
        if (length == 0)
            return 0;
        if (m_bStop)
            return kFTCStopping;
        if (conn)
            r = conn->Recv(buffer, length, false);
        else
            r = client->Recv(buffer, length);
        if (r == length) {
            *received = length;
            return 0;
        }
        if (m_bStop)
            return kFTCStopping;  // a cut frame is never handed on
        LOG_ERROR("Run2: Read error ({}, {})", r, errno);
    } else if (r <= 0) {
        LOG_ERROR("Run2: Read error ({}, {})", r, err);
    } else {
        LOG_ERROR("Run3: Read error ({}, {})", r, err);
    }
    if (auto ssl = std::dynamic_pointer_cast<SslClient>(client))
        ssl->DumpSSLError(r);
    return kFTCFrameNotRead;
}

void FTCSession::ReaderLoop() {
    LOG_DEBUG("tlv handle thread start");
    std::vector<uint8_t> buffer(kReadBufferSize);
    ReplyAssembler assembler;
    while (!m_bStop) {
        uint32_t header = 0;
        int received = 0;
        const int r = RecvTLVData(&header, buffer.data(), &received);
        if (r != 0) {
            if (r != kFTCStopping)
                LOG_ERROR("RecvTLVData error ({})", r);
            break;
        }
        if (m_bStop)
            break;
        const auto out = assembler.OnFrame(TlvType(header), buffer.data(), static_cast<size_t>(received));
        if (out.kind == ReplyAssembler::Kind::PingReply) {
            std::lock_guard<std::mutex> lock(m_mtxBench);
            if (m_pBenchmark)
                m_pBenchmark->OnPingReply(out.pingSentMs);
        } else if (out.kind == ReplyAssembler::Kind::Error) {
            LOG_ERROR("[{}] FTC reply refused: {} (frame type {}, {} bytes)", m_nIndex, out.error,
                      TlvType(header), received);
            break;
        } else if (out.kind == ReplyAssembler::Kind::Reply) {
            // The slot is freed before the reply is handed on: the task that
            // gets it checks and writes a whole block meanwhile, and its next
            // request must find the slot free, or this connection idles (and
            // an upload reads and hashes its next block again on the retry).
            OnReplyComplete(assembler.Json(), static_cast<int>(assembler.JsonLength()));
            if ((assembler.JsonLength() || assembler.DataLength()) && m_pDataListener)
                m_pDataListener->OnFTCDataReceived(
                    static_cast<int>(assembler.JsonLength()), assembler.Json(),
                    static_cast<int>(assembler.DataLength()), assembler.Data());
        }
    }
    m_bReaderEnded = true;
    m_cvRequest.notify_all();
}

void FTCSession::OnReplyComplete(const char* json, int jsonLength) {
    Route route;
    std::string why;
    const bool routed = json && jsonLength > 0 && ReadRoute(json, jsonLength, route, why);
    std::lock_guard<std::mutex> lock(m_mtxRequest);
    // A queued request cannot have been answered yet. One being sent can:
    // the peer answers once it has read the last byte, which may be before
    // the send has taken this lock again to mark it sent.
    const bool sending = m_slot.state == FTCRequestSlot::kSending;
    const bool answerable = sending || m_slot.state == FTCRequestSlot::kSent ||
                            m_slot.state == FTCRequestSlot::kDropped;
    // A reply names its request; a reply or request that names nothing is
    // taken, as the peer answers in order, for the request the slot holds.
    const bool same = !routed || m_slot.fileID.empty() ||
                      (route.fileID == m_slot.fileID && route.request == m_slot.request);
    if (answerable && same) {
        if (sending)
            m_slot.answered = true;  // freed when the send ends
        else
            m_slot = FTCRequestSlot();
        return;
    }
    if (!routed)
        return;
    // A late reply of a request given up: it frees nothing.
    for (auto it = m_owedReplies.begin(); it != m_owedReplies.end(); ++it) {
        if (it->fileID == route.fileID && it->request == route.request) {
            m_owedReplies.erase(it);
            return;
        }
    }
}

void FTCSession::StartTLVHandleThread() {
    // The stop flag is never cleared: a stopped session starts no reader.
    std::lock_guard<std::mutex> lock(m_mtxLifecycle);
    if (m_bStop || m_readerThread.joinable())
        return;
    m_readerThread = std::thread([this] { ReaderLoop(); });
}

// ---- Lifecycle ----

bool FTCSession::InitAndStart(const ConnParam* parameters) {
    LOG_INFO("[{}] FTC Session Init start ...", m_nIndex);
    m_bStarted = true;
    {
        std::lock_guard<std::mutex> lock(m_mtxLifecycle);
        m_connParam = parameters ? *parameters : ConnParam();
    }
    if (m_bStop)
        return false;
    m_nStep = kStepIdle;
    LOG_INFO("[{}] FTC Session start  running...", m_nIndex);
    Run();
    LOG_INFO("[{}]  Init start ok...", m_nIndex);
    return true;
}

void FTCSession::Run() {
    LOG_INFO("[{}]FTCSession thread start ++ ", m_nIndex);
    std::lock_guard<std::mutex> lock(m_mtxLifecycle);
    if (m_pWorkerThread)
        return;
    m_pWorkerThread = new QThread();
    m_pWorker = new SessionWorker(this);
    m_pWorker->moveToThread(m_pWorkerThread);
    SessionWorker* worker = m_pWorker;
    QObject::connect(m_pWorkerThread, &QThread::finished, worker, &QObject::deleteLater);
    QObject::connect(m_pWorkerThread, &QThread::started, worker, &SessionWorker::doWork);
    QObject::connect(worker, &SessionWorker::resultReady, worker, &SessionWorker::OnResultReady);
    m_pWorkerThread->start(QThread::InheritPriority);
}

bool FTCSession::CreateRelayClient() {
    std::shared_ptr<RelayClient> client;
    {
        std::lock_guard<std::mutex> lock(m_mtxLifecycle);
        if (m_connParam.useWebsocket)
            client = std::make_shared<WebSocketClient>(m_connParam);
        else
            client = std::make_shared<SslClient>();
    }
    std::lock_guard<std::mutex> lock(m_mtxLifecycle);
    std::lock_guard<std::mutex> c(m_mtxConn);
    m_pRelayClient = std::move(client);
    return m_pRelayClient != nullptr;
}

void FTCSession::workerThread() {
    if (!CreateRelayClient()) {
        LOG_INFO("[{}] FTC Session init ssl client failed...", m_nIndex);
        EndRun();
        return;
    }
    SetStep(kStepHandshake);
    while (!m_bStop) {
        const int step = m_nStep.load();
        if (step != kStepInSession)
            LOG_DEBUG("[{}] FTC Session process step..{}", m_nIndex, step);
        const int r = ProcessStep(step);
        if (m_bStop) {
            LOG_ERROR("[{}] FTC Session thread stopping B, current step({})...", m_nIndex,
                      m_nStep.load());
            break;
        }
        SetStep(r);
        if (r < 0) {
            LOG_ERROR("[{}] FTC Session thread break due to step error({})", m_nIndex, r);
            break;
        }
    }
    FTCSessionBenchmark* bench = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mtxBench);
        std::swap(bench, m_pBenchmark);
    }
    if (bench) {
        bench->RemoveListener(this);
        bench->JoinThread();
        delete bench;
    }
    {
        std::lock_guard<IoMutex> lock(m_mtxSend);
        std::vector<uint8_t>().swap(m_frameBuffer);
    }
    EndRun();
    LOG_INFO("[{}]FTCSession thread end -- ", m_nIndex);
}

void FTCSession::EndRun() {
    // Nothing sends for this session any more: refuse new requests and hand
    // the held one back at once, so its task does not wait for good.
    {
        std::lock_guard<std::mutex> lock(m_mtxRequest);
        m_bRunEnded = true;
    }
    FailPendingRequest();
}

int FTCSession::ProcessStep(int step) {
    int r;
    int code = 0;
    switch (step) {
    case kStepHandshake:
        r = ProcHandleShake();
        break;
    case kStepConnect:
        r = ProcConnect();
        break;
    case kStepInSession: {
        r = ProcInSessionAct();
        if (r == kStepInSession) {
            std::unique_lock<std::mutex> lock(m_mtxRequest);
            m_cvRequest.wait_for(lock, kInSessionPause, [this] {
                return m_bStop || m_bReaderEnded ||
                       (m_slot.state == FTCRequestSlot::kQueued && m_slot.json &&
                        !m_slot.json->empty());
            });
        }
        break;
    }
    default:
        return step;
    }
    if (r == kStepFailed) {
        code = m_nLastCode;
        LOG_ERROR("[{}] FTC Session proc failed. RC:{}", m_nIndex, code);
        SetStep(kStepFailed);
    }
    return r;
}

int FTCSession::ProcHandleShake() {
    const int r = DoAuthHandshake();
    m_nLastCode = r;
    if (r == 0)
        return kStepConnect;
    LOG_ERROR("[{}] FTC Auth handshake failed! Err({})", m_nIndex, r);
    return kStepFailed;
}

int FTCSession::DoAuthHandshake() {
    LOG_INFO("[{}] FTC DoAuthHandshake", m_nIndex);
    int r = DoRequestFileOpSessionInfo();
    if (r != 0) {
        LOG_ERROR("[{}] FTC Multi session handshake failed! Err({})", m_nIndex, r);
        return r;
    }
    std::shared_ptr<IFTCConnection> conn;
    ConnParam param;
    {
        // Made under the lifecycle mutex, so a stop either sees the new
        // connection (and stops it) or this run sees the stop.
        std::lock_guard<std::mutex> lock(m_mtxLifecycle);
        if (m_bStop) {
            LOG_ERROR("[{}] FTC Handshake aborted!", m_nIndex);
            return kFTCHandshakeAborted;
        }
        param = m_connParam;
        conn = m_connFactory ? m_connFactory(param) : nullptr;
        std::shared_ptr<IFTCConnection> old;
        {
            std::lock_guard<std::mutex> c(m_mtxConn);
            old = std::move(m_pConn);
            m_pConn = conn;
        }
        if (old)
            old->Stop();
    }
    if (conn) {
        const int c = conn->Connect(param);
        LOG_DEBUG("[{}] FTC connect result({})", m_nIndex, c);
    }
    if (m_bStop) {
        LOG_ERROR("[{}] FTC Handshake aborted!", m_nIndex);
        return kFTCHandshakeAborted;
    }
    r = DoFeatureHandshake();
    if (r != 0)
        LOG_ERROR("[{}] FTC Base handshake failed! Err({})", m_nIndex, r);
    return r;
}

bool FTCSession::IsLanConnection() {
    // The shared connection record has no connection kind and nothing here
    // makes a local-network connection.
    return false;
}

int FTCSession::DoRequestFileOpSessionInfo() {
    if (IsLanConnection()) {
        LOG_INFO("[{}] FTC [Multi-sessions] Bypass request new session info for LAN connection...",
                 m_nIndex);
        return 0;
    }
    return QuerySessionInfo();
}

int FTCSession::QuerySessionInfo() {
    if (!m_pInfoProvider)
        return kFTCNoProvider;
    ConnParam param;
    {
        std::lock_guard<std::mutex> lock(m_mtxLifecycle);
        param = m_connParam;
    }
    const int size = static_cast<int>(sizeof(ConnParam));
    const int r = m_pInfoProvider->RequestSessionInfo(kFTCInfoNewConnection,
                                                      reinterpret_cast<const char*>(&param), size);
    if (r == 0) {
        std::lock_guard<std::mutex> lock(m_mtxLifecycle);
        m_connParam = param;
    }
    return r;
}

int FTCSession::GetMultiSessionMsgType(const bool& reply) {
    return reply ? kHandshakeReplyType : kHandshakeRequestType;
}

std::string FTCSession::BuildMultiSessionAuthJson() {
    return BuildHandshakeJson(m_strFileSessionID, m_strSessionKey);
}

bool FTCSession::BuildMultiSessionAuth(uint8_t* request) {
    return BuildHandshake(BuildMultiSessionAuthJson(), request);
}

int FTCSession::MapAuthRejectCode(const uint8_t& reason) {
    if (reason == 2)
        return kFTCAuthRejected2;
    if (reason == 19)
        return kFTCAuthRejected19;
    return kFTCAuthRejected;
}

int FTCSession::DoFeatureHandshake() {
    // The request holds the session key: it is wiped before the buffer goes.
    std::vector<uint8_t> request(kHandshakeReplyUsed, 0);
    std::vector<uint8_t> reply(kReadBufferSize, 0);
    if (!BuildMultiSessionAuth(request.data())) {
        LOG_ERROR("[{}] FTC handshake text longer than {} bytes", m_nIndex, kHandshakeJsonMax);
        return kFTCAuthRejected;
    }
    int replyLength = 0;
    int r = SendAndReceiveHandshakeAuth(request.data(), reply.data(), &replyLength);
    std::fill(request.begin(), request.end(), 0);
    if (r != 0) {
        LOG_ERROR("[{}] FTC Send or receive info failed! Err({})", m_nIndex, r);
        return r;
    }
    return ParseHandshakeAuthAck(reply.data(), replyLength);
}

int FTCSession::SendAndReceiveHandshakeAuth(uint8_t* request, uint8_t* reply, int* replyLength) {
    LOG_DEBUG("[{}] FTC Send command", m_nIndex);
    int r = SendData(kChannelHandshake, request, static_cast<int>(kHandshakeSize));
    if (r != 0) {
        LOG_ERROR("[{}] FTC Send data failed! Err({})", m_nIndex, r);
        return r;
    }
    if (m_bStop) {
        // Not reading leaves a zeroed reply that must not count as accepted.
        LOG_ERROR("[{}] Recv data failed! Err({})", m_nIndex, errno);
        return kFTCHandshakeAborted;
    }
    uint32_t header = 0;
    r = RecvTLVData(&header, reply, replyLength);
    if (r != 0) {
        LOG_ERROR("[{}] Recv data failed! Err({})", m_nIndex, errno);
        return r == kFTCStopping ? kFTCHandshakeAborted : r;
    }
    const HandshakeReply parsed = ParseHandshakeReply(reply, static_cast<size_t>(*replyLength));
    if (parsed.type == GetMultiSessionMsgType(true))
        return 0;
    LOG_ERROR("[{}] FTC [Multi-relay] Server response failed,  MsgType={} MsgSize={} ", m_nIndex,
              parsed.type, parsed.bodyLength);
    return kFTCAuthWrongType;
}

int FTCSession::ParseHandshakeAuthAck(const uint8_t* reply, int replyLength) {
    const HandshakeReply parsed = ParseHandshakeReply(reply, static_cast<size_t>(replyLength));
    LOG_DEBUG("[{}] FTC [Multi-sessions] Ack accept({}) -- ", m_nIndex, parsed.result);
    if (parsed.result == 0)
        return 0;
    LOG_ERROR("[{}] FTC [Multi-sessions] auth reject ({})", m_nIndex, parsed.result);
    return MapAuthRejectCode(parsed.result);
}

int FTCSession::ProcConnect() {
    StartTLVHandleThread();
    LOG_INFO("[{}] FTC session created! Session ID ({})", m_nIndex, ShortSessionId());
    return kStepInSession;
}

int FTCSession::ProcInSessionAct() {
    m_nLastCode = 0;
    if (!m_pBenchmark) {
        auto* bench = new FTCSessionBenchmark(m_nIndex, m_benchClock);
        bench->SetListener(this);
        {
            std::lock_guard<std::mutex> lock(m_mtxBench);
            m_pBenchmark = bench;
        }
        bench->Run();
    } else if (!m_pBenchmark->IsRunning()) {
        LOG_ERROR("FTC benchmark stop running");
        return kStepFailed;
    }
    if (m_bReaderEnded) {
        // The connection is gone or spoke out of turn; nothing more can be
        // answered on it.
        LOG_ERROR("[{}] FTC reader ended, session run ends", m_nIndex);
        return kStepFailed;
    }
    const int r = SendRequest();
    m_nLastCode = r;
    if (r == 0)
        return kStepInSession;
    NotifySessionEvent(3, kFTCRequestNotSent);
    return kStepFailed;
}

void FTCSession::NotifySessionEvent(const uint32_t& event, const int& code) {
    if (m_pInfoProvider)
        m_pInfoProvider->OnFTCSessionEvent(event);  // the session reads only the event
    (void)code;
}

void FTCSession::Stop() { ThreadStop(); }

void FTCSession::ThreadStop() {
    // The transport first: a write blocked on a stalled link returns at
    // once instead of at its time-out, and so does a blocked read. Then the
    // request in flight is handed back, cut or whole.
    std::shared_ptr<IFTCConnection> conn;
    std::shared_ptr<RelayClient> client;
    {
        std::lock_guard<std::mutex> lock(m_mtxLifecycle);
        m_bStop = true;
        conn = Connection();
        client = RelayClientCopy();
    }
    m_cvRequest.notify_all();
    if (conn)
        conn->Stop();
    if (auto ssl = std::dynamic_pointer_cast<SslClient>(client))
        ssl->Abort();
    if (m_readerThread.joinable())
        m_readerThread.join();
    FailPendingRequest();
    CloseSession();
    SetStep(kStepStopped);
    LOG_DEBUG("[{}]FTCSession thread Stop -- ", m_nIndex);
}

bool FTCSession::CloseSession() {
    std::shared_ptr<RelayClient> client;
    std::shared_ptr<IFTCConnection> conn;
    {
        std::lock_guard<std::mutex> lock(m_mtxLifecycle);
        // The send mutex: a frame write that passed the stop test finishes
        // before its transport goes.
        std::lock_guard<IoMutex> send(m_mtxSend);
        std::lock_guard<std::mutex> c(m_mtxConn);
        client = std::move(m_pRelayClient);
        conn = std::move(m_pConn);
    }
    if (client) {
        client->Stop();
        if (auto ssl = std::dynamic_pointer_cast<SslClient>(client))
            ssl->Abort();
    }
    if (conn)
        conn->Stop();
    LOG_INFO("[{}] FTC socket closed", m_nIndex);
    return true;
}

bool FTCSession::Destroy() {
    LOG_INFO("[{}]FTCSession::Destroy++", m_nIndex);
    const uint32_t start = GetTickCountMs();
    QThread* thread = nullptr;
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(m_mtxLifecycle);
        thread = m_pWorkerThread;
        m_pWorkerThread = nullptr;
        m_pWorker = nullptr;
        running = thread || m_readerThread.joinable();
        if (running)
            m_bStop = true;
    }
    if (running) {
        // Closing a session that was not stopped first: end its blocked
        // reads, then wait for the worker outside the lifecycle mutex, which
        // a worker inside a step may still need.
        m_cvRequest.notify_all();
        if (auto conn = Connection())
            conn->Stop();
    }
    {
        std::lock_guard<std::mutex> lock(m_mtxLifecycle);
        if (m_readerThread.joinable())
            m_readerThread.join();
    }
    if (thread) {
        thread->quit();
        thread->wait();
        delete thread;
    }
    m_bStarted = false;
    LOG_INFO("[{}] FTCSession::Destroy-- spent({})", m_nIndex,
             static_cast<uint32_t>(GetTickCountMs() - start));
    return true;
}

void FTCSession::Close() { Destroy(); }
