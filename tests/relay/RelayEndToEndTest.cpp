// The relay path end to end: RelayConnection against the relay double in TLS
// and wss mode (probe, set-up, tokens, exact transfers, the streamer tunnel,
// a close mid-frame), and the websocket relay through tinyproxy with
// credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TransportTestBase.h"
#include "transport/WebSocket.h"
#include "common/SettingsCipher.h"
#include "transport/RelayConnection.h"
#include "transport/RelayProtocol.h"
#include "transport/WebSocketClient.h"

using transporttest::Cert;
using transporttest::Process;
using transporttest::RelayDouble;

namespace {

// Runs real connections against peers on local ports and compares both ends: return codes and
// received bytes on this side, the peer's own record on the other. A relay double follows a
// scripted list of replies, where the first entry answers the probe and the second the set-up.
// Init must come before Connect, and transfers follow a Connect that returned 0. The last test
// leaves RelayConnection out and uses WebSocketClient directly, so its transfers return byte
// counts instead of 0 for success.
const char kRelayKey[] = "RelayKey-0123456789abc";

// Writes two lower-case digits per byte, so 'Q' (0x51) becomes "51". The loop variable is unsigned
// because a negative char would give a negative index into the digit table.
std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// A token on the wire is ten bytes, nine letters and a NUL. Exactly nine characters are read from
// the argument, so it must not be shorter.
std::string TokenLine(const char* nineLetters) {
    return "TOKEN " + Hex(std::string(nineLetters, 9) + std::string(1, '\0'));
}

class RelayEndToEnd : public TransportTest, public ::testing::WithParamInterface<std::string> {
protected:
    std::vector<int> Waits() {
        std::lock_guard<std::mutex> lock(waitsMutex_);
        return waits_;
    }
    bool Wss() const { return GetParam() == "wss"; }
    // The schedule's pauses are recorded, not slept.
    ConnParam Param(int port) {
        ConnParam p;
        p.relayHost = "127.0.0.1";
        p.relayPort = port;
        p.relayKey = kRelayKey;
        p.useWebsocket = Wss();
        p.deviceId = "dev-1";
        // The callback holds a pointer to the fixture, so a connection using it must end before
        // the fixture does; here they are locals of the test body.
        p.relayPause = [this](int ms) {
            std::lock_guard<std::mutex> lock(waitsMutex_);
            waits_.push_back(ms);
        };
        return p;
    }

    testsupport::TempDir dir_;

private:
    std::mutex waitsMutex_;
    // Nothing clears this list, so it grows over all connections of one test, and an expected list
    // must count the earlier ones too.
    std::vector<int> waits_;
};

INSTANTIATE_TEST_SUITE_P(Modes, RelayEndToEnd, ::testing::Values("tls", "wss"),
                         [](const auto& info) { return info.param; });

// Probe, set-up with two heartbeats, then 1 MiB each way at the same time.
TEST_P(RelayEndToEnd, ConnectsAndMovesExactCounts) {
    // The five body bytes of the set-up reply stand before the tokens; if they were not read off
    // first, the token reads would start in the wrong place.
    RelayDouble relay(GetParam(), dir_.path(),
                      R"([{"status": "HTTP/1.0 200 OK"},
                          {"status": "HTTP/1.0 200 OK",
                           "headers": ["Content-Length: 5"], "body": "12345",
                           "heartbeats": 2}])");
    ASSERT_GT(relay.port, 0);
    const ConnParam param = Param(relay.port);
    auto owned = std::make_unique<RelayConnection>(param);
    RelayConnection& conn = *owned;
    ASSERT_TRUE(conn.Init());
    ASSERT_EQ(conn.Connect(param), 0) << relay.Record();
    EXPECT_EQ(Waits(), std::vector<int>{500});  // only the wait before the probe request

    constexpr int kTotal = 1 << 20;
    constexpr int kChunk = 65536;
    std::string out(kTotal, '\0');
    // The largest product, 1048575 * 131 = 137363325, fits an int. The bytes start 0, 16, 32, 49,
    // so data shifted by one byte fails the comparison.
    for (int i = 0; i < kTotal; ++i)
        out[i] = static_cast<char>((i * 131) >> 3);
    std::vector<int> sendResults;
    // Sending needs its own thread: the relay echoes while it receives, and if nobody read the
    // echo, full buffers could block both sides. The sender alone fills sendResults, which is read
    // after the join.
    std::thread sender([&] {
        for (int off = 0; off < kTotal; off += kChunk)
            sendResults.push_back(conn.Send(out.data() + off, kChunk));
    });
    std::string in(kTotal, '\0');
    std::vector<int> recvResults;
    // Odd sizes on the way in: Recv must assemble across relay records.
    for (int off = 0; off < kTotal;) {
        // 1048576 bytes make 26 reads of 40000 and a last one of 8576. Without the min, that last
        // Recv would wait for bytes that are not coming.
        const int n = std::min(kTotal - off, 40000);
        recvResults.push_back(conn.Recv(&in[off], n));
        off += n;
    }
    sender.join();
    // Sixteen chunks of 65536 bytes, and 0 for each: RelayConnection reports a complete transfer
    // as 0, not as a byte count.
    EXPECT_EQ(sendResults, std::vector<int>(kTotal / kChunk, 0));
    EXPECT_EQ(recvResults, std::vector<int>(recvResults.size(), 0));
    EXPECT_TRUE(in == out);
    conn.StopClient();
    owned.reset();  // the connection closes with its last owner

    const std::string record = relay.WaitRecord("ECHOED");
    EXPECT_NE(record.find("REQUEST GET /api/qxc_probe.json?qxc_key_id="), std::string::npos);
    EXPECT_NE(record.find("REQUEST GET /api/qxc_connect.json?qxc_key=" + std::string(kRelayKey) +
                          " HTTP/1.0"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find(TokenLine("QXC:Ready")), std::string::npos) << record;
    // One search string pins the order: both heartbeats are echoed, and the acknowledgement
    // follows directly after the second.
    EXPECT_NE(record.find("HEARTBEAT-ECHO ok\nHEARTBEAT-ECHO ok\n" + TokenLine("QXC:Ackdy")),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("ECHOED " + std::to_string(kTotal)), std::string::npos) << record;
    if (Wss()) {
        EXPECT_NE(record.find("PATH /relay/websocket"), std::string::npos);
        EXPECT_NE(record.find("SUBPROTOCOL " + RelayWebsocketProtocol()), std::string::npos);
    }
    // The relay key never reaches the log in clear.
    EXPECT_EQ(Log().find(kRelayKey), std::string::npos);
}

// "SST:" asks for the streamer tunnel: the TLS client answers "CST:Ready" and
// opens the streamer session; the websocket client answers "QXC:Ready" and
// makes no tunnel.
TEST_P(RelayEndToEnd, TunnelMarker) {
    // The empty first entry leaves the probe reply to the double's defaults. What the double does
    // after set-up must match the client's answer: a tunnel in TLS mode, a plain echo in wss mode.
    RelayDouble relay(GetParam(), dir_.path(),
                      std::string(R"([{}, {"headers": ["SST:   Ready"], "after": ")") +
                          (Wss() ? "echo" : "tunnel") + R"("}])");
    ASSERT_GT(relay.port, 0);
    const ConnParam param = Param(relay.port);
    RelayConnection conn(param);
    conn.Init();
    ASSERT_EQ(conn.Connect(param), 0) << relay.Record();
    const std::string secret = "session bytes";
    ASSERT_EQ(conn.Send(secret.data(), static_cast<int>(secret.size())), 0);
    std::string back(secret.size(), '\0');
    ASSERT_EQ(conn.Recv(&back[0], static_cast<int>(back.size())), 0);
    EXPECT_EQ(back, secret);
    const std::string record = relay.WaitRecord(Wss() ? "" : "INNER " + Hex(secret));
    if (Wss()) {
        EXPECT_NE(record.find(TokenLine("QXC:Ready")), std::string::npos) << record;
        EXPECT_EQ(record.find(TokenLine("CST:Ready")), std::string::npos) << record;
    } else {
        EXPECT_NE(record.find(TokenLine("CST:Ready")), std::string::npos) << record;
        // The explicit length keeps the closing NUL; built from the literal alone, the string
        // would stop at nine bytes and the record would not be matched in full.
        EXPECT_NE(record.find("INNER-READY " + Hex(std::string("CSD:Ready\0", 10))),
                  std::string::npos)
            << record;
        // The inner double received the data inside the streamer session.
        EXPECT_NE(record.find("INNER " + Hex(secret)), std::string::npos) << record;
    }
}

// The relay's last bytes before its close are not a whole frame: -86.
TEST_P(RelayEndToEnd, RelayClosingMidFrameFailsRecv) {
    RelayDouble relay(GetParam(), dir_.path(), R"([{}, {"after": "partial", "partial": "1234"}])");
    ASSERT_GT(relay.port, 0);
    const ConnParam param = Param(relay.port);
    RelayConnection conn(param);
    conn.Init();
    ASSERT_EQ(conn.Connect(param), 0) << relay.Record();
    char frame[10];
    // This read asks for just the four bytes the relay sends, so it succeeds; the next one needs
    // ten bytes and meets the close instead.
    EXPECT_EQ(conn.Recv(frame, 4), 0);
    EXPECT_EQ(std::string(frame, 4), "1234");
    EXPECT_EQ(conn.Recv(frame, 10), kRelayShortRecv);
}

// Refused probes and set-ups over the wire: the schedule's codes and waits.
TEST_P(RelayEndToEnd, RefusalsGiveTheScheduleCodes) {
    {
        RelayDouble relay(GetParam(), dir_.path(), R"([{"status": "HTTP/1.0 404 Not Found"}])");
        ASSERT_GT(relay.port, 0);
        const ConnParam param = Param(relay.port);
        RelayConnection conn(param);
        conn.Init();
        EXPECT_EQ(conn.Connect(param), 1409);
        // Three rounds: 500 ms before each probe request, then 1000, 1500 and 3000 ms after the
        // refusals. The last refusal is followed by a wait too. The seven seconds in total are
        // recorded, not spent.
        EXPECT_EQ(Waits(), (std::vector<int>{500, 1000, 500, 1500, 500, 3000}));
        // Connections are numbered from 0, so CONN 2 is the third probe and CONN 3 would be one
        // too many.
        const std::string record = relay.WaitRecord("CONN 2");
        EXPECT_EQ(record.find("CONN 3"), std::string::npos) << record;
        EXPECT_EQ(record.find("qxc_connect"), std::string::npos) << record;
    }
    // Both doubles write their record to this path. Left in place, the first one's CONN 2 line
    // would fail the check below that the second relay saw no third connection.
    std::remove((dir_.path() + "/relay-record.txt").c_str());
    RelayDouble relay(GetParam(), dir_.path(), R"([{}, {"status": "HTTP/1.0 407 Auth"}])");
    ASSERT_GT(relay.port, 0);
    const ConnParam param = Param(relay.port);
    RelayConnection conn(param);
    conn.Init();
    EXPECT_EQ(conn.Connect(param), 1410);  // a refused set-up is not tried again
    const std::string record = relay.WaitRecord("CONN 1");
    EXPECT_NE(record.find("qxc_connect"), std::string::npos) << record;
    EXPECT_EQ(record.find("CONN 2"), std::string::npos) << record;

    // An abort raised before Connect: nothing reaches the relay.
    RelayConnection aborted(param);
    aborted.Init();
    aborted.abortFlag = true;
    EXPECT_EQ(aborted.Connect(param), 1402);
    // Something that must not happen cannot be waited for, so a stray connection gets 200 ms to
    // show up. It would be CONN 2, since the probe and set-up above were 0 and 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(relay.Record().find("CONN 2"), std::string::npos);
}

// The websocket relay through tinyproxy with Basic credentials.
class WebsocketThroughProxy : public TransportTest {
protected:
    void UseProxy(int port, const std::string& user, const std::string& password) {
        Set("ProxyEnable", 2);
        Set("ManualProxyURL", "127.0.0.1");
        Set("ManualProxyPort", port);
        Set("ManualProxyUser", QString::fromStdString(user));
        std::string stored;
        // The setting holds the encrypted Base64 form, so the client has to decrypt it before it
        // can answer the proxy.
        EncryptToBase64(password, stored);
        Set("ManualProxyPassword", QString::fromStdString(stored));
    }
    testsupport::TempDir dir_;
};

TEST_F(WebsocketThroughProxy, WssEchoWithCredentials) {
    const std::string logPath = dir_.path() + "/tinyproxy.log";
    auto proxy =
        testsupport::ProxyServer::Tinyproxy("alice s3cret", "LogFile \"" + logPath + "\"\n");
    ASSERT_TRUE(proxy->Up());
    const int proxyPort = proxy->Port();

    Process echo({"/usr/bin/python3", testsupport::SourceDir() + "/tests/peers/ws_double.py",
                  "--mode", "echo", "--cert", Cert("relay_ca.pem"), "--key", Cert("leaf.key"),
                  "--subprotocol", RelayWebsocketProtocol()});
    const std::string line = echo.WaitLine("PORT ");
    ASSERT_FALSE(line.empty());
    ConnParam param;
    param.relayHost = "127.0.0.1";
    // Skips the five characters of "PORT ", so "PORT 4711" gives 4711; the peer picks its own port
    // and prints it.
    param.relayPort = std::stoi(line.substr(line.find("PORT ") + 5));
    param.useWebsocket = true;

    // Wrong password: the proxy refuses the tunnel, nothing connects.
    UseProxy(proxyPort, "alice", "wrong");
    {
        WebSocketClient::Limits limits;
        // Bounds the refused attempt to three seconds, as this client is expected not to connect.
        limits.connectWait = std::chrono::milliseconds(3000);
        WebSocketClient client(param, limits);
        // Null and 0 are enough here because the client takes the relay's host and port from the
        // ConnParam given to its constructor.
        client.Connect(nullptr, 0);
        EXPECT_NE(client.CurrentWebSocket()->State(), WebSocket::kStateConnected);
        EXPECT_EQ(client.Send("x", 1), -1);
    }

    UseProxy(proxyPort, "alice", "s3cret");
    WebSocketClient client(param);
    client.Connect(nullptr, 0);
    ASSERT_EQ(client.CurrentWebSocket()->State(), WebSocket::kStateConnected);
    ASSERT_EQ(client.Send("through the proxy", 17), 17);
    char buf[17];
    ASSERT_EQ(client.Recv(buf, 17), 17);
    EXPECT_EQ(std::string(buf, 17), "through the proxy");
    client.Stop();
    const std::string log = testsupport::ReadFile(logPath);
    // The echo alone would also succeed over a direct connection; this log line shows that the
    // traffic went through the proxy.
    EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(param.relayPort)), std::string::npos)
        << log;
    // The proxy password is not logged in clear.
    EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

}  // namespace
