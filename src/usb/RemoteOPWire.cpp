/*
 * Turns RemoteOP messages into bytes and back, working only on buffers the caller passes in. Frame
 * headers, pings and record headers are little-endian, while the handshake's type and size fields
 * are big-endian, so the two sets of helpers must not be swapped. For sending, a record becomes an
 * 8-byte header followed by the pieces PlanRecord lists. For receiving, RecordAssembler holds the
 * one state that lasts between calls: it reads a header, fills the JSON part, then the data part,
 * and hands the result over through Take.
 */
#include "usb/RemoteOPWire.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstring>

namespace remoteop {

namespace {

uint16_t BigEndian16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}
void PutBigEndian16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
uint32_t LittleEndian32(const uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would not
    // fit after shifting by 24.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void PutLittleEndian32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

void EncodeTlvHeader(uint8_t type, uint16_t length, uint8_t out[kTlvHeaderSize]) {
    // Type 49 with length 1920 (0x0780) gives the bytes 31 00 80 07 in hex.
    PutLittleEndian32(out, (uint32_t(length) << 16) | type);
}

TlvHeader DecodeTlvHeader(const uint8_t in[kTlvHeaderSize]) {
    TlvHeader header;
    header.type = in[0];
    header.length = uint16_t(in[2] | (in[3] << 8));
    return header;
}

std::string HandshakeJson(const std::string& remoteSessionId, const std::string& sessionKey) {
    QJsonObject object;
    object.insert("remoteSessionID", QString::fromStdString(remoteSessionId));
    object.insert("sessionKey", QString::fromStdString(sessionKey));
    return QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString();
}

int BuildHandshake(const std::string& remoteSessionId, const std::string& sessionKey,
                   std::vector<uint8_t>& out) {
    const std::string json = HandshakeJson(remoteSessionId, sessionKey);
    // The indentation and line breaks of the JSON count towards this limit too.
    if (json.size() > kHandshakeJsonMax)
        return kInvalidArgument;
    // The zero fill also covers bytes 4 to 23 and the room after the JSON, whose length is not
    // sent separately.
    out.assign(kHandshakeSize, 0);
    PutBigEndian16(out.data(), kHandshakeType);
    // The size field leaves out the type and size fields themselves: 1560 - 4 = 1556, sent as 06
    // 14 in hex.
    PutBigEndian16(out.data() + 2, uint16_t(kHandshakeSize - 4));
    std::memcpy(out.data() + kHandshakeJsonOffset, json.data(), json.size());
    return kOk;
}

HandshakeAnswer ReadHandshakeAnswer(const uint8_t* payload, size_t length) {
    HandshakeAnswer answer;
    if (!payload || length < 4)
        return answer;
    answer.type = BigEndian16(payload);
    answer.size = BigEndian16(payload + 2);
    // Type and size are already filled in here, so a caller can report them even when the verdict
    // stays kMalformed.
    if (length < kHandshakeAnswerMin || answer.type != kHandshakeAnswerType)
        return answer;
    answer.result = payload[4];
    answer.verdict = answer.result == 0 ? HandshakeVerdict::kAccepted : HandshakeVerdict::kRefused;
    return answer;
}

std::vector<uint8_t> BuildPing(uint32_t tick, uint32_t roundTrip) {
    std::vector<uint8_t> ping(kPingSize, 0);
    ping[2] = uint8_t(kPingCommand);
    ping[3] = uint8_t(kPingCommand >> 8);
    // The tick sits at offset 4, the same place ReadPingAnswer takes the echoed one from.
    PutLittleEndian32(ping.data() + 4, tick);
    PutLittleEndian32(ping.data() + 12, roundTrip);
    return ping;
}

bool ReadPingAnswer(const uint8_t* payload, size_t length, uint32_t* tick) {
    if (!payload || length < kPingAnswerMin)
        return false;
    if (uint16_t(payload[2] | (payload[3] << 8)) != kPingCommand)
        return false;
    if (tick)
        *tick = LittleEndian32(payload + 4);
    return true;
}

std::vector<uint8_t> BuildRecordHeader(uint32_t jsonLength, uint32_t dataLength) {
    std::vector<uint8_t> header(kRecordHeaderSize);
    PutLittleEndian32(header.data(), jsonLength);
    PutLittleEndian32(header.data() + 4, dataLength);
    return header;
}

std::vector<RecordPiece> PlanRecord(const uint8_t* json, size_t jsonLength, const uint8_t* data,
                                    size_t dataLength) {
    // The pieces point into the caller's buffers, which must stay alive and unchanged until they
    // are sent. 4000 JSON bytes give pieces of 1920, 1920 and 160; an empty part gives none.
    std::vector<RecordPiece> pieces;
    for (size_t at = 0; at < jsonLength; at += kRecordPiece)
        pieces.push_back({json + at, std::min(kRecordPiece, jsonLength - at)});
    for (size_t at = 0; at < dataLength; at += kRecordPiece)
        pieces.push_back({data + at, std::min(kRecordPiece, dataLength - at)});
    return pieces;
}

RecordAssembler::Status RecordAssembler::Feed(const uint8_t* payload, size_t length) {
    // A finished record that was not taken before the next Feed is lost here.
    done_.reset();
    size_t used = 0;
    if (!record_) {
        if (length == 0)
            return Status::kIdle;
        // The header must arrive whole in one frame; it is not gathered across frames.
        if (length < kRecordHeaderSize) {
            error_ = "record header frame of " + std::to_string(length) + " bytes";
            return Status::kProtocolError;
        }
        const uint32_t jsonLength = LittleEndian32(payload);
        const uint32_t dataLength = LittleEndian32(payload + 4);
        if (jsonLength > kMaxJsonLength) {
            error_ = "jsonLength " + std::to_string(jsonLength) + " above " +
                     std::to_string(kMaxJsonLength);
            return Status::kProtocolError;
        }
        if (dataLength > kMaxDataLength) {
            error_ = "dataLength " + std::to_string(dataLength) + " above " +
                     std::to_string(kMaxDataLength);
            return Status::kProtocolError;
        }
        record_ = std::make_unique<RemoteOPRecord>();
        record_->jsonLength = jsonLength;
        record_->dataLength = dataLength;
        // Only the capped JSON part is reserved at once: the data part grows
        // as it arrives, so a header alone never costs its announced size.
        record_->json.reserve(size_t(jsonLength) + 1);
        used = kRecordHeaderSize;
    }
    auto take = [&](std::vector<uint8_t>& part, uint32_t want) {
        // Cannot wrap below zero: a part never grows past its announced length until the closing
        // zero is added, and then the record leaves record_.
        const size_t missing = want - part.size();
        const size_t n = std::min(missing, length - used);
        part.insert(part.end(), payload + used, payload + used + n);
        used += n;
    };
    take(record_->json, record_->jsonLength);
    // Data starts only once the JSON is full, possibly within the same frame. With lengths 10 and
    // 5, a 20-byte first frame gives 8 header, 10 JSON and 2 data bytes, and the next frame brings
    // the other 3.
    if (record_->json.size() == record_->jsonLength)
        take(record_->data, record_->dataLength);
    // Bytes past a complete record are dropped.
    if (record_->json.size() < record_->jsonLength || record_->data.size() < record_->dataLength)
        return Status::kPartial;
    record_->json.push_back(0);
    record_->data.push_back(0);
    // Moving empties record_, which makes the next frame be read as a new header.
    done_ = std::move(record_);
    return Status::kComplete;
}

std::unique_ptr<RemoteOPRecord> RecordAssembler::Take() {
    return std::move(done_);
}

}  // namespace remoteop
