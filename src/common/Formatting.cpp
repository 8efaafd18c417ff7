/*
 * Converts between in-memory values and the texts, hex forms and time counts that the program
 * exchanges or shows. The functions keep no state of their own between calls; some results also
 * depend on the clock, the time zone, the locale, the screen or the file system. File times are
 * whole-second Unix times run through one pair of conversions, so reading a file's times and
 * showing them agree on the epoch. Input that cannot be used is answered with a value such as
 * false, an empty text or an empty optional.
 */
#include "common/Formatting.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QDateTime>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>
#include <QString>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Indexed by a nibble, 0 to 15. Callers must shift or mask down to four bits first.
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Seconds between 1601-01-01 and 1970-01-01 (UTC).
constexpr std::uint64_t kFileTimeEpochOffset = 11644473600ULL;
constexpr std::uint64_t kFileTimeUnitsPerSecond = 10000000ULL;

// Longest text the bounded copies measure.
constexpr std::size_t kStrLMaxLength = 16777216;

// The position of a text is its index for ParseResolutionText and MakeResolutionText, so
// reordering the entries changes what an index means. kServerNativeResolution must keep pointing
// at its own entry.
const std::array<const char*, 8> kResolutionTexts = {
    "800*600",
    "1024*768",
    "1280*800",
    "1366*768",
    "1600*900",
    "1920*1080",
    "Server native resolution",
    "Best fit to client screen",
};
constexpr unsigned kServerNativeResolution = 6;

// Accepts both letter cases. The result -1 keeps a character that is no hex digit apart from the
// digit 0.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// 6-bit value of a symbol of the identifier alphabet, or -1.
int IdSymbolValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 36;
    if (c == '_')
        return 62;
    if (c == '-')
        return 63;
    return -1;
}

// Lengths are compared first, so the loop can index both texts up to n. The casts to unsigned char
// are needed because tolower is undefined for negative values other than EOF.
bool EqualsIgnoreCaseConst(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Uses the whole seconds only; the nanosecond part is dropped.
std::uint64_t TimespecToFileTime(const struct timespec& ts) {
    return UnixToFileTime(static_cast<std::int64_t>(ts.tv_sec));
}

}  // namespace

// ---- Text encoding and decoding ----

std::string PercentEncode(const std::string& text) {
    std::string out;
    // Worst case: each byte becomes three characters.
    out.reserve(text.size() * 3);
    // Bytes are taken as unsigned so that the shift gives a table index of 0 to 15 for bytes of
    // 0x80 and above too. A UTF-8 "é" (C3 A9) becomes "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 0x0F]);
        }
    }
    return out;
}

// Gathers raw bytes first and reads them as UTF-8 only at the end, because one character may be
// spread over several escapes. It is a single pass: "%2541" gives "%41", not "A".
std::string UrlDecode(const std::string& text) {
    QByteArray bytes;
    bytes.reserve(static_cast<int>(text.size()));
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a "%" among the last two characters is copied
        // as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = HexDigitValue(text[i + 1]);
            const int lo = HexDigitValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.append(static_cast<char>(hi * 16 + lo));
                // Skips the two digits; the loop's own step then passes the "%".
                i += 2;
                continue;
            }
        }
        bytes.append(text[i]);
    }
    // Qt's decoder turns each invalid sequence into U+FFFD.
    const QByteArray utf8 = QString::fromUtf8(bytes).toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

std::string JoinQueryParams(const std::unordered_map<std::string, std::string>& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        // The output is empty only before the first pair, since even an empty name and value add
        // "=".
        if (!out.empty())
            out.push_back('&');
        out += name;
        out.push_back('=');
        out += value;
    }
    return out;
}

std::optional<std::string> HexEncodeUrl(const char* id) {
    if (id == nullptr)
        return std::nullopt;
    constexpr int kSymbols = 15;
    // 15 symbols of 6 bits give 90 bits; the first byte takes 7 of them and
    // the next ten 8 each, so 87 bits are used.
    std::uint64_t high = 0;  // bits of symbols 0..9 (60 bits)
    std::uint32_t low = 0;   // bits of symbols 10..14 (30 bits)
    for (int i = 0; i < kSymbols; ++i) {
        // Stopping at the terminator keeps a short text from being read past its end. Characters
        // after the fifteenth are not looked at.
        if (id[i] == '\0')
            return std::nullopt;
        const int v = IdSymbolValue(id[i]);
        if (v < 0)
            return std::nullopt;
        if (i < 10)
            high = (high << 6) | static_cast<std::uint64_t>(v);
        else
            low = (low << 6) | static_cast<std::uint32_t>(v);
    }
    // Bit string of 90 bits, most significant first: read bit k.
    auto bit = [&](int k) -> unsigned {
        if (k < 60)
            return static_cast<unsigned>((high >> (59 - k)) & 1U);
        return (low >> (29 - (k - 60))) & 1U;
    };
    std::array<unsigned char, 11> bytes{};
    int pos = 0;
    // Bits are taken from the front, so the last 3 of the 90 fall away. For fourteen "0" and a
    // final "8" (001000), only 001 of the last symbol is used and the result ends in "01" after
    // twenty zeros.
    for (int b = 0; b < 11; ++b) {
        const int width = b == 0 ? 7 : 8;
        unsigned value = 0;
        for (int j = 0; j < width; ++j)
            value = (value << 1) | bit(pos++);
        bytes[b] = static_cast<unsigned char>(value);
    }
    // Clears the top bit of the 7-bit first byte, so the first symbol's highest bit has no effect
    // and the result starts with 3f at most.
    bytes[0] &= 0x3F;
    return BytesToHexString(bytes.data(), bytes.size());
}

bool HexToBytes(const char* hex, std::size_t length, unsigned char* out, std::size_t n) {
    if (length != 2 * n)
        return false;
    // Comes before the pointer test, so null pointers are accepted when there is nothing to
    // convert.
    if (n == 0)
        return true;
    if (hex == nullptr || out == nullptr)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        // strtol needs a terminated text, so each pair is copied out with its own terminator.
        const char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
        out[i] = static_cast<unsigned char>(std::strtol(pair, nullptr, 16));
    }
    return true;
}

std::uint64_t HexStringToUInt64(const std::string& text) {
    std::uint64_t value = 0;
    for (char c : text) {
        const int d = HexDigitValue(c);
        // Skipping other characters lets prefixes and separators through: "0x1F" reads as 0, then
        // 1, then 15, which is 31.
        if (d >= 0)
            value = value * 16 + static_cast<std::uint64_t>(d);
    }
    return value;
}

std::string ToHexString(std::uint32_t value, int digits, bool lowerCase) {
    const char* table = lowerCase ? kHexLower : kHexUpper;
    const int count = digits < 1 ? 1 : digits;
    std::string out(static_cast<std::size_t>(count), '0');
    // Fills from the right. The limit of 8 nibbles avoids shifting a 32-bit value by 32 or more,
    // which is undefined; wider results keep their leading zeros. 0x1A2B with 2 digits gives "2B".
    for (int i = 0; i < count && i < 8; ++i) {
        out[static_cast<std::size_t>(count - 1 - i)] = table[(value >> (4 * i)) & 0x0F];
    }
    return out;
}

std::string UInt64ToString(std::uint64_t value, bool lowerCase) {
    const auto lowHalf = static_cast<std::uint32_t>(value);
    const auto highHalf = static_cast<std::uint32_t>(value >> 32);
    if (highHalf == 0)
        return ToHexString(lowHalf, 8, lowerCase);
    // The low half keeps its leading zeros, otherwise the high digits would shift: 2^32 gives
    // "0000000100000000".
    return ToHexString(highHalf, 8, lowerCase) + ToHexString(lowHalf, 8, lowerCase);
}

std::string BytesToHexString(const unsigned char* bytes, std::size_t count) {
    std::string out;
    if (bytes == nullptr)
        return out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(kHexLower[bytes[i] >> 4]);
        out.push_back(kHexLower[bytes[i] & 0x0F]);
    }
    return out;
}

std::optional<std::int32_t> ReadLeadingDecimal(const std::string& value) {
    size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i])))
        ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        negative = value[i] == '-';
        ++i;
    }
    if (i >= value.size() || !std::isdigit(static_cast<unsigned char>(value[i])))
        return std::nullopt;
    int64_t number = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
        number = number * 10 + (value[i] - '0');
        // Tested after each digit, so a long run of digits ends here before the 64-bit number can
        // overflow. The bound is one above INT32_MAX because -2147483648 is still valid; the range
        // test after the sign is applied rejects +2147483648.
        if (number > static_cast<int64_t>(INT32_MAX) + 1)
            return std::nullopt;
    }
    if (negative)
        number = -number;
    if (number < INT32_MIN || number > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(number);
}

// Checks the form first and leaves value and range to ReadLeadingDecimal. A lone sign leaves an
// empty rest, which IsDigitsOnly refuses.
std::optional<std::int32_t> ReadWholeDecimal(const std::string& text) {
    const size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (!IsDigitsOnly(text.substr(digits)))
        return std::nullopt;
    return ReadLeadingDecimal(text);
}

bool IsDigitsOnly(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Zero means equal, as with strcmp, so the result must not be used as a plain yes or no. Callers
// that need the original spelling must keep a copy.
int EqualsIgnoreCase(std::string& a, std::string& b) {
    for (char& c : a)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : b)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a == b ? 0 : 1;
}

std::string& TrimRight(std::string& text, char c) {
    const std::size_t end = text.find_last_not_of(c);
    // With nothing but c in the text, no kept character is found and the whole text is erased.
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::string& TrimLeft(std::string& text, char c) {
    const std::size_t begin = text.find_first_not_of(c);
    text.erase(0, begin == std::string::npos ? text.size() : begin);
    return text;
}

// Matches do not overlap, as the search resumes behind each separator: "aaa" split at "aa" gives
// "" and "a". An empty text gives one empty piece.
std::vector<std::string> SplitString(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    if (separator.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string::npos)
            break;
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// A result of size or more tells the caller that the copy was cut: "abcdef" into 5 bytes stores
// "abcd" and returns 6. With a null source the destination is left untouched.
std::size_t StrLCopy(char* dst, const char* src, std::size_t size) {
    if (src == nullptr)
        return 0;
    const std::size_t srcLength = strnlen(src, kStrLMaxLength);
    if (dst == nullptr || size == 0)
        return srcLength;
    const std::size_t n = srcLength < size - 1 ? srcLength : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return srcLength;
}

std::size_t StrLCat(char* dst, const char* src, std::size_t size) {
    const std::size_t srcLength = src == nullptr ? 0 : strnlen(src, kStrLMaxLength);
    if (dst == nullptr)
        return srcLength;
    // The search for the terminator must not run past the destination's own size.
    const std::size_t limit = size < kStrLMaxLength ? size : kStrLMaxLength;
    const std::size_t dstLength = strnlen(dst, limit);
    // No terminator inside the buffer: nothing can be appended safely.
    if (dstLength >= size)
        return size + srcLength;
    // One byte is held back for the terminator. The test above guarantees dstLength < size, so
    // this cannot wrap below zero.
    const std::size_t room = size - dstLength - 1;
    const std::size_t n = srcLength < room ? srcLength : room;
    // A null source counts as length 0 and must not reach memcpy.
    if (n > 0)
        std::memcpy(dst + dstLength, src, n);
    dst[dstLength + n] = '\0';
    return dstLength + srcLength;
}

// ---- Resolutions and screen ----

unsigned ParseResolutionText(const std::string& text) {
    if (text.empty())
        return kServerNativeResolution;
    for (unsigned i = 0; i < kResolutionTexts.size(); ++i) {
        if (EqualsIgnoreCaseConst(text, kResolutionTexts[i]))
            return i;
    }
    return 0;
}

std::string MakeResolutionText(const unsigned* index) {
    if (index == nullptr || *index >= kResolutionTexts.size())
        return kResolutionTexts[kServerNativeResolution];
    return kResolutionTexts[*index];
}

QRect GetPrimaryScreenGeometry() {
    // The cast also gives null when there is no application object or one without a GUI, so the
    // screen is asked for only when a QGuiApplication exists.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return QRect();
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect();
}

// ---- Sizes and remaining times ----

std::string FormatByteSize(std::uint64_t bytes, bool emptyForZero) {
    if (bytes == 0)
        return emptyForZero ? std::string() : std::string("0 KB");
    // Up to index 6: 2^64 - 1 bytes are just under 16 EiB.
    static constexpr char kUnits[] = "bKMGTPE";
    double value = 0;
    int unit = 0;
    if (bytes < 1024) {
        value = static_cast<double>(bytes);
    } else {
        unit = 1;
        std::uint64_t count = bytes;
        // Stops one division early, so the last one is done in floating point and keeps a
        // fraction. 1536 stays at K and gives "1.5KB"; 1048576 is shifted once to 1024, moves to M
        // and gives "1.0MB".
        while ((count >> 10) > 1023) {
            count >>= 10;
            ++unit;
        }
        value = static_cast<double>(count) / 1024.0;
    }
    // fmt formats independently of the process locale, so the decimal point
    // stays a point under locales that use a comma.
    std::string out = fmt::format("{:.1f}", value);
    out.push_back(kUnits[unit]);
    out.push_back(unit == 0 ? ' ' : 'B');
    return out;
}

std::string FormatRemainingTime(const std::uint32_t* seconds) {
    if (seconds == nullptr)
        return std::string();
    const std::uint32_t s = *seconds;
    if (s < 60)
        return fmt::format("{} sec", s);
    if (s < 3600)
        return fmt::format("{} min{} sec", s / 60, s % 60);
    // 3725 seconds give 3725 / 3600 = 1 hour, 62 % 60 = 2 minutes and 5 seconds.
    if (s < 86400)
        return fmt::format("{} hour{} min{} sec", s / 3600, (s / 60) % 60, s % 60);
    return "Calculating time";
}

// ---- Clocks and file times ----

std::uint32_t GetTickCountMs() {
    struct timespec ts {};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000U +
                             static_cast<std::uint64_t>(ts.tv_nsec) / 1000000U;
    // Cutting to 32 bits makes the wrap; unsigned subtraction of two readings still gives the
    // right difference across one wrap.
    return static_cast<std::uint32_t>(ms);
}

std::int64_t GetEpochMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint32_t MakeTimeStampId() {
    return MakeTimeStampId(std::chrono::system_clock::now());
}

// Packs one decimal digit per nibble, so the hex form reads as the time: 14:05:09.370 gives
// 0x14050937.
std::uint32_t MakeTimeStampId(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto sinceEpoch = now.time_since_epoch();
    auto secs = duration_cast<seconds>(sinceEpoch);
    // duration_cast rounds toward zero, which before 1970 is upward and would make the
    // milliseconds negative.
    if (secs > sinceEpoch)
        secs -= seconds(1);  // floor for times before 1970
    const auto ms = duration_cast<milliseconds>(sinceEpoch - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr)
        return 0;
    const int digits[8] = {
        local.tm_hour / 10,         local.tm_hour % 10,
        local.tm_min / 10,          local.tm_min % 10,
        local.tm_sec / 10,          local.tm_sec % 10,
        static_cast<int>(ms / 100), static_cast<int>((ms / 10) % 10),
    };
    std::uint32_t id = 0;
    for (int d : digits)
        id = (id << 4) | static_cast<std::uint32_t>(d & 0x0F);
    return id;
}

std::uint64_t UnixToFileTime(std::int64_t seconds) {
    // Negative seconds wrap in the cast and wrap back when the offset is added, so times from 1601
    // to 1970 come out right. Second 1 gives 116444736010000000.
    return (static_cast<std::uint64_t>(seconds) + kFileTimeEpochOffset) * kFileTimeUnitsPerSecond;
}

std::int64_t FileTimeToUnix(std::uint64_t fileTime) {
    // Parts of a second are dropped. Subtracting as signed numbers lets times before 1970 come out
    // negative.
    return static_cast<std::int64_t>(fileTime / kFileTimeUnitsPerSecond) -
           static_cast<std::int64_t>(kFileTimeEpochOffset);
}

bool SplitUInt64(std::uint64_t value, std::uint32_t* low, std::uint32_t* high) {
    if (low == nullptr || high == nullptr)
        return false;
    *low = static_cast<std::uint32_t>(value);
    *high = static_cast<std::uint32_t>(value >> 32);
    return true;
}

bool MakeUInt64(std::uint64_t* result, std::uint32_t low, std::uint32_t high) {
    if (result != nullptr)
        *result = (static_cast<std::uint64_t>(high) << 32) | low;
    return true;
}

bool GetFileTimes(const std::string& path, std::uint64_t* changed, std::uint64_t* accessed,
                  std::uint64_t* modified) {
    struct stat st {};
    const bool ok = ::stat(path.c_str(), &st) == 0;
    // Each output is optional; a null pointer skips it.
    if (changed)
        *changed = ok ? TimespecToFileTime(st.st_ctim) : 0;
    if (accessed)
        *accessed = ok ? TimespecToFileTime(st.st_atim) : 0;
    if (modified)
        *modified = ok ? TimespecToFileTime(st.st_mtim) : 0;
    return ok;
}

std::string FormatDateTimeText(const std::string& utcText) {
    // Date and time are parsed apart and joined as UTC: parsing the whole text
    // would read it as local time first, and a UTC time that falls into a
    // local daylight-saving gap would then be lost.
    const QString text = QString::fromStdString(utcText);
    // The fixed length and the blank at position 10 make the cuts below fall exactly on date and
    // time.
    if (text.size() != 19 || text[10] != QLatin1Char(' '))
        return std::string();
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(11), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return std::string();
    const QDateTime utc(date, time, Qt::UTC);
    return utc.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

std::string FormatFileTimeText(const std::uint64_t* fileTime) {
    // Zero is also what GetFileTimes stores for a path it could not examine, so such an entry
    // shows no time.
    if (fileTime == nullptr || *fileTime == 0)
        return std::string();
    const auto unixSeconds = static_cast<std::uint32_t>(FileTimeToUnix(*fileTime));
    // localtime_r reads the time zone once (and after tzset); a Qt local
    // time converts through a fresh look at the zone file each time, which
    // made a 10,000-entry listing spend seconds on it. The fields are then
    // only formatted, with no zone of their own.
    const time_t seconds = static_cast<time_t>(unixSeconds);
    struct tm parts {};
    if (localtime_r(&seconds, &parts) == nullptr)
        return std::string();
    // tm counts years from 1900 and months from 0, QDate takes the real year and months from 1.
    const QDateTime local(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                          QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
    return QLocale().toString(local, QStringLiteral("dd MMM yyyy hh:mm:ss")).toStdString();
}
