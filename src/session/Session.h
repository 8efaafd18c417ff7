#pragma once
// One connection of the client to one remote computer's agent: its wire
// (TLV frames and command messages), its threads (receive, keep-alive watch,
// heartbeat, media intake, data records, the Benchmark ticker), its set-up
// and its teardown. The operations are spread over files by concern
// (Session_Wire.cpp, Session_Lifecycle.cpp, ...); this header holds them all.
//
// Ownership: sessions are made only by Session::Create (and the makers of
// derived classes, through Adopt), whose shared pointer hands the object to
// the session reaper thread when the last owner lets go, so the destructor
// (which joins the session's threads) never runs on one of those threads or
// on the GUI thread. Everyone but the session window keeps a weak pointer.
//
// Locks, in the one order they may nest: newSessionOrderMutex, then
// jsonSendMutex, then sendMutex
// (which serialises every frame write), then sendQueueMutex (the GUI
// thread's frames waiting for the sender thread). The media packet queues
// (mediaMutex), the record queue (recordMutex), the display data and the
// relay info each have their own leaf lock, held only around their own
// fields: never across a handler, a transport write or a call out, and no
// other lock is taken under one of them. The receive threads never take
// sendMutex to hand on video and audio, so a write stalled on the link
// never stops the picture. Package handlers run with no session lock held
// and take sendMutex for each write. The GUI thread takes no lock that is
// held across a write: its frames only enter the send queue.
#include <QObject>
#include <QPointer>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/ConnectionInfo.h"
#include "common/IoMutex.h"
#include "cloud/IKibanaStatsListener.h"
#include "core/ClientDataServer.h"
#include "session/IFileManagerSession.h"
#include "media/IMediaPlayerSession.h"
#include "ftc/IFTCSessionInfoProvider.h"
#include "session/ISessionHost.h"
#include "session/SessionListeners.h"
#include "session/SessionPackages.h"
#include "session/SessionWire.h"
#include "transport/ConnParam.h"
#include "usb/IOPCtrlListener.h"
#include "usb/IRemoteUSBMgrEventListener.h"
#include "usb/RemoteUSBInfo.h"

class Benchmark;
class Session;
class Clipboard;
class ConnectionMgr;
class DataChannelProcesser;
class FileManager;
class FTCTaskManager;
class KibanaConnect;
class KibanaDeviceRedirection;
class KibanaQuic;
class Kibana;
class KibanaSQI;
class KibanaSession;
class KibanaSessionHeartbeat;
class MediaPlayer;
class MultiMonitorInfo;
class RelayClient;
class RelayInfo;
class RemoteUSBAutoRedirectHelper;
class RemoteUSBInfo;
class RemoteUSBSession;
class ISessionCallbackListener;
class ISessionRemoteUSBUIListener;
class Xcb;
struct AudioFormat;
struct DATAPACKET;
struct ST_MONITOR_INFO;
struct ST_VIDEO_PARAM;

// Result codes of the session's own operations.
constexpr int kSessionSendFailed = 325;
constexpr int kSessionRecvFailed = 326;
constexpr int kSessionClosing = 327;
// The multi-session request got no multi-session answer.
constexpr int kMultiSessionWrongReply = 354;
constexpr int kSessionBenchmarkFailed = 6;

// Size of one received data record (TLV 40).
constexpr size_t kDataRecordSize = 1464;
// Unconsumed data records a receive loop may queue before it waits.
constexpr size_t kMaxQueuedRecords = 1024;

// Where the media intake hands its packets: the session's MediaPlayer, or a
// recorder that a test or benchmark installs.
class ISessionMediaSink {
public:
    virtual ~ISessionMediaSink() = default;
    // `stages`: the packet's stage marks so far (empty unless measuring).
    virtual void PushVideo(uint32_t streamId, uint32_t timestamp, uint32_t extra,
                           std::vector<uint8_t>&& payload, const framestages::Marks& stages) = 0;
    virtual void PushAudio(uint32_t timestamp, std::vector<uint8_t>&& payload) = 0;
    virtual bool InitAudioPlayer(const AudioFormat& format) = 0;
    // The intake fell behind and dropped packets of this stream: what the
    // sink still holds of it came before the hole and goes, so that what a
    // decoder reads next is the newest run without a gap in it.
    virtual void DropHeldVideo(uint32_t streamId) = 0;
};

// What the session uses of its data channel: taking a received record
// (result 1 when it completed a package file, named in fileName; with
// result 0 a name there is only announced), the package type of a
// file, sending a package file, releasing a request's items and the local
// files the remote computer may read.
class ISessionDataChannel {
public:
    virtual ~ISessionDataChannel() = default;
    virtual int RecvHandler(DATAPACKET& packet, std::string& fileName) = 0;
    virtual uint32_t GetFileType(const std::string& path) = 0;
    // The folder completed files are in, with its trailing "/".
    virtual std::string ReceiveFolder() = 0;
    virtual void PushFile(uint32_t id, const std::string& path, int format) = 0;
    virtual void RemoveItem(const uint32_t& requestId, int a, int b) = 0;
    virtual void OfferFile(const std::string& path, bool offer) = 0;
};

// The session's RemoteOP connection as the session uses it: the program's
// RemoteUSBSession, or a recorder that a test installs.
class ISessionRemoteOP {
public:
    virtual ~ISessionRemoteOP() = default;
    virtual bool IsReady() = 0;
    virtual bool IsStarting() = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // 0 or the RemoteOP result code.
    virtual int SendFTCData(const std::string& json, const void* data, uint64_t length) = 0;
};

// The file-transfer engine and the file manager as the session drives them:
// the program's FTCTaskManager and FileManager, or recorders of a test.
class ISessionFileTransfer {
public:
    virtual ~ISessionFileTransfer() = default;
    // Makes and starts the engine with the session's full connection record
    // and the option of feature bit 59; false when it could not start.
    virtual bool StartEngine(IFTCSessionInfoProvider* provider, const std::string& sessionKey,
                             const std::string& fileSessionID, const ConnParam& param,
                             bool blockDataWithRequest) = 0;
    virtual bool HasEngine() = 0;
    virtual void StopEngine() = 0;
    virtual bool MakeFileManager(const std::shared_ptr<Session>& session, uint8_t remoteOsType,
                                 uint64_t sessionLogId) = 0;
    virtual bool HasFileManager() = 0;
    virtual void ResponseProcess(DATAPACKET* packet, uint32_t* fileType, std::string& file) = 0;
    virtual void HandleFileCancel(uint16_t transferId) = 0;
    virtual void CloseFileManager() = 0;
    // The manager the file-transfer window drives; null when none was made.
    virtual std::shared_ptr<FileManager> GetFileManager() { return nullptr; }
    // The engine the transfer dialog makes its tasks with; null when none
    // runs. A holder keeps the object alive after StopEngine, which stops
    // it at once; the last holder tears it down.
    virtual std::shared_ptr<FTCTaskManager> GetEngine() { return nullptr; }
};

// Where the statistics records go when the session sends one (kind: 0
// connect, 1 session, 2 QUIC, 4 device redirection, 12 heartbeat, 13 SQI).
class ISessionStatsSender {
public:
    virtual ~ISessionStatsSender() = default;
    virtual void Send(Kibana& record, int kind) = 0;
};

// The waits and clocks a session runs with; the defaults are the program's.
struct SessionTiming {
    // The clock of the keep-alive watch (wall-clock milliseconds); empty:
    // the system's.
    std::function<int64_t()> nowMs;
    // The waits of the keep-alive watch and the heartbeat.
    std::chrono::milliseconds watchWait{100};
    std::chrono::milliseconds heartbeatWait{100};
    // The pauses of the connect steps (the 100 ms steps while the remote
    // user decides); empty: a wait that the stop flag ends early.
    std::function<void(int ms)> sleepMs;
    // The clock of the heartbeat (system clock, ns since the epoch); empty:
    // the system's.
    std::function<int64_t()> heartbeatClockNs;
    // The pause between typed characters; empty: a 10 ms sleep.
    std::function<void(std::chrono::nanoseconds)> typingSleep;
    // The wait between passes of the automatic-redirection worker.
    std::chrono::milliseconds autoRedirectPass{1000};
    // The pauses of the relay probe and set-up schedule, on every path the
    // session connects (kept in its connection parameters); empty: sleeps.
    std::function<void(int ms)> relayPause;
};

// What a session is made with besides its connection record and its main
// window. The program gives none of these: the session then makes its own
// transport, data channel, media player, file-transfer objects and RemoteOP
// connection and uses the program's clocks. Tests and benchmarks give
// stand-ins (through the interfaces above) and shorter waits.
struct SessionParts {
    using ConnectionMgrMaker =
        std::function<std::shared_ptr<ConnectionMgr>(const ConnParam&, IKibanaStatsListener*)>;

    SessionTiming timing;
    // The relay client the session starts with, until the connect steps
    // make their own.
    std::shared_ptr<RelayClient> relayClient;
    // A connected manager until the authentication brings one up.
    std::shared_ptr<ConnectionMgr> connectionMgr;
    // The maker of the connection manager the authentication brings up.
    ConnectionMgrMaker connectionMgrMaker;
    // The maker of the Benchmark ticker of InitBenchmark.
    std::function<std::unique_ptr<Benchmark>(bool probing)> benchmarkMaker;
    // Where the media intake hands its packets; else the MediaPlayer.
    std::shared_ptr<ISessionMediaSink> mediaSink;
    // The data channel; else the session's DataChannelProcesser.
    std::shared_ptr<ISessionDataChannel> dataChannel;
    // The RemoteOP connection; else the session's RemoteUSBSession.
    std::shared_ptr<ISessionRemoteOP> remoteOP;
    // The file-transfer engine and file manager (the program's is
    // MakeProgramFileTransfer); else none: the session refuses file transfer.
    std::shared_ptr<ISessionFileTransfer> fileTransfer;
    // Where the statistics records go; else nowhere.
    std::shared_ptr<ISessionStatsSender> statsSender;
    // The X connection of the input calls; else the process's.
    std::weak_ptr<Xcb> xcb;
    // This client's device id and name as the agent sees them; empty: the
    // machine's.
    std::string clientUuid;
    std::string clientName;
};

class Session : public std::enable_shared_from_this<Session>,
                protected IBenchmarkListener,
                protected IVideoPlayerListener,
                protected IFTCSessionInfoProvider,
                public IInputListener,
                public IKibanaStatsListener,
                public IFileManagerSession,
                public IMediaPlayerSession,
                public IOPCtrlListener,
                public IRemoteUSBMgrEventListener {
public:
    // The one maker of sessions: calls nothing but the constructor; the
    // session manager calls Init next.
    static std::shared_ptr<Session> Create(const ConnectionInfo& info, ISessionHost* host,
                                           SessionParts parts = {});

    // ---- IBenchmarkListener (the Benchmark ticker) ----
    bool OnSendPing(const uint32_t& nowMs) override;
    bool OnSendLatencyProbe(const uint32_t& sentMs) override;
    bool IsReady() override { return true; }

    // Runs the teardown in order (see Session_Lifecycle.cpp). Public for
    // the reaper; never called directly.
    ~Session() override;
    // Stops the threads that call the session through its virtual
    // interfaces (the Benchmark ticker); the reaper calls it just before the
    // destructor.
    void StopCallersBeforeDestruction();

    // ---- IVideoPlayerListener ----
    void OnVideoFrame(const uint32_t& frameFlags) override;
    void OnVideoPlayerEvent() override {}

    // ---- IInputListener (the session window, GUI thread) ----
    void OnInputEvent(QEvent* event, int value) override;
    uint32_t KeysymToVirtualKey(uint32_t keysym) override;
    bool IsExtendedKey(uint32_t keysym) override;

    // ---- Lifecycle ----
    virtual bool Init();

    // ---- IFTCSessionInfoProvider ----
    int RequestSessionInfo(const int& kind, const char* data, const int& code) override;
    void OnFTCSessionEvent(const uint32_t& event) override;

    // ---- IOPCtrlListener ----
    void OnRemoteOPReady() override {}
    int RequestSessionInfo(const std::string& type, ConnParam* param, const int& size) override;
    void OnRemoteOPDataReceive(RemoteOPRecord* record, const uint32_t* frameLength) override;
    void OnRemoteOPClosed() override {}

    // ---- IRemoteUSBMgrEventListener ----
    void OnUpdateUSBList(const std::string& usbList, const std::string& attachedList) override;
    void OnRequestToSendData(const std::string& header, const void* data,
                             const uint32_t& length) override;

    // ---- Calls of the session manager (virtual for its test doubles) ----
    virtual int RequestPassword(int retry);
    virtual int ProbeRelayServer();
    virtual int AuthCheck(unsigned kindIndex);
    virtual int StartStreaming();
    virtual void InitFileMgrByPolicy();
    virtual void UpdateConnectionInfo(const ConnectionInfo& info);
    virtual void SendSessionDisconnectNotify();
    virtual void StopComsumeDataPacketThread();
    virtual void Stop();
    virtual void SetKibanaConnectResult(uint32_t a, uint32_t b);
    // The remote agent's message with its last authentication answer.
    virtual std::string LastAuthMessage() const { return authErrorMessage; }

    // ---- Wire: sending ----
    // Writes one frame; sendMutex must be held. The payload length when the
    // transport took the frame, its result (0 or negative) when not, -1
    // without a transport or for a payload the header cannot describe.
    int WriteTLVData(const void* data, uint32_t len, uint8_t type, bool alsoRelay);
    // 0, 325 (not written) or 327 (closing). On the GUI thread the frame is
    // queued for the sender thread instead (0 once queued).
    int SendData(int channelIndex, const void* data, int len);
    // SendData; a mouse move (which a full queue may merge or drop) when
    // mouseMove is set.
    int SendOrQueue(int channelIndex, const void* data, int len, bool mouseMove);
    int SendDataChannelData(const void* data, int len) override;
    bool SendInputEvent(const void* data, int len);
    bool SendVideoAck(int streamId);
    // The failing frame's SendData code, 0 when both frames went out.
    int SendJsonRequest(const std::string& text);
    bool SendCommandMsg(int type, uint32_t param1, uint32_t param2, const void* data = nullptr,
                        uint32_t len = 0, bool split = false) override;
    void SendSessionDisconnect();

    // ---- Wire: receiving ----
    // Reads one frame: 0, 326 (read failure) or 327 (closing mid-frame).
    int RecvTLVData(uint32_t* header, uint8_t* buffer, uint32_t* length, bool fromRelay);
    void DispatchRecvTLV(uint32_t header, const uint8_t* payload, uint32_t length, bool fromRelay);
    void ParseRelayInfo(const uint8_t* data, uint32_t length);
    // Routes one new-session answer (its top-level "type", empty when it
    // names none) to the request it answers; with relayInfoMutex held.
    void RouteNewSessionAnswerLocked(std::shared_ptr<RelayInfo> info, const std::string& kind);
    // The record's bytes; false when it is refused (too long).
    bool QueueDataRecord(const uint8_t* payload, uint32_t length);

    // ---- Received commands ----
    void OnPingReply(const CommandMsg& msg);
    void HandleCursorBlendMsg(const CommandMsg* msg);
    void HandleClientInfoQuery(const CommandMsg* msg);
    void HandleDisconnectRequest(const CommandMsg* msg);
    void HandleStreamerReqMsg(const CommandMsg* msg);
    void HandleSendSessionLog(const CommandMsg* msg);
    void HandleClientUACStatus(const CommandMsg* msg);
    void HandleDeviceRedirectionStatus(const CommandMsg* msg);
    void HandlePasteAsKeystrokeMsg(const CommandMsg* msg);
    void HandleFileTransferControlMsg(const CommandMsg* msg);
    void HandleClipboardSyncControlMsg(const CommandMsg* msg);
    void HandleClipboardSyncStatusMsg(const CommandMsg* msg);
    void HandleFileStatusMsg(const CommandMsg* msg);
    void HandleFileCancelMsg(const CommandMsg* msg);
    void HandleFMStatus(int status);

    // ---- Data records and packages ----
    bool DataPacketHandler(const uint8_t* record);
    bool HandleFileMgrInfo(DATAPACKET* packet, uint32_t* fileType, std::string& file);
    bool HandleStreamerSettings(const std::string& path);
    bool HandleTerminalSessionInfo(const std::string& path);
    bool HandlePrintInfo(const std::string& path);
    bool HandleClipboardInfo(const std::string& path);
    bool HandleMultiMonitorInfo(const std::string& path);
    bool HandleCursorInfo(const std::string& path);
    // The newest cursor the agent sent, its size checked, waiting for its
    // decode on the thread pool: however fast cursors come, the data thread
    // only reads them, and one decode runs at a time, of the newest (a
    // cursor replaced before it could be shown is not worth decoding).
    struct WaitingCursor {
        std::mutex mutex;
        std::vector<uint8_t> png;
        QPoint hotSpot;
        bool decoding = false;  // a pool task takes the waiting one
    };
    static void DecodeWaitingCursors(const std::weak_ptr<Session>& self,
                                     const std::shared_ptr<WaitingCursor>& waiting);
    const std::shared_ptr<WaitingCursor> waitingCursor = std::make_shared<WaitingCursor>();
    void OnLocalClipboardChanged(const std::string& path);
    bool IsClipboardDirectionAllowed(int direction);

    // ---- Set-up ----
    bool CreateRelayClient();
    bool CreateDataChannel();
    void LoadComputerIdentity();
    void UpdateServerInfo(bool log);
    void SubscribeClipboard();
    void UnsubscribeClipboard();
    void CreateAuthRelayClient();
    void CloseRelayClient();
    void ResetRelayClient();
    void DeleteConnectionMgr();
    // Writes the multi-session request (header included) into `message`
    // (1560 bytes); false when its JSON text would not fit.
    bool PackMultiSessionsAuthInfo(uint8_t* message, const std::string& kindText, bool quic);
    // 0, or 349 when the agent refused the session.
    int ParseMultiSessionsAuthAck(uint8_t status, const std::string& json, bool quic);
    // One streamer request and its answer: 0 or a result code.
    int DoAuthCheck(uint8_t* pszAuthHash, size_t hashLength, const bool& unused = false);
    int DoAuthCheckResponse(const ORLA_MSG& reply);
    // The credential fields (type 17) or the JSON text (type 18) of the
    // streamer request.
    bool PackAuthRequestInfo(const int& type, const bool& withCredentials,
                             sessionwire::AuthCredentials& creds, std::string& json);
    void ParseFeatureOpt(const uint32_t& options);
    bool GetPasswordSha1Hash(uint8_t* pszPwdSha1, size_t nBytes, bool unused,
                             bool skipSecurityCode);
    static int GetMultiSessionMsgType(int kind, bool reply);
    static int MapUriResolution(uint32_t index);
    static int MapResolutionOption(int value);
    int WaitForRemoteUser();
    bool SaveSecurityCode();
    bool LoadSecurityCode();
    bool SaveOSCredentials();
    bool LoadOSCredentials();
    // Fills an extra connection's record from the agent's next new-session
    // answer: 0, 343 (no record), 325 (not sent), 327 (closing) or 396 (no
    // answer in time).
    int RequestNewSessionInfo(ConnParam* out, const char* kindText);
    void SetKibanaConnectionType();
    void RecordConnectionPath();

    // ---- Threads ----
    int InitBenchmark(int mode);
    void StopBenchmark();
    int InitMediaPlayer();
    int GatherCommandSessionSettings();
    void StartTLVHandleThread(bool withTcp);
    void StopTLVHandleThread();
    void StartPingTimerThread();
    void JoinPingTimerThread();
    void StartKibanaSessionHeartbeat();
    void JoinKibanaSessionHeartbeat();
    void StartComsumeVideoDataThread();
    void StopComsumeVideoDataThread();
    void StartComsumeAudioDataThread();
    void StopComsumeAudioDataThread();
    void StartComsumeDataPacketThread();
    void ReleaseAudioPlayer();
    void ClearMediaQueues();
    void ClearMonitorInfo();
    bool RecvAudioSampleFormat(uint8_t* formatAtOffset4);

    // ---- File transfer ----
    // The in-session file-transfer window; set when it opens, reset when it
    // closes (a reset waits for a call in flight).
    void SetSessionStatusListener(SessionStatusListener* listener);
    void ResetSessionStatusListener();
    void CreateFTCTaskMgr(const std::string& sessionKey, const std::string& fileSessionId,
                          bool blockDataWithRequest);
    void DestroyFTCTaskMgr();
    bool InitFileMgr();
    void CloseFileMgr();
    // ---- IFileManagerSession: the data channel as the file manager uses it ----
    int HandleDataChannelPacket(DATAPACKET& packet, std::string& fileName) override;
    void RemoveDataChannelItem(uint32_t id) override;
    void OfferDataChannelFile(const std::string& path, bool offer) override;
    std::string DataChannelReceiveFolder() override;

    // ---- Commands from the window ----
    void SendCAD();
    void SendAndroidAction(int action);
    // Reads the clipboard here and types it on the typing thread (a pause
    // between characters, as the agent needs): false when there is nothing
    // to type or a paste is still being typed.
    bool SendCBKeyStrokesToSessions();
    bool SendUserKey(const std::string& text);
    void SendFrameRateChange(int fps);
    void SendShowRemoteCursor(bool on);
    void SendBlankScreen(bool on);
    void SendLockInput(bool on);
    void SendEnterDisplay(int displayId);
    void SwitchMonitor(int displayId);
    void SwitchToNextMonitor();
    void SwitchTerminalSession(int sessionId);
    bool SetVideoPerformanceProfile(const uint32_t& profile, bool send);
    void SendChatMessage(const std::string& text);
    bool VerifyTMMMode();
    bool DoTMMMode(const int& multiWindow);
    int GetInputKind(const QEvent* event);
    bool IsPasteAsKeystrokesAllowed() const { return pasteAsKeystrokes.load(); }
    // The display the session shows (kUnsetDisplayId before the first choice)
    // and whether each remote monitor has its own window.
    int GetSelectedDisplayID() const override { return selectedMonitor.load(); }
    bool IsMultiWindowMode() const override { return multiWindowMode.load() != 0; }
    int32_t GetVideoPerformanceProfile() const { return videoQualityProfile.load(); }
    // Attended support: 0 limited, 1 administrator, anything else unknown.
    int GetPrivilegeState() const { return qapPrivilegeState; }
    int GetFileTransferStatus() const { return fileTransferStatus.load(); }
    uint8_t RemoteOsType() const;

    // ---- Reports ----
    // From any thread; from the GUI thread the record is written on a pool
    // thread (reading the Wi-Fi level runs iwconfig).
    void SendSQIReport(int rating);
    void SendKibanaReport();
    void SendDisconnectSessionLog();

    // ---- USB redirection ----
    bool CreateRemoteUSBSession();
    void StartRemoteUSBSession();
    void StartAutoRedirectHelper();
    void CreateAutoRedirectHelper();
    void CreateAutoRedirectHelperWhenDialogReady();
    bool IsRemoteUSBSessionReady();
    bool IsRemoteUSBSessionStarting();
    void StopRemoteUSB();
    void SetSessionCallbackListener(std::weak_ptr<ISessionCallbackListener> listener);
    void ResetSessionCallbackListener();
    // The dialog's registration: set, reset and every call through it take
    // one mutex, so a reset returns only when no call is in flight.
    void SetRemoteUSBUIListener(ISessionRemoteUSBUIListener* listener);
    void ResetRemoteUSBUIListener();
    void InqueryRemoteUSBList();
    // 0 when sent, else the RemoteOP result code (327 when the RemoteOP
    // connection is not ready, so that no caller waits for an answer to a
    // request that never went out). An attach that is not sent leaves the
    // device free for other sessions.
    int AttachRemoteUSB(const std::string& hardwareId, bool detach);
    std::string GetRequestAutoRedirectID();
    bool SwitchAutoRedirect(const std::string& hardwareId);
    bool LoadAutoRedirectList();
    bool IsAutoRedirect(const std::string& hardwareId);
    RemoteUSBInfo::USBInfoMap GetUSBInfoList();
    std::shared_ptr<RemoteUSBInfo::ST_USB_UI_INFO> GetUSBInfo(const std::string& hardwareId);
    void SendDeviceRedirectionReport(std::weak_ptr<RemoteUSBInfo::ST_USB_UI_INFO> device,
                                     int result);
    // Steps of the operations above with names of their own.
    void ReportUSBAttach(const std::string& hardwareId, bool detach);
    void DropUSBAttachRecord(const std::string& hardwareId);
    // False when the remote status refuses the list request.
    bool BuildUSBListFilter(bool& flag, std::vector<uint32_t>& classes);
    void ForwardDeviceData(const void* data, uint32_t length);

    // ---- Policy checks ----
    bool IsUltraHighFrameRateAllowed();
    bool IsVideoQualityOptionAllowed(bool value);
    bool IsYUV444Allowed();
    bool IsDeviceRedirectionAllowed();
    bool IsClipboardAllowed(int direction);
    int GetAllowedFrameRate();

    // ---- Features and getters ----
    bool IsFeatureSupported(const int& bit) const;
    // The remote side's device-redirection options from its authentication reply.
    uint64_t UsbOp() const { return usbOp; }
    // The file manager, null when the session made none.
    std::shared_ptr<FileManager> GetFileManager();
    // The transfer-task engine (see ISessionFileTransfer::GetEngine).
    std::shared_ptr<FTCTaskManager> GetFTCTaskMgr();
    // The agent's last authentication answer (12 wrong name or password,
    // 17 not an administrator, 20 blank password refused).
    int GetLastAuthResult() const { return lastAuthAck; }
    void SetFeature(const int& bit, bool on);
    uint32_t GetAveragePing();
    uint32_t GetConnectionType();
    uint32_t GetFrameRate(int streamId);
    double GetBitRate(int kind);
    double GetAverageBitRate();
    bool IsYUV444Active() const { return yuv444Active.load(); }
    void SetYUV444Active(bool active) { yuv444Active.store(active); }
    uint64_t GetVideoResolution(uint32_t streamId);
    void SetVideoResolution(uint64_t packedSize, uint32_t streamId);
    virtual int GetActiveDisplayID();
    int GetMainDisplayID();
    virtual uint32_t GetMonitorList(std::vector<ST_MONITOR_INFO>& out);
    int GetTerminalSessionList(std::vector<TerminalSessionRecord>& out);
    StreamerSettings GetStreamerSettings();
    std::shared_ptr<MultiMonitorInfo> GetMonitorInfo();
    std::shared_ptr<ST_VIDEO_PARAM> GetInitialVideoParam() const { return initialVideoParam; }
    bool IsSQIDoNotShowAgain() const { return sqiDoNotShowAgain.load(); }
    void SetSQIDoNotShowAgain(bool on) { sqiDoNotShowAgain.store(on); }

    const std::string& DeviceId() const { return deviceId; }
    const std::string& ComputerName() const { return computerName; }
    std::shared_ptr<KibanaSession> GetKibanaSession() const { return kibanaSession; }
    std::shared_ptr<KibanaConnect> GetKibanaConnect() const { return kibanaConnect; }
    std::shared_ptr<MediaPlayer> GetMediaPlayer() const { return mediaPlayer; }
    Benchmark* GetBenchmark() const { return benchmark.get(); }
    ConnParam& GetConnParam() { return connParam; }

    // ---- State for diagnostics ----
    using Timing = SessionTiming;
    using ConnectionMgrMaker = SessionParts::ConnectionMgrMaker;
    // Where the statistics records go; without one they are not sent.
    void SetStatsSender(std::shared_ptr<ISessionStatsSender> sender);
    std::shared_ptr<ISessionStatsSender> GetStatsSender() const;
    // Pointer moves beyond this many waiting frames of the GUI thread are
    // merged or dropped: a second of brisk typing and pointing is far below
    // it, so only a stalled link reaches it.
    static constexpr size_t kSendQueueMoveLimit = 256;
    // The media intake's bounds. Four seconds of a busy 60-frame stream, far
    // more than an intake that keeps up ever leaves waiting; the byte bound
    // is one packet of the largest size the cutter accepts (the newest
    // packet is always kept).
    static constexpr size_t kMaxIntakeVideoPackets = 240;
    static constexpr size_t kMaxIntakeVideoBytes = sessionpkg::kMaxVideoPacket;
    // Five seconds of 20 ms audio frames.
    static constexpr size_t kMaxIntakeAudioPackets = 250;
    static constexpr size_t kMaxIntakeAudioBytes = 4u << 20;
    // Frames of the GUI thread not written yet (queued or being written).
    size_t QueuedFrameCount();
    std::shared_ptr<ConnectionMgr> ConnectionManager() const;

    // ---- Flags and counters read by other threads ----
    std::atomic<bool> closingFlag{false};
    std::atomic<bool> stopFlag{false};
    std::atomic<int64_t> sessionType{1};
    std::atomic<int64_t> lastKeepAliveTime{0};  // wall-clock ms
    // When the main path last delivered a record of any kind (0: none yet).
    std::atomic<int64_t> lastRecordTime{0};  // wall-clock ms
    std::atomic<bool> poorConnectionShown{false};
    std::atomic<bool> keepAliveLostShown{false};
    std::atomic<bool> awaitingAudioFormat{true};
    // The format record (an AudioFormat's bytes) of the session's first
    // audio record, kept while the player refuses it; the receive thread's
    // alone.
    std::array<uint8_t, 32> keptAudioFormat{};
    bool audioFormatKept = false;
    std::atomic<uint32_t> relayPingCount{0};
    std::atomic<uint32_t> relayPingTotal{0};
    std::atomic<uint32_t> relayPingMin{0};
    std::atomic<uint64_t> probeSentTime{0};
    std::atomic<bool> usbListUpdated{false};
    std::atomic<int32_t> deviceRedirectionStatus{0};
    // Every device was given back since redirection was last turned off.
    std::atomic<bool> usbGivenBack{false};

protected:
    Session(const ConnectionInfo& info, ISessionHost* host, SessionParts parts = {});

    // Gives a newly made session (or derived object) the reaper-backed
    // owner. Makers of derived classes call it with their `new`.
    template <typename T>
    static std::shared_ptr<T> Adopt(T* session) {
        return std::shared_ptr<T>(session, &Session::Reap);
    }
    static void Reap(Session* session);

    // Calls the host (its connection's controller) on this thread; false
    // (logged once) when there is none or it is gone.
    bool CallHost(const std::function<void(ISessionHost&)>& call);
    // Queues the call to the host's thread; false (logged once) when there
    // is no host. A call still queued when the host goes is dropped.
    bool PostToHost(std::function<void(ISessionHost&)> call);
    // The calls the agent's records trigger at its own rate (a window to
    // close, the file window to stop): at most one of each kind waits for
    // the host per session, the newest.
    enum class HostCall : uint64_t { kStopFTC = 1, kCloseFTC, kCloseWindows, kMonitorMode };
    bool PostToHostMerged(HostCall kind, std::function<void(ISessionHost&)> call);
    int64_t NowMs() const;
    int64_t HeartbeatNowNs() const;
    // Sends one statistics record (once only for the whole-session kinds).
    void SendKibana(Kibana& record, int kind);
    // A pause of the connect steps; returns early when the session stops.
    void ConnectSleep(int ms);
    bool Stopping() const { return stopFlag.load() || closingFlag.load(); }
    // The computer's settings group and this client's identity.
    QString AccountGroup() const;
    void EnsureClientIdentity();
    // The policy switch of an item, `fallback` when the policy says nothing.
    bool PolicyFlag(char group, int item, bool fallback) const;
    void TLVHandleLoop();
    void TcpTLVHandleLoop();
    void ReceiveLoop(bool fromRelay);
    void PingTimerLoop(std::weak_ptr<Session> self);
    void HeartbeatLoop();
    void ConsumeDataPacketLoop();
    void ConsumeVideoLoop();
    void ConsumeAudioLoop();
    // The intake's end on a packet above its cap.
    void EndStreamingOnOversize(const char* what, uint32_t length);
    std::shared_ptr<ISessionMediaSink> CurrentMediaSink();
    std::shared_ptr<ISessionDataChannel> CurrentDataChannel();
    // The engine and file manager of this session (made on first use).
    std::shared_ptr<ISessionFileTransfer> CurrentFileTransfer();
    std::shared_ptr<ISessionRemoteOP> CurrentRemoteOP();
    // Runs fn with the dialog's listener under its mutex (nothing without one).
    void WithUSBUIListener(const std::function<void(ISessionRemoteUSBUIListener&)>& fn);
    void HandleAudioRecord(const uint8_t* payload, uint32_t length);
    std::string PackageFolder(std::string& folder, const char* prefix);

    // ---- Identity and records ----
    ConnectionInfo connectionInfo;
    std::string deviceId;
    std::string computerName;
    std::string shareToken;
    ClientDataServer serverInfo;
    ST_SERVERBASE secondServerRecord;
    // The host the session reports to (its connection's controller);
    // hostObject tells whether it still lives.
    ISessionHost* host = nullptr;
    QPointer<QObject> hostObject;
    ConnParam connParam;
    std::unordered_map<std::string, std::string> launchParams;
    std::weak_ptr<Xcb> xcb;
    std::weak_ptr<Clipboard> clipboard;
    int32_t authErrorCode = 0;
    std::string authErrorMessage;
    uint8_t lastAuthAck = 0;
    // Which credentials this attempt's dialogs answered (a cleared "save"
    // there removes the saved values once the agent accepts).
    bool securityCodeFromDialog = false;
    bool osCredentialsFromDialog = false;
    std::string clientUuid;
    std::string clientDeviceName;
    bool clientIdentitySet = false;
    int32_t requestedWidth = -1;
    int32_t requestedHeight = -1;
    uint8_t qapMode = 0;  // attended support: the elevation mode 1, 3 or 5
    // The display id the agent announced (authentication reply, then each
    // change the display check makes).
    std::atomic<int32_t> activeDisplayId{0};
    // Written by the GUI thread and the data-packet thread, read by the
    // media player's fetch.
    std::atomic<int32_t> selectedMonitor{kUnsetDisplayId};
    std::atomic<int32_t> multiWindowMode{0};
    bool firstMonitorReported = false;  // data-packet thread only
    std::atomic<int32_t> videoQualityProfile{-1};
    int32_t qapPrivilegeState = -1;
    uint64_t usbOp = 0;
    std::string sessionKey;
    std::string fileSessionID;
    std::atomic<uint64_t> sessionLogId{0};
    std::atomic<int32_t> fileTransferStatus{0};
    // Set by the receive thread's commands, read by the clipboard checks.
    std::atomic<uint32_t> directionCP{0};
    std::atomic<int32_t> clipboardSyncStatus{-1};
    std::atomic<bool> pasteAsKeystrokes{true};
    std::atomic<bool> sqiDoNotShowAgain{false};
    std::atomic<bool> yuv444Active{false};
    // One reassembler per receive thread, so texts of the two never mix.
    sessionpkg::JsonReassembler jsonReassembler[2];
    std::atomic<int> videoPacketCount{0};
    StreamerSettings streamerSettings;  // under displayMutex
    std::map<int32_t, TerminalSessionRecord> terminalSessions;  // under displayMutex
    uint64_t clipboardToken = 0;
    std::mutex packageFolderMutex;
    std::string chatFolder;   // removed when the session ends
    std::string printFolder;  // kept until the program ends

    void WriteSQIReport(int rating);

    // ---- Wire ----
    // Writes a frame built by the caller (header, then `len` payload bytes);
    // sendMutex must be held. Results as WriteTLVData.
    int WriteFrame(const uint8_t* frame, uint32_t len, bool alsoRelay);
    // Held across every frame write (and jsonSendMutex across a request's
    // two frames): a stalled link holds them for seconds, so the GUI thread
    // never takes them (IoMutex: the test build checks it).
    IoMutex sendMutex{"I/O lock: session frame writes"};
    IoMutex jsonSendMutex{"I/O lock: session JSON requests"};
    // The GUI thread's frames, written in order by the sender thread (or by
    // any other writer before its own frame).
    struct QueuedFrame {
        std::vector<uint8_t> bytes;  // header and payload
        int channelIndex = 0;
        bool mouseMove = false;
    };
    int QueueFrame(int channelIndex, const void* data, int len, bool mouseMove);
    // Writes the queued frames; sendMutex must be held.
    void WriteQueuedFramesLocked();
    void SenderLoop();
    void StopSenderThread();
    std::mutex sendQueueMutex;
    std::condition_variable sendQueueWake;
    std::deque<QueuedFrame> sendQueue;  // under sendQueueMutex
    size_t framesInFlight = 0;          // under sendQueueMutex
    bool senderStopped = false;         // under sendQueueMutex
    bool movesDropped = false;          // under sendQueueMutex: logged once per stall
    std::thread senderThread;           // started under sendQueueMutex
    // Types a paste off the GUI thread; started by the GUI thread only,
    // when no paste is being typed, and joined by the destructor.
    std::thread typingThread;
    std::atomic<bool> typingPaste{false};
    void JoinTypingThread();
    // Replaced only under sendMutex (std::atomic_store/exchange); read with
    // std::atomic_load, or directly by a holder of sendMutex.
    std::shared_ptr<RelayClient> m_client;
    std::shared_ptr<ConnectionMgr> connectionMgr;
    std::atomic<uint32_t> featureWords[3]{};

    // ---- Threads and their queues ----
    std::thread tlvThread;
    std::thread tcpTlvThread;
    std::thread pingTimerThread;
    std::thread heartbeatThread;
    std::thread videoThread;
    std::thread audioThread;
    std::thread dataPacketThread;
    std::mutex watchMutex;  // waits of the watch and the heartbeat
    std::condition_variable watchWake;
    // The media intake: the receive threads cut the video and audio byte
    // streams into packets and hand them to the intake threads through two
    // bounded queues under mediaMutex (a leaf lock). A full queue drops its
    // oldest packets, so a receive thread never waits for a slow intake (an
    // intake thread that writes an acknowledgement per packet, a flood of
    // tiny packets). Dropped video packets are still acknowledged, as a
    // packet without a media player is; the decoder picks up again at the
    // stream's next key frame.
    struct IntakeQueue {
        std::deque<sessionpkg::MediaPacketCutter::Packet> packets;
        size_t bytes = 0;            // payload bytes of the packets
        bool oversize = false;       // the stream ended on a packet above its cap
        uint32_t oversizeLength = 0;
        bool dropping = false;       // logged once per backlog
    };
    // Streams whose dropped packets are owed an acknowledgement; the agent
    // uses a few (one per display). Beyond this many ids nothing more is
    // owed.
    static constexpr size_t kMaxOwedAckStreams = 64;
    void QueueVideoBytes(const uint8_t* data, uint32_t length);
    void QueueAudioBytes(const uint8_t* data, uint32_t length);
    // Cuts the bytes of one stream into packets and queues them.
    void QueueMediaBytes(bool video, const uint8_t* data, uint32_t length);
    // Drops the oldest packets beyond the bounds; mediaMutex held.
    void TrimIntakeLocked(IntakeQueue& queue, size_t maxPackets, size_t maxBytes, bool video);
    std::mutex mediaMutex;
    sessionpkg::MediaPacketCutter videoCutter{sessionpkg::kMaxVideoPacket, sessionpkg::kMaxPayloadStep};
    sessionpkg::MediaPacketCutter audioCutter{sessionpkg::kMaxAudioPacket, sessionpkg::kMaxPayloadStep};
    IntakeQueue videoIntake;                      // under mediaMutex
    IntakeQueue audioIntake;                      // under mediaMutex
    std::map<uint32_t, uint32_t> videoAcksOwed;   // stream id -> count, under mediaMutex
    std::condition_variable videoData;
    std::condition_variable audioData;
    std::mutex recordMutex;  // leaf: the queue only, never held by a handler
    std::deque<std::unique_ptr<uint8_t[]>> records;
    std::condition_variable recordData;
    std::condition_variable recordSpace;
    std::mutex timingMutex;
    Timing timing;
    int64_t heartbeatSentTime = 0;  // heartbeat clock, ns; under watchMutex
    std::atomic<uint32_t> heartbeatSendCount{0};
    std::mutex kibanaSentMutex;
    std::set<std::pair<const Kibana*, int>> kibanaSentOnce;

    // ---- Owned objects ----
    std::unique_ptr<Benchmark> benchmark;
    std::function<std::unique_ptr<Benchmark>(bool)> benchmarkMaker;
    std::shared_ptr<MediaPlayer> mediaPlayer;
    std::shared_ptr<ST_VIDEO_PARAM> initialVideoParam;
    std::unique_ptr<DataChannelProcesser> dataChannel;
    // Puts `next` in place of the data channel (none for null) and ends the
    // one before outside dataChannelAdapterMutex.
    void ReleaseDataChannel(std::unique_ptr<DataChannelProcesser> next);
    std::mutex relayInfoMutex;
    std::condition_variable relayInfoChanged;
    // An answer that arrived while no request waited for one; a later one
    // replaces it.
    std::shared_ptr<RelayInfo> relayInfo;
    // The new-session requests on the wire, in the order they were sent,
    // each with the answer routed to it. The agent answers them in that
    // order on the one stream, so an answer goes to the oldest request
    // still without one; an answer whose top-level "type" names a waiting
    // request's kind goes to the oldest request of that kind. A file
    // transfer and a USB request made together never swap relay keys.
    // Under relayInfoMutex.
    struct NewSessionWaiter {
        std::string kind;
        std::shared_ptr<RelayInfo> answer;
    };
    std::list<NewSessionWaiter> newSessionWaiters;
    // Held from a request's place in newSessionWaiters until its text is
    // written, so that the list's order is the wire's: across that write.
    IoMutex newSessionOrderMutex{"I/O lock: new-session request order"};
    std::mutex displayMutex;
    std::shared_ptr<MultiMonitorInfo> monitorInfo;
    std::map<uint32_t, uint64_t> videoResolutions;
    std::mutex videoResolutionMutex;
    std::shared_ptr<ISessionMediaSink> mediaSink;          // read with std::atomic_load
    std::shared_ptr<ISessionDataChannel> dataChannelPort;  // read with std::atomic_load
    std::mutex dataChannelAdapterMutex;
    std::shared_ptr<ISessionDataChannel> dataChannelAdapter;  // over dataChannel
    ConnectionMgrMaker connectionMgrMaker;
    std::mutex fileTransferMutex;  // over fileTransfer
    std::shared_ptr<ISessionFileTransfer> fileTransfer;
    std::mutex fileManagerMutex;        // making the FileManager
    std::mutex fileMgrReplyMutex;       // one file-manager reply at a time
    std::mutex fileTransferStatusMutex; // HandleFMStatus
    std::mutex statusListenerMutex;     // over statusListener and calls through it
    SessionStatusListener* statusListener = nullptr;
    std::shared_ptr<ISessionStatsSender> statsSender;
    // Keys held down, by keysym, with the record that pressed them; released
    // when the window loses activation. GUI thread only.
    // By physical key (X keycode; the keysym when there is none): a key
    // pressed with Shift and released without it is one key. Sorted by key;
    // a few keys at most are down at once, and the vector keeps its room
    // between presses where a map allocated a node for each.
    std::vector<std::pair<uint64_t, std::array<uint32_t, 3>>> heldKeys;

    // ---- Statistics ----
    std::shared_ptr<KibanaSession> kibanaSession;
    std::shared_ptr<KibanaConnect> kibanaConnect;
    std::shared_ptr<KibanaQuic> kibanaQuic;
    std::shared_ptr<KibanaSessionHeartbeat> kibanaHeartbeat;
    std::shared_ptr<KibanaSQI> kibanaSQI;
    std::shared_ptr<KibanaDeviceRedirection> kibanaDeviceRedirection;

    // ---- USB ----
    std::mutex usbMutex;
    std::mutex usbCallbackMutex;
    std::shared_ptr<RemoteUSBInfo> remoteUSBInfo;
    std::string usbListJson;
    std::string attachedListJson;
    std::weak_ptr<ISessionCallbackListener> sessionCallbackListener;
    std::mutex usbUIListenerMutex;  // over usbUIListener and every call through it
    ISessionRemoteUSBUIListener* usbUIListener = nullptr;
    std::shared_ptr<ISessionRemoteOP> remoteOP;  // read with std::atomic_load
    bool remoteOPGiven = false;  // made with one: the session makes none
    std::mutex autoRedirectMutex;
    std::unique_ptr<RemoteUSBAutoRedirectHelper> autoRedirectHelper;
};

Q_DECLARE_METATYPE(std::weak_ptr<Session>)
