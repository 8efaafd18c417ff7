#pragma once
// Fixtures of the FTC tests: a log capture, the ftc_peer process and its
// control port, a direct TLS stream to it, and recording doubles of the
// remote session (provider) and of the task manager (data listener).
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TransportFixtures.h"
#include "ftc/IFTCConnection.h"
#include "ftc/IFTCSessionDataListener.h"
#include "ftc/IFTCSessionInfoProvider.h"
#include "Wait.h"

class SslClient;

namespace ftctest {

// Every log line at every level, from creation on.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines();
    std::string All();
    bool Contains(const std::string& text) { return All().find(text) != std::string::npos; }
    int Count(const std::string& text);
    bool WaitFor(const std::string& text, int timeoutMs = testsupport::kWaitLimitMs);

    struct Sink;

private:
    std::shared_ptr<Sink> sink_;
};

// ftc_peer on free loopback ports; TLS with the test relay certificate
// unless plain.
class FtcPeer {
public:
    explicit FtcPeer(bool plain = false);
    ~FtcPeer();
    int port = 0;
    int controlPort = 0;
    nlohmann::json Control(const nlohmann::json& command);
    nlohmann::json Events();
    std::vector<nlohmann::json> EventsOf(const std::string& kind);
    nlohmann::json Counters() { return Control({{"cmd", "counters"}}); }
    // Waits until the counter reaches at least the value.
    bool WaitCounter(const std::string& name, long value, int timeoutMs = testsupport::kWaitLimitMs);
    bool WaitEvent(const std::string& kind, size_t count = 1, int timeoutMs = testsupport::kWaitLimitMs);

private:
    std::unique_ptr<transporttest::Process> process_;
    int controlFd_ = -1;
    std::mutex mutex_;
};

// A TLS stream straight to ftc_peer: the certificate and the IP are checked
// as for a relay; Stop shuts the socket so a blocked read returns.
class DirectConnection : public IFTCConnection {
public:
    DirectConnection();
    ~DirectConnection() override;
    int Connect(const ConnParam& param) override;
    int Send(const void* data, int length, bool) override;
    int Recv(void* data, int length, bool) override;
    void Stop() override;
    std::atomic<int> connects{0};

private:
    std::shared_ptr<SslClient> client_;
};

FTCConnectionFactory DirectFactory();

// The remote session: kind 0 writes the peer's address into the record (or
// returns a scripted error), kind 1 records the text and length.
class FakeProvider : public IFTCSessionInfoProvider {
public:
    explicit FakeProvider(int peerPort) : port(peerPort) {}
    int RequestSessionInfo(const int& kind, const char* data, const int& code) override;
    void OnFTCSessionEvent(const uint32_t& event) override;
    std::atomic<int> port;
    std::atomic<int> error{0};
    std::mutex mutex;
    std::vector<std::string> events;  // "info:0", "text:<text>|<len>", "event:3"
    std::vector<std::string> Events();
};

// The task manager: records every reply and failed request.
class RecordingListener : public IFTCSessionDataListener {
public:
    struct Record {
        int jsonLength = 0;
        std::string json;
        bool jsonNull = true;
        int dataLength = 0;
        std::string data;
        bool dataNull = true;
    };
    bool OnFTCDataReceived(int jsonLength, const char* json, int dataLength,
                           const char* data) override;
    void OnFTCDataSentFailed(int jsonLength, const char* json, int dataLength,
                             const char* data) override;
    bool WaitReceived(size_t n, int timeoutMs = testsupport::kWaitLimitMs);
    bool WaitFailed(size_t n, int timeoutMs = testsupport::kWaitLimitMs);
    std::vector<Record> Received();
    std::vector<Record> Failed();
    // Runs inside OnFTCDataSentFailed (no lock of the listener held).
    std::function<void(const Record&)> onFailed;

private:
    static Record Make(int jl, const char* j, int dl, const char* d);
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Record> received_;
    std::vector<Record> failed_;
};

// Hex of a string's bytes, lower case.
std::string ToHex(const std::string& bytes);

}  // namespace ftctest
