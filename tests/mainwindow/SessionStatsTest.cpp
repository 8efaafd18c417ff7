// The statistics records of sessions the main window's session manager
// makes reach the stand-in's statistics route with the session's computer
// record, once each (the connect record at the first picture); a reused
// session's records carry its new record; the window's close shuts the
// statistics queue.
#include <gtest/gtest.h>

#include "OffGui.h"
#include "MainWindowTestSupport.h"
#include "cloud/Kibana.h"
#include "cloud/KibanaSendQueue.h"
#include "mainwindow/SessionMgr.h"
#include "mainwindow/SessionStatsSender.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "session/SessionWire.h"
#include "Wait.h"

using namespace mwtest;

namespace {

class SessionStats : public MainWindowTest {
protected:
    void SignIn() {
        Cloud();
        MakeWindow();
        cloudtest::QueuedReply r;
        r.method = "GET";
        r.path = kApi + "/features";
        r.body = kMainTeam;
        cloud_->Queue(r);
        TypeAccount("user@example.com", "secret1");
        ui().btn_login->click();
        ASSERT_TRUE(WaitFor([&] { return ui().action_Log_out->isEnabled(); }, testsupport::kWaitLimitMs))
            << ErrorTexts();
        ASSERT_TRUE(cloudtest::StatisticsReachStandIn(*cloud_, *window_->Service()));
    }
    // The statistics lines that name `sid`.
    std::vector<std::string> LinesFor(const std::string& sid) {
        std::vector<std::string> out;
        for (const QJsonObject& e : cloud_->LogOf("/survey")) {
            const std::string line = cloudtest::HeaderOf(e, "Referer");
            if (line.find(",sid=" + sid + ",") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }
    static size_t CountType(const std::vector<std::string>& lines, int type) {
        size_t n = 0;
        for (const auto& l : lines)
            n += l.find(",t=" + std::to_string(type) + ",") != std::string::npos;
        return n;
    }
    static ConnectionInfo Info(const std::string& uuid, const std::string& version) {
        ConnectionInfo info;
        info.server.dev_uuid = uuid;
        info.server.name = "Stats box";
        info.server.version = version;
        return info;
    }
};

TEST_F(SessionStats, ASessionsRecordsReachTheStandInOnceEachWithItsComputer) {
    SignIn();
    SessionMgr* mgr = window_->Sessions();
    ASSERT_NE(mgr, nullptr);
    std::shared_ptr<Session> session = mgr->MakeSession(Info("stats-box-1", "7.1.0"), nullptr);
    ASSERT_TRUE(session);
    auto sender = std::dynamic_pointer_cast<SessionStatsSender>(session->GetStatsSender());
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->Computer().dev_uuid, "stats-box-1");

    // The user's rating, asked for on the GUI thread: it goes out on the
    // queue's worker.
    session->SendSQIReport(3);
    ASSERT_TRUE(WaitFor([&] { return CountType(LinesFor("stats-box-1"), 10) == 1; }, testsupport::kWaitLimitMs));

    // The end of the session sends its final records once each: connect,
    // session and (never sent before) heartbeat; the closing quality report
    // is skipped without a poor-connection notice.
    session.reset();
    ASSERT_TRUE(WaitFor([&] { return LinesFor("stats-box-1").size() >= 4; }, testsupport::kWaitLimitMs));
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    ASSERT_TRUE(testsupport::OffGui(
        [] { return KibanaSendQueue::Instance().WaitIdle(testsupport::kWaitLimit); }));
    const auto lines = LinesFor("stats-box-1");
    EXPECT_EQ(lines.size(), 4u);
    EXPECT_EQ(CountType(lines, 1), 1u);
    EXPECT_EQ(CountType(lines, 2), 1u);
    EXPECT_EQ(CountType(lines, 23), 1u);
    EXPECT_EQ(CountType(lines, 10), 1u);
    for (const auto& l : lines)
        EXPECT_NE(l.find(",sv=7.1.0,"), std::string::npos) << l;
}

// The first picture ends the connect phase: the connect record reaches the
// stand-in then, while the session runs, and the session's end does not
// send it again.
TEST_F(SessionStats, TheConnectRecordLeavesAtTheFirstPictureOnce) {
    SignIn();
    SessionMgr* mgr = window_->Sessions();
    std::shared_ptr<Session> session = mgr->MakeSession(Info("stats-box-3", "7.1.0"), nullptr);
    ASSERT_TRUE(session);
    session->StartComsumeVideoDataThread();
    // Two video packets in one frame: length, timestamp (u32 little-endian
    // each), payload.
    auto packet = [](uint8_t timestamp, const std::string& payload) {
        std::string p(8, '\0');
        p[0] = static_cast<char>(payload.size());
        p[4] = static_cast<char>(timestamp);
        return p + payload;
    };
    const std::string frame = packet(2, "one") + packet(4, "two");
    session->DispatchRecvTLV(sessionwire::MakeHeader(34, static_cast<uint32_t>(frame.size())),
                             reinterpret_cast<const uint8_t*>(frame.data()),
                             static_cast<uint32_t>(frame.size()), false);
    ASSERT_TRUE(WaitFor([&] { return CountType(LinesFor("stats-box-3"), 1) == 1; }));
    ASSERT_TRUE(WaitFor([&] { return session->GetKibanaSession()->GetValue(1) == 2; }));
    // The session ends: its session and heartbeat records, no second
    // connect record.
    session.reset();
    ASSERT_TRUE(WaitFor([&] { return CountType(LinesFor("stats-box-3"), 2) == 1; }));
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    ASSERT_TRUE(testsupport::OffGui(
        [] { return KibanaSendQueue::Instance().WaitIdle(testsupport::kWaitLimit); }));
    const auto lines = LinesFor("stats-box-3");
    EXPECT_EQ(CountType(lines, 1), 1u);
    EXPECT_EQ(CountType(lines, 23), 1u);
    // The connect record went first, with the end of the connect phase.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(",t=1,"), std::string::npos) << lines[0];
}

TEST_F(SessionStats, AReusedSessionReportsItsNewComputerRecordAndClosingStopsTheQueue) {
    SignIn();
    SessionMgr* mgr = window_->Sessions();
    std::shared_ptr<Session> session = mgr->MakeSession(Info("stats-box-2", "7.1.0"), nullptr);
    ASSERT_TRUE(session);
    std::weak_ptr<Session> slot = session;
    ConnectionInfo again = Info("stats-box-2", "7.2.0");
    // The slot's session is live: the manager keeps it and takes the new
    // record. (The connect thread makes sessions, off the GUI thread.)
    testsupport::OffGui([&] { return mgr->CreateSession(slot, again, nullptr, "no-such-connect"); });
    session->SendSQIReport(4);
    ASSERT_TRUE(WaitFor([&] { return CountType(LinesFor("stats-box-2"), 10) == 1; }, testsupport::kWaitLimitMs));
    EXPECT_NE(LinesFor("stats-box-2")[0].find(",sv=7.2.0,"), std::string::npos);

    window_->close();
    window_.reset();
    // Records of a session that outlives the window are dropped, not sent
    // to a service client that is gone.
    const size_t before = cloud_->LogOf("/survey").size();
    session->SendSQIReport(3);
    session.reset();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    Pump(200);
    EXPECT_EQ(cloud_->LogOf("/survey").size(), before);
}

}  // namespace
