/*
 * Turns session messages into bytes and back, working only on buffers and callbacks the caller
 * supplies. Outgoing data is built as a command, handshake or small payload and wrapped by
 * EncodeFrame; incoming data comes through FrameReader, then DecodeCommand or ReadOrla and the
 * answer readers behind it. TLV and command integers are little-endian, handshake headers
 * big-endian, so the two families of put and get helpers must not be swapped. Relay answers end up
 * in a ConnParam, with a RelayFillOutcome telling which rule filled it. Decoders reset their
 * output first, so a failure leaves defaults and not old values.
 */
#include "session/SessionWire.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/Formatting.h"
#include "transport/RelayInfo.h"
#include "transport/RelayParsers.h"

namespace sessionwire {

namespace {
// Indexes 0, 2, 4, 6 and 8 carry input, video, commands, data and JSON; the odd ones between them
// carry handshakes.
constexpr uint8_t kChannelTypes[9] = {kTlvInput,   kTlvHandshake, kTlvVideo,
                                      kTlvHandshake, kTlvCommand, kTlvHandshake,
                                      kTlvData,    kTlvHandshake, kTlvJson};
}

uint8_t ChannelType(int channelIndex) {
    // The index is signed, so both ends are tested before it reaches the table.
    if (channelIndex < 0 || channelIndex > 8)
        return kTlvHandshake;
    return kChannelTypes[channelIndex];
}

// MakeHeader(37, 64) gives 0x00400025. The shift would drop the high bits of a length above
// 0xFFFF, so callers check the length first, as EncodeFrame does.
uint32_t MakeHeader(uint8_t type, uint32_t payloadLength) {
    return (payloadLength << 16) | type;
}

// Writing byte by byte keeps the wire order independent of the host's byte order and of the
// alignment of `out`.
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
    // Tested before the resize, which is what keeps `out` intact on failure. A null payload is
    // fine as long as len is 0.
    if (len > kMaxPayload || (len > 0 && payload == nullptr))
        return false;
    out.resize(kHeaderSize + len);
    PutU32(out.data(), MakeHeader(type, len));
    // memcpy must not be given a null pointer even for zero bytes, so an empty payload skips it.
    if (len > 0)
        std::memcpy(out.data() + kHeaderSize, payload, len);
    return true;
}

// Fields go to fixed offsets instead of copying the struct whole, so host byte order and padding
// never reach the wire: 2 + 2 + 4 + 4 + 52 = 64 bytes.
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
    // Copying at most 51 bytes into the zeroed 52-byte field leaves the last byte 0, so the
    // receiver finds an end to the text.
    if (len <= kCommandTextMax || !split) {
        std::memcpy(msg.data, bytes, std::min(len, kCommandTextMax));
        out.push_back(msg);
        return out;
    }
    // Rounds up: 120 bytes give (120 + 50) / 51 = 3 messages holding 51, 51 and 18 bytes.
    const uint32_t count = (len + kCommandTextMax - 1) / kCommandTextMax;
    out.reserve(count);
    for (uint32_t index = 1; index <= count; ++index) {
        CommandMsg piece = msg;
        // The caller's param2 is replaced in a split message; the three pieces of a 120-byte text
        // carry 0x00030001, 0x00030002 and 0x00030003.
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
    // Without a stream id only the first four bytes of `out` are written, so the caller must send
    // just the returned length.
    if (!withStreamId)
        return 4;
    PutU32(out + 4, static_cast<uint32_t>(streamId));
    return 8;
}

void BuildJsonLengthHeader(uint32_t textLength, uint8_t out[8]) {
    PutU32(out, textLength);
    PutU32(out + 4, 0);
}

FrameReader::FrameReader(ReadFn read, StopFn stop) : read_(std::move(read)), stop_(std::move(stop)) {}

// The frame is filled only once the whole payload has arrived. On any other result it reads as
// zeros, although `payload` may already hold part of the data.
FrameReader::Result FrameReader::Read(uint8_t* payload, Frame& frame) {
    frame = Frame();
    uint8_t raw[kHeaderSize];
    lastRead_ = read_(raw, static_cast<int>(kHeaderSize));
    if (lastRead_ <= 0)
        return Result::kHeaderFailed;
    // A partial header is not completed by a second read; the stream position is then unknown to
    // the caller and reading cannot resume.
    if (lastRead_ != static_cast<int>(kHeaderSize))
        return Result::kHeaderShort;
    const uint32_t header = GetU32(raw);
    const uint32_t length = HeaderLength(header);  // at most kMaxPayload
    uint32_t got = 0;
    // An announced length of 0 skips the loop, so such a frame succeeds without another read and
    // without asking stop_.
    while (got < length) {
        if (stop_ && stop_())
            return Result::kStopped;  // a cut frame is never handed on
        const uint32_t remaining = length - got;
        lastRead_ = read_(payload + got, static_cast<int>(remaining));
        if (lastRead_ <= 0)
            return Result::kPayloadFailed;
        // A transport that claims more than it was asked for gives no more.
        got += std::min<uint32_t>(static_cast<uint32_t>(lastRead_), remaining);
    }
    frame.header = header;
    frame.length = length;
    return Result::kFrame;
}

// ---- Handshake messages ----

namespace {

// Big-endian counterpart of PutU16, for handshake headers and the screen size in the streamer
// request.
void PutU16Be(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

uint16_t GetU16Be(const uint8_t* in) {
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

// Copies at most `max` bytes of the text; the field's zero fill ends it.
void PutText(uint8_t* out, const std::string& text, size_t max) {
    // Writes no terminator itself, so the target must be zeroed beforehand and `max` must stay
    // below the field's size.
    std::memcpy(out, text.data(), std::min(text.size(), max));
}

const ResolutionRow kResolutions[8] = {
    {"800*600", 800, 600, false},       {"1024*768", 1024, 768, false},
    {"1280*800", 1280, 800, true},      {"1366*768", 1366, 768, true},
    {"1600*900", 1600, 900, true},      {"1920*1080", 1920, 1080, true},
    {"Server native resolution", 1024, 768, false},
    {"Best fit to client screen", 1024, 768, true},
};

// A JSON member read as text or number, the way the agent may send either.
bool MemberText(const QJsonObject& o, const char* key, std::string& out) {
    // Only an absent key leaves `out` alone. A present null, boolean, array or object sets it to
    // empty text, and a number with a fraction becomes "0" because toInt accepts whole numbers
    // only.
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined())
        return false;
    out = v.isString() ? v.toString().toStdString()
                       : (v.isDouble() ? std::to_string(v.toInt()) : std::string());
    return true;
}

bool MemberInt(const QJsonObject& o, const char* key, int32_t& out) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined())
        return false;
    // 443 and "443" both give 443; text that is not a number, or a value of another type, gives 0.
    out = v.isDouble() ? v.toInt() : (v.isString() ? v.toString().toInt() : 0);
    return true;
}

bool AcceptRelayUrl(const std::string& url, ConnParam& param) {
    if (url.empty())
        return false;
    std::string protocol, host, path;
    uint32_t port = 0;
    // The pieces are parsed into locals first, so a refused URL leaves `param` as it was and the
    // caller can fall back to another address.
    if (!CrackRelayUrl(url, protocol, host, port, path))
        return false;
    param.relayHost = host;
    param.relayPort = static_cast<int32_t>(port);
    // Only the exact protocol text "wss" turns the websocket on; any other accepted one turns it
    // off.
    param.useWebsocket = protocol == "wss";
    param.websocketPath = path;
    return true;
}

}  // namespace

void PutOrlaHeader(uint8_t* out, uint16_t type, uint16_t bodyLength) {
    PutU16Be(out, type);
    PutU16Be(out + 2, bodyLength);
}

bool ReadOrla(const uint8_t* payload, size_t length, ORLA_MSG& msg) {
    msg = ORLA_MSG{};
    if (payload == nullptr || length < kOrlaHeaderSize)
        return false;
    msg.type = GetU16Be(payload);
    msg.length = GetU16Be(payload + 2);
    // Points into the caller's buffer without copying, so the payload must outlive `msg`.
    msg.body = payload + kOrlaHeaderSize;
    // A message announcing 100 body bytes in a 24-byte payload gets a bodySize of 20; later
    // readers rely on this bound, not on `length`.
    msg.bodySize = static_cast<uint32_t>(
        std::min<size_t>(msg.length, length - kOrlaHeaderSize));
    return true;
}

std::string BodyText(const ORLA_MSG& msg, size_t offset) {
    // Also covers an empty body, and keeps the pointer arithmetic below inside the buffer.
    if (msg.body == nullptr || offset >= msg.bodySize)
        return std::string();
    const uint8_t* start = msg.body + offset;
    const uint8_t* end = msg.body + msg.bodySize;
    // Without a NUL, find returns `end`, so the text simply runs to the end of the body.
    const uint8_t* nul = std::find(start, end, uint8_t{0});
    return std::string(reinterpret_cast<const char*>(start), static_cast<size_t>(nul - start));
}

bool BuildMultiSessionRequest(uint16_t type, const uint8_t digest[20], const std::string& json,
                              uint8_t out[kOrlaHeaderSize + kMultiSessionBody]) {
    if (json.size() > kAuthJsonMax)
        return false;
    // The zero fill supplies the final NUL: the longest JSON text ends at body offset 20 + 1535 =
    // 1555, the last byte of the 1556.
    std::memset(out, 0, kOrlaHeaderSize + kMultiSessionBody);
    PutOrlaHeader(out, type, static_cast<uint16_t>(kMultiSessionBody));
    std::memcpy(out + kOrlaHeaderSize, digest, 20);
    PutText(out + kOrlaHeaderSize + kMultiSessionJsonOffset, json, kAuthJsonMax);
    return true;
}

uint16_t StreamerRequestType(uint8_t forceAuth) {
    // Bit 0x20 is tested first and wins, so a value of 0x30 asks for the JSON request.
    if (forceAuth & 0x20)
        return kOrlaAuthJson;
    if (forceAuth & 0x10)
        return kOrlaAuthCredentials;
    return kOrlaAuthBasic;
}

uint32_t StreamerRequestBody(uint16_t type) {
    switch (type) {
    case kOrlaAuthJson: return kAuthJsonBody;
    case kOrlaAuthCredentials: return kAuthCredentialsBody;
    // Types other than 17 and 18 get the 80-byte basic body, so BuildStreamerRequest has room for
    // the common part whatever the type.
    default: return kAuthBasicBody;
    }
}

bool BuildStreamerRequest(uint16_t type, const AuthBasic& basic, const AuthCredentials& creds,
                          const std::string& json, std::vector<uint8_t>& out) {
    out.clear();
    if (type == kOrlaAuthJson && json.size() > kAuthJsonMax)
        return false;
    const uint32_t bodyLength = StreamerRequestBody(type);
    // Zeroing the whole message gives the unused gaps, the text terminators and any omitted
    // credentials their value.
    out.assign(kOrlaHeaderSize + bodyLength, 0);
    uint8_t* head = out.data();
    PutOrlaHeader(head, type, static_cast<uint16_t>(bodyLength));
    uint8_t* body = head + kOrlaHeaderSize;
    std::memcpy(body, basic.digest, 20);
    // Byte orders are mixed in this body: width and height are big-endian, the three markers
    // little-endian.
    PutU16Be(body + 20, basic.width);
    PutU16Be(body + 22, basic.height);
    PutU32(body + 28, kClientMarker1);
    PutU32(body + 32, kClientMarker2);
    PutU16(body + 40, kClientMarker3);
    body[42] = basic.native ? 1 : 0;
    body[43] = basic.fit ? 1 : 0;
    // Ends at offset 75 at the latest, leaving zeros before offset 80, where the type-specific
    // part starts.
    PutText(body + 44, basic.deviceName, 31);
    if (type == kOrlaAuthCredentials) {
        // Each text is cut one byte short of the next field, which leaves a NUL between them: 80 +
        // 256 = 336 before 337, 337 + 256 = 593 before 594, and 594 + 64 = 658 before 659.
        if (creds.withAccount) {
            PutText(body + 80, creds.domain, 256);
            PutText(body + 337, creds.account, 256);
            PutText(body + 594, creds.password, 64);
        }
        if (creds.withPersonalCode)
            std::memcpy(body + 659, creds.personalCodeDigest, 20);
    } else if (type == kOrlaAuthJson) {
        // The longest text ends at 80 + 1535 = 1615, so the last byte of the 1616-byte body stays
        // 0.
        PutText(body + kAuthJsonOffset, json, kAuthJsonMax);
    }
    return true;
}

const ResolutionRow& ResolutionAt(unsigned index) {
    return kResolutions[index < 8 ? index : 6];
}

int ReadMultiSessionReply(uint8_t rejectFlag, const std::string& json, bool quicAllowed,
                          const RelayFillInputs& inputs, ConnParam& param,
                          RelayFillOutcome& outcome) {
    outcome = RelayFillOutcome{};
    // Decided before the JSON is looked at, so a refusal never changes `param`.
    if (rejectFlag != 0) {
        outcome.rejected = true;
        return 349;
    }
    QJsonObject root;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json));
    // Text that is not a JSON object leaves `root` empty. The lookups below then find nothing, and
    // the function still returns 0; outcome.parsed tells the difference.
    if (doc.isObject()) {
        root = doc.object();
        outcome.parsed = true;
    }
    const QJsonValue relayValue = root.value(QLatin1String("relay_info"));
    // toObject on an absent or non-object value gives an empty object, so the member reads need no
    // separate check.
    const QJsonObject relay = relayValue.toObject();
    MemberText(relay, "type", param.relayType);
    MemberText(relay, "fqdn", param.relayHost);
    MemberInt(relay, "port", param.relayPort);
    MemberText(relay, "relay_key_qxc", param.relayKey);

    std::string url;
    const bool hasUrl = MemberText(relay, "enforce_qxc_relay_url", url);
    if (hasUrl) {
        // Runs after "fqdn" and "port" were stored, so an accepted URL overrides both.
        outcome.urlAccepted = AcceptRelayUrl(url, param);
        // The setting counts here only when the URL key is present but its value was refused.
        if (!outcome.urlAccepted && inputs.useWebsocketSetting) {
            // The relay stays the one "fqdn" named, reached over a websocket.
            param.relayPort = 0;
            param.websocketPath.clear();
            param.useWebsocket = true;
            outcome.websocketFromSetting = true;
        }
    }
    // The gateway comes last and replaces the host and port set above whenever no enforced URL was
    // accepted; a useWebsocket set just before is kept.
    if ((relayValue.isUndefined() || !hasUrl || !outcome.urlAccepted) && inputs.hostline &&
        param.useGatewayRelay) {
        param.relayHost = inputs.gatewayHost;
        param.relayPort = inputs.gatewayPort;
        outcome.gatewayUsed = true;
    }

    // Cleared ahead of the early returns, so a version from an earlier connection cannot survive
    // them.
    param.quicVersion = 0;
    if (!quicAllowed) {
        outcome.quic = QuicOutcome::kNotAllowed;
        return 0;
    }
    const QJsonValue quicValue = root.value(QLatin1String("quic_info"));
    if (quicValue.isUndefined()) {
        outcome.quic = QuicOutcome::kNoInfo;
        return 0;
    }
    const QJsonObject quic = quicValue.toObject();
    int32_t version = 0;
    if (MemberInt(quic, "version", version)) {
        if (version != 3) {
            outcome.quic = QuicOutcome::kUnsupported;
            return 0;
        }
        param.quicVersion = 3;
    }
    MemberText(quic, "server_host", param.quicServerHost);
    MemberInt(quic, "server_port", param.quicServerPort);
    // Absent keys keep what `param` held before, so the test looks at the resulting fields and not
    // at what the JSON contained.
    if (param.quicServerHost.empty() || param.quicServerPort == 0) {
        outcome.quic = QuicOutcome::kInvalidServer;
        return 0;
    }
    // QUIC shares the relay's key, which is why "relay_key_qxc" has to be read before this point.
    param.quicKey = param.relayKey;
    outcome.quic = QuicOutcome::kEnabled;
    return 0;
}

// Picks the first address source that applies: the enforced URL, the websocket setting, the
// gateway already in `param`, then the plain address and port. Unlike in ReadMultiSessionReply,
// the websocket setting needs no refused URL and shuts the gateway out.
void FillFromNewSessionAnswer(const RelayInfo& info, const RelayFillInputs& inputs,
                              ConnParam& param, RelayFillOutcome& outcome) {
    outcome = RelayFillOutcome{};
    outcome.parsed = true;
    // The gateway and plain branches do not touch this flag, so it must be reset before the
    // choice.
    param.useWebsocket = false;
    if (AcceptRelayUrl(info.GetEnforceRelayUrl(), param)) {
        outcome.urlAccepted = true;
    } else if (inputs.useWebsocketSetting) {
        param.relayHost = info.GetAddress();
        param.relayPort = 0;
        param.websocketPath.clear();
        param.useWebsocket = true;
        outcome.websocketFromSetting = true;
    } else if (inputs.hostline && param.useGatewayRelay) {
        // The extra connection goes through the self-hosted server as the
        // caller's record already says.
        outcome.gatewayUsed = true;
    } else {
        param.relayHost = info.GetAddress();
        param.relayPort = info.GetPort();
    }
    param.relayKey = info.GetRelayKey();
    param.quicVersion = 0;
    // Here the permission comes from the record itself; ReadMultiSessionReply takes it as an
    // argument.
    if (!param.enableQuic) {
        outcome.quic = QuicOutcome::kNotAllowed;
        return;
    }
    if (info.GetQuicVersion() != 3) {
        outcome.quic = QuicOutcome::kUnsupported;
        return;
    }
    param.quicVersion = 3;
    param.quicServerHost = info.GetQuicServerHost();
    param.quicServerPort = info.GetQuicServerPort();
    // quicVersion is already 3 at this point, so outcome.quic, not the version, tells whether the
    // server was usable.
    if (param.quicServerHost.empty() || param.quicServerPort == 0) {
        outcome.quic = QuicOutcome::kInvalidServer;
        return;
    }
    param.quicKey = param.relayKey;
    outcome.quic = QuicOutcome::kEnabled;
}

bool ReadStreamerAnswer(const ORLA_MSG& msg, StreamerAnswer& out) {
    out = StreamerAnswer{};
    out.type = msg.type;
    if (msg.body == nullptr || msg.bodySize < 1)
        return false;
    out.result = msg.body[0];
    // Bytes 8 to 11 exist only from a body size of 12 on; a shorter answer keeps options at 0. The
    // bytes 00 00 01 02 read as 258.
    if (msg.bodySize >= 12)
        out.options = (static_cast<uint32_t>(msg.body[8]) << 24) |
                      (static_cast<uint32_t>(msg.body[9]) << 16) |
                      (static_cast<uint32_t>(msg.body[10]) << 8) | msg.body[11];
    // A body of 24 bytes or fewer gives empty text. The answer still counts as read, with jsonOk
    // false, so callers must check that before using `json`.
    out.jsonText = BodyText(msg, 24);
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out.jsonText));
    if (doc.isObject()) {
        out.jsonOk = true;
        out.json = doc.object();
    }
    return true;
}

// ---- File-session feature authentication ----

FeatureAnswerStatus ReadFeatureAuthAnswer(const uint8_t* payload, size_t length,
                                          FeatureAuthAnswer& out) {
    out = FeatureAuthAnswer{};
    ORLA_MSG msg;
    // A payload too short for a handshake header is reported like a foreign message, leaving `out`
    // at its defaults.
    if (!ReadOrla(payload, length, msg))
        return FeatureAnswerStatus::kWrongType;
    return ReadFeatureAuthAnswer(msg, out);
}

FeatureAnswerStatus ReadFeatureAuthAnswer(const ORLA_MSG& msg, FeatureAuthAnswer& out) {
    out = FeatureAuthAnswer{};
    if (msg.body == nullptr)
        return FeatureAnswerStatus::kWrongType;
    // Recorded before the type check, so a caller can still see which message came when the status
    // is kWrongType.
    out.type = msg.type;
    out.length = msg.length;
    if (msg.type != kOrlaFeatureReply || msg.bodySize < 1)
        return FeatureAnswerStatus::kWrongType;
    out.code = msg.body[0];
    // The text starts right after the result byte; a one-byte body gives empty text.
    out.text = BodyText(msg, 1);
    return out.code == 0 ? FeatureAnswerStatus::kAccepted : FeatureAnswerStatus::kRejected;
}

void ReadFeatureGrant(const std::string& text, FeatureGrant& out) {
    out = FeatureGrant{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    // Text that is not a JSON object leaves the grant empty with flags 0, and nothing else signals
    // it, so callers have to look at the fields.
    if (!doc.isObject())
        return;
    const QJsonObject o = doc.object();
    out.fileSessionID = o.value("fileSessionID").toString().toStdString();
    out.sessionKey = o.value("sessionKey").toString().toStdString();
    out.featureOp = o.value("featureOp").toString().toStdString();
    if (!out.featureOp.empty())
        out.flags = HexStringToUInt64(out.featureOp);
}

int MapFeatureAuthReject(uint8_t code, const std::string& text) {
    switch (code) {
    case 2: return 351;
    case 19: return 350;
    case 1: {
        if (text.empty())
            return 349;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text));
        if (!doc.isObject())
            return 349;
        const QJsonValue error = doc.object().value("error");
        // The error must be a JSON number: "4" sent as text falls back to 349.
        if (error.isNull() || error.isUndefined() || !error.isDouble())
            return 349;
        const double e = error.toDouble();
        // Comparing doubles exactly works here because small whole numbers are represented
        // exactly; 4.5 matches neither case and gives 349.
        if (e == 4)
            return 355;
        if (e == 6)
            return 356;
        return 349;
    }
    default: return 349;
    }
}

// Scans tokens instead of parsing the JSON, so cut or malformed text is handled too and the
// spacing outside the masked values is preserved.
std::string MaskFeatureRequest(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    size_t i = 0;
    while (i < json.size()) {
        if (json[i] != '"') {
            out += json[i++];
            continue;
        }
        // A string token: copy it, and when it is one of the secret keys
        // followed by a colon, replace the value that follows.
        size_t end = i + 1;
        while (end < json.size() && json[end] != '"') {
            // Steps over an escaped character, so \" inside a string does not end the token.
            if (json[end] == '\\' && end + 1 < json.size())
                ++end;
            ++end;
        }
        // An unterminated string leaves `end` at the text's size; the clamp keeps tokenEnd within
        // it.
        const size_t tokenEnd = std::min(end + 1, json.size());
        const std::string token = json.substr(i, tokenEnd - i);
        out += token;
        i = tokenEnd;
        // The quotes are part of the comparison, so only a whole key matches and not a longer name
        // containing it.
        if (token != "\"osPwd\"" && token != "\"pCode\"" && token != "\"sessionKey\"")
            continue;
        size_t j = i;
        // isspace is undefined for negative values, hence the cast for bytes above 127.
        while (j < json.size() && std::isspace(static_cast<unsigned char>(json[j])))
            ++j;
        // Without a colon the token was a value and not a key. `i` still stands right behind it,
        // so the main loop copies what follows unchanged.
        if (j >= json.size() || json[j] != ':')
            continue;
        ++j;
        while (j < json.size() && std::isspace(static_cast<unsigned char>(json[j])))
            ++j;
        out += json.substr(i, j - i);
        // The value: a string to its closing quote, anything else to the
        // next comma or closing brace.
        size_t v = j;
        if (v < json.size() && json[v] == '"') {
            ++v;
            while (v < json.size() && json[v] != '"') {
                if (json[v] == '\\' && v + 1 < json.size())
                    ++v;
                ++v;
            }
            v = std::min(v + 1, json.size());
        } else {
            while (v < json.size() && json[v] != ',' && json[v] != '}' &&
                   !std::isspace(static_cast<unsigned char>(json[v])))
                ++v;
        }
        // The mask is always a quoted string, whatever the value's type: {"pCode": 12} becomes
        // {"pCode": "***"}.
        out += "\"***\"";
        // Resumes behind the secret value, so none of its bytes pass through the copying branch.
        i = v;
    }
    return out;
}

}  // namespace sessionwire
