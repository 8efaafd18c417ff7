// The status number of a proxy's reply line: only a three-digit code counts,
// so a proxy cannot hand the caller a negative or wrapped-around status.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "transport/HttpProxyReader.h"

TEST(HttpReplyStatusTest, OnlyThreeDigitCodesAreStatuses) {
    const struct {
        const char* line;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 Connection established", 200},
        {"HTTP/1.0 407 Proxy Authentication Required", 407},
        {"HTTP/1.1  \t502 Bad Gateway", 502},
        {"HTTP/1.1 4074444444444444444444444", 0},  // would wrap to a negative int
        {"HTTP/1.1 4294967295 x", 0},
        {"HTTP/1.1 -407 x", 0},    // a sign is no status
        {"HTTP/1.1 +200 x", 200},  // as the reply-line pattern reads it
        {"HTTP/1.1 1000", 0},
        {"HTTP/1.1", 0},
        {"HTTP/1. 200", 0},
        {"HTTP/99999999999999999999.1 200", 0},
    };
    for (const auto& c : cases) {
        uint32_t length = 1;
        std::map<std::string, std::string> headers;
        const std::string reply = std::string(c.line) + "\r\nContent-Length: 3\r\n\r\n";
        EXPECT_EQ(ParseHttpResponse(reply, &length, headers), c.status) << c.line;
        EXPECT_EQ(length, 3u) << c.line;  // the headers are read whatever the status
    }
}
