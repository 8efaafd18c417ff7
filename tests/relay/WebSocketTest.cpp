// The websocket thread and the websocket relay client against the python
// websocket double (ws and wss on loopback).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "HeldPauses.h"
#include "TransportFixtures.h"
#include "transport/WebSocket.h"
#include "common/Logger.h"
#include "transport/WebSocketClient.h"
#include "transport/WsReassembly.h"
#include "Wait.h"

using transporttest::Cert;
using transporttest::Process;

namespace {

// The double writes its record after the upgrade it answered, so the client
// may see the connection before the file is complete: wait for its last line.
std::string ReadRecord(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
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

// The SHA-256 fingerprint of a certificate file as openssl prints it,
// reduced to lower-case hex.
std::string Fingerprint(const std::string& certPath) {
    auto r = testsupport::RunChild(
        {"/usr/bin/openssl", "x509", "-in", certPath, "-noout", "-fingerprint", "-sha256"});
    std::string hex;
    for (char c : r.out.substr(r.out.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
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
    bool WaitFor(const std::string& event, int ms = testsupport::kWaitLimitMs) {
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

// A listener whose connect record libwebsockets refuses at once: every run
// goes through the waits between attempts.
struct RefusedListener : Listener {
    RefusedListener() : Listener(0) {}
    void OnFillConnectInfo(lws_client_connect_info& info, lws_protocols*, std::string&,
                           std::string&, std::string&) override {
        info.address = nullptr;
    }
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
    ws.start();
    ASSERT_TRUE(listener.WaitFor("connected"));
    ws.stop();
    const std::string seen = ReadRecord(record);
    EXPECT_NE(seen.find("HEADER A: 1\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("HEADER X-Token: sEcReTtOkEnVaLuE12345\n"), std::string::npos) << seen;
    const std::string log = Log();
    EXPECT_NE(log.find("Add header"), std::string::npos);
    EXPECT_EQ(log.find("sEcReTtOkEnVaLuE12345"), std::string::npos);

    // Appended to no headers, a line goes alone.
    const std::string record2 = dir.path() + "/request2.txt";
    WsDouble peer2({"--mode", "record", "--record", record2});
    Listener listener2(peer2.port);
    WebSocket append;
    append.listener = &listener2;
    append.AddHandshakeHeader("B: 2", true);
    append.start();
    ASSERT_TRUE(listener2.WaitFor("connected"));
    append.stop();
    const std::string seen2 = ReadRecord(record2);
    EXPECT_NE(seen2.find("HEADER B: 2\n"), std::string::npos) << seen2;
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
    RefusedListener listener;
    auto pauses = std::make_shared<testsupport::HeldPauses>();
    pauses->Release();  // every pause ends at once
    WebSocket::Options options;
    options.pauses = pauses;
    WebSocket ws(options);
    ws.listener = &listener;
    ws.start();
    ASSERT_TRUE(listener.WaitFor("error 11"));
    ws.wait();
    EXPECT_EQ(pauses->Lengths(), (std::vector<int>{3000, 6000}));
    EXPECT_NE(Log().find("Failed to connect to server"), std::string::npos);
    // The failed run left no context behind for the destructor.
    EXPECT_EQ(CountInLog("lws context destroyed."), 1u);
}

// stop during a pause between connect attempts ends it at once: nothing
// else ever ends this pause. The thread ends with error 10.
TEST_F(WebSocketThread, StopEndsARetryPauseAtOnce) {
    RefusedListener second;
    auto held = std::make_shared<testsupport::HeldPauses>();
    WebSocket::Options heldOptions;
    heldOptions.pauses = held;
    WebSocket ws2(heldOptions);
    ws2.listener = &second;
    ws2.start();
    ASSERT_TRUE(held->WaitForPauses(1));
    auto stopped = std::async(std::launch::async, [&] { ws2.stop(); });
    const bool ended = stopped.wait_for(testsupport::kWaitLimit) == std::future_status::ready;
    if (!ended)
        held->Release();  // so that the thread, and the test, can end
    stopped.get();
    EXPECT_TRUE(ended) << "stop did not end the pause";
    EXPECT_TRUE(second.WaitFor("error 10", 0));
    EXPECT_EQ(CountInLog("lws context destroyed."), 1u);
}

TEST_F(WebSocketThread, StopOnNeverRunObject) {
    WebSocket ws;
    EXPECT_EQ(ws.State(), WebSocket::kStateConnecting);
    ws.stop();
    EXPECT_EQ(ws.State(), WebSocket::kStateStopped);
    EXPECT_NE(Log().find("WebSocket stopped"), std::string::npos);
}

// A stop whose thread sits in a call nothing wakes (here the wait between
// attempts, held by the test) gives up at its limit and says so; the object
// stays whole, and a later stop ends it once the call returns.
// A pause that ignores the stop's wake-up: it ends only when the test
// releases it.
struct DeafPauses : IPauseClock {
    std::mutex m;
    std::condition_variable cv;
    bool waiting = false;
    bool release = false;
    bool Pause(std::unique_lock<std::mutex>& lock, std::condition_variable&, int,
               const std::function<bool()>& done) override {
        // Lets go of the caller's lock as a real pause does, so the
        // stop's wake-up is made (and ignored).
        lock.unlock();
        {
            std::unique_lock<std::mutex> own(m);
            waiting = true;
            cv.notify_all();
            cv.wait(own, [&] { return release; });
        }
        lock.lock();
        return done();
    }
    bool WaitUntilWaiting() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, testsupport::kWaitLimit, [&] { return waiting; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
    }
};

TEST_F(WebSocketThread, AStopGivesUpAtItsLimitOnAThreadItCannotWake) {
    RefusedListener listener;
    auto deaf = std::make_shared<DeafPauses>();
    WebSocket::Options stuck;
    stuck.pauses = deaf;
    WebSocket ws(stuck);
    ws.listener = &listener;
    ws.start();
    ASSERT_TRUE(deaf->WaitUntilWaiting());
    EXPECT_FALSE(ws.stop(50));
    EXPECT_TRUE(ws.isRunning());
    EXPECT_NE(Log().find("WebSocket thread still running 50 ms after the stop"), std::string::npos);
    deaf->Release();
    EXPECT_TRUE(ws.stop(testsupport::kWaitLimitMs));
    EXPECT_FALSE(ws.isRunning());
}

// The TLS context a listener hands over belongs to the run: a run whose stop
// gave up (its thread kept, as the main window keeps a push thread) still
// holds it, and lets go of it itself when it ends, once. Before, the main
// window held the push context and wrote and freed it from its own thread
// while a kept push thread was still making its connection with it.
TEST_F(WebSocketThread, AHandedOverTlsContextIsLetGoByItsRunOnlyWhenTheRunEnds) {
    static std::atomic<int> freed{0};
    const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* mark, CRYPTO_EX_DATA*, int, long, void*) {
            if (mark)
                freed.fetch_add(1);
        });
    ASSERT_GE(index, 0);
    struct HandingOver : RefusedListener {
        int index = -1;
        void onWsRequestContextInfo(lws_context_creation_info& info, lws_protocols* protocols) override {
            RefusedListener::onWsRequestContextInfo(info, protocols);
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_ex_data(ctx, index, &freed);
            info.provided_client_ssl_ctx = ctx;
            info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        }
    } listener;
    listener.index = index;
    freed = 0;
    auto deaf = std::make_shared<DeafPauses>();
    WebSocket::Options stuck;
    stuck.pauses = deaf;
    WebSocket ws(stuck);
    ws.listener = &listener;
    ws.start();
    ASSERT_TRUE(deaf->WaitUntilWaiting());
    ASSERT_FALSE(ws.stop(50));
    EXPECT_EQ(freed.load(), 0) << "the kept run still uses its context";
    deaf->Release();
    ASSERT_TRUE(ws.stop(testsupport::kWaitLimitMs));
    EXPECT_EQ(freed.load(), 1);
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

// A peer that keeps sending fragments of one message cannot grow the
// receive buffer past the cap: the connection is closed with a log line and
// the listener hears that it disconnected, never a part of the message.
TEST_F(WebSocketThread, OversizedMessageClosesTheConnection) {
    const uint64_t cap = WsReassembly::kMaxMessage;
    WsDouble peer({"--mode", "oversize", "--size", std::to_string(cap + 1), "--fragment",
                   std::to_string(1 << 20)});
    ASSERT_GT(peer.port, 0);
    Listener listener(peer.port);
    WebSocket ws;
    ws.listener = &listener;
    ws.start();
    ASSERT_TRUE(listener.WaitFor("connected"));
    ASSERT_TRUE(ws.wsSend("go", 2));
    ASSERT_TRUE(listener.WaitFor("disconnected", testsupport::kWaitLimitMs));
    for (const std::string& e : listener.Events())
        EXPECT_NE(e.rfind("data", 0), 0u) << "a message was delivered";
    EXPECT_NE(Log().find("received message longer than " + std::to_string(cap) + " bytes, closing"),
              std::string::npos);
    EXPECT_TRUE(ws.wait(testsupport::kWaitLimitMs));
    EXPECT_FALSE(ws.wsSend("x", 1));
}

// A message of exactly the cap still arrives whole.
TEST_F(WebSocketThread, MessageOfTheCapArrives) {
    WsDouble peer({"--mode", "oversize", "--size", "3000", "--fragment", "1000"});
    struct Sizes : Listener {
        using Listener::Listener;
        void onWsReceiveData(const void*, const uint64_t& length) override {
            received = length;
            Listener::onWsReceiveData("", 0);
        }
        std::atomic<uint64_t> received{0};
    } listener(peer.port);
    WebSocket::Options options;
    options.maxMessage = 3000;
    WebSocket ws(options);
    ws.listener = &listener;
    ws.start();
    ASSERT_TRUE(listener.WaitFor("connected"));
    ASSERT_TRUE(ws.wsSend("go", 2));
    ASSERT_TRUE(listener.WaitFor("data "));
    EXPECT_EQ(listener.received.load(), 3000u);
    ws.stop();
}

// A write that sends less than the message would shift the byte stream the
// peer reads: the connection ends instead, and later sends are refused.
TEST_F(WebSocketThread, ShortWriteClosesTheConnection) {
    WsDouble echo({"--mode", "echo"});
    Listener listener(echo.port);
    WebSocket::Options options;
    options.write = [](lws* wsi, unsigned char* data, size_t length) {
        return lws_write(wsi, data, length - 1, LWS_WRITE_BINARY);
    };
    WebSocket ws(options);
    ws.listener = &listener;
    ws.start();
    ASSERT_TRUE(listener.WaitFor("connected"));
    ASSERT_TRUE(ws.wsSend("hello", 5));
    ASSERT_TRUE(listener.WaitFor("disconnected"));
    EXPECT_NE(Log().find("write of 5 bytes failed (4), closing"), std::string::npos) << Log();
    EXPECT_TRUE(ws.wait(testsupport::kWaitLimitMs));
    EXPECT_FALSE(ws.wsSend("x", 1));
}

// A sender waiting for the message in flight (the peer reads nothing, so it
// is never written out) is released by stop: its call returns false at once
// instead of waiting for a writable callback that never comes.
TEST_F(WebSocketThread, StopReleasesABlockedSender) {
    WsDouble peer({"--mode", "noread"});
    Listener listener(peer.port);
    WebSocket ws;
    ws.listener = &listener;
    ws.start();
    ASSERT_TRUE(listener.WaitFor("connected"));
    const std::string chunk(4 << 20, 'q');
    std::atomic<bool> inCall{false};
    std::atomic<int64_t> callStartMs{0};
    std::atomic<bool> lastResult{true};
    std::atomic<int> sent{0};
    const auto origin = std::chrono::steady_clock::now();
    auto sinceOrigin = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - origin)
            .count();
    };
    std::thread sender([&] {
        for (int i = 0; i < 200; ++i) {
            callStartMs = sinceOrigin();
            inCall = true;
            const bool ok = ws.wsSend(chunk.data(), static_cast<uint32_t>(chunk.size()));
            inCall = false;
            lastResult = ok;
            if (!ok)
                return;
            ++sent;
        }
    });
    // Wait until one call has been blocked for a while.
    bool blocked = false;
    for (int i = 0; i < 3000 && !blocked; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        blocked = inCall && sinceOrigin() - callStartMs > 500;
    }
    ASSERT_TRUE(blocked) << "the sends never backed up (" << sent << " sent)";
    const auto stopAt = std::chrono::steady_clock::now();
    ws.stop();
    sender.join();
    // Without the release it would wait for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, testsupport::kWaitLimit);
    EXPECT_FALSE(lastResult.load());
    EXPECT_EQ(ws.State(), WebSocket::kStateStopped);
}

TEST(WsReassembly, FragmentsAndTheCap) {
    struct Fragment {
        size_t length;
        bool final;
        WsReassembly::Result result;
    };
    using R = WsReassembly::Result;
    struct Case {
        const char* name;
        uint64_t cap;
        std::vector<Fragment> fragments;
        uint64_t lastLength;
    } cases[] = {
        {"one frame", 10, {{4, true, R::kComplete}}, 4},
        {"three fragments", 10, {{3, false, R::kPartial}, {4, false, R::kPartial},
                                 {3, true, R::kComplete}}, 10},
        {"empty final fragment", 10, {{5, false, R::kPartial}, {0, true, R::kComplete}}, 5},
        {"empty message", 10, {{0, true, R::kComplete}}, 0},
        {"one byte past the cap", 10, {{6, false, R::kPartial}, {5, true, R::kTooLarge}}, 0},
        {"one fragment past the cap", 10, {{11, false, R::kTooLarge}}, 0},
        {"huge length does not wrap", 10, {{5, false, R::kPartial},
                                           {SIZE_MAX - 2, true, R::kTooLarge}}, 0},
        {"next message after an oversized one", 10,
         {{11, false, R::kTooLarge}, {2, true, R::kComplete}}, 2},
        {"next message after a complete one", 10,
         {{9, true, R::kComplete}, {9, true, R::kComplete}}, 9},
    };
    std::vector<uint8_t> bytes(64, 0);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsReassembly r(c.cap);
        std::vector<uint8_t> message;  // what the current message must hold
        bool ended = false;
        for (const Fragment& f : c.fragments) {
            if (ended)
                message.clear();
            // Only lengths the test can back with bytes are copied; a huge
            // length must be refused before anything is read.
            const uint8_t* data = f.length <= bytes.size() ? bytes.data() : nullptr;
            EXPECT_EQ(r.Add(data, f.length, f.final), f.result);
            if (f.result == R::kTooLarge)
                message.clear();
            else
                message.insert(message.end(), bytes.begin(), bytes.begin() + f.length);
            ended = f.result != R::kPartial;
        }
        EXPECT_EQ(r.Length(), c.lastLength);
        if (c.lastLength) {
            EXPECT_EQ(std::vector<uint8_t>(r.Data(), r.Data() + r.Length()), message);
        }
    }
    EXPECT_EQ(WsReassembly().Cap(), 16u * 1024 * 1024);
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
    ASSERT_EQ(client.CurrentWebSocket()->State(), WebSocket::kStateConnected);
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
        EXPECT_NE(client.CurrentWebSocket()->State(), WebSocket::kStateConnected);
        EXPECT_EQ(client.Send("x", 1), -1);
        char b[1];
        EXPECT_EQ(client.Recv(b, 1), 0);
    }
}

// A self-hosted (Hostline) relay: only the certificate whose fingerprint the
// user accepted passes, and an expired one stays refused even when pinned.
TEST_F(WebSocketThread, ClientHostlinePinnedCertificateOnly) {
    auto settings = GetUserSettings().lock();
    settings->SetValue("host-line", true);
    struct Case {
        const char* name;
        std::string cert;
        std::string pin;
        bool connects;
    } cases[] = {
        {"self-signed, no pin", "relay_self.pem", "", false},
        {"self-signed, other pin", "relay_self.pem", Fingerprint(Cert("relay_ca.pem")), false},
        {"self-signed, pinned", "relay_self.pem", Fingerprint(Cert("relay_self.pem")), true},
        {"expired, pinned", "relay_expired.pem", Fingerprint(Cert("relay_expired.pem")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pin.empty())
            settings->Remove("AcceptedCertSha256/127.0.0.1");
        else
            settings->SetValue("AcceptedCertSha256/127.0.0.1",
                               QString::fromStdString(c.pin).toUpper());
        WsDouble peer({"--mode", "echo", "--cert", Cert(c.cert), "--key", Cert("leaf.key")});
        ASSERT_GT(peer.port, 0);
        WebSocketClient client(Param(peer.port, "/ws"));
        client.Connect(nullptr, 0);
        if (!c.connects) {
            EXPECT_NE(client.CurrentWebSocket()->State(), WebSocket::kStateConnected);
            EXPECT_EQ(client.Send("x", 1), -1);
            continue;
        }
        ASSERT_EQ(client.CurrentWebSocket()->State(), WebSocket::kStateConnected);
        ASSERT_EQ(client.Send("pinned", 6), 6);
        char buf[6];
        ASSERT_EQ(client.Recv(buf, 6), 6);
        EXPECT_EQ(std::string(buf, 6), "pinned");
        client.Stop();
    }
    // Without the self-hosted mode a pin means nothing.
    settings->SetValue("host-line", false);
    settings->SetValue("AcceptedCertSha256/127.0.0.1",
                       QString::fromStdString(Fingerprint(Cert("relay_self.pem"))));
    WsDouble peer({"--mode", "echo", "--cert", Cert("relay_self.pem"), "--key", Cert("leaf.key")});
    WebSocketClient client(Param(peer.port, "/ws"));
    client.Connect(nullptr, 0);
    EXPECT_NE(client.CurrentWebSocket()->State(), WebSocket::kStateConnected);
}

TEST_F(WebSocketThread, ClientKeepsLastReplyAndEndsOnSilence) {
    WsDouble peer({"--mode", "reply-close", "--reply", "last words", "--cert", Cert("relay_ca.pem"),
                   "--key", Cert("leaf.key")});
    WebSocketClient client(Param(peer.port));
    client.Connect(nullptr, 0);
    EXPECT_EQ(client.Send("hi", 2), 2);
    // Wait for the close so the reply is buffered behind a finished thread.
    auto ws = client.CurrentWebSocket();
    ws->wait(testsupport::kWaitLimitMs);
    EXPECT_TRUE(ws->isFinished());
    char buf[10];
    ASSERT_EQ(client.Recv(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "last words");
    EXPECT_EQ(client.Recv(buf, 1), 0);

    WsDouble silent(
        {"--mode", "silent", "--cert", Cert("relay_ca.pem"), "--key", Cert("leaf.key")});
    WebSocketClient quiet(Param(silent.port));
    quiet.Connect(nullptr, 0);
    ASSERT_EQ(quiet.CurrentWebSocket()->State(), WebSocket::kStateConnected);
    // 4 bytes come, the rest only later: Recv waits and returns all 10 in order.
    quiet.onWsReceiveData("0123", 4);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        quiet.onWsReceiveData("456789", 6);
    });
    ASSERT_EQ(quiet.Recv(buf, 10), 10);
    later.join();
    EXPECT_EQ(std::string(buf, 10), "0123456789");

    // A short idle limit on a client of its own: the wait for the late bytes
    // above must not run into it.
    WsDouble idlePeer(
        {"--mode", "silent", "--cert", Cert("relay_ca.pem"), "--key", Cert("leaf.key")});
    WebSocketClient::Limits limits;
    limits.recvIdle = std::chrono::milliseconds(200);
    WebSocketClient idle(Param(idlePeer.port), limits);
    idle.Connect(nullptr, 0);
    ASSERT_EQ(idle.CurrentWebSocket()->State(), WebSocket::kStateConnected);
    EXPECT_EQ(idle.Recv(buf, 1), 0);  // the idle limit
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
        ASSERT_EQ(client.CurrentWebSocket()->State(), WebSocket::kStateConnected);
        const std::string last = "last-" + std::to_string(round);
        ASSERT_EQ(client.Send(last.data(), static_cast<int>(last.size())),
                  static_cast<int>(last.size()));
        client.Stop();
        EXPECT_EQ(client.Send("x", 1), -1);
    }
    std::string seen;
    testsupport::WaitFor([&] {
        seen = testsupport::ReadFile(messages);
        return testsupport::SplitLines(seen).size() >= 5;
    });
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
    EXPECT_EQ(client.RxCapacity(), 1000000u);
    client.onWsReceiveData(m.data(), m.size());
    EXPECT_EQ(client.RxCapacity(), 2200000u);
    EXPECT_EQ(client.RxAllocations(), 2);

    WebSocketClient compact(Param(1));
    const std::string full(1000000, 'b');
    compact.onWsReceiveData(full.data(), full.size());
    // Recv works on buffered bytes even though no thread runs.
    std::string taken(900000, '\0');
    ASSERT_EQ(compact.Recv(&taken[0], 900000), 900000);
    const std::string next(500000, 'c');
    compact.onWsReceiveData(next.data(), next.size());
    EXPECT_EQ(compact.RxCapacity(), 1000000u);
    EXPECT_EQ(compact.RxAllocations(), 1);
    std::string rest(600000, '\0');
    ASSERT_EQ(compact.Recv(&rest[0], 600000), 600000);
    EXPECT_EQ(rest, std::string(100000, 'b') + next);
}

}  // namespace
