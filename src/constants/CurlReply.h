#pragma once
// The write-out trailer that every curl request asks for, and the split of
// curl's captured output (standard error merged into standard output) into
// HTTP status, body and curl's own error number. Pure text functions: the
// process runner lives with the cloud service client.
#include <string>

// " http_code:%{http_code}": curl prints it behind the body, so the captured
// output ends with a blank, the marker, a colon and the three-digit status.
std::string CurlWriteOutText();

// A value quoted for curl's configuration syntax (the text read by
// "curl -K -"): enclosed in double quotes, with backslash, double quote and
// the control characters curl knows escaped. Nothing else is interpreted, so
// tokens and passwords pass through unchanged and never reach a command line.
std::string CurlConfigQuote(const std::string& value);

struct CurlReply {
    int httpStatus = 0;     // 0 when no status could be read
    std::string body;       // the output without the trailer
    int curlError = 0;      // curl's error number, 0 when none, -1 when unreadable
    std::string errorText;  // curl's message (from its first "curl" on), when any
};

// Splits captured output. Only the last marker starts the trailer, so a body
// that itself contains "http_code" keeps it. When no status was read and the
// output contains "curl", the number in parentheses behind that word is
// curl's error number.
CurlReply SplitCurlReply(std::string output);
