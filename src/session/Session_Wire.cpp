// The session's framing on its byte stream: frame writer and reader, the
// senders built on them, and the dispatcher of received frames.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "cloud/KibanaSession.h"
#include "cloud/KibanaSessionHeartbeat.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "session/Benchmark.h"
#include "p2p/ConnectionMgr.h"
#include "session/Session.h"
#include "transport/RelayClient.h"
#include "transport/SslClient.h"
#include "common/ThreadCheck.h"

using namespace sessionwire;

namespace {

// Header and payload of one frame, in a buffer of the calling thread that
// grows to the largest frame the thread has sent (at most 64 KiB). Null for
// a payload the header cannot describe. Senders build their frame here
// before they take sendMutex: copying a 64 KiB payload under the lock held
// back every other thread's small frames (input, pings, acknowledgements).
const uint8_t* EncodeFrame(const void* data, uint32_t len, uint8_t type) {
    if (len > kMaxPayload || (len > 0 && data == nullptr))
        return nullptr;
    thread_local std::vector<uint8_t> frame;
    const size_t frameLen = len + kHeaderSize;
    if (frame.size() < frameLen)
        frame.resize(frameLen);
    PutU32(frame.data(), MakeHeader(type, len));
    if (len > 0)
        std::memcpy(frame.data() + kHeaderSize, data, len);
    return frame.data();
}

}  // namespace

int Session::WriteFrame(const uint8_t* frame, uint32_t len, bool alsoRelay) {
    threadcheck::AssertNotGuiThread("session send");
    // Both pointers are only ever replaced under sendMutex, which the caller
    // holds, so they are read directly: an atomic_load per frame costs a
    // lock from the library's shared pool and two reference count changes,
    // as much as the rest of a small frame's path.
    RelayClient* client = m_client.get();
    if (!client)
        return -1;
    ConnectionMgr* mgr = connectionMgr.get();
    const int frameLen = static_cast<int>(len + kHeaderSize);
    int r;
    // Header and payload leave in one transport write.
    if (mgr)
        r = mgr->Send(frame, frameLen, alsoRelay);
    else
        r = client->Send(frame, frameLen);
    if (r > 0)
        return r - static_cast<int>(kHeaderSize);
    LOG_LIMITED_INFO("SingleStream::Write:Error={} in sending!!!!!", r);
    return r;
}

int Session::WriteTLVData(const void* data, uint32_t len, uint8_t type, bool alsoRelay) {
    const uint8_t* frame = EncodeFrame(data, len, type);
    return frame ? WriteFrame(frame, len, alsoRelay) : -1;
}

int Session::SendData(int channelIndex, const void* data, int len) {
    return SendOrQueue(channelIndex, data, len, false);
}

int Session::SendOrQueue(int channelIndex, const void* data, int len, bool mouseMove) {
    // The GUI thread never writes to the socket: a stalled link would freeze
    // every window for up to the write time-out. Its frames go to the send
    // queue, which the sender thread writes in order.
    if (threadcheck::OnGuiThread())
        return QueueFrame(channelIndex, data, len, mouseMove);
    const uint8_t* frame =
        len < 0 ? nullptr
                : EncodeFrame(data, static_cast<uint32_t>(len), ChannelType(channelIndex));
    std::lock_guard<IoMutex> lock(sendMutex);
    if (closingFlag.load())
        return kSessionClosing;
    // Frames the GUI thread queued before this one leave first, so a
    // command a window sent and the work it started stay in their order.
    WriteQueuedFramesLocked();
    const int r = frame ? WriteFrame(frame, static_cast<uint32_t>(len), false) : -1;
    if (r < 0 || (r == 0 && len > 0)) {
        LOG_LIMITED_ERROR("[{}({})]Send data failed B ({}) err: ", computerName, deviceId, channelIndex);
        return kSessionSendFailed;
    }
    return 0;
}

int Session::QueueFrame(int channelIndex, const void* data, int len, bool mouseMove) {
    if (len < 0 || static_cast<uint32_t>(len) > kMaxPayload || (len > 0 && data == nullptr)) {
        LOG_LIMITED_ERROR("[{}({})]Send data failed B ({}) err: ", computerName, deviceId, channelIndex);
        return kSessionSendFailed;
    }
    if (closingFlag.load())
        return kSessionClosing;
    QueuedFrame entry;
    entry.channelIndex = channelIndex;
    entry.mouseMove = mouseMove;
    entry.bytes.resize(static_cast<size_t>(len) + kHeaderSize);
    PutU32(entry.bytes.data(), MakeHeader(ChannelType(channelIndex), static_cast<uint32_t>(len)));
    if (len > 0)
        std::memcpy(entry.bytes.data() + kHeaderSize, data, static_cast<size_t>(len));
    bool logDrop = false;
    {
        std::lock_guard<std::mutex> lock(sendQueueMutex);
        if (senderStopped)
            return kSessionClosing;
        if (mouseMove && sendQueue.size() >= kSendQueueMoveLimit) {
            // A stalled link: the pointer's newest place replaces a move
            // still waiting at the end; behind a key or a command it is
            // queued and the oldest waiting move goes instead. Moves stay in
            // order and the last place always arrives; keys, buttons and
            // commands are always kept, so nothing is left held down on the
            // remote computer.
            if (sendQueue.back().mouseMove) {
                sendQueue.back() = std::move(entry);
            } else {
                auto oldest = std::find_if(sendQueue.begin(), sendQueue.end(),
                                           [](const QueuedFrame& f) { return f.mouseMove; });
                if (oldest != sendQueue.end())
                    sendQueue.erase(oldest);
                sendQueue.push_back(std::move(entry));
            }
            logDrop = !movesDropped;
            movesDropped = true;
        } else {
            sendQueue.push_back(std::move(entry));
            if (sendQueue.size() == 1)
                movesDropped = false;
        }
        if (!senderThread.joinable())
            senderThread = std::thread([this] { SenderLoop(); });
    }
    if (logDrop)
        LOG_INFO("[{}({})] the link is not taking input: pointer moves are merged", computerName,
                 deviceId);
    sendQueueWake.notify_one();
    return 0;
}

void Session::WriteQueuedFramesLocked() {
    for (;;) {
        QueuedFrame entry;
        {
            std::lock_guard<std::mutex> lock(sendQueueMutex);
            if (sendQueue.empty())
                return;
            entry = std::move(sendQueue.front());
            sendQueue.pop_front();
            ++framesInFlight;
        }
        // A closing session refuses frames as SendData does.
        if (!closingFlag.load()) {
            const uint32_t len = static_cast<uint32_t>(entry.bytes.size() - kHeaderSize);
            const int r = WriteFrame(entry.bytes.data(), len, false);
            if (r < 0 || (r == 0 && len > 0))
                LOG_LIMITED_ERROR("[{}({})]Send data failed B ({}) err: ", computerName, deviceId,
                          entry.channelIndex);
        }
        {
            std::lock_guard<std::mutex> lock(sendQueueMutex);
            --framesInFlight;
        }
        sendQueueWake.notify_all();
    }
}

void Session::SenderLoop() {
    std::unique_lock<std::mutex> lock(sendQueueMutex);
    for (;;) {
        sendQueueWake.wait(lock, [this] { return senderStopped || !sendQueue.empty(); });
        if (senderStopped)
            return;
        lock.unlock();
        {
            std::lock_guard<IoMutex> write(sendMutex);
            WriteQueuedFramesLocked();
        }
        lock.lock();
    }
}

void Session::StopSenderThread() {
    {
        std::lock_guard<std::mutex> lock(sendQueueMutex);
        senderStopped = true;
        sendQueue.clear();
    }
    sendQueueWake.notify_all();
    if (senderThread.joinable() && senderThread.get_id() != std::this_thread::get_id())
        senderThread.join();
}

size_t Session::QueuedFrameCount() {
    std::lock_guard<std::mutex> lock(sendQueueMutex);
    return sendQueue.size() + framesInFlight;
}

int Session::SendDataChannelData(const void* data, int len) { return SendData(6, data, len); }

bool Session::SendInputEvent(const void* data, int len) {
    if (!std::atomic_load(&m_client))
        return false;
    // The agent takes input itself while this bit is set.
    if (IsFeatureSupported(38))
        return false;
    return SendData(0, data, len) == 0;
}

bool Session::SendVideoAck(int streamId) {
    uint8_t payload[8];
    const uint32_t len = BuildVideoAck(streamId, IsFeatureSupported(25), payload);
    return SendData(2, payload, static_cast<int>(len)) == 0;
}

int Session::SendJsonRequest(const std::string& text) {
    std::lock_guard<IoMutex> lock(jsonSendMutex);
    uint8_t header[8];
    BuildJsonLengthHeader(static_cast<uint32_t>(text.size()), header);
    int r = SendData(8, header, sizeof header);
    if (r != 0)
        return r;
    return SendData(8, text.data(), static_cast<int>(text.size()));
}

bool Session::SendCommandMsg(int type, uint32_t param1, uint32_t param2, const void* data,
                             uint32_t len, bool split) {
    const std::vector<CommandMsg> msgs = BuildCommandMessages(
        static_cast<uint16_t>(type), param1, param2, data, len, split);
    uint8_t wire[kCommandSize];
    for (const CommandMsg& msg : msgs) {
        EncodeCommand(msg, wire);
        if (SendData(4, wire, kCommandSize) != 0) {
            LOG_LIMITED_ERROR("[{}({})] send command msg failed type({})", computerName, deviceId, type);
            return false;
        }
    }
    return true;
}

bool Session::OnSendPing(const uint32_t& nowMs) {
    CommandMsg msg;
    msg.type = 1;
    msg.param1 = nowMs;
    uint8_t wire[kCommandSize];
    EncodeCommand(msg, wire);
    std::lock_guard<IoMutex> lock(sendMutex);
    WriteQueuedFramesLocked();
    // Written even while the session closes, until the ticker is stopped:
    // the agent keeps the session while pings come.
    const int r = WriteTLVData(wire, kCommandSize, kTlvCommand, true);
    if (r < 1)
        LOG_LIMITED_ERROR("[{}({})] send ping command failed. err({})", computerName, deviceId, r);
    return true;
}

bool Session::OnSendLatencyProbe(const uint32_t&) {
    probeSentTime.store(static_cast<uint64_t>(NowMs()));
    return SendCommandMsg(0, 0, 0);
}

void Session::SendSessionDisconnect() {
    LOG_INFO("SendSessionDisconnect");
    SendCommandMsg(7, 2, 0);
}

void Session::SendSessionDisconnectNotify() {
    LOG_INFO("SendSessionDisconnectNotify");
    SendCommandMsg(7, 5, 0);
}

int Session::RecvTLVData(uint32_t* header, uint8_t* buffer, uint32_t* length, bool fromRelay) {
    auto mgr = std::atomic_load(&connectionMgr);
    auto client = std::atomic_load(&m_client);
    *length = 0;
    auto read = [&](void* out, int n) -> int {
        if (mgr)
            return mgr->Recv(out, n, fromRelay);
        if (client)
            return client->Recv(out, n);
        return -1;
    };
    auto tlsDetails = [&](int r) {
        if (auto* ssl = dynamic_cast<SslClient*>(client.get()))
            ssl->DumpSSLError(r);
    };

    // The caller's buffer holds kMaxPayload bytes, the most a header can
    // announce.
    FrameReader reader(read, [this] { return closingFlag.load(); });
    FrameReader::Frame frame;
    switch (reader.Read(buffer, frame)) {
    case FrameReader::Result::kFrame:
        break;
    case FrameReader::Result::kHeaderFailed:
        LOG_ERROR("Run2: Read error ({}, {})", reader.LastRead(), errno);
        tlsDetails(reader.LastRead());
        kibanaSession->SetValue(6, 400);
        return kSessionRecvFailed;
    case FrameReader::Result::kHeaderShort:
        LOG_ERROR("Run3: Read error ({}, {})", reader.LastRead(), errno);
        kibanaSession->SetValue(6, 400);
        return kSessionRecvFailed;
    case FrameReader::Result::kPayloadFailed:
        LOG_ERROR("Run2: Read error ({}, {})", reader.LastRead(), errno);
        tlsDetails(reader.LastRead());
        return kSessionRecvFailed;
    case FrameReader::Result::kStopped:
        return kSessionClosing;  // a cut frame is never dispatched
    }
    *header = frame.header;
    *length = frame.length;
    return 0;
}

void Session::OnPingReply(const CommandMsg& msg) {
    if (benchmark)
        benchmark->OnPingReply(msg.param1);
}
