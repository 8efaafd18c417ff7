#pragma once
// The bytes of an FTC connection, without any I/O: TLV frame headers, the
// request header and its cutting into chunks, the ping message and its reply,
// the multi-session handshake, and the reassembly of replies from frames
// with every length the remote computer sends checked against its bound.
//
// TLV frame: uint32 little-endian header (bits 0-7 type, 16-31 payload
// length), then the payload. All integers little-endian unless noted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ftcwire {

constexpr uint8_t kTlvHandshake = 32;
constexpr uint8_t kTlvPing = 37;
constexpr uint8_t kTlvPingReply = 38;
constexpr uint8_t kTlvRequest = 49;

constexpr int kChannelPing = 4;
constexpr int kChannelRequest = 8;
constexpr int kChannelHandshake = 12;

constexpr uint32_t kFrameHeaderSize = 4;
constexpr uint32_t kMaxFramePayload = 65535;
// Requests are cut into chunks this size so pings keep flowing between them.
constexpr uint32_t kChunkSize = 2000;
// Several whole frames of one request may share one write up to this size.
constexpr uint32_t kMaxBatchBytes = 16384;
constexpr uint32_t kRequestHeaderSize = 8;
// What a reply may announce; anything larger is a protocol error.
constexpr uint32_t kMaxReplyJson = 1u << 20;
constexpr uint32_t kMaxReplyData = 16u << 20;

constexpr uint32_t kPingSize = 64;
constexpr uint16_t kPingCommand = 1;

constexpr uint16_t kHandshakeRequestType = 33;
constexpr uint16_t kHandshakeReplyType = 34;
constexpr uint32_t kHandshakeSize = 1560;
constexpr uint16_t kHandshakeBodyLength = 1556;
constexpr uint32_t kHandshakeJsonOffset = 24;
constexpr uint32_t kHandshakeJsonMax = kHandshakeSize - kHandshakeJsonOffset;  // 1536
// Only this much of a handshake reply is looked at.
constexpr uint32_t kHandshakeReplyUsed = 1624;

// Channel index to TLV type: 0→33, 2→34, 4→37, 6→39, 8→49, every other → 32.
uint8_t ChannelToTlvType(int channel);

inline uint32_t MakeTlvHeader(uint8_t type, uint32_t length) {
    return (length << 16) | type;
}
inline uint8_t TlvType(uint32_t header) { return static_cast<uint8_t>(header & 0xff); }
inline uint32_t TlvLength(uint32_t header) { return header >> 16; }

void PutLE16(uint8_t* p, uint16_t v);
void PutLE32(uint8_t* p, uint32_t v);
uint16_t GetLE16(const uint8_t* p);
uint32_t GetLE32(const uint8_t* p);

// Appends one whole frame (header and payload) to out. The payload length
// must not exceed kMaxFramePayload.
void AppendFrame(std::vector<uint8_t>& out, uint8_t type, const void* payload, uint32_t length);

// The 8-byte header of a request or reply: JSON length, data length.
void WriteRequestHeader(uint8_t out[kRequestHeaderSize], uint32_t jsonLength,
                        uint32_t dataLength);

// Ping message: command type 1, send time at 4, last round trip at 12.
void BuildPing(uint8_t out[kPingSize], uint32_t sendTimeMs, uint32_t lastRoundTripMs);
// A ping reply: command type 1 at offset 2 and the echoed send time at 4.
// False for a reply too short to hold them or of another command type.
bool ParsePingReply(const uint8_t* payload, size_t length, uint32_t* sentMs);

// The handshake text: an indented JSON object with "fileSessionID" and
// "sessionKey", one member per line, closing line feed.
std::string BuildHandshakeJson(const std::string& fileSessionID, const std::string& sessionKey);
// Fills out with the whole handshake request: type 33 and body length 1556
// big-endian, 20 zero bytes, the JSON text zero-padded to the end. False
// when the text does not fit.
bool BuildHandshake(const std::string& json, uint8_t out[kHandshakeSize]);

struct HandshakeReply {
    uint16_t type = 0;        // must be 34
    uint16_t bodyLength = 0;  // only logged
    uint8_t result = 0;       // 0 accepted
};
// Reads the first kHandshakeReplyUsed bytes of a reply payload; what is
// missing reads as zero.
HandshakeReply ParseHandshakeReply(const uint8_t* payload, size_t length);

// Reassembles one reply at a time from the frames that follow each other on
// a connection. The first TLV 49 frame carries the 8-byte header and may go
// on with JSON bytes and, once the JSON is whole, data bytes; every later
// TLV 49 frame belongs whole to the part being read. Ping replies between
// replies and during the data part are passed on; during the JSON part they
// are lost. Any other frame type is dropped.
class ReplyAssembler {
public:
    enum class Kind {
        Ignored,    // frame dropped
        PingReply,  // outcome.pingSentMs holds the echoed send time
        Partial,    // part of a reply taken, more to come
        Reply,      // a reply is complete: Json(), Data()
        Error,      // protocol violation; outcome.error says which
    };
    struct Outcome {
        Kind kind = Kind::Ignored;
        uint32_t pingSentMs = 0;
        const char* error = nullptr;
    };

    Outcome OnFrame(uint8_t type, const uint8_t* payload, size_t length);

    // Valid after a Reply until the next frame: each non-empty part ends with
    // a NUL past its length; null for an empty part.
    uint32_t JsonLength() const { return jsonLength_; }
    uint32_t DataLength() const { return dataLength_; }
    const char* Json() const { return jsonLength_ ? json_.data() : nullptr; }
    const char* Data() const { return dataLength_ ? data_.data() : nullptr; }
    // Drops a reply in progress (after a read error).
    void Reset();

private:
    enum class State { Idle, Json, Data, Failed };
    Outcome Fail(const char* why);
    Outcome Finish();
    State state_ = State::Idle;
    uint32_t jsonLength_ = 0;
    uint32_t dataLength_ = 0;
    std::vector<char> json_;
    std::vector<char> data_;
};

}  // namespace ftcwire
