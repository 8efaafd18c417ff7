// Construction, the maker, main-window invocations, the feature set and the
// getters.
#include "session/Session.h"

#include <QMetaObject>
#include <atomic>

#include "cloud/KibanaConnect.h"
#include "cloud/KibanaDeviceRedirection.h"
#include "cloud/KibanaQuic.h"
#include "cloud/KibanaSQI.h"
#include "cloud/KibanaSession.h"
#include "cloud/KibanaSessionHeartbeat.h"
#include "common/CrossThread.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "ftc/DataChannelProcesser.h"
#include "ftc/FTCTaskManager.h"
#include "session/Benchmark.h"
#include "p2p/ConnectionMgr.h"
#include "session/SessionReaper.h"
#include "transport/RelayClient.h"
#include "usb/RemoteUSBAutoRedirectHelper.h"

namespace {
constexpr int kFeatureBits = 74;
}

Session::Session(const ConnectionInfo& info, ISessionHost* sessionHost, SessionParts parts)
    : connectionInfo(info),
      host(sessionHost),
      hostObject(sessionHost ? sessionHost->HostObject() : nullptr),
      xcb(std::move(parts.xcb)),
      m_client(std::move(parts.relayClient)),
      connectionMgr(std::move(parts.connectionMgr)),
      timing(std::move(parts.timing)),
      benchmarkMaker(std::move(parts.benchmarkMaker)),
      mediaSink(std::move(parts.mediaSink)),
      dataChannelPort(std::move(parts.dataChannel)),
      connectionMgrMaker(std::move(parts.connectionMgrMaker)),
      fileTransfer(std::move(parts.fileTransfer)),
      statsSender(std::move(parts.statsSender)),
      remoteOP(std::move(parts.remoteOP)) {
    for (auto& word : featureWords)
        word.store(0);
    if (!timing.nowMs)
        timing.nowMs = [] { return static_cast<int64_t>(GetEpochMs()); };
    connParam.relayPause = timing.relayPause;
    remoteOPGiven = remoteOP != nullptr;
    // Either value alone marks the identity as set; the one not given then stays empty.
    if (!parts.clientUuid.empty() || !parts.clientName.empty()) {
        clientUuid = std::move(parts.clientUuid);
        clientDeviceName = std::move(parts.clientName);
        clientIdentitySet = true;
    }
    // The statistics records exist from construction on, which is why SetKibanaConnectResult can
    // use its record without a null check.
    kibanaSession = std::make_shared<KibanaSession>();
    kibanaConnect = std::make_shared<KibanaConnect>();
    kibanaQuic = std::make_shared<KibanaQuic>();
    kibanaHeartbeat = std::make_shared<KibanaSessionHeartbeat>();
    kibanaSQI = std::make_shared<KibanaSQI>();
    kibanaDeviceRedirection = std::make_shared<KibanaDeviceRedirection>();
    remoteUSBInfo = std::make_shared<RemoteUSBInfo>();
    // Qt can carry these types in queued calls between threads only once they are registered by
    // name.
    qRegisterMetaType<std::weak_ptr<Session>>("std::weak_ptr<Session>");
    qRegisterMetaType<std::string>("std::string");
}

std::shared_ptr<Session> Session::Create(const ConnectionInfo& info, ISessionHost* host,
                                         SessionParts parts) {
    // The constructor runs before any shared pointer owns the object, so it must not call
    // shared_from_this; that works only once Adopt has returned.
    return Adopt(new Session(info, host, std::move(parts)));
}

void Session::Reap(Session* session) { SessionReaper::Reap(session); }

namespace {
// Said once per process: a session without its main window only loses the
// notices it would have shown.
void NoteHostGone(const std::string& name, const std::string& id) {
    static std::atomic<bool> said{false};
    // exchange returns the old value, so when several threads arrive together just one of them
    // sees false and logs.
    if (!said.exchange(true))
        LOG_ERROR("[{}({})] the main window is gone; session notices are dropped", name, id);
}
}  // namespace

bool Session::CallHost(const std::function<void(ISessionHost&)>& call) {
    // host is a plain pointer and stays non-null after its object dies; hostObject is a QPointer
    // that turns null then, so both are tested before host is used.
    if (!host || !hostObject) {
        NoteHostGone(computerName, deviceId);
        return false;
    }
    call(*host);
    return true;
}

bool Session::PostToHost(std::function<void(ISessionHost&)> call) {
    QObject* object = hostObject.data();
    if (!host || !object) {
        NoteHostGone(computerName, deviceId);
        return false;
    }
    // The queued call captures the host pointer and not this session, so the wrapper itself does
    // not need the session to be alive when it runs. Whatever the caller's function captures must
    // meet the same condition.
    ISessionHost* target = host;
    // The host's object is the context: the call dies with it.
    crossthread::Post(
        object, [target, call = std::move(call)] { call(*target); });
    return true;
}

// The merge key is the session's address shifted left by four bits, with the kind in the low four:
// address 0x1000 and kCloseFTC (2) give 0x10002. Kinds must stay below 16, or they would spill
// into the address bits and could match another session's key.
bool Session::PostToHostMerged(HostCall kind, std::function<void(ISessionHost&)> call) {
    QObject* object = hostObject.data();
    if (!host || !object) {
        NoteHostGone(computerName, deviceId);
        return false;
    }
    ISessionHost* target = host;
    // The host serves every session: the kind is this session's own. A
    // session made later at the same address takes over a call still
    // waiting, which is as good as its own.
    const uint64_t key = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)) << 4) |
                         static_cast<uint64_t>(kind);
    crossthread::PostMerged(object, key, [target, call = std::move(call)] { call(*target); });
    return true;
}
int64_t Session::NowMs() const {
    std::function<int64_t()> now;
    {
        // The clock function is copied under the lock and called after it is released, so a clock
        // that takes time or locks of its own never runs under timingMutex. The const_cast is
        // needed because this method is const and the mutex is not mutable.
        std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(timingMutex));
        now = timing.nowMs;
    }
    return now ? now() : static_cast<int64_t>(GetEpochMs());
}

std::shared_ptr<ConnectionMgr> Session::ConnectionManager() const {
    // The atomic load returns an owning copy, so the manager stays alive for the caller even if
    // another thread replaces the member meanwhile.
    return std::atomic_load(&connectionMgr);
}

// ---- Feature and status set ----

bool Session::IsFeatureSupported(const int& bit) const {
    // The 74 bits lie in three 32-bit words. The range check comes first because a negative or too
    // large number would index outside the array or shift by an invalid amount.
    if (bit < 0 || bit >= kFeatureBits)
        return false;
    // Bit 59, for example, is in word 1 (59 / 32) at position 27 (59 % 32).
    return (featureWords[bit / 32].load() >> (bit % 32)) & 1u;
}

void Session::SetFeature(const int& bit, bool on) {
    if (bit < 0 || bit >= kFeatureBits)
        return;
    // Setting and clearing are single atomic operations on the word, so threads changing different
    // bits of the same word do not undo each other's change.
    const uint32_t mask = 1u << (bit % 32);
    if (on)
        featureWords[bit / 32].fetch_or(mask);
    else
        featureWords[bit / 32].fetch_and(~mask);
}

// ---- Getters of the performance dialog ----

uint32_t Session::GetAveragePing() {
    if (!benchmark)
        return 0;
    const uint32_t count = benchmark->PingCount();
    // No ping counted yet gives 0 instead of a division by zero. The division drops the fraction:
    // a total of 50 over 3 pings gives 16.
    return count == 0 ? 0 : benchmark->PingTotal() / count;
}

uint32_t Session::GetConnectionType() {
    auto mgr = ConnectionManager();
    // 0 is returned both without a manager and when the manager's own state is 0, so a caller
    // cannot tell the two apart.
    return mgr ? static_cast<uint32_t>(mgr->quicState.load()) : 0;
}

uint32_t Session::GetFrameRate(int streamId) {
    return benchmark ? static_cast<uint32_t>(benchmark->GetFrameRate(streamId)) : 0;
}

double Session::GetBitRate(int kind) { return benchmark ? benchmark->GetBitRate(kind) : 0.0; }

double Session::GetAverageBitRate() { return benchmark ? benchmark->GetAverageRate() : 0.0; }

uint64_t Session::GetVideoResolution(uint32_t streamId) {
    std::lock_guard<std::mutex> lock(videoResolutionMutex);
    auto it = videoResolutions.find(streamId);
    // 0 means that no size was stored for this stream; find is used so that asking does not add an
    // entry.
    return it == videoResolutions.end() ? 0 : it->second;
}

void Session::SetVideoResolution(uint64_t packedSize, uint32_t streamId) {
    std::lock_guard<std::mutex> lock(videoResolutionMutex);
    videoResolutions[streamId] = packedSize;
}

void Session::SetKibanaConnectResult(uint32_t a, uint32_t b) {
    kibanaConnect->SetValue(4, a);
    kibanaConnect->SetValue(5, b);
}
