// The session window on the X server: construction from the stored view
// settings, the toolbars per remote operating system, titles, monitors,
// full screen, resizing, the loading page and the video player's start.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QActionGroup>
#include <QMenu>
#include <QPointer>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "HeldTimer.h"
#include "OffGui.h"
#include "ServeEvents.h"
#include "GuiHeartbeat.h"
#include "WindowTestSupport.h"
#include "cloud/KibanaConnect.h"
#include "cloud/KibanaSession.h"
#include "cloud/QxsListInfo.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/ClientDataServer.h"
#include "core/GlobalObjects.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "TestSupport.h"
#include "window/OpenglVideoPresenter.h"
#include "window/OpenglWidget.h"
#include "transport/RelayClient.h"
#include "window/ChatBox.h"
#include "window/WatermarkLayout.h"
#include "Common/ExternalProgram.h"
#include "Wait.h"
#include "SessionWindowParts.h"

using namespace windowtest;

namespace {

uint64_t Pack(uint32_t x, uint32_t y) { return static_cast<uint64_t>(x) | (static_cast<uint64_t>(y) << 32); }

class WindowTest : public ::testing::Test {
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
    }
    void TearDown() override {
        // Sessions end on the reaper thread: finished before the process
        // tears its statics down.
        testsupport::OffGui([] { SessionReaper::Shutdown(); });
    }

    ClientDataServer Stored() {
        ClientDataServer record;
        data_->GetServerInfo(uuid_, record);
        return record;
    }

    ConnectionInfo Connection(int os) {
        ConnectionInfo info;
        info.server.dev_uuid = uuid_;
        info.server.name = "Office PC";
        info.server.os = static_cast<int16_t>(os);
        return info;
    }

    std::shared_ptr<WindowTestSession> MakeSession(int os = 5, SessionParts parts = {}) {
        return WindowTestSession::Make(Connection(os), std::move(parts));
    }

    testsupport::TempDir dir_;
    std::shared_ptr<ClientData> data_;
    const std::string uuid_ = "dev-office";
    QxsInstanceInfo computer_;
    RecordingMainWindow mainWindow_;
};

// What one toolbar item is: the button's image stem, or the kind of plain
// widget, with the action's object name, status tip and visibility.
struct Item {
    std::string what;
    std::string name;
    std::string tip;
    bool visible = true;
    bool operator==(const Item& o) const {
        return what == o.what && name == o.name && tip == o.tip && visible == o.visible;
    }
};
std::ostream& operator<<(std::ostream& os, const Item& i) {
    return os << "{" << i.what << ", " << i.name << ", " << i.tip << ", " << i.visible << "}";
}

std::string StemOf(const QWidget* w) {
    static const QRegularExpression re("Toolbar/([^)]+?)(_n|_default)\\.png");
    const auto m = re.match(w->styleSheet());
    return m.hasMatch() ? m.captured(1).toStdString() : std::string();
}

std::vector<Item> ToolBarItems(QToolBar* bar) {
    std::vector<Item> items;
    for (QAction* a : bar->actions()) {
        auto* wa = qobject_cast<QWidgetAction*>(a);
        QWidget* w = wa ? wa->defaultWidget() : nullptr;
        Item item;
        if (qobject_cast<QToolButton*>(w))
            item.what = StemOf(w);
        else if (qobject_cast<QLineEdit*>(w))
            item.what = "chat";
        else if (w && w->maximumWidth() == 16)
            item.what = "separator";
        else if (w && w->sizePolicy().horizontalPolicy() == QSizePolicy::Expanding)
            item.what = "spacer";
        else
            item.what = "?";
        item.name = a->objectName().toStdString();
        item.tip = a->statusTip().toStdString();
        item.visible = a->isVisible();
        items.push_back(item);
    }
    return items;
}

}  // namespace

TEST_F(WindowTest, NewWindowTakesTheStoredViewSettings) {
    {
        OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
        EXPECT_EQ(window.size(), QSize(800, 600));
        EXPECT_FALSE(window.isFullScreen());
    }
    data_->SetServerWindowRect(uuid_, Pack(1024, 700), Pack(1000, 640));
    data_->SetServerWindowState(uuid_, 130, 90);
    {
        OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
        EXPECT_EQ(window.size(), QSize(1024, 700));
        EXPECT_EQ(window.pos(), QPoint(130, 90));
    }
    data_->SetServerFullscreen(uuid_, true);
    {
        OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
        EXPECT_TRUE(window.windowState() & Qt::WindowFullScreen);
        EXPECT_NE(window.size(), QSize(1024, 700));
    }
}

TEST_F(WindowTest, ToolbarItemsFollowTheRemoteOperatingSystem) {
    const Item sqi{"poor_warning", "sessionQualityIndicatorAction", "", false};
    const Item spacer{"spacer", "", ""};
    const Item disconnect{"disconnect", "", "Diconnect"};
    const Item terminal{"RDP", "terminalSessionToolButton", "Terminal Session", false};
    const Item next{"switch_monitor_next", "", "Switch to next monitor"};
    const Item monitor{"switch_monitor_all", "switchMonitorToolButton", "Switch monitor"};
    const Item view{"view_options", "", "View Option"};
    const Item full{"fullscreen", "", "Full Screen"};
    const Item cad{"cad", "", "Ctrl-Alt-Del"};
    const Item coe{"coe", "", "Ctrl-Alt-Del"};
    const Item ftc{"file-transfer", "", "File Transfer"};
    const Item actions{"Action", "", "Actions"};
    const Item separator{"separator", "", ""};
    const Item chat{"chat", "", ""};
    const std::vector<Item> tail{actions, separator, chat, spacer};
    auto join = [&](std::vector<Item> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::pair<int, std::vector<Item>> cases[] = {
        {2, join({sqi, spacer, disconnect, view, full, {"android_back", "", ""}, {"android_home", "", ""},
                  {"android_overview", "", ""}, {"android_menu", "", ""}})},
        {3, join({sqi, spacer, disconnect, terminal, next, monitor, view, full, coe, ftc})},
        {4, join({sqi, spacer, disconnect, next, monitor, view, full, ftc})},
        {5, join({sqi, spacer, disconnect, terminal, next, monitor, view, full, cad, ftc})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("os " + std::to_string(c.first));
        OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
        window.AttachSession({}, nullptr, Connection(c.first));
        window.BuildToolBars();
        ASSERT_TRUE(windowparts::MainToolBar(&window));
        EXPECT_EQ(ToolBarItems(windowparts::MainToolBar(&window)), c.second);
        if (c.first == 2) {
            std::vector<int> codes;
            for (QToolButton* b : windowparts::MainToolBar(&window)->findChildren<QToolButton*>())
                if (b->property("ctrl").isValid())
                    codes.push_back(b->property("ctrl").toInt());
            for (QToolButton* b :
                 windowparts::FullScreenToolBar(&window)->findChildren<QToolButton*>())
                if (b->property("ctrl").isValid())
                    codes.push_back(b->property("ctrl").toInt());
            EXPECT_EQ(codes, (std::vector<int>{2, 1, 3, 4, 2, 1, 3, 4}));
        }
        // The terminal-session button of the full-screen toolbar exists but
        // stays hidden without a terminal session.
        auto* fsTerminal = window.findChild<QToolButton*>("terminalSessionToolButtonFullscreen");
        EXPECT_EQ(fsTerminal != nullptr, c.first == 3 || c.first == 5);
        if (fsTerminal) {
            EXPECT_TRUE(fsTerminal->isHidden());
        }
    }
}

TEST_F(WindowTest, FullScreenToolbarAndHandlePlacement) {
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
    window.AttachSession({}, nullptr, Connection(5));
    window.BuildToolBars();
    window.ShowFullScreenToolBar();
    EXPECT_EQ(windowparts::FullScreenToolBar(&window)->geometry(), QRect(525, 0, 870, 32));
    EXPECT_TRUE(windowparts::ToolBarHandle(&window)->isHidden());
    QMetaObject::invokeMethod(&window, "DownToolbarWidget_slot");
    EXPECT_TRUE(windowparts::FullScreenToolBar(&window)->isHidden());
    EXPECT_EQ(windowparts::ToolBarHandle(&window)->geometry(), QRect(960, 0, 50, 16));
    QMetaObject::invokeMethod(&window, "ToolbarWidget_slot");
    EXPECT_FALSE(windowparts::FullScreenToolBar(&window)->isHidden());
    EXPECT_TRUE(windowparts::ToolBarHandle(&window)->isHidden());
}

// Makes a plain timer and tells the test which one the window got, to see
// how the window uses it.
std::function<std::unique_ptr<QTimer>()> WatchedTimer(QTimer*& timer) {
    return [&timer] {
        auto made = std::make_unique<QTimer>();
        timer = made.get();
        return made;
    };
}

SessionWindowTiming WatchedResizeTimer(QTimer*& timer) {
    SessionWindowTiming timing;
    timing.resizeTimer = WatchedTimer(timer);
    return timing;
}

TEST_F(WindowTest, WithoutMainWindowNothingIsConnected) {
    QTimer* settle = nullptr;
    OpenglVideoPresenter window(&computer_, nullptr, nullptr, WatchedResizeTimer(settle));
    EXPECT_EQ(window.Host(), nullptr);
    ASSERT_TRUE(settle);
    EXPECT_FALSE(settle->isSingleShot());
    // Closing reaches no main window and does not fail.
    window.show();
    window.close();
    EXPECT_EQ(mainWindow_.closes.load(), 0);
}

TEST_F(WindowTest, DisconnectRecordsTheReasonAndCloses) {
    auto session = MakeSession();
    QTimer* settle = nullptr;
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_, WatchedResizeTimer(settle));
    window.connectionId = "conn-7";
    ASSERT_TRUE(settle);
    EXPECT_TRUE(settle->isSingleShot());
    window.AttachSession(session, nullptr, Connection(5));
    window.BuildToolBars();
    window.show();
    QToolButton* disconnect = nullptr;
    for (QToolButton* b : windowparts::MainToolBar(&window)->findChildren<QToolButton*>())
        if (StemOf(b) == "disconnect")
            disconnect = b;
    ASSERT_TRUE(disconnect);
    disconnect->click();
    EXPECT_EQ(session->GetKibanaSession()->GetValue(6), 201);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(mainWindow_.closes.load(), 1);
    EXPECT_EQ(mainWindow_.lastUuid, "conn-7");
    // A close the program makes is not the user's: no connect result.
    EXPECT_FALSE(session->GetKibanaConnect()->HasValue(4));
}

TEST_F(WindowTest, WindowSystemCloseRecordsTheConnectResult) {
    auto session = MakeSession();
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
    window.AttachSession(session, nullptr, Connection(5));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::kWaitLimitMs));
    // What a window manager sends when the user clicks the close button.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    };
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window.winId());
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // Sent again while nothing happened: a loaded server may be slow to
    // hand a first message over.
    for (int attempt = 0; attempt < 5 && mainWindow_.closes.load() == 0; ++attempt) {
        xcb_send_event(c, 0, message.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        xcb_flush(c);
        if (QTest::qWaitFor([&] { return mainWindow_.closes.load() > 0; }, testsupport::kWaitLimitMs))
            break;
    }
    xcb_disconnect(c);
    ASSERT_GE(mainWindow_.closes.load(), 1);
    EXPECT_EQ(session->GetKibanaConnect()->GetValue(4), 201);
    EXPECT_FALSE(window.isVisible());
}

// A window without a live session (still loading, or its session has
// ended) closes at once: the close waits for no attach.
TEST_F(WindowTest, ClosingWithoutALiveSessionNeverStallsTheGuiThread) {
    for (bool ended : {false, true}) {
        SCOPED_TRACE(ended ? "session ended" : "loading");
        const int before = mainWindow_.closes.load();
        OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
        if (ended) {
            auto session = MakeSession();
            window.AttachSession(session, nullptr, Connection(5));
        }
        window.show();
        testsupport::GuiHeartbeat beat;
        window.close();
        EXPECT_FALSE(window.isVisible());
        EXPECT_EQ(mainWindow_.closes.load(), before + 1);
        EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    }
}

// The connect thread attaches (and attaches again, as a retry does) while
// the GUI thread resizes the loading window and reads the computer's
// record: every read sees one whole record.
TEST_F(WindowTest, AttachingWhileTheWindowReadsItsComputerNeverRaces) {
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
    window.AttachSession({}, nullptr, Connection(1));
    window.show();
    // The attacher gives way after each attach: a loop that only relocks
    // the window's mutex can keep the GUI thread from it (the lock is not
    // fair), which no connect thread does. Each turn of the GUI thread
    // redraws the window and stores its size, slow on a loaded machine or
    // under a sanitizer, so the turns are few.
    std::atomic<bool> stop{false};
    std::thread attacher([&] {
        for (int i = 0; !stop; ++i) {
            window.AttachSession({}, nullptr, Connection(i % 2 ? 5 : 1));
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 30; ++i) {
        window.resize(900 + i, 700);
        QCoreApplication::processEvents();
        const ST_SERVERBASE server = window.Server();
        EXPECT_TRUE(server.os == 5 || server.os == 1) << server.os;
    }
    stop = true;
    attacher.join();
    EXPECT_EQ(window.Server().name, "Office PC");
}

TEST_F(WindowTest, CursorIsSetAndStateChangesApplyLater) {
    VideoPresenter window(&computer_, nullptr, &mainWindow_);
    window.ShowCustomCursor(QCursor(Qt::CrossCursor));
    EXPECT_EQ(window.cursor().shape(), Qt::CrossCursor);
}

TEST_F(WindowTest, TitlesNameComputerSupportCodeAndMonitor) {
    auto session = MakeSession();
    session->SetMonitorJson(
        R"({"displays":[{"id":1,"name":"DISPLAY1","active":true},{"id":2,"name":"DISPLAY2"}]})");

    {
        VideoPresenter window(&computer_, nullptr, &mainWindow_);
        EXPECT_EQ(window.windowTitle(), "Office PC");
        window.AttachSession(session, nullptr, Connection(5));
        window.UpdateMonitorTitle(", has admin privilege");
        EXPECT_EQ(window.windowTitle(), "Office PC");  // no code, no suffix
    }
    QxsInstanceInfo support = computer_;
    support.support_target = true;
    support.share_token = "123";
    VideoPresenter window(&support, nullptr, &mainWindow_);
    EXPECT_EQ(window.windowTitle(), "Office PC (QAP 123)");
    window.AttachSession(session, nullptr, Connection(5));
    struct Case {
        int asAdmin, privilege;
        const char* title;
    };
    const Case cases[] = {
        {0, 1, "Office PC (QAP 123, has admin privilege)"},
        {0, 0, "Office PC (QAP 123, has limited privilege)"},
        {1, 0, "Office PC (QAP 123, has admin privilege)"},
        {2, 0, "Office PC (QAP 123, has admin privilege)"},
    };
    for (const Case& c : cases) {
        data_->SetQapConnectAsAdmin(c.asAdmin);
        session->SetPrivilegeState(c.privilege);
        window.UpdatePrivilegeTitle();
        EXPECT_EQ(window.windowTitle().toStdString(), c.title) << c.asAdmin << " " << c.privilege;
    }
    data_->SetQapConnectAsAdmin(0);
    // An unknown privilege leaves the title alone.
    session->SetPrivilegeState(7);
    window.UpdateWindowTitle();
    window.UpdatePrivilegeTitle();
    EXPECT_EQ(window.windowTitle(), "Office PC (QAP 123)");

    // A per-monitor window in multi-window mode.
    VideoPresenter perMonitor(&computer_);
    perMonitor.AttachSession(session, nullptr, Connection(5));
    perMonitor.displayId = 2;
    session->SetMultiWindowMode(true);
    perMonitor.UpdateMonitorTitle("");
    EXPECT_EQ(perMonitor.windowTitle(), "Office PC - Monitor - DISPLAY2");
}

TEST_F(WindowTest, MonitorMenuEntriesAndChoice) {
    auto session = MakeSession();
    // The two displays and the two all-monitor entries, the second display
    // active.
    session->SetMonitorJson(
        R"({"displays":[{"id":1,"name":"DISPLAY1"},{"id":2,"name":"DISPLAY2","active":true},)"
        R"({"id":-1,"name":""},{"id":-2,"name":""}]})");

    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
    window.AttachSession(session, nullptr, Connection(5));
    QMenu* menu = window.BuildMonitorMenu();
    const QList<QAction*> entries = menu->actions();
    ASSERT_EQ(entries.size(), 4);
    const char* texts[] = {"DISPLAY1", "DISPLAY2", "All Monitors (One Window)", "All Monitors (Multi-Window)"};
    const int ids[] = {1, 2, -1, -2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[i]->text().toStdString(), texts[i]);
        EXPECT_EQ(entries[i]->data().toInt(), ids[i]);
        EXPECT_TRUE(entries[i]->isCheckable());
        EXPECT_EQ(entries[i]->isChecked(), i == 1);
    }
    EXPECT_EQ(StemOf(window.MakeMonitorButton()), "switch_monitor2");

    // Choosing an entry stores the monitor for the computer.
    entries[2]->trigger();
    EXPECT_EQ(static_cast<int32_t>(Stored().view.monitor), -1);
    entries[0]->trigger();
    EXPECT_EQ(Stored().view.monitor, 1u);

    // A new layout replaces both monitor buttons under their names.
    window.BuildToolBars();
    auto* before = window.findChild<QWidgetAction*>("switchMonitorToolButton");
    ASSERT_TRUE(before);
    EXPECT_EQ(StemOf(before->defaultWidget()), "switch_monitor2");
    session->SetMonitorJson(
        R"({"displays":[{"id":1,"name":"DISPLAY1"},{"id":2,"name":"DISPLAY2"},)"
        R"({"id":-1,"name":""},{"id":-2,"name":"","active":true}]})");
    window.UpdateMultiMonitorUI();
    const auto actions = window.findChildren<QWidgetAction*>("switchMonitorToolButton");
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(StemOf(actions[0]->defaultWidget()), "switch_monitor_multi");
    EXPECT_TRUE(windowparts::MainToolBar(&window)->actions().contains(actions[0]));
    const auto buttons = windowparts::FullScreenToolBar(&window)->findChildren<QToolButton*>(
        "switchMonitorToolButtonFullscreen");
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(StemOf(buttons[0]), "switch_monitor_multi");
    EXPECT_EQ(buttons[0]->menu()->actions().size(), 4);

    // Layout updates replace the menus instead of piling them up.
    auto settled = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return std::make_pair(window.findChildren<QMenu*>().size(),
                              window.findChildren<QActionGroup*>().size());
    };
    const auto once = settled();
    for (int i = 0; i < 3; ++i)
        window.UpdateMultiMonitorUI();
    EXPECT_EQ(settled(), once);
}

namespace {
// Records when the size rule is applied.
class TimedPresenter : public VideoPresenter {
public:
    using VideoPresenter::VideoPresenter;
    void ZoomToFit() override {
        stamps.push_back(clock.elapsed());
        fittedWidth = videoParam_.width;  // the picture width a drawing window fits
    }
    QElapsedTimer clock;
    std::vector<qint64> stamps;
    int fittedWidth = 0;
};
}  // namespace

TEST_F(WindowTest, ResizeSettlesOnceFiftyMillisecondsAfterTheLast) {
    // The settling wait runs out only when the test says so.
    testsupport::HeldTimer* settle = nullptr;
    SessionWindowTiming timing;
    timing.resizeTimer = testsupport::HeldTimerMaker(settle);
    TimedPresenter window(&computer_, nullptr, &mainWindow_, timing);
    ASSERT_TRUE(settle);
    window.setCentralWidget(new QWidget());
    window.resize(640, 480);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::kWaitLimitMs));
    settle->RunOut();  // the show's own resize, if it is still settling
    // Each resize restarts the one 50 ms wait; the rule is applied once,
    // when the wait after the last one runs out. No event is served in
    // between, so nothing else applies it meanwhile.
    window.clock.start();
    const size_t applied = window.stamps.size();
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        settle->Mark();
        QResizeEvent event(QSize(640, 480), QSize(640, 480));
        QApplication::sendEvent(&window, &event);
        EXPECT_TRUE(settle->Restarted());
        EXPECT_EQ(settle->interval(), 50);
        EXPECT_TRUE(settle->isSingleShot());
    }
    EXPECT_EQ(window.stamps.size(), applied);
    ASSERT_TRUE(settle->RunOut());
    EXPECT_EQ(window.stamps.size(), applied + 1);
    EXPECT_FALSE(settle->RunOut());
    const auto size = Stored().view.window_size;
    EXPECT_EQ(size[1], 640u);
    EXPECT_EQ(size[0], 480u);
    EXPECT_GT(size[2], 0u);
    EXPECT_GT(size[3], 0u);
}

TEST_F(WindowTest, StateChangesAndNewParametersApplyTheSizeRuleLater) {
    // The rule's 100 ms wait and the resize settling (which applies the
    // rule too) run out only when the test says so.
    testsupport::HeldTimer* later = nullptr;
    testsupport::HeldTimer* settle = nullptr;
    SessionWindowTiming timing;
    timing.sizeRuleTimer = testsupport::HeldTimerMaker(later);
    timing.resizeTimer = testsupport::HeldTimerMaker(settle);
    TimedPresenter window(&computer_, nullptr, &mainWindow_, timing);
    ASSERT_TRUE(later && settle);
    window.setCentralWidget(new QWidget());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::kWaitLimitMs));
    settle->RunOut();
    later->RunOut();
    window.clock.start();
    // Each change (re)starts the one 100 ms wait and applies nothing
    // itself; the wait's end applies the rule once, however many changes
    // came while it ran.
    auto appliedOnceWhenTheWaitEnds = [&](const std::function<void()>& change) {
        window.stamps.clear();
        later->Mark();
        change();
        change();
        if (!later->Restarted() || later->interval() != 100 || !later->isSingleShot())
            return ::testing::AssertionFailure() << "the 100 ms wait was not restarted";
        // A resize the change made settles first, on its own wait.
        settle->RunOut();
        const size_t before = window.stamps.size();
        later->RunOut();
        if (window.stamps.size() != before + 1)
            return ::testing::AssertionFailure() << "applied " << window.stamps.size() - before << " times";
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(appliedOnceWhenTheWaitEnds([&] { window.setWindowState(Qt::WindowMinimized); }));
    EXPECT_TRUE(appliedOnceWhenTheWaitEnds([&] { window.setWindowState(Qt::WindowNoState); }));

    QSignalSpy resolution(&window, &VideoPresenter::UpdateResolution_signal);
    ST_VIDEO_PARAM param;
    param.width = 1280;
    param.height = 720;
    EXPECT_TRUE(appliedOnceWhenTheWaitEnds([&] { window.SetVideoParam(param); }));
    EXPECT_EQ(resolution.count(), 2);
    EXPECT_EQ(window.fittedWidth, 1280);
}

TEST_F(WindowTest, AStoredOriginalSizeHoldsWhenTheStreamSizeCameLongBeforeTheFirstPicture) {
    // The menus, which read the stored rule, come with the first picture;
    // the rule's wait after the stream's size ran out before them.
    data_->SetServerSizeRule(uuid_, 1);
    testsupport::HeldTimer* later = nullptr;
    SessionWindowTiming timing;
    timing.sizeRuleTimer = testsupport::HeldTimerMaker(later);
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_, timing);
    ASSERT_TRUE(later);
    window.AttachSession({}, nullptr, Connection(5));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::kWaitLimitMs));
    later->RunOut();
    ST_VIDEO_PARAM param;
    param.width = 640;
    param.height = 360;
    window.SetVideoParam(param);
    ASSERT_TRUE(later->RunOut());
    window.BuildToolBars();
    ASSERT_TRUE(later->RunOut()) << "the stored rule was not applied once the menus read it";
    EXPECT_EQ(window.VideoWidget()->minimumSize(), QSize(640, 360));
    EXPECT_EQ(window.SizeRule(), 1);
}

TEST_F(WindowTest, FullScreenSwapsTheToolbars) {
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
    window.AttachSession({}, nullptr, Connection(5));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::kWaitLimitMs));
    window.BuildToolBars();
    window.ApplyWindowStateToToolBars();
    EXPECT_TRUE(windowparts::MainToolBar(&window)->isVisible());
    EXPECT_FALSE(windowparts::FullScreenToolBar(&window)->isVisible());
    QMetaObject::invokeMethod(&window, "FullScreen_slot");
    EXPECT_FALSE(windowparts::MainToolBar(&window)->isVisible());
    EXPECT_TRUE(windowparts::FullScreenToolBar(&window)->isVisible());
    EXPECT_TRUE(Stored().view.fullscreen);
    QMetaObject::invokeMethod(&window, "NonFullScreen_slot");
    EXPECT_TRUE(windowparts::MainToolBar(&window)->isVisible());
    EXPECT_FALSE(windowparts::FullScreenToolBar(&window)->isVisible());
    EXPECT_FALSE(Stored().view.fullscreen);
}

TEST_F(WindowTest, LoadingAnimationRunsThroughTwentyPictures) {
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
    auto shows = [&](int n) {
        const QImage shown = windowparts::LoadingIcon(&window)->pixmap(Qt::ReturnByValue).toImage();
        const QString name = QStringLiteral(":/png/Loading/loading%1.png").arg(n, 2, 10, QChar('0'));
        return !shown.isNull() && shown == QImage(name).convertToFormat(shown.format());
    };
    for (int i = 1; i <= 21; ++i) {
        QMetaObject::invokeMethod(&window, "DrawLoadingIcon_slot");
        EXPECT_TRUE(shows(i == 21 ? 1 : i)) << "tick " << i;
    }
}

TEST_F(WindowTest, ConnectingTextFromAWorkerArrivesInOrder) {
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
    EXPECT_EQ(windowparts::ConnectingLabel(&window)->text(), "Connecting...");
    std::thread worker([&] {
        window.UpdateConnectingText(UI_TYPE_CONNECTING, "first");
        window.UpdateConnectingText(UI_TYPE_CONNECTING_DETAIL, "Waiting for remote user to respond to the connection request.");
        window.UpdateConnectingText(UI_TYPE_CONNECTING, "second");
        window.UpdateConnectingText(static_cast<UI_Type>(2), "ignored");
    });
    worker.join();
    // Nothing changed before the GUI thread ran the calls.
    EXPECT_EQ(windowparts::ConnectingLabel(&window)->text(), "Connecting...");
    EXPECT_TRUE(testsupport::WaitFor([&] { return windowparts::ConnectingLabel(&window)->text() == "second"; },
                                     testsupport::kWaitLimit, testsupport::ServeEventsBriefly))
        << windowparts::ConnectingLabel(&window)->text().toStdString();
    EXPECT_EQ(windowparts::ConnectingDetailLabel(&window)->text(),
              "Waiting for remote user to respond to the connection request.");
}

TEST_F(WindowTest, StartVideoThreadsMakesAndReplacesThePlayer) {
    auto session = MakeSession();
    auto window = std::make_unique<OpenglVideoPresenter>(&computer_, nullptr, &mainWindow_);
    window->AttachSession(session, session.get(), Connection(5));
    // A player's decode thread logs its start; the player logs its end
    // once both its threads are joined.
    LogLines log;
    const std::string started = "Start decode thread";
    const std::string ended = "Close VideoPlayer done";
    QMetaObject::invokeMethod(window.get(), "StartVideoThreads", Qt::QueuedConnection);
    EXPECT_EQ(log.Count(started), 0u);  // queued: not yet
    const auto serve = testsupport::ServeEventsBriefly;
    ASSERT_TRUE(testsupport::WaitFor([&] { return log.Count(started) == 1; }, testsupport::kWaitLimit, serve));
    EXPECT_EQ(log.Count(ended), 0u);
    // The second call ends the first player and starts another.
    QMetaObject::invokeMethod(window.get(), "StartVideoThreads", Qt::QueuedConnection);
    EXPECT_TRUE(testsupport::WaitFor([&] { return log.Count(started) == 2; }, testsupport::kWaitLimit, serve));
    EXPECT_EQ(log.Count(ended), 1u);
    window.reset();  // the player goes with the window, its threads stopped
    EXPECT_EQ(log.Count(ended), 2u);
}

TEST_F(WindowTest, FirstFrameShowsToolbarsInPlaceOfTheLoadingPage) {
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
    window.AttachSession({}, nullptr, Connection(5));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::kWaitLimitMs));
    EXPECT_FALSE(windowparts::MainToolBar(&window));
    EXPECT_TRUE(windowparts::ConnectingLabel(&window)->isVisible());
    window.PushDecodedData_slot(MakeUniformFrame(64, 36, 128, 128, 128));
    ASSERT_TRUE(windowparts::MainToolBar(&window));
    EXPECT_TRUE(windowparts::MainToolBar(&window)->isVisible());
    EXPECT_FALSE(windowparts::ConnectingLabel(&window)->isVisible());
    EXPECT_FALSE(windowparts::LoadingIcon(&window)->isVisible());
    EXPECT_EQ(Stored().view.window_size[1], static_cast<uint32_t>(window.width()));
    // A second frame builds nothing again.
    QToolBar* bar = windowparts::MainToolBar(&window);
    window.PushDecodedData_slot(MakeUniformFrame(64, 36, 128, 128, 128));
    EXPECT_EQ(windowparts::MainToolBar(&window), bar);
}

TEST_F(WindowTest, WatermarkCoversThePictureAndLetsClicksThrough) {
    auto session = MakeSession();
    session->LoadComputerIdentity();  // as the connect steps do
    // The texts the service's token reply stores with the computer.
    watermark::Texts texts{};
    auto store = [&] { ASSERT_TRUE(data_->SetServerTokenInfo(uuid_, texts)); };

    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
    window.AttachSession(session, nullptr, Connection(5));
    window.resize(1000, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::kWaitLimitMs));

    // No content: no overlay.
    store();
    window.BuildWatermark();
    EXPECT_EQ(windowparts::WatermarkLabel(&window), nullptr);

    texts[watermark::kText] = "CONFIDENTIAL";
    texts[watermark::kQxsName] = "Office PC";
    texts[watermark::kFontSize] = "medium";
    texts[watermark::kFontColor] = "#FF0000FF";
    texts[watermark::kFontBorderColor] = "#FF0000FF";
    texts[watermark::kLayoutDensity] = "low";
    store();
    window.BuildWatermark();
    QLabel* label = windowparts::WatermarkLabel(&window);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->size(), window.size());
    EXPECT_TRUE(label->testAttribute(Qt::WA_TransparentForMouseEvents));
    const QImage overlay = label->pixmap(Qt::ReturnByValue).toImage();
    int red = 0, clear = 0;
    for (int y = 0; y < overlay.height(); y += 3)
        for (int x = 0; x < overlay.width(); x += 3) {
            const QColor c = overlay.pixelColor(x, y);
            red += c.alpha() == 255 && c.red() == 255 && c.green() == 0 && c.blue() == 0;
            clear += c.alpha() == 0;
        }
    EXPECT_GT(red, 50);          // inside the letters: the fill colour
    EXPECT_GT(clear, red * 10);  // and mostly see-through

    // The overlay lets the mouse through to the picture.
    const QPoint middle(window.width() / 2, window.height() / 2);
    QWidget* under = window.childAt(middle);
    EXPECT_NE(under, label);

    // Rebuilt on resize; no content any more removes it.
    QPointer<QLabel> before(label);
    window.resize(900, 650);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QLabel* now = windowparts::WatermarkLabel(&window);
            return now && (before.isNull() || now != before.data()) && now->size() == QSize(900, 650);
        },
        testsupport::kWaitLimitMs));
    texts = {};
    store();
    window.BuildWatermark();
    EXPECT_EQ(windowparts::WatermarkLabel(&window), nullptr);
    if (const char* keep = std::getenv("TEAMLINE_KEEP_WATERMARK_SHOT")) {
        texts[watermark::kText] = "CONFIDENTIAL";
        texts[watermark::kQxsName] = "Office PC";
        texts[watermark::kFontColor] = "#FF000080";
        store();
    window.BuildWatermark();
        QTest::qWait(200);
        qxcommon::RunExternalProgram({"import", "-window", "root", keep});
    }
}

namespace {
// Counts the chat packages a session hands to its data channel.
class ChatCountingChannel : public ISessionDataChannel {
public:
    std::atomic<int> chatPushes{0};
    int RecvHandler(DATAPACKET&, std::string& fileName) override {
        fileName.clear();
        return 0;
    }
    uint32_t GetFileType(const std::string&) override { return 0; }
    std::string ReceiveFolder() override { return "/nonexistent/"; }
    void PushFile(uint32_t, const std::string& path, int format) override {
        if (format == 3 && path.size() >= 8 && path.compare(path.size() - 8, 8, "Chat.dat") == 0)
            ++chatPushes;
    }
    void RemoveItem(const uint32_t&, int, int) override {}
    void OfferFile(const std::string&, bool) override {}
};
}  // namespace

TEST_F(WindowTest, ChatBoxTypesSendsAndClears) {
    auto channel = std::make_shared<ChatCountingChannel>();
    SessionParts parts;
    parts.dataChannel = channel;
    auto session = MakeSession(5, parts);
    session->SetFeature(7, true);
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
    window.AttachSession(session, nullptr, Connection(5));
    window.BuildToolBars();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::kWaitLimitMs));
    const auto boxes = window.findChildren<ChatBox*>();
    ASSERT_EQ(boxes.size(), 2);  // the main and the full-screen toolbar's
    ChatBox* box = boxes[0];
    EXPECT_TRUE(box->isEnabled());
    EXPECT_EQ(box->maximumWidth(), 390);
    EXPECT_EQ(box->placeholderText(), "Type a message here");

    // Shift alone types nothing; held, it still gives the capital.
    QTest::keyPress(box, Qt::Key_Shift);
    EXPECT_EQ(box->text(), "");
    QTest::keyClick(box, 'A', Qt::ShiftModifier);
    QTest::keyRelease(box, Qt::Key_Shift);
    QTest::keyClicks(box, "bc");
    EXPECT_EQ(box->text(), "Abc");
    QTest::keyClick(box, Qt::Key_Escape);
    EXPECT_EQ(box->text(), "");

    QTest::keyClicks(box, "hello");
    QSignalSpy sent(box, &ChatBox::SendChat_signal);
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(sent.count(), 1);
    EXPECT_EQ(box->text(), "");
    // The session hands each chat text to its data channel as a chat
    // package (format 3).
    auto chatPushes = [&channel] { return channel->chatPushes.load(); };
    EXPECT_EQ(chatPushes(), 1);
    // An empty box sends the empty text as well.
    QTest::keyClick(box, Qt::Key_Enter);
    EXPECT_EQ(chatPushes(), 2);
}

TEST_F(WindowTest, ChatBoxWithoutChatFeatureOrSession) {
    auto channel = std::make_shared<ChatCountingChannel>();
    SessionParts parts;
    parts.dataChannel = channel;
    auto session = MakeSession(5, parts);
    {
        OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
        window.AttachSession(session, nullptr, Connection(5));
        window.BuildToolBars();
        for (ChatBox* box : window.findChildren<ChatBox*>()) {
            EXPECT_FALSE(box->isEnabled());
            EXPECT_EQ(box->toolTip(), "Chat (update streamer to enable)");
        }
    }
    session->SetFeature(7, true);
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
    window.AttachSession(session, nullptr, Connection(5));
    window.BuildToolBars();
    ChatBox* box = window.findChildren<ChatBox*>().value(0);
    ASSERT_TRUE(box);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::kWaitLimitMs));
    window.AttachSession({}, nullptr, Connection(5));  // the session is gone
    QTest::keyClicks(box, "lost");
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(box->text(), "");
    // Nothing reaches the session's data channel once the window lost it.
    EXPECT_EQ(channel->chatPushes.load(), 0);
}

TEST_F(WindowTest, QualityIndicatorComesAndGoesWithItsPause) {
    // The session's quality records, as the statistics queue gets them.
    auto stats = std::make_shared<KindCounter>();
    SessionParts parts;
    parts.statsSender = stats;
    auto session = MakeSession(5, parts);
    SessionWindowTiming timing;
    timing.sqiPauseInterval = std::chrono::milliseconds(200);
    QTimer* pause = nullptr;
    timing.sqiPauseTimer = WatchedTimer(pause);
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_, timing);
    ASSERT_TRUE(pause);
    window.AttachSession(session, nullptr, Connection(5));
    window.ShowSQIAction(true, true);  // no toolbar yet: nothing
    window.BuildToolBars();
    auto* action = window.findChild<QWidgetAction*>("sessionQualityIndicatorAction");
    auto* button = windowparts::FullScreenToolBar(&window)->findChild<QToolButton*>(
        "sessionQualityIndicatorActionFullscreen");
    ASSERT_TRUE(action && button);
    EXPECT_FALSE(action->isVisible());

    window.ShowSQIAction(true, true);
    EXPECT_TRUE(action->isVisible());
    EXPECT_FALSE(button->isHidden());
    QElapsedTimer paused;
    paused.start();
    window.ShowSQIAction(false, true);
    EXPECT_FALSE(action->isVisible());
    EXPECT_TRUE(button->isHidden());
    EXPECT_TRUE(pause->isActive());
    // Written from a pool thread (the Wi-Fi level is read by a child process).
    EXPECT_TRUE(testsupport::WaitFor([&] { return stats->Count("KibanaSQI", 13) == 1u; }));
    window.ShowSQIAction(true, true);  // paused: stays hidden
    EXPECT_FALSE(action->isVisible());

    ASSERT_TRUE(QTest::qWaitFor([&] { return !pause->isActive(); }, testsupport::kWaitLimitMs));
    EXPECT_GE(paused.elapsed(), 200 - 20);
    window.ShowSQIAction(true, true);
    EXPECT_TRUE(action->isVisible());
    // Hidden again without a report when not recovering.
    window.ShowSQIAction(false, false);
    EXPECT_EQ(stats->Count("KibanaSQI", 13), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pause->isActive(); }, testsupport::kWaitLimitMs));
    session->SetSQIDoNotShowAgain(true);
    window.ShowSQIAction(true, true);
    EXPECT_FALSE(action->isVisible());
}

// Records when a watched notice closes: the wall time, and how many timer
// events the application had delivered by then, so that two closes made by
// one timer are told from closes made by a timer each, however late a
// loaded machine delivered them.
class CloseWatch : public QObject {
public:
    struct Close {
        qint64 atMs = -1;
        int timerEvents = -1;
    };
    explicit CloseWatch(const QElapsedTimer& clock) : clock_(clock) {
        qApp->installEventFilter(this);
    }
    ~CloseWatch() override { qApp->removeEventFilter(this); }
    void Watch(QObject* notice) { closes_.emplace(notice, Close{}); }
    Close Of(QObject* notice) const { return closes_.at(notice); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Timer)
            ++timerEvents_;
        const auto it = closes_.find(watched);
        if (event->type() == QEvent::Close && it != closes_.end())
            it->second = Close{clock_.elapsed(), timerEvents_};
        return false;
    }

private:
    const QElapsedTimer& clock_;
    int timerEvents_ = 0;
    std::map<QObject*, Close> closes_;
};

TEST_F(WindowTest, PoorConnectionNoticesEachCloseOnTheirOwn) {
    const int life = 1500;  // under 2 s: Qt times it precisely, not coarsely
    SessionWindowTiming timing;
    timing.poorConnectionLife = std::chrono::milliseconds(life);
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_, timing);
    window.resize(900, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::kWaitLimitMs));
    auto notices = [&] {
        std::vector<QWidget*> shown;
        for (QWidget* w : window.findChildren<QWidget*>())
            if (w->size() == QSize(300, 150) && w->isVisible())
                shown.push_back(w);
        return shown;
    };
    QElapsedTimer clock;
    clock.start();
    CloseWatch watch(clock);
    const qint64 firstShown = clock.elapsed();
    window.ShowPoorConnection();
    // The second notice comes 300 ms later. No event is served in between,
    // so the first one's timer cannot close it before, however slowly the
    // machine lets the time pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const qint64 secondShown = clock.elapsed();
    window.ShowPoorConnection();
    const std::vector<QWidget*> both = notices();
    ASSERT_EQ(both.size(), 2u);
    QWidget* central = window.centralWidget();
    for (QWidget* w : both) {
        EXPECT_EQ(w->pos(), central->pos() + QPoint((central->width() - 300) / 2, (central->height() - 150) / 2));
        watch.Watch(w);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices().empty(); }, testsupport::kWaitLimitMs));
    // Children are listed in the order they were made.
    const CloseWatch::Close first = watch.Of(both[0]);
    const CloseWatch::Close second = watch.Of(both[1]);
    // Each goes no earlier than its own life, the first before the second,
    // each by a timer event of its own.
    EXPECT_GE(first.atMs - firstShown, life - 20);
    EXPECT_GE(second.atMs - secondShown, life - 20);
    EXPECT_GT(second.timerEvents, first.timerEvents);
    EXPECT_GT(first.timerEvents, 0);
}

TEST_F(WindowTest, TerminalSessionMenuFollowsTheRemoteList) {
    // What the session writes: the switch leaves as display command 23 (4, id).
    struct SentBytes : RelayClient {
        void Connect(const char*, uint16_t) override {}
        int Send(const void* buf, int len) override {
            bytes.append(static_cast<const char*>(buf), static_cast<size_t>(len));
            return len;
        }
        int Recv(void*, int) override { return 0; }
        void Stop() override {}
        std::string bytes;
    };
    auto sent = std::make_shared<SentBytes>();
    SessionParts parts;
    parts.relayClient = sent;
    auto session = MakeSession(5, parts);
    TerminalSessionRecord console, rdp;
    console.id = 1;
    console.name = "Console";
    rdp.id = 3;
    rdp.name = "alice (RDP)";
    rdp.checked = true;
    session->SetTerminalSessions({console, rdp});
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
    window.AttachSession(session, nullptr, Connection(5));
    window.BuildToolBars();
    auto* action = window.findChild<QWidgetAction*>("terminalSessionToolButton");
    ASSERT_TRUE(action);
    EXPECT_TRUE(action->isVisible());
    auto* button = qobject_cast<QToolButton*>(action->defaultWidget());
    ASSERT_TRUE(button && button->menu());
    const QList<QAction*> entries = button->menu()->actions();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[1]->text(), "alice (RDP)");
    EXPECT_EQ(entries[1]->data().toInt(), 3);
    EXPECT_TRUE(entries[1]->isChecked());
    entries[0]->trigger();
    // Sent from the GUI thread, the command leaves through the sender thread.
    ASSERT_TRUE(testsupport::WaitFor([&] { return session->QueuedFrameCount() == 0; }));
    const std::string switchCommand("\x17\x00\x04\x00\x00\x00\x01\x00\x00\x00", 10);
    EXPECT_NE(sent->bytes.find(switchCommand), std::string::npos);

    // A new, empty list: both buttons replaced, and still shown.
    session->SetTerminalSessions({});
    window.UpdateTerminalSessionUI();
    const auto actions = window.findChildren<QWidgetAction*>("terminalSessionToolButton");
    ASSERT_EQ(actions.size(), 1);
    EXPECT_NE(actions[0], action);
    EXPECT_TRUE(actions[0]->isVisible());
    EXPECT_TRUE(windowparts::MainToolBar(&window)->actions().contains(actions[0]));
    const auto buttons = windowparts::FullScreenToolBar(&window)->findChildren<QToolButton*>(
        "terminalSessionToolButtonFullscreen");
    ASSERT_EQ(buttons.size(), 1);
    // An empty list leaves one entry that says so and cannot be chosen.
    const QList<QAction*> none = buttons[0]->menu()->actions();
    ASSERT_EQ(none.size(), 1);
    EXPECT_FALSE(none[0]->isEnabled());

    // Further lists replace the menus instead of piling them up.
    auto settled = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return std::make_pair(window.findChildren<QMenu*>().size(),
                              window.findChildren<QActionGroup*>().size());
    };
    const auto once = settled();
    for (int i = 0; i < 3; ++i) {
        session->SetTerminalSessions({console, rdp});
        window.UpdateTerminalSessionUI();
    }
    EXPECT_EQ(settled(), once);
}

TEST_F(WindowTest, VideoPlayerEventsReachTheWindow) {
    OpenglVideoPresenter window(&computer_, nullptr, &mainWindow_);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::kWaitLimitMs));
    QSignalSpy resolution(&window, &VideoPresenter::UpdateResolution_signal);
    ST_VIDEO_PARAM param;
    param.width = 1280;
    param.height = 720;
    // The picture at its original size shows the parameters the window holds.
    QAction original(QStringLiteral("Original Size"));
    const auto originalSize = [&] {
        QMetaObject::invokeMethod(&window, "SizeRuleChange_slot", Q_ARG(QAction*, &original));
        return window.VideoWidget()->minimumSize();
    };
    window.UI_ReceiveEvent_slot(UI_EVENT_ERROR, param);  // only logged
    window.UI_ReceiveEvent_slot(static_cast<UIEvent>(9), param);
    EXPECT_EQ(resolution.count(), 0);
    EXPECT_EQ(originalSize(), QSize(0, 0));
    window.UI_ReceiveEvent_slot(UI_EVENT_VIDEO_PARAM_CHANGED, param);
    EXPECT_EQ(resolution.count(), 1);
    EXPECT_EQ(originalSize(), QSize(1280, 720));

    // A frame reaches the screen; once cleared, the next draw has none to
    // draw and the picture stays.
    OpenglWidget* widget = window.VideoWidget();
    window.PushDecodedData_slot(MakeUniformFrame(64, 36, 128, 128, 128));
    int r, g, b;
    ExpectedRgb(128, 128, 128, r, g, b);
    const auto grey = [&](const QColor& c) {
        return std::abs(c.red() - r) <= 3 && std::abs(c.green() - g) <= 3 && std::abs(c.blue() - b) <= 3;
    };
    // The picture is letterboxed into the widget: the middle of the part
    // of the widget on the screen shows it.
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect shown =
        QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()).intersected(screen->geometry());
    ASSERT_FALSE(shown.isEmpty());
    const QPoint seen = shown.center();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return grey(screen->grabWindow(0, seen.x(), seen.y(), 1, 1).toImage().pixelColor(0, 0)); },
        testsupport::kWaitLimitMs))
        << "draws " << widget->DrawCount();
    // A paint forced now draws the frame held; after the clear it draws
    // nothing and leaves the last picture.
    int draws = widget->DrawCount();
    widget->grabFramebuffer();
    EXPECT_GT(widget->DrawCount(), draws);
    window.UI_ReceiveEvent_slot(UI_EVENT_CLEAR_FRAME, param);
    draws = widget->DrawCount();
    const QImage kept = widget->grabFramebuffer();
    EXPECT_EQ(widget->DrawCount(), draws);
    EXPECT_TRUE(grey(kept.pixelColor(kept.rect().center())));
}
