/*
 * Turns the JSON text of a reply into a checked record, or into a failure with its reason in why.
 * The readers start with ParseObject, take members out as text and convert numeric text through
 * ParseU64 and its narrower wrappers. A failed test returns at once, so the order of the tests
 * decides which verdict and reason the caller gets, and the record may be left half filled. The
 * two functions at the end parse nothing: one gives the length a block must have, the other judges
 * a file name.
 */
#include "ftc/FTCReplyReaders.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cctype>
#include <climits>
#include <cmath>

namespace ftcreply {

namespace {

bool ParseObject(const char* json, int jsonLength, QJsonObject& out, std::string& why) {
    if (!json || jsonLength <= 0) {
        why = "empty JSON part";
        return false;
    }
    QJsonParseError error{};
    // fromRawData wraps the caller's bytes without copying them, so the buffer needs no
    // terminating NUL but must stay unchanged while the parse runs.
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromRawData(json, jsonLength), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        why = "not a JSON object";
        return false;
    }
    out = doc.object();
    return true;
}

// Every value is read as text: a value that is not a string reads as empty.
std::string Text(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString().toStdString() : std::string();
}

// True for a JSON null but not for an absent key: that gives an undefined value, whose isNull() is
// false, and then reads as empty text.
bool IsNull(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).isNull();
}

// Decimal digits after optional blanks; false on no digits or overflow.
bool ParseU64(const std::string& s, uint64_t& out) {
    // Reading stops at the first non-digit and the rest is ignored, so "12ab" gives 12. On false,
    // out keeps its old value, which ReadDownloadFile relies on for its times.
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    if (i < s.size() && s[i] == '+')
        ++i;
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i])))
        return false;
    uint64_t v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        const uint64_t d = static_cast<uint64_t>(s[i] - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With v =
        // 1844674407370955161, a next digit 5 just reaches UINT64_MAX and passes, while 6 is
        // refused.
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

bool ParseI64(const std::string& s, int64_t& out) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        negative = s[i++] == '-';
    uint64_t v = 0;
    // ParseU64 skips blanks itself, so the extra test on the character after the sign is what
    // refuses "- 5".
    if (!ParseU64(s.substr(i), v) || (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))))
        return false;
    // Limiting the magnitude to INT64_MAX keeps the negation below from overflowing; the text of
    // INT64_MIN is therefore refused.
    if (v > static_cast<uint64_t>(INT64_MAX))
        return false;
    out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

// "%d": an int32, 0 when the text does not parse or leaves the range.
int32_t ParseI32OrZero(const std::string& s) {
    int64_t v = 0;
    if (!ParseI64(s, v) || v < INT32_MIN || v > INT32_MAX)
        return 0;
    return static_cast<int32_t>(v);
}

// A block number: a decimal text, or a JSON number that is a whole value.
bool ReadBlockNumber(const QJsonValue& v, int64_t& out) {
    if (v.isString())
        return ParseI64(v.toString().toStdString(), out);
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Up to 1e15, below 2^53, a double holds whole numbers exactly, so the cast loses nothing:
        // 3.0 gives 3 and 3.5 is refused. Negative numbers pass here and are left to the caller's
        // range test.
        if (!std::isfinite(d) || d != std::floor(d) || d < -1e15 || d > 1e15)
            return false;
        out = static_cast<int64_t>(d);
        return true;
    }
    return false;
}

// Bounds the number to 0..INT32_MAX only; no file size is known here to tell whether the block
// exists.
bool ReadBlockID(const std::string& text, int32_t& out) {
    int64_t v = 0;
    if (!ParseI64(text, v) || v < 0 || v > INT32_MAX)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

// FTCSession runs this on outgoing requests as well as on replies. A failure on "request" leaves
// fileID already filled, so a caller must not use out after false; PutRequest resets its Route for
// that reason.
bool ReadRoute(const char* json, int jsonLength, Route& out, std::string& why) {
    QJsonObject o;
    if (!ParseObject(json, jsonLength, o, why))
        return false;
    out.fileID = Text(o, "fileID");
    if (out.fileID.empty()) {
        why = "null file ID";
        return false;
    }
    out.request = Text(o, "request");
    if (out.request.empty()) {
        why = "null request";
        return false;
    }
    return true;
}

Verdict ReadDownloadFile(const char* json, int jsonLength, int dataLength, DownloadFileReply& out,
                         std::string& why) {
    out = DownloadFileReply();
    QJsonObject o;
    if (!ParseObject(json, jsonLength, o, why))
        return Verdict::kInvalid;
    out.fileID = Text(o, "fileID");
    if (out.fileID.empty()) {
        why = "NULL file ID";
        return Verdict::kInvalid;
    }
    // Tested before dates and sizes, so a refusal that carries none of them is still kRefused. An
    // empty or non-string "error" counts as no error.
    if (!IsNull(o, "error")) {
        out.error = Text(o, "error");
        if (!out.error.empty()) {
            why = "Got error from QXS";
            return Verdict::kRefused;
        }
    }
    if (IsNull(o, "createDate")) {
        why = "Wrong create date";
        return Verdict::kInvalid;
    }
    if (IsNull(o, "modifyDate")) {
        why = "Wrong modify date";
        return Verdict::kInvalid;
    }
    // The three times are read in turn into one value, so a time that does
    // not parse repeats the one before it.
    uint64_t t = 0;
    ParseU64(Text(o, "createDate"), t);
    out.createTime = t;
    ParseU64(Text(o, "modifyDate"), t);
    out.modifyTime = t;
    // Only a JSON null takes the create time. An absent "accessDate" goes to the other branch,
    // where the failed parse leaves the modify time in t.
    if (IsNull(o, "accessDate")) {
        out.accessNull = true;
        out.accessTime = out.createTime;
    } else {
        ParseU64(Text(o, "accessDate"), t);
        out.accessTime = t;
    }
    if (IsNull(o, "fileSize") || !ParseU64(Text(o, "fileSize"), out.fileSize)) {
        why = "Wrong file size";
        return Verdict::kInvalid;
    }
    int64_t blockSize = 0;
    if (IsNull(o, "blockSize") || !ParseI64(Text(o, "blockSize"), blockSize)) {
        why = "Wrong block size";
        return Verdict::kInvalid;
    }
    // An empty file may announce any block size up to the bound (0 included);
    // any other file needs a usable one.
    if (blockSize < (out.fileSize ? 1 : 0) || blockSize > kMaxBlockSize) {
        why = "block size out of range";
        return Verdict::kInvalid;
    }
    out.blockSize = static_cast<int32_t>(blockSize);
    // Rounds up without adding to fileSize, which could wrap: 2500 bytes in blocks of 1000 give 2
    // + 1 = 3. An empty file skips the division, as its block size may be 0.
    uint64_t count = 0;
    if (out.fileSize)
        count = out.fileSize / static_cast<uint64_t>(blockSize) +
                (out.fileSize % static_cast<uint64_t>(blockSize) ? 1 : 0);
    // A missing or non-array "blocks" reads as an empty list, which passes only for an empty file.
    const QJsonArray blocks = o.value(QLatin1String("blocks")).toArray();
    if (count > INT32_MAX) {
        why = "blocks do not cover the file";
        return Verdict::kInvalid;
    }
    out.blockCount = static_cast<int32_t>(count);
    for (const QJsonValue& element : blocks) {
        const QJsonObject b = element.toObject();
        const QJsonValue id = b.value(QLatin1String("id"));
        const QJsonValue md5 = b.value(QLatin1String("md5"));
        int64_t n = 0;
        if (!element.isObject() || id.isUndefined() || id.isNull() || md5.isUndefined() ||
            md5.isNull() || !ReadBlockNumber(id, n)) {
            // A skipped element is not an error in itself, but the cover test below fails unless
            // another element names that block.
            ++out.skippedBlocks;
            continue;
        }
        if (n < 0 || static_cast<uint64_t>(n) >= count) {
            why = "block id out of range";
            return Verdict::kInvalid;
        }
        // emplace keeps the first entry of an id, so a repeat neither replaces the MD5 nor raises
        // the size. As ids are already within 0..count - 1, a size equal to count means none is
        // missing.
        out.blocks.emplace(static_cast<int>(n), md5.isString() ? md5.toString().toStdString()
                                                               : std::string());
    }
    // The list must name every block of the file exactly once.
    if (out.blocks.size() != count) {
        why = "blocks do not cover the file";
        return Verdict::kInvalid;
    }
    if (!IsNull(o, "compressedOption"))
        out.compressedOption = ParseI32OrZero(Text(o, "compressedOption"));
    const std::string blockID = Text(o, "blockID");
    // Without both a block number and data the reply is still kOk, with hasBlock false. The number
    // must be text here, unlike "id" in the list, which may also be a JSON number.
    if (!blockID.empty() && dataLength >= 1) {
        out.hasBlock = true;
        if (!ReadBlockID(blockID, out.blockID)) {
            why = "Wrong block ID";
            return Verdict::kInvalid;
        }
        out.md5 = Text(o, "md5");
        if (out.md5.empty()) {
            why = "NULL MD5";
            return Verdict::kInvalid;
        }
        out.compressedType = ParseI32OrZero(Text(o, "compressedType"));
    }
    return Verdict::kOk;
}

Verdict ReadDownloadBlock(const char* json, int jsonLength, int dataLength, DownloadBlockReply& out,
                          std::string& why) {
    out = DownloadBlockReply();
    QJsonObject o;
    if (!ParseObject(json, jsonLength, o, why))
        return Verdict::kInvalid;
    out.fileID = Text(o, "fileID");
    if (IsNull(o, "fileID") || out.fileID.empty()) {
        why = "NULL file ID";
        return Verdict::kInvalid;
    }
    if (!IsNull(o, "error")) {
        out.error = Text(o, "error");
        if (!out.error.empty()) {
            why = "Got error from QXS download block";
            return Verdict::kRefused;
        }
    }
    // Placed after the error test, so a refusal without data gives kRefused and not kInvalid.
    if (dataLength < 1) {
        why = "Wrong parameter";
        return Verdict::kInvalid;
    }
    // A missing block number would otherwise read as block 0.
    if (IsNull(o, "blockID") || !ReadBlockID(Text(o, "blockID"), out.blockID)) {
        why = "Wrong block ID";
        return Verdict::kInvalid;
    }
    if (IsNull(o, "md5")) {
        why = "NULL MD5";
        return Verdict::kInvalid;
    }
    out.md5 = Text(o, "md5");
    out.compressedType = ParseI32OrZero(Text(o, "compressedType"));
    return Verdict::kOk;
}

Verdict ReadUploadFile(const char* json, int jsonLength, UploadFileReply& out, std::string& why) {
    out = UploadFileReply();
    QJsonObject o;
    if (!ParseObject(json, jsonLength, o, why))
        return Verdict::kInvalid;
    out.fileID = Text(o, "fileID");
    out.error = Text(o, "error");
    if (!out.error.empty()) {
        why = "Got error from QXS";
        return Verdict::kRefused;
    }
    out.compressedOption = ParseI32OrZero(Text(o, "compressedOption"));
    const std::string blockID = Text(o, "blockID");
    // The block number is optional: absent or empty leaves hasBlockID false and the reply kOk, but
    // text that is present and malformed fails it.
    if (!blockID.empty()) {
        if (!ReadBlockID(blockID, out.blockID)) {
            why = "Wrong block ID";
            return Verdict::kInvalid;
        }
        out.hasBlockID = true;
    }
    return Verdict::kOk;
}

// Reads no "error" member, so the result is kOk or kInvalid, never kRefused.
Verdict ReadUploadBlock(const char* json, int jsonLength, UploadBlockReply& out, std::string& why) {
    out = UploadBlockReply();
    QJsonObject o;
    if (!ParseObject(json, jsonLength, o, why))
        return Verdict::kInvalid;
    if (IsNull(o, "fileID")) {
        why = "NULL file ID";
        return Verdict::kInvalid;
    }
    out.fileID = Text(o, "fileID");
    if (IsNull(o, "blockID") || IsNull(o, "md5") || !ReadBlockID(Text(o, "blockID"), out.blockID)) {
        why = "Wrong block ID";
        return Verdict::kInvalid;
    }
    out.md5 = Text(o, "md5");
    return Verdict::kOk;
}

// For 2500 bytes in blocks of 1000, ids 0 and 1 give 1000, id 2 gives 500 and id 3 gives -1. For
// 2000 bytes the last block, id 1, is a full 1000.
int64_t BlockPlainLength(uint64_t fileSize, int32_t blockSize, int64_t blockID) {
    if (blockSize < 1 || blockSize > kMaxBlockSize || blockID < 0 || fileSize == 0)
        return -1;
    const uint64_t bs = static_cast<uint64_t>(blockSize);
    const uint64_t count = fileSize / bs + (fileSize % bs ? 1 : 0);
    // Negative ids were refused above, so the cast keeps the value; the test against count then
    // keeps id + 1 from wrapping.
    const uint64_t id = static_cast<uint64_t>(blockID);
    if (id >= count)
        return -1;
    if (id + 1 < count || fileSize % bs == 0)
        return blockSize;
    return static_cast<int64_t>(fileSize % bs);
}

bool IsSinglePathComponent(const std::string& name) {
    // "." and ".." would name the folder itself or its parent. A std::string can hold a NUL in its
    // middle, where a C-string file call would cut the name short.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace ftcreply
