/*
 * Sends packets to the USB service over one Unix socket connection and queues what the read thread
 * delivers, so that a test thread can block until a matching reply or record is there. Outgoing
 * data goes from Command or Device through Packet to the socket under sendMutex_. Incoming data
 * goes through OnRecvData into replies_ or records_ under mutex_, or straight to a sink. Relay
 * joins two such clients by giving each a sink that sends its DEVICE packets on to the other one.
 * Connect must have succeeded before a packet can go out.
 */
#include "ServiceClient.h"

#include <thread>

namespace usbrelay {

using namespace std::chrono;

ServiceClient::~ServiceClient() {
    Close();
}

bool ServiceClient::Connect(const std::string& name, int waitMs) {
    const auto end = steady_clock::now() + milliseconds(waitMs);
    for (;;) {
        // A fresh connection object for each try keeps the state of a failed attempt out of the
        // next one. The first try is made even when waitMs is 0.
        auto connection = std::make_unique<SocketConnection>();
        if (connection->ConnectUnix(this, name, 0, 5)) {
            connection_ = std::move(connection);
            return true;
        }
        if (steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
}

void ServiceClient::Close() {
    // Moved out under the lock but destroyed after it is released. The read thread that is joined
    // may itself be waiting for sendMutex_ in Packet, and a join under the lock would then hang.
    // Later packets find no connection and return false.
    std::unique_ptr<SocketConnection> connection;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        connection = std::move(connection_);
    }
    connection.reset();  // stops and joins the read thread
}

bool ServiceClient::Packet(uint8_t type, const std::vector<uint8_t>& payload) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!connection_)
        return false;
    uint8_t header[sizeof(UsbPacketHeader)];
    EncodePacketHeader(type, uint32_t(payload.size()), header);
    // Header and payload go out in a single Send, under the lock, so packets from two threads
    // cannot interleave.
    std::vector<uint8_t> whole(header, header + sizeof(header));
    whole.insert(whole.end(), payload.begin(), payload.end());
    return connection_->Send(whole.data(), whole.size(), 0);
}

bool ServiceClient::CommandText(const std::string& text) {
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    return Packet(PACKET_TYPE_CMD, payload);
}

bool ServiceClient::Command(const nlohmann::json& request) {
    return CommandText(request.dump());
}

bool ServiceClient::Device(const std::vector<uint8_t>& record) {
    return Packet(PACKET_TYPE_DEVICE, record);
}

void ServiceClient::SetDeviceSink(std::function<void(const uint8_t*, size_t)> sink) {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    sink_ = std::move(sink);
}

void ServiceClient::OnRecvData(SocketConnection*, uint8_t type, const uint8_t* data, size_t len) {
    if (type == PACKET_TYPE_CMD && data && len > 0) {
        // The text ends at its NUL.
        size_t end = 0;
        while (end < len && data[end] != 0)
            ++end;
        // With exceptions off, bad text comes back as a discarded value. It is stored as a null
        // reply, which Replies still shows and TakeReply passes over as no object.
        auto reply = nlohmann::json::parse(data, data + end, nullptr, false);
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.push_back(reply.is_discarded() ? nlohmann::json() : reply);
        // Grows together with replies_ under one lock, so an index is valid in both.
        repliesTaken_.push_back(false);
        cv_.notify_all();
    } else if (type == PACKET_TYPE_DEVICE && data) {
        {
            // Held across the call so that clearing the sink waits for a
            // packet that is being handed over.
            std::lock_guard<std::mutex> sinkLock(sinkMutex_);
            if (sink_) {
                sink_(data, len);
                return;
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        records_.emplace_back(data, data + len);
        recordsTaken_.push_back(false);
        cv_.notify_all();
    }
}

void ServiceClient::OnError(SocketConnection*, int) {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

std::optional<nlohmann::json> ServiceClient::TakeReply(
    int cmd, int waitMs, const std::function<bool(const nlohmann::json&)>& match) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<nlohmann::json> found;
    // The test runs with mutex_ held, so `match` must not call back into methods that lock it,
    // such as Replies.
    cv_.wait_for(lock, milliseconds(waitMs), [&] {
        for (size_t i = 0; i < replies_.size(); ++i) {
            const auto& r = replies_[i];
            if (repliesTaken_[i] || !r.is_object() || !r.contains("cmd") || r["cmd"] != cmd)
                continue;
            if (match && !match(r))
                continue;
            repliesTaken_[i] = true;
            found = r;
            return true;
        }
        // Nothing more comes after the end of the stream.
        return closed_;
    });
    return found;
}

std::optional<DeviceRecord> ServiceClient::TakeRecord(
    int8_t type, int waitMs, const std::function<bool(const DeviceRecord&)>& match) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<DeviceRecord> found;
    cv_.wait_for(lock, milliseconds(waitMs), [&] {
        for (size_t i = 0; i < records_.size(); ++i) {
            if (recordsTaken_[i])
                continue;
            // Decoded anew on each scan. A record that does not decode stays untaken and remains
            // visible in RawRecords.
            auto r = DecodeRecord(records_[i].data(), records_[i].size());
            if (!r || r->type != type || (match && !match(*r)))
                continue;
            recordsTaken_[i] = true;
            found = r;
            return true;
        }
        return closed_;
    });
    return found;
}

std::vector<nlohmann::json> ServiceClient::Replies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_;
}

std::vector<std::vector<uint8_t>> ServiceClient::RawRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

bool ServiceClient::WaitClosed(int waitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, milliseconds(waitMs), [&] { return closed_; });
}

bool ServiceClient::closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

Relay::Relay(ServiceClient& stub, ServiceClient& vhci) : stub_(stub), vhci_(vhci) {
    stub_.SetDeviceSink([this](const uint8_t* d, size_t n) { Forward(true, d, n); });
    vhci_.SetDeviceSink([this](const uint8_t* d, size_t n) { Forward(false, d, n); });
}

Relay::~Relay() {
    // Each call waits for a hand-over in progress, so no read thread is inside Forward when the
    // members are destroyed.
    stub_.SetDeviceSink(nullptr);
    vhci_.SetDeviceSink(nullptr);
}

void Relay::Forward(bool fromStub, const uint8_t* data, size_t len) {
    auto head = ReadHead(data, len);
    {
        // Recorded before it is sent on, and the lock is dropped before the send. A packet whose
        // head cannot be read is noted with type 0 and an empty id, and is still forwarded.
        std::lock_guard<std::mutex> lock(mutex_);
        passed_.push_back({fromStub, head ? head->type : int8_t(0),
                           head ? head->hardwareId : std::string(),
                           std::vector<uint8_t>(data, data + len)});
        cv_.notify_all();
    }
    (fromStub ? vhci_ : stub_).Device(std::vector<uint8_t>(data, data + len));
}

std::vector<Relay::Seen> Relay::Passed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return passed_;
}

std::optional<Relay::Seen> Relay::WaitFor(const std::function<bool(const Seen&)>& match,
                                          int waitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Seen> found;
    // Looks at all packets since the start and marks none as taken: one that passed before the
    // call counts, and the same call made twice finds the same packet.
    cv_.wait_for(lock, milliseconds(waitMs), [&] {
        for (const auto& s : passed_)
            if (match(s)) {
                found = s;
                return true;
            }
        return false;
    });
    return found;
}

}  // namespace usbrelay
