/*
 * Turns values into the bytes of an FTC connection and back, and rebuilds replies from the frames
 * they arrive in. The little-endian helpers underlie frame headers, request headers and pings; the
 * handshake writes its two leading numbers high byte first instead. ReplyAssembler keeps the parse
 * state between frames: OnFrame moves from Idle through Json and Data back to Idle, or to Failed,
 * which lasts until Reset. Nothing here does I/O or takes a lock, so the caller supplies whole
 * frames in the order they were read.
 */
#include "ftc/FTCWire.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstring>

namespace ftcwire {

uint8_t ChannelToTlvType(int channel) {
    switch (channel) {
    case 0: return 33;
    case 2: return 34;
    case 4: return 37;
    case 6: return 39;
    case 8: return 49;
    // The handshake channel, 12, lands here too and so gets 32, the value of kTlvHandshake.
    default: return 32;
    }
}

// Shifting instead of copying the integer keeps the result independent of the host's byte order
// and of the alignment of p.
void PutLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t GetLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The resize may move the buffer, so the payload must not point into out. Type 49 with 8 payload
// bytes gives the header 0x00080031, stored as 31 00 08 00. A length above 65535 would lose its
// upper bits in the 16-bit field while the full payload was still appended.
void AppendFrame(std::vector<uint8_t>& out, uint8_t type, const void* payload, uint32_t length) {
    const size_t at = out.size();
    out.resize(at + kFrameHeaderSize + length);
    PutLE32(out.data() + at, MakeTlvHeader(type, length));
    if (length)
        std::memcpy(out.data() + at + kFrameHeaderSize, payload, length);
}

void WriteRequestHeader(uint8_t out[kRequestHeaderSize], uint32_t jsonLength,
                        uint32_t dataLength) {
    PutLE32(out, jsonLength);
    PutLE32(out + 4, dataLength);
}

void BuildPing(uint8_t out[kPingSize], uint32_t sendTimeMs, uint32_t lastRoundTripMs) {
    // The bytes that no field covers have to go out as zero, not as leftovers of the caller's
    // buffer.
    std::memset(out, 0, kPingSize);
    PutLE16(out + 2, kPingCommand);
    PutLE32(out + 4, sendTimeMs);
    PutLE32(out + 12, lastRoundTripMs);
}

bool ParsePingReply(const uint8_t* payload, size_t length, uint32_t* sentMs) {
    // The length test comes first because both reads together need 8 bytes. On false, sentMs keeps
    // its old value.
    if (length < 8 || GetLE16(payload + 2) != kPingCommand)
        return false;
    *sentMs = GetLE32(payload + 4);
    return true;
}

std::string BuildHandshakeJson(const std::string& fileSessionID, const std::string& sessionKey) {
    QJsonObject object;
    object.insert("fileSessionID", QString::fromStdString(fileSessionID));
    object.insert("sessionKey", QString::fromStdString(sessionKey));
    return QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString();
}

bool BuildHandshake(const std::string& json, uint8_t out[kHandshakeSize]) {
    // A text of exactly 1536 bytes still fits and then has no zero padding behind it. On false,
    // out is left untouched.
    if (json.size() > kHandshakeJsonMax)
        return false;
    std::memset(out, 0, kHandshakeSize);
    // High byte first, unlike PutLE16: type 33 becomes 00 21 and body length 1556 becomes 06 14.
    out[0] = static_cast<uint8_t>(kHandshakeRequestType >> 8);
    out[1] = static_cast<uint8_t>(kHandshakeRequestType & 0xff);
    out[2] = static_cast<uint8_t>(kHandshakeBodyLength >> 8);
    out[3] = static_cast<uint8_t>(kHandshakeBodyLength & 0xff);
    std::memcpy(out + kHandshakeJsonOffset, json.data(), json.size());
    return true;
}

HandshakeReply ParseHandshakeReply(const uint8_t* payload, size_t length) {
    // A short or null reply leaves zeros here, and zero is also the "accepted" result. The caller
    // therefore has to check the type as well: an empty reply reads as type 0, not 34.
    uint8_t used[kHandshakeReplyUsed] = {};
    if (payload && length)
        std::memcpy(used, payload, std::min<size_t>(length, sizeof used));
    HandshakeReply reply;
    reply.type = static_cast<uint16_t>((used[0] << 8) | used[1]);
    reply.bodyLength = static_cast<uint16_t>((used[2] << 8) | used[3]);
    reply.result = used[4];
    return reply;
}

// Also the only way out of the Failed state.
void ReplyAssembler::Reset() {
    state_ = State::Idle;
    jsonLength_ = dataLength_ = 0;
    json_.clear();
    data_.clear();
}

// Failed is kept because, after a violation, the start of the next reply can no longer be found in
// the stream.
ReplyAssembler::Outcome ReplyAssembler::Fail(const char* why) {
    state_ = State::Failed;
    json_.clear();
    data_.clear();
    Outcome o;
    o.kind = Kind::Error;
    o.error = why;
    return o;
}

// The lengths don't count the added NULs. The buffers stay filled until the next header frame
// clears them, which is why Json() and Data() can be read in between.
ReplyAssembler::Outcome ReplyAssembler::Finish() {
    // The NULs let the listener read either part as a C string.
    if (jsonLength_)
        json_.push_back('\0');
    if (dataLength_)
        data_.push_back('\0');
    state_ = State::Idle;
    Outcome o;
    o.kind = Kind::Reply;
    return o;
}

ReplyAssembler::Outcome ReplyAssembler::OnFrame(uint8_t type, const uint8_t* payload,
                                                size_t length) {
    Outcome ignored;
    if (state_ == State::Failed)
        return Fail("reader already failed");
    if (length && !payload)
        return Fail("frame without payload");

    if (state_ == State::Idle) {
        if (type == kTlvPingReply) {
            Outcome o;
            // A ping reply that doesn't parse leaves the outcome at Ignored and does not fail the
            // connection.
            if (ParsePingReply(payload, length, &o.pingSentMs))
                o.kind = Kind::PingReply;
            return o;
        }
        if (type != kTlvRequest)
            return ignored;
        if (length < kRequestHeaderSize)
            return Fail("reply header frame shorter than 8 bytes");
        const uint32_t j = GetLE32(payload);
        const uint32_t d = GetLE32(payload + 4);
        // Both bounds are tested before anything is stored or reserved, so an announced length
        // can't cause a huge allocation.
        if (j > kMaxReplyJson)
            return Fail("reply JSON length above its bound");
        if (d > kMaxReplyData)
            return Fail("reply data length above its bound");
        json_.clear();
        data_.clear();
        jsonLength_ = j;
        dataLength_ = d;
        // Bounded above, so reserving the announced size up front is safe and
        // saves copies of large blocks.
        if (j)
            json_.reserve(j + 1);
        if (d)
            data_.reserve(d + 1);
        size_t rest = length - kRequestHeaderSize;
        const uint8_t* p = payload + kRequestHeaderSize;
        // With j = 10, d = 5 and a 20-byte frame, 12 bytes follow the header: 10 go to the JSON, 2
        // to the data, and the state becomes Data with 3 bytes to come.
        const size_t takeJson = std::min<size_t>(rest, j);
        json_.insert(json_.end(), p, p + takeJson);
        p += takeJson;
        rest -= takeJson;
        if (json_.size() < j) {
            state_ = State::Json;
            Outcome o;
            o.kind = Kind::Partial;
            return o;
        }
        // The JSON is whole here, so what is left can only be data. A reply announcing 0 and 0
        // passes with nothing left and finishes at once.
        if (rest > d)
            return Fail("reply header frame runs past its reply");
        data_.insert(data_.end(), p, p + rest);
        if (data_.size() < d) {
            state_ = State::Data;
            Outcome o;
            o.kind = Kind::Partial;
            return o;
        }
        return Finish();
    }

    if (state_ == State::Json) {
        if (type != kTlvRequest)
            return ignored;  // a ping reply here is lost, as it always was
        // In this state json_ is shorter than jsonLength_, so the subtraction can't wrap.
        if (length > jsonLength_ - json_.size())
            return Fail("JSON frame runs past the reply's JSON part");
        json_.insert(json_.end(), payload, payload + length);
        if (json_.size() < jsonLength_) {
            Outcome o;
            o.kind = Kind::Partial;
            return o;
        }
        // A continuation frame never mixes the parts: data starts with the next frame, and without
        // data the reply ends here.
        if (dataLength_ == 0)
            return Finish();
        state_ = State::Data;
        Outcome o;
        o.kind = Kind::Partial;
        return o;
    }

    // State::Data
    if (type == kTlvPingReply) {
        Outcome o;
        if (ParsePingReply(payload, length, &o.pingSentMs))
            o.kind = Kind::PingReply;
        return o;
    }
    if (type != kTlvRequest)
        return ignored;
    // As in the JSON part, data_ is still short of dataLength_ here, so the difference is above
    // zero.
    if (length > dataLength_ - data_.size())
        return Fail("data frame runs past the reply's data part");
    data_.insert(data_.end(), payload, payload + length);
    if (data_.size() < dataLength_) {
        Outcome o;
        o.kind = Kind::Partial;
        return o;
    }
    return Finish();
}

}  // namespace ftcwire
