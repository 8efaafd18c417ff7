// The peer-to-peer path end to end: QuicConnection against the rendezvous
// and peer stand-ins, plus its own buffer and argument rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/ClientData.h"
#include "P2PTestSupport.h"
#include "core/GlobalObjects.h"
#include "p2p/QuicConnection.h"
#include "Wait.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records every notification; calls ConnectPeer from OnUdpP2PServerConnected
// with the connection manager's arguments (the kinds and deadline vary).
class RecordingListener : public IUdpP2PEvent {
public:
    // The event is added before ConnectPeer is called, so "server-connected" stays ahead of
    // whatever the bind sets off. The fields below are read inside this callback, so a test must
    // set them before it connects.
    void OnUdpP2PServerConnected() override {
        Add("server-connected");
        if (conn && bindOnConnect)
            connectPeerResult =
                conn->ConnectPeer(peerKey.c_str(), turn, stun, direct, peerTimeoutMs, 15000, false);
    }
    // Events are plain text, the name followed by the reason and the code, and the tests compare
    // them literally: reason 5 with code 7 reads "server-disconnected 5 7".
    void OnUdpP2PServerDisconnected(int r, int c) override {
        Add("server-disconnected " + std::to_string(r) + " " + std::to_string(c));
    }
    void OnUdpP2PPeerRecvConnInfo(int i) override { Add("conn-info " + std::to_string(i)); }
    void OnUdpP2PPeerConnected() override { Add("peer-connected"); }
    void OnUdpP2PPeerDisconnected(int r, int c) override {
        Add("peer-disconnected " + std::to_string(r) + " " + std::to_string(c));
    }
    void OnUdpP2PPeerConnTypeChanged(int t) override { Add("type " + std::to_string(t)); }

    // Notifications arrive while the test thread is reading, so the list is changed under the
    // mutex.
    void Add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    // Returns a copy, so callers can compare the list without holding up the callbacks.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Takes the mutex through Events, so it must not be called with the mutex already held.
    int Count(const std::string& e) {
        int n = 0;
        for (const auto& x : Events())
            n += x == e;
        return n;
    }
    // Polls until the event is in the list. It does not remove the event, so one that came earlier
    // counts at once; tests that run several sessions clear the list in between.
    bool WaitEvent(const std::string& e, int ms = testsupport::kWaitLimitMs) {
        return p2ptest::WaitFor([&] { return Count(e) > 0; }, ms);
    }

    // Not owned. MakeConnection sets it, and it is stale once conn_ has been reset, until the next
    // MakeConnection.
    QuicConnection* conn = nullptr;
    bool bindOnConnect = true;
    std::string peerKey = "peer-key-0123456789abcdef";
    bool turn = true, stun = false, direct = false;
    uint32_t peerTimeoutMs = 10000;
    // 1 means that ConnectPeer has not returned yet; 0 is its success value.
    std::atomic<int> connectPeerResult{1};
    std::mutex mutex;
    std::vector<std::string> events;
};

// The i / 251 term shifts the sequence, so blocks 256 bytes apart differ: b[0] is 0, while b[256]
// is (1792 + 1) & 0xFF = 1. With i * 7 alone both would be 0, and a displaced block could go
// unnoticed.
Bytes ShiftedPattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    return b;
}

// Turns two hex digits into one byte, so "4142" becomes "AB" and "00" a zero byte inside the
// string. A single digit left at the end is dropped, and text that is not hex makes std::stoi
// throw.
std::string Unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Short intervals; the waits for the other side stay long, so that a loaded
// machine only makes a passing run slower, never a failing one.
QuicConnectionTimings FastTimings() {
    QuicConnectionTimings t;
    t.punchIntervalMs = 20;
    t.punchDurationMs = 10000;
    // Twenty repeats of BIND take about 100 ms at this delay, which keeps the give-up test short.
    t.bindRetryDelayMs = 5;
    t.serverConnectTimeoutMs = 10000;
    return t;
}

// Runs a real connection against up to two child processes. A test starts the peer first, since
// its port goes into the rendezvous arguments, then the rendezvous, whose port Connect needs, then
// calls MakeConnection and ConnectToRendezvous. Results come back through listener_, the captured
// log and the record file.
class QuicConnectionTest : public p2ptest::P2PTest {
protected:
    void SetUp() override {
        P2PTest::SetUp();
        // OpenSSL takes its default trusted certificates from this variable, so it is set before
        // any connection exists; certificates from the test CA are then accepted.
        setenv("SSL_CERT_FILE", p2ptest::CertPath("ca.pem").c_str(), 1);
        // Test cases run as parallel processes whose objects may sit at the
        // same address (AddressSanitizer's allocator is deterministic): the
        // process id keeps their records apart.
        record_ = std::string(::testing::TempDir()) + "/rdv-" + std::to_string(getpid()) + "-" +
                  std::to_string(reinterpret_cast<uintptr_t>(this)) + ".txt";
        // A file left by an earlier run with the same process id would otherwise be read as this
        // test's commands.
        std::remove(record_.c_str());
    }
    void TearDown() override {
        // The connection goes first, so that its threads are done before the processes they talk
        // to are stopped.
        conn_.reset();
        rendezvous_.reset();
        peer_.reset();
        std::remove(record_.c_str());
        P2PTest::TearDown();
    }
    // The peer stand-in in peer mode; returns its port.
    int StartPeer(std::vector<std::string> extra = {}, const std::string& cert = "peer") {
        std::vector<std::string> argv{QUIC_PEER_BIN,
                                      "--mode",
                                      "peer",
                                      "--cert",
                                      p2ptest::CertPath(cert + ".pem"),
                                      "--key",
                                      p2ptest::CertPath(cert + ".key")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<p2ptest::PeerProcess>(argv);
        return peer_->Port();
    }
    // Returns nothing because ASSERT_GT needs a void function; a failure there ends this helper
    // only, not the calling test.
    void StartRendezvous(std::vector<std::string> extra, const std::string& cert = "peer") {
        std::vector<std::string> argv{QUIC_RENDEZVOUS_BIN,
                                      "--cert",
                                      p2ptest::CertPath(cert + ".pem"),
                                      "--key",
                                      p2ptest::CertPath(cert + ".key"),
                                      "--record",
                                      record_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        rendezvous_ = std::make_unique<p2ptest::PeerProcess>(argv);
        ASSERT_GT(rendezvous_->Port(), 0);
    }
    // The interface list is injected so that BIND names known addresses whatever the machine has.
    // A null nowMs keeps the default clock.
    void MakeConnection(std::vector<std::string> interfaces = {"127.0.0.1"},
                        QuicConnectionTimings timings = FastTimings(),
                        std::function<int64_t()> nowMs = nullptr) {
        auto env = QuicConnection::DefaultEnvironment();
        // Captures the list by value, because the connection calls this long after MakeConnection
        // has returned.
        env.listInterfaces = [interfaces](std::vector<std::string>& out) {
            out.insert(out.end(), interfaces.begin(), interfaces.end());
            return true;
        };
        if (nowMs)
            env.nowMs = std::move(nowMs);
        conn_ = std::make_unique<QuicConnection>(&listener_, timings, env);
        // Must be in place before Connect: the server-connected callback binds only through this
        // pointer.
        listener_.conn = conn_.get();
    }
    int ConnectToRendezvous(const std::string& key = "reg-key-0123456789abcdef") {
        ConnParam p;
        p.quicServerHost = "127.0.0.2";
        p.quicServerPort = rendezvous_->Port();
        p.quicKey = key;
        p.deviceId = "device-1";
        return conn_->Connect(p);
    }
    // The port the connection's UDP socket was bound to, as its log names
    // it; 0 when no socket was opened.
    uint16_t LoggedUdpPort() {
        const std::string key = "init udp port ";
        uint16_t port = 0;
        // The loop runs on after a match, so with several connections in one test the newest port
        // wins.
        for (const auto& line : capture_->Lines()) {
            const size_t at = line.find(key);
            if (at != std::string::npos)
                port = static_cast<uint16_t>(std::stoi(line.substr(at + key.size())));
        }
        return port;
    }
    // The record holds one command per line in hex, in order of arrival: REG is element 0 and the
    // first BIND is element 1.
    std::vector<std::string> Recorded() {
        std::vector<std::string> out;
        std::ifstream f(record_);
        std::string line;
        while (std::getline(f, line))
            out.push_back(Unhex(line));
        return out;
    }
    // Sends size bytes in 64 KiB messages while reading them back.
    void EchoAndCheck(size_t size) {
        const Bytes sent = ShiftedPattern(size);
        Bytes got(size);
        std::atomic<int> recvResult{1};
        // Reads at the same time as the loop sends. If everything were sent first, the echo would
        // pile up unread and could bring the sender to a halt. Recv returns once all size bytes
        // are there.
        std::thread reader([&] { recvResult = conn_->Recv(got.data(), static_cast<int>(size)); });
        // One byte short of 64 KiB, so messages do not line up with round sizes: 8 MiB takes 128
        // full messages and a last one of 128 bytes.
        const size_t unit = 65535;
        for (size_t off = 0; off < size; off += unit) {
            const int n = static_cast<int>(std::min(unit, size - off));
            ASSERT_EQ(0, conn_->Send(sent.data() + off, n)) << off;
        }
        reader.join();
        ASSERT_EQ(0, recvResult);
        EXPECT_TRUE(got == sent);
    }

    std::string record_;
    RecordingListener listener_;
    std::unique_ptr<p2ptest::PeerProcess> peer_, rendezvous_;
    // Declared last and so destroyed first, while the listener and the processes it uses still
    // exist.
    std::unique_ptr<QuicConnection> conn_;
};

// ---- Registration ----

TEST_F(QuicConnectionTest, RegSendsTheExactTextAndRegROneConnectsOnce) {
    StartRendezvous({"--reg-key", "reg-key-0123456789abcdef"});
    MakeConnection();
    // Stops after registration, so that ConnectPeer can be called by hand below.
    listener_.bindOnConnect = false;
    EXPECT_EQ(1, ConnectToRendezvous());
    ASSERT_TRUE(listener_.WaitEvent("server-connected"));
    // Leaves time for a wrong second notice to show up before the events are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, listener_.Count("server-connected"));
    EXPECT_EQ(1u, listener_.Events().size());
    // With turn, stun and direct all off there is no way to reach a peer. The refusal uses the
    // busy code, so the log line is what tells it from a bind already pending.
    EXPECT_EQ(kP2PBusy, conn_->ConnectPeer("k", false, false, false, 3000, 15000, false));
    EXPECT_EQ(1, capture_->Count("at least one connection mode needs to be enabled"));
    // The key is logged masked only.
    EXPECT_EQ(0, capture_->Count("reg-key-0123456789abcdef"));
    EXPECT_EQ(1, capture_->Count("send cmd 'REG'"));
}

TEST_F(QuicConnectionTest, RejectedRegistrationReplies) {
    // A refusal by the server gives two notices, reason 5 with the server's result and then reason
    // 3; replies that cannot be understood give reason 3 alone. The third reply has result 1 but
    // lacks the trailing \0 of the others, and is refused as well.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> events;
        std::string log;
    };
    const std::vector<Case> cases = {
        {{"--reg-result", "7"},
         {"server-disconnected 5 7", "server-disconnected 3 0"},
         "'REG_R' result 7"},
        {{"--reg-raw", "{\"cmd\": 2}\\0"}, {"server-disconnected 3 0"}, "invalid format 'result'"},
        {{"--reg-raw", "{\"cmd\": 2, \"result\": 1}"},
         {"server-disconnected 3 0"},
         "invalid format "},
        {{"--reg-raw", "{\"cmd\": 9}\\0"}, {"server-disconnected 3 0"}, "unknown cmd type 9"},
        {{"--reg-raw", "{\"result\": 1}\\0"}, {"server-disconnected 3 0"}, "invalid format 'cmd'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        StartRendezvous(c.args);
        MakeConnection();
        ASSERT_EQ(1, ConnectToRendezvous());
        // Waits for the last expected event, so the ones before it are already in the list.
        ASSERT_TRUE(listener_.WaitEvent(c.events.back()));
        EXPECT_GE(capture_->Count(c.log), 1);
        // The close was requested: the path is closed for the session, and
        // closing it reported nothing more.
        EXPECT_TRUE(p2ptest::WaitFor([&] { return conn_->Send("x", 1) == kP2PClosed; }));
        EXPECT_EQ(c.events, listener_.Events());
        char b;
        // Recv on a closed path returns at once instead of waiting for a byte that cannot come.
        EXPECT_EQ(kP2PClosed, conn_->Recv(&b, 1));
        // Once the connection is gone no callback can run, so the list may be cleared without the
        // mutex.
        conn_.reset();
        listener_.events.clear();
    }
}

TEST_F(QuicConnectionTest, UnknownCaForTheRendezvousReportsLostCommandClient) {
    // The rendezvous presents a certificate that does not lead to the trusted test CA, so the
    // handshake fails before REG can be sent.
    StartRendezvous({}, "unknown");
    MakeConnection();
    ASSERT_EQ(1, ConnectToRendezvous());
    ASSERT_TRUE(listener_.WaitEvent("server-disconnected 1 0"));
    EXPECT_EQ(0, listener_.Count("server-connected"));
    EXPECT_TRUE(p2ptest::WaitFor([&] { return conn_->Send("x", 1) == kP2PClosed; }));
}

// A command connection that comes up but cannot carry REG: the server
// refuses the stream, or holds REG back by flow control until the send limit
// runs out. Both report reason 0 for the failed REG and leave the path open
// (its owner stops it); a refused stream reports reason 1 before that.
TEST_F(QuicConnectionTest, RegistrationThatCannotBeSent) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> events;
        int streamLogs;
    };
    const std::vector<Case> cases = {
        {"stream refused",
         {"--streams", "0"},
         {"server-disconnected 1 0", "server-disconnected 0 0"},
         1},
        {"held back", {"--stream-window", "0"}, {"server-disconnected 0 0"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartRendezvous(c.args);
        QuicConnectionTimings timings = FastTimings();
        // The held-back case lasts until this limit runs out, so it is cut to 300 ms.
        timings.serverSendTimeoutMs = 300;
        MakeConnection({"127.0.0.1"}, timings);
        // The log carries over from case to case, so the counts before the case are taken off
        // afterwards.
        const int sendFailuresBefore = capture_->Count("failed to send data to relay");
        const int streamFailuresBefore = capture_->Count("failed to open cmd stream");
        ASSERT_EQ(1, ConnectToRendezvous());
        // Both cases end with this event; the refused stream has reported reason 1 by then.
        ASSERT_TRUE(listener_.WaitEvent("server-disconnected 0 0"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(c.events, listener_.Events());
        EXPECT_EQ(1, capture_->Count("failed to send data to relay") - sendFailuresBefore);
        EXPECT_EQ(c.streamLogs,
                  capture_->Count("failed to open cmd stream") - streamFailuresBefore);
        // The server never saw a command.
        EXPECT_TRUE(Recorded().empty());
        // No close was requested: without a data client Send sends nothing.
        EXPECT_EQ(0, conn_->Send("x", 1));
        conn_.reset();
        listener_.events.clear();
        rendezvous_.reset();
    }
}

// ---- Binding ----

TEST_F(QuicConnectionTest, BindCarriesEveryInjectedInterfaceWithTheSocketPort) {
    // The result 3 comes back as the code of the peer notice, next to reason 6. The bind ends
    // there, so no peer process is needed.
    StartRendezvous({"--bind-result", "3"});
    MakeConnection({"127.0.0.1", "10.0.0.5"});
    listener_.stun = true;
    listener_.direct = true;
    ASSERT_EQ(1, ConnectToRendezvous());
    ASSERT_TRUE(listener_.WaitEvent("peer-disconnected 6 3"));
    const auto rec = Recorded();
    ASSERT_EQ(2u, rec.size());
    const std::string port = std::to_string(LoggedUdpPort());
    // LoggedUdpPort gives 0 when no socket was opened, and the comparison below would then say
    // nothing about the real port.
    ASSERT_NE("0", port);
    // The text is compared byte for byte: keys in alphabetical order, four spaces per level, and
    // the interfaces in the order they were injected. Both carry the same port because one socket
    // serves them all. Family 2 is AF_INET. The closing zero byte is added as a one-character
    // string, since a literal would end at it.
    const std::string expected =
        "{\n    \"bind\": {\n        \"direct\": {\n            \"address\": [\n"
        "                {\n                    \"family\": 2,\n                    \"ip\": "
        "\"127.0.0.1\",\n                    \"port\": " +
        port +
        "\n                },\n"
        "                {\n                    \"family\": 2,\n                    \"ip\": "
        "\"10.0.0.5\",\n                    \"port\": " +
        port +
        "\n                }\n"
        "            ],\n            \"enable\": true\n        },\n"
        "        \"peer_key\": \"peer-key-0123456789abcdef\",\n"
        "        \"stun\": {\n            \"enable\": true\n        },\n"
        "        \"turn\": {\n            \"enable\": true\n        }\n    },\n"
        "    \"cmd\": 3\n}\n" +
        std::string(1, '\0');
    EXPECT_EQ(expected, rec[1]);
    EXPECT_EQ(0, capture_->Count("peer-key-0123456789abcdef"));
    // A result other than 1 and -6 closes without a reason-3 notice.
    EXPECT_EQ(0, listener_.Count("server-disconnected 3 0"));
}

TEST_F(QuicConnectionTest, PeerNotReadyRepeatsBindTwentyTimesThenGivesUp) {
    // The first BIND and its twenty repeats use up all 21 busy answers, so the last of them is the
    // one reported as code -6.
    StartRendezvous({"--bind-busy", "21"});
    MakeConnection();
    ASSERT_EQ(1, ConnectToRendezvous());
    // The server-connected event is recorded before ConnectPeer runs, so the test waits for the
    // result itself; after that the first bind is surely pending.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return listener_.connectPeerResult == 0; }));
    // A second bind while the first is pending.
    EXPECT_EQ(kP2PBusy, conn_->ConnectPeer("other", true, false, false, 3000, 15000, false));
    EXPECT_EQ(1, capture_->Count("another peer connecting..."));
    ASSERT_TRUE(listener_.WaitEvent("peer-disconnected 6 -6"));
    const auto rec = Recorded();
    EXPECT_EQ(22u, rec.size());  // REG, BIND and twenty repeats
    EXPECT_EQ(20, capture_->Count("send cmd 'BIND' again"));
    EXPECT_EQ(0, listener_.Count("conn-info 0"));
}

TEST_F(QuicConnectionTest, MalformedBindReplies) {
    struct Case {
        std::vector<std::string> args;
        std::string log;
    };
    const std::vector<Case> cases = {
        // No "stun"."address": fails although stun is off.
        {{"--stun", "0"}, "invalid format 'address'"},
        {{"--public", "127.0.0.3:5", "--direct", "1", "--candidate", "127.0.0.4:5",
          "--omit-family-first"},
         "invalid format 'family'"},
        {{"--bind-raw", "{\"cmd\": 4, \"result\": 1}\\0"}, "invalid format 'bind'"},
        {{"--bind-raw", "{\"cmd\": 4}\\0"}, "invalid format 'result'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        StartRendezvous(c.args);
        MakeConnection();
        ASSERT_EQ(1, ConnectToRendezvous());
        // A malformed BIND_R closes with reason 3, like a malformed REG_R, and the listener never
        // hears conn-info 0.
        ASSERT_TRUE(listener_.WaitEvent("server-disconnected 3 0"));
        EXPECT_GE(capture_->Count(c.log), 1);
        EXPECT_EQ(0, listener_.Count("conn-info 0"));
        conn_.reset();
        listener_.events.clear();
    }
}

TEST_F(QuicConnectionTest, NoDataStreamBeforeTheDeadlineClosesAndLateBindRIsLogged) {
    // Turn towards a peer that does not exist: the data handshake never ends.
    StartRendezvous({"--public", "127.0.0.3:9", "--peer", "127.0.0.3:9", "--bind-busy", "1"});
    MakeConnection();
    // The busy answer puts the next BIND off by 5 ms, but the deadline passes after 3 ms. The good
    // BIND_R therefore arrives when the path has already given up, and is only logged.
    listener_.peerTimeoutMs = 3;  // shorter than the BIND repeat
    ASSERT_EQ(1, ConnectToRendezvous());
    ASSERT_TRUE(listener_.WaitEvent("peer-disconnected 4 0"));
    EXPECT_TRUE(
        p2ptest::WaitFor([&] { return capture_->Count("wait cmd 'BIND_R' timeout") == 1; }));
    EXPECT_EQ(0, listener_.Count("peer-connected"));
    EXPECT_EQ(kP2PClosed, conn_->Send("x", 1));
}

// ---- End to end ----

TEST_F(QuicConnectionTest, TurnCarriesEightMebibytesInOrder) {
    const int peerPort = StartPeer();
    ASSERT_GT(peerPort, 0);
    const std::string peer = "127.0.0.3:" + std::to_string(peerPort);
    StartRendezvous({"--turn", "1", "--public", peer, "--peer", peer});
    MakeConnection();
    ASSERT_EQ(1, ConnectToRendezvous());
    ASSERT_TRUE(listener_.WaitEvent("peer-connected"));
    // Type 2 is the relayed path. It is announced before the peer counts as connected, and the
    // whole list is compared so that no further event slips in.
    EXPECT_EQ(
        (std::vector<std::string>{"server-connected", "conn-info 0", "type 2", "peer-connected"}),
        listener_.Events());
    // Stun and direct are both off in the listener, so there is nothing to punch.
    EXPECT_EQ(0, capture_->Count("send 'hole punch'"));
    EXPECT_EQ(1, capture_->Count("release cmd-client"));
    // The command connection is gone once the peer paths started.
    EXPECT_EQ(kP2PNotReady, conn_->ConnectPeer("again", true, false, false, 3000, 15000, false));
    EchoAndCheck(8 * 1024 * 1024);
}

TEST_F(QuicConnectionTest, LatePunchReplyMovesTheRunningDataConnectionFromTurnToStun) {
    const int peerPort = StartPeer({"--answer", "2"});
    const std::string peer = "127.0.0.3:" + std::to_string(peerPort);
    StartRendezvous({"--turn", "1", "--stun", "1", "--public", peer, "--peer", peer});
    // The peer answers punches once its side of the data handshake is done,
    // which is a moment before this side reports the stream. The path's clock
    // stands still until the stream is up, so the next burst (and its reply)
    // surely comes after it however slow the machine is.
    std::atomic<int64_t> clock{1000000};
    MakeConnection({"127.0.0.1"}, FastTimings(), [&clock] { return clock.load(); });
    listener_.stun = true;
    ASSERT_EQ(1, ConnectToRendezvous());
    ASSERT_TRUE(listener_.WaitEvent("peer-connected"));
    // The clock has not moved yet, so no reply can have switched the path before this point.
    ASSERT_EQ(0, listener_.Count("type 3"));
    // Moves one punch interval at a time and gives the reply up to 200 ms of real time. Fifty
    // steps make 1000 ms on the path's clock, well inside the 10000 ms punch window.
    for (int step = 0; step < 50 && listener_.Count("type 3") == 0; ++step) {
        clock += FastTimings().punchIntervalMs;
        p2ptest::WaitFor([&] { return listener_.Count("type 3") > 0; }, 200);
    }
    ASSERT_TRUE(listener_.WaitEvent("type 3"));
    const auto events = listener_.Events();
    EXPECT_EQ((std::vector<std::string>{"server-connected", "conn-info 0", "type 2",
                                        "peer-connected", "type 3"}),
              events);
    // Taken before the echo, so the increase shows that this data went by stun.
    const int stunBefore = capture_->Count("send 'data' to peer-stun");
    EchoAndCheck(256 * 1024);
    EXPECT_GT(capture_->Count("send 'data' to peer-stun"), stunBefore);
    // One data client in all: the running connection changed its route and was not set up again.
    EXPECT_EQ(1, capture_->Count("Init quic data client..."));
}

TEST_F(QuicConnectionTest, DataStreamRefusedByThePeerClosesThePath) {
    const int peerPort = StartPeer({"--streams", "0"});
    ASSERT_GT(peerPort, 0);
    const std::string peer = "127.0.0.3:" + std::to_string(peerPort);
    StartRendezvous({"--public", peer, "--peer", peer});
    MakeConnection();
    ASSERT_EQ(1, ConnectToRendezvous());
    // A refused data stream is reported as server notice reason 1, the same one a refused command
    // stream gives.
    ASSERT_TRUE(listener_.WaitEvent("server-disconnected 1 0"));
    EXPECT_EQ(1, capture_->Count("failed to open data stream"));
    EXPECT_TRUE(p2ptest::WaitFor([&] { return conn_->Send("x", 1) == kP2PClosed; }));
    char b;
    EXPECT_EQ(kP2PClosed, conn_->Recv(&b, 1));
    // The stream failure is reported once, on the server notice, and the
    // stopped data client adds nothing, up to the end of the path's threads.
    conn_.reset();
    EXPECT_EQ((std::vector<std::string>{"server-connected", "conn-info 0", "type 2",
                                        "server-disconnected 1 0"}),
              listener_.Events());
}

TEST_F(QuicConnectionTest, PeerCertificateIsPinnedOnFirstUseAndAnotherRefused) {
    // A non-ASCII account: the pin must land in the same account group as the
    // state store's other values of that account.
    const std::string account = "jos\xc3\xa9@example.com";
    GetClientData().lock()->SetServiceStrings(account, "", "");
    // The order matters: the first pass stores the pin for device-1, and the second meets it with
    // another certificate. The rendezvous keeps its default certificate in both passes, so only
    // the peer's changes.
    for (const std::string cert : {"peer", "peer2"}) {
        SCOPED_TRACE(cert);
        const int peerPort = StartPeer({}, cert);
        const std::string peer = "127.0.0.3:" + std::to_string(peerPort);
        StartRendezvous({"--public", peer, "--peer", peer});
        MakeConnection();
        ASSERT_EQ(1, ConnectToRendezvous());
        if (cert == "peer") {
            ASSERT_TRUE(listener_.WaitEvent("peer-connected"));
            // The pin is looked up under the device id from ConnectToRendezvous and the account
            // set above; an empty value would mean that nothing was stored.
            EXPECT_FALSE(GetClientData()
                             .lock()
                             ->GetAccountValue("P2PPeerCertSha256/device-1", account)
                             .toString()
                             .isEmpty());
        } else {
            // The mismatch shows up as a lost peer with reason 1, and the peer is never announced
            // as connected.
            ASSERT_TRUE(listener_.WaitEvent("peer-disconnected 1 0"));
            EXPECT_EQ(0, listener_.Count("peer-connected"));
        }
        conn_.reset();
        listener_.events.clear();
    }
}

// One allowed kind of punching and the connection type it must lead to: 3 for the public address,
// 4 for a candidate.
struct PunchCase {
    const char* name;
    bool stun, direct;
    int type;
};

class QuicPunchTest : public QuicConnectionTest, public ::testing::WithParamInterface<PunchCase> {};

TEST_P(QuicPunchTest, PunchedPathCarriesData) {
    const PunchCase c = GetParam();
    const int peerPort = StartPeer();
    ASSERT_GT(peerPort, 0);
    const std::string port = std::to_string(peerPort);
    // Both kinds of address are always offered and only the switches differ. The link-local
    // candidate comes first, so skipping it must not stop the burst from reaching the usable one.
    StartRendezvous({"--turn", "0", "--stun", c.stun ? "1" : "0", "--direct", c.direct ? "1" : "0",
                     "--public", "127.0.0.3:" + port, "--candidate", "169.254.7.9:" + port,
                     "--candidate", "127.0.0.4:" + port});
    MakeConnection();
    listener_.turn = false;
    listener_.stun = c.stun;
    listener_.direct = c.direct;
    ASSERT_EQ(1, ConnectToRendezvous());
    ASSERT_TRUE(listener_.WaitEvent("peer-connected"));
    EXPECT_EQ(1, listener_.Count("type " + std::to_string(c.type)));
    // Turn is off on both sides, so the data can only have taken the punched path.
    EXPECT_EQ(0, listener_.Count("type 2"));
    EXPECT_EQ(0, capture_->Count("send 'hole punch' to peer 169.254.7.9"));
    EchoAndCheck(1024 * 1024);
}

// The last argument names the cases after the name field, as in
// Paths/QuicPunchTest.PunchedPathCarriesData/stun; such names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, QuicPunchTest,
                         ::testing::Values(PunchCase{"stun", true, false, 3},
                                           PunchCase{"direct", false, true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicConnectionTest, SilentPeerGetsBurstsUntilPunchingEnds) {
    const int peerPort = StartPeer({"--answer", "0", "--nat-punch", "1"});
    const std::string port = std::to_string(peerPort);
    StartRendezvous({"--turn", "0", "--stun", "1", "--direct", "1", "--public", "127.0.0.3:" + port,
                     "--candidate", "127.0.0.4:" + port});
    // The path's clock moves only when the test moves it, one punch interval
    // at a time, so the number of bursts does not depend on the machine.
    std::atomic<int64_t> clock{1000000};
    QuicConnectionTimings timings = FastTimings();
    timings.punchDurationMs = 1000;
    MakeConnection({"127.0.0.1"}, timings, [&clock] { return clock.load(); });
    listener_.turn = false;
    listener_.stun = true;
    listener_.direct = true;
    // The clock moves at most 60 * 20 = 1200 ms, so the peer time-out cannot cut in before the
    // punch window of 1000 ms is over.
    listener_.peerTimeoutMs = 5000;
    ASSERT_EQ(1, ConnectToRendezvous());
    // Counts the log lines of one candidate, which gets one punch per burst, so the number of
    // lines is the number of bursts.
    const auto bursts = [&] { return capture_->Count("send 'hole punch' to peer 127.0.0.4"); };
    // The first burst goes out at once; the peer's punch from another address
    // answers it.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return bursts() == 1; }));
    ASSERT_TRUE(
        p2ptest::WaitFor([&] { return capture_->Count("behind NAT detected, 127.0.0.5") == 1; }));
    const char* kEnd = "hole punching timeout, stop hole punching";
    // Waits for the burst of each step before the clock moves again, so none is jumped over. Burst
    // 51 belongs to step 50, at 50 * 20 = 1000 ms; the limit of 60 leaves room for the end to be
    // logged.
    for (int step = 1; step <= 60 && capture_->Count(kEnd) == 0; ++step) {
        clock += 20;
        ASSERT_TRUE(p2ptest::WaitFor([&] { return bursts() == step + 1 || capture_->Count(kEnd); }))
            << step;
    }
    ASSERT_EQ(1, capture_->Count(kEnd));
    // 1000 ms of punching, a burst every 20 ms, the first at once.
    EXPECT_EQ(51, bursts());
    EXPECT_EQ(1, capture_->Count("first hole punching from 127.0.0.5"));
    // That address joined every later burst.
    EXPECT_GE(capture_->Count("send 'hole punch' to peer 127.0.0.5"), bursts() - 1);
    EXPECT_EQ(0, listener_.Count("peer-connected"));
}

TEST_F(QuicConnectionTest, HostileCandidateListIsCutToAFewUnicastAddresses) {
    const int peerPort = StartPeer({"--answer", "0"});
    const std::string port = std::to_string(peerPort);
    // Addresses no peer holds, one without a port, forty loopback ones (the
    // only kind a test may punch) and a repeat of the first.
    std::vector<std::string> args{"--turn", "0", "--stun", "0", "--direct", "1",
                                  "--public", "127.0.0.3:" + port};
    for (const char* bad : {"224.0.0.1", "255.255.255.255", "0.0.0.0", "239.1.2.3"})
        args.insert(args.end(), {"--candidate", std::string(bad) + ":" + port});
    args.insert(args.end(), {"--candidate", "127.0.1.1:0"});
    for (int i = 1; i <= 40; ++i)
        args.insert(args.end(), {"--candidate", "127.0.1." + std::to_string(i) + ":" + port});
    args.insert(args.end(), {"--candidate", "127.0.1.1:" + port});
    StartRendezvous(args);
    // The clock stands still: one burst, at once.
    std::atomic<int64_t> clock{1000000};
    MakeConnection({"127.0.0.1"}, FastTimings(), [&clock] { return clock.load(); });
    listener_.turn = false;
    listener_.stun = false;
    listener_.direct = true;
    ASSERT_EQ(1, ConnectToRendezvous());
    ASSERT_TRUE(p2ptest::WaitFor([&] {
        // The 30 are four addresses that are not unicast, one without a port, 40 - 16 = 24 beyond
        // the limit, and the repeat at the end.
        return capture_->Count("30 peer local addresses left out: not unicast, repeated or "
                               "beyond the first 16") == 1;
    }));
    const auto punched = [&](const std::string& address) {
        return capture_->Count("send 'hole punch' to peer " + address + ":") > 0;
    };
    // The burst follows the list, so once the sixteenth address has been punched the fifteen
    // before it are in the log too and can be counted.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return punched("127.0.1.16"); }));
    int targets = 0;
    for (int i = 1; i <= 40; ++i)
        targets += punched("127.0.1." + std::to_string(i));
    EXPECT_EQ(16, targets);
    for (const char* bad : {"224.0.0.1", "255.255.255.255", "0.0.0.0", "239.1.2.3"})
        EXPECT_FALSE(punched(bad)) << bad;
}

// ---- The connection object alone ----

TEST_F(QuicConnectionTest, UnresolvableHostGivesMinusOneAndNoSocket) {
    MakeConnection();
    ConnParam p;
    // Names under .invalid are reserved and never resolve, so the test does not depend on the
    // network.
    p.quicServerHost = "no-such-host.invalid";
    p.quicServerPort = 5000;
    EXPECT_EQ(-1, conn_->Connect(p));
    EXPECT_EQ(0, LoggedUdpPort());
    // A good key without a registered connection is "not ready", while a null key is a bad
    // argument: the arguments are checked before the state.
    EXPECT_EQ(kP2PNotReady, conn_->ConnectPeer("k", true, false, false, 3000, 15000, false));
    EXPECT_EQ(kP2PBadArgument, conn_->ConnectPeer(nullptr, true, false, false, 3000, 15000, false));
}

TEST_F(QuicConnectionTest, DestroyingAConnectedObjectIsSilentAndFreesItsPort) {
    const int peerPort = StartPeer();
    const std::string peer = "127.0.0.3:" + std::to_string(peerPort);
    StartRendezvous({"--public", peer, "--peer", peer});
    MakeConnection();
    ASSERT_EQ(1, ConnectToRendezvous());
    ASSERT_TRUE(listener_.WaitEvent("peer-connected"));
    const uint16_t port = LoggedUdpPort();
    ASSERT_NE(0, port);
    // The destructor must add no disconnect notice, so the number of events is compared before and
    // after it.
    const size_t before = listener_.Events().size();
    conn_.reset();
    EXPECT_EQ(before, listener_.Events().size());
    // The port can be bound again.
    UdpClient probe(nullptr);
    EXPECT_TRUE(probe.Open(AF_INET, nullptr, port));
    probe.Close();
}

// ---- Direct path across a real link ----

// Two network namespaces joined by a veth pair. The calling thread (and
// every thread and socket it makes afterwards) moves into the client side;
// the peer runs on the other side. Everything is removed on destruction.
class NamespacePair {
public:
    static constexpr const char* kClientIp = "10.213.77.1";
    static constexpr const char* kPeerIp = "10.213.77.2";

    NamespacePair() {
        // Tries fixed paths because the sbin directories are often not in PATH; the first
        // executable one is used.
        for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
            if (access(p, X_OK) == 0) {
                ip_ = p;
                break;
            }
        }
        // The process id keeps the namespaces of tests running in parallel apart.
        const std::string tag = std::to_string(getpid());
        client_ = "tl-p2p-c-" + tag;
        peer_ = "tl-p2p-p-" + tag;
    }
    ~NamespacePair() {
        // Goes back to the original namespace first, so the thread is not left in one whose name
        // is about to be deleted.
        if (home_ >= 0) {
            setns(home_, CLONE_NEWNET);
            close(home_);
        }
        // Both deletions are tried and their results ignored, since Create may have stopped after
        // making only one. The veth pair goes away with its namespaces.
        if (created_) {
            Ip({"netns", "del", client_});
            Ip({"netns", "del", peer_});
        }
    }
    // Empty when ready, otherwise why it could not be set up.
    std::string Create() {
        if (geteuid() != 0)
            return "needs root";
        if (ip_.empty())
            return "no ip program";
        // Set before the first step, so that the destructor also cleans up after a setup that
        // failed halfway.
        created_ = true;
        // Linux allows at most 15 characters in an interface name; three letters and up to five
        // digits stay within that.
        const std::string a = "tlc" + std::to_string(getpid() % 100000);
        const std::string b = "tlp" + std::to_string(getpid() % 100000);
        const std::vector<std::vector<std::string>> steps = {
            {"netns", "add", client_},
            {"netns", "add", peer_},
            {"link", "add", a, "netns", client_, "type", "veth", "peer", "name", b, "netns", peer_},
            {"-n", client_, "addr", "add", std::string(kClientIp) + "/30", "dev", a},
            {"-n", peer_, "addr", "add", std::string(kPeerIp) + "/30", "dev", b},
            {"-n", client_, "link", "set", a, "up"},
            {"-n", peer_, "link", "set", b, "up"},
            {"-n", client_, "link", "set", "lo", "up"},
            {"-n", peer_, "link", "set", "lo", "up"},
        };
        for (const auto& step : steps) {
            const auto r = Ip(step);
            if (r.exitCode != 0)
                return "ip " + step[0] + " " + step[1] + " failed: " + r.err;
        }
        // Opened before the move, as afterwards this path names the new namespace and the way back
        // would be lost. O_CLOEXEC keeps the descriptor out of the child processes.
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves the calling thread alone; threads and processes started from it later
        // inherit the namespace. That is why the test calls Create before it starts anything.
        const bool moved = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
        return moved ? std::string() : "cannot enter the namespace";
    }
    // argv prefixed so that it runs in the peer's namespace.
    std::vector<std::string> InPeer(const std::vector<std::string>& argv) const {
        std::vector<std::string> out{ip_, "netns", "exec", peer_};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

private:
    // Needs ip_ to be set: Create checks that before its first step, and the destructor comes here
    // only when created_ is true. Each command gets ten seconds.
    testsupport::ChildResult Ip(std::vector<std::string> args) {
        args.insert(args.begin(), ip_);
        testsupport::ChildOptions o;
        o.timeoutMs = 10000;
        return testsupport::RunChild(args, o);
    }

    std::string ip_, client_, peer_;
    bool created_ = false;
    // -1 until Create has opened the original namespace, which tells the destructor that there is
    // nothing to go back to.
    int home_ = -1;
};

// The peer on another host: BIND carries the addresses of the real
// interfaces (no injected list), the punch crosses the link to the peer's LAN
// address and the data connection runs over it.
TEST_F(QuicConnectionTest, DirectPathAcrossALinkToAnotherHost) {
    NamespacePair net;
    const std::string why = net.Create();
    // Missing rights or tools say nothing about the connection, so the test is skipped and not
    // failed.
    if (!why.empty())
        GTEST_SKIP() << "no network namespaces: " << why;
    // Started through ip netns exec, because a plain child would inherit the client namespace this
    // thread has just entered. The rendezvous below is meant to run there, so it is started as
    // usual.
    peer_ = std::make_unique<p2ptest::PeerProcess>(net.InPeer(
        {QUIC_PEER_BIN, "--mode", "peer", "--cert", p2ptest::CertPath("peer.pem"), "--key",
         p2ptest::CertPath("peer.key"), "--direct-addr", NamespacePair::kPeerIp}));
    const int peerPort = peer_->Port();
    ASSERT_GT(peerPort, 0);
    const std::string port = std::to_string(peerPort);
    StartRendezvous({"--turn", "0", "--stun", "0", "--direct", "1", "--public", "127.0.0.3:" + port,
                     "--candidate", std::string(NamespacePair::kPeerIp) + ":" + port});
    // The default environment is kept whole, so the interface list comes from the client
    // namespace.
    auto env = QuicConnection::DefaultEnvironment();
    conn_ = std::make_unique<QuicConnection>(&listener_, FastTimings(), env);
    listener_.conn = conn_.get();
    listener_.turn = false;
    listener_.direct = true;
    ASSERT_EQ(1, ConnectToRendezvous());
    ASSERT_TRUE(listener_.WaitEvent("peer-connected"));
    EXPECT_EQ(1, listener_.Count("type 4"));
    const auto rec = Recorded();
    ASSERT_GE(rec.size(), 2u);
    // rec[1] is the first BIND. It must offer the client's end of the link together with the port
    // of the one UDP socket.
    EXPECT_NE(std::string::npos,
              rec[1].find("\"ip\": \"" + std::string(NamespacePair::kClientIp) +
                          "\",\n                    \"port\": " + std::to_string(LoggedUdpPort())));
    EXPECT_GE(capture_->Count("send 'hole punch' to peer " + std::string(NamespacePair::kPeerIp)),
              1);
    EchoAndCheck(1024 * 1024);
    // Ends the connection and both processes here rather than in TearDown, because net is
    // destroyed when the body returns and takes the namespaces they run in with it.
    conn_.reset();
    peer_.reset();
    rendezvous_.reset();
}

}  // namespace
