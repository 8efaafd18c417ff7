/*
 * Drives SslClient through HTTP proxies, some of them scripted sockets and some real tinyproxy or
 * Squid servers, towards a TLS echo server. UseProxy writes the proxy into the user settings, and
 * those settings are all the client learns about it, so they must be in place before
 * ConnectAndEcho runs. ConnectAndEcho folds the outcome into one string, either the text of the
 * failed connect or a word on the echo. The log is then searched for the reason of a failure and
 * for passwords that must not be there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "TransportTestBase.h"
#include "common/SettingsCipher.h"
#include "transport/SslClient.h"

using transporttest::Process;
using transporttest::ScriptedSocket;
using transporttest::TlsEcho;
using testsupport::ProxyServer;

namespace {

class ProxyServersTest : public TransportTest {
protected:
    // Rewrites all five keys on each call, so nothing is left from an earlier proxy in the same
    // test. ProxyAuthScheme is not among them and stays as it was. The password is stored as
    // EncryptToBase64 returns it, while an empty one is stored as an empty string.
    void UseProxy(int port, const std::string& user = "", const std::string& password = "",
                  const std::string& host = "127.0.0.1") {
        Set("ProxyEnable", 2);
        Set("ManualProxyURL", QString::fromStdString(host));
        Set("ManualProxyPort", port);
        Set("ManualProxyUser", QString::fromStdString(user));
        std::string stored;
        if (!password.empty())
            EncryptToBase64(password, stored);
        Set("ManualProxyPassword", QString::fromStdString(stored));
    }
    // Connects through whatever the settings say and echoes a few bytes.
    std::string ConnectAndEcho(int echoPort) {
        SslClient client;
        std::string thrown = TryConnect(client, echoPort);
        if (!thrown.empty())
            return thrown;
        char buf[6] = {};
        // Both calls must report all six bytes, so a short transfer counts as a failed echo and
        // never reaches the comparison.
        if (client.Send("hello!", 6) != 6 || client.Recv(buf, 6) != 6)
            return "echo failed";
        return std::string(buf, 6) == "hello!" ? "echoed" : "echo garbled";
    }
};

}  // namespace

TEST_F(ProxyServersTest, ProxyIsReadAfreshOnEachConnect) {
    // Two connections, since the same client connects once through the proxy and once directly.
    TlsEcho echo({"--connections", "2"});
    ScriptedSocket proxy({kProxyConnected}, echo.port);
    UseProxy(proxy.Port());
    SslClient client;
    EXPECT_EQ(TryConnect(client, echo.port), "");
    EXPECT_EQ(proxy.Requests().size(), 1u);
    Set("ProxyEnable", 0);
    EXPECT_EQ(TryConnect(client, echo.port), "");  // direct now
    EXPECT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(client.Send("x", 1), 1);
}

TEST_F(ProxyServersTest, ScriptedReplies) {
    TlsEcho echo({});
    {
        // The body of a 200 is dropped; TLS starts right after it.
        ScriptedSocket proxy({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHELLO"}, echo.port);
        UseProxy(proxy.Port());
        EXPECT_EQ(ConnectAndEcho(echo.port), "echoed");
    }
    {
        // A proxy without port or host is not used.
        ScriptedSocket unused({kProxyConnected});
        // The first call lacks the port and the second the host. Either gap is enough to make the
        // client connect directly.
        UseProxy(0);
        EXPECT_EQ(ConnectAndEcho(echo.port), "echoed");
        UseProxy(unused.Port(), "", "", "");
        EXPECT_EQ(ConnectAndEcho(echo.port), "echoed");
    }
    {
        ScriptedSocket proxy({kProxyConnected}, echo.port);
        UseProxy(proxy.Port());
        Set("ProxyAuthScheme", "NTLM");  // only "basic" and "ntlm" are known
        EXPECT_EQ(ConnectAndEcho(echo.port), "Failed to setup proxy");
        EXPECT_NE(Log().find("[Connect] Unknown auth scheme NTLM"), std::string::npos);
        // The client gives up before it sends anything. Depending on how far the socket's thread
        // has got, there is no request yet or an empty one.
        EXPECT_TRUE(proxy.Requests().empty() || proxy.Requests()[0].empty());
    }
    {
        ScriptedSocket proxy({"HTTP/1.1 502 Bad Gateway\r\n\r\n"});
        UseProxy(proxy.Port());
        // Replaces the unknown scheme of the block above, which would fail the connect before the
        // 502 is read.
        Set("ProxyAuthScheme", "basic");
        EXPECT_EQ(ConnectAndEcho(echo.port), "Failed to setup proxy");
    }
    // Nothing listens here, so the plain connect error is expected and not the one for a proxy
    // that answered badly.
    const transporttest::RefusingPort closed;
    UseProxy(closed.Port());
    EXPECT_EQ(ConnectAndEcho(echo.port), "Failed to connect to server");
}

TEST_F(ProxyServersTest, Tinyproxy) {
    TlsEcho echo({});
    auto open = ProxyServer::Tinyproxy("");
    ASSERT_TRUE(open->Up());
    UseProxy(open->Port());
    EXPECT_EQ(ConnectAndEcho(echo.port), "echoed");

    auto guarded = ProxyServer::Tinyproxy("alice s3cretpass");
    ASSERT_TRUE(guarded->Up());
    UseProxy(guarded->Port(), "alice", "wrong-password");
    EXPECT_EQ(ConnectAndEcho(echo.port), "Failed to setup proxy");
    // tinyproxy 1.11 refuses a CONNECT with 401, not 407.
    EXPECT_NE(Log().find("Failed to establish proxy connection, status = 401"), std::string::npos);
    UseProxy(guarded->Port(), "alice", "s3cretpass");
    EXPECT_EQ(ConnectAndEcho(echo.port), "echoed");

    const std::string log = Log();
    // Basic credentials travel as Base64, so a search for the clear passwords alone would miss
    // them in a logged request.
    for (const char* secret :
         {"s3cretpass", "wrong-password", "YWfzF2O9tmLcucD6gCRchv", "YWvjD0N9j9Ygeyxn"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(ProxyServersTest, SquidBasic) {
    TlsEcho echo({});
    auto squid = ProxyServer::Squid("basic");
    ASSERT_TRUE(squid->Up());
    UseProxy(squid->Port());
    EXPECT_EQ(ConnectAndEcho(echo.port), "Failed to setup proxy");
    EXPECT_NE(Log().find("status = 407"), std::string::npos);
    // The space in the password has to survive both the settings and the Basic encoding for the
    // login to work.
    UseProxy(squid->Port(), "alice", "s3cret pass");
    EXPECT_EQ(ConnectAndEcho(echo.port), "echoed");
    EXPECT_EQ(Log().find("s3cret pass"), std::string::npos);
}

TEST_F(ProxyServersTest, SquidNtlm) {
    TlsEcho echo({});
    auto squid = ProxyServer::Squid("ntlm");
    ASSERT_TRUE(squid->Up());
    UseProxy(squid->Port(), "corp\\alice", "ntlm-pass");
    // The first connection learns the scheme from the 407, the next uses it.
    EXPECT_EQ(ConnectAndEcho(echo.port), "Failed to setup proxy");
    // The scheme is kept in the settings, so it outlives the client object that learned it.
    EXPECT_EQ(GetUserSettings().lock()->Value("ProxyAuthScheme").toString(), "ntlm");
    EXPECT_EQ(ConnectAndEcho(echo.port), "echoed");
    EXPECT_EQ(Log().find("ntlm-pass"), std::string::npos);
}
