// The session's life: preparation, streaming start, its threads, the
// keep-alive watch, the disconnect paths, Stop and the teardown.
#include <QMetaObject>
#include <algorithm>
#include <cstring>
#include <limits>

#include "cloud/KibanaConnect.h"
#include "cloud/KibanaSession.h"
#include "cloud/KibanaSessionHeartbeat.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "ftc/DataChannelProcesser.h"
#include "ftc/FTCTaskManager.h"
#include "ftc/IDataChannelSink.h"
#include "session/Benchmark.h"
#include "p2p/ConnectionMgr.h"
#include "session/KeepAliveWatch.h"
#include "session/Session.h"
#include "session/SessionRemoteUSBOps.h"
#include "transport/RelayClient.h"
#include "transport/RelayProtocol.h"
#include "transport/SslClient.h"
#include "transport/WebSocketClient.h"
#include "usb/RemoteUSBAutoRedirectHelper.h"

namespace {
// Joins a thread unless it is the calling one (which can only happen when a
// caller breaks the rule that sessions end on the reaper thread).
void JoinUnlessSelf(std::thread& t) {
    if (!t.joinable())
        return;
    if (t.get_id() == std::this_thread::get_id()) {
        LOG_ERROR("a session thread was asked to join itself");
        t.detach();
        return;
    }
    t.join();
}

// The data channel's way out: the session's data-channel record, while the
// session exists.
class SessionDataChannelSink : public IDataChannelSink {
public:
    explicit SessionDataChannelSink(std::weak_ptr<Session> session) : session_(std::move(session)) {}
    int Send(const DATAPACKET& packet) override {
        const auto session = session_.lock();
        if (!session)
            return -1;
        return session->SendDataChannelData(&packet, static_cast<int>(sizeof packet));
    }

private:
    std::weak_ptr<Session> session_;
};
}  // namespace

// ---- Teardown ----

Session::~Session() {
    LOG_INFO("[{}({})] Close session", computerName, deviceId);
    SendSQIReport(1);
    SendKibanaReport();
    Stop();
    // The ticker is woken and joined before the disconnect command and the
    // transport stop, so no ping runs against a transport being released.
    StopBenchmark();
    SendSessionDisconnect();
    SendDisconnectSessionLog();
    closingFlag.store(true);
    stopFlag.store(true);
    if (auto mgr = std::atomic_load(&connectionMgr))
        mgr->Stop();
    CloseRelayClient();
    // After the transport stopped: a write blocked on a stalled link ends.
    StopSenderThread();
    // A paste still typing stops at its next character: the session refuses
    // sends while it closes.
    JoinTypingThread();
    StopTLVHandleThread();
    ResetRelayClient();
    StopComsumeVideoDataThread();
    StopComsumeAudioDataThread();
    DestroyFTCTaskMgr();
    DeleteConnectionMgr();
    JoinPingTimerThread();
    JoinKibanaSessionHeartbeat();
    ReleaseAudioPlayer();
    ClearMediaQueues();
    UnsubscribeClipboard();
    ClearMonitorInfo();
    {
        std::lock_guard<IoMutex> lock(sendMutex);
        LOG_INFO("[{}({})] Close session done", computerName, deviceId);
    }
    // Members go in reverse order; the helper stops in its destructor.
    autoRedirectHelper.reset();
    std::atomic_store(&remoteOP, std::shared_ptr<ISessionRemoteOP>());
    // The engine and file manager go before the data channel they use.
    DestroyFTCTaskMgr();
    CloseFileMgr();
    ReleaseDataChannel(nullptr);
    benchmark.reset();
}

void Session::StopCallersBeforeDestruction() { StopBenchmark(); }

void Session::StopBenchmark() {
    if (benchmark)
        benchmark->StopAndJoin();
}

void Session::CloseRelayClient() {
    if (auto client = std::atomic_load(&m_client))
        client->Stop();
}

void Session::ResetRelayClient() {
    // Under sendMutex: a writer that still holds the lock finishes with the
    // old client, later writers find none (325).
    std::lock_guard<IoMutex> lock(sendMutex);
    std::atomic_store(&m_client, std::shared_ptr<RelayClient>());
}

void Session::DeleteConnectionMgr() {
    std::shared_ptr<ConnectionMgr> mgr;
    {
        std::lock_guard<IoMutex> lock(sendMutex);
        mgr = std::atomic_exchange(&connectionMgr, std::shared_ptr<ConnectionMgr>());
    }
    // Released outside the lock: its paths join their own threads.
    mgr.reset();
}

void Session::ClearMediaQueues() {
    std::lock_guard<std::mutex> lock(mediaMutex);
    videoIntake = IntakeQueue();
    audioIntake = IntakeQueue();
    videoAcksOwed.clear();
}

void Session::ClearMonitorInfo() {
    std::lock_guard<std::mutex> lock(displayMutex);
    // The layout record arrives with the session window's media; nothing is
    // held before it.
    monitorInfo.reset();
}

// ---- Preparation ----

bool Session::Init() {
    if (closingFlag.load())
        return false;
    kibanaConnect->SetValue(2, 1);
    if (!CreateRelayClient())
        return false;
    if (xcb.expired())
        xcb = GetXcb();
    if (xcb.expired())
        return false;
    if (CreateDataChannel()) {
        LoadComputerIdentity();
        UpdateServerInfo(true);
        if (auto data = GetClientData().lock()) {
            data->UpdateServerStatusBits(deviceId, true, 1u);
            launchParams = data->GetUriParams();
        }
        SubscribeClipboard();
        return true;
    }
    LOG_ERROR("Data channel init failed");
    return false;
}

bool Session::CreateDataChannel() {
    std::shared_ptr<Session> self;
    try {
        self = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        return false;  // not owned through Create
    }
    auto fresh = DataChannelProcesser::Owning(std::make_shared<SessionDataChannelSink>(self));
    fresh->itemOption1 = true;
    fresh->itemOption2 = true;
    ReleaseDataChannel(std::move(fresh));
    return true;
}

void Session::ReleaseDataChannel(std::unique_ptr<DataChannelProcesser> next) {
    std::shared_ptr<ISessionDataChannel> oldAdapter;
    std::unique_ptr<DataChannelProcesser> old;
    {
        std::lock_guard<std::mutex> lock(dataChannelAdapterMutex);
        oldAdapter = std::move(dataChannelAdapter);
        old = std::move(dataChannel);
        dataChannel = std::move(next);
    }
    // Ended after the lock is let go: the processor joins its item threads,
    // which may sit in a write to a stalled link, and the GUI thread takes
    // the lock to reach the data channel (a clipboard copy).
    oldAdapter.reset();
    old.reset();
}

void Session::LoadComputerIdentity() {
    deviceId = connectionInfo.server.dev_uuid;
    computerName = connectionInfo.server.name;
    shareToken = connectionInfo.server.share_token;
    // The streamer tunnel and the QUIC pin are keyed by the device id.
    connParam.deviceId = deviceId;
    connParam.useGatewayRelay = !connectionInfo.server.interfaces.empty() &&
                                connectionInfo.server.interfaces.front().gateway_relay != 0;
    // Attended support: the elevation mode the supporter chose (1, 3 or 5).
    const uint8_t mode = connectionInfo.server.permission;
    qapMode = (mode == 1 || mode == 3 || mode == 5) ? mode : 0;
}

void Session::UpdateServerInfo(bool log) {
    auto data = GetClientData().lock();
    if (!data)
        return;
    const std::string key = connectionInfo.server.kind == 3 ? shareToken : deviceId;
    data->GetServerInfo(key, serverInfo);
    if (log && serverInfo.max_session_duration != 0) {
        LOG_INFO("[{}({})][TLS] --- Time-limited session --- ", computerName, deviceId);
        LOG_INFO("[{}({})][TLS]     Max duration      : {} ", computerName, deviceId,
                 serverInfo.max_session_duration);
        LOG_INFO("[{}({})][TLS]     Warning time lift : {} ", computerName, deviceId,
                 serverInfo.warning_time);
    }
}

void Session::UpdateConnectionInfo(const ConnectionInfo& info) { connectionInfo = info; }

// ---- Streaming start ----

int Session::StartStreaming() {
    LOG_INFO("Start streaming...");
    int r = GatherCommandSessionSettings();
    if (r != 0)
        return r;
    r = InitMediaPlayer();
    if (r != 0) {
        LOG_ERROR("InitMediaPlayer fail");
        return r;
    }
    r = InitBenchmark(1);
    if (r != 0) {
        LOG_ERROR("InitBenchmark fail");
        return r;
    }
    StartPingTimerThread();
    StartKibanaSessionHeartbeat();
    StartComsumeVideoDataThread();
    StartTLVHandleThread(true);
    StartComsumeAudioDataThread();
    StartComsumeDataPacketThread();
    return 0;
}

int Session::InitBenchmark(int mode) {
    if (benchmark)
        benchmark->StopAndJoin();
    benchmark.reset();
    benchmark = benchmarkMaker ? benchmarkMaker(mode != 0)
                               : std::make_unique<Benchmark>(mode != 0);
    const bool started = benchmark && benchmark->StartThread();
    if (benchmark)
        benchmark->SetListener(this);
    if (started)
        return 0;
    LOG_ERROR("Benchmark Init failed");
    const std::string text = "Benchmark Init failed";
    PostToHost([text](ISessionHost& host) { host.ShowErrorDialog(text); });
    return kSessionBenchmarkFailed;
}

// ---- Threads ----

void Session::StartTLVHandleThread(bool withTcp) {
    closingFlag.store(false);
    if (!tlvThread.joinable())
        tlvThread = std::thread([this] { TLVHandleLoop(); });
    auto mgr = std::atomic_load(&connectionMgr);
    if (withTcp && mgr && mgr->IsQuicActive() && !tcpTlvThread.joinable())
        tcpTlvThread = std::thread([this] { TcpTLVHandleLoop(); });
}

void Session::TLVHandleLoop() {
    LOG_DEBUG("tlv handle thread start");
    ReceiveLoop(false);
}

void Session::TcpTLVHandleLoop() {
    LOG_DEBUG("tcp tlv handle thread start");
    ReceiveLoop(true);
}

void Session::ReceiveLoop(bool fromRelay) {
    std::vector<uint8_t> buffer(65536);
    while (!closingFlag.load()) {
        uint32_t header = 0;
        uint32_t length = 0;
        const int r = RecvTLVData(&header, buffer.data(), &length, fromRelay);
        if (r == kSessionRecvFailed) {
            LOG_ERROR("RecvTLVData error ({})", r);
            return;
        }
        if (r != 0)
            return;  // closing
        DispatchRecvTLV(header, buffer.data(), length, fromRelay);
        if (!fromRelay) {
            kibanaSession->SetValue(4, length);
            kibanaHeartbeat->SetValue(3, length);
        }
    }
}

void Session::StopTLVHandleThread() {
    // A receive loop waiting for room in the data-record queue sees the
    // closing flag.
    {
        std::lock_guard<std::mutex> lock(recordMutex);
    }
    recordSpace.notify_all();
    LOG_INFO("Waiting for TLV handle thread to timeout");
    JoinUnlessSelf(tlvThread);
    JoinUnlessSelf(tcpTlvThread);
}

void Session::StartPingTimerThread() {
    if (pingTimerThread.joinable())
        return;
    std::weak_ptr<Session> self = weak_from_this();
    lastKeepAliveTime.store(NowMs());
    pingTimerThread = std::thread([this, self] { PingTimerLoop(self); });
}

void Session::PingTimerLoop(std::weak_ptr<Session> self) {
    KeepAliveWatch watch;
    std::chrono::milliseconds wait;
    {
        std::lock_guard<std::mutex> lock(timingMutex);
        wait = timing.watchWait;
    }
    while (!stopFlag.load()) {
        const int64_t now = NowMs();
        const int64_t gap = now - lastKeepAliveTime.load();
        const int64_t lastRecord = lastRecordTime.load();
        const int64_t quiet = lastRecord == 0 ? std::numeric_limits<int64_t>::max() : now - lastRecord;
        const KeepAliveWatch::Actions a = watch.Step(
            gap > 0 ? static_cast<uint64_t>(gap) : 0, poorConnectionShown.load(),
            keepAliveLostShown.load(), quiet > 0 ? static_cast<uint64_t>(quiet) : 0);
        if (a.poorOn || a.poorOff || a.lost) {
            // Skipped once nobody owns the session any more: it is ending.
            if (auto owner = self.lock()) {
                if (a.poorOn) {
                    CallHost([&](ISessionHost& host) { host.PoorConnection_slot(self, true); });
                    poorConnectionShown.store(true);
                } else if (a.poorOff) {
                    CallHost([&](ISessionHost& host) { host.PoorConnection_slot(self, false); });
                    poorConnectionShown.store(false);
                }
                if (a.lost) {
                    // The user sees "Disconnect"; the log says why.
                    LOG_WARN("[{}({})] nothing from the agent for {} ms: the session is lost", computerName,
                             deviceId, std::min(gap, quiet));
                    const std::string text = "Disconnect";
                    CallHost([&](ISessionHost& host) { host.ErrorRenderWindow_slot(self, text); });
                    keepAliveLostShown.store(true);
                }
            }
        }
        std::unique_lock<std::mutex> lock(watchMutex);
        watchWake.wait_for(lock, wait, [this] { return stopFlag.load(); });
    }
}

void Session::JoinPingTimerThread() {
    {
        std::lock_guard<std::mutex> lock(watchMutex);
    }
    watchWake.notify_all();
    JoinUnlessSelf(pingTimerThread);
}

void Session::JoinKibanaSessionHeartbeat() {
    {
        std::lock_guard<std::mutex> lock(watchMutex);
    }
    watchWake.notify_all();
    JoinUnlessSelf(heartbeatThread);
}

void Session::StartComsumeVideoDataThread() {
    if (!videoThread.joinable())
        videoThread = std::thread([this] { ConsumeVideoLoop(); });
}

void Session::StopComsumeVideoDataThread() {
    {
        std::lock_guard<std::mutex> lock(mediaMutex);
        videoData.notify_all();
    }
    JoinUnlessSelf(videoThread);
}

void Session::StartComsumeAudioDataThread() {
    if (!audioThread.joinable())
        audioThread = std::thread([this] { ConsumeAudioLoop(); });
}

void Session::StopComsumeAudioDataThread() {
    {
        std::lock_guard<std::mutex> lock(mediaMutex);
        audioData.notify_all();
    }
    JoinUnlessSelf(audioThread);
}

void Session::StartComsumeDataPacketThread() {
    if (!dataPacketThread.joinable())
        dataPacketThread = std::thread([this] { ConsumeDataPacketLoop(); });
}

void Session::StopComsumeDataPacketThread() {
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        records.clear();
    }
    recordData.notify_all();
    recordSpace.notify_all();
    JoinUnlessSelf(dataPacketThread);
}

void Session::Stop() {
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        stopFlag.store(true);
    }
    StopRemoteUSB();
    StopComsumeDataPacketThread();
    JoinPingTimerThread();
    JoinKibanaSessionHeartbeat();
}

// ---- Disconnect from the agent ----

void Session::HandleDisconnectRequest(const CommandMsg* msg) {
    LOG_LIMITED_INFO("[{}({})] Command CMD_DESKTOP_TYPE_CLIENT_DISCONNECT : {} - {}", computerName,
             deviceId, msg->param1, msg->param2);
    if (msg->param1 != 1 && msg->param1 != 3 && msg->param1 != 4)
        return;
    const std::string uuid = deviceId;
    PostToHostMerged(HostCall::kStopFTC, [uuid](ISessionHost& host) { host.StopFTC_slot(uuid); });
    const std::weak_ptr<Session> self = weak_from_this();
    const std::string empty;
    PostToHostMerged(HostCall::kCloseWindows, [self, empty](ISessionHost& host) {
        host.PresenterWindowClose_slot(self, empty);
    });
}

// ---- USB helpers the lifecycle owns ----

void Session::CreateAutoRedirectHelperWhenDialogReady() {
    if (closingFlag.load()) {
        LOG_DEBUG("[{}({})] Session is being destroyed, skipping auto redirect helper creation",
                  computerName, deviceId);
        return;
    }
    if (IsFeatureSupported(39))
        CreateAutoRedirectHelper();
}

void Session::CreateAutoRedirectHelper() {
    if (closingFlag.load())
        return;
    {
        std::lock_guard<std::mutex> lock(autoRedirectMutex);
        if (autoRedirectHelper)
            return;
        std::weak_ptr<Session> self = weak_from_this();
        if (self.expired())
            return;  // not owned any more: the session is ending
        autoRedirectHelper =
            std::make_unique<RemoteUSBAutoRedirectHelper>(
                SessionRemoteUSBOps::MakeLock(self), timing.autoRedirectPass);
        LOG_DEBUG("[{}({})] RemoteUSBAutoRedirectHelper create..", computerName, deviceId);
    }
    StartAutoRedirectHelper();
}

void Session::StartAutoRedirectHelper() {
    std::lock_guard<std::mutex> lock(autoRedirectMutex);
    if (autoRedirectHelper)
        autoRedirectHelper->start();
}
