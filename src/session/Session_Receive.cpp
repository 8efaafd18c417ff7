// What the agent sends after authentication: the dispatcher of received
// frames, the JSON answers, the data-record queue and its consumer, the
// media intake threads and the media player they feed.
#include <QJsonDocument>
#include <QJsonObject>
#include <cstring>

#include "cloud/KibanaConnect.h"
#include "cloud/KibanaSession.h"
#include "cloud/KibanaSessionHeartbeat.h"
#include "cloud/RestLogMask.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/SecretMask.h"
#include "media/MediaPlayer.h"
#include "media/VideoRecords.h"
#include "session/Benchmark.h"
#include "p2p/ConnectionMgr.h"
#include "session/Session.h"
#include "transport/RelayClient.h"
#include "transport/RelayInfo.h"

using namespace sessionwire;
using sessionpkg::MediaPacketCutter;

namespace {

// The session's MediaPlayer behind the intake's sink.
class MediaPlayerSink : public ISessionMediaSink {
public:
    explicit MediaPlayerSink(std::shared_ptr<MediaPlayer> player) : player_(std::move(player)) {}
    void PushVideo(uint32_t streamId, uint32_t timestamp, uint32_t extra,
                   std::vector<uint8_t>&& payload, const framestages::Marks& stages) override {
        // The player supplies the buffer. When it has none free, the packet is discarded here and
        // the caller isn't told, so ConsumeVideoLoop still acknowledges it.
        auto buffer = player_->GetAvailableEncodedVideoDataBuffer();
        if (!buffer)
            return;
        buffer->streamId = static_cast<int32_t>(streamId);
        buffer->timestamp = timestamp;
        buffer->extraWord = static_cast<int32_t>(extra);
        // The length has to be taken before the payload is moved into the buffer below, because a
        // moved-from vector no longer reports the size.
        buffer->length = static_cast<int32_t>(payload.size());
        buffer->stages = stages;
        buffer->data = std::move(payload);
        player_->PushEncodedVideoData(buffer);
    }
    void PushAudio(uint32_t timestamp, std::vector<uint8_t>&& payload) override {
        auto buffer = player_->GetAvailableEncodedAudioDataBuffer();
        if (!buffer)
            return;
        buffer->timestamp = timestamp;
        buffer->length = static_cast<int32_t>(payload.size());
        buffer->data = std::move(payload);
        player_->PushEncodedAudioData(buffer);
    }
    // HandleAudioRecord acts on the result: false makes it offer the same format again with the
    // next audio record.
    bool InitAudioPlayer(const AudioFormat& format) override {
        return player_->InitAudioPlayer(format);
    }
    void DropHeldVideo(uint32_t streamId) override {
        player_->DropQueuedVideo(static_cast<int32_t>(streamId));
    }

private:
    std::shared_ptr<MediaPlayer> player_;
};

// Each byte is widened before its shift. A plain uint8_t would promote to int, and a first byte of
// 0x80 or more shifted by 24 would not fit. The bytes 00 00 BB 80 give 48000.
uint32_t BigEndian32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The object with every "relay_key_qxc" in it masked, at any depth.
QJsonObject MaskRelayKeys(QJsonObject obj) {
    // The object is taken by value, so masking changes this copy and the caller's object keeps the
    // real key. Nested objects are copied, masked by recursion and written back through the
    // iterator.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() == QLatin1String("relay_key_qxc") && it.value().isString())
            it.value() = QString::fromStdString(MaskSecret(it.value().toString().toStdString()));
        else if (it.value().isObject())
            it.value() = MaskRelayKeys(it.value().toObject());
    }
    return obj;
}

// The text as it may be logged: the relay key masked.
std::string MaskedRelayText(const QJsonObject& obj) {
    return QJsonDocument(MaskRelayKeys(obj)).toJson(QJsonDocument::Compact).toStdString();
}

// A relay text that is not what it should be, as it may be logged: the
// secret members masked as far as they can be found, cut, control bytes
// escaped.
std::string RelayTextForLog(const std::string& text) { return PeerLogText(text); }

}  // namespace

// The atomic load gives the caller its own reference. A sink that InitMediaPlayer replaces in the
// meantime therefore stays alive until the intake thread using it lets go.
std::shared_ptr<ISessionMediaSink> Session::CurrentMediaSink() {
    return std::atomic_load(&mediaSink);
}

// ---- Dispatch ----

void Session::DispatchRecvTLV(uint32_t header, const uint8_t* payload, uint32_t length,
                              bool fromRelay) {
    // The time is noted before the type is looked at, so a record of an unknown type counts as a
    // sign of life too. Relay records don't count.
    if (!fromRelay)
        lastRecordTime.store(NowMs());
    switch (HeaderType(header)) {
    case kTlvVideo: QueueVideoBytes(payload, length); break;
    case kTlvAudio: HandleAudioRecord(payload, length); break;
    case kTlvCommandReply: {
        CommandMsg msg;
        if (!DecodeCommand(payload, length, msg)) {
            // Completing it from older bytes would invent a command.
            LOG_LIMITED_ERROR("[{}({})] command record of {} bytes dropped", computerName, deviceId,
                      length);
            return;
        }
        if (msg.type >= 102)
            return;
        switch (msg.type) {
        // Ping replies differ by channel. On the direct one param1 goes into the reports as it is
        // and the keep-alive state is renewed. On the relay param1 is subtracted from the clock,
        // so it has to be a send time in the same milliseconds.
        case 1:
            if (!fromRelay) {
                kibanaSession->SetValue(3, msg.param1);
                kibanaSession->SetValue(5, 0);
                kibanaHeartbeat->SetValue(2, msg.param1);
                kibanaHeartbeat->SetValue(4, 0);
                keepAliveLostShown.store(false);
                lastKeepAliveTime.store(NowMs());
                OnPingReply(msg);
            } else {
                // Both sides are the low 32 bits of a millisecond clock, and unsigned subtraction
                // stays right across the wrap: 5000 - 4970 gives 30, and 10 - 4294967290 gives 16.
                const uint32_t latency = static_cast<uint32_t>(NowMs()) - msg.param1;
                relayPingTotal.fetch_add(latency);
                relayPingCount.fetch_add(1);
                const uint32_t min = relayPingMin.load();
                // Zero stands for no sample yet, so the first latency is taken whatever it is.
                // Latencies of 40, 25 and 30 leave the minimum at 40, 25 and 25.
                if (min == 0 || latency < min)
                    relayPingMin.store(latency);
            }
            break;
        case 4: HandleCursorBlendMsg(&msg); break;
        case 6: HandleClientInfoQuery(&msg); break;
        case 7: HandleDisconnectRequest(&msg); break;
        case 17: HandleStreamerReqMsg(&msg); break;
        case 18: HandleSendSessionLog(&msg); break;
        case 25: HandleClientUACStatus(&msg); break;
        case 28: HandleDeviceRedirectionStatus(&msg); break;
        case 31: HandlePasteAsKeystrokeMsg(&msg); break;
        case 33: HandleFileTransferControlMsg(&msg); break;
        case 34: HandleClipboardSyncControlMsg(&msg); break;
        case 35: HandleClipboardSyncStatusMsg(&msg); break;
        case 99: HandleFileStatusMsg(&msg); break;
        case 101: HandleFileCancelMsg(&msg); break;
        default: break;
        }
        break;
    }
    case kTlvDataPacket: QueueDataRecord(payload, length); break;
    case kTlvJson: {
        std::string text;
        std::string why;
        // Each receive thread has its own reassembler: a text announced on
        // one channel is never completed from the other.
        switch (jsonReassembler[fromRelay ? 1 : 0].Feed(payload, length, text, why)) {
        case sessionpkg::JsonReassembler::Outcome::kText:
            ParseRelayInfo(reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint32_t>(text.size()));
            break;
        case sessionpkg::JsonReassembler::Outcome::kDropped:
            LOG_LIMITED_ERROR("[{}({})] JSON record dropped: {}", computerName, deviceId, why);
            break;
        case sessionpkg::JsonReassembler::Outcome::kNeedMore: break;
        }
        break;
    }
    default: break;
    }
}

// Takes one complete JSON text, as put together by the reassembler, and runs on the receive thread
// that delivered it. Null data becomes an empty text, which fails to parse and ends at the first
// check. Of well-formed requests, just "newSession" goes further.
void Session::ParseRelayInfo(const uint8_t* data, uint32_t length) {
    const std::string text(reinterpret_cast<const char*>(data), data ? length : 0);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    if (error.error != QJsonParseError::NoError) {
        LOG_LIMITED_ERROR("Failed to parse {}", RelayTextForLog(text));
        return;
    }
    if (!doc.isObject()) {
        LOG_LIMITED_ERROR("JSON text is not an object: {}", RelayTextForLog(text));
        return;
    }
    const QJsonValue request = doc.object().value("request");
    // A missing member reads as an undefined value, which is not a string, so it ends here
    // together with a null, a number or an empty string.
    if (!request.isString() || request.toString().isEmpty()) {
        LOG_LIMITED_ERROR("get null request");
        return;
    }
    if (request.toString() != QLatin1String("newSession")) {
        LOG_DEBUG("[{}({})] Ignore FTC command:[{}]", computerName, deviceId, RelayTextForLog(text));
        return;
    }
    // RelayInfo is built from the bytes of the text as received, not from the parsed document, and
    // before the mutex is taken so that the copying is done outside it.
    auto info = std::make_shared<RelayInfo>(std::vector<uint8_t>(text.begin(), text.end()));
    const QJsonValue kindValue = doc.object().value("type");
    // A "type" that is missing or not a string becomes an empty kind, and the routing below has to
    // cope with that.
    const std::string kind = kindValue.isString() ? kindValue.toString().toStdString() : "";
    {
        std::lock_guard<std::mutex> lock(relayInfoMutex);
        LOG_DEBUG("[{}({})] server response relay info:[{}]", computerName, deviceId,
                  MaskedRelayText(doc.object()));
        // RouteNewSessionAnswerLocked expects relayInfoMutex to be held. Ownership of the answer
        // passes to it, so info must not be used after this call.
        RouteNewSessionAnswerLocked(std::move(info), kind);
    }
    // Notified after the mutex is released, so a woken waiter does not run straight into a lock
    // still held here.
    relayInfoChanged.notify_all();
}

// ---- Data records ----

bool Session::QueueDataRecord(const uint8_t* payload, uint32_t length) {
    // Longer records are refused rather than cut, since the block has a fixed size and a shortened
    // record would reach its handler looking complete. False tells the caller that the record was
    // not queued.
    if (length > kDataRecordSize) {
        LOG_LIMITED_ERROR("[{}({})] data record of {} bytes is longer than {}; dropped", computerName,
                  deviceId, length, kDataRecordSize);
        return false;
    }
    // Zero-filled: the handlers read fixed offsets of the whole block.
    std::unique_ptr<uint8_t[]> block(new uint8_t[kDataRecordSize]);
    // The array comes from new without initial values, so this call has to write the whole block,
    // not just the first length bytes.
    sessionpkg::FillDataRecordBlock(payload, length, block.get());
    {
        std::unique_lock<std::mutex> lock(recordMutex);
        // A full queue holds this receive loop until the consumer catches up.
        recordSpace.wait(lock, [this] {
            // Either flag ends the wait, so the receive thread is not held by a queue whose
            // consumer has left its loop. The wait has no timeout: code that sets a flag must also
            // notify recordSpace, or a thread already waiting would not see it.
            return records.size() < kMaxQueuedRecords || closingFlag.load() || stopFlag.load();
        });
        if (stopFlag.load())
            return false;  // nobody will consume it
        records.push_back(std::move(block));
    }
    recordData.notify_all();
    return true;
}

// Runs on its own thread and holds recordMutex except while a record is handled. Both flags are
// checked again after the wait, so records still queued when the session closes are left
// unhandled.
void Session::ConsumeDataPacketLoop() {
    std::unique_lock<std::mutex> lock(recordMutex);
    while (!stopFlag.load() && !closingFlag.load()) {
        recordData.wait(lock, [this] {
            return stopFlag.load() || closingFlag.load() || !records.empty();
        });
        if (stopFlag.load() || closingFlag.load())
            break;
        std::unique_ptr<uint8_t[]> block = std::move(records.front());
        records.pop_front();
        // The place is free as soon as the record is taken, not when it has been handled, so
        // besides a full queue one more block can be with the handler.
        recordSpace.notify_all();
        // The handler runs without the queue mutex: some handlers write to
        // the transport (acknowledgements, mode checks), and a write that
        // blocks must hold up neither Stop nor the receive loop, which only
        // queues records (up to the cap) while this one is handled. Records
        // are still handled one at a time, in order, by this thread alone.
        lock.unlock();
        DataPacketHandler(block.get());
        block.reset();
        lock.lock();
    }
}

// ---- Audio records ----

void Session::HandleAudioRecord(const uint8_t* payload, uint32_t length) {
    if (awaitingAudioFormat.load()) {
        // The agent sends its format once, in the first audio record; the
        // records after it are sound. While the player refuses the format
        // (no sound server yet), each record offers that same format again
        // and is itself dropped: read as a format, it would be noise.
        static_assert(sizeof(AudioFormat) == std::tuple_size<decltype(keptAudioFormat)>::value,
                      "the kept record holds one AudioFormat");
        // The conversion happens once because it swaps the kept bytes in place: on a little-endian
        // machine a second pass would swap them back and turn a good rate into nonsense. Later
        // attempts reuse the converted copy.
        if (!audioFormatKept) {
            sessionpkg::FillAudioFormat(payload, length, keptAudioFormat.data());
            RecvAudioSampleFormat(keptAudioFormat.data() + 4);
            audioFormatKept = true;
        }
        AudioFormat format;
        std::memcpy(&format, keptAudioFormat.data(), sizeof format);
        auto sink = CurrentMediaSink();
        // With no sink there is nothing to set up, so the wait for a format ends as well and the
        // next records are treated as sound.
        if (!sink || sink->InitAudioPlayer(format))
            awaitingAudioFormat.store(false);
        return;
    }
    if (benchmark)
        benchmark->AddAudioBytes(static_cast<int>(length));
    QueueAudioBytes(payload, length);
}

// Converts the rate (4 bytes), bits (2) and frame (2) from network order to host order in place;
// at4 points 4 bytes into the kept AudioFormat. The bytes 00 00 BB 80 00 10 00 04 become 48000, 16
// and 4. A zero rate is logged but still returns true, leaving the decision to InitAudioPlayer.
bool Session::RecvAudioSampleFormat(uint8_t* at4) {
    LOG_INFO("RecvAudioSampleFormat");
    const uint32_t rate = BigEndian32(at4);
    const uint16_t bits = BigEndian16(at4 + 4);
    const uint16_t frame = BigEndian16(at4 + 6);
    // Copied with memcpy because at4 is a plain byte pointer with no promise of alignment for a
    // 32-bit write.
    std::memcpy(at4, &rate, 4);
    std::memcpy(at4 + 4, &bits, 2);
    std::memcpy(at4 + 6, &frame, 2);
    if (rate == 0)
        LOG_INFO("[{}({})] sample rate is zero.", computerName, deviceId);
    return true;
}

// ---- Media intake ----

void Session::OnVideoFrame(const uint32_t& timestamp) {
    // The lowest bit of the timestamp marks the answer to a latency probe: 1001 is one, 1000 is an
    // ordinary frame. QueueMediaBytes calls this with mediaMutex held, so nothing here may take
    // that mutex again.
    if ((timestamp & 1u) == 0)
        return;
    SetFeature(12, true);
    if (benchmark)
        benchmark->OnProbeReply();
}

// Called from the consumer threads once they have released mediaMutex. It tells the host first,
// then stops the connection manager if there is one, then closes the relay client. The caller
// leaves its loop afterwards.
void Session::EndStreamingOnOversize(const char* what, uint32_t length) {
    LOG_ERROR("[{}({})] {} packet of {} bytes is above the limit; streaming ends", computerName,
              deviceId, what, length);
    const std::weak_ptr<Session> self = weak_from_this();
    const std::string text = "Disconnect";
    // The lambda refers to self and text by reference, so it relies on CallHost having run it
    // before this function returns.
    CallHost([&](ISessionHost& host) { host.ErrorRenderWindow_slot(self, text); });
    if (auto mgr = std::atomic_load(&connectionMgr))
        mgr->Stop();
    CloseRelayClient();
}

// ---- Media intake queues ----

void Session::TrimIntakeLocked(IntakeQueue& queue, size_t maxPackets, size_t maxBytes,
                               bool video) {
    // The caller holds mediaMutex. Oldest packets go until both limits are met, but the newest one
    // stays even if it alone exceeds maxBytes. With limits of 3 packets and 100 bytes, sizes 60,
    // 50 and 30 total 140, so the 60 goes and 80 bytes remain.
    size_t dropped = 0;
    while (queue.packets.size() > 1 &&
           (queue.packets.size() > maxPackets || queue.bytes > maxBytes)) {
        const auto& oldest = queue.packets.front();
        // The subtraction is capped at the current count, since an unsigned value going below zero
        // would wrap to a huge one and make the queue look over its limit.
        queue.bytes -= std::min(queue.bytes, oldest.payload.size());
        if (video) {
            // A dropped video packet still has to be acknowledged, so it is counted per stream and
            // ConsumeVideoLoop sends the acknowledgements. The map is bounded: known streams go on
            // counting, but a new stream is not added once kMaxOwedAckStreams are listed.
            auto owed = videoAcksOwed.find(oldest.streamId);
            if (owed != videoAcksOwed.end())
                ++owed->second;
            else if (videoAcksOwed.size() < kMaxOwedAckStreams)
                videoAcksOwed.emplace(oldest.streamId, 1);
        }
        queue.packets.pop_front();
        ++dropped;
    }
    // Logged once per backlog, not per packet. The flag stays set until a call finds the queue
    // down to one packet, which keeps a queue hovering around its limit from filling the log.
    if (dropped > 0 && !queue.dropping) {
        queue.dropping = true;
        LOG_LIMITED_INFO("[{}({})] {} intake is behind: oldest packets dropped", computerName, deviceId,
                 video ? "video" : "audio");
    } else if (queue.packets.size() <= 1) {
        queue.dropping = false;
    }
}

void Session::QueueVideoBytes(const uint8_t* data, uint32_t length) {
    QueueMediaBytes(true, data, length);
}

void Session::QueueAudioBytes(const uint8_t* data, uint32_t length) {
    QueueMediaBytes(false, data, length);
}

// Turns a piece of the byte stream into packets. Pieces need not match packet borders: the cutter
// keeps its state between calls, so a packet can span several records and one record can hold
// several packets. Everything up to the wake-up runs under mediaMutex.
void Session::QueueMediaBytes(bool video, const uint8_t* data, uint32_t length) {
    MediaPacketCutter& cutter = video ? videoCutter : audioCutter;
    IntakeQueue& queue = video ? videoIntake : audioIntake;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mediaMutex);
        while (length > 0) {
            // Asked again on every pass, because the amount depends on how far the cutter has got
            // and, for video, on features 25 and 44, which may change the layout expected next.
            const size_t want = video
                                    ? cutter.Wanted(IsFeatureSupported(25), IsFeatureSupported(44))
                                    : cutter.Wanted(false, false);
            if (want == 0)
                break;  // the stream ended on an oversize packet
            MediaPacketCutter::Event event;
            const size_t used = cutter.Feed(data, std::min<size_t>(want, length), event);
            data += used;
            length -= static_cast<uint32_t>(used);
            if (event == MediaPacketCutter::Event::kOversize) {
                // The oversize mark is kept beside the queue rather than acted on here, so this
                // receive thread does not tear down the connection itself. The consumer acts on it
                // after the packets queued earlier.
                queue.oversize = true;
                queue.oversizeLength = cutter.Current().length;
                wake = true;
                break;
            }
            if (video && event == MediaPacketCutter::Event::kHeader)
                framestages::Mark(cutter.CurrentStages(), framestages::kFirstBytes);
            // A latency probe's answer is seen as soon as its header is.
            if (video && (event == MediaPacketCutter::Event::kHeader ||
                          (event == MediaPacketCutter::Event::kPacket &&
                           cutter.Current().length == 0)))
                OnVideoFrame(cutter.Current().timestamp);
            if (event == MediaPacketCutter::Event::kPacket) {
                MediaPacketCutter::Packet packet = cutter.TakePacket();
                if (video && framestages::Measuring()) {
                    framestages::Mark(packet.stages, framestages::kWhole);
                    // If no first-bytes time was marked, the time of the whole packet stands in,
                    // so the span between the two comes out as 0 instead of being counted from
                    // zero.
                    if (packet.stages.ns[framestages::kFirstBytes] == 0)
                        packet.stages.ns[framestages::kFirstBytes] = packet.stages.ns[framestages::kWhole];
                }
                queue.bytes += packet.payload.size();
                queue.packets.push_back(std::move(packet));
                if (video)
                    TrimIntakeLocked(queue, kMaxIntakeVideoPackets, kMaxIntakeVideoBytes, true);
                else
                    TrimIntakeLocked(queue, kMaxIntakeAudioPackets, kMaxIntakeAudioBytes, false);
                wake = true;
            }
            // A pass that consumed nothing would repeat with the same input, so leaving here
            // prevents an endless loop under the mutex.
            if (used == 0)
                break;
        }
    }
    if (wake)
        (video ? videoData : audioData).notify_one();
}

// Each round takes the owed acknowledgements and at most one packet under mediaMutex, then does
// the slow work without it, so the receive threads can go on queuing. The loop ends on closingFlag
// or after an oversize packet.
void Session::ConsumeVideoLoop() {
    LOG_DEBUG("Consume video data thread start");
    for (;;) {
        MediaPacketCutter::Packet packet;
        bool havePacket = false;
        bool oversize = false;
        uint32_t oversizeLength = 0;
        std::map<uint32_t, uint32_t> owed;
        {
            std::unique_lock<std::mutex> lock(mediaMutex);
            videoData.wait(lock, [this] {
                return closingFlag.load() || !videoIntake.packets.empty() ||
                       !videoAcksOwed.empty() || videoIntake.oversize;
            });
            if (closingFlag.load())
                return;
            // The swap empties the shared map in one step, so drops that happen during this round
            // are counted afresh for the next one.
            owed.swap(videoAcksOwed);
            if (!videoIntake.packets.empty()) {
                packet = std::move(videoIntake.packets.front());
                videoIntake.packets.pop_front();
                videoIntake.bytes -= std::min(videoIntake.bytes, packet.payload.size());
                havePacket = true;
            } else if (videoIntake.oversize) {
                // Reached with an empty queue, so the packets that arrived whole before the
                // oversize one are played first.
                oversize = true;
                oversizeLength = videoIntake.oversizeLength;
            }
        }
        // Packets of these streams were dropped after everything the sink
        // holds of them and before the packet taken now: the held ones end
        // at a hole and go too.
        if (!owed.empty())
            if (auto sink = CurrentMediaSink())
                for (const auto& dropped : owed)
                    sink->DropHeldVideo(dropped.first);
        // One acknowledgement goes out per dropped packet: an entry of 3 for stream 5 sends three
        // for that stream. The closing check keeps a long debt from delaying the end of the
        // session.
        for (const auto& [streamId, count] : owed)
            for (uint32_t i = 0; i < count && !closingFlag.load(); ++i)
                SendVideoAck(static_cast<int>(streamId));
        if (closingFlag.load())
            return;
        if (oversize) {
            EndStreamingOnOversize("video", oversizeLength);
            return;
        }
        if (!havePacket)
            continue;

        const int count = videoPacketCount.fetch_add(1) + 1;
        const uint64_t probe = probeSentTime.load();
        // Probe time and odd timestamp must both be present. Clearing the time afterwards makes
        // one probe count once, even if more odd timestamps follow.
        if (probe != 0 && (packet.timestamp & 1u)) {
            kibanaSession->SetValue(2, static_cast<int64_t>(probe));
            probeSentTime.store(0);
        }
        if (count == 1) {
            // The first picture ends the connect phase.
            kibanaConnect->SetValue(3, 0);
            if (connParam.enableQuic) {
                // These are the codes ConnectionTypeCode returns, so the two places must agree.
                // They are set before the send below because a kind 0 record goes out once; a
                // later change would not be reported.
                auto mgr = std::atomic_load(&connectionMgr);
                const int32_t state = mgr ? mgr->quicState.load() : 0;
                if (state == kQuicStateTurn)
                    kibanaConnect->SetValue(6, 304);
                else if (state == kQuicStateStun)
                    kibanaConnect->SetValue(6, 303);
                else if (state == kQuicStateDirect)
                    kibanaConnect->SetValue(6, 301);
            }
            // The connect record leaves now, not only with the final report,
            // so a session that dies later still reports how it connected;
            // the final report's send of it is then skipped.
            SendKibana(*kibanaConnect, 0);
        }
        kibanaSession->SetValue(1, count);
        kibanaHeartbeat->SetValue(1, count);
        if (benchmark) {
            benchmark->AddFrame(static_cast<int>(packet.streamId));
            benchmark->AddBytes(static_cast<int>(packet.length), static_cast<int>(packet.streamId));
        }
        const uint32_t streamId = packet.streamId;
        if (auto sink = CurrentMediaSink())
            sink->PushVideo(packet.streamId, packet.timestamp, packet.extra,
                            std::move(packet.payload), packet.stages);
        // Sent whether or not a sink took the packet, so the agent gets its acknowledgement even
        // in a session that shows nothing.
        SendVideoAck(static_cast<int>(streamId));
    }
}

// Works like the video loop, but audio packets are not acknowledged, so dropped ones leave nothing
// to settle.
void Session::ConsumeAudioLoop() {
    LOG_DEBUG("Consume audio data thread start");
    for (;;) {
        MediaPacketCutter::Packet packet;
        bool havePacket = false;
        bool oversize = false;
        uint32_t oversizeLength = 0;
        {
            std::unique_lock<std::mutex> lock(mediaMutex);
            audioData.wait(lock, [this] {
                return closingFlag.load() || !audioIntake.packets.empty() || audioIntake.oversize;
            });
            if (closingFlag.load())
                return;
            if (!audioIntake.packets.empty()) {
                packet = std::move(audioIntake.packets.front());
                audioIntake.packets.pop_front();
                audioIntake.bytes -= std::min(audioIntake.bytes, packet.payload.size());
                havePacket = true;
            } else {
                // With the queue empty and the session not closing, the oversize mark is the one
                // condition left that can have ended the wait.
                oversize = true;
                oversizeLength = audioIntake.oversizeLength;
            }
        }
        if (oversize) {
            EndStreamingOnOversize("audio", oversizeLength);
            return;
        }
        if (havePacket)
            if (auto sink = CurrentMediaSink())
                sink->PushAudio(packet.timestamp, std::move(packet.payload));
    }
}

// ---- The media player ----

int Session::InitMediaPlayer() {
    auto param = std::make_shared<ST_VIDEO_PARAM>();
    param->width = requestedWidth;
    param->height = requestedHeight;
    param->field3 = 0;
    param->field4 = 1;
    param->field5 = 24;
    param->field6 = 1;
    param->field7 = 0;
    initialVideoParam = param;

    // The player gets a weak reference because the session owns the player; a strong one would
    // form a cycle that keeps both alive.
    const std::weak_ptr<Session> self = weak_from_this();
    auto player = std::make_shared<MediaPlayer>(self, IsFeatureSupported(44));
    mediaPlayer = player;
    // A sink the session was made with stays; otherwise the intake feeds
    // this player.
    auto current = CurrentMediaSink();
    // The cast tells a sink given from outside, which is kept, from one made by an earlier call,
    // which is replaced because it still feeds the previous player.
    if (!current || dynamic_cast<MediaPlayerSink*>(current.get()))
        std::atomic_store(&mediaSink,
                          std::shared_ptr<ISessionMediaSink>(std::make_shared<MediaPlayerSink>(player)));
    PostToHost([self](ISessionHost& host) { host.RenderWindow_StartFetchVideo(self); });
    return 0;
}

void Session::ReleaseAudioPlayer() {
    if (mediaPlayer)
        mediaPlayer->ReleaseAudioPlayer();
}
