// One FTC session against ftc_peer over a verified TLS stream: handshake,
// request frames, replies, bounds, lost connections and stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "FtcTestSupport.h"
#include "ftc/FTCSession.h"
#include "Wait.h"

using namespace ftctest;
using nlohmann::json;

namespace {

class FtcSessionTest : public ::testing::Test {
protected:
    std::unique_ptr<FTCSession> Make(const std::string& id = "F-1", const std::string& key = "K-1") {
        auto s = std::make_unique<FTCSession>(id, key, 0, DirectFactory());
        s->SetInfoProvider(&provider);
        s->SetDataListener(&listener);
        return s;
    }
    bool Start(FTCSession& s) {
        ConnParam p;
        return s.InitAndStart(&p);
    }
    void End(FTCSession& s) {
        s.Stop();
        s.Close();
    }
    LogCapture log;
    FtcPeer peer;
    FakeProvider provider{peer.port};
    RecordingListener listener;
};

const std::string kReqJson = "{\"request\":\"downloadFile\",\"fileID\":\"1\"}";

}  // namespace

TEST_F(FtcSessionTest, HandshakeBytesAndFirstReply) {
    auto s = Make();
    ASSERT_TRUE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
    ASSERT_TRUE(Start(*s));
    ASSERT_TRUE(listener.WaitReceived(1));
    EXPECT_EQ(listener.Received()[0].json, "{\"reply\":\"ok\",\"seq\":\"1\"}");
    EXPECT_FALSE(s->HasEnded());
    // The slot empties once the listener has had the reply.
    EXPECT_TRUE(testsupport::WaitFor([&] { return !s->HasRequest(); }));

    auto hs = peer.EventsOf("handshake");
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0]["type"], 32);
    EXPECT_EQ(hs[0]["size"], 1560);
    const std::string text = "{\n    \"fileSessionID\": \"F-1\",\n    \"sessionKey\": \"K-1\"\n}\n";
    std::string expected = "0021" "0614" + std::string(40, '0') + ToHex(text);
    expected += std::string(2 * 1560 - expected.size(), '0');
    EXPECT_EQ(hs[0]["hex"].get<std::string>(), expected);
    EXPECT_EQ(provider.Events().at(0), "info:0");
    End(*s);
}

TEST_F(FtcSessionTest, HandshakeOutcomes) {
    struct Case {
        json answer;
        int code;  // 0 accepted
    } cases[] = {
        {{{"result", 0}, {"type", 34}, {"size", 1560}}, 0},
        {{{"result", 2}, {"type", 34}, {"size", 1560}}, 351},
        {{{"result", 19}, {"type", 34}, {"size", 1560}}, 350},
        {{{"result", 7}, {"type", 34}, {"size", 1560}}, 349},
        {{{"result", 0}, {"type", 33}, {"size", 1560}}, 354},
        {{{"result", 0}, {"type", 34}, {"size", 4000}}, 0},
        // An empty reply frame is read (0 bytes), and a zero type is refused.
        {{{"result", 0}, {"type", 34}, {"size", 0}}, 354},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        json cmd = c.answer;
        cmd["cmd"] = "handshake";
        peer.Control(cmd);
        RecordingListener caseListener;
        auto s = Make();
        s->SetDataListener(&caseListener);
        ASSERT_TRUE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
        ASSERT_TRUE(Start(*s));
        if (c.code == 0) {
            ASSERT_TRUE(caseListener.WaitReceived(1));
            EXPECT_FALSE(s->HasEnded());
            EXPECT_TRUE(log.Contains("FTC session created! Session ID (F-1)"));
        } else {
            ASSERT_TRUE(testsupport::WaitFor([&] { return s->HasEnded(); }));
            EXPECT_TRUE(log.Contains("FTC Auth handshake failed! Err(" + std::to_string(c.code) + ")"));
            // The held request comes back at once, not at the pool's stop.
            ASSERT_TRUE(caseListener.WaitFailed(1));
            EXPECT_EQ(caseListener.Failed()[0].json, kReqJson);
            EXPECT_FALSE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
        }
        End(*s);
    }
}

TEST_F(FtcSessionTest, ProviderErrorEndsRunBeforeConnecting) {
    provider.error = 77;
    auto s = Make();
    ASSERT_TRUE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
    ASSERT_TRUE(Start(*s));
    ASSERT_TRUE(testsupport::WaitFor([&] { return s->HasEnded(); }));
    EXPECT_TRUE(log.Contains("FTC Auth handshake failed! Err(77)"));
    EXPECT_EQ(peer.Counters()["connections"], 0);
    End(*s);

    // Without any provider: 342.
    auto t = std::make_unique<FTCSession>("F-1", "K-1", 1, DirectFactory());
    t->SetDataListener(&listener);
    ASSERT_TRUE(t->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
    ASSERT_TRUE(Start(*t));
    ASSERT_TRUE(testsupport::WaitFor([&] { return t->HasEnded(); }));
    EXPECT_TRUE(log.Contains("FTC Auth handshake failed! Err(342)"));
    End(*t);
}

TEST_F(FtcSessionTest, StopWhileHandshakeUnansweredEndsQuickly) {
    peer.Control({{"cmd", "handshake"}, {"none", true}});
    auto s = Make();
    ASSERT_TRUE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
    ASSERT_TRUE(Start(*s));
    ASSERT_TRUE(peer.WaitEvent("handshake"));
    const auto t0 = std::chrono::steady_clock::now();
    s->Stop();
    ASSERT_TRUE(testsupport::WaitFor([&] { return s->HasEnded(); }));
    // The unanswered read would otherwise sit out its minute of idle limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::kWaitLimit);
    ASSERT_TRUE(listener.WaitFailed(1));
    EXPECT_FALSE(log.Contains("tlv handle thread start"));
    EXPECT_FALSE(log.Contains("FTC session created!"));
    EXPECT_FALSE(s->InitAndStart(nullptr));
    s->Close();
    EXPECT_FALSE(s->IsStarted());
}

TEST_F(FtcSessionTest, RequestFramesAsThePeerSeesThem) {
    auto s = Make();
    struct Case {
        size_t json, data;
        std::vector<int> frames;
    } cases[] = {
        {2000, 0, {8, 2000}},
        {2001, 0, {8, 2000, 1}},
        {10, 4500, {8, 10, 2000, 2000, 500}},
        {10, 0, {8, 10}},
        {7000, 20000, {8, 2000, 2000, 2000, 1000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000,
                       2000, 2000}},
    };
    bool started = false;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.json) + "/" + std::to_string(c.data));
        const std::string json(c.json, 'j');
        const std::string data(c.data, 'd');
        ASSERT_TRUE(s->PutRequest(json.size(), json.data(), data.size(), data.data(), this));
        if (!started) {
            started = Start(*s);
            ASSERT_TRUE(started);
        }
        ASSERT_TRUE(listener.WaitReceived(++n));
        ASSERT_TRUE(testsupport::WaitFor([&] { return !s->HasRequest(); }));
        auto requests = peer.EventsOf("request");
        ASSERT_EQ(requests.size(), static_cast<size_t>(n));
        EXPECT_EQ(requests.back()["frames"].get<std::vector<int>>(), c.frames);
        EXPECT_EQ(requests.back()["dataLen"], c.data);
        EXPECT_EQ(requests.back()["json"], json);
    }
    EXPECT_EQ(peer.Counters()["overlaps"], 0);
    End(*s);
}

TEST_F(FtcSessionTest, ScriptedRepliesReachTheListenerByteExact) {
    const std::string data(70000, 'x');
    peer.Control({{"cmd", "reply"},
                  {"frames",
                   {{{"type", 49}, {"header", {5, 70000}}},
                    {{"type", 49}, {"text", "ab"}},
                    {{"type", 38}, {"hex", "0000010005000000"}},
                    {{"type", 49}, {"text", "cde"}},
                    {{"type", 50}, {"text", "stray"}},
                    {{"type", 49}, {"fill", 65535}, {"byte", 120}},
                    {{"type", 49}, {"fill", 4465}, {"byte", 120}}}}});
    peer.Control({{"cmd", "reply"}, {"frames", {{{"type", 49}, {"header", {0, 0}}}}}});
    auto s = Make();
    ASSERT_TRUE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
    ASSERT_TRUE(Start(*s));
    ASSERT_TRUE(listener.WaitReceived(1));
    auto r = listener.Received()[0];
    EXPECT_EQ(r.json, "abcde");
    EXPECT_EQ(r.data, data);

    // An empty reply is not handed on but frees the slot.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !s->HasRequest(); }));
    ASSERT_TRUE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
    ASSERT_TRUE(peer.WaitCounter("requests", 2));
    ASSERT_TRUE(testsupport::WaitFor([&] { return !s->HasRequest(); }));
    EXPECT_EQ(listener.Received().size(), 1u);
    End(*s);
}

TEST_F(FtcSessionTest, LyingReplyEndsTheReaderAndFailsTheRequest) {
    struct Case {
        const char* name;
        json frames;
    } cases[] = {
        {"D above 16 MiB", {{{"type", 49}, {"header", {2, 16777217}}}}},
        {"J above 1 MiB", {{{"type", 49}, {"header", {1048577, 0}}}}},
        {"first frame under 8 bytes", {{{"type", 49}, {"hex", "01000000"}}}},
        {"frame past its part", {{{"type", 49}, {"header", {2, 0}}}, {{"type", 49}, {"text", "abc"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.Control({{"cmd", "reply"}, {"frames", c.frames}});
        RecordingListener caseListener;
        auto s = Make();
        s->SetDataListener(&caseListener);
        ASSERT_TRUE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
        ASSERT_TRUE(Start(*s));
        ASSERT_TRUE(caseListener.WaitFailed(1));
        EXPECT_TRUE(caseListener.Received().empty());
        EXPECT_TRUE(log.Contains("FTC reply refused"));
        EXPECT_TRUE(testsupport::WaitFor([&] { return s->HasEnded(); }));
        End(*s);
    }
}

TEST_F(FtcSessionTest, LostConnectionHandsTheRequestBack) {
    peer.Control({{"cmd", "default"}, {"mode", "hold"}});
    auto s = Make();
    ASSERT_TRUE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
    ASSERT_TRUE(Start(*s));
    ASSERT_TRUE(peer.WaitCounter("requests", 1));
    peer.Control({{"cmd", "closeAll"}});
    ASSERT_TRUE(listener.WaitFailed(1, testsupport::kWaitLimitMs));
    EXPECT_EQ(listener.Failed()[0].json, kReqJson);
    EXPECT_TRUE(s->HasEnded());
    EXPECT_FALSE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
    End(*s);
}

// The peer stops reading while a 5 MiB block goes out, so the write blocks.
// Stop cuts the link instead of waiting for the write's own time-out, and by
// the time it returns the block is handed back whole to its task.
TEST_F(FtcSessionTest, StopDuringLargeBlockOnAStalledLinkFailsItAtOnce) {
    peer.Control({{"cmd", "rcvbuf"}, {"bytes", 65536}});
    peer.Control({{"cmd", "stall"}, {"on", true}});
    const std::string data(5 * 1024 * 1024, 'b');
    auto s = Make();
    ASSERT_TRUE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), data.size(), data.data(), this));
    ASSERT_TRUE(Start(*s));
    ASSERT_TRUE(peer.WaitEvent("stalled"));
    // A cancel by another owner and a second request are answered at once
    // while the write is blocked.
    EXPECT_FALSE(s->CancelRequest(&listener));
    EXPECT_FALSE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, &listener));
    s->Stop();
    ASSERT_EQ(listener.Failed().size(), 1u);
    EXPECT_EQ(listener.Failed()[0].json, kReqJson);
    EXPECT_EQ(listener.Failed()[0].dataLength, static_cast<int>(data.size()));
    // Handed back by the stop, not by the write giving up.
    EXPECT_FALSE(log.Contains("Send request failed"));
    EXPECT_EQ(peer.Counters()["requests"], 0);
    s->Close();
    peer.Control({{"cmd", "stall"}, {"on", false}});
}

// A task gives up its request after it went out; the reply comes late,
// after the next task's request was sent on the same connection. The late
// reply must not free the next request's slot: when the connection then
// drops, the next request is handed back instead of being waited for.
TEST_F(FtcSessionTest, LateReplyOfAGivenUpRequestKeepsTheNextOneHeld) {
    const std::string first = "{\"request\":\"downloadFile\",\"fileID\":\"A\"}";
    const std::string next = "{\"request\":\"downloadFile\",\"fileID\":\"B\"}";
    const std::string late = "{\"request\":\"downloadFile\",\"fileID\":\"A\",\"error\":\"\"}";
    peer.Control({{"cmd", "default"}, {"mode", "hold"}});
    peer.Control({{"cmd", "reply"},
                  {"holdUntil", "late"},
                  {"frames",
                   {{{"type", 49}, {"header", {late.size(), 0}}}, {{"type", 49}, {"text", late}}}}});
    int taskA = 0, taskB = 0;
    auto s = Make();
    ASSERT_TRUE(s->PutRequest(first.size(), first.c_str(), 0, nullptr, &taskA));
    ASSERT_TRUE(Start(*s));
    ASSERT_TRUE(peer.WaitCounter("requests", 1));
    EXPECT_TRUE(s->CancelRequest(&taskA));
    // The peer may count the request before the session has marked it sent;
    // a request given up then frees the slot once its send ends.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return s->PutRequest(next.size(), next.c_str(), 0, nullptr, &taskB); }));
    // The peer reads the next request only after its late reply; the
    // session has sent it once it has started the next header.
    ASSERT_TRUE(testsupport::WaitFor([&] { return log.Count("Send FTC HEADER") >= 2; }));
    ASSERT_TRUE(listener.Received().empty()) << "the late reply came before the next request";
    peer.Control({{"cmd", "release"}, {"name", "late"}});
    ASSERT_TRUE(listener.WaitReceived(1));
    EXPECT_EQ(listener.Received()[0].json, late);
    EXPECT_TRUE(s->HasRequest());
    peer.Control({{"cmd", "closeAll"}});
    ASSERT_TRUE(listener.WaitFailed(1));
    EXPECT_EQ(listener.Failed()[0].json, next);
    End(*s);
}

// A task gives up its request while the request's data is still going out
// on a stalled link. Once the send ends the request went out whole: the slot
// is free for the next task at once, and the late reply frees nothing.
TEST_F(FtcSessionTest, RequestGivenUpWhileSendingFreesTheSlotOnceSent) {
    const std::string first = "{\"request\":\"uploadFile\",\"fileID\":\"A\"}";
    const std::string next = "{\"request\":\"downloadFile\",\"fileID\":\"B\"}";
    const std::string late = "{\"request\":\"uploadFile\",\"fileID\":\"A\",\"error\":\"\"}";
    peer.Control({{"cmd", "rcvbuf"}, {"bytes", 65536}});
    peer.Control({{"cmd", "stall"}, {"on", true}});
    peer.Control({{"cmd", "default"}, {"mode", "hold"}});
    peer.Control(
        {{"cmd", "reply"},
         {"holdUntil", "late"},
         {"frames",
          {{{"type", 49}, {"header", {late.size(), 0}}}, {{"type", 49}, {"text", late}}}}});
    const std::string data(5 * 1024 * 1024, 'a');
    int taskA = 0, taskB = 0;
    auto s = Make();
    ASSERT_TRUE(s->PutRequest(first.size(), first.c_str(), data.size(), data.data(), &taskA));
    ASSERT_TRUE(Start(*s));
    ASSERT_TRUE(peer.WaitEvent("stalled"));
    EXPECT_TRUE(s->CancelRequest(&taskA));
    // Part of it went out: the slot stays taken while the send goes on.
    EXPECT_FALSE(s->PutRequest(next.size(), next.c_str(), 0, nullptr, &taskB));
    peer.Control({{"cmd", "stall"}, {"on", false}});
    // The reply is looked for first: a slot the reply freed is not the one
    // this case is about.
    bool put = false;
    ASSERT_TRUE(testsupport::WaitFor([&] {
        if (!listener.Received().empty())
            return true;
        put = s->PutRequest(next.size(), next.c_str(), 0, nullptr, &taskB);
        return put;
    }));
    ASSERT_TRUE(put) << "the slot was freed only by the late reply";
    peer.Control({{"cmd", "release"}, {"name", "late"}});
    ASSERT_TRUE(listener.WaitReceived(1));
    EXPECT_EQ(listener.Received()[0].json, late);
    EXPECT_TRUE(s->HasRequest());
    peer.Control({{"cmd", "closeAll"}});
    ASSERT_TRUE(listener.WaitFailed(1));
    EXPECT_EQ(listener.Failed()[0].json, next);
    End(*s);
}

TEST_F(FtcSessionTest, SlotRules) {
    peer.Control({{"cmd", "default"}, {"mode", "hold"}});
    auto s = Make();
    // A request without a text is refused at once and leaves the slot free.
    EXPECT_FALSE(s->PutRequest(0, "", 0, nullptr, this));
    EXPECT_FALSE(s->PutRequest(0, nullptr, 5, "abcde", this));
    EXPECT_FALSE(s->HasRequest());
    ASSERT_TRUE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
    EXPECT_FALSE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
    EXPECT_FALSE(s->CancelRequest(&listener));  // another owner
    ASSERT_TRUE(Start(*s));
    // The request that went out is the only one the peer sees.
    ASSERT_TRUE(peer.WaitCounter("requests", 1));
    EXPECT_EQ(peer.EventsOf("request").at(0)["json"], kReqJson);
    EXPECT_TRUE(s->CancelRequest(this));
    EXPECT_FALSE(s->HasRequest());
    s->Stop();
    // Nothing goes out once stopping.
    EXPECT_EQ(s->SendData(8, "x", 1), 327);
    s->Close();
    EXPECT_TRUE(listener.Failed().empty());
}

TEST_F(FtcSessionTest, LogsShowNoSecret) {
    const std::string key = "SESSIONKEY-9f8e7d6c5b4a";
    auto s = Make("FSESSION-123456789", key);
    ASSERT_TRUE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
    ASSERT_TRUE(Start(*s));
    ASSERT_TRUE(listener.WaitReceived(1));
    End(*s);
    const std::string all = log.All();
    EXPECT_EQ(all.find(key), std::string::npos);
    EXPECT_EQ(all.find("FSESSION-123456789"), std::string::npos);
    EXPECT_NE(all.find("Session ID (FSESSION)"), std::string::npos);
    EXPECT_EQ(all.find("%s"), std::string::npos);
}

TEST_F(FtcSessionTest, CloseOfNeverStartedSessionOnlyClearsStarted) {
    auto s = Make();
    s->Close();
    EXPECT_FALSE(s->IsStarted());
    EXPECT_FALSE(log.Contains("FTC socket closed"));
    // Still usable: it was never stopped.
    EXPECT_TRUE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
}

TEST_F(FtcSessionTest, StopInEveryHandshakeWindow) {
    // Stops land before, during and after the handshake; none may start a
    // reader on a released connection (the sanitizer builds watch this).
    for (int delayUs : {0, 50, 200, 1000, 3000, 10000, 30000}) {
        SCOPED_TRACE(delayUs);
        auto s = Make();
        ASSERT_TRUE(s->PutRequest(kReqJson.size(), kReqJson.c_str(), 0, nullptr, this));
        ASSERT_TRUE(Start(*s));
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        s->Stop();
        EXPECT_FALSE(s->InitAndStart(nullptr));
        s->Close();
    }
}
