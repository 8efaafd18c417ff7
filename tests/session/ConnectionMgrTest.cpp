// The connection manager on fake paths: the choice of the active path after
// the QUIC wait, the QUIC outcome fields, mirroring and relay reads, and
// events racing the session's calls.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "SessionTestSupport.h"
#include "p2p/ConnectionMgr.h"

using namespace sessiontest;

namespace {

// One QUIC event, fired by the fake QUIC path's own thread after a delay.
struct Event {
    int delayMs;
    std::function<void(IUdpP2PEvent&)> fire;
};
Event ServerConnected(int ms = 0) { return {ms, [](IUdpP2PEvent& e) { e.OnUdpP2PServerConnected(); }}; }
Event TypeChanged(int type, int ms = 0) {
    return {ms, [type](IUdpP2PEvent& e) { e.OnUdpP2PPeerConnTypeChanged(type); }};
}
Event PeerConnected(int ms = 0) { return {ms, [](IUdpP2PEvent& e) { e.OnUdpP2PPeerConnected(); }}; }
Event ServerDisconnected(int reason, int code) {
    return {0, [=](IUdpP2PEvent& e) { e.OnUdpP2PServerDisconnected(reason, code); }};
}
Event PeerDisconnected(int reason, int code) {
    return {0, [=](IUdpP2PEvent& e) { e.OnUdpP2PPeerDisconnected(reason, code); }};
}

// Fake paths for one manager: the QUIC path plays its events on a thread of
// its own once Connect starts it.
struct Paths {
    std::shared_ptr<FakePath> relay = std::make_shared<FakePath>();
    std::shared_ptr<FakePath> quic = std::make_shared<FakePath>();
    std::vector<Event> events;
    int relayDelayMs = 0;
    int connectPeerResult = 0;
    std::thread quicThread;
    IUdpP2PEvent* listener = nullptr;

    ~Paths() { Join(); }
    void Join() {
        if (quicThread.joinable())
            quicThread.join();
    }
    ConnectionMgr::PathOps Ops() {
        ConnectionMgr::PathOps ops;
        ops.makeRelay = [this](const ConnParam&) -> std::shared_ptr<ConnInterface> {
            relay->onConnect = [this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(relayDelayMs));
            };
            return relay;
        };
        ops.makeQuic = [this](const ConnParam&, IUdpP2PEvent* l) -> std::shared_ptr<ConnInterface> {
            listener = l;
            quic->connectResult = 1;
            quic->onConnect = [this] {
                quicThread = std::thread([this] {
                    for (auto& e : events) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(e.delayMs));
                        e.fire(*listener);
                    }
                });
            };
            return quic;
        };
        ops.connectPeer = [this](ConnInterface&, const ConnParam&) { return connectPeerResult; };
        ops.stopRelay = [](ConnInterface&) {};
        return ops;
    }
};

// The QUIC wait is the shared limit unless a case wants it to run out: a
// path whose events come from a thread of the test must not lose to the
// clock on a loaded machine, and Connect takes a path as soon as it is up.
ConnParam Param(bool quic, bool websocket, int waitMs = testsupport::kWaitLimitMs) {
    ConnParam p;
    p.enableQuic = quic;
    p.useWebsocket = websocket;
    p.quicWaitMs = waitMs;
    return p;
}

size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace

class ConnectionMgrTest : public SessionTest {};

TEST_F(ConnectionMgrTest, EventSequencesDecideTheActivePath) {
    struct Row {
        const char* what;
        ConnParam param;
        int relayResult;
        int relayDelayMs;
        std::vector<Event> events;
        int connectPeerResult;
        int32_t state;
        int32_t error;
        bool quicActive;
        const char* line;  // "tcp", "udp" or nullptr for none
    };
    const std::vector<Row> rows = {
        {"quic off, websocket relay", Param(false, true), 0, 0, {}, 0, 6, 0, false, "tcp"},
        {"quic off, relay fails", Param(false, false), 1403, 0, {}, 0, 0, 0, false, nullptr},
        {"turn within the wait", Param(true, false), 0, 0,
         {ServerConnected(), TypeChanged(2), PeerConnected()}, 0, 9, 0, true, "udp"},
        {"turn within the wait, relay fails", Param(true, false), 1403, 0,
         {ServerConnected(), TypeChanged(2), PeerConnected()}, 0, 9, 0, true, "udp"},
        {"wait of 0", Param(true, false, 0), 0, 0, {}, 0, 0, 0, false, "tcp"},
        {"peer only after a long relay set-up", Param(true, false, 100), 0, 300,
         {ServerConnected(150), TypeChanged(3), PeerConnected()}, 0, 10, 0, false, "tcp"},
        {"server refuses, then a client disconnect", Param(true, false, 200), 0, 0,
         {ServerDisconnected(5, 0), ServerDisconnected(1, 0)}, 0, 12, -200, false, "tcp"},
        {"bind refused", Param(true, false, 200), 0, 0,
         {ServerConnected(), PeerDisconnected(6, 7)}, 0, 8, -293, false, "tcp"},
        {"peer connected without a type", Param(true, false, 200), 0, 0,
         {ServerConnected(), PeerConnected()}, 0, 8, 0, false, "tcp"},
        {"ConnectPeer fails", Param(true, false, 200), 0, 0, {ServerConnected()}, -1, 8, -101,
         false, "tcp"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Paths paths;
        paths.events = row.events;
        paths.connectPeerResult = row.connectPeerResult;
        paths.relayDelayMs = row.relayDelayMs;
        paths.relay->connectResult = row.relayResult;
        const std::string before = Log();
        int result;
        {
            ConnectionMgr mgr(row.param, paths.Ops());
            // On a thread of its own, as the session's connect thread runs it.
            result = OffGui([&] { return mgr.Connect(row.param); });
            paths.Join();  // every event has been delivered
            EXPECT_EQ(result, row.relayResult);
            EXPECT_EQ(mgr.quicState.load(), row.state);
            EXPECT_EQ(mgr.quicError.load(), row.error);
            EXPECT_EQ(mgr.IsQuicActive(), row.quicActive);
            EXPECT_EQ(mgr.ActiveConn() == paths.relay, !row.quicActive);
            if (!row.quicActive) {
                EXPECT_EQ(mgr.QuicConn(), nullptr);  // released
            }
        }
        const std::string added = Log().substr(before.size());
        EXPECT_EQ(Count(added, "[Connect] using tcp connection"),
                  row.line && std::string(row.line) == "tcp" ? 1u : 0u);
        EXPECT_EQ(Count(added, "[Connect] using udp connection"),
                  row.line && std::string(row.line) == "udp" ? 1u : 0u);
    }
}

// A relay-only computer: the rendezvous name does not resolve, so the real
// QUIC path never starts and no event can come. Connect goes on to the relay
// at once instead of sitting out the QUIC wait (90 s here, so that a wait
// shows as a miss of the generous limit, not as a slow pass).
TEST_F(ConnectionMgrTest, UnresolvableQuicServerFallsToTheRelayWithoutWaiting) {
    for (const char* host : {"", "qx-rendezvous.invalid"}) {
        SCOPED_TRACE(std::string("host '") + host + "'");
        Paths paths;
        ConnectionMgr::PathOps ops = paths.Ops();
        ops.makeQuic = ConnectionMgr::RealPaths().makeQuic;
        ConnParam param = Param(true, false, 90000);
        param.quicServerHost = host;
        param.quicServerPort = 3478;
        const std::string before = Log();
        auto mgr = std::make_unique<ConnectionMgr>(param, ops);
        ASSERT_NE(mgr->QuicConn(), nullptr);
        auto connect = std::async(std::launch::async, [&] { return mgr->Connect(param); });
        ASSERT_EQ(connect.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "Connect still waits for a QUIC path that never started";
        EXPECT_EQ(connect.get(), 0);
        EXPECT_EQ(mgr->ActiveConn(), paths.relay);
        EXPECT_FALSE(mgr->IsQuicActive());
        EXPECT_EQ(mgr->QuicConn(), nullptr);
        EXPECT_EQ(mgr->quicState.load(), kQuicStateNone);
        const std::string added = Log().substr(before.size());
        const size_t failed = added.find("cannot get ip from hostname");
        const size_t chosen = added.find("[Connect] using tcp connection");
        ASSERT_NE(failed, std::string::npos) << added;
        ASSERT_NE(chosen, std::string::npos) << added;
        EXPECT_LT(failed, chosen);
        // Released as the session releases it, off the GUI thread.
        OffGui([&] { mgr.reset(); });
    }
}

TEST_F(ConnectionMgrTest, SendMirrorsAndRecvReadsTheRelayOnlyWhenAsked) {
    Paths paths;
    paths.events = {ServerConnected(), TypeChanged(4), PeerConnected()};
    const ConnParam param = Param(true, false);
    ConnectionMgr mgr(param, paths.Ops());
    EXPECT_EQ(mgr.Send("early", 5, true), 0);  // no path yet: nothing sent
    EXPECT_EQ(paths.relay->Sent(), "");
    ASSERT_EQ(OffGui([&] { return mgr.Connect(param); }), 0);
    paths.Join();
    ASSERT_TRUE(mgr.IsQuicActive());
    EXPECT_EQ(mgr.quicState.load(), 11);

    EXPECT_EQ(mgr.Send("ab", 2, true), 2);
    EXPECT_EQ(mgr.Send("cd", 2, false), 2);
    EXPECT_EQ(paths.quic->Sent(), "abcd");
    EXPECT_EQ(paths.relay->Sent(), "ab");
    mgr.sessionType = 2;  // the file-only session never mirrors
    EXPECT_EQ(mgr.Send("ef", 2, true), 2);
    EXPECT_EQ(paths.relay->Sent(), "ab");

    paths.relay->Feed("RELAY");
    paths.quic->Feed("QUIC!");
    char buf[5];
    EXPECT_EQ(mgr.Recv(buf, 5, true), 5);
    EXPECT_EQ(std::string(buf, 5), "RELAY");
    EXPECT_EQ(mgr.Recv(buf, 5, false), 5);
    EXPECT_EQ(std::string(buf, 5), "QUIC!");

    paths.quic->sendResult = -85;
    EXPECT_EQ(mgr.Send("gh", 2, true), -85);

    // QUIC failing while active: released from quicConn, still carrying
    // the stream, no more mirroring.
    paths.quic->sendResult = 0;
    mgr.sessionType = 1;
    mgr.OnUdpP2PPeerDisconnected(1, 0);
    EXPECT_EQ(mgr.quicState.load(), 12);
    EXPECT_EQ(mgr.quicError.load(), -5);
    EXPECT_EQ(mgr.QuicConn(), nullptr);
    EXPECT_EQ(mgr.Send("ij", 2, true), 2);
    EXPECT_EQ(paths.relay->Sent(), "ab");
}

// Events from the QUIC thread against Send, Recv and Stop on the session's
// threads: clean under the thread sanitizer.
TEST_F(ConnectionMgrTest, EventsRaceSendRecvAndStop) {
    for (int round = 0; round < 20; ++round) {
        Paths paths;
        paths.events = {ServerConnected(), TypeChanged(2), PeerConnected(), TypeChanged(3),
                        PeerDisconnected(1, 0), ServerDisconnected(1, 0)};
        const ConnParam param = Param(true, false, 50);
        auto mgr = std::make_unique<ConnectionMgr>(param, paths.Ops());
        OffGui([&] { return mgr->Connect(param); });
        std::atomic<bool> done{false};
        std::thread sender([&] {
            while (!done)
                mgr->Send("x", 1, true);
        });
        std::thread reader([&] {
            char c;
            while (!done && mgr->Recv(&c, 1, round % 2 == 0) == 1) {
            }
        });
        paths.relay->Feed(std::string(64, 'r'));
        paths.quic->Feed(std::string(64, 'q'));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        mgr->Stop();
        done = true;
        sender.join();
        reader.join();
        paths.Join();
        mgr.reset();
    }
}
