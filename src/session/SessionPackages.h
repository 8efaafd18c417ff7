#pragma once
// Pure pieces of the session's receive path: the package-file readers and
// writers' headers, the JSON text reassembler and the media packet cutter.
// None of them does I/O; each checks every length against the bytes it was
// given before it reads, so they can be fed anything (the fuzz targets do).
// The handlers in Session_Receive.cpp read the files and call them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/FrameStages.h"

// One terminal session of the remote computer.
struct TerminalSessionRecord {
    int32_t id = 0;
    std::string name;
    std::string sessionName;
    std::string status;
    bool checked = false;  // the session currently shown
};

// The last streamer settings the agent reported.
struct StreamerSettings {
    int blankScreen = -1;
    int lockInput = -1;
    int fps = 0;
    int showCursor = -1;
    std::string captor;
    std::string hwAcceleration;
    int videoProfile = -1;
};

namespace sessionpkg {

constexpr uint64_t kPackageHeaderSize = 64;
constexpr uint64_t kClipboardItemHeaderSize = 72;
constexpr uint64_t kPrintHeaderSize = 20;
constexpr uint32_t kClipboardPackageType = 253;
constexpr uint32_t kChatPackageType = 250;
// Texts of the clipboard and chat packages are cut to this many bytes.
constexpr size_t kMaxPackageText = 2097152;
// Caps on what a peer-written size may make us allocate.
constexpr uint64_t kMaxCursorTotal = 4ull << 20;
constexpr uint64_t kMaxMonitorTotal = 1ull << 20;
// Streamer settings and terminal sessions: a few hundred bytes of JSON in
// practice.
constexpr uint64_t kMaxSettingsTotal = 1ull << 20;
// Of a clipboard package's text no more is read than a package keeps, and
// one byte beyond it to tell a longer text (which is cut like this side's).
constexpr uint64_t kMaxClipboardRead = kMaxPackageText + 1;
// The largest cursor image, in pixels each way; its declared size is
// checked before the image is decoded.
constexpr int kMaxCursorSide = 1024;
constexpr uint32_t kMaxVideoPacket = 32u << 20;
constexpr uint32_t kMaxAudioPacket = 1u << 20;
// The longest JSON text that fits one record after its 8-byte header.
constexpr uint32_t kMaxJsonText = 65527;
// Payload steps of the intake threads (each under its own lock hold).
constexpr size_t kVideoStep = 1024;
constexpr size_t kAudioStep = 128;
// The step of a cutter that takes whole frames at once (the receive
// threads): as large as any frame's payload.
constexpr size_t kMaxPayloadStep = 1u << 16;

// A received data record copied into its fixed-size block, zero-filled
// behind it; false (nothing written) for a record longer than the block.
constexpr size_t kDataRecordBlock = 1464;
bool FillDataRecordBlock(const uint8_t* payload, uint32_t length, uint8_t* block);
// The 32-byte audio format record: zeroed, then the first at most 28 bytes
// of the format frame at offset 4 (still in the frame's byte order).
void FillAudioFormat(const uint8_t* payload, uint32_t length, uint8_t out[32]);

uint32_t GetLE32(const uint8_t* p);
uint16_t GetLE16(const uint8_t* p);

// The size field of a 64-byte package header.
uint32_t PackageSize(const uint8_t* header);

// A received package name is used only when it is one plain path component.
bool IsPlainFileName(const std::string& name);

// Sizes of package bodies, checked against the file before anything is
// allocated. Each returns false when the announced length does not fit what
// follows in the file (fileSize is the whole file).
// JSON packages (streamer settings, terminal sessions, monitor layout): the
// header's size field, at most fileSize - 64 (and maxLength when non-zero).
bool PlanJsonBody(const uint8_t* header, uint64_t fileSize, uint64_t maxLength,
                  uint64_t& length);
// Clipboard package: the item header's text length (offset 68), of which
// at most kMaxClipboardRead bytes are to be read.
bool PlanClipboardText(const uint8_t* itemHeader, uint64_t fileSize, uint64_t& length);
// Print package: the print type (offset 12) and the document length (16).
bool PlanPrintDocument(const uint8_t* printHeader, uint64_t fileSize, uint32_t& printType,
                       uint64_t& length);
// Cursor package: the image length (total - 8).
enum class CursorPlan { kOk, kTooSmall, kBeyondFile };
CursorPlan PlanCursorImage(const uint8_t* header, uint64_t fileSize, uint64_t& imageLength);

// The clipboard text: the bytes up to the first NUL.
std::string TextUpToNul(const uint8_t* data, size_t n);

// Reads a streamer-settings object. False with the parser's text in error
// when it is not JSON (nothing changed); canBlank is set when the object has
// "CanEnableBlankScreen".
bool ParseStreamerSettings(const char* json, size_t n, StreamerSettings& io, int& canBlank,
                           bool& hasCanBlank, std::string& error);

// Reads a terminal-session list into out (which the caller emptied).
enum class TerminalParse { kNotJson, kNoSessions, kOk };
TerminalParse ParseTerminalSessions(const char* json, size_t n,
                                    std::map<int32_t, TerminalSessionRecord>& out,
                                    bool& consoleFlag, std::string& error);

// How many bytes of text a package keeps: all of a text up to 2 MiB; a
// longer one is cut at 2 MiB and then back to the start of a multi-byte
// sequence the cut split.
size_t PackageTextLength(const char* text, size_t n);

// The 136 bytes in front of a clipboard package's data (dataLength counts
// the text and its NUL).
void BuildClipboardHeader(uint32_t dataLength, uint8_t out[136]);
// The 64-byte header of a chat package carrying textLength bytes.
void BuildChatHeader(uint32_t textLength, uint8_t out[64]);

// Puts JSON texts back together from TLV 49 records: a first record holds
// an 8-byte header (u32 length, u32 0) and the text, or the header alone
// announcing a text that fills the next record.
class JsonReassembler {
public:
    enum class Outcome { kNeedMore, kText, kDropped };
    // On kText, text holds the text; on kDropped, why says what was wrong.
    Outcome Feed(const uint8_t* payload, uint32_t length, std::string& text, std::string& why);

private:
    uint32_t pending_ = 0;
};

// Cuts media packets out of a byte stream: a header of 32-bit little-endian
// words (length, timestamp, then the stream id and the extra word when
// announced) and length payload bytes. Fed any split of the stream.
class MediaPacketCutter {
public:
    struct Packet {
        uint32_t length = 0;
        uint32_t timestamp = 0;
        uint32_t streamId = 0;
        uint32_t extra = 0;
        std::vector<uint8_t> payload;
        framestages::Marks stages;  // taken only while measuring
    };
    enum class Event { kNone, kHeader, kPacket, kOversize };

    MediaPacketCutter(uint32_t maxLength, size_t step) : maxLength_(maxLength), step_(step) {}

    // Bytes to take for the next step: what the header still lacks, or the
    // rest of the payload up to one step. Latches the header's shape at the
    // start of a packet.
    size_t Wanted(bool withStreamId, bool withExtra);
    // Takes up to n bytes (at most Wanted); returns how many it used and
    // reports kHeader once the header is complete (the length is then
    // known and checked), kPacket when the packet is whole (read it with
    // TakePacket), kOversize when the length is above the cap (nothing is
    // allocated; the cutter stays there).
    size_t Feed(const uint8_t* data, size_t n, Event& event);
    // The finished packet; the cutter starts the next one.
    Packet TakePacket();
    const Packet& Current() const { return packet_; }
    // The stage marks of the packet being cut (valid from kHeader on).
    framestages::Marks& CurrentStages() { return packet_.stages; }

private:
    uint32_t maxLength_;
    size_t step_;
    uint8_t header_[16] = {};
    size_t headerSize_ = 8;
    size_t headerGot_ = 0;
    bool inPayload_ = false;
    bool oversize_ = false;
    bool shapeLatched_ = false;
    bool withStreamId_ = false;
    bool withExtra_ = false;
    Packet packet_;
};

}  // namespace sessionpkg
