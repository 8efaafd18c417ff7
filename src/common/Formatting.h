#pragma once
// Stateless helpers that turn values into text and back: request-parameter
// encoding, hex texts, the relay key identifier, trimming and splitting,
// bounded C-string copies, session resolution texts, byte sizes, remaining
// times, the program's clocks and Windows-style file times.
//
// File time: unsigned 64-bit count of 100-nanosecond units since
// 1601-01-01 00:00 UTC, the form in which file times travel to the remote
// computer.
#include <QRect>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// ---- Text encoding and decoding ----

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (upper-case digits).
std::string PercentEncode(const std::string& text);
// Replaces %XX by its byte and reads the result as UTF-8; invalid sequences
// become U+FFFD. "+" stays "+". A "%" not followed by two hex digits stays.
std::string UrlDecode(const std::string& text);
// name=value pairs joined by "&" in the map's order; values taken as given.
std::string JoinQueryParams(const std::unordered_map<std::string, std::string>& params);
// Decodes a 15-character identifier of the 64-symbol alphabet (0-9 A-Z a-z _ -)
// into 22 lower-case hex digits; none for null, a short text or a bad symbol.
std::optional<std::string> HexEncodeUrl(const char* id);
// Reads n bytes from exactly 2n hex characters. False, writing nothing, when
// the length is not 2n or a pointer is null; n = 0 gives true.
bool HexToBytes(const char* hex, std::size_t length, unsigned char* out, std::size_t n);
// Hex digits left to right (wrapping past 64 bits); other characters skipped.
std::uint64_t HexStringToUInt64(const std::string& text);
// Exactly max(digits, 1) hex digits from the lowest nibbles, zero-padded.
std::string ToHexString(std::uint32_t value, int digits, bool lowerCase = false);
// 8 hex digits when the value fits into 32 bits, otherwise 16.
std::string UInt64ToString(std::uint64_t value, bool lowerCase = false);
// Two lower-case hex digits per byte.
std::string BytesToHexString(const unsigned char* bytes, std::size_t count);
// The decimal number at the start of a text, as strtol reads it: leading
// white space and a sign allowed, text after the digits ignored. Empty
// without a leading digit or outside the 32-bit range, so that a caller
// never takes a wrapped or made-up value (link parameters, ports, figures
// in a program's output).
std::optional<std::int32_t> ReadLeadingDecimal(const std::string& text);
// A whole decimal number, an optional sign and digits and nothing else, in
// the 32-bit range; empty otherwise ("7x" and " 7" included). For outside
// input where a stray character means the value is not what it claims.
std::optional<std::int32_t> ReadWholeDecimal(const std::string& text);
// True when the text is not empty and every character is 0-9.
bool IsDigitsOnly(const std::string& text);
// Lower-cases BOTH arguments in place, then compares: 0 equal, 1 different.
int EqualsIgnoreCase(std::string& a, std::string& b);
// Remove every trailing / leading occurrence of the character.
std::string& TrimRight(std::string& text, char c);
std::string& TrimLeft(std::string& text, char c);
// Pieces between separators, empty pieces included; the piece after the last
// separator is always added. An empty separator gives the whole text.
std::vector<std::string> SplitString(const std::string& text, const std::string& separator);
// BSD-style bounded copy and append; texts are measured up to 16 MiB.
// Both return the length of the text they tried to create.
std::size_t StrLCopy(char* dst, const char* src, std::size_t size);
std::size_t StrLCat(char* dst, const char* src, std::size_t size);

// ---- Resolutions and screen ----

// Index of the resolution text, compared case-insensitively; the empty text
// means "Server native resolution"; an unknown text gives 0.
unsigned ParseResolutionText(const std::string& text);
// Text of the index; 8 or more (or null) gives "Server native resolution".
std::string MakeResolutionText(const unsigned* index);
// Geometry of the primary screen; an empty rectangle without a GUI application.
QRect GetPrimaryScreenGeometry();

// ---- Sizes and remaining times ----

// "0 KB" for zero (empty when emptyForZero), "512.0b " below 1 KiB, else one
// decimal and the unit letter of K, M, G, T, P or E followed by "B".
std::string FormatByteSize(std::uint64_t bytes, bool emptyForZero = false);
// "5 sec", "2 min5 sec", "1 hour2 min5 sec"; "Calculating time" from one day.
// Null gives the empty text.
std::string FormatRemainingTime(const std::uint32_t* seconds);

// ---- Clocks and file times ----

// Monotonic milliseconds, wrapping at 2^32; callers take differences.
std::uint32_t GetTickCountMs();
// Milliseconds since the Unix epoch from the real-time clock.
std::int64_t GetEpochMs();
// Local time of day as eight BCD nibbles HHMMSScc (cc = hundredths), used as
// transfer task identifiers.
std::uint32_t MakeTimeStampId();
std::uint32_t MakeTimeStampId(std::chrono::system_clock::time_point now);
std::uint64_t UnixToFileTime(std::int64_t seconds);
std::int64_t FileTimeToUnix(std::uint64_t fileTime);
bool SplitUInt64(std::uint64_t value, std::uint32_t* low, std::uint32_t* high);
bool MakeUInt64(std::uint64_t* result, std::uint32_t low, std::uint32_t high);
// Status-change, access and modification times of the path as file times.
// A path that cannot be examined gives false and zero times.
bool GetFileTimes(const std::string& path, std::uint64_t* changed, std::uint64_t* accessed,
                  std::uint64_t* modified);
// A UTC "yyyy-MM-dd HH:mm:ss" text shown in local time, same format; empty
// when it does not parse.
std::string FormatDateTimeText(const std::string& utcText);
// A file time in local time as "dd MMM yyyy hh:mm:ss"; empty for 0 or null.
std::string FormatFileTimeText(const std::uint64_t* fileTime);
