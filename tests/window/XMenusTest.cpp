// The session window's menus and in-session actions on the X server: what
// each choice sends to the remote side (decoded from the session's byte
// stream), the view settings it keeps per computer, how the entries follow
// the streamer's reports, and the side windows opened from them.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>
#include <cstdlib>
#include <memory>
#include <functional>
#include <map>

#include "OffGui.h"
#include "TestSupport.h"
#include "WidgetChecks.h"
#include "WindowTestSupport.h"
#include "cloud/QxsListInfo.h"
#include "common/AppDir.h"
#include "common/CrossThread.h"
#include "common/UserSettings.h"
#include "constants/SettingWindowTexts.h"
#include "core/ClientData.h"
#include "core/ClientDataServer.h"
#include "core/GlobalObjects.h"
#include "core/Xcb.h"
#include "core/TeamList.h"
#include "filemanager/FileTransferWindow.h"
#include "session/SessionReaper.h"
#include "usb/DeviceRedirectionDialog.h"
#include "window/ChatBox.h"
#include "window/OpenglVideoPresenter.h"
#include "window/PerformanceStatusDialog.h"
#include "Wait.h"
#include "SessionWindowParts.h"

using namespace windowtest;
using Command = CommandCapture::Command;

namespace {

// Runs `answer` on the first modal widget that shows up (checked every 20
// ms), so that a test can answer a dialog that blocks the GUI thread.
void AnswerModal(std::function<void(QWidget*)> answer, int timeoutMs = testsupport::kWaitLimitMs) {
    auto* timer = new QTimer();
    auto* waited = new int(0);
    QObject::connect(timer, &QTimer::timeout, [timer, waited, answer, timeoutMs] {
        QWidget* modal = QApplication::activeModalWidget();
        *waited += 20;
        if (!modal && *waited < timeoutMs)
            return;
        timer->stop();
        timer->deleteLater();
        delete waited;
        if (modal)
            answer(modal);
    });
    timer->start(20);
}

QAction* ActionWithText(QMenu* menu, const QString& text) {
    if (!menu)
        return nullptr;
    for (QAction* a : menu->actions()) {
        if (a->text() == text)
            return a;
        if (a->menu())
            if (QAction* inner = ActionWithText(a->menu(), text))
                return inner;
    }
    return nullptr;
}

// The frame-rate submenu, known by its title ("FPS: <rate>"); null when the
// view menu offers none.
template <typename W>
QMenu* FrameRateMenu(const W& window) {
    for (QMenu* menu : window->template findChildren<QMenu*>())
        if (menu->title().startsWith(QLatin1String("FPS")))
            return menu;
    return nullptr;
}

std::vector<std::string> EntryTexts(QMenu* menu) {
    std::vector<std::string> out;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator())
            out.push_back("-");
        else if (a->menu())
            out.push_back("menu:" + a->menu()->title().toStdString());
        else
            out.push_back(a->text().toStdString() + (a->objectName().isEmpty() ? "" : "#" + a->objectName().toStdString()));
    }
    return out;
}

std::vector<std::string> Checked(QMenu* menu) {
    std::vector<std::string> out;
    for (QAction* a : menu->actions())
        if (a->isChecked())
            out.push_back(a->text().toStdString());
    return out;
}

class MenusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveDisplay())
            GTEST_SKIP() << "no DISPLAY";
        EnsureApplication();
        SetAppDir(dir_.path());
        ReleaseUserSettings();
        data_ = GetClientData().lock();
        ASSERT_TRUE(data_);
        ST_SERVERBASE computer(kServerKindOwn);
        computer.dev_uuid = uuid_;
        computer.name = "Office PC";
        data_->AddOrUpdateServer(computer);
        computer_.name = "Office PC";
        computer_.dev_uuid = uuid_;
        capture_ = std::make_shared<CommandCapture>();
        // The account allows every frame rate and quality choice unless a
        // test says otherwise.
        SetTeamFeatures(R"({"performance_fps": true, "video_profile": 3})");
    }
    void TearDown() override {
        if (data_) {
            data_->SetTeamFeatureBits("");
            data_->SetTeams("", {});
        }
        testsupport::OffGui([] { SessionReaper::Shutdown(); });
    }

    // The signed-in account's one team, with these team features.
    void SetTeamFeatures(const std::string& json) {
        TeamRecord team;
        team.kind = kTeamKindMain;
        team.name = "Main";
        team.role = "admin";
        team.team_type = 3;
        team.type_name = "teamline_team";
        team.feature_json = json;
        data_->SetTeams("tech@example.com", {team});
    }

    ConnectionInfo Connection(int os, int kind = kServerKindOwn) {
        ConnectionInfo info;
        info.server = ST_SERVERBASE(kind);
        info.server.dev_uuid = uuid_;
        info.server.name = "Office PC";
        info.server.os = static_cast<int16_t>(os);
        return info;
    }

    std::shared_ptr<WindowTestSession> MakeSession(int os = 5, int kind = kServerKindOwn) {
        SessionParts parts;
        parts.relayClient = capture_;
        auto session = WindowTestSession::Make(Connection(os, kind), std::move(parts));
        capture_->Watch(session);
        return session;
    }

    std::unique_ptr<OpenglVideoPresenter> MakeWindow(const std::shared_ptr<Session>& session, int os = 5,
                                                     int kind = kServerKindOwn,
                                                     const SessionWindowTiming& timing = {}) {
        auto window =
            std::make_unique<OpenglVideoPresenter>(&computer_, nullptr, &mainWindow_, timing);
        window->AttachSession(session, nullptr, Connection(os, kind));
        return window;
    }

    ClientDataServer Stored() {
        ClientDataServer record;
        data_->GetServerInfo(uuid_, record);
        return record;
    }

    testsupport::TempDir dir_;
    std::shared_ptr<ClientData> data_;
    const std::string uuid_ = "dev-office";
    QxsInstanceInfo computer_;
    RecordingMainWindow mainWindow_;
    std::shared_ptr<CommandCapture> capture_;
};

}  // namespace

TEST_F(MenusTest, MenusFollowTheRemoteOperatingSystem) {
    data_->SetTeamFeatureBits("FFFFFFFF");  // device redirection allowed for the team
    struct Case {
        int os;
        std::vector<std::string> actions;
        std::vector<std::string> view;
    };
    const std::vector<std::string> quality{"Best Quality", "Original", "Best Speed", "-"};
    auto viewOf = [&](bool fps, bool cursor) {
        std::vector<std::string> v{"Zoom to Fit", "Original Size", "-"};
        if (fps)
            v.insert(v.end(), {"menu:FPS: Medium", "-"});
        v.insert(v.end(), quality.begin(), quality.end());
        if (cursor)
            v.insert(v.end(), {"Show Remote Cursor", "-"});
        v.push_back("Performance Status");
        return v;
    };
    const std::vector<std::string> desktop{"Blank Screen#blankScreenAction", "-", "Paste Clipboard as Keystrokes", "-",
                                           "Lock Keyboard and Mouse#lockInputAction", "-",
                                           "Device Redirection#remoteUSBAction"};
    const Case cases[] = {
        {2, {}, viewOf(true, false)},
        {4, desktop, viewOf(true, true)},
        {5, desktop, viewOf(true, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.os);
        auto session = MakeSession(c.os);
        auto window = MakeWindow(session, c.os);
        EXPECT_EQ(EntryTexts(window->BuildActionsMenu()), c.actions);
        EXPECT_EQ(EntryTexts(window->BuildViewOptionMenu()), c.view);
        // Built once: later requests return the same menus.
        // Built once: the window keeps each menu.
        EXPECT_EQ(window->BuildActionsMenu(), window->BuildActionsMenu());
        EXPECT_EQ(window->BuildViewOptionMenu(), window->BuildViewOptionMenu());
    }
    // Without the team's permission there is no device-redirection entry.
    data_->SetTeamFeatureBits("");
    auto session = MakeSession(5);
    auto window = MakeWindow(session, 5);
    EXPECT_EQ(ActionWithText(window->BuildActionsMenu(), "Device Redirection"), nullptr);
}

// The account's team features decide what the session window offers:
// "Ultra High" needs the frame-rate level above 2, the quality choices bit
// 0 of the video profile, and the YUV 4:4:4 choice bit 1 with the
// streamer's feature 60.
TEST_F(MenusTest, ThePolicyDecidesWhichRatesAndQualitiesAreOffered) {
    const std::vector<std::string> allRates{"Ultra High", "High", "Medium", "Low"};
    const std::vector<std::string> noUltra{"High", "Medium", "Low"};
    const std::vector<std::string> allQualities{"Best Quality (with YUV444 support)",
                                                "Best Quality", "Original", "Best Speed"};
    const std::vector<std::string> noYuv{"Best Quality", "Original", "Best Speed"};
    const std::vector<std::string> none;
    struct Case {
        const char* features;
        int os;
        std::vector<std::string> rates;
        std::vector<std::string> qualities;
    };
    const Case cases[] = {
        {R"({"performance_fps": true, "video_profile": 3})", 5, allRates, allQualities},
        {R"({"performance_fps": false, "video_profile": 3})", 5, noUltra, allQualities},
        {R"({"conn_fps": 2, "video_profile": 3})", 5, noUltra, allQualities},
        {R"({"conn_fps": 3, "video_profile": 1})", 5, allRates, noYuv},
        {R"({"performance_fps": true, "video_profile": 0})", 5, allRates, none},
        // The YUV 4:4:4 bit alone offers no quality choice at all.
        {R"({"performance_fps": true, "video_profile": 2})", 5, allRates, none},
        // A computer whose OS cannot change the quality never offers it.
        {R"({"performance_fps": true, "video_profile": 3})", 1, {}, none},
    };
    // A stored 60 fps shows as "High" where "Ultra High" is not offered.
    data_->SetServerFps(uuid_, 60);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.features) + " os " + std::to_string(c.os));
        SetTeamFeatures(c.features);
        auto session = MakeSession(c.os);
        session->SetFeature(60, true);
        auto window = MakeWindow(session, c.os);
        QMenu* view = window->BuildViewOptionMenu();
        std::vector<std::string> qualities;
        for (const std::string& text : EntryTexts(view))
            if (text.find("Best ") == 0 || text == "Original")
                qualities.push_back(text);
        EXPECT_EQ(qualities, c.qualities);
        if (c.rates.empty()) {
            EXPECT_EQ(FrameRateMenu(window), nullptr);
            continue;
        }
        ASSERT_TRUE(FrameRateMenu(window));
        EXPECT_EQ(EntryTexts(FrameRateMenu(window)), c.rates);
        const std::string shown = c.rates.front() == "Ultra High" ? "Ultra High" : "High";
        EXPECT_EQ(FrameRateMenu(window)->title().toStdString(), "FPS: " + shown);
        EXPECT_EQ(Checked(FrameRateMenu(window)), std::vector<std::string>{shown});
    }
}

TEST_F(MenusTest, MenusStartFromTheStoredSettingsAndTheStreamer) {
    data_->SetServerFps(uuid_, 24);
    data_->SetServerShowRemoteCursor(uuid_, 1);
    data_->SetServerSizeRule(uuid_, 1);
    GetUserSettings().lock()->SetValue(UserSettings::ComputerKey("", "VideoQuality", QString::fromStdString(uuid_)), 3);
    auto session = MakeSession(5);
    StreamerSettings settings;  // lockInput -1: the remote side cannot lock
    settings.blankScreen = 1;
    session->SetStreamerSettings(settings);
    auto window = MakeWindow(session, 5);
    QMenu* view = window->BuildViewOptionMenu();
    EXPECT_EQ(FrameRateMenu(window)->title(), "FPS: Medium");
    EXPECT_EQ(Checked(FrameRateMenu(window)), std::vector<std::string>{"Medium"});
    // Stored quality 3 needs feature 60: no entry is checked.
    EXPECT_EQ(Checked(view), (std::vector<std::string>{"Original Size", "Show Remote Cursor"}));
    EXPECT_EQ(window->SizeRule(), 1);
    QMenu* actions = window->BuildActionsMenu();
    QAction* lock = ActionWithText(actions, "Lock Keyboard and Mouse");
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->isEnabled());
    EXPECT_FALSE(lock->isChecked());
    EXPECT_TRUE(ActionWithText(actions, "Blank Screen")->isChecked());

    // With feature 60 the YUV444 entry leads the group and is the stored one.
    session->SetFeature(60, true);
    QActionGroup* group = window->BuildVideoQualityGroup();
    ASSERT_EQ(group->actions().size(), 4);
    EXPECT_EQ(group->actions()[0]->text(), "Best Quality (with YUV444 support)");
    EXPECT_TRUE(group->actions()[0]->isChecked());
}

TEST_F(MenusTest, StreamerReportsMoveTheEntries) {
    auto session = MakeSession(5);
    session->SetFeature(60, true);
    auto window = MakeWindow(session, 5);
    window->UpdateStreamerSettings();  // before the menus exist: nothing to do
    QMenu* actions = window->BuildActionsMenu();
    QMenu* view = window->BuildViewOptionMenu();
    QAction* blank = ActionWithText(actions, "Blank Screen");
    QAction* lock = ActionWithText(actions, "Lock Keyboard and Mouse");
    QAction* cursor = ActionWithText(view, "Show Remote Cursor");
    ASSERT_TRUE(blank && lock && cursor);
    EXPECT_FALSE(lock->isEnabled());

    struct Case {
        int blank, lockInput, fps, cursor, profile;
        bool feature60;
        bool blankChecked, lockChecked;
        std::string fpsEntry;
        bool cursorChecked;
        std::string quality;  // empty: unchanged from before
    };
    const Case cases[] = {
        {1, 1, 60, 1, 2, false, true, true, "Ultra High", true, "Best Speed"},
        {0, 0, 8, 0, 1, false, false, false, "Low", false, "Best Quality"},
        {1, -1, 30, 1, 3, true, true, false, "High", true, "Best Quality (with YUV444 support)"},
        {0, 1, 24, 0, 0, false, false, true, "Medium", false, "Original"},
        // Without feature 60 the YUV444 entry is not the streamer's: the
        // choice stays as it was.
        {0, 0, 15, 0, 3, false, false, false, "Medium", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        StreamerSettings s;
        s.blankScreen = c.blank;
        s.lockInput = c.lockInput;
        s.fps = c.fps;
        s.showCursor = c.cursor;
        s.videoProfile = c.profile;
        session->SetStreamerSettings(s);
        session->SetFeature(60, c.feature60);
        const std::vector<std::string> before = Checked(view);
        window->UpdateStreamerSettings();
        EXPECT_EQ(blank->isChecked(), c.blankChecked);
        EXPECT_EQ(lock->isChecked(), c.lockChecked);
        // A lock entry disabled once stays disabled.
        EXPECT_FALSE(lock->isEnabled());
        EXPECT_EQ(FrameRateMenu(window)->title().toStdString(), "FPS: " + c.fpsEntry);
        EXPECT_EQ(Checked(FrameRateMenu(window)), std::vector<std::string>{c.fpsEntry});
        EXPECT_EQ(cursor->isChecked(), c.cursorChecked);
        const std::vector<std::string> now = Checked(view);
        if (!c.quality.empty()) {
            EXPECT_NE(std::find(now.begin(), now.end(), c.quality), now.end());
        } else {
            EXPECT_EQ(now, before);
        }
    }
}

TEST_F(MenusTest, ChoicesSendTheirCommandsAndKeepTheViewSettings) {
    auto session = MakeSession(5);
    session->SetFeature(22, true);
    session->SetFeature(23, true);
    auto window = MakeWindow(session, 5);
    QMenu* actions = window->BuildActionsMenu();
    QMenu* view = window->BuildViewOptionMenu();

    struct Case {
        std::string entry;  // the text of the menu entry triggered
        Command sent;
    };
    const Case cases[] = {
        {"Lock Keyboard and Mouse", {23, 7, 1}},
        {"Blank Screen", {23, 6, 1}},
        {"Show Remote Cursor", {3, 1, 0}},
        {"Ultra High", {2, 60, 60}},
        {"High", {2, 30, 30}},
        {"Medium", {2, 15, 15}},
        {"Low", {2, 8, 8}},
        {"Original", {23, 11, 0}},
        {"Best Quality", {23, 11, 1}},
        {"Best Speed", {23, 11, 2}},
    };
    // The lock entry is disabled until the streamer reports it can lock.
    StreamerSettings s;
    s.lockInput = 0;
    session->SetStreamerSettings(s);
    window->UpdateStreamerSettings();
    ActionWithText(actions, "Lock Keyboard and Mouse")->setEnabled(true);
    // The quality choices' own signals (a streamer report sends one too).
    int profileSignals = 0;
    QObject::connect(window.get(), &VideoPresenter::UpdatePerformanceProfile_signal, [&] { ++profileSignals; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        capture_->Clear();
        QAction* a = ActionWithText(actions, QString::fromStdString(c.entry));
        if (!a)
            a = ActionWithText(view, QString::fromStdString(c.entry));
        ASSERT_TRUE(a);
        a->trigger();
        EXPECT_EQ(capture_->Commands(), (std::vector<Command>{c.sent}));
    }
    EXPECT_EQ(profileSignals, 3);
    EXPECT_EQ(Stored().view.fps, 8u);
    EXPECT_TRUE(Stored().view.show_remote_cursor);
    EXPECT_EQ(session->GetVideoPerformanceProfile(), 2);

    // Unchecking sends the "off" forms.
    capture_->Clear();
    ActionWithText(actions, "Lock Keyboard and Mouse")->trigger();
    ActionWithText(actions, "Blank Screen")->trigger();
    ActionWithText(view, "Show Remote Cursor")->trigger();
    EXPECT_EQ(capture_->Commands(), (std::vector<Command>{{23, 7, 0}, {23, 6, 0}, {3, 0, 0}}));
    EXPECT_FALSE(Stored().view.show_remote_cursor);

    // A frame-rate text that names no rate sends 15 and still titles the menu.
    capture_->Clear();
    QAction odd(QStringLiteral("Turbo"));
    QMetaObject::invokeMethod(window.get(), "FrameRateChange_slot", Q_ARG(QAction*, &odd));
    EXPECT_EQ(capture_->Commands(), (std::vector<Command>{Command{2, 15, 15}}));
    EXPECT_EQ(FrameRateMenu(window)->title(), "FPS: Turbo");

    // The size rule is stored and applied without any command.
    capture_->Clear();
    ActionWithText(view, "Original Size")->trigger();
    EXPECT_EQ(window->SizeRule(), 1);
    EXPECT_TRUE(Stored().view.size_rule);
    ActionWithText(view, "Zoom to Fit")->trigger();
    EXPECT_EQ(window->SizeRule(), 0);
    EXPECT_FALSE(Stored().view.size_rule);
    EXPECT_TRUE(capture_->Commands().empty());
}

TEST_F(MenusTest, ButtonsAndTerminalSessionsSendTheirRecords) {
    auto session = MakeSession(2);
    auto window = MakeWindow(session, 2);
    QToolButton android;
    struct Case {
        int ctrl;
        uint32_t sent;
    };
    for (const Case& c : {Case{1, 1}, Case{3, 3}, Case{5, 5}, Case{7, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.ctrl);
        capture_->Clear();
        android.setProperty("ctrl", c.ctrl);
        QObject::connect(&android, SIGNAL(clicked()), window.get(), SLOT(SendAndroidAction_slot()));
        android.click();
        QObject::disconnect(&android, nullptr, window.get(), nullptr);
        const std::vector<std::array<uint32_t, 3>> want{{66, 2, c.sent}};
        EXPECT_EQ(capture_->InputRecords(), want);
    }
    capture_->Clear();
    QMetaObject::invokeMethod(window.get(), "CAD_slot");
    const std::vector<std::array<uint32_t, 3>> cad{{66, 0, 1}};
    EXPECT_EQ(capture_->InputRecords(), cad);

    capture_->Clear();
    QAction terminal(QStringLiteral("Console"));
    terminal.setData(5.7);
    QMetaObject::invokeMethod(window.get(), "TerminalSession_slot", Q_ARG(QAction*, &terminal));
    EXPECT_EQ(capture_->Commands(), (std::vector<Command>{Command{23, 4, 5}}));
}

TEST_F(MenusTest, WithoutASessionOnlyTheSizeRuleAndTheTitleChange) {
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
    window.AttachSession(std::weak_ptr<Session>(), nullptr, Connection(5));
    QMenu* view = window.BuildViewOptionMenu();
    const ClientDataServer before = Stored();
    ActionWithText(view, "High")->trigger();
    EXPECT_EQ(FrameRateMenu(&window)->title(), "FPS: High");
    ActionWithText(view, "Show Remote Cursor")->trigger();
    // Whether quality choices are offered is the session's to answer.
    EXPECT_EQ(ActionWithText(view, "Best Speed"), nullptr);
    ActionWithText(view, "Original Size")->trigger();
    EXPECT_EQ(Stored().view.fps, before.view.fps);
    EXPECT_EQ(Stored().view.show_remote_cursor, before.view.show_remote_cursor);
    EXPECT_TRUE(Stored().view.size_rule);
    EXPECT_FALSE(GetUserSettings().lock()->Contains(UserSettings::ComputerKey("", "VideoQuality", "dev-office")));
    EXPECT_TRUE(capture_->Commands().empty());
}

TEST_F(MenusTest, BlankScreenRefusedWithTheReasonAndUnchecked) {
    struct Case {
        int kind;
        bool f22, f23;
        QString message;
    };
    const Case cases[] = {
        {kServerKindSupport, true, true, "Blank Screen is not supported in a QAP support session."},
        {kServerKindOwn, false, true, "Please update Streamer on the remote computer to support Blank Screen"},
        {kServerKindOwn, true, false,
         "Blank Screen is currently disabled. To enable Blank Screen, a display driver must be installed on the "
         "remote computer. Open Streamer interface on the remote computer and navigate to Security tab. Click "
         "\"Install Driver\" under \"Enable blank screen\" section."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind * 100 + c.f22 * 10 + c.f23);
        auto session = MakeSession(5, c.kind);
        session->SetFeature(22, c.f22);
        session->SetFeature(23, c.f23);
        auto window = MakeWindow(session, 5, c.kind);
        QAction* blank = ActionWithText(window->BuildActionsMenu(), "Blank Screen");
        ASSERT_TRUE(blank);
        QString shown, title;
        AnswerModal([&](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                shown = box->text();
                title = box->windowTitle();
            }
            qobject_cast<QDialog*>(modal)->accept();
        });
        capture_->Clear();
        blank->trigger();
        EXPECT_EQ(shown, c.message);
        EXPECT_EQ(title, "Blank Screen");
        EXPECT_FALSE(blank->isChecked());
        for (const Command& sent : capture_->Commands())
            EXPECT_NE(sent.type, 23) << sent;
    }
}

namespace {

// Puts the test's stand-ins of iwconfig and systemctl first on PATH; they
// answer with FAKE_OUTPUT.
class FakePrograms {
public:
    FakePrograms() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", (std::string(TEAMLINE_FAKEBIN) + ":" + oldPath_).c_str(), 1);
    }
    ~FakePrograms() {
        setenv("PATH", oldPath_.c_str(), 1);
        unsetenv("FAKE_OUTPUT");
    }
    void Answer(const std::string& text) { setenv("FAKE_OUTPUT", text.c_str(), 1); }

private:
    std::string oldPath_;
};

// The text of the next modal box, which is then accepted.
// The text (and title) of the next message box, which `open` asks at once
// or later (after a check the window makes on a pool thread).
QString NextBoxText(const std::function<void()>& open, QString* title = nullptr) {
    struct Seen {
        bool answered = false;
        QString text;
        QString title;
    };
    auto seen = std::make_shared<Seen>();
    AnswerModal([seen](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen->text = box->text();
            seen->title = box->windowTitle();
        }
        seen->answered = true;
        qobject_cast<QDialog*>(modal)->accept();
    });
    open();
    // A box that never came leaves the text empty, which the caller's
    // check reports.
    (void)QTest::qWaitFor([seen] { return seen->answered; }, testsupport::kWaitLimitMs);
    if (title)
        *title = seen->title;
    return seen->text;
}

// Lets the window's pool jobs end and their answers reach it.
void SettleJobs() {
    crossthread::WaitForPool();
    QCoreApplication::sendPostedEvents();
}

}  // namespace

TEST_F(MenusTest, SessionQualityDialogByWifiLevel) {
    FakePrograms fakes;
    auto session = MakeSession(5);
    // The indicator's pause after each dialog ends at once.
    SessionWindowTiming timing;
    timing.sqiPauseInterval = std::chrono::milliseconds(1);
    QTimer* pause = nullptr;
    timing.sqiPauseTimer = [&pause] {
        auto timer = std::make_unique<QTimer>();
        pause = timer.get();
        return timer;
    };
    auto window = MakeWindow(session, 5, kServerKindOwn, timing);
    ASSERT_TRUE(pause);
    window->BuildToolBars();
    auto* indicator = window->findChild<QWidgetAction*>("sessionQualityIndicatorAction");
    ASSERT_TRUE(indicator);
    struct Case {
        const char* iwconfig;
        const char* reason;
        const char* button;
        bool doNotShowAgain;
    };
    const Case cases[] = {
        {"wlan0  IEEE 802.11  Link Quality=30/70  Signal level=-79 dBm\n", "The network latency is high.", "OK", false},
        {"", "The network latency is high.", "OK", false},  // no Wi-Fi
        {"wlan0  IEEE 802.11  Link Quality=20/70  Signal level=-80 dBm\n", "Weak WIFI signal on local computer.",
         "Do not show again", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iwconfig);
        fakes.Answer(c.iwconfig);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !pause->isActive(); }, testsupport::kWaitLimitMs));
        window->ShowSQIAction(true, false);
        EXPECT_TRUE(indicator->isVisible());
        window->ShowSQIDialog();
        // iwconfig runs on a pool thread; the box comes with its answer.
        QMessageBox* box = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return (box = window->findChild<QMessageBox*>("sessionQualityMessageBox")); },
            testsupport::kWaitLimitMs));
        EXPECT_FALSE(box->isModal());
        EXPECT_EQ(box->text(), QString("Your network is experiencing poor performance.\n\n%1 \n\nPlease check your "
                                       "network status")
                                   .arg(c.reason));
        QPointer<QMessageBox> guard(box);
        for (QAbstractButton* b : box->buttons())
            if (b->text() == c.button)
                b->click();
        EXPECT_FALSE(indicator->isVisible());
        EXPECT_EQ(session->IsSQIDoNotShowAgain(), c.doNotShowAgain);
        // Closed with its button, the box goes away.
        EXPECT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, testsupport::kWaitLimitMs));
    }
    // Do not show again holds for the rest of the session.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pause->isActive(); }, testsupport::kWaitLimitMs));
    window->ShowSQIAction(true, true);
    EXPECT_FALSE(indicator->isVisible());
}

TEST_F(MenusTest, PasteAsKeystrokesFollowsTheTeamPermission) {
    auto session = MakeSession(5);
    auto window = MakeWindow(session, 5);
    QAction* paste = ActionWithText(window->BuildActionsMenu(), "Paste Clipboard as Keystrokes");
    ASSERT_TRUE(paste);
    session->SetPasteAsKeystrokes(false);
    QString title;
    EXPECT_EQ(NextBoxText([&] { paste->trigger(); }, &title),
              "Paste Clipboard as Keystrokes is disabled by your team admin.");
    EXPECT_EQ(title, "Paste Clipboard as Keystrokes");
    // Allowed: no box (the clipboard's text, if any, goes as key strokes).
    session->SetPasteAsKeystrokes(true);
    auto boxShown = std::make_shared<bool>(false);
    AnswerModal(
        [boxShown](QWidget* modal) {
            *boxShown = true;
            qobject_cast<QDialog*>(modal)->accept();
        },
        300);
    paste->trigger();
    // Questions are modal: had the paste asked one, the trigger would have
    // returned only once it was answered.
    EXPECT_FALSE(*boxShown);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(MenusTest, FileTransferTextsByRemoteStatus) {
    auto session = MakeSession(5);
    auto window = MakeWindow(session, 5);
    const std::pair<int, QString> cases[] = {
        {0, "Please update Streamer on the remote computer to support file transfer."},
        {2, "File transfer has been disabled by your admin."},
        {3, "File transfer cannot be done at this time because this session is open to multiple participants."},
        {4, "Please try again in a few seconds."},
        {5, "To use File Transfer, please log in to your computer first."},
        {9, "Please update Streamer on the remote computer to support file transfer."},
    };
    for (const auto& [status, text] : cases) {
        SCOPED_TRACE(status);
        session->SetFileTransferStatus(status);
        QString title;
        EXPECT_EQ(NextBoxText([&] { QMetaObject::invokeMethod(window.get(), "FTC_slot"); }, &title), text);
        EXPECT_EQ(title, "File Transfer");
    }
}

TEST_F(MenusTest, DeviceRedirectionChecksBeforeTheDialog) {
    FakePrograms fakes;
    data_->SetTeamFeatureBits("FFFFFFFF");
    const QString unavailable = QStringLiteral("The feature is currently unavailable. <p><a href=\"%1\">Learn more</a></p>")
                                    .arg(kUrlDeviceRedirectionHelp);
    struct Case {
        const char* service;
        bool terminal;
        int status;
        bool feature39;
        uint64_t usbOp;
        QString text;  // empty: the dialog opens
    };
    const Case cases[] = {
        {"inactive", false, 0, true, 0,
         "Device Redirection requires device redirection service to be active. Please start device redirection "
         "service in File > Options > Advance tab."},
        {"active", true, 0, true, 0, "Device redirection is not allowed in a terminal session."},
        {"active", false, 2, true, 0, "Device redirection is disabled by your team admin."},
        {"active", false, 0, true, 1, unavailable},
        {"active", false, 0, false, 0, unavailable},
        {"active", false, 0, true, 0, ""},
        {"active", false, 1, true, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.left(30).toStdString() + " usbOp " + std::to_string(c.usbOp));
        fakes.Answer(c.service);
        auto session = MakeSession(5);
        session->SetFeature(42, c.terminal);
        session->SetFeature(39, c.feature39);
        session->deviceRedirectionStatus = c.status;
        session->SetUsbOp(c.usbOp);
        auto window = MakeWindow(session, 5);
        QAction* entry = ActionWithText(window->BuildActionsMenu(), "Device Redirection");
        ASSERT_TRUE(entry);
        if (c.text.isEmpty()) {
            entry->trigger();
            SettleJobs();
            QPointer<QWidget> dialog = window->findChild<DeviceRedirectionDialog*>();
            ASSERT_TRUE(dialog);
            EXPECT_TRUE(dialog->isVisible());
            entry->trigger();  // the same one again
            SettleJobs();
            EXPECT_EQ(window->findChild<DeviceRedirectionDialog*>(), dialog.data());
            delete dialog.data();
        } else {
            QString title;
            EXPECT_EQ(NextBoxText([&] { entry->trigger(); }, &title), c.text);
            EXPECT_EQ(title, "Device Redirection");
            EXPECT_EQ(window->findChild<DeviceRedirectionDialog*>(), nullptr);
        }
    }
}

TEST_F(MenusTest, ChatBoxStandsOutOnTheToolbar) {
    auto session = MakeSession(5);
    session->SetFeature(7, true);
    auto window = MakeWindow(session, 5);
    window->resize(1400, 700);
    window->move(0, 0);
    window->BuildToolBars();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), testsupport::kWaitLimitMs));
    QTest::qWait(300);
    const QString shot = QString::fromStdString(testsupport::ArtifactPath("session_toolbar.png"));
    const QImage bar = windowparts::MainToolBar(window)->grab().toImage();
    bar.save(shot);
    ChatBox* chat = windowparts::MainToolBar(window)->findChild<ChatBox*>();
    ASSERT_TRUE(chat);
    const QPoint inside = chat->mapTo(windowparts::MainToolBar(window),
                                      QPoint(chat->width() / 2, chat->height() / 2));
    const QColor box = bar.pixelColor(inside);
    const QColor toolbar = bar.pixelColor(2, 2);
    EXPECT_EQ(toolbar, QColor(28, 50, 72));
    EXPECT_EQ(box, QColor(55, 77, 100));
    EXPECT_GE(chat->width(), 200);

    // The same in the full-screen toolbar.
    window->ShowFullScreenToolBar();
    QTest::qWait(100);
    QWidget* floating = windowparts::FullScreenToolBar(window);
    const QImage strip = floating->grab().toImage();
    strip.save(QString::fromStdString(testsupport::ArtifactPath("session_toolbar_fullscreen.png")));
    ChatBox* floatingChat = floating->findChild<ChatBox*>();
    ASSERT_TRUE(floatingChat);
    EXPECT_EQ(strip.pixelColor(floatingChat->mapTo(floating, QPoint(floatingChat->width() - 40, 4))),
              QColor(55, 77, 100));

    // Without the chat feature the box stays visible, greyed, with its tip.
    auto older = MakeSession(5);
    auto second = MakeWindow(older, 5);
    second->resize(1400, 700);
    second->BuildToolBars();
    second->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(second.get(), testsupport::kWaitLimitMs));
    QTest::qWait(300);
    windowparts::MainToolBar(second)->grab().save(
        QString::fromStdString(testsupport::ArtifactPath("session_toolbar_nochat.png")));
}

TEST_F(MenusTest, FileTransferWindowOnceAndItsFileSessionLater) {
    auto session = MakeSession(5);
    SessionWindowTiming timing;
    timing.fileSessionStartDelay = std::chrono::milliseconds(300);
    auto window = MakeWindow(session, 5, kServerKindOwn, timing);
    window->show();
    session->SetFileTransferStatus(1);
    QElapsedTimer sinceClick;
    sinceClick.start();
    QMetaObject::invokeMethod(window.get(), "FTC_slot");
    QPointer<QWidget> files = window->findChild<FileTransferWindow*>();
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->isVisible());
    // A second click brings the same window forward and makes none.
    QMetaObject::invokeMethod(window.get(), "FTC_slot");
    EXPECT_EQ(window->findChild<FileTransferWindow*>(), files.data());
    EXPECT_EQ(window->findChildren<FileTransferWindow*>().size(), 1);
    // The delayed start finds no file manager in this session and closes
    // the window, which shows that it ran; not before its delay (a coarse
    // timer may come 5% early), however late a loaded machine runs it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return files.isNull() || !files->isVisible(); }, testsupport::kWaitLimitMs));
    EXPECT_GE(sinceClick.elapsed(), 300 * 95 / 100);
}

// Every picture button of both toolbars says what it does and shows a
// picture the program holds; a menu with nothing to choose says so instead
// of opening as nothing; a button whose menu closed away from the pointer
// gives up its hover look.
TEST_F(MenusTest, ToolbarButtonsAreNamedAndLeaveTheirHoverWhenTheirMenuCloses) {
    auto session = MakeSession(5);
    session->SetFeature(7, true);
    auto window = MakeWindow(session, 5);
    window->resize(1400, 700);
    window->move(200, 200);
    window->BuildToolBars();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), testsupport::kWaitLimitMs));
    EXPECT_EQ(widgetchecks::UnnamedIconButtons(windowparts::MainToolBar(window))
                  .join(QLatin1Char('\n'))
                  .toStdString(),
              std::string());
    EXPECT_EQ(widgetchecks::MissingPictures(windowparts::MainToolBar(window))
                  .join(QLatin1Char('\n'))
                  .toStdString(),
              std::string());
    window->ShowFullScreenToolBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return windowparts::FullScreenToolBar(window)->isVisible(); },
                                testsupport::kWaitLimitMs));
    EXPECT_EQ(widgetchecks::UnnamedIconButtons(windowparts::FullScreenToolBar(window))
                  .join(QLatin1Char('\n'))
                  .toStdString(),
              std::string());
    EXPECT_EQ(widgetchecks::MissingPictures(windowparts::FullScreenToolBar(window))
                  .join(QLatin1Char('\n'))
                  .toStdString(),
              std::string());
    windowparts::FullScreenToolBar(window)->hide();

    std::map<QString, QToolButton*> byName;
    for (QToolButton* b : windowparts::MainToolBar(window)->findChildren<QToolButton*>())
        byName[b->toolTip()] = b;
    for (const char* name : {"Disconnect", "Switch monitor", "View Options", "Full Screen",
                             "Send Ctrl-Alt-Del", "File Transfer", "Actions"}) {
        ASSERT_TRUE(byName.count(QLatin1String(name))) << name;
        EXPECT_EQ(byName[QLatin1String(name)]->accessibleName(), QLatin1String(name));
    }

    // This session reports no monitors: nothing to choose, no menu.
    EXPECT_EQ(byName["Switch monitor"]->menu(), nullptr);
    EXPECT_FALSE(byName["Switch monitor"]->isEnabled());

    // A menu closed while the pointer is elsewhere leaves no hover look.
    QToolButton* view = byName["View Options"];
    QCursor::setPos(5, 5);
    view->setAttribute(Qt::WA_UnderMouse, true);
    view->menu()->popup(view->mapToGlobal(QPoint(0, view->height())));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->menu()->isVisible(); }, testsupport::kWaitLimitMs));
    view->menu()->hide();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->underMouse(); }, testsupport::kWaitLimitMs));
}

// The performance dialog shows the quality the user picked even when the
// streamer never reports its settings, and the picture size of the stream
// the window shows after a monitor switch moved the window's display id.
TEST_F(MenusTest, PerformanceDialogFollowsTheQualityChoiceAndTheMonitorSwitch) {
    auto session = MakeSession(5);
    auto window = MakeWindow(session, 5);
    window->displayId = 1;
    session->SetVideoResolution(1280ull | (720ull << 32), 1);
    QMenu* view = window->BuildViewOptionMenu();
    window->ShowPerformanceStatusDialog();
    auto* dialog = window->findChild<PerformanceStatusDialog*>();
    ASSERT_TRUE(dialog);
    auto* table = dialog->findChild<QTableWidget*>();
    auto status = [&](int key) { return table->item(dialog->RowOfItem(key), 1)->text().toStdString(); };
    // Before the agent reports a profile, the one the View menu ticks.
    ASSERT_TRUE(ActionWithText(view, "Original"));
    EXPECT_TRUE(ActionWithText(view, "Original")->isChecked());
    EXPECT_EQ(status(10), "Original");
    EXPECT_EQ(status(12), "1280 * 720");
    // A report from the agent shows at once.
    StreamerSettings reported;
    reported.videoProfile = 2;
    session->SetStreamerSettings(reported);
    window->UpdateStreamerSettings();
    EXPECT_EQ(status(10), "Best speed");

    ASSERT_TRUE(ActionWithText(view, "Best Quality"));
    ActionWithText(view, "Best Quality")->trigger();
    EXPECT_EQ(status(10), "Best quality");

    // The session manager moves a single window to the display it now shows;
    // the stream's size is recorded under that id.
    window->displayId = 0;
    session->SetVideoResolution(1280ull | (720ull << 32), 0);
    emit window->UpdateResolution_signal();
    EXPECT_EQ(status(12), "1280 * 720");
    session->SetVideoResolution(1024ull | (768ull << 32), 0);
    dialog->UpdateResolution();
    EXPECT_EQ(status(12), "1024 * 768");
}

// A user's clicks, through the X server: a popup holding the pointer would
// take the click on the next button. The monitor button of a session
// without monitors opens nothing, and the click after it reaches its button.
TEST_F(MenusTest, TheClickAfterTheMonitorButtonReachesItsButton) {
    auto session = MakeSession(5);
    auto window = MakeWindow(session, 5);
    window->resize(1400, 700);
    window->move(100, 100);
    window->BuildToolBars();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), testsupport::kWaitLimitMs));
    std::map<QString, QToolButton*> byName;
    for (QToolButton* b : windowparts::MainToolBar(window)->findChildren<QToolButton*>())
        byName[b->toolTip()] = b;
    ASSERT_TRUE(byName.count("Switch monitor"));
    ASSERT_TRUE(byName.count("Send Ctrl-Alt-Del"));

    Xcb x;
    x.connect(nullptr);
    ASSERT_FALSE(x.has_error());
    auto click = [&](QWidget* w) {
        const QPoint p = w->mapToGlobal(w->rect().center());
        ASSERT_TRUE(x.fake_motion(p.x(), p.y(), false));
        ASSERT_TRUE(x.fake_button(1, 4));
        ASSERT_TRUE(x.fake_button(1, 5));
        x.sync();
    };
    capture_->Clear();
    click(byName["Switch monitor"]);
    click(byName["Send Ctrl-Alt-Del"]);
    const std::vector<std::array<uint32_t, 3>> cad{{66, 0, 1}};
    EXPECT_TRUE(QTest::qWaitFor([&] { return capture_->InputRecords() == cad; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}
