/*
 * Reads and builds the fixed byte layouts of session packages, turns their JSON bodies into
 * records and reassembles streamed texts and media packets. The Plan functions take raw header
 * bytes and the file size and yield a body length that fits the file; the parsers work on bytes
 * already in memory. State between calls exists in just two classes. JsonReassembler remembers a
 * text announced for the next record. MediaPacketCutter alternates Wanted and Feed until Feed
 * reports kPacket, and TakePacket must then be called before the next packet can begin.
 */
#include "session/SessionPackages.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace sessionpkg {

// Built from single bytes, so p needs no alignment and the host's byte order does not matter. The
// bytes 78 56 34 12 give 0x12345678. Four bytes must be readable.
uint32_t GetLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t GetLE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

namespace {
void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// What follows the package header in the file, never negative.
uint64_t AfterHeader(uint64_t fileSize, uint64_t headers) {
    // A plain subtraction would wrap for a file shorter than its headers and let a huge length
    // pass the Plan checks.
    return fileSize > headers ? fileSize - headers : 0;
}

// A JSON value read as "bool or int": a boolean gives 0 or 1, a number its
// whole part (clamped), anything else 0.
int IntOf(const QJsonValue& v, bool boolCounts) {
    // With boolCounts false a boolean reads as 0, so true is not mistaken for a count of 1.
    if (v.isBool())
        return boolCounts && v.toBool() ? 1 : 0;
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    if (std::isnan(d))
        return 0;
    // The range is settled before the cast, because converting a double outside the range of int
    // is undefined behaviour.
    if (d >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (d <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(d);
}

bool ParseObject(const char* json, size_t n, QJsonObject& out, std::string& error) {
    // The length is cast to int for QByteArray below; a larger n would turn negative or be cut.
    if (n > static_cast<size_t>(std::numeric_limits<int>::max())) {
        error = "document too large";
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(json, static_cast<int>(n)), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = parseError.errorString().toStdString();
        return false;
    }
    out = doc.object();  // an array reads as an empty object
    return true;
}
}  // namespace

bool FillDataRecordBlock(const uint8_t* payload, uint32_t length, uint8_t* block) {
    if (length > kDataRecordBlock)
        return false;
    // The block is cleared first, so a short record leaves no bytes of an earlier one behind it.
    std::memset(block, 0, kDataRecordBlock);
    if (length > 0)
        std::memcpy(block, payload, length);
    return true;
}

void FillAudioFormat(const uint8_t* payload, uint32_t length, uint8_t out[32]) {
    std::memset(out, 0, 32);
    // 28 is the 32-byte record less the 4 leading bytes, which stay zero. A longer frame loses its
    // tail, a shorter one leaves zeros.
    const uint32_t n = std::min<uint32_t>(length, 28);
    if (n > 0)
        std::memcpy(out + 4, payload, n);
}

uint32_t PackageSize(const uint8_t* header) { return GetLE32(header + 16); }

// Refuses names that would lead out of the directory they are joined to. An embedded NUL is
// refused too, since a C path call would stop there and see a different name.
bool IsPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool PlanJsonBody(const uint8_t* header, uint64_t fileSize, uint64_t maxLength,
                  uint64_t& length) {
    // Written before the checks, so length holds the announced size even when the result is false.
    // For a file of 100 bytes at most 36 pass; 0 passes as an empty body.
    length = PackageSize(header);
    if (maxLength != 0 && length > maxLength)
        return false;
    return length <= AfterHeader(fileSize, kPackageHeaderSize);
}

bool PlanClipboardText(const uint8_t* itemHeader, uint64_t fileSize, uint64_t& length) {
    length = GetLE32(itemHeader + 68);
    // The announced length is compared with the file before it is clamped. Clamped first, a false
    // length above the cap could pass as one that fits.
    if (length > AfterHeader(fileSize, kPackageHeaderSize + kClipboardItemHeaderSize))
        return false;
    length = std::min(length, kMaxClipboardRead);
    return true;
}

bool PlanPrintDocument(const uint8_t* printHeader, uint64_t fileSize, uint32_t& printType,
                       uint64_t& length) {
    printType = GetLE32(printHeader + 12);
    length = GetLE32(printHeader + 16);
    return length <= AfterHeader(fileSize, kPackageHeaderSize + kPrintHeaderSize);
}

CursorPlan PlanCursorImage(const uint8_t* header, uint64_t fileSize, uint64_t& imageLength) {
    const uint64_t total = PackageSize(header);
    imageLength = 0;
    // Has to come before the subtraction below, which would wrap for a total under 8. A total of
    // exactly 8 is accepted with an image length of 0.
    if (total < 8)
        return CursorPlan::kTooSmall;
    if (total > kMaxCursorTotal || total > AfterHeader(fileSize, kPackageHeaderSize))
        return CursorPlan::kBeyondFile;
    imageLength = total - 8;
    return CursorPlan::kOk;
}

std::string TextUpToNul(const uint8_t* data, size_t n) {
    const void* nul = n ? std::memchr(data, 0, n) : nullptr;
    const size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : n;
    return std::string(reinterpret_cast<const char*>(data), len);
}

// Keys that are absent leave their fields in io as they were, so a partial object updates just
// what it names. A present key of the wrong type still overwrites: a number reads as 0 for
// captor's kind only as an empty string.
bool ParseStreamerSettings(const char* json, size_t n, StreamerSettings& io, int& canBlank,
                           bool& hasCanBlank, std::string& error) {
    QJsonObject obj;
    hasCanBlank = false;
    if (!ParseObject(json, n, obj, error))
        return false;
    if (obj.contains("CanEnableBlankScreen")) {
        hasCanBlank = true;
        canBlank = IntOf(obj.value("CanEnableBlankScreen"), true);
    }
    if (obj.contains("BlankScreen"))
        io.blankScreen = IntOf(obj.value("BlankScreen"), true);
    if (obj.contains("LockInput"))
        io.lockInput = IntOf(obj.value("LockInput"), true);
    if (obj.contains("Fps"))
        io.fps = IntOf(obj.value("Fps"), false);
    if (obj.contains("encoderProfile"))
        io.videoProfile = IntOf(obj.value("encoderProfile"), false);
    if (obj.contains("ShowCursor"))
        io.showCursor = IntOf(obj.value("ShowCursor"), true);
    if (obj.contains("captor"))
        io.captor = obj.value("captor").toString().toStdString();
    if (obj.contains("hwAcceleration"))
        io.hwAcceleration = obj.value("hwAcceleration").toString().toStdString();
    return true;
}

TerminalParse ParseTerminalSessions(const char* json, size_t n,
                                    std::map<int32_t, TerminalSessionRecord>& out,
                                    bool& consoleFlag, std::string& error) {
    consoleFlag = false;
    QJsonObject obj;
    if (!ParseObject(json, n, obj, error))
        return TerminalParse::kNotJson;
    if (!obj.contains("sessions"))
        return TerminalParse::kNoSessions;
    // A "sessions" value that is not an array reads as an empty one, so the result is kOk with no
    // records added.
    const QJsonArray sessions = obj.value("sessions").toArray();
    for (const QJsonValue& element : sessions) {
        if (!element.isObject())
            continue;
        const QJsonObject e = element.toObject();
        if (e.isEmpty())
            continue;
        TerminalSessionRecord r;
        // The agent sends the id as a string; a number reads as 0.
        r.id = e.value("id").toString().toInt();
        r.name = e.value("name").toString().toStdString();
        r.sessionName = e.value("sessionname").toString().toStdString();
        r.status = e.value("status").toString().toStdString();
        // The value must be the string "true"; a JSON boolean converts to an empty string and
        // leaves the session unchecked.
        r.checked = e.value("checked").toString() == QLatin1String("true");
        // The flag becomes true when the text is "false". If several checked sessions carry the
        // key, the last one decides, even one whose record is then dropped for a repeated id.
        if (r.checked && e.contains("console") && !e.value("console").isNull())
            consoleFlag = e.value("console").toString() == QLatin1String("false");
        out.emplace(r.id, std::move(r));  // an id seen before keeps its first record
    }
    return TerminalParse::kOk;
}

size_t PackageTextLength(const char* text, size_t n) {
    if (n <= kMaxPackageText)
        return n;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    // Example: a three-byte character has two bytes before the cut. The loop steps over one
    // continuation byte (back = 1), the lead byte asks for need = 3, and 1 + 1 < 3 returns
    // 2097150, the character's start. With all three bytes before the cut, back is 2 and the cut
    // stays at 2097152.
    size_t cut = kMaxPackageText;
    // Find the start of the sequence the cut falls in or right after.
    size_t lead = cut;
    size_t back = 0;
    // Four steps are enough, as a UTF-8 sequence has at most three continuation bytes; the bound
    // also keeps malformed text from being scanned far back.
    while (lead > 0 && back < 4 && (p[lead - 1] & 0xC0) == 0x80) {
        --lead;
        ++back;
    }
    if (lead == 0)
        return cut;
    const uint8_t b = p[lead - 1];
    size_t need = 0;
    if (b < 0x80)
        need = 1;
    else if ((b & 0xE0) == 0xC0)
        need = 2;
    else if ((b & 0xF0) == 0xE0)
        need = 3;
    else if ((b & 0xF8) == 0xF0)
        need = 4;
    else
        return cut;  // not a lead byte: nothing to mend
    // The sequence starting at lead-1 holds back continuation bytes before
    // the cut; when it needs more, the cut split it.
    if (back + 1 < need)
        return lead - 1;
    return cut;
}

void BuildClipboardHeader(uint32_t dataLength, uint8_t out[136]) {
    std::memset(out, 0, 136);
    std::memcpy(out, "1.0.0.0", 8);
    PutLE32(out + 8, kClipboardPackageType);
    // Counts the 72-byte item header and the data but not the 64-byte package header, so 10 bytes
    // of data give 82.
    PutLE32(out + 16, 72 + dataLength);
    std::memcpy(out + 64, "1.0", 4);
    out[80] = 1;
    // Offset 132 is 64 + 68, the place where PlanClipboardText reads the text length.
    PutLE32(out + 132, dataLength);
}

void BuildChatHeader(uint32_t textLength, uint8_t out[64]) {
    std::memset(out, 0, 64);
    std::memcpy(out, "1.0.0.0", 8);
    PutLE32(out + 8, kChatPackageType);
    // Here the size includes the 64-byte header itself, unlike in the clipboard package: 10 bytes
    // of text give 74.
    PutLE32(out + 16, 64 + textLength);
}

JsonReassembler::Outcome JsonReassembler::Feed(const uint8_t* payload, uint32_t length,
                                               std::string& text, std::string& why) {
    if (pending_ != 0) {
        const uint32_t want = pending_;
        // Cleared before the length check, so a continuation that is too short costs one text and
        // the next record is read as a new header again.
        pending_ = 0;
        if (length < want) {
            why = "continuation of " + std::to_string(length) + " bytes, " +
                  std::to_string(want) + " announced";
            return Outcome::kDropped;
        }
        text.assign(reinterpret_cast<const char*>(payload), want);
        return Outcome::kText;
    }
    if (length < 4) {
        why = "record of " + std::to_string(length) + " bytes holds no length";
        return Outcome::kDropped;
    }
    const uint32_t announced = GetLE32(payload);
    if (announced > kMaxJsonText) {
        why = "announced length " + std::to_string(announced) + " is above " +
              std::to_string(kMaxJsonText);
        return Outcome::kDropped;
    }
    // A record of the header alone announces the text as the next record,
    // however short the text is.
    if (length == 8 && announced == 0) {
        why = "empty text announced";
        return Outcome::kDropped;
    }
    // With 5 announced, a record of 8 bytes still means the text comes next. With 100 announced, a
    // record of 60 bytes does too, and whatever follows its header is not kept.
    if (length == 8 || announced > length) {
        pending_ = announced;  // the text is the next record
        return Outcome::kNeedMore;
    }
    // Catches lengths that cover the text but not the header as well: 50 announced in a record of
    // 55 bytes needs 58.
    if (static_cast<uint64_t>(length) < 8ull + announced) {
        why = "record of " + std::to_string(length) + " bytes cannot hold the header and " +
              std::to_string(announced) + " bytes";
        return Outcome::kDropped;
    }
    text.assign(reinterpret_cast<const char*>(payload) + 8, announced);
    return Outcome::kText;
}

size_t MediaPacketCutter::Wanted(bool withStreamId, bool withExtra) {
    if (oversize_)
        return 0;
    if (!inPayload_) {
        // The shape is fixed once per packet. Flags that change while a header is half read take
        // effect after TakePacket; otherwise headerSize_ could shift under the bytes already
        // stored.
        if (!shapeLatched_) {
            withStreamId_ = withStreamId;
            withExtra_ = withExtra;
            headerSize_ = 8 + (withStreamId ? 4 : 0) + (withExtra ? 4 : 0);
            shapeLatched_ = true;
        }
        return headerSize_ - headerGot_;
    }
    // Gives 0 once the payload is complete, until TakePacket resets the cutter.
    return std::min<size_t>(step_, packet_.length - packet_.payload.size());
}

size_t MediaPacketCutter::Feed(const uint8_t* data, size_t n, Event& event) {
    event = Event::kNone;
    if (oversize_ || n == 0)
        return 0;
    // Covers a Feed without a preceding Wanted: the packet then takes the shape of the one before,
    // or the plain 8-byte header at the start.
    if (!shapeLatched_)
        Wanted(withStreamId_, withExtra_);
    if (!inPayload_) {
        const size_t take = std::min(n, headerSize_ - headerGot_);
        std::memcpy(header_ + headerGot_, data, take);
        headerGot_ += take;
        if (headerGot_ < headerSize_)
            return take;
        packet_ = Packet();
        packet_.length = GetLE32(header_);
        packet_.timestamp = GetLE32(header_ + 4);
        size_t at = 8;
        if (withStreamId_) {
            packet_.streamId = GetLE32(header_ + at);
            at += 4;
        }
        if (withExtra_)
            packet_.extra = GetLE32(header_ + at);
        // The length comes from the stream, so it is checked before reserve acts on it. No method
        // clears oversize_, so from here on Wanted and Feed return 0.
        if (packet_.length > maxLength_) {
            oversize_ = true;
            event = Event::kOversize;
            return take;
        }
        packet_.payload.reserve(packet_.length);
        inPayload_ = true;
        // An empty packet has no payload bytes to complete it later, so it is reported whole at
        // once and kHeader is skipped.
        event = packet_.length == 0 ? Event::kPacket : Event::kHeader;
        return take;
    }
    // The step limits what Wanted asks for, not what is taken here; the cap is the packet's end,
    // so bytes of the next packet stay with the caller.
    const size_t take = std::min(n, static_cast<size_t>(packet_.length - packet_.payload.size()));
    packet_.payload.insert(packet_.payload.end(), data, data + take);
    if (packet_.payload.size() == packet_.length)
        event = Event::kPacket;
    return take;
}

MediaPacketCutter::Packet MediaPacketCutter::TakePacket() {
    Packet out = std::move(packet_);
    // A moved-from packet has unspecified payload contents and keeps its old length, so it is
    // replaced before the next header is read.
    packet_ = Packet();
    inPayload_ = false;
    headerGot_ = 0;
    shapeLatched_ = false;
    return out;
}

}  // namespace sessionpkg
