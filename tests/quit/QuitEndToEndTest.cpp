// Every way to end the built program ends it within the close's bound while
// every peer is stalled: signed in through the demo scene with a session
// window and a file window open, the scene is stopped (SIGSTOP: the cloud
// answers nothing, the relays and the push gateway stop reading, the USB
// service stops reading), a list refresh is asked that the cloud will never
// answer, and the program is ended one way per row (the window's close,
// File -> Exit, the three end signals, a sign-out and then the close, the
// desktop session's end). It must exit with status 0, its
// main window hidden first, leaving nothing in its temporary and runtime
// folders. The program is driven from inside by the test's driver library
// (QuitDriver.cpp), which Qt loads into it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

#include "E2ESupport.h"
#include "E2EUsb.h"
#include "TestSupport.h"
#include "Wait.h"
#include "PrivateDisplay.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The close gives the work under way 8 s; the end of the process (a
// sanitizer's leak check among it) comes on top. A stalled request alone
// would hold a close without a bound for 75 s, a stalled write 15 s.
constexpr int kCloseBoundMs = 10000;
constexpr int kEndRoomMs = 4000;

enum class Way {
    kCloseWindow,
    kFileExit,
    kSigterm,
    kSigint,
    kSighup,
    kSignOutThenClose,
    kDesktopSessionEnds
};

struct Row {
    const char* name;
    Way way;
};

// The window manager's close button: WM_DELETE_WINDOW sent to the window.
bool AskWindowToClose(uint32_t window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return false;
    }
    auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Checked: the answer comes once the server has handled the request,
    // which a disconnect right after a plain send does not wait for.
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                  reinterpret_cast<const char*>(&event)));
    const bool sent = error == nullptr;
    free(error);
    xcb_disconnect(c);
    return sent;
}

// What a folder holds, every level. The sound system's client library keeps
// its own folder in the runtime folder ("pulse", in a desktop session the
// sound server's, shared by every program): not the program's to remove.
std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = fs::relative(it->path(), dir).string();
        if (name == "pulse") {
            it.disable_recursion_pending();
            continue;
        }
        names.push_back(name);
    }
    return names;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += "  " + name + "\n";
    return text;
}

class QuitEndToEndBase : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::UsePrivateDisplay().empty())
            GTEST_SKIP() << "needs Xvfb";
        app_ = dir_ / "app";
        fs::create_directories(app_ + "/config");
        fs::permissions(app_, fs::perms::owner_all);
        fs::copy_file(testsupport::BinDir() + "/corvantis-teamline", app_ + "/corvantis-teamline");
        // The program names its USB service's socket after its own folder.
        app_ = fs::canonical(app_).string();
        services_ = std::make_unique<e2e::FakeServiceManager>(dir_ / "services");
        scene_ = std::make_unique<e2e::Scene>(dir_ / "scene",
                                              e2e::UsbSceneArgs(app_ + "/lib/QXUsb/QXUsb"));
        ASSERT_TRUE(scene_->Ready()) << scene_->Output();
        // The team may transfer files outside a session: the list offers
        // each computer's file window.
        ASSERT_TRUE(AllowOffSessionFiles()) << scene_->Output();
        testsupport::WriteFile(app_ + "/config/qxc_user_settings.ini",
                               "[General]\nLookupUrlTemplate=" + scene_->lookupTemplate +
                                   "\nLookupUrlTemplateAlt=" + scene_->lookupTemplateAlt + "\nLogLevel=1\n");
        for (const char* sub : {"tmp", "runtime", "driver"}) {
            fs::create_directories(dir_ / sub);
            fs::permissions(dir_ / sub, fs::perms::owner_all);
        }
    }

    void TearDown() override {
        Resume();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        scene_.reset();
    }

    bool AllowOffSessionFiles() {
        const QJsonObject scene =
            QJsonDocument::fromJson(
                QByteArray::fromStdString(testsupport::ReadFile(dir_ / "scene/scene.json")))
                .object();
        const int control = scene.value("cloud").toObject().value("control").toInt();
        const char* features =
            R"({"result": 20200, "data": {"teamline_team": {"team_name": "Stand-in Team",)"
            R"( "owner_email": "owner@example.com", "role": "owner", "privilege": 255,)"
            R"( "team_type": 1, "team_id": 1, "feature_set": {"file_transfer": true,)"
            R"( "off_session_file": true}}}})";
        const QJsonObject route{
            {"method", "GET"},
            {"path", "/api/varnek/v3/features"},
            {"body", QString::fromUtf8(features)}};
        testsupport::ChildOptions options;
        options.stdinData = QJsonDocument(route).toJson(QJsonDocument::Compact).toStdString();
        const testsupport::ChildResult r = testsupport::RunChild(
            {"/usr/bin/curl", "-s", "-f", "--noproxy", "*", "--max-time", "15", "-X", "POST",
             "--data-binary", "@-", "http://127.0.0.1:" + std::to_string(control) + "/default"},
            options);
        return control > 0 && r.exitCode == 0;
    }

    // Starts the program from its copy against the scene, signs in and
    // waits for the first computer's session window with its picture.
    void StartSignedIn() {
        const e2e::Scene::Computer& office = scene_->computers.at(0);
        // A launch link names the account and the computer to connect to
        // once signed in; the user types the password.
        const std::string link =
            "com.corvantis.teamline:account=" + scene_->account + "&uuid=" + office.uuid;
        pid_ = testsupport::SpawnWithFiles(
            {app_ + "/corvantis-teamline", link},
            {{"QT_QPA_PLATFORM", std::nullopt},
             {"SSL_CERT_FILE", scene_->caBundle},
             {"CURL_CA_BUNDLE", scene_->caBundle},
             {"TMPDIR", dir_ / "tmp"},
             {"XDG_RUNTIME_DIR", dir_ / "runtime"},
             {"QT_LOAD_TESTABILITY", "1"},
             {"LD_LIBRARY_PATH", QUIT_DRIVER_DIR},
             {"QUIT_DRIVER_DIR", dir_ / "driver"}},
            dir_ / "program.out", dir_ / "program.err");
        ASSERT_GT(pid_, 0);
        // The sign-in page is up.
        ASSERT_TRUE(testsupport::WaitFor([&] { return State().count("login_button") != 0; }))
            << Why();
        Command("sign-in " + scene_->password);
        ASSERT_TRUE(WaitState("signed_in", "1")) << Why();
        // The session's picture has come: its toolbar is up.
        ASSERT_TRUE(WaitState("session_toolbars", "1")) << Why();
    }
    // Asks for a list refresh and waits until its request is under way.
    void RefreshList() {
        const auto lists = [&] { return Count(Log(), "[QxsListAPI] QxsListAPI"); };
        const size_t before = lists();
        Command("refresh");
        ASSERT_TRUE(testsupport::WaitFor([&] { return lists() > before; })) << Why();
    }

    std::map<std::string, std::string> State() const {
        std::map<std::string, std::string> state;
        for (const std::string& line : testsupport::SplitLines(testsupport::ReadFile(dir_ / "driver/state"))) {
            const size_t blank = line.find(' ');
            if (blank != std::string::npos)
                state[line.substr(0, blank)] = line.substr(blank + 1);
        }
        return state;
    }
    bool StateIs(const std::string& key, const std::string& value) const {
        const auto state = State();
        const auto it = state.find(key);
        return it != state.end() && it->second == value;
    }
    bool WaitState(const std::string& key, const std::string& value) {
        return testsupport::WaitFor([&] { return StateIs(key, value) || !Running(); },
                                    std::chrono::seconds(60)) &&
               StateIs(key, value);
    }
    void Command(const std::string& line) {
        const std::string path = dir_ / "driver/commands";
        testsupport::WriteFile(path, testsupport::ReadFile(path) + line + "\n");
    }
    bool Running() {
        if (pid_ <= 0)
            return false;
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    std::string Log() const {
        return testsupport::ReadFile(app_ + "/log/corvantis-teamline.log");
    }
    std::string Why() const {
        return "state:\n" + testsupport::ReadFile(dir_ / "driver/state") + "events:\n" +
               testsupport::ReadFile(dir_ / "driver/events") + "stderr:\n" +
               testsupport::ReadFile(dir_ / "program.err") + "log tail:\n" +
               e2e::TailOf(app_ + "/log/corvantis-teamline.log", 6000);
    }

    // A process ended by a signal leaves its single-instance block in the
    // system (the next start of the program takes it over): removed here,
    // where no later start comes.
    void RemoveDeadBlock() {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir_ / "tmp", error)) {
            if (entry.path().filename().string().rfind("qipc_sharedmemory_", 0) != 0)
                continue;
            const int id = shmget(ftok(entry.path().c_str(), 'Q'), 0, 0);
            struct shmid_ds info {};
            if (id >= 0 && shmctl(id, IPC_STAT, &info) == 0 && info.shm_nattch == 0)
                shmctl(id, IPC_RMID, nullptr);
        }
    }

    void Stall() {
        pids_ = scene_->ChildPids();
        for (int pid : pids_)
            kill(pid, SIGSTOP);
    }
    void Resume() {
        for (int pid : pids_)
            kill(pid, SIGCONT);
        pids_.clear();
    }

    testsupport::TempDir dir_;
    std::string app_;
    std::unique_ptr<e2e::FakeServiceManager> services_;
    std::unique_ptr<e2e::Scene> scene_;
    std::vector<int> pids_;
    int pid_ = -1;
    int status_ = 0;
};

class QuitEndToEnd : public QuitEndToEndBase, public ::testing::WithParamInterface<Row> {};

TEST_P(QuitEndToEnd, EndsInTimeWithNothingLeftWhileEveryPeerIsStalled) {
    const Row row = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartSignedIn());
    Command("open-file-window " + scene_->computers.at(0).name);
    ASSERT_TRUE(WaitState("file_window_started", "1")) << Why();
    if (row.way == Way::kSignOutThenClose) {
        Command("logout");
        ASSERT_TRUE(WaitState("signed_in", "0")) << Why();
    }
    const std::string mainWindow = State()["main_window"];
    ASSERT_FALSE(mainWindow.empty()) << Why();

    Stall();
    // A request the stalled cloud will never answer is under way when the
    // program is asked to end: the list's refresh.
    if (row.way != Way::kSignOutThenClose) {
        ASSERT_NO_FATAL_FAILURE(RefreshList());
    }
    const auto start = Clock::now();
    switch (row.way) {
    case Way::kCloseWindow:
    case Way::kSignOutThenClose:
        ASSERT_TRUE(AskWindowToClose(static_cast<uint32_t>(std::stoul(mainWindow))));
        break;
    case Way::kFileExit: Command("exit"); break;
    case Way::kDesktopSessionEnds: Command("session-ends"); break;
    case Way::kSigterm: kill(pid_, SIGTERM); break;
    case Way::kSigint: kill(pid_, SIGINT); break;
    case Way::kSighup: kill(pid_, SIGHUP); break;
    }
    const bool ended = testsupport::WaitFor([&] { return !Running(); });
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    Resume();
    std::cout << "[ CLOSE    ] " << row.name << ": ended " << tookMs << " ms after the request\n";
    ASSERT_TRUE(ended) << "still running " << tookMs << " ms after the request\n" << Why();
    EXPECT_TRUE(WIFEXITED(status_)) << "ended by signal " << WTERMSIG(status_) << "\n" << Why();
    EXPECT_EQ(WIFEXITED(status_) ? WEXITSTATUS(status_) : -1, 0) << Why();
    EXPECT_LT(tookMs, kCloseBoundMs + kEndRoomMs) << Why();
    // Hidden at once, before the work under way ended.
    EXPECT_NE(testsupport::ReadFile(dir_ / "driver/events").find("main-window-hidden"),
              std::string::npos)
        << Why();
    EXPECT_EQ(Listing(dir_ / "tmp"), std::vector<std::string>{})
        << Joined(Listing(dir_ / "tmp"));
    EXPECT_EQ(Listing(dir_ / "runtime"), std::vector<std::string>{})
        << Joined(Listing(dir_ / "runtime"));
    const std::string log = Log();
    const size_t gaveUp = log.find("did not end in time");
    if (gaveUp != std::string::npos)
        std::cout << "[ CLOSE    ] " << row.name << ": gave up "
                  << log.substr(gaveUp, log.find('\n', gaveUp) - gaveUp) << "\n";
}

class QuitEndToEndSignals : public QuitEndToEndBase {};

// The close cannot end before its abandon time here (the stalled cloud holds
// a list request): a second end signal during it ends the process at once,
// with the signal's own default action.
TEST_F(QuitEndToEndSignals, ASecondSignalDuringTheCloseEndsTheProcessAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartSignedIn());
    Stall();
    ASSERT_NO_FATAL_FAILURE(RefreshList());
    kill(pid_, SIGTERM);
    ASSERT_TRUE(testsupport::WaitFor([&] {
        return testsupport::ReadFile(dir_ / "driver/events").find("main-window-hidden") !=
               std::string::npos;
    })) << Why();
    ASSERT_EQ(Count(Log(), "closing: done"), 0u) << Why();
    kill(pid_, SIGTERM);
    ASSERT_TRUE(testsupport::WaitFor([&] { return !Running(); })) << Why();
    EXPECT_TRUE(WIFSIGNALED(status_)) << Why();
    EXPECT_EQ(WIFSIGNALED(status_) ? WTERMSIG(status_) : 0, SIGTERM);
    EXPECT_EQ(Count(Log(), "closing: done"), 0u) << Why();
    RemoveDeadBlock();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, QuitEndToEnd,
    ::testing::Values(Row{"CloseTheMainWindow", Way::kCloseWindow},
                      Row{"FileExit", Way::kFileExit}, Row{"Sigterm", Way::kSigterm},
                      Row{"Sigint", Way::kSigint}, Row{"Sighup", Way::kSighup},
                      Row{"SignOutThenClose", Way::kSignOutThenClose},
                      Row{"DesktopSessionEnds", Way::kDesktopSessionEnds}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
