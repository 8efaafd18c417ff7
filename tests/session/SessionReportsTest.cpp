// Session reports: the heartbeat on the injected clock, the final records,
// the connection-type code, the quality record with the Wi-Fi level from
// the iwconfig stand-in, and the session log of command 18.
#include <cstdlib>

#include "OffGui.h"
#include "common/CrossThread.h"
#include "CommandsTestSupport.h"
#include "TestSupport.h"
#include "cloud/KibanaConnect.h"
#include "cloud/KibanaQuic.h"
#include "cloud/KibanaSQI.h"
#include "cloud/KibanaSession.h"
#include "cloud/KibanaSessionHeartbeat.h"
#include "p2p/ConnectionMgr.h"

using namespace cmdtest;
using namespace sessiontest;

namespace {

constexpr int64_t kSecond = 1000000000LL;

class ThrowingStats : public RecordingStats {
public:
    void Send(Kibana& record, int kind) override {
        if (kind == 0)
            throw std::string("statistics service gone");
        RecordingStats::Send(record, kind);
    }
};

class Reports : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (testsupport::SourceDir() + "/tests/fakebin:" + oldPath_).c_str(), 1);
        setenv("FAKE_OUTPUT", "wlan0  Link Quality=40/70  Signal level=-52 dBm", 1);
    }
    void TearDown() override {
        // A session the test let go ends on the reaper's thread, whose final
        // report runs iwconfig: the environment changes only once it is done.
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
        setenv("PATH", oldPath_.c_str(), 1);
        unsetenv("FAKE_OUTPUT");
        CommandsTest::TearDown();
    }
    // A session whose connection manager is in the QUIC state given.
    static SessionParts WithManager(int32_t quicState) {
        ConnParam param;
        SessionParts parts;
        parts.connectionMgr = std::make_shared<ConnectionMgr>(param);
        parts.connectionMgr->quicState = quicState;
        return parts;
    }
    // A heartbeat that looks every millisecond at the clock `now`.
    static SessionParts HeartbeatParts(std::atomic<int64_t>& now) {
        SessionParts parts;
        parts.timing.heartbeatWait = std::chrono::milliseconds(1);
        parts.timing.heartbeatClockNs = [&now] { return now.load(); };
        return parts;
    }
    static int64_t Kibana(TestSession& s, int item) { return s.kibanaSQI->GetValue(item); }
    std::string oldPath_;
};

}  // namespace

TEST_F(Reports, HeartbeatGoesEvery300SecondsOnTheInjectedClock) {
    std::atomic<int64_t> now{1000 * kSecond};
    auto s = Make(5, "dev-1", HeartbeatParts(now));
    s->StartKibanaSessionHeartbeat();
    const int64_t start = now.load();
    now = start + 299 * kSecond + 900000000;  // 299.9 s
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stats_->Count("KibanaSessionHeartbeat", 12), 0u);
    now = start + 300 * kSecond;
    ASSERT_TRUE(ProcessUntil([&] { return stats_->Count("KibanaSessionHeartbeat", 12) == 1; }));
    now = start + 599 * kSecond;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stats_->Count("KibanaSessionHeartbeat", 12), 1u);
    now = start + 600 * kSecond + 1;
    ASSERT_TRUE(ProcessUntil([&] { return stats_->Count("KibanaSessionHeartbeat", 12) == 2; }));
    OffGui([&] { s->Stop(); });
    EXPECT_FALSE(s->HeartbeatThreadRunning());
    // Already sent: the final reports do not send it again.
    s->SendKibanaReport();
    EXPECT_EQ(stats_->Count("KibanaSessionHeartbeat", 12), 2u);
}

TEST_F(Reports, SessionEndingBefore300SecondsSendsTheHeartbeatOnceAtTheEnd) {
    std::atomic<int64_t> now{0};
    {
        auto s = Make(5, "dev-1", HeartbeatParts(now));
        s->StartKibanaSessionHeartbeat();
        now = 299 * kSecond;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    EXPECT_EQ(stats_->Count("KibanaSessionHeartbeat", 12), 1u);
    EXPECT_EQ(stats_->Count("KibanaConnect", 0), 1u);
    EXPECT_EQ(stats_->Count("KibanaSession", 1), 1u);
    // QUIC was not enabled: no QUIC record and no connection-type item.
    EXPECT_EQ(stats_->Count("KibanaQuic", 2), 0u);
}

TEST_F(Reports, ConnectionTypeAndQuicRecord) {
    struct Row {
        int32_t state;
        int64_t code;
        bool everywhere;
    };
    const Row rows[] = {{9, 304, true}, {10, 303, true}, {11, 301, true}, {6, 300, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        auto s = Make(5, "dev-1", WithManager(row.state));
        s->connParam.enableQuic = true;
        s->connParam.relayHost = "relay7.eu.example";
        s->connParam.quicServerHost = "rdv";
        s->SetKibanaConnectionType();
        EXPECT_EQ(s->GetKibanaSession()->HasValue(7), row.everywhere);
        if (row.everywhere) {
            EXPECT_EQ(s->GetKibanaSession()->GetValue(7), row.code);
            EXPECT_EQ(s->GetKibanaConnect()->GetValue(6), row.code);
        }
        const size_t before = stats_->Count("KibanaQuic", 2);
        s->SendKibanaReport();
        EXPECT_EQ(stats_->Count("KibanaQuic", 2), before + 1);
    }
    // QUIC disabled: no item at all.
    auto off = Make(5, "dev-1", WithManager(9));
    off->SetKibanaConnectionType();
    EXPECT_FALSE(off->GetKibanaSession()->HasValue(7));
    EXPECT_FALSE(off->GetKibanaConnect()->HasValue(6));
}

TEST_F(Reports, QuicRecordTextsAndPingsAfterTheRelayPath) {
    auto s = Make(5, "dev-1", WithManager(11));
    s->connParam.enableQuic = true;
    s->connParam.relayHost = "relay7.eu.example";
    s->connParam.quicServerHost = "localhost";
    s->relayPingCount = 4;
    s->relayPingTotal = 100;
    s->relayPingMin = 7;
    s->SendKibanaReport();
    EXPECT_EQ(s->kibanaQuic->GetText(1), "relay7");
    EXPECT_EQ(s->kibanaQuic->GetText(2), "localhost");
    // Without a Benchmark the relay-path items stay unset.
    EXPECT_FALSE(s->kibanaQuic->HasValue(4));
    s->SendKibanaReport();  // once-only kinds: nothing new is sent
    EXPECT_EQ(stats_->Count("KibanaQuic", 2), 1u);
    EXPECT_EQ(stats_->Count("KibanaConnect", 0), 1u);
}

TEST_F(Reports, ThrownTextEndsTheFinalReportAndTheDestructorGoesOn) {
    auto throwing = std::make_shared<ThrowingStats>();
    {
        auto s = Make();
        s->SetStatsSender(throwing);
    }
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    EXPECT_TRUE(WaitLog("SendKibanaReport error: statistics service gone"));
    EXPECT_TRUE(WaitLog("Close session done"));
    EXPECT_EQ(throwing->Count("KibanaSession", 1), 0u);
}

TEST_F(Reports, QualityRecordRatingsAndWifiLevel) {
    auto s = Make();
    // From the GUI thread (this test's) the record is written on a pool
    // thread, where iwconfig runs.
    const auto sent = [&](size_t n) {
        return ProcessUntil([&] { return stats_->Count("KibanaSQI", 13) == n; });
    };
    s->SendSQIReport(1);  // no poor-connection indicator shown
    crossthread::WaitForPool();
    EXPECT_EQ(stats_->Count("KibanaSQI", 13), 0u);
    s->SendSQIReport(3);
    ASSERT_TRUE(sent(1));
    EXPECT_EQ(Kibana(*s, 3), -52);
    EXPECT_EQ(Kibana(*s, 4), 3);
    s->poorConnectionShown = true;
    s->SendSQIReport(1);
    ASSERT_TRUE(sent(2));

    // Without iwconfig output the level is 0.
    unsetenv("FAKE_OUTPUT");
    s->SendSQIReport(4);
    ASSERT_TRUE(sent(3));
    EXPECT_EQ(Kibana(*s, 3), 0);
    EXPECT_EQ(Kibana(*s, 4), 4);
}

TEST_F(Reports, SessionLogIdIsStoredAndSentOnceAtTheEnd) {
    auto data = GetClientData().lock();
    ASSERT_TRUE(data);
    {
        auto s = Make(5, "dev-1", WithManager(10));
        auto msg = [](uint32_t p1) {
            const std::string wire = Command(18, p1, 0, std::string("\x01\0\0\0\x02\0\0\0", 8));
            sessionwire::CommandMsg m;
            sessionwire::DecodeCommand(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(),
                                       m);
            return m;
        };
        auto ignored = msg(1);
        s->HandleSendSessionLog(&ignored);
        EXPECT_EQ(data->GetSessionLogValues().session_id, 0u);
        auto stored = msg(0);
        s->HandleSendSessionLog(&stored);
        EXPECT_EQ(data->GetSessionLogValues().session_id, 4294967298ull);
        EXPECT_EQ(data->GetSessionLogValues().session_type, 1u);
        s->SendDisconnectSessionLog();
        EXPECT_EQ(window_->Count("UpdateSessionLog()"), 1u);
        const SessionLogValues after = data->GetSessionLogValues();
        EXPECT_EQ(after.session_id, 0u);
        EXPECT_EQ(after.session_type, 0u);
        EXPECT_FALSE(after.log_flag);
    }
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    // The destructor's request found no id: nothing more ran.
    EXPECT_EQ(window_->Count("UpdateSessionLog()"), 1u);
}
