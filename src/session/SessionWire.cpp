#include "session/SessionWire.h"

#include <algorithm>
#include <cstring>

namespace sessionwire {

namespace {
constexpr uint8_t kChannelTypes[9] = {kTlvInput,   kTlvHandshake, kTlvVideo,
                                      kTlvHandshake, kTlvCommand, kTlvHandshake,
                                      kTlvData,    kTlvHandshake, kTlvJson};
}

uint8_t ChannelType(int channelIndex) {
    if (channelIndex < 0 || channelIndex > 8)
        return kTlvHandshake;
    return kChannelTypes[channelIndex];
}

uint32_t MakeHeader(uint8_t type, uint32_t payloadLength) {
    return (payloadLength << 16) | type;
}

void PutU32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t GetU32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

static void PutU16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

static uint16_t GetU16(const uint8_t* in) {
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

bool EncodeFrame(uint8_t type, const void* payload, uint32_t len, std::vector<uint8_t>& out) {
    if (len > kMaxPayload || (len > 0 && payload == nullptr))
        return false;
    out.resize(kHeaderSize + len);
    PutU32(out.data(), MakeHeader(type, len));
    if (len > 0)
        std::memcpy(out.data() + kHeaderSize, payload, len);
    return true;
}

void EncodeCommand(const CommandMsg& msg, uint8_t out[kCommandSize]) {
    PutU16(out, msg.reserved);
    PutU16(out + 2, msg.type);
    PutU32(out + 4, msg.param1);
    PutU32(out + 8, msg.param2);
    std::memcpy(out + 12, msg.data, kCommandDataSize);
}

bool DecodeCommand(const uint8_t* in, size_t len, CommandMsg& msg) {
    msg = CommandMsg{};
    if (in == nullptr || len < kCommandSize)
        return false;
    msg.reserved = GetU16(in);
    msg.type = GetU16(in + 2);
    msg.param1 = GetU32(in + 4);
    msg.param2 = GetU32(in + 8);
    std::memcpy(msg.data, in + 12, kCommandDataSize);
    return true;
}

std::vector<CommandMsg> BuildCommandMessages(uint16_t type, uint32_t param1, uint32_t param2,
                                             const void* data, uint32_t len, bool split) {
    std::vector<CommandMsg> out;
    CommandMsg msg;
    msg.type = type;
    msg.param1 = param1;
    msg.param2 = param2;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (bytes == nullptr || len == 0) {
        out.push_back(msg);
        return out;
    }
    if (len <= kCommandTextMax || !split) {
        std::memcpy(msg.data, bytes, std::min(len, kCommandTextMax));
        out.push_back(msg);
        return out;
    }
    const uint32_t count = (len + kCommandTextMax - 1) / kCommandTextMax;
    out.reserve(count);
    for (uint32_t index = 1; index <= count; ++index) {
        CommandMsg piece = msg;
        piece.param2 = (count << 16) | index;
        const uint32_t from = (index - 1) * kCommandTextMax;
        const uint32_t to = std::min(index * kCommandTextMax, len);
        std::memcpy(piece.data, bytes + from, to - from);
        out.push_back(piece);
    }
    return out;
}

uint32_t BuildVideoAck(int streamId, bool withStreamId, uint8_t out[8]) {
    PutU32(out, kVideoAckWord);
    if (!withStreamId)
        return 4;
    PutU32(out + 4, static_cast<uint32_t>(streamId));
    return 8;
}

void BuildJsonLengthHeader(uint32_t textLength, uint8_t out[8]) {
    PutU32(out, textLength);
    PutU32(out + 4, 0);
}

size_t FrameReader::Feed(const uint8_t* data, size_t len) {
    if (data == nullptr || len == 0)
        return 0;
    // Drop what earlier frames used before growing, so the buffer holds at
    // most one unfinished frame plus the new bytes.
    if (consumed_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + len);
    return len;
}

bool FrameReader::Next(Frame& frame) {
    const size_t available = buffer_.size() - consumed_;
    if (available < kHeaderSize)
        return false;
    const uint8_t* start = buffer_.data() + consumed_;
    const uint32_t header = GetU32(start);
    const uint32_t length = HeaderLength(header);
    if (available - kHeaderSize < length)
        return false;
    frame.header = header;
    frame.length = length;
    frame.payload = start + kHeaderSize;
    consumed_ += kHeaderSize + length;
    return true;
}

}  // namespace sessionwire
