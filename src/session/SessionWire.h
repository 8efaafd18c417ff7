#pragma once
// The session's framing with the remote agent, without any I/O: TLV headers,
// the 64-byte command message, the incremental frame reader and the small
// payloads built on them. The session, the fuzz target and the benchmark use
// these; nothing here touches a socket or a lock.
//
// TLV frame: u32 little-endian header (bits 0-7 type, 8-15 zero, 16-31
// payload length), then the payload (0 to 65535 bytes).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sessionwire {

constexpr uint32_t kHeaderSize = 4;
constexpr uint32_t kMaxPayload = 0xFFFF;

// TLV types of the session.
constexpr uint8_t kTlvHandshake = 32;
constexpr uint8_t kTlvInput = 33;
constexpr uint8_t kTlvVideo = 34;
constexpr uint8_t kTlvAudio = 36;
constexpr uint8_t kTlvCommand = 37;
constexpr uint8_t kTlvCommandReply = 38;
constexpr uint8_t kTlvData = 39;
constexpr uint8_t kTlvDataPacket = 40;
constexpr uint8_t kTlvJson = 49;

// Channel index as the senders name it -> TLV type (every index outside
// 0..8 is the handshake type).
uint8_t ChannelType(int channelIndex);

uint32_t MakeHeader(uint8_t type, uint32_t payloadLength);
inline uint8_t HeaderType(uint32_t header) { return static_cast<uint8_t>(header & 0xFF); }
inline uint32_t HeaderLength(uint32_t header) { return header >> 16; }

void PutU32(uint8_t* out, uint32_t value);
uint32_t GetU32(const uint8_t* in);

// Writes header and payload into `out` (resized to 4 + len). False, with
// `out` untouched, for a payload the header cannot describe.
bool EncodeFrame(uint8_t type, const void* payload, uint32_t len, std::vector<uint8_t>& out);

// The 64-byte command message: u16 reserved, u16 type, u32 param1, u32
// param2, 52 data bytes of which the last is always 0 on sending.
constexpr uint32_t kCommandSize = 64;
constexpr uint32_t kCommandDataSize = 52;
constexpr uint32_t kCommandTextMax = 51;

struct CommandMsg {
    uint16_t reserved = 0;
    uint16_t type = 0;
    uint32_t param1 = 0;
    uint32_t param2 = 0;
    uint8_t data[kCommandDataSize] = {};
};

void EncodeCommand(const CommandMsg& msg, uint8_t out[kCommandSize]);
// False when fewer than 64 bytes are given; the message is then zeroed.
bool DecodeCommand(const uint8_t* in, size_t len, CommandMsg& msg);

// The messages that carry `len` data bytes: one message (at most 51 bytes,
// the rest dropped) without split; with split and more than 51 bytes,
// ceil(len / 51) messages whose param2 is (count << 16) | index, index
// counted from 1. With no data, one message without data.
std::vector<CommandMsg> BuildCommandMessages(uint16_t type, uint32_t param1, uint32_t param2,
                                             const void* data, uint32_t len, bool split);

// Video acknowledgement: u32 0x12340000, then the stream id when the agent
// puts display ids into its video packets. Returns the payload length.
constexpr uint32_t kVideoAckWord = 0x12340000;
uint32_t BuildVideoAck(int streamId, bool withStreamId, uint8_t out[8]);

// First frame of a JSON text: {u32 length, u32 0}.
void BuildJsonLengthHeader(uint32_t textLength, uint8_t out[8]);

// Reads frames out of bytes handed over in pieces of any size. A frame's
// payload is delivered only when it is complete; the reader never looks past
// what it was given and never holds more than one payload.
class FrameReader {
public:
    struct Frame {
        uint32_t header = 0;
        const uint8_t* payload = nullptr;  // valid until the next Feed/Next
        uint32_t length = 0;
    };

    // Appends bytes; returns how many were taken (all of them).
    size_t Feed(const uint8_t* data, size_t len);
    // True with the next complete frame; false when more bytes are needed.
    bool Next(Frame& frame);
    // Bytes taken but not yet returned as part of a frame.
    size_t Pending() const { return buffer_.size() - consumed_; }

private:
    std::vector<uint8_t> buffer_;
    size_t consumed_ = 0;
};

}  // namespace sessionwire

// The command message under the name the session's handlers use.
using CommandMsg = sessionwire::CommandMsg;
