// Usage-statistics records: their text for given items (with a fixed
// clock), the once-only sends, and the request that carries them to the
// stand-in's statistics route.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "ServiceTestSupport.h"
#include "cloud/CurlClient.h"
#include "cloud/Kibana.h"
#include "common/DeviceIdentity.h"
#include "common/SystemQuery.h"
#include "constants/ServiceHosts.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "Wait.h"

namespace {

using testsupport::Occurrences;

std::atomic<uint64_t> g_now{1000000};
uint64_t FakeNow() {
    return g_now.load();
}

// The line's pairs in order.
std::vector<std::pair<std::string, std::string>> LinePairs(const std::string& line) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start < line.size()) {
        size_t comma = line.find(',', start);
        if (comma == std::string::npos)
            comma = line.size();
        const std::string item = line.substr(start, comma - start);
        const size_t eq = item.find('=');
        out.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
        start = comma + 1;
    }
    return out;
}

std::string ValueOf(const std::string& line, const std::string& key) {
    for (auto& [k, v] : LinePairs(line))
        if (k == key)
            return v;
    return "<none>";
}

size_t CountKey(const std::string& line, const std::string& key) {
    size_t n = 0;
    for (auto& [k, v] : LinePairs(line))
        n += k == key;
    return n;
}

// A listed computer: a Mac (platform 4) whose OS version holds "," and
// "=", with one interface.
ST_SERVERBASE MacWithOneInterface() {
    ST_SERVERBASE computer(0);
    computer.os = 3;
    computer.version = "9.1";
    computer.dev_uuid = "D-0001";
    computer.os_version = "Sonoma, 14=x";
    computer.pub_ip = "1.2.3.4";
    computer.interfaces.resize(1);
    computer.interfaces[0].ip_addr = "10.0.0.9";
    return computer;
}

class KibanaTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        g_now = 1000000;
        if (auto data = GetClientData().lock()) {
            data->SetTeams("", {});
            data->SetSessionLogValues(SessionLogValues{});
        }
    }
    // Sends the record through the service as its owners do, off the GUI
    // thread.
    bool SendOffGui(Kibana& record, int kind, const ST_SERVERBASE& computer) {
        return testsupport::OffGui([&] { return record.Send(service_.get(), kind, computer); });
    }
    // Points the service's statistics URL at the stand-in.
    void UseStandInStatistics() {
        auto& cloud = cloudtest::CloudStandIn::Shared();
        ASSERT_TRUE(cloud.Ready());
        const std::string host = "127.0.0.1:" + std::to_string(cloud.HttpsPort());
        QJsonObject fqdn{{"api", QString::fromStdString(host)},
                         {"tracking_cas", QString::fromStdString(host)}};
        QJsonObject region{{"region_code", "US"}, {"fqdn", fqdn}};
        QJsonObject list{{"version", "3.8.0.0"}, {"regions", QJsonArray{region}}};
        SetSetting("GlobalRegion", QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
        SetSetting("CloudRegion", "US");
        ASSERT_TRUE(testsupport::OffGui([&] { return service_->ResolveRegionUrl(); }));
        ASSERT_TRUE(cloudtest::StatisticsReachStandIn(cloud, *service_));
        cloud.Reset();
    }
};

TEST_F(KibanaTest, AResetQualityRecordGivesTheExactLineAndTheStandInGetsIt) {
    UseStandInStatistics();
    KibanaSQI record(&FakeNow);
    ST_SERVERBASE computer(0);
    computer.os = 0;
    const std::string expected = "v=1,et=2,ev=3.8.0.0,id=" + GetDeviceUuid() + ",os=6,ov=" + GetOsName() +
                                 ",oem=Corvantis,ssi=0,tid=0,tt=0,t=10,sp=1,sid=,ct=202,sv=,pi=0,wf=0,wb=0,r=,";
    EXPECT_TRUE(SendOffGui(record, 13, computer));
    EXPECT_EQ(record.Format(), expected);
    auto log = cloudtest::CloudStandIn::Shared().LogOf("/survey");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].value("method").toString(), "GET");
    EXPECT_EQ(cloudtest::HeaderOf(log[0], "Referer"), expected);
    EXPECT_EQ(cloudtest::HeaderOf(log[0], "Connection"), "Close");
    EXPECT_EQ(cloudtest::HeaderOf(log[0], "Origin"), ServiceHostName(ServiceHost::kBackend).toStdString());
    EXPECT_EQ(cloudtest::HeaderOf(log[0], "Authorization"), "<none>");
    const std::string text = LogText();
    EXPECT_NE(text.find("[SendKibanaAPI] SendKibana 13"), std::string::npos);
    EXPECT_NE(text.find("[SendKibanaAPI] SendKibana 13 done"), std::string::npos);
}

TEST_F(KibanaTest, RecordTexts) {
    const ST_SERVERBASE computer = MacWithOneInterface();

    // Connect: status 200 has no "sr=", another status is followed by it.
    KibanaConnect connect(&FakeNow);
    connect.UpdateSessionInfo(computer);
    std::string line = connect.Format();
    EXPECT_EQ(CountKey(line, "sr"), 0u);
    EXPECT_EQ(ValueOf(line, "s"), "200");
    EXPECT_EQ(ValueOf(line, "so"), "Sonoma");  // the "," of the text splits the pair
    EXPECT_NE(line.find("so=Sonoma, 14=x,"), std::string::npos);
    EXPECT_EQ(ValueOf(line, "r"), "10.0.0.9");
    EXPECT_EQ(ValueOf(line, "sp"), "4");
    EXPECT_EQ(ValueOf(line, "st"), "101");
    EXPECT_NE(line.back(), ',');
    connect.SetValue(4, 500);
    connect.SetValue(5, 41404);
    line = connect.Format();
    EXPECT_NE(line.find(",s=500,sr=41404,st="), std::string::npos);

    // Phases: start 0 or not below the end keeps the duration.
    connect.SetValue(0, 0);
    connect.SetValue(1, 50);
    g_now = 2000;
    connect.SetValue(2, 1);  // ts2 = 2000
    g_now = 1500;
    connect.SetValue(2, 0);  // te2 = 1500: not after the start
    g_now = 3000;
    connect.SetValue(3, 1);
    g_now = 3250;
    connect.SetValue(3, 0);
    connect.UpdateSessionInfo(computer);
    line = connect.Format();
    EXPECT_EQ(ValueOf(line, "d1"), "0");
    EXPECT_EQ(ValueOf(line, "d2"), "0");
    EXPECT_EQ(ValueOf(line, "d3"), "250");
    EXPECT_EQ(ValueOf(line, "ts3"), "3000");

    // Streamer update: only 102, 103 and 105 are kept as "err=".
    for (auto [value, shown] : std::vector<std::pair<uint64_t, bool>>{
             {102, true}, {103, true}, {105, true}, {104, false}, {0, false}}) {
        KibanaQXSUpdate update(&FakeNow);
        update.SetValue(2, value);
        line = update.Format();
        EXPECT_EQ(CountKey(line, "err"), shown ? 1u : 0u) << value;
        if (!shown) {
            const std::string tail = "tb=1,";
            EXPECT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << line;
        }
    }

    // Peer-to-peer record: fixed version and counters.
    KibanaQuic quic(&FakeNow);
    quic.SetText(1, "a=b,c");
    line = quic.Format();
    EXPECT_EQ(ValueOf(line, "tv"), "3.0");
    EXPECT_EQ(ValueOf(line, "n1"), "9");
    EXPECT_EQ(ValueOf(line, "n2"), "9");
    EXPECT_NE(line.find(",r=a=b,c,qip="), std::string::npos);

    // Device redirection: "tv=2.0" and the processor code after a refresh.
    KibanaDeviceRedirection device(&FakeNow);
    EXPECT_EQ(ValueOf(device.Format(), "tv"), "0.0");
    device.UpdateSessionInfo(computer);
    line = device.Format();
    EXPECT_EQ(ValueOf(line, "tv"), "2.0");
    EXPECT_EQ(ValueOf(line, "car"),
              std::to_string(Kibana::GetArchitectureCode(QSysInfo::currentCpuArchitecture().toStdString())));
    EXPECT_EQ(line.back(), ',');

    // Session: frame ticks 100 ms apart give 10 fps; a tick after more than
    // 2 s only moves the reference.
    g_now = 10000;
    KibanaSession session(&FakeNow);
    g_now = 12500;
    session.SetValue(1, 0);  // first tick too late: not counted
    EXPECT_EQ(ValueOf(session.Format(), "fps"), "0");
    for (int i = 0; i < 5; ++i) {
        g_now += 100;
        session.SetValue(1, 0);
    }
    EXPECT_EQ(ValueOf(session.Format(), "fps"), "10");
    g_now += 5000;
    session.SetValue(1, 0);
    EXPECT_EQ(ValueOf(session.Format(), "fps"), "10");
    // Bandwidth: inside the first second the total in KiB.
    g_now = 20000;
    KibanaSession rate(&FakeNow);
    g_now = 20500;
    rate.SetValue(4, 4096);
    EXPECT_EQ(ValueOf(rate.Format(), "bw"), "4");
    g_now = 22000;
    rate.SetValue(4, 4096);
    EXPECT_EQ(ValueOf(rate.Format(), "bw"), "4");  // 8 KiB over 2 s
    rate.SetValue(5, 0);
    EXPECT_EQ(ValueOf(rate.Format(), "d"), "2");
    // Running mean of delays.
    rate.SetValue(3, g_now - 40);
    rate.SetValue(3, g_now - 60);
    EXPECT_EQ(ValueOf(rate.Format(), "ping"), "50");

    // Media: the transfer time twice, with one value.
    KibanaMedia media(&FakeNow);
    g_now = 1000;
    media.SetValue(4, 1);
    g_now = 4000;
    media.SetValue(4, 0);
    media.SetValue(3, 2);
    media.SetValue(3, 3);
    media.UpdateSessionInfo(computer);
    line = media.Format();
    EXPECT_EQ(CountKey(line, "tt"), 2u);
    EXPECT_EQ(ValueOf(line, "tt"), "3000");
    EXPECT_NE(line.find(",tt=3000,ft=0"), std::string::npos);
    EXPECT_EQ(ValueOf(line, "tf"), "5");
}

// Every kind's pairs in their order with their starting values, refreshed
// from one computer: the common part, "t=", the kind's own pairs, and the
// "," after the last pair only for the kinds that keep it.
TEST_F(KibanaTest, EveryKindWritesItsPairsInOrder) {
    const ST_SERVERBASE computer = MacWithOneInterface();
    const std::string common = "v=1,et=2,ev=3.8.0.0,id=" + GetDeviceUuid() + ",os=6,ov=" + GetOsName() +
                               ",oem=Corvantis,ssi=0,tid=0,tt=0,";
    const std::string car =
        std::to_string(Kibana::GetArchitectureCode(QSysInfo::currentCpuArchitecture().toStdString()));
    KibanaConnect connect(&FakeNow);
    KibanaSession session(&FakeNow);
    KibanaMedia media(&FakeNow);
    KibanaQuic quic(&FakeNow);
    KibanaDeviceRedirection device(&FakeNow);
    KibanaSQI sqi(&FakeNow);
    KibanaQXSUpdate update(&FakeNow);
    KibanaSessionHeartbeat heartbeat(&FakeNow);
    const std::vector<std::pair<Kibana*, std::string>> rows = {
        {&connect, "t=1,s=200,st=101,sv=9.1,sid=D-0001,sp=4,so=Sonoma, 14=x,ct=202,r=10.0.0.9,sip=1.2.3.4,d1=0,ts1=0,te1=0,"
                   "d2=0,ts2=0,te2=0,d3=0,ts3=0,te3=0,rtc=0"},
        {&session, "t=2,s=200,st=101,sv=9.1,sid=D-0001,sp=4,so=Sonoma, 14=x,ct=202,r=10.0.0.9,sip=1.2.3.4,fps=0,rt=0,ping=0,"
                   "bw=0,d=0,rtc=0"},
        {&media, "t=3,sk=4,sid=3,sp=6,mm=0,ec=0,w=0,h=0,tf=0,tt=0,ft=0"},
        {&quic, "t=6,sp=4,sid=D-0001,sv=9.1,st=101,tv=3.0,ct=0,n1=9,n2=9,t0=0,t1=0,t2=0,t3=0,t4=0,t5=0,t6=0,t7=0,"
                "ec=0,dc=0,r=,qip="},
        {&device, "t=9,sp=4,sid=D-0001,sv=9.1,so=Sonoma, 14=x,car=" + car +
                      ",tv=2.0,vid=,pid=,rev=0,uve=0,bcl=0,scl=0,pro=0,ndi=0,ndc=0,ec=0,"},
        {&sqi, "t=10,sp=4,sid=D-0001,ct=202,sv=9.1,pi=0,wf=0,wb=0,r=10.0.0.9,"},
        {&update, "t=19,st=102,sid=,sv=,scn=,at=1,tb=1,"},
        {&heartbeat, "t=23,sid=D-0001,sv=9.1,sp=4,sip=1.2.3.4,ct=202,d=0,ping=0,fps=0,bw=0,r=10.0.0.9,"},
    };
    for (const auto& [record, kindPart] : rows) {
        record->UpdateSessionInfo(computer);
        EXPECT_EQ(record->Format(), common + kindPart) << record->Name();
    }
}

namespace {
// Sets one item, reads its pair, resets the record and reads it again.
template <typename Record>
void CheckPlainItem(int item, const char* key, const char* afterReset) {
    Record record;
    record.SetValue(item, 4321);
    EXPECT_EQ(ValueOf(record.Format(), key), "4321") << record.Name() << " item " << item;
    record.Reset();
    EXPECT_EQ(ValueOf(record.Format(), key), afterReset) << record.Name() << " item " << item;
    // What was set stays readable for the owner's tests after a reset.
    EXPECT_TRUE(record.HasValue(item)) << record.Name() << " item " << item;
    EXPECT_EQ(record.GetValue(item), 4321) << record.Name() << " item " << item;
}
}  // namespace

// Every item stored as it is given shows under its own key, and a reset
// gives the record's starting value back (the media record keeps its size).
TEST_F(KibanaTest, PlainItemsShowUnderTheirKeysAndResetToTheirStart) {
    CheckPlainItem<KibanaConnect>(4, "s", "200");
    CheckPlainItem<KibanaConnect>(6, "ct", "202");
    CheckPlainItem<KibanaSession>(6, "s", "200");
    CheckPlainItem<KibanaSession>(7, "ct", "202");
    CheckPlainItem<KibanaMedia>(1, "w", "4321");
    CheckPlainItem<KibanaMedia>(2, "h", "4321");
    CheckPlainItem<KibanaQuic>(0, "ct", "0");
    CheckPlainItem<KibanaQuic>(8, "ec", "0");
    CheckPlainItem<KibanaQuic>(9, "t0", "0");
    CheckPlainItem<KibanaSQI>(1, "ct", "202");
    CheckPlainItem<KibanaSQI>(2, "pi", "0");
    CheckPlainItem<KibanaSQI>(3, "wf", "0");
    CheckPlainItem<KibanaSQI>(4, "wb", "0");
    CheckPlainItem<KibanaQXSUpdate>(3, "st", "102");
    CheckPlainItem<KibanaSessionHeartbeat>(5, "ct", "202");

    // The status's reason shows beside a status other than 200 only.
    KibanaConnect connect(&FakeNow);
    connect.SetValue(4, 500);
    connect.SetValue(5, 41404);
    EXPECT_EQ(ValueOf(connect.Format(), "sr"), "41404");
    connect.Reset();
    EXPECT_EQ(CountKey(connect.Format(), "sr"), 0u);
    EXPECT_EQ(connect.GetValue(5), 41404);
}

TEST_F(KibanaTest, PlatformAndConnectionTypeTables) {
    const int platform[] = {1, 1, 2, 4, 6, 3, 1, 0, 7, 0, 3, 3, 1, 2};
    for (int os = 0; os <= 13; ++os)
        EXPECT_EQ(Kibana::GetPlatformCode(os), platform[os]) << os;
    EXPECT_EQ(Kibana::GetPlatformCode(14), 0);
    EXPECT_EQ(Kibana::GetPlatformCode(-1), 0);
    struct Row {
        uint32_t kind, type;
        bool spidEmpty;
        int expected;
    };
    for (const Row& r : std::vector<Row>{{0, 2, true, 102},
                                         {0, 3, true, 103},
                                         {2, 1, true, 101},
                                         {2, 0, true, 102},
                                         {3, 0, true, 103},
                                         {0, 0, true, 101},
                                         {0, 0, false, 102},
                                         {1, 0, true, 0},
                                         {0, 7, true, 101}}) {
        EXPECT_EQ(Kibana::GetConnectionType(r.kind, r.type, r.spidEmpty), r.expected)
            << r.kind << "/" << r.type << "/" << r.spidEmpty;
    }
}

TEST_F(KibanaTest, OnceOnlyKindsSendOnceOthersEveryTime) {
    UseStandInStatistics();
    ST_SERVERBASE computer(0);
    const auto surveys = [] { return cloudtest::CloudStandIn::Shared().LogOf("/survey").size(); };
    for (int kind : {0, 1, 2, 8}) {
        KibanaConnect record(&FakeNow);
        const size_t before = surveys();
        EXPECT_TRUE(SendOffGui(record, kind, computer));
        EXPECT_FALSE(SendOffGui(record, kind, computer));
        EXPECT_EQ(surveys(), before + 1) << kind;
    }
    for (int kind : {4, 10, 12, 13}) {
        KibanaSQI record(&FakeNow);
        EXPECT_TRUE(SendOffGui(record, kind, computer));
        EXPECT_TRUE(SendOffGui(record, kind, computer));
    }
    EXPECT_EQ(cloudtest::CloudStandIn::Shared().LogOf("/survey").size(), 12u);

    // A 403 from the statistics host is no error; a failed request is only
    // logged. Either way the record went out and Send answers true.
    struct Row {
        int status;
        bool logged;
    } rows[] = {{403, false}, {500, true}};
    auto& cloud = cloudtest::CloudStandIn::Shared();
    auto failures = [this] {
        const std::string log = LogText();
        size_t n = 0;
        for (size_t at = log.find(kCurlGenericFailure); at != std::string::npos;
             at = log.find(kCurlGenericFailure, at + 1))
            ++n;
        return n;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        cloudtest::QueuedReply reply;
        reply.method = "GET";
        reply.path = "/survey";
        reply.status = row.status;
        cloud.Queue(reply);
        const size_t sent = cloud.LogOf("/survey").size();
        const size_t before = failures();
        KibanaSQI quiet(&FakeNow);
        EXPECT_TRUE(SendOffGui(quiet, 13, computer));
        EXPECT_EQ(cloud.LogOf("/survey").size(), sent + 1);
        EXPECT_EQ(failures(), before + (row.logged ? 1u : 0u)) << LogText();
    }
}

// A statistics host that takes its time holds back no other request: one
// made meanwhile (as the GUI thread makes them) returns long before the
// statistics reply comes.
TEST_F(KibanaTest, ASlowStatisticsHostStallsNoOtherRequest) {
    // The reply handlers are wired by Init.
    testsupport::OffGui([&] { service_->Init(); });
    UseStandInStatistics();
    auto& cloud = cloudtest::CloudStandIn::Shared();
    cloudtest::QueuedReply slow;
    slow.method = "GET";
    slow.path = "/survey";
    // Held until the other request is back: one that waited for it would
    // never come back at all.
    slow.hold = "survey";
    cloud.Queue(slow);
    cloudtest::QueuedReply detail;
    detail.method = "GET";
    detail.path = "/api/varnek/v3/servers/D-FAST";
    detail.body = R"({"result":20200,"data":{"info":{"name":"Fast PC"}}})";
    cloud.Queue(detail);

    std::atomic<bool> sent{false};
    std::thread statistics([&] {
        KibanaSQI record(&FakeNow);
        record.Send(service_.get(), 13, ST_SERVERBASE(0));
        sent = true;
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return cloud.LogOf("/survey").size() == 1; }));

    QxsInstanceInfo computer;
    computer.dev_uuid = "D-FAST";
    ST_QXSDETAILINFO fetched;
    std::string failure;
    // Off the GUI thread, as the program makes it; the GUI thread serves its
    // events meanwhile.
    auto fetch = std::async(std::launch::async, [&] {
        try {
            service_->GetQxsDetail(&computer, fetched);
        } catch (const std::string& text) {
            failure = text;
        }
    });
    const bool backWhileHeld = testsupport::WaitFor(
        [&] { return fetch.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        testsupport::kWaitLimit, testsupport::ServeEventsBriefly);
    EXPECT_FALSE(sent.load());
    cloud.Release("survey");
    fetch.get();
    EXPECT_TRUE(backWhileHeld) << "the request waited for the statistics reply";
    EXPECT_EQ(failure, "");
    EXPECT_EQ(fetched.name, "Fast PC");
    statistics.join();
    EXPECT_TRUE(sent.load());
}

TEST_F(KibanaTest, SelfHostedEditionSendsNothingButCounts) {
    UseStandInStatistics();
    SetSetting("host-line", true);
    ST_SERVERBASE computer(0);
    KibanaConnect record(&FakeNow);
    const size_t skipsBefore = Occurrences(LogText(), "[Send] skip send type 0");
    EXPECT_FALSE(SendOffGui(record, 0, computer));
    EXPECT_EQ(Occurrences(LogText(), "[Send] skip send type 0"), skipsBefore);
    // The first counted as its once-only send: the second is skipped.
    EXPECT_FALSE(SendOffGui(record, 0, computer));
    EXPECT_EQ(Occurrences(LogText(), "[Send] skip send type 0"), skipsBefore + 1);
    EXPECT_TRUE(cloudtest::CloudStandIn::Shared().LogOf("/survey").empty());
    SetSetting("host-line", false);
    // Counted in the other edition too: nothing goes out afterwards.
    EXPECT_FALSE(SendOffGui(record, 0, computer));
    EXPECT_TRUE(cloudtest::CloudStandIn::Shared().LogOf("/survey").empty());
}

TEST_F(KibanaTest, ALineBreakInAServiceTextCannotAddAHeader) {
    UseStandInStatistics();
    ST_SERVERBASE computer(0);
    computer.version = "1.0\r\nX-Injected: yes";
    KibanaSQI record(&FakeNow);
    EXPECT_TRUE(SendOffGui(record, 13, computer));
    auto log = cloudtest::CloudStandIn::Shared().LogOf("/survey");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(cloudtest::HeaderOf(log[0], "X-Injected"), "<none>");
    EXPECT_NE(cloudtest::HeaderOf(log[0], "Referer").find("sv=1.0X-Injected: yes,"), std::string::npos);
}

TEST_F(KibanaTest, FourWritersAndOneSenderKeepEveryLineWhole) {
    KibanaSession record(&FakeNow);
    ST_SERVERBASE computer(0);
    computer.version = "2.0";
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            uint64_t i = 0;
            while (!stop) {
                record.SetValue(1 + static_cast<int>(i % 7), i + static_cast<uint64_t>(t));
                ++i;
            }
        });
    }
    KibanaQuic texts(&FakeNow);
    std::thread textWriter([&] {
        int i = 0;
        while (!stop) {
            texts.SetText(1 + (i % 2), std::string(static_cast<size_t>((i + 1) % 40), 'x'));
            ++i;
        }
    });
    const std::vector<std::string> keys = {"v", "et", "ev", "id", "os", "ov", "oem", "ssi", "tid", "tt", "t",
                                           "s", "st", "sv", "sid", "sp", "so", "ct", "r", "sip", "fps", "rt",
                                           "ping", "bw", "d", "rtc"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int lines = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        record.UpdateSessionInfo(computer);
        auto pairs = LinePairs(record.Format());
        ASSERT_EQ(pairs.size(), keys.size());
        for (size_t i = 0; i < keys.size(); ++i)
            ASSERT_EQ(pairs[i].first, keys[i]);
        auto quicPairs = LinePairs(texts.Format());
        ASSERT_EQ(quicPairs.back().first, "qip");
        ++lines;
    }
    stop = true;
    for (auto& w : writers)
        w.join();
    textWriter.join();
    EXPECT_GT(lines, 0);
}

}  // namespace
