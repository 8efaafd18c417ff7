/*
 * Keeps one authenticated connection that carries records of JSON text and raw data, cut into
 * typed frames, over an exchangeable transport. The session's thread, run(), fetches the
 * parameters, connects, shakes hands, starts the receive thread and from then on only sends pings.
 * The receive thread reads the frames, takes round-trip times from ping answers and hands
 * completed records to the listener. Other threads write through SendFTCData(), which refuses
 * until ready_ is set after the handshake. The threads share transport_ under connectionMutex_ and
 * report a lost stream through receiveFailed_ and ready_. A lost connection ends the run, so
 * reconnecting takes a new start.
 */
#include "usb/RemoteUSBSession.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/CrossThread.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/SecretMask.h"
#include "common/ThreadCheck.h"
#include "p2p/ConnectionMgr.h"

using namespace remoteop;

namespace {

// The program's transport: the session's connection manager, built from
// the parameters the session filled (it verifies the relay's certificate).
class ConnectionMgrTransport : public IRemoteOPTransport {
public:
    explicit ConnectionMgrTransport(const ConnParam& param) : mgr_(param) {}
    int Connect(const ConnParam& param) override { return mgr_.Connect(param); }
    int Send(const char* data, int length, bool alsoRelay) override {
        return mgr_.Send(data, length, alsoRelay);
    }
    int Recv(char* data, int length, bool fromRelay) override {
        return mgr_.Recv(data, length, fromRelay);
    }
    void Stop() override { mgr_.Stop(); }

private:
    ConnectionMgr mgr_;
};

}  // namespace

std::unique_ptr<IRemoteOPTransport> RemoteUSBSession::DefaultTransport(const ConnParam& param) {
    return std::make_unique<ConnectionMgrTransport>(param);
}

// The listener comes as a plain pointer that both run() and the receive thread call, so it must
// stay valid until both have ended. With a null listener no parameters can be fetched and a run
// ends before connecting. Only the factory is moved out of options, which leaves its timings
// readable afterwards.
RemoteUSBSession::RemoteUSBSession(IOPCtrlListener* listener, const std::string& remoteSessionId,
                                   const std::string& sessionKey, const std::string& computerName,
                                   const std::string& computerUuid, RemoteOPOptions options)
    : listener_(listener),
      computerName_(computerName),
      computerUuid_(computerUuid),
      remoteSessionId_(remoteSessionId),
      sessionKey_(sessionKey),
      factory_(options.transportFactory ? std::move(options.transportFactory)
                                        : RemoteOPTransportFactory(DefaultTransport)),
      timings_(options.timings) {}

// stop() returns early when run() has already ended and then joins nothing, so the join is
// repeated here: destroying a std::thread that is still joinable terminates the program.
RemoteUSBSession::~RemoteUSBSession() {
    stop();
    JoinReceiveThread();
    std::lock_guard<std::mutex> lock(connectionMutex_);
    transport_.reset();
}

// Hands out a counted reference, so the lock covers the copy alone. A Send or Recv may then block
// for long while stop() can still take the lock and reach the transport, and the object lives
// until that call returns.
std::shared_ptr<IRemoteOPTransport> RemoteUSBSession::Transport() {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    return transport_;
}

// The interruption is requested before the lock is taken, an order Connect() relies on. The wait
// has no limit and can include the rest of run()'s cycle sleep. A listener must not call this from
// OnRemoteOPDataReceive: that runs on the receive thread, which run() joins before it ends, so
// each would wait for the other.
void RemoteUSBSession::stop() {
    if (!isRunning()) {
        crossthread::MarkAcquire(this);
        return;
    }
    requestInterruption();
    {
        std::lock_guard<std::mutex> lock(connectionMutex_);
        if (transport_)
            transport_->Stop();
    }
    // run() may join the receive thread itself on its way out, so it is
    // joined here only once run() has ended: one joiner at a time.
    wait();
    crossthread::MarkAcquire(this);
    JoinReceiveThread();
    // Cleared once both threads have ended. Left set, it would make the next run ping over the old
    // connection instead of making a new one.
    ready_ = false;
    LOG_INFO("RemoteOP Session stopped");
}

// Does nothing when the thread was never started or is already joined. The id check keeps the
// receive thread from joining itself.
void RemoteUSBSession::JoinReceiveThread() {
    if (receiveThread_.joinable() && receiveThread_.get_id() != std::this_thread::get_id())
        receiveThread_.join();
}

// ---- the connection cycle ----

void RemoteUSBSession::run() {
    // The run's last step on every way out, a failed first connection too:
    // the joiners acquire on the same address (see RemoteUSBMgr::run).
    struct EndMark {
        const void* self;
        ~EndMark() { crossthread::MarkRelease(self); }
    } endMark{this};
    LOG_INFO("RemoteOP Session started");
    // Clears the failure of an earlier run, which would otherwise break the loop on its first
    // turn.
    receiveFailed_ = false;
    while (!isInterruptionRequested()) {
        connecting_ = false;
        // Read before the failure flag: EndConnection raises the flag before
        // it clears "ready", so a "not ready" read here is never one of a
        // connection whose failure the flag does not show yet. Otherwise a
        // new attempt could start between the two stores and be stopped by
        // the EndConnection of the old one.
        const bool ready = ready_.load();
        // The receive side has ended the connection: this run ends too, and
        // the next start connects afresh.
        if (receiveFailed_)
            break;
        if (ready) {
            SendPing();
        } else {
            connecting_ = true;
            // Each step needs the one before it, and the first failure ends the run without
            // another try. A nonzero result sent by the server counts as a failure too.
            if (!RequestConnParam() || !Connect() || AuthHandshake() != 0)
                return;
            StartTLVHandleThread();
            connecting_ = false;
            ready_ = true;
        }
        std::this_thread::sleep_for(timings_.cycle);
    }
    connecting_ = false;
    JoinReceiveThread();
}

bool RemoteUSBSession::RequestConnParam() {
    if (!listener_)
        return false;
    return listener_->RequestSessionInfo("usbOp", &param_, int(sizeof(param_))) == 0;
}

// Creates the transport under the lock but connects outside it, so that stop() can reach a
// connection attempt still in progress.
bool RemoteUSBSession::Connect() {
    std::shared_ptr<IRemoteOPTransport> transport;
    {
        std::lock_guard<std::mutex> lock(connectionMutex_);
        // Checked under the lock that stop() takes after its request: either the request is seen
        // here, or stop() finds the new transport in place and stops it.
        if (isInterruptionRequested()) {
            LOG_ERROR("[{}] RemoteOP connection aborted!", remoteSessionId_);
            return false;
        }
        transport_.reset();
        transport_ = std::shared_ptr<IRemoteOPTransport>(factory_(param_));
        transport = transport_;
    }
    const int rc = transport ? transport->Connect(param_) : -1;
    if (rc != 0) {
        LOG_ERROR("[{}] RemoteOP connection failed!", remoteSessionId_);
        return false;
    }
    return true;
}

int RemoteUSBSession::AuthHandshake() {
    std::vector<uint8_t> message;
    const int built = BuildHandshake(remoteSessionId_, sessionKey_, message);
    if (built != kOk) {
        LOG_ERROR("[{}({})] RemoteOP handshake text too long for session key {}", computerName_,
                  computerUuid_, MaskSecret(sessionKey_));
        return built;
    }
    return SendAndReceiveHandshakeAuth(message);
}

// Returns the server's own result when the answer can be read, otherwise a local error code. It
// reads the stream directly, so it has to finish before the receive thread starts.
int RemoteUSBSession::SendAndReceiveHandshakeAuth(const std::vector<uint8_t>& message) {
    int rc = SendData(12, message.data(), message.size());
    if (rc != kOk) {
        LOG_ERROR("[{}({})] RemoteOP Send data failed! Err({})", computerName_, computerUuid_, rc);
    } else {
        // A long answer is read whole so the stream stays in step; only its
        // first five bytes count.
        std::vector<uint8_t> answer(kMaxFramePayload + 1, 0);
        TlvHeader header;
        size_t received = 0;
        rc = RecvTLVData(header, answer.data(), received);
        // An interrupted receive can return kOk with only part of the answer, so the stop is
        // tested before anything is parsed.
        if (rc != kOk || isInterruptionRequested()) {
            LOG_ERROR("[{}({})] Recv data failed! Err({})", computerName_, computerUuid_, errno);
            rc = isInterruptionRequested() ? kStopping : rc;
        } else {
            const HandshakeAnswer parsed = ReadHandshakeAnswer(answer.data(), received);
            if (parsed.verdict == HandshakeVerdict::kMalformed) {
                LOG_ERROR("[{}({})] RemoteOP Server response failed,  MsgType={} MsgSize={} ",
                          computerName_, computerUuid_, parsed.type, parsed.size);
                rc = kBadHandshakeAnswer;
            } else {
                LOG_INFO("[{}({})][RemoteOP] Ack accept ({})", computerName_, computerUuid_,
                         parsed.result);
                return parsed.result;
            }
        }
    }
    LOG_ERROR("[{}({})][RemoteOP] FTC Send or receive info failed! Err({})", computerName_,
              computerUuid_, rc);
    return rc;
}

// The old thread is joined first because assigning to a joinable std::thread terminates the
// program. The flag and the counter are reset before the new thread starts, so a failure it
// reports at once is not wiped out.
void RemoteUSBSession::StartTLVHandleThread() {
    JoinReceiveThread();
    receiveFailed_ = false;
    unansweredPings_ = 0;
    receiveThread_ = std::thread(&RemoteUSBSession::ReceiveLoop, this);
}

// ---- writing ----

int RemoteUSBSession::SendData(int channel, const uint8_t* data, size_t length) {
    threadcheck::AssertNotGuiThread("RemoteOP send");
    // Held for one whole frame, so a ping from run() cannot land inside a frame of a record. The
    // stop is tested after the lock is gained, which also turns back a writer that was waiting for
    // it.
    std::lock_guard<IoMutex> lock(frameMutex_);
    if (isInterruptionRequested())
        return kStopping;
    // Channel 4 becomes a command frame and 8 a JSON frame; any other number, such as the
    // handshake's 12, becomes a handshake frame.
    const uint8_t type = channel == 4 ? kTlvCommand : channel == 8 ? kTlvJson : kTlvHandshake;
    const int rc = WriteTLVData(data, length, type);
    if (rc <= 0) {
        LOG_ERROR("[{}({})] RemoteOP Send data failed B ({}) err: ", computerName_, computerUuid_,
                  channel);
        return kSendFailed;
    }
    return kOk;
}

// Returns the payload bytes written, without the header: for 100 bytes the frame has 104, and a
// Send result of 104 gives 100. A missing transport counts as a failed send.
int RemoteUSBSession::WriteTLVData(const uint8_t* data, size_t length, uint8_t type) {
    if (length > kMaxFramePayload)
        return -1;
    std::vector<char> frame(length + kTlvHeaderSize);
    EncodeTlvHeader(type, uint16_t(length), reinterpret_cast<uint8_t*>(frame.data()));
    if (length)
        std::memcpy(frame.data() + kTlvHeaderSize, data, length);
    auto transport = Transport();
    const int rc = transport ? transport->Send(frame.data(), int(frame.size()), false) : 0;
    if (rc <= 0) {
        LOG_INFO("[{}({})] RemoteOP Write:Error={} in sending!!!!!", computerName_, computerUuid_,
                 rc);
        return rc;
    }
    return rc - int(kTlvHeaderSize);
}

int RemoteUSBSession::SendFTCData(const std::string& json, const void* data, uint64_t length) {
    if (!ready_) {
        LOG_ERROR("Send ftc failed! due to socket not ready.");
        return kStopping;
    }
    if (json.empty() && length == 0)
        return kInvalidArgument;
    // The record header carries both sizes as 32-bit numbers; a length of 4294967296 would be cast
    // to 0.
    if (json.size() > UINT32_MAX || length > UINT32_MAX || (length && !data))
        return kInvalidArgument;
    // Held over the header and all pieces, so two records cannot mix. The frame lock is taken
    // inside it for each piece, which lets pings pass between pieces; keep that order.
    std::lock_guard<IoMutex> lock(recordMutex_);
    const auto header = BuildRecordHeader(uint32_t(json.size()), uint32_t(length));
    int rc = SendData(8, header.data(), header.size());
    if (rc != kOk)
        return rc;
    for (const auto& piece :
         PlanRecord(reinterpret_cast<const uint8_t*>(json.data()), json.size(),
                    static_cast<const uint8_t*>(data), size_t(length))) {
        rc = SendData(8, piece.bytes, piece.length);
        if (rc != kOk)
            return rc;
    }
    return kOk;
}

void RemoteUSBSession::SendPing() {
    const uint32_t now = GetTickCountMs();
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFF00 to 0x00000100 gives
    // 512 ms.
    if (uint32_t(now - lastPingTick_.load()) <= timings_.pingGapMs)
        return;
    // Set before sending, so a failed ping also waits a full gap before the next one.
    lastPingTick_ = now;
    const auto ping = BuildPing(now, roundTrip_.load());
    const int rc = SendData(4, ping.data(), ping.size());
    if (rc != kOk) {
        LOG_ERROR("[{}({})]Send ping failed, code ({})", computerName_, computerUuid_, rc);
        return;
    }
    // Missing answers are only logged, at 15, 30 and so on; they do not end the connection.
    const uint32_t count = ++unansweredPings_;
    if (count % 15 == 0)
        LOG_ERROR("[{}({})] ping timeout ({})", computerName_, computerUuid_, count);
}

// With a tick of 1000 and the clock at 1040 the round trip is 40 ms, which the next ping carries.
void RemoteUSBSession::OnPingAnswer(uint32_t tick) {
    roundTrip_ = GetTickCountMs() - tick;
    unansweredPings_ = 0;
}

// ---- reading ----

int RemoteUSBSession::RecvTLVData(TlvHeader& header, uint8_t* buffer, size_t& received) {
    // The header must arrive whole in one read, while the payload may come in parts, such as 600
    // and then 400 bytes of 1000. The caller's buffer must have room for the announced length, as
    // no size is passed. A stop during the payload still returns kOk, with received below
    // header.length.
    received = 0;
    auto transport = Transport();
    uint8_t raw[kTlvHeaderSize];
    const int got = transport ? transport->Recv(reinterpret_cast<char*>(raw), 4, false) : -1;
    if (got != int(kTlvHeaderSize)) {
        if (got > 0)
            LOG_ERROR("Run3: Read error ({}, {})", got, errno);
        else
            LOG_ERROR("Run2: Read error ({}, {})", got, errno);
        return kRecvFailed;
    }
    header = DecodeTlvHeader(raw);
    while (received < header.length && !isInterruptionRequested()) {
        const int n = transport->Recv(reinterpret_cast<char*>(buffer + received),
                                      int(header.length - received), false);
        if (n <= 0) {
            LOG_ERROR("Run2: Read error ({}, {})", received, errno);
            return kRecvFailed;
        }
        received += size_t(n);
    }
    return kOk;
}

// Returns false only when the record assembler finds the stream out of step. Other frame types and
// unreadable ping answers are skipped.
bool RemoteUSBSession::HandleTLVData(const TlvHeader& header, const uint8_t* payload,
                                     size_t length) {
    if (header.type == kTlvCommandReply) {
        uint32_t tick = 0;
        if (ReadPingAnswer(payload, length, &tick))
            OnPingAnswer(tick);
        return true;
    }
    if (header.type != kTlvJson)
        return true;
    const auto status = assembler_.Feed(payload, length);
    if (status == RecordAssembler::Status::kProtocolError) {
        LOG_ERROR("[{}({})] RemoteOP protocol error: {}", computerName_, computerUuid_,
                  assembler_.Error());
        return false;
    }
    if (status == RecordAssembler::Status::kComplete) {
        auto record = assembler_.Take();
        // This is the length of the frame that completed the record: one spread over frames of
        // 1000 and 200 bytes reports 200.
        const uint32_t frameLength = uint32_t(length);
        if (listener_ && record)
            listener_->OnRemoteOPDataReceive(record.get(), &frameLength);
    }
    return true;
}

void RemoteUSBSession::ReceiveLoop() {
    std::vector<uint8_t> buffer(kMaxFramePayload + 1);
    // Starts empty, so half a record from an earlier connection cannot be joined to the new
    // stream.
    assembler_ = RecordAssembler();
    while (!isInterruptionRequested()) {
        TlvHeader header;
        size_t received = 0;
        const int rc = RecvTLVData(header, buffer.data(), received);
        if (rc == kRecvFailed) {
            LOG_ERROR("RecvTLVData error ({})", rc);
            EndConnection();
            return;
        }
        if (isInterruptionRequested())
            return;
        if (!HandleTLVData(header, buffer.data(), received)) {
            EndConnection();
            return;
        }
    }
}

void RemoteUSBSession::EndConnection() {
    // Not a stop: the stream is gone or out of step. Nothing more can be
    // sent on it, so it is closed and the cycle lets a new start reconnect.
    if (isInterruptionRequested())
        return;
    // The failure first, then "not ready": see run().
    receiveFailed_ = true;
    ready_ = false;
    // The transport is stopped but stays in place until the next Connect() replaces it. This runs
    // on the receive thread, so joining is left to run().
    std::lock_guard<std::mutex> lock(connectionMutex_);
    if (transport_)
        transport_->Stop();
}
