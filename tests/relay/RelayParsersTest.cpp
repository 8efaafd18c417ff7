// The relay reply readers on their own: header collection, status, tunnel
// marker, body length and the token exchange count.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "transport/RelayParsers.h"

namespace {

// Tests the reply readers on plain strings, without a connection. This helper plays the part of
// the network: it hands over one byte at a time until the reader reports the end or the input runs
// out. The byte that completes the header counts as consumed, hence i + 1, and whatever follows is
// left for the next reader. The status, marker and length functions then work on a collected
// header, and the token reader counts the ten-byte reads that come after it.
std::string Feed(const std::string& bytes, size_t* consumed = nullptr) {
    RelayHeaderReader reader;
    size_t i = 0;
    while (i < bytes.size() && !reader.Add(bytes[i]))
        ++i;
    if (consumed)
        *consumed = i < bytes.size() ? i + 1 : i;
    return reader.Text();
}

TEST(RelayParsers, HeaderStopsAtBlankLineOrLimit) {
    size_t used = 0;
    EXPECT_EQ(Feed("HTTP/1.0 200 OK\r\n\r\nBODY", &used), "HTTP/1.0 200 OK\r\n\r\n");
    // Fifteen bytes of status line and four of CR LF CR LF; "BODY" is not touched.
    EXPECT_EQ(used, 19u);

    // Without a blank line the header ends at exactly 200 bytes; the bytes
    // after it stay unread for the body and the tokens.
    const std::string longHeader = "HTTP/1.0 200 " + std::string(400, 'x');
    // The input is 413 bytes long, so 213 of them stay unread.
    EXPECT_EQ(Feed(longHeader, &used).size(), RelayHeaderReader::kMaxBytes);
    EXPECT_EQ(used, RelayHeaderReader::kMaxBytes);

    // A blank line ending on byte 200 and a CR LF CR LF split by a NUL.
    const std::string edge = std::string(196, 'a') + "\r\n\r\n";
    // 196 + 4 = 200: the blank line and the limit are reached on the same byte, and "zz" is not
    // taken.
    EXPECT_EQ(Feed(edge + "zz").size(), 200u);
    const std::string split = "HTTP/1.0 200\r\n\r" + std::string(1, '\0') + "\n\r\n\r\n";
    // The NUL breaks the first blank line, so reading goes on to the next one, and the NUL itself
    // is kept in the text.
    EXPECT_EQ(Feed(split), split);

    RelayHeaderReader reader;
    for (char c : std::string("\r\n\r\n"))
        reader.Add(c);
    EXPECT_TRUE(reader.Complete());
    // Once complete, the reader keeps answering true and drops further bytes, so an extra Add
    // cannot spoil the header.
    EXPECT_TRUE(reader.Add('x'));
    EXPECT_EQ(reader.Text(), "\r\n\r\n");
    reader.Clear();
    EXPECT_FALSE(reader.Complete());
    EXPECT_TRUE(reader.Text().empty());
}

TEST(RelayParsers, StatusMarkerAndLengthTable) {
    struct Case {
        std::string header;
        RelayStatus status;
        bool tunnel;
        long length;
    };
    // Kept as a string of its own: inside a literal, "\0" followed by the digit 2 would be read as
    // one octal escape.
    const std::string nul(1, '\0');
    // The version is part of the match: a 403 is recognised with HTTP/1.0 but is kOther with 1.1.
    // The first SST line decides, so Ready after Busy does not count. Header names are
    // case-sensitive, a negative length becomes 0, and white space before the number may run
    // across a line end, which is how the 3 on the next line is found.
    const std::vector<Case> cases = {
        {"HTTP/1.0 200 OK\r\n\r\n", RelayStatus::kOk10, false, 0},
        {"HTTP/1.1 200 OK\r\n\r\n", RelayStatus::kOk11, false, 0},
        {"HTTP/1.0 403\r\n\r\n", RelayStatus::kForbidden, false, 0},
        {"HTTP/1.0 404\r\n\r\n", RelayStatus::kNotFound, false, 0},
        {"HTTP/1.0 407\r\n\r\n", RelayStatus::kProxyAuth, false, 0},
        {"HTTP/1.1 403\r\n\r\n", RelayStatus::kOther, false, 0},
        {"HTTP/1.0 20", RelayStatus::kOther, false, 0},  // shorter than a status
        {"", RelayStatus::kOther, false, 0},
        {" HTTP/1.0 200", RelayStatus::kOther, false, 0},
        // Tunnel marker: spaces skipped, CR ends it, it may end the header.
        {"HTTP/1.0 200\r\nSST:   Ready\r\n\r\n", RelayStatus::kOk10, true, 0},
        {"HTTP/1.0 200\r\nSST:Ready\r\n\r\n", RelayStatus::kOk10, true, 0},
        {"HTTP/1.0 200\r\nSST:\r\nReady\r\n\r\n", RelayStatus::kOk10, false, 0},
        {"HTTP/1.0 200\r\nSST:Read", RelayStatus::kOk10, false, 0},
        {"HTTP/1.0 200\r\nSST:    ", RelayStatus::kOk10, false, 0},
        {"HTTP/1.0 200\r\nSST: Busy\r\nSST: Ready\r\n\r\n", RelayStatus::kOk10, false, 0},
        // Content-Length: white space, sign, junk after the digits, a NUL.
        {"HTTP/1.0 200\r\nContent-Length: 5\r\n\r\n", RelayStatus::kOk10, false, 5},
        {"HTTP/1.0 200\r\nContent-Length:\t 17xyz\r\n\r\n", RelayStatus::kOk10, false, 17},
        {"HTTP/1.0 200\r\nContent-Length: 0\r\n\r\n", RelayStatus::kOk10, false, 0},
        {"HTTP/1.0 200\r\nContent-Length: -5\r\n\r\n", RelayStatus::kOk10, false, 0},
        {"HTTP/1.0 200\r\nContent-Length: +7\r\n\r\n", RelayStatus::kOk10, false, 7},
        {"HTTP/1.0 200\r\nContent-Length: \r\n3\r\n\r\n", RelayStatus::kOk10, false, 3},
        {"HTTP/1.0 200\r\nContent-Length: 4" + nul + "2\r\n\r\n", RelayStatus::kOk10, false, 4},
        {"HTTP/1.0 200\r\nContent-Length:", RelayStatus::kOk10, false, 0},
        {"HTTP/1.0 200\r\ncontent-length: 5\r\n\r\n", RelayStatus::kOk10, false, 0},
        // Too large for a long: saturates, never wraps to a small or negative
        // number.
        {"HTTP/1.0 200\r\nContent-Length: 99999999999999999999999\r\n\r\n", RelayStatus::kOk10,
         false, LONG_MAX},
        {"HTTP/1.0 200\r\nContent-Length: -99999999999999999999999\r\n\r\n", RelayStatus::kOk10,
         false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // Each row goes through all three readers, so a row about the length also checks that the
        // status and the marker are not disturbed by it.
        EXPECT_EQ(ReadRelayStatus(c.header), c.status);
        EXPECT_EQ(ReadRelayTunnelMarker(c.header), c.tunnel);
        EXPECT_EQ(ReadRelayContentLength(c.header), c.length);
    }
}

TEST(RelayParsers, ReplyForTheLogKeepsNoSecret) {
    const std::string key = "AbCdEfGhIjKlMnOpQrStUv";
    // A masked value shows its first four characters, an ellipsis in UTF-8 and the full length,
    // here 22.
    const std::string masked = "AbCd\xE2\x80\xA6(22)";
    struct Case {
        const char* name;
        std::string header;
        std::string shown;
    };
    // CR LF becomes a single line feed and the closing blank line is dropped. A short secret such
    // as "t0k" shows its length alone. In the last row the byte 0x1A is escaped to "\x1A", whose
    // final A joins the rest of the key and would spell it in full, so the key has to be masked
    // after escaping as well.
    const std::vector<Case> cases = {
        {"plain reply", "HTTP/1.0 200 OK\r\n\r\n", "HTTP/1.0 200 OK"},
        {"plain headers stay",
         "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nSST:   Ready\r\nserver: relay/2\r\n\r\n",
         "HTTP/1.0 200 OK\nContent-Length: 5\nSST:   Ready\nserver: relay/2"},
        {"cookie and token values masked",
         "HTTP/1.0 200 OK\r\nSet-Cookie: sid=0123456789abcdefXYZ\r\nX-Token: t0k\r\n\r\n",
         "HTTP/1.0 200 OK\nSet-Cookie: sid=\xE2\x80\xA6(23)\nX-Token: \xE2\x80\xA6(3)"},
        {"key echoed anywhere", "HTTP/1.0 403 " + key + "\r\nContent-Type: " + key + "\r\n\r\n",
         "HTTP/1.0 403 " + masked + "\nContent-Type: " + masked},
        {"control bytes cannot make lines", std::string("HTTP/1.0 200 \x1b[2J\rX\0Y\r\n\r\n", 25),
         "HTTP/1.0 200 \\x1B[2J\\x0DX\\x00Y"},
        {"a line without a colon", "HTTP/1.0 200 OK\r\nsecret-bearer-text-0123\r\n",
         "HTTP/1.0 200 OK\nsecr\xE2\x80\xA6(23)"},
        {"an escaped byte cannot spell the key",
         "HTTP/1.0 200 OK\r\nContent-Length: \x1a" + key.substr(1) + "\r\n\r\n",
         "HTTP/1.0 200 OK\nContent-Length: \\x1" + masked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = RelayHeaderForLog(c.header, key);
        EXPECT_EQ(shown, c.shown);
        // Checked apart from the expected text, so a mistake in the table cannot let the key
        // through.
        EXPECT_EQ(shown.find(key), std::string::npos);
    }
}

TEST(RelayParsers, TokenReaderEndsOnReadyOrAfterTenHeartbeats) {
    RelayTokenReader reader;
    const char heartbeat[10] = {'H', 'B', 0, 1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reader.Read(heartbeat, 10), RelayTokenReader::Token::kHeartbeat);
        EXPECT_FALSE(reader.Done());
    }
    // Only the first nine bytes count; the tenth may be anything.
    EXPECT_EQ(reader.Read("QXS:ReadyX", 10), RelayTokenReader::Token::kReady);
    EXPECT_TRUE(reader.Done());
    EXPECT_TRUE(reader.Acknowledged());
    // Three heartbeats and the Ready token: the final read is counted too.
    EXPECT_EQ(reader.Reads(), 4);

    RelayTokenReader silent;
    // A short read cannot be Ready, even when its bytes begin like it.
    EXPECT_EQ(silent.Read("QXS:Read", 8), RelayTokenReader::Token::kHeartbeat);
    // Nine letters and the literal's NUL make ten bytes; the case is wrong, so it is not Ready.
    EXPECT_EQ(silent.Read("qxs:ready", 10), RelayTokenReader::Token::kHeartbeat);
    EXPECT_EQ(silent.Read(nullptr, 0), RelayTokenReader::Token::kHeartbeat);
    // The three odd reads above already count towards the limit, so this loop makes just the
    // remaining ones.
    while (!silent.Done())
        silent.Read(heartbeat, 10);
    EXPECT_EQ(silent.Reads(), RelayTokenReader::kMaxReads);
    // Done alone does not mean success: it is also true when the reads are used up, and
    // Acknowledged tells the two apart.
    EXPECT_FALSE(silent.Acknowledged());
}

}  // namespace
