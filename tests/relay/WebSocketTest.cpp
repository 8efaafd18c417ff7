// The websocket thread and the websocket relay client against the python
// websocket double (ws and wss on loopback).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "TransportFixtures.h"
#include "transport/WebSocket.h"
#include "common/Logger.h"
#include "transport/WebSocketClient.h"

using transporttest::Cert;
using transporttest::Process;

namespace {

// The double writes its record after the upgrade it answered, so the client
// may see the connection before the file is complete: wait for its last line.
std::string ReadRecord(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        text = testsupport::ReadFile(path);
        const size_t last = text.find("SUBPROTOCOL ");
        if (last != std::string::npos && text.find('\n', last) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
}

struct WsDouble {
    explicit WsDouble(std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/python3", WS_DOUBLE_SCRIPT};
        argv.insert(argv.end(), args.begin(), args.end());
        process = std::make_unique<Process>(argv);
        const std::string line = process->WaitLine("PORT ");
        if (!line.empty())
            port = std::stoi(line.substr(line.find("PORT ") + 5));
    }
    std::unique_ptr<Process> process;
    int port = 0;
};

// A plain-ws listener that records what the thread reports.
class Listener : public IWebsocketListener {
public:
    explicit Listener(int port, bool tls = false) : port_(port), tls_(tls) {}
    void onWsConnected() override { Note("connected"); }
    void onWsDisconnected() override { Note("disconnected"); }
    void onWsWriteable() override {}
    void onWsError(const int& code) override { Note("error " + std::to_string(code)); }
    void onWsReceiveData(const void* data, const uint64_t& length) override {
        Note("data " + std::string(static_cast<const char*>(data), length));
    }
    void OnFillConnectInfo(lws_client_connect_info& info, lws_protocols*, std::string& t1,
                           std::string&, std::string&) override {
        t1 = "127.0.0.1";
        info.address = t1.c_str();
        info.host = t1.c_str();
        info.origin = t1.c_str();
        info.port = port_;
        info.path = "/";
        info.ssl_connection = 0;
    }
    void onWsRequestContextInfo(lws_context_creation_info& info,
                                lws_protocols* protocols) override {
        protocols[0].name = "test";
        info.protocols = protocols;
        info.port = CONTEXT_PORT_NO_LISTEN;
        info.gid = -1;
        info.uid = -1;
    }
    bool WaitFor(const std::string& event, int ms = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return std::find(events_.begin(), events_.end(), event) != events_.end();
        });
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void Note(const std::string& e) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
        }
        cv_.notify_all();
    }
    int port_;
    bool tls_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

class WebSocketThread : public AppDirTest {
protected:
    void SetUp() override {
        AppDirTest::SetUp();
        GetLogger().SetLoggerLevel(0);
        transporttest::TrustTestCa();
    }
    std::string Log() {
        if (auto logger = GetLogger().Get())
            logger->flush();
        return testsupport::ReadFile(GetLogFilePath());
    }
    size_t CountInLog(const std::string& text) {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
};

TEST_F(WebSocketThread, EchoFragmentsAndSendRules) {
    WsDouble echo({"--mode", "echo"});
    ASSERT_GT(echo.port, 0);
    Listener listener(echo.port);
    WebSocket ws;
    ws.listener = &listener;
    EXPECT_FALSE(ws.wsSend("x", 1));  // not connected yet
    ws.start();
    ASSERT_TRUE(listener.WaitFor("connected"));
    EXPECT_FALSE(ws.wsSend("x", 0));
    // Two messages back to back: the second waits for the first, order kept.
    EXPECT_TRUE(ws.wsSend("first", 5));
    EXPECT_TRUE(ws.wsSend("second", 6));
    ASSERT_TRUE(listener.WaitFor("data second"));
    auto events = listener.Events();
    EXPECT_EQ(events, (std::vector<std::string>{"connected", "data first", "data second"}));
    ws.stop();
    EXPECT_EQ(ws.State(), WebSocket::kStateStopped);
    EXPECT_FALSE(ws.wsSend("x", 1));  // after the close

    WsDouble frag({"--mode", "fragments"});
    Listener fragListener(frag.port);
    WebSocket ws2;
    ws2.listener = &fragListener;
    ws2.start();
    ASSERT_TRUE(fragListener.WaitFor("connected"));
    EXPECT_TRUE(ws2.wsSend("go", 2));
    ASSERT_TRUE(fragListener.WaitFor("data abcdefghijkl"));
    EXPECT_EQ(fragListener.Events().size(), 2u);  // one message, not three
}

TEST_F(WebSocketThread, UpgradeHeaders) {
    testsupport::TempDir dir;
    const std::string record = dir.path() + "/request.txt";
    WsDouble peer({"--mode", "record", "--record", record});
    Listener listener(peer.port);
    WebSocket ws;
    ws.listener = &listener;
    ws.AddHandshakeHeader("A: 1", false);
    ws.AddHandshakeHeader("X-Token: sEcReTtOkEnVaLuE12345", true);
    EXPECT_EQ(ws.HandshakeHeaders(), "A: 1\r\nX-Token: sEcReTtOkEnVaLuE12345");
    ws.start();
    ASSERT_TRUE(listener.WaitFor("connected"));
    ws.stop();
    const std::string seen = ReadRecord(record);
    EXPECT_NE(seen.find("HEADER A: 1\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("HEADER X-Token: sEcReTtOkEnVaLuE12345\n"), std::string::npos) << seen;
    const std::string log = Log();
    EXPECT_NE(log.find("Add header"), std::string::npos);
    EXPECT_EQ(log.find("sEcReTtOkEnVaLuE12345"), std::string::npos);

    WebSocket append;
    append.AddHandshakeHeader("B: 2", true);
    EXPECT_EQ(append.HandshakeHeaders(), "B: 2");
}

TEST_F(WebSocketThread, HeaderThatDoesNotFitFailsTheUpgrade) {
    WebSocket ws;
    ws.AddHandshakeHeader("Name: value", false);  // 11 bytes
    std::vector<char> space(64, '\0');
    char* p = space.data();
    EXPECT_EQ(ws.OnAppendHandshakeHeader(&p, 14), 1);
    EXPECT_EQ(p, space.data());
    EXPECT_NE(Log().find("Skip to add header: 14 : 11"), std::string::npos);
    EXPECT_EQ(ws.OnAppendHandshakeHeader(&p, 15), 0);
    EXPECT_EQ(std::string(space.data()), "Name: value\r\n");
    EXPECT_EQ(p, space.data() + 13);
}

TEST_F(WebSocketThread, RefusedConnectRetriesWithWaits) {
    // A listener whose connect record libwebsockets refuses at once.
    struct Refused : Listener {
        Refused() : Listener(0) {}
        void OnFillConnectInfo(lws_client_connect_info& info, lws_protocols*, std::string&,
                               std::string&, std::string&) override {
            info.address = nullptr;
        }
    } listener;
    std::vector<int> waits;
    WebSocket ws;
    ws.listener = &listener;
    ws.SetSleepForTest([&](int ms) { waits.push_back(ms); });
    ws.start();
    ASSERT_TRUE(listener.WaitFor("error 11"));
    ws.wait();
    EXPECT_EQ(waits, (std::vector<int>{3000, 6000}));
    EXPECT_NE(Log().find("Failed to connect to server"), std::string::npos);
    // The failed run left no context behind for the destructor.
    EXPECT_EQ(CountInLog("lws context destroyed."), 1u);

    // stop during a wait: the thread ends with error 10.
    Refused second;
    WebSocket ws2;
    ws2.listener = &second;
    std::mutex m;
    std::condition_variable cv;
    bool sleeping = false;
    ws2.SetSleepForTest([&](int) {
        {
            std::lock_guard<std::mutex> lock(m);
            sleeping = true;
        }
        cv.notify_all();
        while (!ws2.isInterruptionRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ws2.start();
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return sleeping; }));
    }
    ws2.stop();
    EXPECT_TRUE(second.WaitFor("error 10", 0));
    EXPECT_EQ(CountInLog("lws context destroyed."), 2u);
}

TEST_F(WebSocketThread, StopOnNeverRunObject) {
    WebSocket ws;
    EXPECT_EQ(ws.State(), WebSocket::kStateConnecting);
    ws.stop();
    EXPECT_EQ(ws.State(), WebSocket::kStateStopped);
    EXPECT_NE(Log().find("WebSocket stopped"), std::string::npos);
}

TEST_F(WebSocketThread, RestartMakesAFreshContext) {
    WsDouble echo({"--mode", "echo"});
    Listener listener(echo.port);
    WebSocket ws;
    ws.listener = &listener;
    for (int round = 0; round < 2; ++round) {
        ws.start();
        ASSERT_TRUE(ws.wsSend("r", 1) || listener.WaitFor("connected"));
        ws.stop();
        // Each run destroys its own context before stop returns, not the
        // next run or the destructor (the leak check sees the rest).
        EXPECT_EQ(CountInLog("lws context destroyed."), static_cast<size_t>(round + 1));
    }
}

// ---- WebSocketClient ----

ConnParam Param(int port, const std::string& path = "") {
    ConnParam p;
    p.relayHost = "127.0.0.1";
    p.relayPort = port;
    p.websocketPath = path;
    p.useWebsocket = true;
    return p;
}

TEST_F(WebSocketThread, ClientOverWssWithVerifiedCertificate) {
    testsupport::TempDir dir;
    const std::string record = dir.path() + "/request.txt";
    WsDouble peer({"--mode", "record", "--record", record, "--cert", Cert("relay_ca.pem"), "--key",
                   Cert("leaf.key"), "--subprotocol", "com.corvantis.teamline"});
    ASSERT_GT(peer.port, 0);
    WebSocketClient client(Param(peer.port));
    client.Connect(nullptr, 0);
    ASSERT_EQ(client.WebSocketForTest()->State(), WebSocket::kStateConnected);
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    EXPECT_EQ(client.Send(big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    EXPECT_EQ(client.Send("tail", 4), 4);
    std::string back(big.size() + 4, '\0');
    EXPECT_EQ(client.Recv(&back[0], 100), 100);
    EXPECT_EQ(client.Recv(&back[100], static_cast<int>(back.size() - 100)),
              static_cast<int>(back.size() - 100));
    EXPECT_EQ(back, big + "tail");
    const std::string seen = ReadRecord(record);
    EXPECT_NE(seen.find("PATH /relay/websocket\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("SUBPROTOCOL com.corvantis.teamline\n"), std::string::npos) << seen;
    // libwebsockets 4.1 writes "http://" before the origin it is given.
    EXPECT_NE(seen.find("wss://127.0.0.1\n"), std::string::npos) << seen;
    client.Stop();
    EXPECT_EQ(client.Send("x", 1), -1);
}

TEST_F(WebSocketThread, ClientRefusesUntrustedCertificates) {
    for (const char* cert : {"relay_unknown.pem", "relay_wrongip.pem"}) {
        SCOPED_TRACE(cert);
        WsDouble peer({"--mode", "echo", "--cert", Cert(cert), "--key", Cert("leaf.key")});
        ASSERT_GT(peer.port, 0);
        WebSocketClient client(Param(peer.port, "/ws"));
        client.Connect(nullptr, 0);
        EXPECT_NE(client.WebSocketForTest()->State(), WebSocket::kStateConnected);
        EXPECT_EQ(client.Send("x", 1), -1);
        char b[1];
        EXPECT_EQ(client.Recv(b, 1), 0);
    }
}

TEST_F(WebSocketThread, ClientKeepsLastReplyAndEndsOnSilence) {
    WsDouble peer({"--mode", "reply-close", "--reply", "last words", "--cert", Cert("relay_ca.pem"),
                   "--key", Cert("leaf.key")});
    WebSocketClient client(Param(peer.port));
    client.Connect(nullptr, 0);
    EXPECT_EQ(client.Send("hi", 2), 2);
    // Wait for the close so the reply is buffered behind a finished thread.
    auto ws = client.WebSocketForTest();
    ws->wait(5000);
    EXPECT_TRUE(ws->isFinished());
    char buf[10];
    ASSERT_EQ(client.Recv(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "last words");
    EXPECT_EQ(client.Recv(buf, 1), 0);

    WsDouble silent(
        {"--mode", "silent", "--cert", Cert("relay_ca.pem"), "--key", Cert("leaf.key")});
    WebSocketClient quiet(Param(silent.port));
    quiet.SetRecvIdleLimitForTest(std::chrono::milliseconds(200));
    quiet.Connect(nullptr, 0);
    ASSERT_EQ(quiet.WebSocketForTest()->State(), WebSocket::kStateConnected);
    // 4 bytes come, the rest only later: Recv waits and returns all 10 in order.
    quiet.onWsReceiveData("0123", 4);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        quiet.onWsReceiveData("456789", 6);
    });
    ASSERT_EQ(quiet.Recv(buf, 10), 10);
    later.join();
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(quiet.Recv(buf, 1), 0);  // the idle limit
}

// Stop right after Send: the queued message still reaches the peer (a
// session's last command goes this way).
TEST_F(WebSocketThread, ClientStopWritesTheQueuedMessageFirst) {
    testsupport::TempDir dir;
    const std::string messages = dir.path() + "/messages.txt";
    WsDouble peer({"--mode", "silent", "--messages", messages, "--cert", Cert("relay_ca.pem"),
                   "--key", Cert("leaf.key")});
    ASSERT_GT(peer.port, 0);
    for (int round = 0; round < 5; ++round) {
        WebSocketClient client(Param(peer.port));
        client.Connect(nullptr, 0);
        ASSERT_EQ(client.WebSocketForTest()->State(), WebSocket::kStateConnected);
        const std::string last = "last-" + std::to_string(round);
        ASSERT_EQ(client.Send(last.data(), static_cast<int>(last.size())),
                  static_cast<int>(last.size()));
        client.Stop();
        EXPECT_EQ(client.Send("x", 1), -1);
    }
    std::string seen;
    for (int i = 0; i < 500; ++i) {
        seen = testsupport::ReadFile(messages);
        if (testsupport::SplitLines(seen).size() >= 5)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int round = 0; round < 5; ++round) {
        const std::string last = "last-" + std::to_string(round);
        std::string hex;
        for (unsigned char c : last) {
            static const char* d = "0123456789abcdef";
            hex += d[c >> 4];
            hex += d[c & 15];
        }
        EXPECT_NE(seen.find(hex + "\n"), std::string::npos) << round << "\n" << seen;
    }
}

TEST(WebSocketClientBuffer, GrowthAndCompaction) {
    WebSocketClient client(Param(1));
    const std::string m(600000, 'a');
    client.onWsReceiveData(m.data(), m.size());
    EXPECT_EQ(client.RxCapacityForTest(), 1000000u);
    client.onWsReceiveData(m.data(), m.size());
    EXPECT_EQ(client.RxCapacityForTest(), 2200000u);
    EXPECT_EQ(client.AllocationsForTest(), 2);

    WebSocketClient compact(Param(1));
    const std::string full(1000000, 'b');
    compact.onWsReceiveData(full.data(), full.size());
    // Recv works on buffered bytes even though no thread runs.
    std::string taken(900000, '\0');
    ASSERT_EQ(compact.Recv(&taken[0], 900000), 900000);
    const std::string next(500000, 'c');
    compact.onWsReceiveData(next.data(), next.size());
    EXPECT_EQ(compact.RxCapacityForTest(), 1000000u);
    EXPECT_EQ(compact.AllocationsForTest(), 1);
    std::string rest(600000, '\0');
    ASSERT_EQ(compact.Recv(&rest[0], 600000), 600000);
    EXPECT_EQ(rest, std::string(100000, 'b') + next);
}

}  // namespace
