// The relay exchange over a scripted relay client: results, bytes sent and
// the waits of the schedule.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "CoreTestSupport.h"
#include "common/Logger.h"
#include "transport/RelayClient.h"
#include "transport/RelayProtocol.h"

namespace {

// The literal must hold at least nine characters, because exactly nine are copied. The NUL makes a
// ten-byte token, so "QXS:Ready" arrives as those nine letters plus one zero byte.
std::string Token(const char* nine) {
    return std::string(nine, 9) + std::string(1, '\0');
}

// A status line and the blank line that ends the header, with no body, so whatever a test appends
// is what the client reads after the header.
const std::string kOk = "HTTP/1.0 200 OK\r\n\r\n";

// Replays one scripted reply per connection and records what was sent.
class FakeRelayClient : public RelayClient {
public:
    explicit FakeRelayClient(std::vector<std::string> replies) : replies_(std::move(replies)) {}
    // Host and port are ignored; the connection count alone picks the reply. The count and the new
    // entry in sent come first, so a connect that throws is still counted.
    void Connect(const char*, uint16_t) override {
        ++connects;
        sent.emplace_back();
        // Bytes the last connection left unread must not run into the next reply.
        pending_.clear();
        // connects is already raised here, so connection 1 takes replies_[0]. A connection past
        // the end of the script gets no bytes, and its first Recv returns 0.
        if (connects <= static_cast<int>(replies_.size()))
            pending_.assign(replies_[connects - 1].begin(), replies_[connects - 1].end());
        if (connects == abortOnConnect && abortFlag)
            *abortFlag = true;
        // The thrown type is std::string; ProbeEdgeCases expects its text in the log after "Failed
        // to connect: ".
        if (connects == throwOnConnect)
            throw std::string("refused");
    }
    int Send(const void* buf, int len) override {
        // Keeps sent.back() valid when something is sent before any Connect.
        if (sent.empty())
            sent.emplace_back();
        sent.back().append(static_cast<const char*>(buf), len);
        return len;
    }
    int Recv(void* buf, int len) override {
        // All or nothing: with 3 bytes queued and 10 asked for, it returns 0 and the 3 stay
        // queued. The tests use this as a relay that closed.
        if (static_cast<int>(pending_.size()) < len)
            return 0;
        for (int i = 0; i < len; ++i) {
            static_cast<char*>(buf)[i] = pending_.front();
            pending_.pop_front();
        }
        // Fires on the read that takes the last byte of the reply, so the caller still gets that
        // reply whole and meets the flag afterwards.
        if (pending_.empty() && connects == abortWhenDrained && abortFlag)
            *abortFlag = true;
        return len;
    }
    void Stop() override {}

    int connects = 0;
    std::vector<std::string> sent;  // per connection
    // This and the next two fields hold a connection number counted from 1. The default 0 switches
    // them off, since connects is at least 1 once Connect has run.
    int abortOnConnect = 0;
    int abortWhenDrained = 0;
    int throwOnConnect = 0;
    // Not owned: it points at the fixture's flag, and while it is null neither abort trigger does
    // anything.
    std::atomic<bool>* abortFlag = nullptr;

private:
    std::vector<std::string> replies_;
    std::deque<char> pending_;
};

class RelayProtocol : public AppDirTest {
protected:
    void SetUp() override {
        AppDirTest::SetUp();
        // The lowest level used here, so that debug lines reach the log file the tests search.
        GetLogger().SetLoggerLevel(0);
    }
    std::string Log() { return testsupport::ReadFile(GetLogFilePath()); }

    // Milliseconds in the order they were asked for. A test that checks the waits of several runs
    // has to clear this between them.
    std::vector<int> waits;
    // The schedule's pauses are recorded, not slept.
    const RelaySleepFunction pause = [this](int ms) { waits.push_back(ms); };
    // Shared by every call within one test, and it stays raised until the test lowers it.
    std::atomic<bool> abort{false};
};

// The probe carries an id that differs from the key, while the stream request below carries the
// key itself.
std::string ProbeRequest(const std::string& id) {
    return "GET /api/qxc_probe.json?qxc_key_id=" + id + " HTTP/1.0\r\n\r\n";
}
std::string StreamRequest(const std::string& key) {
    return "GET /api/qxc_connect.json?qxc_key=" + key + " HTTP/1.0\r\n\r\n";
}

const char* kKey = "AbCdEfGhIjKlMnOpQrStUv";

// One run of the whole schedule: one reply per connection, probes first and then set-up tries.
// waits is compared element by element, so the order of the pauses counts as well as their sum.
struct ScheduleCase {
    const char* name;
    std::vector<std::string> replies;
    int result;
    std::vector<int> waits;
    int connects;
};

// Each probe accounts for one 500 ms pause, and failed probes add 1000, 1500 and 3000. "second
// probe succeeds" therefore gives 500, 1000, 500: a failed probe with its wait, then a good one.
// In set-up a 403 costs 1000 and another status 500, so "set-up other status" gives 500 for the
// probe, 500 after the HTTP 500 and 1000 after the 403.
TEST_F(RelayProtocol, ScheduleResultsAndWaits) {
    const std::string h403 = "HTTP/1.0 403 Forbidden\r\n\r\n";
    const std::string h404 = "HTTP/1.0 404 Not Found\r\n\r\n";
    const std::string h407 = "HTTP/1.0 407 Proxy\r\n\r\n";
    // Used in both phases because they differ: the probe does not accept a 200 under HTTP/1.1, the
    // set-up does.
    const std::string h11 = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string ready = Token("QXS:Ready");
    // The result tells the phases apart. Three failed probes give 1410 for 403 or 407, 1409 for
    // 404 and 1402 otherwise. In set-up a 404 or 407 gives 1410 without another try, while 403 is
    // tried three times and then gives 1.
    const std::vector<ScheduleCase> cases = {
        {"probe and set-up succeed", {kOk, kOk + ready}, 0, {500}, 2},
        {"probe HTTP/1.1 200 fails", {h11, h11, h11}, 1402, {500, 1000, 500, 1500, 500, 3000}, 3},
        {"three probe 403", {h403, h403, h403}, 1410, {500, 1000, 500, 1500, 500, 3000}, 3},
        {"three probe 407", {h407, h407, h407}, 1410, {500, 1000, 500, 1500, 500, 3000}, 3},
        {"three probe 404", {h404, h404, h404}, 1409, {500, 1000, 500, 1500, 500, 3000}, 3},
        {"probe closes", {"", "", ""}, 1402, {500, 1000, 500, 1500, 500, 3000}, 3},
        {"second probe succeeds", {h403, kOk, kOk + ready}, 0, {500, 1000, 500}, 3},
        {"set-up HTTP/1.1 200 accepted", {kOk, h11 + ready}, 0, {500}, 2},
        {"set-up 404 ends at once", {kOk, h404}, 1410, {500}, 2},
        {"set-up 407 ends at once", {kOk, h407}, 1410, {500}, 2},
        {"three set-up 403", {kOk, h403, h403, h403}, 1, {500, 1000, 1000, 1000}, 4},
        {"set-up other status",
         {kOk, "HTTP/1.0 500 x\r\n\r\n", h403, kOk + ready},
         0,
         {500, 500, 1000},
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's list is shared by all rows, so pauses of the row before would otherwise be
        // compared again.
        waits.clear();
        auto fake = std::make_shared<FakeRelayClient>(c.replies);
        // The protocol takes the base type; fake keeps access to the counters of the same object.
        std::shared_ptr<RelayClient> client = fake;
        EXPECT_EQ(ProbeRelayServer(client, "127.0.0.1", 443, kKey, abort, pause), c.result);
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(fake->connects, c.connects);
        // The caller's pointer must still refer to the client it passed in, even after several
        // connections.
        EXPECT_EQ(client.get(), fake.get());
    }
}

TEST_F(RelayProtocol, BytesOnTheWire) {
    // The explicit length of 10 makes each block one token long; for hb3 it also keeps the two
    // NULs, which a plain literal conversion would cut off.
    const std::string hb1 = std::string("HB\x01\x02\x03\x04\x05\x06\x07\x08", 10);
    // Bytes with the top bit set must come back unchanged too.
    const std::string hb2 = std::string("\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6", 10);
    const std::string hb3 = std::string("QXS:Read\0\0", 10);  // not Ready: a heartbeat
    auto fake = std::make_shared<FakeRelayClient>(
        std::vector<std::string>{kOk, kOk + hb1 + hb2 + hb3 + Token("QXS:Ready")});
    std::shared_ptr<RelayClient> client = fake;
    ASSERT_EQ(ProbeRelayServer(client, "relay", 443, kKey, abort, pause), 0);
    // Fatal on purpose: the checks below index sent[0] and sent[1].
    ASSERT_EQ(fake->sent.size(), 2u);
    EXPECT_EQ(fake->sent[0], ProbeRequest("1529939d4a15a56a97ad8b"));
    // Fixes the order of the exchange: request, our Ready, an echo of each token that is not the
    // relay's Ready, and the Ackdy once that has come.
    EXPECT_EQ(fake->sent[1],
              StreamRequest(kKey) + Token("QXC:Ready") + hb1 + hb2 + hb3 + Token("QXC:Ackdy"));
    // The key itself reaches the log only masked.
    EXPECT_EQ(Log().find(kKey), std::string::npos);
}

TEST_F(RelayProtocol, StreamReplyDetails) {
    struct Case {
        const char* name;
        std::string reply;
        int result;
        // Empty where the reply is turned down before the token exchange, so not even our Ready
        // may go out.
        std::string sentAfterRequest;
    };
    const std::string ready = Token("QXS:Ready");
    const std::string heartbeat(10, 'h');
    std::string tenHeartbeats;
    for (int i = 0; i < 10; ++i)
        tenHeartbeats += heartbeat;
    // Success gives 10, an exchange that ends early gives 0 and a 403 gives -403. In "ten
    // heartbeats, no Ready" the Ready is queued as the eleventh token: ten echoes go out and the
    // call gives up before reading it.
    const std::vector<Case> cases = {
        // The marker asks for a streamer tunnel, which only the TLS client makes.
        {"tunnel marker on a non-TLS client", "HTTP/1.0 200\r\nSST:   Ready\r\n\r\n" + ready, 10,
         Token("QXC:Ready") + Token("QXC:Ackdy")},
        {"marker followed by CR", "HTTP/1.0 200\r\nSST:\r\n\r\n" + ready, 10,
         Token("QXC:Ready") + Token("QXC:Ackdy")},
        {"Content-Length 0 reads no body", "HTTP/1.0 200\r\nContent-Length: 0\r\n\r\n" + ready, 10,
         Token("QXC:Ready") + Token("QXC:Ackdy")},
        {"Content-Length 5 drops five bytes",
         "HTTP/1.0 200\r\nContent-Length:  5\r\n\r\nabcde" + ready, 10,
         Token("QXC:Ready") + Token("QXC:Ackdy")},
        {"body shorter than announced", "HTTP/1.0 200\r\nContent-Length: 50\r\n\r\nabc", 0, ""},
        {"ten heartbeats, no Ready", "HTTP/1.0 200\r\n\r\n" + tenHeartbeats + ready, 0,
         Token("QXC:Ready") + tenHeartbeats},
        {"three heartbeats then Ready",
         "HTTP/1.0 200\r\n\r\n" + heartbeat + heartbeat + heartbeat + ready, 10,
         Token("QXC:Ready") + heartbeat + heartbeat + heartbeat + Token("QXC:Ackdy")},
        {"relay closes before Ready", "HTTP/1.0 200\r\n\r\n", 0, Token("QXC:Ready")},
        {"other status", "HTTP/1.0 500 Oops\r\n\r\n", 0, ""},
        {"403", "HTTP/1.0 403\r\n\r\n", -403, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeRelayClient>(std::vector<std::string>{c.reply});
        std::shared_ptr<RelayClient> client = fake;
        EXPECT_EQ(ConnectToRelayServer(client, "relay", 443, kKey, abort), c.result);
        ASSERT_EQ(fake->sent.size(), 1u);
        EXPECT_EQ(fake->sent[0], StreamRequest(kKey) + c.sentAfterRequest);
    }
}

// The stream reply is the relay's own text: at the default level (whose
// lines the console prints as well) it is not logged at all; at debug level
// it is, with its cookie, its token and an echoed key masked.
TEST_F(RelayProtocol, ReplyReachesTheLogOnlyMaskedAndOnlyAtDebugLevel) {
    // The relay echoes the key in a header of its own, so masking has to cover the reply as well
    // as the request.
    const std::string reply = "HTTP/1.0 200 OK\r\nSet-Cookie: sid=C00kieSecretValue77\r\nX-Relay-Token: " +
                              std::string(kKey) + "\r\n\r\n" + Token("QXS:Ready");
    for (const int level : {2, 0}) {
        SCOPED_TRACE(level);
        GetLogger().SetLoggerLevel(level);
        // The log file grows over both rounds; only text added after this point belongs to the
        // current level.
        const size_t before = Log().size();
        auto fake = std::make_shared<FakeRelayClient>(std::vector<std::string>{reply});
        std::shared_ptr<RelayClient> client = fake;
        EXPECT_EQ(ConnectToRelayServer(client, "relay", 443, kKey, abort), 10);
        const std::string added = Log().substr(before);
        EXPECT_EQ(added.find("C00kieSecretValue77"), std::string::npos) << added;
        EXPECT_EQ(added.find(kKey), std::string::npos) << added;
        // Compares two booleans, so the line must be present at level 0 and absent at level 2.
        EXPECT_EQ(added.find("Relay Response is") != std::string::npos, level == 0) << added;
        if (level == 0) {
            // The header name has to survive: masking replaces the value and does not drop the
            // line.
            EXPECT_NE(added.find("Set-Cookie: sid="), std::string::npos) << added;
            EXPECT_NE(added.find("HTTP/1.0 200 OK"), std::string::npos) << added;
        }
    }
}

TEST_F(RelayProtocol, ProbeEdgeCases) {
    // A header without a blank line stops at 200 bytes and matches nothing.
    auto fake = std::make_shared<FakeRelayClient>(std::vector<std::string>{std::string(300, 'x')});
    std::shared_ptr<RelayClient> client = fake;
    EXPECT_EQ(ProbeRelayStreamer(client, "relay", 443, kKey, abort, pause), -1);
    // A client that cannot connect.
    fake = std::make_shared<FakeRelayClient>(std::vector<std::string>{kOk});
    // A good reply is scripted as well, so the failure can come from the connect alone.
    fake->throwOnConnect = 1;
    client = fake;
    EXPECT_EQ(ProbeRelayStreamer(client, "relay", 443, kKey, abort, pause), -1);
    EXPECT_NE(Log().find("Failed to connect: refused"), std::string::npos);
    // An empty pointer is answered with -1 by both calls.
    std::shared_ptr<RelayClient> none;
    EXPECT_EQ(ProbeRelayStreamer(none, "relay", 443, kKey, abort, pause), -1);
    EXPECT_EQ(ConnectToRelayServer(none, "relay", 443, kKey, abort), -1);
}

TEST_F(RelayProtocol, KeysAndHosts) {
    auto fake =
        std::make_shared<FakeRelayClient>(std::vector<std::string>{kOk, kOk + Token("QXS:Ready")});
    std::shared_ptr<RelayClient> client = fake;
    // A missing host is refused with 1403 before any connection, whether it is empty or null.
    EXPECT_EQ(ProbeRelayServer(client, "", 443, kKey, abort, pause), 1403);
    EXPECT_EQ(ProbeRelayServer(client, nullptr, 443, kKey, abort, pause), 1403);
    EXPECT_EQ(fake->connects, 0);

    // Characters that would change the request line they are put into: "abc\r\nHost: x", for one,
    // would end it and add a header. Both calls refuse such a key before connecting.
    for (const char* bad : {"abc\r\nHost: x", "abc def", "abc\n", "a/b", "a?b=c"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ProbeRelayServer(client, "relay", 443, bad, abort, pause), -1);
        EXPECT_EQ(ConnectToRelayServer(client, "relay", 443, bad, abort), -1);
        EXPECT_EQ(fake->connects, 0);
    }

    // An empty key is accepted, and its id is empty too. No call so far has connected, so the same
    // fake still has both replies to give.
    ASSERT_EQ(ProbeRelayServer(client, "relay", 443, "", abort, pause), 0);
    ASSERT_EQ(fake->sent.size(), 2u);
    EXPECT_EQ(fake->sent[0], ProbeRequest(""));
    // Only the front is compared, because the tokens follow the request on the same connection.
    EXPECT_EQ(fake->sent[1].substr(0, StreamRequest("").size()), StreamRequest(""));
}

TEST_F(RelayProtocol, Abort) {
    // Raised before the schedule: no probe, 1402.
    {
        abort = true;
        auto fake = std::make_shared<FakeRelayClient>(std::vector<std::string>{kOk});
        std::shared_ptr<RelayClient> client = fake;
        EXPECT_EQ(ProbeRelayServer(client, "relay", 443, kKey, abort, pause), 1402);
        EXPECT_EQ(fake->connects, 0);
        // Not even the first 500 ms pause is taken.
        EXPECT_TRUE(waits.empty());
        // The flag belongs to the fixture, so each block lowers it for the next.
        abort = false;
    }
    // Raised once the probe's reply is read: before the first set-up try.
    {
        auto fake = std::make_shared<FakeRelayClient>(std::vector<std::string>{kOk, kOk});
        fake->abortFlag = &abort;
        // The probe still succeeds on its complete reply; the flag stops the schedule before a
        // second connection, which gives 1 and not the 1402 of an abort before the probe.
        fake->abortWhenDrained = 1;
        std::shared_ptr<RelayClient> client = fake;
        EXPECT_EQ(ProbeRelayServer(client, "relay", 443, kKey, abort, pause), 1);
        EXPECT_EQ(fake->connects, 1);
        abort = false;
    }
    // Raised during the set-up try.
    {
        auto fake = std::make_shared<FakeRelayClient>(
            std::vector<std::string>{kOk, kOk + Token("QXS:Ready")});
        fake->abortFlag = &abort;
        // Raised inside the second Connect, which still returns normally. The request and our
        // Ready are therefore sent before the abort is seen.
        fake->abortOnConnect = 2;
        std::shared_ptr<RelayClient> client = fake;
        EXPECT_EQ(ProbeRelayServer(client, "relay", 443, kKey, abort, pause), -1);
        EXPECT_NE(Log().find("Setup Relay failed: abort B."), std::string::npos);
        // The token exchange stopped before reading a token.
        EXPECT_EQ(fake->sent[1], StreamRequest(kKey) + Token("QXC:Ready"));
        abort = false;
    }
}

}  // namespace
