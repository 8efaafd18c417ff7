#pragma once
// The client program's side of the USB service connection, reduced to what
// the tests need: JSON commands out, JSON replies and device records in, on
// the shared socket connection code. Replies and records are kept in
// arrival order; tests wait for the ones they expect.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Common/SocketConnection/SocketConnection.h"
#include "DeviceRecord.h"
#include "Wait.h"

namespace usbrelay {

class ServiceClient : public SocketEvent {
public:
    ServiceClient() = default;
    ~ServiceClient() override;

    // Connects to the abstract socket `name`, retrying while the service
    // starts; false after `waitMs` without success.
    bool Connect(const std::string& name, int waitMs = testsupport::kWaitLimitMs);
    void Close();

    // A CMD packet: the compact JSON text and a NUL.
    bool Command(const nlohmann::json& request);
    bool CommandText(const std::string& text);
    // A DEVICE packet carrying `record` as it is.
    bool Device(const std::vector<uint8_t>& record);
    bool Packet(uint8_t type, const std::vector<uint8_t>& payload);

    // The first reply not yet taken whose "cmd" is `cmd` and that `match`
    // accepts; waits up to `waitMs`.
    std::optional<nlohmann::json> TakeReply(
        int cmd, int waitMs = testsupport::kWaitLimitMs, const std::function<bool(const nlohmann::json&)>& match = {});
    // Same for device records.
    std::optional<DeviceRecord> TakeRecord(
        int8_t type, int waitMs = testsupport::kWaitLimitMs,
        const std::function<bool(const DeviceRecord&)>& match = {});
    std::vector<nlohmann::json> Replies();
    std::vector<std::vector<uint8_t>> RawRecords();
    bool WaitClosed(int waitMs);
    bool closed();

    // Every DEVICE packet is handed to the sink (on the read thread) instead
    // of being kept, when a sink is set. Clearing the sink returns only
    // after a hand-over in progress has ended.
    void SetDeviceSink(std::function<void(const uint8_t*, size_t)> sink);

    void OnRecvData(SocketConnection* connection, uint8_t type, const uint8_t* data,
                    size_t len) override;
    void OnError(SocketConnection* connection, int reason) override;

private:
    std::unique_ptr<SocketConnection> connection_;
    std::mutex sendMutex_;  // one packet at a time on the stream
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> replies_;
    std::vector<bool> repliesTaken_;
    std::vector<std::vector<uint8_t>> records_;
    std::vector<bool> recordsTaken_;
    std::mutex sinkMutex_;
    std::function<void(const uint8_t*, size_t)> sink_;
    bool closed_ = false;
};

// Carries DEVICE packets between a stub-side and a vhci-side client in both
// directions, reading only their type and hardware id, as the client
// program does between its service and the remote computer. What passed is
// kept for the tests.
class Relay {
public:
    struct Seen {
        bool fromStub;
        int8_t type;
        std::string hardwareId;
        std::vector<uint8_t> packet;  // kept whole for the tests' eyes only
    };
    Relay(ServiceClient& stub, ServiceClient& vhci);
    ~Relay();
    std::vector<Seen> Passed();
    // Waits until a packet that `match` accepts has passed.
    std::optional<Seen> WaitFor(const std::function<bool(const Seen&)>& match, int waitMs);

private:
    void Forward(bool fromStub, const uint8_t* data, size_t len);
    ServiceClient& stub_;
    ServiceClient& vhci_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> passed_;
};

}  // namespace usbrelay
