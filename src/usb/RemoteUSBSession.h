#pragma once
// A session's RemoteOP connection: a second stream to the remote computer
// that carries USB redirection records. Its thread connects, passes the
// handshake and pings every second; a receive thread reassembles records
// and hands them to the session.
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/IoMutex.h"
#include "transport/ConnParam.h"
#include "usb/RemoteOPWire.h"
#include "usb/IOPCtrlListener.h"
#include "usb/RemoteOPRecord.h"

// The stream under the connection: a connection manager in the program, a
// plain socket or a fake in tests.
class IRemoteOPTransport {
public:
    virtual ~IRemoteOPTransport() = default;
    // 0 when connected.
    virtual int Connect(const ConnParam& param) = 0;
    // The byte count on success, 0 without an active path, negative on error.
    virtual int Send(const char* data, int length, bool alsoRelay) = 0;
    // Exactly length bytes; the count, or 0 or less on failure or abort.
    virtual int Recv(char* data, int length, bool fromRelay) = 0;
    // Makes blocked calls return; called from another thread.
    virtual void Stop() = 0;
};
using RemoteOPTransportFactory =
    std::function<std::unique_ptr<IRemoteOPTransport>(const ConnParam&)>;

struct RemoteOPTimings {
    std::chrono::milliseconds cycle{100};
    uint32_t pingGapMs = 999;  // a ping goes out once more than this has passed
};

struct RemoteOPOptions {
    RemoteOPTimings timings;
    // Makes the stream of each attempt; empty: DefaultTransport.
    RemoteOPTransportFactory transportFactory;
};

class RemoteUSBSession : public QThread {
public:
    RemoteUSBSession(IOPCtrlListener* listener, const std::string& remoteSessionId,
                     const std::string& sessionKey, const std::string& computerName,
                     const std::string& computerUuid, RemoteOPOptions options = RemoteOPOptions());
    ~RemoteUSBSession() override;

    // Ends an attempt or the connection; returns once neither thread runs.
    void stop();
    // One record; 0 or a result code (325, 327, 343).
    int SendFTCData(const std::string& json, const void* data, uint64_t length);
    bool IsReady() const { return ready_.load(); }
    bool IsConnecting() const { return connecting_.load(); }

    // The program's transport: a connection manager made from the record.
    static std::unique_ptr<IRemoteOPTransport> DefaultTransport(const ConnParam& param);

protected:
    void run() override;

private:
    bool RequestConnParam();
    bool Connect();
    int AuthHandshake();
    int SendAndReceiveHandshakeAuth(const std::vector<uint8_t>& message);
    void StartTLVHandleThread();
    void JoinReceiveThread();
    void SendPing();
    int SendData(int channel, const uint8_t* data, size_t length);
    int WriteTLVData(const uint8_t* data, size_t length, uint8_t type);
    int RecvTLVData(remoteop::TlvHeader& header, uint8_t* buffer, size_t& received);
    bool HandleTLVData(const remoteop::TlvHeader& header, const uint8_t* payload, size_t length);
    void OnPingAnswer(uint32_t tick);
    void ReceiveLoop();
    void EndConnection();
    std::shared_ptr<IRemoteOPTransport> Transport();

    IOPCtrlListener* listener_;
    std::mutex connectionMutex_;  // guards transport_ against stop()
    std::shared_ptr<IRemoteOPTransport> transport_;
    IoMutex frameMutex_{"I/O lock: RemoteOP writes"};  // held across a frame's write
    // Keeps a record's frames together: held across all of their writes.
    IoMutex recordMutex_{"I/O lock: RemoteOP records"};
    std::string computerName_;
    std::string computerUuid_;
    std::string remoteSessionId_;
    std::string sessionKey_;
    ConnParam param_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> connecting_{false};
    std::atomic<bool> receiveFailed_{false};
    std::atomic<uint32_t> lastPingTick_{0};
    std::atomic<uint32_t> roundTrip_{0};
    std::atomic<uint32_t> unansweredPings_{0};
    std::thread receiveThread_;
    remoteop::RecordAssembler assembler_;  // the receive thread's
    const RemoteOPTransportFactory factory_;
    const RemoteOPTimings timings_;
};
