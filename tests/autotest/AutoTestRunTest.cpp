// The scripted transfer test in this process: the sign-in against the cloud
// stand-in, the computer look-up, the bounded start of the file-only
// session through the relay double to the agent stand-in, and the bounded
// wait for the first listing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "FileWindowView.h"
#include "CloseEnds.h"
#include "CloudFixtures.h"
#include "FtcTestSupport.h"
#include "GuiHeartbeat.h"
#include "OffGui.h"
#include "TransportFixtures.h"
#include "Wait.h"
#include "cloud/QxsListInfo.h"
#include "cloud/ZNBService.h"
#include "core/Globals.h"
#include "filemanager/FileAutoTest.h"
#include "filemanager/FileListBase.h"
#include "filemanager/FileProgress.h"
#include "filemanager/FileTransferWindow.h"
#include "mainwindow/QXC_MainWindow.h"
#include "session/SessionReaper.h"
#include "ServeEvents.h"

namespace {

const std::string kCloudApi = "/api/varnek/v3";
const char kOsSecret[] = "Os-Secret-77";
const char kAccountSecret[] = "Account-Secret-55";

QApplication& App() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "autotest_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

struct Agent {
    // `files`: a folder the agent's file manager serves (listings of it)
    // instead of empty listings.
    Agent(const std::string& dir, const QJsonObject& handshake, bool emptyListings = false,
          const QJsonArray& script = QJsonArray(), const std::string& files = std::string())
        : capture(dir + "/agent.jsonl") {
        const std::string handshakeFile = dir + "/handshake.json";
        testsupport::WriteFile(handshakeFile,
                               QJsonDocument(handshake).toJson(QJsonDocument::Compact).toStdString());
        std::vector<std::string> argv{"/usr/bin/python3",
                                      testsupport::SourceDir() + "/tests/peers/agent_double.py",
                                      "--capture", capture, "--handshake", handshakeFile};
        if (emptyListings)
            argv.push_back("--fm-empty-listings");
        if (!files.empty()) {
            argv.push_back("--files");
            argv.push_back(files);
        }
        if (!script.isEmpty()) {
            const std::string scriptFile = dir + "/script.json";
            testsupport::WriteFile(scriptFile, QJsonDocument(script).toJson().toStdString());
            argv.push_back("--script");
            argv.push_back(scriptFile);
        }
        process = std::make_unique<transporttest::Process>(argv);
        const QJsonObject ready =
            QJsonDocument::fromJson(QByteArray::fromStdString(process->WaitLine("\"ready\"")))
                .object();
        dataPort = ready.value("data").toInt();
    }
    // The handshake messages of one type the agent received.
    int Handshakes(int type) {
        int n = 0;
        for (const auto& line : testsupport::SplitLines(testsupport::ReadFile(capture))) {
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            n += o.value("handshake").toObject().value("msg_type").toInt() == type ? 1 : 0;
        }
        return n;
    }
    // The TLV types of the frames the agent received, in order.
    std::string FrameTypes() {
        std::string out;
        for (const auto& line : testsupport::SplitLines(testsupport::ReadFile(capture))) {
            const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            if (o.contains("type"))
                out += std::to_string(o.value("type").toInt()) + "/" +
                       std::to_string(o.value("length").toInt()) + " ";
        }
        return out;
    }
    std::string capture;
    std::unique_ptr<transporttest::Process> process;
    int dataPort = 0;
};

class AutoTestRun : public cloudtest::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        App();
        // The run makes its hidden main window as the program does.
        SetMainWindowMaker([](bool headless) -> std::unique_ptr<IMainWindowHost> {
            return std::make_unique<QXC_MainWindow>(nullptr, headless);
        });
        cloud_ = &cloudtest::CloudStandIn::Shared();
        ASSERT_TRUE(cloud_->Ready());
        cloud_->WriteCloudIni();
        SetSetting("TestStatisticsUrl", QString::fromStdString(cloud_->Url("/stats")));
        // One bundle trusts both the cloud stand-in and the relay double.
        const std::string bundle = dir_.path() + "/bundle.pem";
        testsupport::WriteFile(bundle, testsupport::ReadFile(cloud_->CaPath()) +
                                           testsupport::ReadFile(transporttest::Cert("ca.pem")));
        setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);
        FileAutoTest::Timing timing;
        timing.startPauseMs = 20;
        timing.listingWaitMs = 800;
        timing_ = timing;
    }
    void TearDown() override {
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
        for (QWidget* w : QApplication::topLevelWidgets())
            delete w;
        SetMainWindowMaker(nullptr);
    }

    // The parameter file (private, as it should be) of a download of "a.bin".
    std::string Params(const std::string& uuid, const std::string& oscAcc = "bob",
                       bool upload = false) {
        const std::string local = dir_.path() + (upload ? "/out/" : "/in");
        const QJsonObject o{{"uuid", QString::fromStdString(uuid)},
                            {"fileName", "a.bin"},
                            {"sourcePath", QString::fromStdString(upload ? local : "/remote/src")},
                            {"targetPath", QString::fromStdString(upload ? "/remote/in" : local)},
                            {"spid", "user@example.com"},
                            {"password", kAccountSecret},
                            {"osc_acc", QString::fromStdString(oscAcc)},
                            {"osc_pwd", kOsSecret},
                            {"action", upload ? "0" : "1"},
                            {"w", "1280"},
                            {"h", "720"}};
        const std::string path = dir_.path() + "/params.json";
        testsupport::WriteFile(path, QJsonDocument(o).toJson().toStdString());
        ::chmod(path.c_str(), 0600);
        return path;
    }
    // Sign-in with a team, the account's list with "dev-1", its service
    // token naming the relay double, and the statistics endpoint.
    void QueueCloud(int relayPort) {
        cloud_->Queue({"GET", kCloudApi + "/features", 200,
                       R"({"result":20200,"data":{"teamline_team":{"team_name":"T","team_type":1,"team_id":1}}})"});
        cloud_->Queue({"GET", kCloudApi + "/servers", 200,
                       R"({"result":20200,"data":{"servers":[{"name":"pc-1","dev_uuid":"dev-1","online":true,"os":5}]}})"});
        cloud_->Queue(
            {"GET", kCloudApi + "/service/dev-1", 200,
             R"({"result":20200,"data":{"service_token":{"info":{"credential":"C1"},"server":{"dev_uuid":"dev-1","os":5,)"
             R"("relay_interface":{"ip_addr":"127.0.0.1","port":)" +
                 std::to_string(relayPort) + R"(,"relay_key_qxc":"RecordKey-0123456789abcdef"}}}}})"});
        cloud_->Queue({"GET", "/stats", 200, "{}"});
    }
    // The handshake answers of the agent stand-in: the file session's relay
    // is the relay double again; `featureReplies` answer its requests.
    QJsonObject Handshake(int relayPort, const QJsonArray& featureReplies) {
        const QJsonObject relayInfo{{"type", "relay"},
                                    {"fqdn", "127.0.0.1"},
                                    {"port", relayPort},
                                    {"relay_key_qxc", "ReplyKey-fedcba9876543210"}};
        return QJsonObject{{"account", "user@example.com"},
                           {"kind", 0},
                           {"multi_reply", QJsonObject{{"reject", 0},
                                                       {"json", QJsonObject{{"relay_info", relayInfo}}}}},
                           {"feature_replies", featureReplies}};
    }
    // The file session's grant every transferring run gets.
    static QJsonArray Granted() {
        return QJsonArray{QJsonObject{{"result", 0},
                                      {"json", QJsonObject{{"fileSessionID", "fs-1"},
                                                           {"sessionKey", "Sk-Secret-9"},
                                                           {"featureOp", "00080800"}}}}};
    }
    // A relay double forwarding to the agent; then the agent's handshake file
    // in `dir` answers the feature request with `replies`, and the cloud's
    // replies name the relay.
    std::unique_ptr<transporttest::RelayDouble> RelayTo(const Agent& agent, const std::string& dir,
                                                        const QJsonArray& replies) {
        auto relay = std::make_unique<transporttest::RelayDouble>(
            "tls", dir, R"([{}, {"after": "forward"}])",
            "127.0.0.1:" + std::to_string(agent.dataPort));
        if (relay->port <= 0)
            return relay;
        testsupport::WriteFile(dir + "/handshake.json",
                               QJsonDocument(Handshake(relay->port, replies))
                                   .toJson(QJsonDocument::Compact)
                                   .toStdString());
        QueueCloud(relay->port);
        return relay;
    }
    // Starts the run and serves the event loop, as the program's own loop
    // does, until the run says it is over.
    static void RunToEnd(FileAutoTest& test) {
        const auto serve = [] {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        };
        test.DoAutoTest();
        ASSERT_TRUE(testsupport::WaitFor([&] { return test.IsFinished(); }, 120000, serve));
    }
    void ExpectNoSecretInLog() {
        const std::string log = LogText();
        for (const char* secret : {kOsSecret, kAccountSecret})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }

    cloudtest::CloudStandIn* cloud_ = nullptr;
    // Short pauses and waits: the doubles answer at once.
    FileAutoTest::Timing timing_;

    // The stand-ins of a whole upload: ftc_peer writes what it receives into
    // the sink; a second relay double forwards the file session's FTC
    // connections to it and is named in the agent's answer to the "fileOp"
    // new-session request; the session's own relay forwards to the agent.
    struct UploadScene {
        testsupport::TempDir work;
        std::string sink;
        std::unique_ptr<ftctest::FtcPeer> peer;
        std::unique_ptr<transporttest::RelayDouble> ftcRelay;
        std::unique_ptr<Agent> agent;
        std::unique_ptr<transporttest::RelayDouble> relay;
    };
    // With `served`, the agent lists the folder work/served and ftc_peer
    // serves the same tree, so downloads and listings agree.
    void StartUploadScene(UploadScene& scene, bool served = false) {
        const std::string root = scene.work.path();
        scene.sink = root + "/sink";
        ::mkdir(scene.sink.c_str(), 0700);
        const std::string tree = root + "/served";
        if (served)
            ::mkdir(tree.c_str(), 0700);
        scene.peer = std::make_unique<ftctest::FtcPeer>(true);
        ASSERT_GT(scene.peer->port, 0);
        scene.peer->Control({{"cmd", "files"},
                             {"root", served ? tree : root},
                             {"sink", scene.sink},
                             {"drivePaths", served}});
        const std::string ftcDir = root + "/ftc";
        ::mkdir(ftcDir.c_str(), 0700);
        scene.ftcRelay = std::make_unique<transporttest::RelayDouble>(
            "tls", ftcDir, R"([{"after": "forward"}])",
            "127.0.0.1:" + std::to_string(scene.peer->port));
        ASSERT_GT(scene.ftcRelay->port, 0);
        const QJsonObject ftcRelayInfo{{"type", "relay"},
                                       {"fqdn", "127.0.0.1"},
                                       {"port", scene.ftcRelay->port},
                                       {"relay_key_qxc", "FtcKey-0123456789abcdef"}};
        const QJsonArray script{QJsonObject{{"op", "new_session_answer"},
                                            {"json", QJsonObject{{"request", "newSession"},
                                                                 {"relay_info", ftcRelayInfo}}}}};
        scene.agent = std::make_unique<Agent>(root, QJsonObject{}, !served, script,
                                              served ? tree : std::string());
        ASSERT_GT(scene.agent->dataPort, 0);
        scene.relay = RelayTo(*scene.agent, root, Granted());
        ASSERT_GT(scene.relay->port, 0);
    }
};

}  // namespace

TEST_F(AutoTestRun, AComputerNotInTheListEndsTheRunNamingIt) {
    QueueCloud(1);
    FileAutoTest test(Params("dev-9"), timing_);
    RunToEnd(test);
    const std::string log = LogText();
    EXPECT_NE(log.find("[InitOfflineSession] Qxsinstance dev-9 not found"), std::string::npos)
        << log;
    EXPECT_TRUE(cloud_->LogOf(kCloudApi + "/service/dev-9").empty());
    EXPECT_TRUE(cloud_->LogOf("/stats").empty());
    ExpectNoSecretInLog();
}

// The run's requests are its worker's: while the cloud stand-in holds the
// sign-in's reply, the GUI thread keeps serving its events (the run starts
// and returns at once); released, the run goes on with the reply.
TEST_F(AutoTestRun, TheGuiThreadServesItsEventsWhileTheCloudHoldsTheSignIn) {
    cloudtest::QueuedReply held{
        "PUT", kCloudApi + "/user/verify", 200,
        R"({"result":20200,"data":{"user":{"auth_tokens":{"access_token":"AT-2","refresh_token":"RT-2","access_token_ttl":3600,"refresh_token_ttl":86400},"auth_token":"AUTH-2","name":"U"}}})"};
    held.hold = "sign-in";
    cloud_->Queue(held);
    QueueCloud(1);
    FileAutoTest test(Params("dev-9"), timing_);
    testsupport::GuiHeartbeat beat;
    test.DoAutoTest();
    const auto pump = [] { QApplication::processEvents(QEventLoop::AllEvents, 10); };
    ASSERT_TRUE(
        testsupport::WaitFor([&] { return cloud_->LogOf(kCloudApi + "/user/verify").size() == 1; },
                             testsupport::kWaitLimit, pump));
    EXPECT_FALSE(test.IsFinished());
    // Longer than the stall limit, while the reply is held: a run that
    // waited for it on the GUI thread would show here as a gap of seconds.
    QElapsedTimer served;
    served.start();
    while (served.elapsed() < testsupport::kStallLimitMs + 500)
        pump();
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    EXPECT_FALSE(test.IsFinished());
    cloud_->Release("sign-in");
    ASSERT_TRUE(
        testsupport::WaitFor([&] { return test.IsFinished(); }, testsupport::kWaitLimit, pump));
    EXPECT_NE(LogText().find("[InitOfflineSession] Qxsinstance dev-9 not found"),
              std::string::npos);
    ExpectNoSecretInLog();
}

// Every start attempt probes the relay, opens the session and sends the
// feature request; the test gives up after a bounded number of them.
TEST_F(AutoTestRun, TheSessionStartIsBounded) {
    struct Case {
        const char* name;
        QJsonArray replies;
        std::string oscAcc;
        int featureRequests;
    } cases[] = {
        // The remote computer keeps refusing the credentials: five attempts.
        {"refused", QJsonArray{QJsonObject{{"result", 12}, {"text", ""}}}, "bob", 5},
        // A feature request too long to send ends the start at once (314).
        {"too long", QJsonArray{QJsonObject{{"result", 0}, {"json", QJsonObject{}}}},
         std::string(1700, 'a'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir work;
        // The agent's address comes first; the relay double forwards to it.
        Agent agent(work.path(), QJsonObject{});
        ASSERT_GT(agent.dataPort, 0);
        const auto relay = RelayTo(agent, work.path(), c.replies);
        ASSERT_GT(relay->port, 0);
        const size_t before = LogText().size();
        {
            FileAutoTest test(Params("dev-1", c.oscAcc), timing_);
            RunToEnd(test);
        }
        const std::string log = LogText().substr(before);
        EXPECT_NE(log.find("[DoAutoTest] Session start failed"), std::string::npos) << log;
        EXPECT_EQ(agent.Handshakes(29), c.featureRequests) << testsupport::ReadFile(agent.capture);
        EXPECT_TRUE(cloud_->LogOf("/stats").empty());
        ExpectNoSecretInLog();
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
        cloud_->Reset();
        cloud_->WriteCloudIni();
    }
}

// The remote computer grants the file session but never lists the folder:
// the run ends after the listing limit, without a transfer or a record.
TEST_F(AutoTestRun, NoFirstListingEndsTheRunAfterTheLimit) {
    testsupport::TempDir work;
    Agent agent(work.path(), QJsonObject{});
    ASSERT_GT(agent.dataPort, 0);
    const auto relay = RelayTo(agent, work.path(), Granted());
    ASSERT_GT(relay->port, 0);
    QElapsedTimer clock;
    clock.start();
    {
        FileAutoTest test(Params("dev-1"), timing_);
        RunToEnd(test);
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("[DoAutoTest] Listing timeout"), std::string::npos) << log;
    EXPECT_GE(clock.elapsed(), 800);
    EXPECT_EQ(agent.Handshakes(29), 1);
    EXPECT_TRUE(cloud_->LogOf("/stats").empty());
    EXPECT_EQ(log.find("Sk-Secret-9"), std::string::npos);
    ExpectNoSecretInLog();
}

// A run holds the idle-logout timer: it stops a running one and marks it,
// a re-arm from the service meanwhile does not start it, and after the
// dialog is gone it runs again single-shot with the mark clear. A timer
// that was not running stays stopped.
TEST_F(AutoTestRun, ARunHoldsTheIdleLogoutTimer) {
    QXC_MainWindow main(nullptr, true);
    testsupport::ClosedAtScopeEnd closing(main);
    ZNBService* service = main.Service();
    ASSERT_NE(service, nullptr);
    QTimer& idle = service->IdleTimer();
    FileProgress::Options options;
    options.timing.stepMs = 100000;  // the run stays in its first step
    // As the headless window's transfers run: its service's timer, nothing
    // shown.
    options.idle = ServiceIdleHold(service);
    options.headless = main.IsHeadless();
    const std::string folder = dir_.path() + "/up";
    ::mkdir(folder.c_str(), 0700);
    testsupport::WriteFile(folder + "/a.txt", "a");
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running);
        idle.setInterval(600000);
        idle.setSingleShot(false);
        if (running)
            idle.start();
        else
            idle.stop();
        QPointer<FileProgress> dialog = new FileProgress(nullptr, nullptr, nullptr, 0, options);
        auto* item = new STFILEINFO;
        item->name = "a.txt";
        std::vector<std::pair<int, STFILEINFO*>> items{{0, item}};
        dialog->StartTransfer(true, &items, folder, "/remote");
        delete item;
        EXPECT_FALSE(idle.isActive());
        EXPECT_EQ(service->IdleTransferPause(), running);
        QMetaObject::invokeMethod(&main, "StartIdleTimer_slot", Qt::DirectConnection);
        EXPECT_EQ(idle.isActive(), !running);
        if (!running)
            idle.stop();
        dialog->EndTransfer(2);
        QElapsedTimer waited;
        waited.start();
        while (dialog && waited.elapsed() < testsupport::kWaitLimitMs) {
            testsupport::ServeEventsBriefly();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        ASSERT_TRUE(dialog.isNull());
        EXPECT_EQ(idle.isActive(), running);
        if (running) {
            EXPECT_TRUE(idle.isSingleShot());
        }
        EXPECT_FALSE(service->IdleTransferPause());
    }
}

// The remote folder is listed (empty), then the transfer fails: a download
// of a file the listing lacks ends before anything is written; an upload
// makes its task with the session's engine, whose FTC connection the agent
// stand-in never completes. Either way the run ends and sends its one media
// record, with the width and height of the parameter file.
TEST_F(AutoTestRun, ARunWhoseTransferFailsEndsAndSendsItsRecord) {
    struct Case {
        const char* name;
        bool upload;
        const char* failure;
    } cases[] = {
        {"download of a file not listed", false,
         "[RunTransfer] Transfer failed: the file is not an entry of the remote folder's listing"},
        {"upload without an FTC peer", true, "[RunTransfer] Transfer failed: INTERNAL ERROR"},
    };
    FileAutoTest::Timing timing;
    timing.listingWaitMs = 20000;
    ::mkdir((dir_.path() + "/out").c_str(), 0700);
    testsupport::WriteFile(dir_.path() + "/out/a.bin", "payload");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir work;
        Agent agent(work.path(), QJsonObject{}, true);
        ASSERT_GT(agent.dataPort, 0);
        const auto relay = RelayTo(agent, work.path(), Granted());
        ASSERT_GT(relay->port, 0);
        const size_t before = LogText().size();
        {
            FileAutoTest test(Params("dev-1", "bob", c.upload), timing);
            RunToEnd(test);
        }
        const std::string log = LogText().substr(before);
        const auto tokens = cloud_->LogOf(kCloudApi + "/service/dev-1");
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_EQ(cloudtest::QueryValue(tokens[0], "multi_session"), "file");
        EXPECT_EQ(log.find("Listing timeout"), std::string::npos) << agent.FrameTypes();
        EXPECT_NE(log.find(c.failure), std::string::npos) << log;
        const auto records = cloud_->LogOf("/stats");
        ASSERT_EQ(records.size(), 1u);
        const std::string line = cloudtest::HeaderOf(records[0], "Referer");
        EXPECT_NE(line.find("w=1280"), std::string::npos) << line;
        EXPECT_NE(line.find("h=720"), std::string::npos) << line;
        EXPECT_FALSE(QDir(QString::fromStdString(dir_.path() + "/in")).exists());
        ExpectNoSecretInLog();
        testsupport::OffGui([] { SessionReaper::WaitIdle(); });
        cloud_->Reset();
        cloud_->WriteCloudIni();
    }
}

// A whole upload: the file session's FTC connections go through a second
// relay double (named in the agent's answer to the "fileOp" new-session
// request) to ftc_peer, which writes what it receives into its sink. The
// file arrives whole, the run ends as a success and its record carries the
// bytes.
TEST_F(AutoTestRun, AFullUploadRunPutsTheFileIntoTheRemoteTree) {
    UploadScene scene;
    ASSERT_NO_FATAL_FAILURE(StartUploadScene(scene));
    const std::string& sink = scene.sink;
    FileAutoTest::Timing timing;
    timing.listingWaitMs = 20000;
    ::mkdir((dir_.path() + "/out").c_str(), 0700);
    const std::string content(300000, 'u');
    testsupport::WriteFile(dir_.path() + "/out/a.bin", content);
    {
        FileAutoTest test(Params("dev-1", "bob", true), timing);
        RunToEnd(test);
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("[RunTransfer] Transfer done"), std::string::npos)
        << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    const std::string received = testsupport::ReadFile(sink + "/a.bin");
    EXPECT_EQ(received.size(), content.size());
    EXPECT_TRUE(received == content);
    const auto records = cloud_->LogOf("/stats");
    ASSERT_EQ(records.size(), 1u);
    const std::string line = cloudtest::HeaderOf(records[0], "Referer");
    EXPECT_NE(line.find("tf=300000"), std::string::npos) << line;
    ExpectNoSecretInLog();
}

// A whole download: the agent stand-in lists the remote folder from a real
// tree and ftc_peer serves the same tree; the file arrives byte for byte in
// "targetPath", the run ends as a success and its one record carries the
// bytes.
TEST_F(AutoTestRun, AFullDownloadRunPutsTheFileIntoTheTargetPath) {
    UploadScene scene;
    ASSERT_NO_FATAL_FAILURE(StartUploadScene(scene, true));
    const std::string remote = scene.work.path() + "/served/remote/src";
    std::filesystem::create_directories(remote);
    std::string content(300001, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7 + i / 251) % 256);
    testsupport::WriteFile(remote + "/a.bin", content);
    ::mkdir((dir_.path() + "/in").c_str(), 0700);  // the target folder the user names
    FileAutoTest::Timing timing;
    timing.listingWaitMs = 20000;
    {
        FileAutoTest test(Params("dev-1"), timing);
        RunToEnd(test);
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("[RunTransfer] Transfer done"), std::string::npos)
        << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    EXPECT_TRUE(testsupport::ReadFile(dir_.path() + "/in/a.bin") == content);
    const auto records = cloud_->LogOf("/stats");
    ASSERT_EQ(records.size(), 1u);
    const std::string line = cloudtest::HeaderOf(records[0], "Referer");
    EXPECT_NE(line.find("tf=300001"), std::string::npos) << line;
    ExpectNoSecretInLog();
}

// The off-session file-transfer window over the same stand-ins: it opens
// its own file session, lists the remote folder, and an upload of one
// small file moves it to ftc_peer with the session's engine; the dialog
// closes and the window lists the remote folder again.
TEST_F(AutoTestRun, TheWindowUploadsAFileOverItsOwnFileSession) {
    UploadScene scene;
    ASSERT_NO_FATAL_FAILURE(StartUploadScene(scene));
    const std::string& sink = scene.sink;

    QXC_MainWindow main(nullptr, true);
    main.Service()->SetAccount("user@example.com", kAccountSecret);
    ASSERT_TRUE(testsupport::OffGui([&] { return main.HeadlessLogin(); }));
    QxsInstanceInfo computer;
    computer.name = "pc-1";
    computer.dev_uuid = "dev-1";
    computer.os = 5;
    FileTransferWindow::Options options;
    options.progress.timing.stepMs = 5;
    options.progress.timing.countPauseMs = 0;
    options.mainWindow = &main;
    QPointer<FileTransferWindow> window = new FileTransferWindow(computer, &main, options);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->show();
    auto pump = [](const std::function<bool()>& done, int ms) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms) {
            testsupport::ServeEventsBriefly();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        return done();
    };
    // The connection runs off the GUI thread; the window shows the session
    // once it is up.
    window->InitFileSession();
    ASSERT_TRUE(pump([&] { return window && window->GetFileManager() != nullptr; },
                     testsupport::kWaitLimitMs));
    window->ChangeRemotePath("/remote/in", true);
    // The empty listing shows the parent row only.
    ASSERT_TRUE(pump([&] { return window->GetRemoteModel()->rowCount() >= 1; }, testsupport::kWaitLimitMs));

    const std::string local = dir_.path() + "/up";
    ::mkdir(local.c_str(), 0700);
    testsupport::WriteFile(local + "/small.txt", "twelve bytes");
    window->OpenLocalFolder(QString::fromStdString(local));
    auto* table = window->findChild<QTableView*>("tableView_local");
    QFileSystemModel* model = testsupport::LocalPaneModel(window);
    ASSERT_TRUE(pump([&] { return model->rowCount(table->rootIndex()) == 1; }, testsupport::kWaitLimitMs));
    table->selectionModel()->select(model->index(QString::fromStdString(local + "/small.txt")),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const size_t listingsBefore = scene.agent->FrameTypes().size();
    window->DoFileTransfer(0, 1);
    QPointer<FileProgress> dialog = testsupport::OpenTransferDialog(window);
    ASSERT_NE(dialog.data(), nullptr);
    ASSERT_TRUE(pump([&] { return dialog.isNull(); }, 60000));
    EXPECT_EQ(testsupport::ReadFile(sink + "/small.txt"), "twelve bytes");
    // The window heard the success and listed the remote folder again.
    EXPECT_TRUE(pump([&] { return scene.agent->FrameTypes().size() > listingsBefore; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(testsupport::OpenTransferDialog(window), nullptr);
    delete window.data();
    // The main window ends as the program's does: its close first.
    main.close();
    EXPECT_TRUE(pump([&] { return main.CloseEnded(); }, testsupport::kWaitLimitMs));
    ExpectNoSecretInLog();
}
