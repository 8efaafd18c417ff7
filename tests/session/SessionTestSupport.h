#pragma once
// Fixtures of the session tests: a capture relay client, scriptable fake
// transport paths, a recording main window and a base that gives each case
// its data folder, the logger, an application object and the reaper's
// drain at the end.
#include <spdlog/sinks/base_sink.h>

#include <QApplication>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "OffGui.h"
#include "RecordingMainWindow.h"
#include "TransportTestBase.h"
#include "Wait.h"
#include "cloud/Kibana.h"
#include "filemanager/ProgramFileTransfer.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "transport/ConnInterface.h"
#include "transport/RelayClient.h"

class Clipboard;

namespace sessiontest {

// The session's blocking steps (connect, authentication, start-up commands)
// run on its connect and worker threads, never on the GUI thread.
using testsupport::OffGui;

// Every log line of the case (the log file is per process).
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    bool Contains(const std::string& needle) {
        std::lock_guard<std::mutex> lock(linesMutex_);
        return text_.find(needle) != std::string::npos;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(linesMutex_);
        text_.append(msg.payload.data(), msg.payload.size());
        text_ += '\n';
    }
    void flush_() override {}

private:
    std::mutex linesMutex_;
    std::string text_;
};


// A relay client that records every Send and reads scripted bytes, which
// the test writes into the other end of a socketpair. Stop shuts the pair
// down, which ends a blocked Recv.
class CaptureClient : public RelayClient {
public:
    CaptureClient();
    ~CaptureClient() override;
    void Connect(const char*, uint16_t) override {}
    int Send(const void* buf, int len) override;
    // len when all bytes came; fewer (0 at the end of the input or after
    // Stop) otherwise.
    int Recv(void* buf, int len) override;
    void Stop() override;

    // Bytes the session wrote, one entry per Send.
    std::vector<std::string> Sent();
    void ClearSent();
    // Feeds bytes to the session's reads.
    void Feed(const std::string& bytes);
    // Ends the input: later reads return what is left, then 0.
    void CloseInput();
    // Waits until at least n sends were seen.
    bool WaitSent(size_t n, int timeoutMs = testsupport::kWaitLimitMs);
    std::atomic<int> sendResult{-1};  // -1: the length (success)
    std::atomic<int> stops{0};

private:
    int fds_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> sent_;
};

// One transport path of the connection manager, driven by the test.
class FakePath : public ConnInterface {
public:
    bool Init() override { return true; }
    int Connect(const ConnParam&) override;
    int Send(const void* buf, int len) override;
    int Recv(void* buf, int len) override;
    // Connect's result and an optional action run inside it (before it
    // returns), for example firing QUIC events.
    std::atomic<int> connectResult{0};
    std::function<void()> onConnect;
    std::atomic<int> sendResult{0};
    // Bytes the path sent.
    std::string Sent();
    // Bytes its Recv hands out (blocks until enough came or the abort flag).
    void Feed(const std::string& bytes);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string sent_;
    std::string input_;
};

// The statistics records a session sends, by record name and kind.
class RecordingStats : public ISessionStatsSender {
public:
    struct Sent {
        std::string name;
        int kind;
    };
    void Send(Kibana& record, int kind) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(Sent{record.Name(), kind});
    }
    std::vector<Sent> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    size_t Count(const std::string& name, int kind) {
        size_t n = 0;
        for (const auto& s : All())
            n += s.name == name && s.kind == kind;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<Sent> sent_;
};

// A connection record for tests.
ConnectionInfo MakeInfo(const std::string& name = "pc-1", const std::string& uuid = "dev-1");

// 4-byte header + payload.
std::string Frame(uint8_t type, const std::string& payload);
std::string Command(uint16_t type, uint32_t param1, uint32_t param2 = 0,
                    const std::string& data = std::string());
std::string Hex(const std::string& bytes);

// Reports one change of the system clipboard to `board` and tells whether
// it was handed on: the watcher writes a package (a fresh folder under the
// package folder) only when some session is subscribed to take it.
bool ClipboardChangeWritesAPackage(Clipboard& board);

// Exposes the protected maker to tests (the same reaper-backed maker the
// program uses).
class TestSession : public Session {
public:
    static std::shared_ptr<TestSession> Make(const ConnectionInfo& info, ISessionHost* window,
                                             SessionParts parts = {}) {
        return Adopt(new TestSession(info, window, WithProgramFileTransfer(std::move(parts))));
    }
    // The threads and queues the lifecycle and flood tests look at: a
    // thread's existence and a queue's length have no outside effect.
    bool ReceiveThreadRunning(bool relay) const {
        return relay ? tcpTlvThread.joinable() : tlvThread.joinable();
    }
    bool WatchThreadRunning() const { return pingTimerThread.joinable(); }
    bool HeartbeatThreadRunning() const { return heartbeatThread.joinable(); }
    // The transport the session made (which kind, and whether it was replaced).
    std::shared_ptr<RelayClient> GetRelayClient() const { return std::atomic_load(&m_client); }
    RemoteUSBAutoRedirectHelper* AutoRedirectHelper() const { return autoRedirectHelper.get(); }
    DataChannelProcesser* GetDataChannel() const { return dataChannel.get(); }
    size_t QueuedRecordCount() {
        std::lock_guard<std::mutex> lock(recordMutex);
        return records.size();
    }
    size_t QueuedVideoPackets() {
        std::lock_guard<std::mutex> lock(mediaMutex);
        return videoIntake.packets.size();
    }
    // The connect state the tests set up and check.
    using Session::activeDisplayId;
    using Session::authErrorCode;
    using Session::authErrorMessage;
    using Session::connectionInfo;
    using Session::fileSessionID;
    using Session::lastAuthAck;
    using Session::launchParams;
    using Session::qapMode;
    using Session::qapPrivilegeState;
    using Session::requestedHeight;
    using Session::requestedWidth;
    using Session::serverInfo;
    using Session::sessionKey;
    using Session::usbOp;
    using Session::videoQualityProfile;
    using Session::fileTransferStatus;
    // The receive path's state.
    using Session::firstMonitorReported;
    using Session::multiWindowMode;
    using Session::relayInfo;
    using Session::relayInfoMutex;
    using Session::selectedMonitor;
    // The commands' state.
    using Session::clipboard;
    using Session::clipboardSyncStatus;
    using Session::connParam;
    using Session::directionCP;
    using Session::displayMutex;
    using Session::monitorInfo;
    using Session::pasteAsKeystrokes;
    using Session::sessionLogId;
    using Session::usbListJson;
    using Session::attachedListJson;
    using Session::kibanaQuic;
    using Session::kibanaSQI;
    using Session::kibanaDeviceRedirection;

protected:
    TestSession(const ConnectionInfo& info, ISessionHost* window, SessionParts parts)
        : Session(info, window, std::move(parts)) {}
};

class SessionTest : public TransportTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Waits for the log to contain needle.
    bool WaitLog(const std::string& needle, int timeoutMs = testsupport::kWaitLimitMs);
    // Runs queued calls of the GUI thread until pred or the time is over.
    bool ProcessUntil(const std::function<bool()>& pred, int timeoutMs = testsupport::kWaitLimitMs);
    // A session over `client` (when given) made with `parts`.
    std::shared_ptr<TestSession> MakeSession(std::shared_ptr<RelayClient> client = nullptr,
                                             SessionParts parts = {});

    std::unique_ptr<RecordingMainWindow> window_;
};

}  // namespace sessiontest
