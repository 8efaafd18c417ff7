#pragma once
// The session's framing with the remote agent, without any I/O: TLV headers,
// the 64-byte command message, the incremental frame reader and the small
// payloads built on them. The session, the fuzz target and the benchmark use
// these; nothing here touches a socket or a lock.
//
// TLV frame: u32 little-endian header (bits 0-7 type, 8-15 zero, 16-31
// payload length), then the payload (0 to 65535 bytes).
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transport/ConnParam.h"

class RelayInfo;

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

// Reads one frame at a time from a transport that fills what it is asked
// for: the header in one read (a transport that gives fewer bytes has
// failed), then the payload its header announces, in as many reads as the
// transport needs. It never asks for a byte past the frame, so the
// transport's stream stays at the next frame's header.
class FrameReader {
public:
    // Reads at most n bytes into out: how many it read; 0 or less when the
    // transport failed or ended.
    using ReadFn = std::function<int(uint8_t* out, int n)>;
    // Asked before each payload read; true stops the frame (it is dropped).
    using StopFn = std::function<bool()>;
    enum class Result { kFrame, kHeaderFailed, kHeaderShort, kPayloadFailed, kStopped };
    struct Frame {
        uint32_t header = 0;
        uint32_t length = 0;  // payload bytes, HeaderLength(header)
    };

    explicit FrameReader(ReadFn read, StopFn stop = nullptr);
    // Reads the next frame, its payload into `payload` (room for
    // kMaxPayload bytes). Anything but kFrame ends the stream; LastRead
    // then tells what the failing read returned.
    Result Read(uint8_t* payload, Frame& frame);
    int LastRead() const { return lastRead_; }

private:
    ReadFn read_;
    StopFn stop_;
    int lastRead_ = 0;
};

// ---- Handshake messages ----
//
// Everything said to the agent before the media starts is one handshake
// message inside one TLV 32 frame: u16 type, u16 body length (both
// big-endian), then the body. Replies are read out of a received payload
// without trusting their announced length.

constexpr uint32_t kOrlaHeaderSize = 4;
// Handshake types.
constexpr uint16_t kOrlaAuthBasic = 13;
constexpr uint16_t kOrlaAuthReply = 14;
constexpr uint16_t kOrlaAuthCredentials = 17;
constexpr uint16_t kOrlaAuthJson = 18;
constexpr uint16_t kOrlaAuthError = 19;
constexpr uint16_t kOrlaMultiSession = 25;
constexpr uint16_t kOrlaMultiSessionReply = 26;

// Multi-session request: digest, then the JSON text NUL-filled to 1560
// bytes in all.
constexpr uint32_t kMultiSessionBody = 1556;
constexpr uint32_t kMultiSessionJsonOffset = 20;
// Streamer request bodies by type, and the JSON field of type 18.
constexpr uint32_t kAuthBasicBody = 80;
constexpr uint32_t kAuthCredentialsBody = 680;
constexpr uint32_t kAuthJsonBody = 1616;
constexpr uint32_t kAuthJsonOffset = 80;
// Longest JSON text either request carries (the field keeps a final NUL).
constexpr uint32_t kAuthJsonMax = 1535;

// The client's three marker words in the streamer request. The agent checks
// them; these are this client's own values, kept in this one place.
constexpr uint32_t kClientMarker1 = 0x434C4E54;
constexpr uint32_t kClientMarker2 = 0x4C4E5831;
constexpr uint16_t kClientMarker3 = 0x0006;

// A received handshake message: its header and the body bytes that are
// really there (the smaller of the announced length and what came).
struct ORLA_MSG {
    uint16_t type = 0;
    uint16_t length = 0;  // as announced
    const uint8_t* body = nullptr;
    uint32_t bodySize = 0;  // bytes of `body` that may be read
};

void PutOrlaHeader(uint8_t* out, uint16_t type, uint16_t bodyLength);
// False for a payload shorter than the header.
bool ReadOrla(const uint8_t* payload, size_t length, ORLA_MSG& msg);
// The text at `offset` of the body, ending at its first NUL or at the end
// of the body; empty when the offset is past the body.
std::string BodyText(const ORLA_MSG& msg, size_t offset);

// The 1560-byte multi-session request. False, writing nothing, when the
// JSON text is longer than kAuthJsonMax.
bool BuildMultiSessionRequest(uint16_t type, const uint8_t digest[20], const std::string& json,
                              uint8_t out[kOrlaHeaderSize + kMultiSessionBody]);

// Streamer request type and body length from the computer's force_auth.
uint16_t StreamerRequestType(uint8_t forceAuth);
uint32_t StreamerRequestBody(uint16_t type);

// The 80 bytes every streamer request starts with.
struct AuthBasic {
    uint8_t digest[20] = {};
    uint16_t width = 0;
    uint16_t height = 0;
    bool native = false;
    bool fit = false;
    std::string deviceName;  // cut to 31 bytes
};
// The credential fields of a type-17 request.
struct AuthCredentials {
    std::string domain;    // cut to 256 bytes
    std::string account;   // cut to 256 bytes
    std::string password;  // cut to 64 bytes
    bool withAccount = false;
    // SHA-1 of the personal code at body offset 659 (zeros without one).
    bool withPersonalCode = false;
    uint8_t personalCodeDigest[20] = {};
};
// Writes header and body (zero-filled) into `out`: the basic part, then for
// type 17 the credential fields, for type 18 the JSON text. False, leaving
// `out` empty, when the JSON text is longer than kAuthJsonMax.
bool BuildStreamerRequest(uint16_t type, const AuthBasic& basic, const AuthCredentials& creds,
                          const std::string& json, std::vector<uint8_t>& out);

// Resolution table of the streamer request (index 0-7).
struct ResolutionRow {
    const char* text;
    uint16_t width;
    uint16_t height;
    bool fit;
};
const ResolutionRow& ResolutionAt(unsigned index);  // out of range: index 6

// What the relay-filling rules need besides the description.
struct RelayFillInputs {
    bool useWebsocketSetting = false;  // the "UseWebsocket" setting
    bool hostline = false;             // the self-hosted edition
    std::string gatewayHost;           // the self-hosted server
    int gatewayPort = 0;
};

// What a relay description did to a ConnParam, for the caller's log lines
// and feature bit.
enum class QuicOutcome {
    kNotAllowed,    // QUIC off for this connection: nothing looked at
    kNoInfo,        // no "quic_info"
    kUnsupported,   // a version other than 3
    kInvalidServer, // no host or port 0
    kEnabled,       // quicKey set: feature bit 33
};
struct RelayFillOutcome {
    bool rejected = false;
    bool parsed = false;       // the JSON text was an object
    bool urlAccepted = false;  // the enforced relay URL gave the address
    bool websocketFromSetting = false;
    bool gatewayUsed = false;
    QuicOutcome quic = QuicOutcome::kNotAllowed;
};

// The multi-session reply: reject flag and JSON text. 349 and `param`
// untouched when rejected, else 0 with the relay and QUIC fields filled
// (absent keys leave their fields alone).
int ReadMultiSessionReply(uint8_t rejectFlag, const std::string& json, bool quicAllowed,
                          const RelayFillInputs& inputs, ConnParam& param,
                          RelayFillOutcome& outcome);

// A new-session answer into a caller's record (every value through the
// description's getters, so absent keys give empty texts and zeros).
void FillFromNewSessionAnswer(const RelayInfo& info, const RelayFillInputs& inputs,
                              ConnParam& param, RelayFillOutcome& outcome);

// A streamer answer (types 0, 14, 19): result byte, options word
// (big-endian at body offset 8) and the JSON object at body offset 24.
struct StreamerAnswer {
    uint16_t type = 0;
    uint8_t result = 0;
    uint32_t options = 0;
    std::string jsonText;
    bool jsonOk = false;
    QJsonObject json;
};
// False when the body has no result byte.
bool ReadStreamerAnswer(const ORLA_MSG& msg, StreamerAnswer& out);

// ---- File-session feature authentication ----
//
// The file-only session's request reuses the multi-session layout with its
// own pair of types; its answer carries a result byte and a text: a JSON
// grant when accepted, a JSON refinement ("error") when refused with 1.

constexpr uint16_t kOrlaFeatureRequest = 29;
constexpr uint16_t kOrlaFeatureReply = 30;

struct FeatureAuthAnswer {
    uint16_t type = 0;
    uint16_t length = 0;  // as announced
    uint8_t code = 0;     // 0 accepted, else the reject reason
    std::string text;     // to its first NUL or the end of the body
};
enum class FeatureAnswerStatus {
    kAccepted,
    kRejected,
    kWrongType,  // not a type-30 answer (or no result byte): never parsed
};
// Reads an answer out of a received payload, never past `length` nor past
// the announced body.
FeatureAnswerStatus ReadFeatureAuthAnswer(const uint8_t* payload, size_t length,
                                          FeatureAuthAnswer& out);
FeatureAnswerStatus ReadFeatureAuthAnswer(const ORLA_MSG& msg, FeatureAuthAnswer& out);

// What an accepted answer grants; absent or non-text members read empty.
struct FeatureGrant {
    std::string fileSessionID;
    std::string sessionKey;
    std::string featureOp;
    uint64_t flags = 0;  // featureOp as hexadecimal (0 when empty)
};
void ReadFeatureGrant(const std::string& text, FeatureGrant& out);

// The result of a refusal: 2 -> 351, 19 -> 350, 1 with "error" 4 -> 355 or
// 6 -> 356, everything else 349.
int MapFeatureAuthReject(uint8_t code, const std::string& text);

// A feature request or answer as it may be logged: the values of "osPwd",
// "pCode" and "sessionKey" read "***", the rest unchanged.
std::string MaskFeatureRequest(const std::string& json);

}  // namespace sessionwire

// The command message under the name the session's handlers use.
using CommandMsg = sessionwire::CommandMsg;
using ORLA_MSG = sessionwire::ORLA_MSG;
