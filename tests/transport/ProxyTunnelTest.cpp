/*
 * Tests the CONNECT exchange with a proxy below the TLS layer, by calling the tunnel and header
 * functions directly. Apart from the pure parser checks, a TcpClient connects to a ScriptedSocket
 * on loopback and its descriptor goes to the setup function under test. The result is the proxy's
 * HTTP status, or 0 when the answer is unusable or the target is refused. What was sent is read
 * back from the requests the socket recorded, and side effects are looked up in the settings and
 * the log.
 */
#include <malloc.h>

#include "TransportTestBase.h"
#include "transport/HttpProxyReader.h"
#include "transport/ProxyTunnel.h"
#include "transport/SslClient.h"
#include "transport/TcpClient.h"

using transporttest::ScriptedSocket;

namespace {

class ProxyTunnelTest : public TransportTest {
protected:
    // Runs SetupProxyBasic against a scripted proxy; returns its result.
    int RunBasic(ScriptedSocket& proxy, const ProxySetting& setting,
                 const std::string& host = "relay.example", uint16_t port = 443) {
        TcpClient tcp(3000, 3000);
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value, which a
        // function returning int does not allow.
        EXPECT_TRUE(tcp.Connect("127.0.0.1", static_cast<uint16_t>(proxy.Port())));
        return SetupProxyBasic(tcp.Fd(), setting, host, port);
    }
    // The default "<unset>" tells a missing key from one that holds an empty string.
    std::string Scheme() {
        return GetUserSettings()
            .lock()
            ->Value("ProxyAuthScheme", "<unset>")
            .toString()
            .toStdString();
    }
};

}  // namespace

TEST_F(ProxyTunnelTest, BasicCredentialsOnTheWire) {
    struct Case {
        std::string user, password, authLine;
    } cases[] = {
        {"alice", "secret", "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"},
        {"alice", "", "Proxy-Authorization: Basic YWxpY2U=\r\n"},  // the user alone, no colon
        {"", "secret", ""},                                        // no user: no line
    };
    for (const auto& c : cases) {
        ScriptedSocket proxy({kProxyConnected});
        ProxySetting s;
        s.user = c.user;
        s.password = c.password;
        EXPECT_EQ(RunBasic(proxy, s), 200);
        ASSERT_EQ(proxy.Requests().size(), 1u);
        // The whole request is compared, so an extra, missing or reordered header fails too. With
        // an empty authLine only the blank line follows Host.
        EXPECT_EQ(proxy.Requests()[0],
                  "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n" + c.authLine +
                      "\r\n");
    }
}

TEST_F(ProxyTunnelTest, ReplyTable) {
    // The scheme field is what the settings must hold after the reply, with "<unset>" for replies
    // that must not store one.
    struct Case {
        const char* name;
        std::string reply;
        int status;
        std::string scheme;
    } cases[] = {
        {"ntlm offered", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n", 407, "ntlm"},
        {"basic only", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n", 407,
         "<unset>"},
        {"last line wins",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic "
         "realm=\"p\"\r\n\r\n",
         407, "<unset>"},
        {"no status line", "garbage\r\n\r\n", 0, "<unset>"},
        {"forbidden", "HTTP/1.0 403 Forbidden\r\nContent-Length: 3\r\n\r\nno!", 403, "<unset>"},
    };
    for (const auto& c : cases) {
        ReleaseUserSettings();
        ScriptedSocket proxy({c.reply});
        EXPECT_EQ(RunBasic(proxy, ProxySetting()), c.status) << c.name;
        EXPECT_EQ(Scheme(), c.scheme) << c.name;
        // Removes what this case may have learned. The "ntlm" of the first case would otherwise
        // show up in the second, which expects "<unset>".
        GetUserSettings().lock()->Remove("ProxyAuthScheme");
    }
}

TEST_F(ProxyTunnelTest, TheReplyHeaderIsLoggedOnOneLineCutAndEscaped) {
    // The header holds a bare line feed followed by text shaped like a log entry, then an escape
    // byte and 3000 bytes of padding. In the log, control bytes must appear as \x and two hex
    // digits, so that one reply cannot start a second line.
    const std::string header = "HTTP/1.1 200 Connection established\r\n"
                               "X-Note: x\n[12/15/26 07:00:00] [main.I]: forged\x1b[2J\r\n"
                               "X-Pad: " + std::string(3000, 'p') + "\r\n\r\n";
    ScriptedSocket proxy({header});
    EXPECT_EQ(RunBasic(proxy, ProxySetting()), 200);
    const std::string log = Log();
    EXPECT_NE(log.find("HTTP/1.1 200 Connection established\\x0D\\x0AX-Note: x\\x0A[12/15/26 "
                       "07:00:00] [main.I]: forged\\x1B[2J"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\n[12/15/26 07:00:00] [main.I]: forged"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    // 3000 letters were sent and not even 600 in a row may be logged, so the header was cut. The
    // marker checked next gives the size of the full header.
    EXPECT_EQ(log.find(std::string(600, 'p')), std::string::npos);
    EXPECT_NE(log.find("...(" + std::to_string(header.size()) + " bytes)"), std::string::npos);
}

TEST_F(ProxyTunnelTest, ParserRules) {
    // Starts at a value other than 0, so the check below proves that the parser resets it when no
    // Content-Length is found.
    uint32_t length = 99;
    std::map<std::string, std::string> headers;
    // The status line need not come first: the junk line in front of it is passed over.
    EXPECT_EQ(ParseHttpResponse(
                  "junk\r\nHTTP/1.1 200 OK\r\ncontent-length: 5\r\nDate: Mon, 01 Jan 12:00:00\r\n"
                  "X-A: 1\r\nX-A: 2\r\n\r\n",
                  &length, headers),
              200);
    EXPECT_EQ(length, 0u);                 // lower-case name is not the content length
    EXPECT_EQ(headers.count("Date"), 0u);  // more than one colon: ignored
    // A repeated name keeps its last value, in line with the "last line wins" case of ReplyTable.
    EXPECT_EQ(headers["X-A"], "2");
    EXPECT_EQ(ParseHttpResponse("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", &length, headers),
              200);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(ParseHttpResponse("no status here", &length, headers), 0);
    EXPECT_EQ(ParseHttpResponse("HTTP/x 200", &length, headers), 0);
}

TEST_F(ProxyTunnelTest, OversizedHeaderOrBodyFailsWithinBoundedMemory) {
    // One reply is too long in its header, with 70 KiB of padding. The other has a short header
    // that announces a body of 2000000 bytes and really carries it.
    const std::string longHeader =
        "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70 * 1024, 'p') + "\r\n\r\n";
    const std::string bigBody =
        "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'b');
    for (const std::string& reply : {longHeader, bigBody}) {
        ScriptedSocket proxy({reply});
        // Taken after the proxy is built, so that the proxy's own copy of the reply is not counted
        // as growth.
        const size_t before = mallinfo2().uordblks;
        EXPECT_EQ(RunBasic(proxy, ProxySetting()), 0);
        // Less than 1 MiB (1048576 bytes) may remain in use on top. A body of 2000000 bytes that
        // was kept would exceed that.
        EXPECT_LT(mallinfo2().uordblks, before + (1 << 20));
    }
    // The header reader stops at its cap, reading no further.
    std::vector<char> buf;
    ScriptedSocket raw({longHeader});
    TcpClient tcp(3000, 3000);
    ASSERT_TRUE(tcp.Connect("127.0.0.1", static_cast<uint16_t>(raw.Port())));
    // The scripted socket replies only after it has read a blank line, so any text ending in one
    // will do here.
    ASSERT_TRUE(proxytunnel::SendAll(tcp.Fd(), "x\r\n\r\n"));
    EXPECT_EQ(ReadHttpHeader(tcp.Fd(), buf), -1);
    // Capacity is checked and not size, since it also shows memory that was claimed and then given
    // up by a shorter size.
    EXPECT_LE(buf.capacity(), kProxyHeaderLimit + 1);
}

TEST_F(ProxyTunnelTest, UnsafeTargetHostIsRefusedBeforeSending) {
    // The host is pasted into the request line and the Host header. A line break would add a
    // header of its own, and a space or colon would change how the line is read. An empty name and
    // the empty label in "a..b" are refused as well.
    for (const std::string host : {"relay\r\nX-Evil: 1", "relay host", "relay:80", "", "a..b"}) {
        ScriptedSocket proxy({kProxyConnected});
        EXPECT_EQ(RunBasic(proxy, ProxySetting(), host), 0) << host;
        // The NTLM path keeps the same rule. Descriptor -1 will do, as nothing is to be sent.
        EXPECT_EQ(SetupProxyNTLM(-1, ProxySetting(), host, 443), 0);
    }
    EXPECT_TRUE(IsSafeConnectHost("relay-1.example.com"));
    EXPECT_TRUE(IsSafeConnectHost("10.0.0.1"));
    ScriptedSocket proxy({kProxyConnected});
    // Port 0 is refused like a bad host, although the name is valid and the proxy would answer.
    EXPECT_EQ(RunBasic(proxy, ProxySetting(), "relay.example", 0), 0);
}

TEST_F(ProxyTunnelTest, NtlmExchangeOnScriptedProxy) {
    // Challenge from the wire table: "NTLMSSP", type 2, challenge at 24.
    const std::string challenge =
        "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM "
        "TlRMTVNTUAACAAAAAAAAADAAAAABggAAASNFZ4mrze8AAAAAAAAAAAAAAAAAAAAA"
        "\r\nContent-Length: 4\r\n\r\nbody";
    // NTLM authenticates a connection, so both requests must use the same one. The scripted socket
    // accepts only once, and a reconnect would get no answer.
    ScriptedSocket proxy({challenge, kProxyConnected});
    ProxySetting s;
    s.user = "dom\\User";
    s.password = "Password";
    TcpClient tcp(3000, 3000);
    ASSERT_TRUE(tcp.Connect("127.0.0.1", static_cast<uint16_t>(proxy.Port())));
    // The 407 carries a body of four bytes. It has to be read off the socket first, or it would be
    // taken for the start of the second reply.
    EXPECT_EQ(SetupProxyNTLM(tcp.Fd(), s, "relay.example", 443), 200);
    auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // A search with rfind from position 0 is a prefix test. Only the beginning of the token is
    // compared.
    EXPECT_EQ(requests[0].rfind("CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n"
                                "Proxy-Authorization: NTLM TlRMTVNTUAABAAAA",
                                0),
              0u)
        << requests[0];
    EXPECT_EQ(requests[1].rfind("CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n"
                                "Proxy-Authorization: NTLM TlRMTVNTUAADAAAA",
                                0),
              0u)
        << requests[1];
    // Tokens reach the log only masked.
    const std::string log = Log();
    // Takes the first 40 characters behind "NTLM " (five characters) from the request itself, so
    // the check follows the token really sent.
    const std::string t1 = requests[0].substr(requests[0].find("NTLM ") + 5, 40);
    EXPECT_EQ(log.find(t1), std::string::npos);
    EXPECT_EQ(log.find("AAEjRWeJq83v"), std::string::npos);
}

TEST_F(ProxyTunnelTest, NtlmWhenProxyNeedsNoAuthenticationOrHasNoLegacyProvider) {
    {
        // The proxy grants the first request at once. There is no challenge to parse, which is
        // logged, but the 200 still counts as success.
        ScriptedSocket proxy({kProxyConnected});
        ProxySetting s;
        s.user = "User";
        s.password = "Password";
        TcpClient tcp(3000, 3000);
        ASSERT_TRUE(tcp.Connect("127.0.0.1", static_cast<uint16_t>(proxy.Port())));
        EXPECT_EQ(SetupProxyNTLM(tcp.Fd(), s, "relay.example", 443), 200);
        EXPECT_NE(Log().find("Failed to parse NTLM Type-2 message"), std::string::npos);
    }
    testsupport::TempDir noLib;
    // The executable directory is now an empty folder, so nothing can be loaded from it. The
    // answer to the challenge cannot be built, and the proxy's 407 becomes the result.
    SetExeDir(noLib.path());
    ScriptedSocket proxy(
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM "
         "TlRMTVNTUAACAAAAAAAAADAAAAABggAAASNFZ4mrze8AAAAAAAAAAAAAAAAAAAAA\r\n\r\n"});
    ProxySetting s;
    s.user = "User";
    s.password = "Password";
    TcpClient tcp(3000, 3000);
    ASSERT_TRUE(tcp.Connect("127.0.0.1", static_cast<uint16_t>(proxy.Port())));
    EXPECT_EQ(SetupProxyNTLM(tcp.Fd(), s, "relay.example", 443), 407);
    EXPECT_NE(Log().find("Failed to create NTLM Type-3 message"), std::string::npos);
}
