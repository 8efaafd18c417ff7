// The file-only session: its set-up, the feature authentication with the
// owner's OS-credential retries, its threads and the keep-alive watch.
#include "session/OffSession.h"

#include <QMetaObject>
#include <cerrno>
#include <vector>

#include "common/Logger.h"
#include "session/OfflineSessionEventListener.h"
#include "session/Benchmark.h"
#include "p2p/ConnectionMgr.h"

using namespace sessionwire;

namespace {
// The request buffer keeps the layout's full size; 1560 bytes of it are sent.
constexpr size_t kRequestBufferSize = 1624;
constexpr uint32_t kRequestSize = kOrlaHeaderSize + kMultiSessionBody;
// 60 s or more without a ping reply: the remote side is gone.
constexpr int64_t kKeepAliveLimitMs = 60000;
// RequestOSCredential's answer when nobody can be asked.
constexpr int kNobodyToAsk = -1;

bool IsCredentialRefusal(uint8_t code) {
    return code == 12 || code == 17 || code == 20;
}
}  // namespace

OffSession::OffSession(const ConnectionInfo& info, ISessionHost* host, SessionParts parts)
    : Session(info, host, std::move(parts)), offConnectionInfo_(info) {
    sessionType.store(2);
}

std::shared_ptr<OffSession> OffSession::Create(const ConnectionInfo& info, ISessionHost* host,
                                               SessionParts parts) {
    return Adopt(new OffSession(info, host, std::move(parts)));
}

OffSession::~OffSession() {
    LOG_INFO("[{}({})] Close session", computerName, deviceId);
    // The base's destructor stops and joins the threads; the owner is no
    // longer asked anything.
    owner_.store(nullptr);
}

bool OffSession::Init() {
    if (!CreateRelayClient())
        return false;
    if (!CreateDataChannel()) {
        LOG_ERROR("Data channel init failed");
        return false;
    }
    LoadComputerIdentity();
    return true;
}

bool OffSession::IsFeatureSupported(const uint64_t& mask) const {
    return (featureFlags_.load() & mask) == mask;
}

// ---- Feature authentication ----

bool OffSession::PackMultiSessionFeatureAuthInfo(uint8_t* message, const int& kind) {
    if (message == nullptr)
        return false;
    OfflineSessionEventListener* owner = owner_.load();
    const std::string json = owner ? owner->GetFeatureAuthInfo() : std::string();
    if (json.size() > kAuthJsonMax) {
        // Never cut: a cut text would be refused or misread by the remote
        // side, and the owner would only send the same text again.
        LOG_ERROR("[{}({})] Feature request too long ({} bytes)", computerName, deviceId,
                  json.size());
        return false;
    }
    uint8_t digest[20] = {};
    GetPasswordSha1Hash(digest, sizeof digest, false, true);
    const uint16_t type = static_cast<uint16_t>(GetMultiSessionMsgType(kind, false));
    if (!BuildMultiSessionRequest(type, digest, json, message))
        return false;
    LOG_DEBUG("[{}({})] Auth json \n{}", computerName, deviceId, MaskFeatureRequest(json));
    return true;
}

int OffSession::SendAndRecievMultiSessionFeatureAuth(const uint8_t* request, uint8_t* reply,
                                                     uint32_t* replyLength, const int& kind) {
    *replyLength = 0;
    const std::string json = BodyText(
        [&] {
            ORLA_MSG m;
            ReadOrla(request, kRequestSize, m);
            return m;
        }(),
        kMultiSessionJsonOffset);
    LOG_DEBUG("[{}({})] Send command [{}]", computerName, deviceId, MaskFeatureRequest(json));
    int r = SendData(12, request, static_cast<int>(kRequestSize));
    if (r != 0) {
        LOG_ERROR("[{}({})] Send data failed! Err({})", computerName, deviceId, r);
        return r;
    }
    uint32_t header = 0;
    r = RecvTLVData(&header, reply, replyLength, false);
    if (r != 0) {
        LOG_ERROR("[{}({})] Recv data failed! Err({})", computerName, deviceId, errno);
        return r;
    }
    FeatureAuthAnswer answer;
    if (ReadFeatureAuthAnswer(reply, *replyLength, answer) == FeatureAnswerStatus::kWrongType ||
        answer.type != GetMultiSessionMsgType(kind, true)) {
        LOG_ERROR("[{}({})][Multi-relay] Server response failed,  MsgType={} MsgSize={} ",
                  computerName, deviceId, answer.type, answer.length);
        return kOffAuthWrongReply;
    }
    return 0;
}

int OffSession::ParseMultiSessionFeatureAuthAck(const ORLA_MSG* reply, const unsigned&) {
    if (reply == nullptr)
        return kOffAuthWrongReply;
    FeatureAuthAnswer answer;
    const FeatureAnswerStatus status = ReadFeatureAuthAnswer(*reply, answer);
    if (status == FeatureAnswerStatus::kWrongType)
        return kOffAuthWrongReply;
    // The accepting text carries the session key: logged masked.
    LOG_DEBUG("[{}({})][Multi-sessions] Ack accept({}) msg[{}] -- ", computerName, deviceId,
              answer.code, MaskFeatureRequest(answer.text));
    if (status == FeatureAnswerStatus::kRejected) {
        LOG_ERROR("[{}({})][Multi-sessions] auth reject ({})", computerName, deviceId, answer.code);
        lastAuthAck = answer.code;
        return MapFeatureAuthReject(answer.code, answer.text);
    }
    FeatureGrant grant;
    ReadFeatureGrant(answer.text, grant);
    if (!grant.featureOp.empty()) {
        featureFlags_.store(grant.flags);
        if (grant.flags & kOffFeatureBlockData)
            LOG_INFO("[{}({})] Support send block data with file request", computerName, deviceId);
        if (grant.flags & kOffFeatureHiddenFiles)
            LOG_INFO("[{}({})] Support show hidden files", computerName, deviceId);
    }
    // The file session's identity, as a full session keeps it from its
    // streamer answer.
    sessionKey = grant.sessionKey;
    fileSessionID = grant.fileSessionID;
    CreateFTCTaskMgr(grant.sessionKey, grant.fileSessionID,
                     (featureFlags_.load() & kOffFeatureBlockData) != 0);
    fileTransferStatus.store(1);
    return 0;
}

int OffSession::MapFeatureAuthReject(uint8_t code, const std::string& text) {
    return sessionwire::MapFeatureAuthReject(code, text);
}

int OffSession::RequestOSCredential(bool retry) {
    OfflineSessionEventListener* owner = owner_.load();
    const int16_t os = offConnectionInfo_.server.os;
    if (owner == nullptr || (os != 3 && os != 4 && os != 5))
        return kNobodyToAsk;
    return owner->OnRequestOSCredential(offConnectionInfo_, retry ? 1 : 0);
}

int OffSession::FeatureAuthCheck() {
    const int kind = 2;
    bool retry = false;
    int prompts = 0;
    std::vector<uint8_t> request(kRequestBufferSize);
    std::vector<uint8_t> reply(kFeatureReplyCapacity);
    for (;;) {
        std::fill(request.begin(), request.end(), 0);
        std::fill(reply.begin(), reply.end(), 0);
        if (!PackMultiSessionFeatureAuthInfo(request.data(), kind))
            return kOffAuthCredentialDeclined;
        uint32_t replyLength = 0;
        int r =
            SendAndRecievMultiSessionFeatureAuth(request.data(), reply.data(), &replyLength, kind);
        if (r != 0) {
            LOG_ERROR("[{}({})] Send or receive info failed! Err({})", computerName, deviceId,
                      errno);
            return r;
        }
        ORLA_MSG msg;
        ReadOrla(reply.data(), replyLength, msg);
        r = ParseMultiSessionFeatureAuthAck(&msg, static_cast<unsigned>(kind));
        if (r == 0 || owner_.load() == nullptr || !IsCredentialRefusal(lastAuthAck))
            return r;
        // A remote side that keeps refusing must not keep the owner's
        // thread (its GUI) in this loop.
        if (prompts >= kMaxCredentialPrompts)
            return r;
        ++prompts;
        const int answer = RequestOSCredential(retry);
        if (answer == kNobodyToAsk)
            return r;
        if (answer != 0)
            return answer;
        retry = true;
    }
}

// ---- Threads ----

int OffSession::StartThreads() {
    LOG_INFO("Start threads...");
    if (auto mgr = ConnectionManager())
        mgr->sessionType.store(2);
    const int r = InitBenchmark(0);
    if (r != 0) {
        LOG_ERROR("InitBenchmark fail");
        return r;
    }
    OffSessionPingTimerThread();
    StartTLVHandleThread(false);
    StartComsumeDataPacketThread();
    return 0;
}

void OffSession::OffSessionPingTimerThread() {
    if (pingTimerThread.joinable())
        return;
    lastKeepAliveTime.store(NowMs());
    std::weak_ptr<Session> self = weak_from_this();
    pingTimerThread = std::thread([this, self] { OffSessionPingLoop(self); });
}

void OffSession::OffSessionPingLoop(std::weak_ptr<Session> self) {
    std::chrono::milliseconds wait;
    {
        std::lock_guard<std::mutex> lock(timingMutex);
        wait = timing.watchWait;
    }
    while (!Stopping()) {
        if (NowMs() - lastKeepAliveTime.load() >= kKeepAliveLimitMs) {
            // A stop set before the limit passed wins, even when it came
            // between the check above and the clock reading: the session is
            // ending and its silence is no news.
            if (Stopping())
                return;
            // Skipped once nobody owns the session any more: it is ending.
            if (auto owner = self.lock()) {
                const std::string uuid = deviceId;
                LOG_INFO("[{}({})] No ping reply for 60 s", computerName, deviceId);
                // Directly: the main window's slot only emits a signal, which
                // Qt queues to the file-transfer window's thread.
                CallHost([&](ISessionHost& host) { host.StopFTC_slot(uuid); });
            }
            return;
        }
        std::unique_lock<std::mutex> lock(watchMutex);
        watchWake.wait_for(lock, wait, [this] { return Stopping(); });
    }
}
