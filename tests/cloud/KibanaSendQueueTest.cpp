// The statistics queue: records posted on one thread reach the stand-in's
// statistics route from the queue's worker, once each and in order; a slow
// request never holds the poster; a closed queue sends nothing and keeps a
// once-only record unsent; closing drains what is queued.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "OffGui.h"
#include "ServiceTestSupport.h"
#include "Wait.h"
#include "cloud/Kibana.h"
#include "cloud/KibanaSendQueue.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"

namespace {

using namespace std::chrono_literals;


class KibanaSendQueueTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (auto data = GetClientData().lock())
            data->SetSessionLogValues(SessionLogValues{});
        auto& cloud = cloudtest::CloudStandIn::Shared();
        ASSERT_TRUE(cloud.Ready());
        const std::string host = "127.0.0.1:" + std::to_string(cloud.HttpsPort());
        QJsonObject fqdn{{"api", QString::fromStdString(host)},
                         {"tracking_cas", QString::fromStdString(host)}};
        QJsonObject region{{"region_code", "US"}, {"fqdn", fqdn}};
        QJsonObject list{{"version", "3.8.0.0"}, {"regions", QJsonArray{region}}};
        SetSetting("GlobalRegion",
                   QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
        SetSetting("CloudRegion", "US");
        ASSERT_TRUE(testsupport::OffGui([&] { return service_->ResolveRegionUrl(); }));
        cloud.Reset();
        queue_.Open(service_.get());
    }
    void TearDown() override {
        testsupport::OffGui([&] { queue_.Close(5000ms); });
        ServiceTest::TearDown();
    }
    static std::vector<std::string> Referers() {
        std::vector<std::string> out;
        for (const QJsonObject& e : cloudtest::CloudStandIn::Shared().LogOf("/survey"))
            out.push_back(cloudtest::HeaderOf(e, "Referer"));
        return out;
    }
    static std::string Sid(const std::string& line) {
        const size_t at = line.find(",sid=");
        if (at == std::string::npos)
            return "<none>";
        const size_t end = line.find(',', at + 5);
        return line.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
    }

    KibanaSendQueue queue_;
};

TEST_F(KibanaSendQueueTest, RecordsGoOutOnTheWorkerOnceEachInPostingOrder) {
    ST_SERVERBASE computer(0);
    computer.dev_uuid = "box-1";
    KibanaConnect connect;
    KibanaSQI quality;
    KibanaSessionHeartbeat heartbeat;
    EXPECT_TRUE(queue_.Post(connect, 0, computer));
    EXPECT_FALSE(queue_.Post(connect, 0, computer));  // once only
    EXPECT_TRUE(queue_.Post(quality, 13, computer));
    EXPECT_TRUE(queue_.Post(quality, 13, computer));  // every time
    EXPECT_TRUE(queue_.Post(heartbeat, 12, computer));
    ASSERT_TRUE(testsupport::OffGui([&] { return queue_.WaitIdle(testsupport::kWaitLimit); }));
    const auto lines = Referers();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(",t=1,"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(",t=10,"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(",t=10,"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(",t=23,"), std::string::npos) << lines[3];
    for (const auto& line : lines)
        EXPECT_EQ(Sid(line), "box-1") << line;
    // The text is the record as it stood when posted.
    EXPECT_EQ(lines[1], quality.Format());
    // Posted on the GUI thread: a request made there would fail this test
    // through the thread check. The once-only record went out once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find(",t=1,") != std::string::npos; }),
              1);
}

TEST_F(KibanaSendQueueTest, ASlowStatisticsRequestNeverHoldsThePoster) {
    cloudtest::QueuedReply slow;
    slow.method = "GET";
    slow.path = "/survey";
    slow.body = "ok";
    // Held until both records are posted: a poster that waited for the
    // request would never post the second.
    slow.hold = "survey";
    auto& cloud = cloudtest::CloudStandIn::Shared();
    cloud.Queue(slow);
    ST_SERVERBASE computer(0);
    KibanaSQI first;
    KibanaSQI second;
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        EXPECT_TRUE(queue_.Post(first, 13, computer));
        EXPECT_TRUE(queue_.Post(second, 13, computer));
        posted = true;
    });
    EXPECT_TRUE(testsupport::WaitFor([&] { return posted.load(); }))
        << "the poster waited for the held statistics request";
    // The first record is at the host, held there; the second waits behind
    // it in the queue.
    ASSERT_TRUE(testsupport::WaitFor([] { return !Referers().empty(); }));
    EXPECT_EQ(Referers().size(), 1u);
    cloud.Release("survey");
    poster.join();
    ASSERT_TRUE(testsupport::OffGui([&] { return queue_.WaitIdle(testsupport::kWaitLimit); }));
    EXPECT_EQ(Referers().size(), 2u);
}

TEST_F(KibanaSendQueueTest, AClosedQueueSendsNothingAndKeepsAOnceOnlyRecordForLater) {
    testsupport::OffGui([&] { queue_.Close(); });
    ST_SERVERBASE computer(0);
    KibanaSession session;
    EXPECT_FALSE(queue_.Post(session, 1, computer));
    EXPECT_TRUE(Referers().empty());
    queue_.Open(service_.get());
    EXPECT_TRUE(queue_.Post(session, 1, computer));
    ASSERT_TRUE(testsupport::OffGui([&] { return queue_.WaitIdle(testsupport::kWaitLimit); }));
    const auto lines = Referers();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(",t=2,"), std::string::npos);
}

TEST_F(KibanaSendQueueTest, CloseSendsWhatIsQueuedWithinTheDrainTime) {
    ST_SERVERBASE computer(0);
    std::vector<std::unique_ptr<KibanaSQI>> records;
    for (int i = 0; i < 5; ++i) {
        records.push_back(std::make_unique<KibanaSQI>());
        records.back()->SetValue(4, static_cast<uint64_t>(i + 1));
        ASSERT_TRUE(queue_.Post(*records.back(), 13, computer));
    }
    const size_t from = LogText().size();
    testsupport::OffGui([&] { queue_.Close(testsupport::kWaitLimit); });
    // Nothing was left behind to drop.
    EXPECT_EQ(LogText().find("record(s) not sent", from), std::string::npos);
    const auto lines = Referers();
    ASSERT_EQ(lines.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(lines[i].find(",wb=" + std::to_string(i + 1) + ","), std::string::npos)
            << lines[i];
}

// The statistics host holds the request (it would wait out curl's own
// limit, a minute and more): the close gives up on it at the end of its
// drain time, kills its curl and drops what is still queued.
TEST_F(KibanaSendQueueTest, CloseEndsAfterItsDrainTimeWhileARequestIsStalled) {
    cloudtest::QueuedReply held;
    held.method = "GET";
    held.path = "/survey";
    held.body = "ok";
    held.hold = "statistics";
    auto& cloud = cloudtest::CloudStandIn::Shared();
    cloud.Queue(held);
    ST_SERVERBASE computer(0);
    KibanaSQI first;
    KibanaSQI second;
    ASSERT_TRUE(queue_.Post(first, 13, computer));
    ASSERT_TRUE(queue_.Post(second, 13, computer));
    ASSERT_TRUE(testsupport::WaitFor([] { return Referers().size() == 1; }));
    const size_t from = LogText().size();
    const auto start = std::chrono::steady_clock::now();
    testsupport::OffGui([&] { queue_.Close(200ms); });
    const auto took = std::chrono::steady_clock::now() - start;
    cloud.Release("statistics");
    EXPECT_LT(took, testsupport::kWaitLimit);
    const std::string log = LogText().substr(from);
    EXPECT_NE(log.find("statistics request abandoned"), std::string::npos) << log;
    EXPECT_NE(log.find("statistics queue closed, 1 record(s) not sent"), std::string::npos) << log;
    // The second record never went out.
    EXPECT_EQ(Referers().size(), 1u);
}

TEST_F(KibanaSendQueueTest, WithoutAServiceClientTheTextIsDroppedAndTheQueueGoesIdle) {
    queue_.Close();
    queue_.Open(nullptr);
    ST_SERVERBASE computer(0);
    KibanaSQI quality;
    EXPECT_TRUE(queue_.Post(quality, 13, computer));
    ASSERT_TRUE(testsupport::OffGui([&] { return queue_.WaitIdle(testsupport::kWaitLimit); }));
    EXPECT_TRUE(Referers().empty());
    // The worker took the text: a close finds nothing left to drop.
    const size_t from = LogText().size();
    testsupport::OffGui([&] { queue_.Close(); });
    EXPECT_EQ(LogText().find("record(s) not sent", from), std::string::npos);
}

}  // namespace
