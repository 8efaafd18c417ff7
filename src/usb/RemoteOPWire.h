#pragma once
// The RemoteOP stream's wire: TLV frames (type byte, zero byte, 16-bit
// little-endian payload length), the handshake message and its answer, the
// ping and its answer, and two-part records cut into pieces. Pure: no socket,
// lock or thread; the reassembler takes frames one at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usb/RemoteOPRecord.h"

namespace remoteop {

constexpr uint8_t kTlvHandshake = 32;
constexpr uint8_t kTlvCommand = 37;
constexpr uint8_t kTlvCommandReply = 38;
constexpr uint8_t kTlvJson = 49;

constexpr size_t kTlvHeaderSize = 4;
constexpr size_t kMaxFramePayload = 65535;
constexpr size_t kRecordPiece = 1920;
constexpr size_t kRecordHeaderSize = 8;

constexpr size_t kHandshakeSize = 1560;
constexpr size_t kHandshakeJsonOffset = 24;
constexpr size_t kHandshakeJsonMax = kHandshakeSize - kHandshakeJsonOffset;  // 1536
constexpr uint16_t kHandshakeType = 39;
constexpr uint16_t kHandshakeAnswerType = 40;
constexpr size_t kHandshakeAnswerBuffer = 1624;
constexpr size_t kHandshakeAnswerMin = 5;

constexpr size_t kPingSize = 64;
constexpr uint16_t kPingCommand = 1;
constexpr size_t kPingAnswerMin = 8;

// A received record may not ask for more than this; a peer announcing more
// ends the connection before anything of that size is reserved.
constexpr uint32_t kMaxJsonLength = 64 * 1024;
constexpr uint32_t kMaxDataLength = 16 * 1024 * 1024 + 64 * 1024;

// Result codes of the connection.
constexpr int kOk = 0;
constexpr int kSendFailed = 325;
constexpr int kRecvFailed = 326;
constexpr int kStopping = 327;
constexpr int kInvalidArgument = 343;
constexpr int kBadHandshakeAnswer = 354;

struct TlvHeader {
    uint8_t type = 0;
    uint16_t length = 0;
};
void EncodeTlvHeader(uint8_t type, uint16_t length, uint8_t out[kTlvHeaderSize]);
TlvHeader DecodeTlvHeader(const uint8_t in[kTlvHeaderSize]);

// {"remoteSessionID", "sessionKey"} in Qt's indented form.
std::string HandshakeJson(const std::string& remoteSessionId, const std::string& sessionKey);
// The 1560-byte handshake message; kInvalidArgument (out untouched) when the
// JSON does not fit its 1536 bytes.
int BuildHandshake(const std::string& remoteSessionId, const std::string& sessionKey,
                   std::vector<uint8_t>& out);

enum class HandshakeVerdict { kAccepted, kRefused, kMalformed };
struct HandshakeAnswer {
    HandshakeVerdict verdict = HandshakeVerdict::kMalformed;
    uint16_t type = 0;
    uint16_t size = 0;
    uint8_t result = 0;
};
// Needs 5 bytes and type 40; accepted only with result 0. Bytes past the
// fifth are never read.
HandshakeAnswer ReadHandshakeAnswer(const uint8_t* payload, size_t length);

std::vector<uint8_t> BuildPing(uint32_t tick, uint32_t roundTrip);
// True for a ping answer (at least 8 bytes, command 1); tick is the echoed one.
bool ReadPingAnswer(const uint8_t* payload, size_t length, uint32_t* tick);

// The 8-byte record header.
std::vector<uint8_t> BuildRecordHeader(uint32_t jsonLength, uint32_t dataLength);

// The pieces after the record header: the JSON bytes, then the data bytes,
// each cut at 1920 bytes; a piece never mixes the two.
struct RecordPiece {
    const uint8_t* bytes;
    size_t length;
};
std::vector<RecordPiece> PlanRecord(const uint8_t* json, size_t jsonLength, const uint8_t* data,
                                    size_t dataLength);

// Reassembles records from the payloads of type-49 frames in order.
class RecordAssembler {
public:
    enum class Status {
        kIdle,      // nothing in progress (an empty frame between records)
        kPartial,   // a record is in progress
        kComplete,  // Take() gives the finished record
        kProtocolError,
    };
    Status Feed(const uint8_t* payload, size_t length);
    // The finished record, parts followed by their zero byte; null unless
    // the last Feed gave kComplete.
    std::unique_ptr<RemoteOPRecord> Take();
    // Why the last kProtocolError happened.
    const std::string& Error() const { return error_; }

private:
    std::unique_ptr<RemoteOPRecord> record_;
    std::unique_ptr<RemoteOPRecord> done_;
    std::string error_;
};

}  // namespace remoteop
