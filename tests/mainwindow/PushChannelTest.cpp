// The push channel against the stand-in's gateway: the upgrade request, the
// pushed commands, the restart of a lost connection and its limits.
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <spdlog/sinks/base_sink.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "GuiHeartbeat.h"
#include "HeldPauses.h"
#include "MainWindowTestSupport.h"
#include "OffGui.h"
#include "common/DeviceIdentity.h"
#include "common/SystemQuery.h"
#include "core/ClientData.h"
#include "common/Logger.h"
#include "core/GlobalObjects.h"
#include "transport/PushWebSocket.h"
#include "transport/WebSocket.h"
#include "Wait.h"

using namespace mwtest;

namespace {

// Every log line of the test, whatever file the process logger writes.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string Text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        text_.append(msg.payload.data(), msg.payload.size());
        text_ += '\n';
    }
    void flush_() override {}

private:
    std::string text_;
};

class PushChannel : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        if (auto logger = GetLogger().Get())
            logger->sinks().push_back(lines_);
        Cloud();
        // The gateway's protocol name is the stand-in's host, as the real
        // gateway's is its own.
        SetSetting("GatewayHost", QStringLiteral("localhost"));
        // No automatic update check from the constructor.
        SetSetting("LastCheckUpdate", QVariant::fromValue<qulonglong>(
                                          QDateTime::currentSecsSinceEpoch() / 3600));
        // Ended off the GUI thread, as the program's close ends it.
        testsupport::OffGui([] { ResetWebSocket(); });
        // Launch links of earlier tests must not sign this window in.
        GetClientData().lock()->ClearUriParams();
    }
    void TearDown() override {
        // Ended off the GUI thread, as the program's close ends it.
        testsupport::OffGui([] { ResetWebSocket(); });
        MainWindowTest::TearDown();
        if (auto logger = GetLogger().Get()) {
            auto& sinks = logger->sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), lines_), sinks.end());
        }
    }
    // Signs in and waits for the push connection the first policy reply
    // opens.
    void SignInAndConnect(int restartWaitMs = 200, std::shared_ptr<IPauseClock> pauses = nullptr) {
        clocks_.restartWaitMs = restartWaitMs;
        MakeWindow(false, {}, std::move(pauses));
        cloudtest::QueuedReply features;
        features.method = "GET";
        features.path = kApi + "/features";
        features.body = kMainTeam;
        cloud_->Queue(features);
        TypeAccount("user@example.com", "secret1");
        ui().btn_login->click();
        ASSERT_TRUE(WaitFor([&] { return Handshakes().size() == 1 && cloud_->OpenPushSockets() == 1; },
                            testsupport::kWaitLimitMs))
            << lines_->Text();
    }
    std::vector<QJsonObject> Handshakes() {
        std::vector<QJsonObject> out;
        for (const QJsonObject& e : cloud_->Log())
            if (e.value("listener").toString() == "push")
                out.push_back(e);
        return out;
    }
    static std::vector<std::string> HeaderValues(const QJsonObject& e, const std::string& name) {
        std::vector<std::string> values;
        for (const QJsonValue& h : e.value("headers").toArray()) {
            const QJsonArray pair = h.toArray();
            if (pair.at(0).toString().compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0)
                values.push_back(pair.at(1).toString().toStdString());
        }
        return values;
    }
    void ExpectPushHeaders(const QJsonObject& e) {
        EXPECT_TRUE(e.value("accepted").toBool()) << QJsonDocument(e).toJson().toStdString();
        EXPECT_EQ(HeaderValues(e, "User-Agent"), std::vector<std::string>{GetUserAgent()});
        EXPECT_EQ(HeaderValues(e, "X-VN-DevUUID"),
                  std::vector<std::string>{GetDeviceUuid()});
        EXPECT_EQ(HeaderValues(e, "Authorization"), std::vector<std::string>{"Bearer AT-1"});
        EXPECT_EQ(HeaderValues(e, "Host"), std::vector<std::string>{"localhost"});
        // libwebsockets 4.1 writes the scheme before the Origin host.
        EXPECT_EQ(HeaderValues(e, "Origin"), std::vector<std::string>{"http://localhost"});
        EXPECT_EQ(e.value("path").toString(), "/v1/ws");
    }
    size_t LogLines(const std::string& text) {
        const std::string log = lines_->Text();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
    // The connections the window has started, each of which counts against
    // the restarts of a lost one.
    size_t Starts() { return LogLines("[ConnectWebsocket] Init websocket object."); }
    std::shared_ptr<LineSink> lines_ = std::make_shared<LineSink>();
    size_t PolicyRequests() { return cloud_->LogOf(kApi + "/policy_qxc").size(); }
};

TEST_F(PushChannel, ConnectsWithThreeHeaderLinesAndTheSameOnRestart) {
    SignInAndConnect();
    EXPECT_EQ(Starts(), 1u);
    ASSERT_EQ(Handshakes().size(), 1u);
    ExpectPushHeaders(Handshakes()[0]);

    // A policy reply while connected leaves the connection and the count.
    const size_t skips = LogLines("[ConnectWebsocket] Skip alive api gateway!");
    EXPECT_EQ(window_->ConnectWebsocket(), 0);
    EXPECT_EQ(LogLines("[ConnectWebsocket] Skip alive api gateway!"), skips + 1);
    EXPECT_EQ(Starts(), 1u);

    // The gateway drops the connection: the restart sends the same three
    // lines once each, not the lines of the first start again.
    cloud_->CloseSockets();
    ASSERT_TRUE(WaitFor([&] { return Handshakes().size() == 2 && cloud_->OpenPushSockets() == 1; },
                        testsupport::kWaitLimitMs));
    ASSERT_EQ(Handshakes().size(), 2u);
    ExpectPushHeaders(Handshakes()[1]);
    EXPECT_EQ(Starts(), 2u);
}

TEST_F(PushChannel, RestartsTwiceThenWaitsForThePolicyTimer) {
    SignInAndConnect();
    for (size_t start = 2; start <= 3; ++start) {
        cloud_->CloseSockets();
        ASSERT_TRUE(WaitFor([&] { return Handshakes().size() == start && cloud_->OpenPushSockets() == 1; },
                            testsupport::kWaitLimitMs))
            << start;
    }
    cloud_->CloseSockets();
    ASSERT_TRUE(WaitFor(
        [&] { return LogLines("Reached retry count, skip reconnecting websocket.") == 1; },
        testsupport::kWaitLimitMs));
    Pump(500);
    EXPECT_EQ(Handshakes().size(), 3u);

    // The policy timer's tick resets the count; the policy reply connects.
    const size_t policies = PolicyRequests();
    window_->PolicyTimerTimeout_slot();
    ASSERT_TRUE(WaitFor([&] { return Handshakes().size() == 4; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(PolicyRequests(), policies + 1);
    // Counted afresh: a lost connection is started again.
    cloud_->CloseSockets();
    ASSERT_TRUE(WaitFor([&] { return Handshakes().size() == 5 && cloud_->OpenPushSockets() == 1; },
                        testsupport::kWaitLimitMs));
    EXPECT_EQ(LogLines("Reached retry count, skip reconnecting websocket."), 1u);
}

TEST_F(PushChannel, SigningOutDuringTheWaitStartsNothing) {
    // The restart wait ends when the test says, after the sign-out.
    auto pauses = std::make_shared<testsupport::HeldPauses>();
    SignInAndConnect(1500, pauses);
    cloud_->CloseSockets();
    // The restart is decided on this thread: serve its events meanwhile.
    ASSERT_TRUE(WaitFor([&] { return !pauses->Lengths().empty(); })) << lines_->Text();
    EXPECT_EQ(pauses->Lengths(), std::vector<int>{1500});
    window_->Logout(false);
    pauses->Release();
    ASSERT_TRUE(WaitFor([&] { return window_->Workers().Running() == 0; }));
    EXPECT_EQ(Handshakes().size(), 1u);
    EXPECT_EQ(LogLines("Try reconnecting websocket..."), 0u);
}

TEST_F(PushChannel, PushedMessages) {
    SignInAndConnect();
    const std::string me = GetDeviceUuid();
    const std::string upper = QString::fromStdString(me).toUpper().toStdString();
    struct Case {
        std::string name;
        std::string text;
        int policies;  // further policy requests
        int uploads;   // further upload slots
    };
    const std::vector<Case> cases = {
        {"update_policy, upper-case id",
         R"({"dev_uuid":")" + upper + R"(","commands":{"update_policy":true}})", 1, 0},
        {"another device", R"({"dev_uuid":"0000-OTHER","commands":{"update_policy":true}})", 0, 0},
        {"upload_log", R"({"dev_uuid":")" + me + R"(","commands":{"upload_log":true}})", 0, 1},
        {"both", R"({"dev_uuid":")" + me + R"(","commands":{"upload_log":true,"update_policy":true}})",
         0, 1},
        {"string true", R"({"dev_uuid":")" + me + R"(","commands":{"upload_log":"true"}})", 0, 0},
        {"not JSON", "upload_log please", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t policies = PolicyRequests();
        const size_t uploadSlots = cloud_->LogOf(kApi + "/upload_log").size();
        cloud_->Push(c.text);
        if (c.policies) {
            ASSERT_TRUE(WaitFor([&] { return PolicyRequests() == policies + 1; }, testsupport::kWaitLimitMs));
        }
        if (c.uploads) {
            ASSERT_TRUE(WaitFor(
                [&] { return cloud_->LogOf(kApi + "/upload_log").size() == uploadSlots + 2; },
                testsupport::kWaitLimitMs));
        }
        Pump(700);
        EXPECT_EQ(PolicyRequests(), policies + static_cast<size_t>(c.policies));
        const auto upload = cloud_->LogOf(kApi + "/upload_log");
        EXPECT_EQ(upload.size(), uploadSlots + 2 * static_cast<size_t>(c.uploads));
        if (c.uploads) {
            // The slot asked for reason 2, the report says every file went.
            EXPECT_EQ(cloudtest::FormValue(upload[uploadSlots], "reason"), "2");
            EXPECT_EQ(upload[uploadSlots + 1].value("method").toString(), "PUT");
            EXPECT_EQ(cloudtest::QueryValue(upload[uploadSlots + 1], "result"), "1");
            EXPECT_FALSE(cloud_->LogOf("/upload").empty());
        }
        EXPECT_EQ(cloud_->OpenPushSockets(), 1);
    }
    EXPECT_GE(LogLines("[onWsReceiveData] illegal value"), 1u) << lines_->Text();

    // A message is logged by its kind and size, never whole: it may carry
    // tokens, and lines of its own.
    const std::string secret =
        "{\"dev_uuid\":\"0000-OTHER\",\n\"token\":\"PUSHSECRET\",\"commands\":{}}";
    cloud_->Push(secret);
    ASSERT_TRUE(WaitFor([&] {
        return LogLines("[onWsReceiveData] push message of " + std::to_string(secret.size()) +
                        " bytes: for another device") == 1;
    }));
    EXPECT_EQ(LogLines("PUSHSECRET"), 0u);
}

// A pushed upload whose service answers slowly runs beside the push
// connection: ending the connection (as sign-out and close do) does not
// wait for it.
TEST_F(PushChannel, EndingThePushDuringASlowPushedUploadNeverStallsTheGuiThread) {
    SignInAndConnect();
    const std::string me = GetDeviceUuid();
    cloudtest::QueuedReply slow;
    slow.method = "POST";
    slow.path = kApi + "/upload_log";
    slow.body = R"({"result":20200,"data":{}})";
    slow.delay = 3;
    cloud_->Queue(slow);
    const size_t slotsBefore = cloud_->LogOf(kApi + "/upload_log").size();
    cloud_->Push(R"({"dev_uuid":")" + me + R"(","commands":{"upload_log":true}})");
    ASSERT_TRUE(WaitFor([&] { return cloud_->LogOf(kApi + "/upload_log").size() == slotsBefore + 1; },
                        testsupport::kWaitLimitMs));

    // The sign-out ends the push connection; the join of the push thread
    // runs off this thread.
    testsupport::GuiHeartbeat beat;
    window_->Logout(false);
    EXPECT_TRUE(WaitFor([] { return !IsWebSocketRunning(); }));
    Pump(100);
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
}

TEST_F(PushChannel, RefusedGateways) {
    clocks_.restartWaitMs = 60000;
    MakeWindow();
    auto data = GetClientData().lock();
    struct Case {
        std::string name;
        std::string address;
        int result;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {"empty", "", 2200, "[ConnectWebsocket] Break api gateway due to empty server info."},
        {"plain ws", "ws://localhost:" + std::to_string(cloud_->PushPort()) + "/v1/ws", 2200,
         "[ConnectWebsocket] Refuse api gateway without TLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data->SetPolicyInfo(c.address, 0, 60, false);
        EXPECT_EQ(window_->ConnectWebsocket(), c.result);
        EXPECT_EQ(LogLines(c.logLine), 1u);
        EXPECT_EQ(Starts(), 0u);
    }
    // A gateway whose certificate no trusted CA issued.
    data->SetPolicyInfo("wss://localhost:" + std::to_string(cloud_->UntrustedPort()) + "/v1/ws", 0,
                        60, false);
    EXPECT_EQ(window_->ConnectWebsocket(), 0);
    ASSERT_TRUE(WaitFor([&] { return LogLines("server certificate refused") >= 1; }, testsupport::kWaitLimitMs))
        << lines_->Text();
    Pump(300);
    EXPECT_TRUE(Handshakes().empty());
}

TEST_F(PushChannel, AGatewayThatLosesItsTlsBetweenAttemptsGetsNoConnection) {
    // The pauses between connect attempts end when the test says.
    auto pauses = std::make_shared<testsupport::HeldPauses>();
    clocks_.restartWaitMs = 60000;
    MakeWindow(false, {}, pauses);
    // A plain listener where the changed address points: whatever reaches
    // it would carry the bearer token in the clear.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string plain = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/ws";

    auto data = GetClientData().lock();
    // The first attempt finds no host and pauses before the retry;
    // meanwhile a policy reply turns the address into a plain one.
    data->SetPolicyInfo("wss:///v1/ws", 0, 60, false);
    EXPECT_EQ(window_->ConnectWebsocket(), 0);
    ASSERT_TRUE(WaitFor([&] { return !pauses->Lengths().empty(); })) << lines_->Text();
    EXPECT_EQ(LogLines("Failed to connect to server: no address"), 1u);
    data->SetPolicyInfo(plain, 0, 60, false);
    pauses->Release();
    ASSERT_TRUE(WaitFor([&] { return LogLines("WebSocket connection failed") >= 1; }))
        << lines_->Text();
    EXPECT_EQ(pauses->Lengths(), (std::vector<int>{3000, 6000}));
    EXPECT_EQ(LogLines("[OnFillConnectInfo] Refuse api gateway without TLS: " + plain), 2u);
    EXPECT_EQ(::accept(listener, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);
}

// The push thread reports an error at the moment a sign-out drops the
// connection, over and over: the error handler's reference never becomes
// the last one on the reporting thread, and nothing races.
TEST_F(PushChannel, AnErrorReportRacingTheEndOfTheConnectionIsHarmless) {
    clocks_.restartWaitMs = 60000;
    MakeWindow();
    for (int round = 0; round < 300; ++round) {
        // Ended off the GUI thread, as the program's close ends it.
        testsupport::OffGui([] { ResetWebSocket(); });
        std::weak_ptr<WebSocket> made = GetWebSocket();
        std::atomic<bool> go{false};
        std::thread reporter([&] {
            while (!go)
                std::this_thread::yield();
            window_->onWsError(WebSocket::kErrorAttemptsUsedUp);
        });
        go = true;
        // Ended off the GUI thread, as the program's close ends it.
        testsupport::OffGui([] { ResetWebSocket(); });
        reporter.join();
        // The reporter's reference ends with its queued call.
        ASSERT_TRUE(WaitFor([&] { return made.expired(); }, testsupport::kWaitLimitMs));
    }
}

TEST_F(PushChannel, GiveUpOnANeverConnectedSocketSchedulesNothing) {
    clocks_.restartWaitMs = 50;
    MakeWindow();
    ResetWebSocket();
    GetWebSocket();  // a fresh object: its restart flag is still set
    window_->onWsError(WebSocket::kErrorAttemptsUsedUp);
    window_->onWsError(WebSocket::kErrorStopped);
    Pump(300);
    EXPECT_EQ(LogLines("[onWsError] Skip reconnect websocket"), 1u);
    EXPECT_EQ(LogLines("check if websocket is to be restarted"), 0u);
}

}  // namespace
