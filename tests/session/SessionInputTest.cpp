// Input forwarding: Qt events of the session window become 12-byte input
// records; held keys are released on deactivation; typed text, the
// clipboard typed as key strokes, Ctrl-Alt-Del and navigation actions.
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "CommandsTestSupport.h"
#include "PrivateDisplay.h"
#include "common/ThreadCheck.h"
#include "session/Clipboard.h"
#include "core/Xcb.h"

using namespace cmdtest;
using namespace sessiontest;

namespace {

QMouseEvent Mouse(QEvent::Type type, Qt::MouseButton button) {
    return QMouseEvent(type, QPointF(1, 1), QPointF(1, 1), QPointF(1, 1), button, button,
                       Qt::NoModifier);
}

QWheelEvent Wheel(int x, int y) {
    return QWheelEvent(QPointF(1, 1), QPointF(1, 1), QPoint(), QPoint(x, y), Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false);
}

class InputForwarding : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        // The keycode fallback reads the keyboard map of the test's X server.
        xcb_ = GetXcb().lock();
    }
    SessionParts WithXcb() const {
        SessionParts parts;
        parts.xcb = xcb_;
        return parts;
    }
    std::shared_ptr<Xcb> xcb_;
};

}  // namespace

TEST_F(InputForwarding, EventsBecomeTheDocumentedRecords) {
    ASSERT_TRUE(xcb_) << "needs the X server of the test script";
    struct Row {
        const char* what;
        int os;
        std::function<void(Session&)> send;
        std::vector<Input> expected;
    };
    const uint32_t a = (30u << 16) + 1;
    const uint32_t rctl = ((0x11Du << 16) + 1) | 0x01000000u;
    const Row rows[] = {
        {"A pressed and released", 5,
         [](Session& s) {
             auto down = Key(QEvent::KeyPress, 0x61, 38);
             auto up = Key(QEvent::KeyRelease, 0x61, 38);
             s.OnInputEvent(&down, 0);
             s.OnInputEvent(&up, 0);
         },
         {{1, 0, a | 0x02000000u}, {2, 0, a | 0x02000000u}}},
        {"Begin is extended without a virtual key", 5,
         [](Session& s) {
             auto down = Key(QEvent::KeyPress, 0xFF58, 0);
             s.OnInputEvent(&down, 0);
         },
         {{1, 0xFF58, 0x01000001u}}},
        {"Right Control on OS type 3", 3,
         [](Session& s) {
             auto down = Key(QEvent::KeyPress, 0xFFE4, 105);
             s.OnInputEvent(&down, 0);
         },
         {{1, 163, 0}}},
        {"Right Control elsewhere", 5,
         [](Session& s) {
             auto down = Key(QEvent::KeyPress, 0xFFE4, 105);
             s.OnInputEvent(&down, 0);
         },
         {{1, 17, rctl}}},
        {"wheel steps", 5,
         [](Session& s) {
             auto up = Wheel(0, 120);
             auto down = Wheel(0, -120);
             auto left = Wheel(-120, 0);
             s.OnInputEvent(&up, 0);
             s.OnInputEvent(&down, 0);
             s.OnInputEvent(&left, 0);
         },
         {{11, 0xFFF10000u, 0}, {11, 0x000F0000u, 0}, {11, 0x0000FFF1u, 0}}},
        {"buttons carry the packed position", 5,
         [](Session& s) {
             const int pos = (200 << 16) | 100;
             for (auto b : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton, Qt::BackButton}) {
                 auto e = Mouse(QEvent::MouseButtonPress, b);
                 s.OnInputEvent(&e, pos);
             }
             auto r = Mouse(QEvent::MouseButtonRelease, Qt::LeftButton);
             s.OnInputEvent(&r, pos);
             auto m = Mouse(QEvent::MouseMove, Qt::NoButton);
             s.OnInputEvent(&m, pos);
         },
         {{5, 0, (200u << 16) | 100},
          {8, 0, (200u << 16) | 100},
          {14, 0, (200u << 16) | 100},
          {10, 0, (200u << 16) | 100},
          {6, 0, (200u << 16) | 100},
          {10, 0, (200u << 16) | 100}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ClearSent();
        auto s = Make(row.os, "dev-1", WithXcb());
        row.send(*s);
        EXPECT_EQ(Inputs(), row.expected);
    }
}

TEST_F(InputForwarding, EnterSendsTheDisplayCommandAndTheAgentSwitchesPasting) {
    auto s = Make();
    QEvent enter(QEvent::Enter);
    s->OnInputEvent(&enter, 3);
    auto cmds = Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(CmdText(cmds[0]), "26(3,0)");
    EXPECT_TRUE(Inputs().empty());

    const std::string on = Command(31, 5);
    const std::string off = Command(31, 0);
    sessionwire::CommandMsg msg;
    sessionwire::DecodeCommand(reinterpret_cast<const uint8_t*>(on.data()), on.size(), msg);
    s->pasteAsKeystrokes = false;
    s->HandlePasteAsKeystrokeMsg(&msg);
    EXPECT_TRUE(s->IsPasteAsKeystrokesAllowed());
    sessionwire::DecodeCommand(reinterpret_cast<const uint8_t*>(off.data()), off.size(), msg);
    s->HandlePasteAsKeystrokeMsg(&msg);
    EXPECT_FALSE(s->IsPasteAsKeystrokesAllowed());
    s->HandlePasteAsKeystrokeMsg(nullptr);
}

TEST_F(InputForwarding, KeyTablesFollowTheRemoteOsType) {
    auto other = Make(5);
    auto os3 = Make(3, "dev-3");
    struct Row {
        uint32_t keysym;
        uint32_t vk;      // other OS types
        uint32_t vkOs3;
        bool extended;
        bool extendedOs3;
    };
    const Row rows[] = {
        {0xFF67, 18, 18, true, true},          // Menu gives the Alt key's code
        {0xFFEC, 92, 92, false, false},        // Super_R is not extended
        {0xFFEB, 91, 91, true, true},          // Super_L is
        {0xFFB0, 96, 96, false, true},         // KP_0
        {0xFFB9, 105, 105, false, true},       // KP_9
        {0xFFAE, 110, 110, false, true},       // KP_Decimal
        {0xFFE1, 16, 160, false, false},       // Shift_L
        {0xFFE3, 17, 162, false, false},       // Control_L
        {0xFFE4, 17, 163, true, true},         // Control_R
        {0xFE03, 165, 165, true, true},        // ISO_Level3_Shift
        {0xFF8D, 13, 13, true, true},          // KP_Enter
        {0xFFFF, 46, 46, true, true},          // Delete
        {0xFFBE, 112, 112, false, false},      // F1
        {0xFFC9, 123, 123, false, false},      // F12
        {0xFF9D, 0xFF9D, 0xFF9D, false, false},  // KP_Begin unchanged
        {0xFF9F, 0xFF9F, 0xFF9F, false, false},  // KP_Delete unchanged
        {0x61, 0x61, 0x61, false, false},
        {0xFF7F, 144, 144, true, true},        // Num_Lock, end of the extended range
        {0xFF50, 36, 36, true, true},          // Home, its start
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.keysym);
        EXPECT_EQ(other->KeysymToVirtualKey(r.keysym), r.vk);
        EXPECT_EQ(os3->KeysymToVirtualKey(r.keysym), r.vkOs3);
        EXPECT_EQ(other->IsExtendedKey(r.keysym), r.extended);
        EXPECT_EQ(os3->IsExtendedKey(r.keysym), r.extendedOs3);
    }
}

TEST_F(InputForwarding, DeactivationReleasesEveryKeyStillHeldOnce) {
    ASSERT_TRUE(xcb_);
    auto s = Make(5, "dev-1", WithXcb());
    auto shift = Key(QEvent::KeyPress, 0xFFE1, 50);
    auto a = Key(QEvent::KeyPress, 0x61, 38);
    s->OnInputEvent(&shift, 0);
    s->OnInputEvent(&a, 0);
    Frames();  // the presses have left
    ClearSent();
    QEvent deactivate(QEvent::WindowDeactivate);
    s->OnInputEvent(&deactivate, 0);
    const auto released = Inputs();
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0], (Input{2, 0, ((30u << 16) + 1) | 0x02000000u}));   // A
    EXPECT_EQ(released[1], (Input{2, 0, ((0x2Au << 16) + 1) | 0x02000000u}));  // Shift_L
    ClearSent();
    s->OnInputEvent(&deactivate, 0);
    EXPECT_TRUE(Inputs().empty());

    // A key released by the user is not released again.
    s->OnInputEvent(&a, 0);
    auto up = Key(QEvent::KeyRelease, 0x61, 38);
    s->OnInputEvent(&up, 0);
    ClearSent();
    s->OnInputEvent(&deactivate, 0);
    EXPECT_TRUE(Inputs().empty());

    // Pressed as a capital with Shift, released as a small letter after
    // Shift went up: the same key, so nothing is left to release.
    auto upperA = Key(QEvent::KeyPress, 0x41, 38);
    auto shiftUp = Key(QEvent::KeyRelease, 0xFFE1, 50);
    for (QKeyEvent* e : {&shift, &upperA, &shiftUp, &up})
        s->OnInputEvent(e, 0);
    ClearSent();
    s->OnInputEvent(&deactivate, 0);
    EXPECT_TRUE(Inputs().empty());

    // A key held down repeats its press; it is still released once.
    s->OnInputEvent(&a, 0);
    s->OnInputEvent(&a, 0);
    ClearSent();
    s->OnInputEvent(&deactivate, 0);
    EXPECT_EQ(Inputs().size(), 1u);
}

// A release whose press the session never sent (Esc that closed a menu, a
// key let go after deactivation released it) reaches the remote computer
// as nothing: it never saw the key go down.
TEST_F(InputForwarding, AReleaseWithoutItsPressIsNotSent) {
    ASSERT_TRUE(xcb_);
    auto s = Make(5, "dev-1", WithXcb());
    auto escUp = Key(QEvent::KeyRelease, 0xFF1B, 9);
    s->OnInputEvent(&escUp, 0);
    EXPECT_TRUE(Inputs().empty());

    auto a = Key(QEvent::KeyPress, 0x61, 38);
    auto aUp = Key(QEvent::KeyRelease, 0x61, 38);
    s->OnInputEvent(&a, 0);
    QEvent deactivate(QEvent::WindowDeactivate);
    s->OnInputEvent(&deactivate, 0);
    s->OnInputEvent(&aUp, 0);
    const uint32_t data = ((30u << 16) + 1) | 0x02000000u;
    EXPECT_EQ(Inputs(), (std::vector<Input>{{1, 0, data}, {2, 0, data}}));
}

TEST_F(InputForwarding, KeysOutsideTheMapWithoutAnXServerGetScanCodeZero) {
    auto s = Make();  // no Xcb given
    auto a = Key(QEvent::KeyPress, 0x61, 38);
    s->OnInputEvent(&a, 0);
    EXPECT_EQ(Inputs(), (std::vector<Input>{{1, 0, 1u | 0x02000000u}}));
}

TEST_F(InputForwarding, TypedTextGoesByteByByteWithPausesAndStopsOnAFailedSend) {
    std::vector<std::chrono::nanoseconds> pauses;
    SessionParts parts;
    parts.timing.typingSleep = [&](std::chrono::nanoseconds d) { pauses.push_back(d); };
    auto s = Make(5, "dev-1", parts);
    EXPECT_TRUE(s->SendUserKey("\xC3\xA9"));
    EXPECT_EQ(Inputs(), (std::vector<Input>{{64, 0, 0xFFFFFFC3u}, {64, 0, 0xFFFFFFA9u}}));
    ASSERT_EQ(pauses.size(), 2u);
    EXPECT_EQ(pauses[0], std::chrono::nanoseconds(10000000));

    EXPECT_FALSE(s->SendUserKey(""));
    EXPECT_TRUE(WaitLog("Empty object pointer or data info."));

    ClearSent();
    client_->sendResult = 0;  // nothing written
    // Off the GUI thread the failed write is known at once and stops the
    // typing.
    std::thread typing([&] { EXPECT_FALSE(s->SendUserKey("abc")); });
    typing.join();
    EXPECT_TRUE(WaitLog("Send control message failed.."));
    EXPECT_EQ(client_->Sent().size(), 1u);  // stopped after the first

    // The typed bytes never reach the log.
    EXPECT_EQ(Log().find("0xc3"), std::string::npos);
    EXPECT_EQ(Log().find("Ate key press"), std::string::npos);
}

// The rows are typed from the X clipboard.
class ClipboardTyping : public InputForwarding {
protected:
    static void SetUpTestSuite() {
        testsupport::UsePrivateDisplayForTheClipboard(QCoreApplication::instance() != nullptr);
    }
};

TEST_F(ClipboardTyping, ClipboardTypedAsKeyStrokes) {
    auto board = GetClipboard().lock();
    ASSERT_TRUE(board);
    struct Row {
        std::string text;
        std::string typed;
    };
    const std::string ascii100(100, 'x');
    const std::string ascii79(79, 'y');
    const Row rows[] = {
        {"a\nb\nc", "a\r\nb\r\nc"},
        {ascii100, std::string(80, 'x')},
        // 79 bytes and a two-byte character: the character would be split.
        {ascii79 + "\xC3\xA9", ascii79},
        {"a\r\nb", "a\r\r\nb"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 10));
        ClearSent();
        std::atomic<int> pauses{0};
        std::atomic<int> pausesOnGui{0};
        SessionParts parts;
        parts.timing.typingSleep = [&](std::chrono::nanoseconds) {
            ++pauses;
            pausesOnGui += threadcheck::OnGuiThread() ? 1 : 0;
        };
        auto s = Make(5, "dev-1", parts);
        s->clipboard = board;
        board->SetText(row.text);
        EXPECT_TRUE(s->SendCBKeyStrokesToSessions());
        // Typed on a thread of its own: the pauses never hold the GUI. Each
        // character is sent before its pause; closing the session joins the
        // typing thread, so nothing more can come after it.
        ASSERT_TRUE(testsupport::WaitFor(
            [&] { return pauses.load() >= static_cast<int>(row.typed.size()); }));
        s.reset();
        EXPECT_EQ(pausesOnGui.load(), 0);
        std::string typed;
        for (const auto& in : Inputs()) {
            EXPECT_EQ(in[0], 64u);
            typed += static_cast<char>(in[2] & 0xFF);
        }
        EXPECT_EQ(typed, row.typed);
        EXPECT_EQ(pauses.load(), static_cast<int>(row.typed.size()));
    }
    // A paste while the last one is still being typed is refused, and the
    // first goes on whole.
    {
        ClearSent();
        std::mutex gateMutex;
        std::condition_variable gateChanged;
        bool open = false;
        bool waiting = false;
        int pausesDone = 0;
        SessionParts parts;
        parts.timing.typingSleep = [&](std::chrono::nanoseconds) {
            std::unique_lock<std::mutex> lock(gateMutex);
            waiting = true;
            gateChanged.notify_all();
            gateChanged.wait(lock, [&] { return open; });
            ++pausesDone;
            gateChanged.notify_all();
        };
        auto s = Make(5, "dev-1", parts);
        s->clipboard = board;
        board->SetText("abc");
        EXPECT_TRUE(s->SendCBKeyStrokesToSessions());
        {
            std::unique_lock<std::mutex> lock(gateMutex);
            ASSERT_TRUE(gateChanged.wait_for(lock, testsupport::kWaitLimit, [&] { return waiting; }));
        }
        EXPECT_FALSE(s->SendCBKeyStrokesToSessions());
        EXPECT_TRUE(WaitLog("A paste is still being typed."));
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            open = true;
        }
        gateChanged.notify_all();
        ASSERT_TRUE(testsupport::WaitFor([&] { return Inputs().size() >= 3u; }));
        // The typing thread pauses after each key: the gate it uses lives
        // in this block, so the block ends after its last pause.
        {
            std::unique_lock<std::mutex> lock(gateMutex);
            ASSERT_TRUE(gateChanged.wait_for(lock, testsupport::kWaitLimit, [&] { return pausesDone == 3; }));
        }
        s.reset();
        EXPECT_EQ(Inputs().size(), 3u);
    }
    auto lonely = Make();
    lonely->clipboard.reset();
    EXPECT_FALSE(lonely->SendCBKeyStrokesToSessions());
    EXPECT_TRUE(WaitLog("Failed to send CB info to session due to the empty CB object."));
}

TEST_F(InputForwarding, SpecialActionsNeedATransport) {
    auto s = Make();
    s->SendCAD();
    s->SendAndroidAction(3);
    EXPECT_EQ(Inputs(), (std::vector<Input>{{66, 0, 1}, {66, 2, 3}}));

    auto bare = TestSession::Make(MakeInfo(), window_.get());
    bare->SendCAD();
    bare->SendAndroidAction(3);
    EXPECT_TRUE(WaitLog("Send control message failed.."));
}
