// A simulated USB device of this computer redirected to the remote computer
// through the program's whole path: the stub-mode QXUsb on the simulated
// bus, RemoteUSBMgr, a real Session with its RemoteOP connection through the
// relay stand-in, and the device redirection dialog. The remote agent's
// stand-in joins its RemoteOP stream to the remote computer's vhci-mode
// QXUsb on the fake virtual host controller, whose scripted host reads the
// device's descriptors and loops bulk data through it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QThreadPool>
#include <QTreeView>
#include <filesystem>

#include "CloudFixtures.h"
#include "OffGui.h"
#include "CommandsTestSupport.h"
#include "DeviceRecord.h"
#include "FakeVhciTranscript.h"
#include "HqWire.h"
#include "Process.h"
#include "ReceiveTestSupport.h"
#include "RedirectionDialogParts.h"
#include "SimControl.h"
#include "TransportFixtures.h"
#include "cloud/Kibana.h"
#include "common/LoginInfo.h"
#include "cloud/ZNBService.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "session/Benchmark.h"
#include "session/SessionRemoteUSBOps.h"
#include "p2p/ConnectionMgr.h"
#include "transport/RelayProtocol.h"
#include "usb/DeviceDelegate.h"
#include "usb/DeviceRedirectionDialog.h"
#include "usb/DeviceRowInfo.h"
#include "usb/RemoteUSBAutoRedirectHelper.h"
#include "usb/RemoteUSBMgr.h"
#include "Wait.h"
#include "ServeEvents.h"

using namespace sessiontest;

namespace {

namespace fs = std::filesystem;

const char* const kFileSessionId = "FS-E2E-1";
const char* const kSessionKey = "SessionKey-0123456789ab";
const char* const kRelayKey = "RelayKey-0123456789abc";
const char* const kAccount = "alice@example.com";
const char* const kComputer = "dev-1";  // the session's remote computer (MakeInfo)

// The statistics records the session hands over: each device record is
// noted with its result item and sent through the statistics service client
// to the cloud stand-in, as the program's sender does.
class StatsRecorder : public ISessionStatsSender {
public:
    explicit StatsRecorder(const ST_SERVERBASE& computer) : computer_(computer) {}
    // The statistics service client the records go through; null: none.
    void SetService(ZNBService* service) { service_ = service; }
    void Send(Kibana& record, int kind) override {
        if (kind != 4)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            results_.push_back(int(record.GetValue(10)));
            threads_.push_back(std::this_thread::get_id());
        }
        record.Send(service_.load(), kind, computer_);
    }
    std::vector<int> DeviceResults() {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    const ST_SERVERBASE computer_;
    std::atomic<ZNBService*> service_{nullptr};
    std::mutex mutex_;
    std::vector<int> results_;
    std::vector<std::thread::id> threads_;
};


// Hears the manager's list answers for a session id that no session uses,
// to learn the scenario device's hardware id before any session exists.
class ListProbe : public IRemoteUSBMgrEventListener {
public:
    void OnUpdateUSBList(const std::string& list, const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lists_.push_back(list);
    }
    void OnRequestToSendData(const std::string&, const void*, const uint32_t&) override {}
    std::vector<std::string> Lists() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lists_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lists_;
};

QJsonObject ParseObject(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A mouse move over a view's viewport, as the window system delivers it.
void MoveMouse(QAbstractItemView* view, QPoint pos) {
    QMouseEvent move(QEvent::MouseMove, pos, view->viewport()->mapToGlobal(pos), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &move);
}

class RedirectEndToEnd : public ReceiveTest {
protected:
    void SetUp() override {
        // The dialog's widgets are drawn offscreen; the session itself still
        // opens the X display (its input layer), which the test command gives.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        ReceiveTest::SetUp();
        transporttest::TrustTestCa();
        capture_ = std::make_shared<LineCapture>();
        GetLogger().Get()->sinks().push_back(capture_);
        GetLogger().Get()->set_level(spdlog::level::trace);

        // This computer's service where the program looks for it, with the
        // simulated bus library beside it and the stand-in systemctl.
        exeDir_ = dir_.path() + "/app";
        stubDir_ = exeDir_ + "/lib/QXUsb";
        vhciDir_ = dir_.path() + "/remote";
        fs::create_directories(stubDir_);
        fs::create_directories(vhciDir_);
        fs::create_directories(dir_.path() + "/units");
        SetExeDir(exeDir_);
        fs::copy_file(QXUSB_BINARY, stubDir_ + "/QXUsb");
        fs::copy_file(SIMLIB_LIBRARY, stubDir_ + "/libQXUsbStubCtrl.so");
        fs::copy_file(QXUSB_BINARY, vhciDir_ + "/QXUsb");
        fs::copy_file(FAKEVHCI_LIBRARY, vhciDir_ + "/libQXUsbVhciCtrl.so");
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (std::string(FAKEBIN_DIR) + ":" + savedPath_).c_str(), 1);
        setenv("FAKE_SYSTEMCTL_STATE", (dir_.path() + "/units").c_str(), 1);
        setenv("FAKE_ARGS_FILE", (dir_.path() + "/units/args").c_str(), 1);
        testsupport::WriteFile(dir_.path() + "/units/QXUsb.service.active", "active");

        // The remote computer's record: its feature word allows HID (bit 12)
        // and mass storage (bit 14).
        ST_SERVERBASE c(kServerKindShared);
        c.dev_uuid = kComputer;
        c.name = "pc-1";
        c.aggregate_permission = "5000";
        GetClientData().lock()->AddOrUpdateServer(c);
        stats_ = std::make_shared<StatsRecorder>(c);

        // Statistics go to the cloud stand-in's "/survey"; curl and the
        // relay connections trust both test authorities.
        auto& cloud = cloudtest::CloudStandIn::Shared();
        ASSERT_TRUE(cloud.Ready());
        const std::string bundle = dir_ / "ca-bundle.pem";
        testsupport::WriteFile(bundle, testsupport::ReadFile(cloud.CaPath()) +
                                           testsupport::ReadFile(transporttest::Cert("ca.pem")));
        setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);
        service_ = std::make_unique<ZNBService>();
        service_->SetMainWindow(window_.get(), [] { return true; });
        const std::string host = "127.0.0.1:" + std::to_string(cloud.HttpsPort());
        const QJsonObject fqdn{{"api", QString::fromStdString(host)},
                               {"tracking_cas", QString::fromStdString(host)}};
        const QJsonObject regions{
            {"version", "3.8.0.0"},
            {"regions", QJsonArray{QJsonObject{{"region_code", "US"}, {"fqdn", fqdn}}}}};
        auto settings = GetUserSettings().lock();
        settings->SetValue("GlobalRegion",
                           QString::fromUtf8(QJsonDocument(regions).toJson(QJsonDocument::Compact)));
        settings->SetValue("CloudRegion", "US");
        ASSERT_TRUE(testsupport::OffGui([&] { return service_->ResolveRegionUrl(); }));
        ASSERT_TRUE(cloudtest::StatisticsReachStandIn(cloud, *service_));
        stats_->SetService(service_.get());
        cloud.Reset();
        GetClientData().lock()->SetServiceStrings(kAccount, "Account-Password-1", "");
    }

    void TearDown() override {
        delete dialog_.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // A statistics task may still wait for the stand-in's answer; it
        // uses the statistics service client, which goes below.
        QThreadPool::globalInstance()->waitForDone(30000);
        // Ended off the GUI thread, as the program ends them (the reaper,
        // the main window's close).
        if (session_) {
            testsupport::OffGui([&] { session_->StopRemoteUSB(); });
            session_.reset();
        }
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
        testsupport::OffGui([&] {
            if (mgr_)
                mgr_->Stop();
            mgr_.reset();
        });
        if (stats_)
            stats_->SetService(nullptr);
        service_.reset();
        agent_.reset();
        relay_.reset();
        for (auto* p : {&stub_, &vhci_})
            p->Signal(SIGINT);
        stub_.Wait(15000);
        vhci_.Wait(15000);
        setenv("PATH", savedPath_.c_str(), 1);
        auto& sinks = GetLogger().Get()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), capture_), sinks.end());
        ReceiveTest::TearDown();
    }

    // Both services, the agent joined to the vhci one, the relay before it
    // and this computer's manager.
    void StartAll() {
        const std::string vhciName = "qx-e2e-vhci-" + std::to_string(::getpid());
        ASSERT_TRUE(stub_.Start({stubDir_ + "/QXUsb", "--mode", "stub", "--unix", stubDir_ + "/QXUsb"},
                                {"QXUSB_SIM_SCENARIO=" + std::string(SIMLIB_SCENARIO),
                                 "QXUSB_SIM_RECORD=" + dir_ / "sim-record"},
                                stubDir_, dir_ / "stub"));
        ASSERT_TRUE(vhci_.Start({vhciDir_ + "/QXUsb", "--mode", "vhci", "--unix", vhciName},
                                {"FAKEVHCI_TRANSCRIPT=" + dir_ / "transcript"}, vhciDir_,
                                dir_ / "vhci"));

        agentCapture_ = dir_ / "agent-capture.jsonl";
        agent_ = std::make_unique<transporttest::Process>(std::vector<std::string>{
            "/usr/bin/python3", testsupport::SourceDir() + "/tests/peers/agent_double.py",
            "--capture", agentCapture_, "--remoteop-session-id", kFileSessionId, "--remoteop-key",
            kSessionKey, "--usb-vhci", vhciName});
        const QJsonObject ready = ParseObject(agent_->WaitLine("\"ready\""));
        const int dataPort = ready.value("data").toInt();
        control_ = ready.value("control").toInt();
        ASSERT_GT(dataPort, 0);
        ASSERT_TRUE(WaitCapture([](const QJsonObject& o) {
            return o.value("usbvhci") == "answer" &&
                   o.value("json").toObject().value("cmd").toInt() == -2;
        })) << "the agent's vhci service did not answer INIT\n"
            << testsupport::ReadFile(agentCapture_) << VhciLog();

        relay_ = std::make_unique<transporttest::RelayDouble>(
            "tls", dir_.path(), R"([{}, {"after": "forward"}])",
            "127.0.0.1:" + std::to_string(dataPort));
        ASSERT_GT(relay_->port, 0);
        // The agent's answer to "newSession" for the RemoteOP connection.
        ASSERT_TRUE(Step(QJsonObject{
            {"op", "new_session_answer"},
            {"json", QJsonObject{{"request", "newSession"},
                                 {"relay_info", QJsonObject{{"fqdn", "127.0.0.1"},
                                                            {"port", relay_->port},
                                                            {"relay_key_qxc", kRelayKey}}}}}}));

        RemoteUSBMgrTimings t;
        t.turn = std::chrono::milliseconds(20);
        t.pingGap = std::chrono::milliseconds(200);
        mgr_ = std::make_shared<RemoteUSBMgr>(t);
        ASSERT_TRUE(mgr_->Start(9457));
    }

    // The scenario device's hardware id, from a list the manager gives a
    // session id of no session.
    std::string ScenarioDeviceId() {
        auto probe = std::make_shared<ListProbe>();
        mgr_->RegisterListener("probe", probe);
        mgr_->InqueryUSBList("probe", true, {3}, {});
        EXPECT_TRUE(WaitUntil([&] { return !probe->Lists().empty(); }, testsupport::kWaitLimitMs)) << StubLog();
        mgr_->UnRegisterListener("probe");
        if (probe->Lists().empty())
            return "";
        const QJsonArray devices = ParseObject(probe->Lists()[0])["device_array"].toArray();
        EXPECT_EQ(devices.size(), 1);
        return devices.isEmpty() ? "" : devices[0].toObject()["hardware_id"].toString().toStdString();
    }

    // A streaming session to the agent through the relay: the whole connect
    // sequence, whose streamer answer announces remote USB with the file
    // session id and key that the RemoteOP handshake must carry. Registered
    // with the manager both ways, as the main window does.
    void StartSession() {
        const QJsonObject relayInfo{{"type", "relay"},
                                    {"fqdn", "127.0.0.1"},
                                    {"port", relay_->port},
                                    {"relay_key_qxc", kRelayKey}};
        QJsonObject handshake{
            {"account", kAccount},
            {"password", "Account-Password-1"},
            {"kind", 0},
            {"force_auth", 0},
            {"multi_reply", QJsonObject{{"reject", 0}, {"json", QJsonObject{{"relay_info", relayInfo}}}}},
            {"auth_replies",
             QJsonArray{QJsonObject{{"type", 14},
                                    {"result", 0},
                                    {"options", 0x4000},
                                    {"json", QJsonObject{{"file64", 1},
                                                         {"remoteUSB", 1},
                                                         {"fileSessionID", kFileSessionId},
                                                         {"sessionKey", kSessionKey}}}}}}};
        QJsonObject step = handshake;
        step.insert("op", "handshake");
        ASSERT_TRUE(Step(step));

        ConnectionInfo info = MakeInfo("pc-1", kComputer);
        info.server.force_auth = 0;
        NetInterfaceInfo entry;
        entry.ip_addr = "127.0.0.1";
        entry.port = relay_->port;
        entry.relay_key_qxc = kRelayKey;
        info.server.interfaces.push_back(entry);
        SessionParts parts;
        parts.clientUuid = "client-uuid-1";
        parts.clientName = "my-laptop";
        parts.mediaSink = std::make_shared<RecordingSink>();
        parts.dataChannel = std::make_shared<FakeDataChannel>();
        parts.fileTransfer = std::make_shared<cmdtest::FakeFileTransfer>();
        parts.statsSender = stats_;
        parts.benchmarkMaker = [](bool probing) {
            return std::make_unique<Benchmark>(probing, Benchmark::Clock(), std::chrono::milliseconds(20));
        };
        parts.timing.autoRedirectPass = autoRedirectPass_;
        parts.timing.relayPause = [](int) {};  // the schedule's pauses pass at once
        session_ = TestSession::Make(info, window_.get(), std::move(parts));
        ASSERT_TRUE(testsupport::OffGui([&] { return session_->Init(); }));
        ASSERT_EQ(session_->RequestPassword(false), 0);
        // The connect thread's steps, off the GUI thread as the program runs them.
        ASSERT_EQ(testsupport::OffGui([&] { return session_->ProbeRelayServer(); }), 0)
            << relay_->Record();
        ASSERT_EQ(testsupport::OffGui([&] { return session_->AuthCheck(1); }), 0) << testsupport::ReadFile(agentCapture_);
        ASSERT_TRUE(session_->IsFeatureSupported(39));
        mgr_->RegisterListener(kComputer, session_);
        session_->SetSessionCallbackListener(mgr_);
        session_->SetFeature(1, true);  // the agent takes the start-up commands
        ASSERT_EQ(session_->StartStreaming(), 0);
        // The session's own stream is the one its pings arrive on.
        ASSERT_TRUE(WaitCapture([](const QJsonObject& o) { return o.value("type").toInt() == 37; }))
            << testsupport::ReadFile(agentCapture_);
        mainStream_ = Captured([](const QJsonObject& o) {
                          return o.value("type").toInt() == 37;
                      })[0].value("stream").toInt();
    }

    // The agent's device-redirection status command on the session's stream.
    bool SendStatus(int status) {
        return Step(QJsonObject{
            {"op", "command"}, {"stream", mainStream_}, {"type", 28}, {"param1", 0}, {"param2", status}});
    }

    DeviceRedirectionDialog* OpenDialog() {
        dialog_ = new DeviceRedirectionDialog(
            SessionRemoteUSBOps::MakeLock(std::weak_ptr<Session>(session_)), nullptr);
        dialog_->show();
        return dialog_.data();
    }

    // One step of the agent's control port; its "ok".
    bool Step(const QJsonObject& step) {
        const std::string body = QJsonDocument(step).toJson(QJsonDocument::Compact).toStdString();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(control_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            return false;
        }
        const std::string request = "POST /step HTTP/1.0\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0)
            reply.append(buf, size_t(n));
        ::close(fd);
        const auto at = reply.find("\r\n\r\n");
        return at != std::string::npos && ParseObject(reply.substr(at + 4)).value("ok").toBool();
    }

    std::vector<QJsonObject> Captured(const std::function<bool(const QJsonObject&)>& pred) {
        std::vector<QJsonObject> out;
        for (const auto& line : testsupport::SplitLines(testsupport::ReadFile(agentCapture_))) {
            const QJsonObject o = ParseObject(line);
            if (pred(o))
                out.push_back(o);
        }
        return out;
    }
    bool WaitCapture(const std::function<bool(const QJsonObject&)>& pred, int timeoutMs = testsupport::kWaitLimitMs) {
        return WaitUntil([&] { return !Captured(pred).empty(); }, timeoutMs);
    }
    // RemoteOP records from the session with the given request.
    std::vector<QJsonObject> RecordsOf(const std::string& request) {
        return Captured([&](const QJsonObject& o) {
            return o.value("remoteop") == "record" &&
                   ParseObject(o.value("json").toString().toStdString()).value("request") ==
                       QString::fromStdString(request);
        });
    }
    std::vector<QJsonObject> VhciCommands(int cmd) {
        return Captured([&](const QJsonObject& o) {
            return o.value("usbvhci") == "command" &&
                   o.value("json").toObject().value("cmd").toInt() == cmd;
        });
    }

    // Runs the GUI thread until pred holds.
    bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = testsupport::kWaitLimitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            testsupport::ServeEventsBriefly();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::vector<std::string> LocalIds() {
        std::vector<std::string> ids;
        auto* m = dialogparts::LocalModel(dialog_);
        for (int i = 0; i < m->rowCount(); ++i)
            ids.push_back(m->item(i)->data(kRoleRecord).value<STITEMINFO>().strID);
        return ids;
    }
    // (group uuid, device id) of every row of the remote tree.
    std::vector<std::pair<std::string, std::string>> RemoteRows() {
        std::vector<std::pair<std::string, std::string>> rows;
        auto* m = dialogparts::RemoteModel(dialog_);
        for (int i = 0; i < m->rowCount(); ++i) {
            const std::string group = m->item(i)->data(kRoleGroupUuid).toString().toStdString();
            for (int j = 0; j < m->item(i)->rowCount(); ++j)
                rows.emplace_back(group,
                                  m->item(i)->child(j)->data(kRoleRecord).value<STITEMINFO>().strID);
        }
        return rows;
    }

    std::string StubLog() { return testsupport::ReadFile(stubDir_ + "/log/QXUsbStub.log"); }
    std::string VhciLog() { return testsupport::ReadFile(vhciDir_ + "/log/QXUsbVhci.log"); }
    std::string BusLog() { return usbsimlib::SimCommand(stub_.pid(), "log"); }
    std::vector<std::string> HostEvents() {
        return fakevhci::HostEvents(
            fakevhci::ParseTranscript(testsupport::ReadFile(dir_ / "transcript")), 1);
    }
    bool HostSaw(const std::string& prefix) {
        const auto events = HostEvents();
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    }
    // The fake virtual host controller let the device at address 1 go.
    bool HostDetached() {
        const auto t = fakevhci::ParseTranscript(testsupport::ReadFile(dir_ / "transcript"));
        return std::any_of(t.begin(), t.end(), [](const fakevhci::Entry& e) {
            return e.kind == "detach" && e.address == 1;
        });
    }
    // Bus requests that took a driver or an interface away.
    size_t Disconnects() {
        const auto lines = usbsimlib::IoctlLines(BusLog());
        return size_t(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("DISCONNECT") != std::string::npos;
        }));
    }
    std::string Diagnostics() {
        return "\n--- agent capture (tail) ---\n" + Tail(testsupport::ReadFile(agentCapture_)) +
               "\n--- stub log (tail) ---\n" + Tail(StubLog()) + "\n--- vhci log (tail) ---\n" +
               Tail(VhciLog()) + "\n--- program log (tail) ---\n" + Tail(capture_->All());
    }
    static std::string Tail(const std::string& s) {
        return s.size() > 6000 ? s.substr(s.size() - 6000) : s;
    }

    // Every program log line of the case.
    class LineCapture : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::string All() {
            std::lock_guard<std::mutex> lock(linesMutex_);
            return text_;
        }
        // Called with each line on the logging thread, under the sink's lock,
        // which setting it takes too.
        void SetOnLine(std::function<void(const std::string&)> f) {
            std::lock_guard<std::mutex> lock(this->mutex_);
            onLine = std::move(f);
        }

    protected:
        std::function<void(const std::string&)> onLine;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::string line(msg.payload.data(), msg.payload.size());
            {
                std::lock_guard<std::mutex> lock(linesMutex_);
                text_ += line + "\n";
            }
            if (onLine)
                onLine(line);
        }
        void flush_() override {}

    private:
        std::mutex linesMutex_;
        std::string text_;
    };

    testsupport::TempDir dir_;
    std::string exeDir_, stubDir_, vhciDir_, savedPath_, agentCapture_;
    usbrelay::Process stub_, vhci_;
    std::unique_ptr<transporttest::Process> agent_;
    std::unique_ptr<transporttest::RelayDouble> relay_;
    int control_ = 0;
    int mainStream_ = 0;
    std::shared_ptr<RemoteUSBMgr> mgr_;
    std::shared_ptr<TestSession> session_;
    std::shared_ptr<StatsRecorder> stats_;
    // The wait between the automatic-redirection worker's passes.
    std::chrono::milliseconds autoRedirectPass_{1000};
    std::unique_ptr<ZNBService> service_;
    QPointer<DeviceRedirectionDialog> dialog_;
    std::shared_ptr<LineCapture> capture_;
};

}  // namespace

// Redirect clicked in the dialog: the device is bound by this computer's
// service and driven by the remote computer's host; data that the remote
// computer sends for a device it was never given goes nowhere; Detach gives
// the device back.
TEST_F(RedirectEndToEnd, RedirectClickDrivesTheDeviceRemotelyAndDetachGivesItBack) {
    StartAll();
    ASSERT_FALSE(HasFatalFailure());
    StartSession();
    ASSERT_FALSE(HasFatalFailure());
    auto* dlg = OpenDialog();
    ASSERT_TRUE(SendStatus(8));
    ASSERT_TRUE(WaitUntil([&] { return dialogparts::LocalModel(dlg)->rowCount() == 1; })) << Diagnostics();
    const std::string id = LocalIds()[0];
    EXPECT_EQ(id.substr(0, 8), "12090001");
    EXPECT_FALSE(session_->IsRemoteUSBSessionReady());

    // The statistics service takes its time with the record.
    cloudtest::QueuedReply slow;
    slow.method = "GET";
    slow.path = "/survey";
    slow.delay = 2.0;
    cloudtest::CloudStandIn::Shared().Queue(slow);

    // The user hovers the row and clicks Redirect: the row moves at once,
    // the lists wait, the RemoteOP connection comes up and the request goes.
    QListView* local = dialogparts::LocalView(dlg);
    MoveMouse(local, local->visualRect(dialogparts::LocalModel(dlg)->index(0, 0)).center());
    QPushButton* redirect = dialogparts::RedirectButton(dlg);
    ASSERT_TRUE(redirect && redirect->isVisible());
    QTest::mouseClick(redirect, Qt::LeftButton);
    EXPECT_TRUE(LocalIds().empty());
    EXPECT_EQ(RemoteRows(), (std::vector<std::pair<std::string, std::string>>{{kComputer, id}}));
    EXPECT_FALSE(dialogparts::OkButton(dlg)->isEnabled());

    ASSERT_TRUE(WaitUntil([&] { return !RecordsOf("usbAttach").empty(); })) << Diagnostics();
    EXPECT_EQ(ParseObject(RecordsOf("usbAttach")[0].value("json").toString().toStdString()),
              (QJsonObject{{"request", "usbAttach"}, {"hardwareID", QString::fromStdString(id)}}));
    // The remote computer's service asked for it, and its answer 0 settles
    // the row under this session's computer. The agent notes the record
    // before it passes it on to its service, so the command may come later.
    ASSERT_TRUE(WaitUntil([&] { return !VhciCommands(512).empty(); })) << Diagnostics();
    ASSERT_EQ(VhciCommands(512).size(), 1u);
    EXPECT_EQ(VhciCommands(512)[0].value("json").toObject(),
              (QJsonObject{{"cmd", 512}, {"hardware_id", QString::fromStdString(id)}}));
    ASSERT_TRUE(WaitUntil([&] { return dialogparts::OkButton(dlg)->isEnabled(); }, testsupport::kWaitLimitMs)) << Diagnostics();
    EXPECT_TRUE(dialogparts::LocalView(dlg)->isEnabled());
    EXPECT_TRUE(dialogparts::RemoteView(dlg)->isEnabled());
    EXPECT_EQ(RemoteRows(), (std::vector<std::pair<std::string, std::string>>{{kComputer, id}}));
    EXPECT_TRUE(LocalIds().empty());
    ASSERT_TRUE(WaitUntil([&] { return !stats_->DeviceResults().empty(); }));
    EXPECT_NE(mgr_->GetAttachedList().find(id), std::string::npos);

    // The bus: the kernel driver asked for, taken away, the device reset and
    // both interfaces claimed. The host: the device descriptor, and bulk data
    // come back unchanged through both services and the whole program path.
    ASSERT_TRUE(WaitUntil([&] { return HostSaw("loopback "); }, testsupport::kWaitLimitMs)) << Diagnostics();
    EXPECT_TRUE(HostSaw("device-descriptor 1201000200000040091201000001010203"));
    EXPECT_TRUE(HostSaw("loopback ok ")) << testsupport::ReadFile(dir_ / "transcript");
    // The stub service announced the bind to the manager, which passed it
    // on to the session holding the device.
    EXPECT_NE(capture_->All().find("[STUB][Attach] --  hardware id[" + id + "]"), std::string::npos);
    const std::string bus = BusLog();
    for (const char* step : {"GETDRIVER", "DISCONNECT", "RESET", "DISCONNECT_CLAIM"})
        EXPECT_NE(bus.find(std::string("1-1 ") + step), std::string::npos) << step << "\n" << bus;
    EXPECT_GE(Captured([](const QJsonObject& o) {
                  return o.value("usbvhci") == "device" && o.value("to") == "service";
              }).size(),
              3u);

    // The remote computer sends data for a device it was never given: the
    // manager drops it and the bus sees no new driver taken away.
    const std::string foreign = "12090002000000FF";
    const auto bind = hqwire::MakeMessage(hqwire::kDeviceBind, 0xFF, 0);
    const size_t disconnectsBefore = Disconnects();
    ASSERT_TRUE(Step(QJsonObject{
        {"op", "remoteop"},
        {"cue", "usbdata"},
        {"hardware_id", QString::fromStdString(foreign)},
        {"data_hex",
         QString::fromStdString(Hex(usbrelay::EncodeRecord(foreign, usbrelay::kRawData, bind)))}}));
    ASSERT_TRUE(WaitUntil([&] {
        return capture_->All().find("dropped device data for hardware id [" + foreign + "]") !=
               std::string::npos;
    })) << Diagnostics();
    EXPECT_EQ(Disconnects(), disconnectsBefore);

    // Detach from the row of this session's computer: the row comes back at
    // once, the request goes out and the stub service lets the device go.
    QTreeView* remote = dialogparts::RemoteView(dlg);
    auto* rm = dialogparts::RemoteModel(dlg);
    MoveMouse(remote, remote->visualRect(rm->index(0, 0, rm->index(0, 0))).center());
    QPushButton* detach = dialogparts::DetachButton(dlg);
    ASSERT_TRUE(detach && detach->isVisible());
    QTest::mouseClick(detach, Qt::LeftButton);
    EXPECT_EQ(LocalIds(), std::vector<std::string>{id});
    EXPECT_TRUE(RemoteRows().empty());
    ASSERT_TRUE(WaitUntil([&] { return !RecordsOf("usbDetach").empty(); })) << Diagnostics();
    ASSERT_TRUE(WaitUntil([&] { return mgr_->GetAttachedList().empty(); })) << Diagnostics();
    ASSERT_TRUE(WaitUntil([&] { return !VhciCommands(513).empty(); })) << Diagnostics();
    EXPECT_EQ(VhciCommands(513).size(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return HostDetached(); })) << Diagnostics();
    ASSERT_TRUE(WaitUntil([&] { return dialogparts::OkButton(dlg)->isEnabled(); })) << Diagnostics();
    EXPECT_EQ(LocalIds(), std::vector<std::string>{id});

    // One statistics record, for the attach, with its result 0, sent off
    // the GUI thread; the stand-in got it with the device's ids.
    EXPECT_EQ(stats_->DeviceResults(), std::vector<int>{0});
    ASSERT_EQ(stats_->Threads().size(), 1u);
    EXPECT_NE(stats_->Threads()[0], std::this_thread::get_id());  // the test runs on the GUI thread
    // The record is sent by a task off the GUI thread; it may still be on
    // its way.
    ASSERT_TRUE(WaitUntil(
        [] { return !cloudtest::CloudStandIn::Shared().LogOf("/survey").empty(); }))
        << Diagnostics();
    const auto surveys = cloudtest::CloudStandIn::Shared().LogOf("/survey");
    ASSERT_EQ(surveys.size(), 1u);
    const std::string line = cloudtest::HeaderOf(surveys[0], "Referer");
    for (const char* item : {",t=9,", ",sid=dev-1,", ",vid=1209,", ",pid=0001,", ",bcl=3,", ",ec=0,"})
        EXPECT_NE(line.find(item), std::string::npos) << item << " in " << line;
}

// A device saved for automatic redirection to this computer is attached by a
// fresh session's worker without a click; pulling it out while redirected
// ends it, and the next list no longer offers it.
TEST_F(RedirectEndToEnd, SavedDeviceIsAttachedByTheWorkerAndUnplugEndsIt) {
    StartAll();
    ASSERT_FALSE(HasFatalFailure());
    const std::string id = ScenarioDeviceId();
    ASSERT_FALSE(id.empty());
    GetUserSettings().lock()->SetValue(
        UserSettings::ComputerKey(UserSettings::AccountGroup(kAccount), "StubAutoRedirect", kComputer),
        QString::fromStdString(id));

    // The worker's passes that found the device waiting (each says so once),
    // up to the one that requested it, and how many of them came after the
    // RemoteOP connection was accepted.
    std::atomic<int> pendingPasses{0}, pendingAtAttach{-1}, pendingAtAccept{-1};
    autoRedirectPass_ = std::chrono::milliseconds(300);
    const std::string pendingLine = "[AutoRedirect] Hardware id needs to be attached [" + id + "]";
    capture_->SetOnLine([&](const std::string& line) {
        if (line.find(pendingLine) != std::string::npos)
            ++pendingPasses;
        if (pendingAtAccept.load() < 0 && line.find("[RemoteOP] Ack accept") != std::string::npos)
            pendingAtAccept = pendingPasses.load();
        if (pendingAtAttach.load() < 0 &&
            line.find("[AutoRedirect] Try to attach device [" + id) != std::string::npos)
            pendingAtAttach = pendingPasses.load();
    });

    StartSession();
    ASSERT_FALSE(HasFatalFailure());
    auto* dlg = OpenDialog();
    ASSERT_TRUE(SendStatus(8));
    ASSERT_TRUE(WaitUntil([&] { return !RecordsOf("usbAttach").empty(); }, testsupport::kWaitLimitMs))
        << Diagnostics();
    // The worker logs its attempt once the request has returned.
    EXPECT_TRUE(WaitUntil([&] { return pendingAtAttach.load() >= 0; })) << Diagnostics();
    capture_->SetOnLine(nullptr);
    // The first pass that sees the device waiting starts the RemoteOP
    // connection, the next one after it is ready sends the request. How many
    // passes the connection takes to come up is the scheduler's; after its
    // acceptance one pass may still find it starting, the next sends.
    EXPECT_GT(pendingAtAttach.load(), 0);
    ASSERT_GE(pendingAtAccept.load(), 1) << Diagnostics();
    EXPECT_LE(pendingAtAttach.load() - pendingAtAccept.load(), 2)
        << "passes that found it waiting " << pendingAtAttach.load() << ", after the acceptance "
        << pendingAtAttach.load() - pendingAtAccept.load();

    // The remote computer's answer 0 and the next list show the device
    // redirected to this computer, marked for automatic redirection.
    ASSERT_TRUE(WaitUntil([&] { return HostSaw("loopback "); }, testsupport::kWaitLimitMs)) << Diagnostics();
    EXPECT_TRUE(HostSaw("loopback ok "));
    session_->InqueryRemoteUSBList();
    ASSERT_TRUE(WaitUntil([&] {
        return RemoteRows() == std::vector<std::pair<std::string, std::string>>{{kComputer, id}};
    })) << Diagnostics();
    EXPECT_TRUE(session_->IsAutoRedirect(id));
    auto* rm = dialogparts::RemoteModel(dlg);
    EXPECT_TRUE(rm->index(0, 0, rm->index(0, 0)).data(kRoleRecord).value<STITEMINFO>().bAutoRedirect);
    EXPECT_EQ(RecordsOf("usbAttach").size(), 1u);

    // Pulled out while redirected: the stub service ends it, the manager
    // forgets who held it, and the next list has no such device.
    ASSERT_EQ(usbsimlib::SimCommand(stub_.pid(), "unplug"), "ok\n");
    ASSERT_TRUE(WaitUntil([&] { return mgr_->GetAttachedList().empty(); })) << Diagnostics();
    // The stub service's detach record reached the remote computer's
    // service through the session, which took its virtual device away.
    EXPECT_TRUE(WaitUntil([&] { return HostDetached(); })) << Diagnostics();
    // The service sends its detach record when the device's transfers fail
    // and forgets the device a moment later, when the unplug itself is seen:
    // a list asked for in between still names it (and the worker may try it
    // once more). The next look at the list no longer does, so ask again
    // until it comes.
    auto asked = std::chrono::steady_clock::now();
    session_->InqueryRemoteUSBList();
    ASSERT_TRUE(WaitUntil([&] {
        if (session_->GetUSBInfoList().count(id) == 0)
            return true;
        if (std::chrono::steady_clock::now() - asked > std::chrono::seconds(1)) {
            session_->InqueryRemoteUSBList();
            asked = std::chrono::steady_clock::now();
        }
        return false;
    })) << Diagnostics();
    ASSERT_TRUE(WaitUntil([&] { return RemoteRows().empty() && LocalIds().empty(); }))
        << Diagnostics();
    EXPECT_TRUE(dialogparts::OkButton(dlg)->isEnabled());
}
