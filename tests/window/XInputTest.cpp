// The session window's capture of keyboard and mouse input, with Qt's test
// events on an active window and a recording input listener.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>

#include "OffGui.h"
#include "TestSupport.h"
#include "Wait.h"
#include "WindowTestSupport.h"
#include "cloud/QxsListInfo.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/ClientDataServer.h"
#include "core/GlobalObjects.h"
#include "session/Session.h"
#include "session/SessionReaper.h"
#include "window/OpenglVideoPresenter.h"
#include "window/OpenglWidget.h"

using namespace windowtest;

namespace {

// Drives a session window with synthetic input and compares what its listener recorded with what
// was sent. SetUp() leaves the window active and the recording empty, but with no picture yet, so
// a test that expects forwarding calls FirstFrame() before sending anything. Most events are
// handed straight to the video widget or to the window, so their effect can be read at once. Real
// pointer input through the X server arrives later and has to be waited for. The tests share one
// listener and clear it between steps, because they check exact counts.
class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveDisplay())
            GTEST_SKIP() << "no DISPLAY";
        EnsureApplication();
        SetAppDir(dir_.path());
        ReleaseUserSettings();
        data_ = GetClientData().lock();
        // The same dev_uuid goes into the stored record, computer_ and the connection info.
        // MoveEventSavesThePosition later looks the record up by that id.
        ST_SERVERBASE computer(kServerKindOwn);
        computer.dev_uuid = "dev-input";
        data_->AddOrUpdateServer(computer);
        computer_.name = "Input PC";
        computer_.dev_uuid = "dev-input";
        ConnectionInfo info;
        info.server.dev_uuid = "dev-input";
        info.server.os = 5;
        session_ = WindowTestSession::Make(info);
        window_ = std::make_unique<OpenglVideoPresenter>(&computer_, nullptr, &mainWindow_);
        window_->AttachSession(session_, &listener_, info);
        // A value that the test of Enter events can recognise: it expects 3 back as the value of
        // the entry.
        window_->displayId = 3;
        window_->show();
        window_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), testsupport::kWaitLimitMs));
        Spin(150);
        // Showing and activating the window can itself produce events. They are dropped after the
        // pause, so that each test counts from zero.
        listener_.entries.clear();
    }
    void TearDown() override {
        // The window goes first because it was given pointers to the fixture's members, then the
        // fixture's own hold on the session, and only then is the reaper shut down. After a
        // skipped SetUp() both pointers are null, and reset() accepts that.
        window_.reset();
        session_.reset();
        testsupport::OffGui([] { SessionReaper::Shutdown(); });
    }

    QWidget* Surface() { return window_->VideoWidget(); }

    // Puts the window into the state in which input is forwarded, then empties the recording
    // again. An ASSERT that fails here returns from this helper only; the calling test goes on
    // with the failure recorded.
    void FirstFrame() {
        // The frame is small but has the shape of the stream announced below: 64:36 and 1920:1080
        // are both 16:9.
        window_->PushDecodedData_slot(MakeUniformFrame(64, 36, 128, 128, 128));
        ST_VIDEO_PARAM param;
        param.width = 1920;
        param.height = 1080;
        window_->SetVideoParam(param);
        window_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get(), testsupport::kWaitLimitMs));
        Spin(250);
        listener_.entries.clear();
    }

    std::vector<QEvent::Type> Types() {
        std::vector<QEvent::Type> t;
        for (const auto& e : listener_.entries)
            t.push_back(e.type);
        return t;
    }

    // An angle delta of 120 is one notch in Qt's units. The event is delivered before sendEvent()
    // returns, so the caller can check the listener right away.
    void SendWheel(QWidget* target, QPoint at) {
        QWheelEvent wheel(QPointF(at), QPointF(target->mapToGlobal(at)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &wheel);
    }

    testsupport::TempDir dir_;
    std::shared_ptr<ClientData> data_;
    QxsInstanceInfo computer_;
    RecordingMainWindow mainWindow_;
    RecordingInputListener listener_;
    std::shared_ptr<WindowTestSession> session_;
    std::unique_ptr<OpenglVideoPresenter> window_;
};

}  // namespace

// The window is already active here, so the missing picture is the only thing that differs from
// the tests in which input gets through.
TEST_F(InputTest, NothingIsForwardedBeforeTheFirstFrame) {
    QTest::mouseClick(Surface(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
    QTest::keyClick(Surface(), Qt::Key_A);
    SendWheel(Surface(), QPoint(40, 40));
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(Surface(), &enter);
    EXPECT_TRUE(listener_.entries.empty());
    // Deactivation is passed on even now: the session lets held keys go.
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(window_.get(), &deactivate);
    ASSERT_EQ(listener_.entries.size(), 1u);
    EXPECT_EQ(listener_.entries[0].type, QEvent::WindowDeactivate);
    EXPECT_EQ(listener_.entries[0].value, 0);
}

TEST_F(InputTest, EventsAreForwardedWithTheirValues) {
    FirstFrame();
    // The video area: the window's central widget.
    const int vw = window_->centralWidget()->width(), vh = window_->centralWidget()->height();
    ASSERT_GT(vw, 0);
    const QPoint at(vw / 2, vh / 2);
    int ex = at.x(), ey = at.y();
    // Changes ex and ey in place. The expectation uses the window's own mapping, so this test
    // covers the packing and forwarding of a point, not whether the mapping is right.
    window_->TransformMousePoint(ex, ey);
    // y goes into the upper 16 bits and x into the lower: x 960 and y 540 give 540 * 65536 + 960 =
    // 35390400. This holds for coordinates from 0 to 65535; a negative x would overwrite the y
    // half with ones.
    const int packed = static_cast<int>((static_cast<uint32_t>(ey) << 16) | static_cast<uint32_t>(ex));

    QTest::mousePress(Surface(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(Surface(), Qt::LeftButton, Qt::NoModifier, at);
    // Sent directly: a move of the real pointer arrives when the server
    // gets to it.
    QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(Surface()->mapToGlobal(at)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(Surface(), &move);
    SendWheel(Surface(), at);
    QTest::keyPress(Surface(), Qt::Key_A);
    QTest::keyRelease(Surface(), Qt::Key_A);
    const std::vector<QEvent::Type> want{QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseMove,
                                         QEvent::Wheel, QEvent::KeyPress, QEvent::KeyRelease};
    // The pointer's own enter and moves may come in between: keep the first
    // of each kind that was sent here.
    std::vector<RecordingInputListener::Entry> seen;
    // Other kinds are skipped and only neighbours of the same kind are merged: Move, Move, Wheel
    // becomes Move, Wheel, with the value of the first Move. A Move between Press and Release
    // stays an entry of its own and counts in the size check.
    for (const auto& e : listener_.entries) {
        if (std::find(want.begin(), want.end(), e.type) == want.end())
            continue;
        if (seen.empty() || seen.back().type != e.type)
            seen.push_back(e);
    }
    std::string got;
    for (const auto& e : seen)
        got += std::to_string(e.type) + " ";
    ASSERT_EQ(seen.size(), want.size()) << got;
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(seen[i].type, want[i]) << i;
    // The first four entries are the mouse and wheel events, which carry the packed point. The key
    // press at index 4 is checked by its key instead.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(seen[i].value, packed) << i;
    EXPECT_EQ(seen[4].key, Qt::Key_A);

    // Double click: one more press and release, at the clicked point.
    listener_.entries.clear();
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(at), QPointF(Surface()->mapToGlobal(at)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(Surface(), &dbl);
    // An exact count works here because the event loop does not run between the clear and this
    // check, so no event of the real pointer can slip in.
    ASSERT_EQ(listener_.entries.size(), 2u);
    EXPECT_EQ(listener_.entries[0].type, QEvent::MouseButtonPress);
    EXPECT_EQ(listener_.entries[0].value, packed);
    EXPECT_EQ(listener_.entries[1].type, QEvent::MouseButtonRelease);
    EXPECT_EQ(listener_.entries[1].value, packed);

    // Enter tells the display; deactivation 0.
    listener_.entries.clear();
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(Surface(), &enter);
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(window_.get(), &deactivate);
    ASSERT_EQ(listener_.entries.size(), 2u);
    EXPECT_EQ(listener_.entries[0].type, QEvent::Enter);
    EXPECT_EQ(listener_.entries[0].value, 3);
    EXPECT_EQ(listener_.entries[1].value, 0);
}

TEST_F(InputTest, WidgetsNeverSeeCapturedEvents) {
    // A click handler on the surface would see the events only if the
    // window let them through.
    struct Watch : QObject {
        int seen = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::KeyPress)
                ++seen;
            // Returning false lets the event travel on, so watching does not change the outcome.
            return false;
        }
    } watch;
    // Installed first, so it runs after the window's filter.
    Surface()->removeEventFilter(window_.get());
    Surface()->installEventFilter(&watch);
    // Qt calls the filter installed last first. Putting the window's filter back on top means that
    // watch counts an event only if the window declined to take it.
    Surface()->installEventFilter(window_.get());
    QTest::mouseClick(Surface(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    QTest::keyClick(Surface(), Qt::Key_B);
    // Before the first frame the events are not forwarded either, yet the window still keeps them
    // from the widget.
    EXPECT_EQ(watch.seen, 0);
    FirstFrame();
    QTest::mouseClick(Surface(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    EXPECT_EQ(watch.seen, 0);
    // Shows that the zero above comes from events being taken and forwarded, not from clicks that
    // never arrived.
    EXPECT_FALSE(listener_.entries.empty());
}

TEST_F(InputTest, InactiveWindowForwardsNothing) {
    FirstFrame();
    QWidget other;
    other.resize(100, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other, testsupport::kWaitLimitMs));
    Spin(100);
    listener_.entries.clear();
    // These calls address the surface directly, whichever window is active, so it is the window's
    // own check that has to hold them back.
    QTest::mouseClick(Surface(), Qt::LeftButton, Qt::NoModifier, QPoint(30, 30));
    QTest::keyClick(Surface(), Qt::Key_C);
    QTest::mouseMove(Surface(), QPoint(35, 35));
    // Moving the pointer may still bring an Enter, and losing activation a WindowDeactivate, so
    // these two are tolerated. An empty recording passes as well.
    for (const auto& e : listener_.entries)
        EXPECT_TRUE(e.type == QEvent::Enter || e.type == QEvent::WindowDeactivate) << e.type;
}

TEST_F(InputTest, KeyboardGrabFollowsFocus) {
    FirstFrame();
    QFocusEvent focusIn(QEvent::FocusIn);
    QApplication::sendEvent(Surface(), &focusIn);
    // The event went to the surface, but the grab belongs to the window.
    EXPECT_EQ(QWidget::keyboardGrabber(), window_.get());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(Surface(), &leave);
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(Surface(), &enter);
    // The pointer coming back does not restore the grab; it takes another FocusIn.
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    // Grabs again, so that the check after FocusOut has something to see released.
    QApplication::sendEvent(Surface(), &focusIn);
    QFocusEvent focusOut(QEvent::FocusOut);
    QApplication::sendEvent(Surface(), &focusOut);
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
}

TEST_F(InputTest, MoveEventSavesThePosition) {
    window_->move(210, 170);
    QMoveEvent move(QPoint(210, 170), QPoint(0, 0));
    // Sent by hand so that the handler has run before the record is read, without waiting for the
    // window manager.
    QApplication::sendEvent(window_.get(), &move);
    ClientDataServer record;
    ASSERT_TRUE(data_->GetServerInfo("dev-input", record));
    // Compared with the actual position, since a window manager may place the window elsewhere
    // than asked. The cast makes the comparison unsigned: an x of -8 is expected as 4294967288.
    EXPECT_EQ(record.view.window_position[0], static_cast<uint32_t>(window_->pos().x()));
    EXPECT_EQ(record.view.window_position[1], static_cast<uint32_t>(window_->pos().y()));
}

TEST_F(InputTest, MultiWindowMovesFollowTheSessionsActiveWindow) {
    FirstFrame();
    session_->SetMultiWindowMode(true);
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other, testsupport::kWaitLimitMs));
    Spin(100);
    for (bool active : {true, false}) {
        // Another window is active in both passes, which would block the move in ordinary mode.
        // Here the main window's answer alone decides, so forwarding has to follow this flag.
        mainWindow_.active = active;
        listener_.entries.clear();
        QMouseEvent move(QEvent::MouseMove, QPointF(40, 40), QPointF(Surface()->mapToGlobal(QPoint(40, 40))),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(Surface(), &move);
        const bool forwarded = !listener_.entries.empty() && listener_.entries.back().type == QEvent::MouseMove;
        EXPECT_EQ(forwarded, active);
    }
    // A lower bound, because other events may ask too.
    EXPECT_GE(mainWindow_.activeQueries.load(), 2);
}

// One notch of a real wheel, as the X server delivers it (button 4 pressed
// and released): Qt makes one wheel event of it, and it is passed on once;
// an event taken by the window but left ignored would go on to the window
// itself and be passed on twice.
TEST_F(InputTest, OneNotchOfTheWheelIsForwardedOnce) {
    FirstFrame();
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    // xcb_connect() returns an object even when it fails, so the error has to be asked for.
    ASSERT_EQ(xcb_connection_has_error(x), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const QPoint at = Surface()->mapToGlobal(QPoint(Surface()->width() / 2, Surface()->height() / 2));
    // The button events carry no position and act where the pointer is, so the pointer is moved
    // over the surface first. The protocol's coordinates are 16 bits wide, hence the casts.
    xcb_test_fake_input(x, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<int16_t>(at.x()),
                        static_cast<int16_t>(at.y()), 0);
    xcb_test_fake_input(x, XCB_BUTTON_PRESS, 4, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(x, XCB_BUTTON_RELEASE, 4, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // xcb only queues requests; without the flush the wait below could run out with nothing sent.
    xcb_flush(x);
    const auto wheels = [&] {
        // Only wheel entries count, since the pointer motion can add Enter and move entries.
        return std::count_if(listener_.entries.begin(), listener_.entries.end(),
                             [](const RecordingInputListener::Entry& e) { return e.type == QEvent::Wheel; });
    };
    // A second forward would come in the same delivery as the first.
    EXPECT_TRUE(QTest::qWaitFor([&] { return wheels() > 0; }, testsupport::kWaitLimitMs));
    EXPECT_EQ(wheels(), 1);
    xcb_disconnect(x);
}
