// The X11 access object against the test display: key codes, synthetic keys
// and their release through xinput, the monitor list, atoms, windows,
// properties, selections, images, extensions, and xrandr run without a
// shell.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QtGlobal>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Common/ExternalProgram.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"
#include "core/Xcb.h"

namespace {

// Qt's messages, which the object logs to.
std::mutex g_logMutex;
// Shared by Record and Logged, and touched only under g_logMutex. SetUp empties it, so a match in
// Logged comes from the running test and not from an earlier one.
std::vector<std::pair<QtMsgType, std::string>> g_log;
// Takes the place of the current Qt handler while a test runs, so messages are collected here
// instead of being passed on. Qt may call a handler from any thread, hence the lock.
void Record(QtMsgType type, const QMessageLogContext&, const QString& text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.emplace_back(type, text.toStdString());
}

// Compares the whole text, not a part of it, so a trailing newline in the logged message has to be
// in the expected string too.
bool Logged(QtMsgType type, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    for (const auto& e : g_log)
        if (e.first == type && e.second == text)
            return true;
    return false;
}

// The real xinput's view of one key of the XTEST keyboard.
std::string KeyState(int keycode) {
    qxcommon::ProgramOptions options;
    options.stderrMode = qxcommon::StderrMode::kMerge;
    // The absolute path keeps this on the real program even after UseFakes has changed PATH. The
    // device name contains spaces but is one element of the vector, so it needs no quoting.
    const auto r = qxcommon::RunExternalProgram({"/usr/bin/xinput", "--query-state", "Virtual core XTEST keyboard"},
                                                options);
    // For key code 38 this searches for "key[38]=". The brackets keep a short number such as 3
    // from matching inside 38.
    const std::string key = "key[" + std::to_string(keycode) + "]=";
    const size_t at = r.output.find(key);
    // "?" equals neither "up" nor "down", so a failed run or an absent key fails the caller's
    // expectation instead of passing as a state.
    if (at == std::string::npos)
        return "?";
    // The value runs to the end of its line. If no line end follows, end is npos, the computed
    // count is huge, and substr cuts it off at the end of the output.
    const size_t end = r.output.find_first_of("\r\n", at);
    return r.output.substr(at + key.size(), end - at - key.size());
}

// Gives each test its own connected Xcb, an empty log and a temporary directory. The message
// handler and the environment belong to the whole process, so TearDown has to put them back for
// the tests that follow.
class XcbAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!windowtest::HaveDisplay())
            GTEST_SKIP() << "no DISPLAY";
        {
            // The lock ends with this block, before anything below can log. Record takes the same
            // non-recursive mutex and would deadlock if it were still held.
            std::lock_guard<std::mutex> lock(g_logMutex);
            g_log.clear();
        }
        // Installed before connect, so that messages from connecting are recorded as well.
        previous_ = qInstallMessageHandler(Record);
        // getenv may return null, which std::string must not be built from. The value is copied
        // because a later setenv can invalidate the pointer.
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        xcb_.connect(nullptr);
        ASSERT_FALSE(xcb_.has_error());
    }
    void TearDown() override {
        qInstallMessageHandler(previous_);
        setenv("PATH", oldPath_.c_str(), 1);
        unsetenv("FAKE_ARGS_FILE");
        unsetenv("FAKE_OUTPUT");
    }
    // The stand-ins of tests/fakebin come first on PATH.
    void UseFakes() { setenv("PATH", (std::string(TEAMLINE_FAKEBIN) + ":" + oldPath_).c_str(), 1); }

    // Destroyed after TearDown has run, so anything logged during its destruction goes to the
    // restored handler and not to Record.
    Xcb xcb_;
    QtMessageHandler previous_ = nullptr;
    std::string oldPath_;
    testsupport::TempDir dir_;
};

}  // namespace

TEST_F(XcbAccessTest, ScanCodesToKeycodes) {
    ASSERT_EQ(xcb_.get_min_keycode(), 8);
    // The third argument selects a different key for the same code: 111 with true, 80 with false.
    // The latter is 0x48, or 72, plus the minimum key code 8.
    EXPECT_EQ(xcb_.scancode_to_keycode(0x48, 0, true), 111);
    EXPECT_EQ(xcb_.scancode_to_keycode(0x48, 0, false), 80);
    // Not every code follows the plain offset: 0x73 is 115, and adding 8 would give 123, not 97.
    EXPECT_EQ(xcb_.scancode_to_keycode(0x73, 0, false), 97);
    EXPECT_EQ(xcb_.scancode_to_keycode(0x10, 91, true), 133);
    EXPECT_EQ(xcb_.get_scancode(38), 30);
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int column = -1;
    EXPECT_EQ(xcb_.get_keycode(0x61, &column), 38);  // 'a'
    EXPECT_EQ(column, 0);
    EXPECT_EQ(xcb_.get_keysym(38), 0x61u);
    EXPECT_EQ(xcb_.scancode_to_keysym(0x1E, 0, false), 0x61u);  // scan code of A
}

TEST_F(XcbAccessTest, FakeKeysAreReleasedThroughXinput) {
    const uint32_t root = xcb_.get_root_window();
    // Type 2 is the X event code for a key press and 3 the one for a release. The result is read
    // back through xinput, so the test sees the server's state and not the object's own idea of
    // it.
    ASSERT_TRUE(xcb_.fake_key(root, 38, 2, 0));
    EXPECT_EQ(KeyState(38), "down");
    xcb_.release_pressed_keys();
    EXPECT_EQ(KeyState(38), "up");
    EXPECT_TRUE(Logged(QtInfoMsg, "Release keycode 38"));

    // With Shift: both down together, both up after the release.
    ASSERT_TRUE(xcb_.fake_key(root, 38, 2, 1));
    EXPECT_EQ(KeyState(38), "down");
    EXPECT_EQ(KeyState(50), "down");
    xcb_.release_pressed_keys();
    EXPECT_EQ(KeyState(38), "up");
    EXPECT_EQ(KeyState(50), "up");

    // 7 is neither a press nor a release, so the call is refused.
    EXPECT_FALSE(xcb_.fake_key(root, 38, 7, 0));
}

TEST_F(XcbAccessTest, KeyStateWithoutNumbersReleasesNothing) {
    const uint32_t root = xcb_.get_root_window();
    // Holds a real key down, so that a wrong release would show in the KeyState check below.
    ASSERT_TRUE(xcb_.fake_key(root, 39, 2, 0));
    UseFakes();
    // One canned text answers every run of the fake. Its id=5 leads to the state query for device
    // 5, and as the reply to that query it has the word "down" but no key number, which must not
    // be taken for a key.
    setenv("FAKE_OUTPUT", "Virtual core XTEST keyboard\tid=5\nButtonClass down\n", 1);
    const std::string args = dir_ / "args";
    setenv("FAKE_ARGS_FILE", args.c_str(), 1);
    xcb_.release_pressed_keys();
    EXPECT_EQ(testsupport::ReadFile(args), "--query-state\n5\n");
    setenv("PATH", oldPath_.c_str(), 1);
    EXPECT_EQ(KeyState(39), "down");
    // The key is still held on the shared display, so it is released by hand before other tests
    // run.
    xcb_.fake_key(root, 39, 3, 0);
    EXPECT_EQ(KeyState(39), "up");
}

TEST_F(XcbAccessTest, MonitorListOfTheVirtualScreen) {
    const auto monitors = xcb_.get_monitor_list();
    // Fatal, because monitors[0] is read next.
    ASSERT_EQ(monitors.size(), 1u);
    const LocalMonitorInfo& m = monitors[0];
    EXPECT_EQ(m.index, 0);
    EXPECT_EQ(m.output_name, "screen");
    EXPECT_EQ(m.name, "screen");  // no EDID: named after the output
    EXPECT_EQ(m.width, 1920);
    EXPECT_EQ(m.height, 1080);
    EXPECT_EQ(m.x, 0);
    EXPECT_EQ(m.y, 0);
    EXPECT_NE(m.current_mode, 0u);
    EXPECT_EQ(m.initial_mode, m.current_mode);

    // The current mode found again by size, with refresh 0 the first of it.
    EXPECT_NE(xcb_.find_monitor_mode(0, 1920, 1080, 0), 0u);
    // No mode has this size, and in the next call no monitor has index 5. Both give 0 rather than
    // a nearest match.
    EXPECT_EQ(xcb_.find_monitor_mode(0, 1234, 567, 0), 0u);
    EXPECT_EQ(xcb_.find_monitor_mode(5, 1920, 1080, 0), 0u);
    xcb_randr_mode_info_t* mode = xcb_.get_mode_info(m.current_mode);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->width, 1920);
    EXPECT_FALSE(xcb_.get_mode_name(mode).empty());
    // The caller owns the returned mode and frees it with free, so it must not be used after this.
    std::free(mode);
    // The mode is a valid one, so only the index can be the reason for the refusal.
    EXPECT_FALSE(xcb_.set_monitor_mode(3, m.current_mode));
    EXPECT_TRUE(Logged(QtCriticalMsg, "monitor index (3) out of range (monitor size = 1)"));
}

TEST_F(XcbAccessTest, AtomsWindowsPropertiesAndSelections) {
    // With true the atom is created if needed. With false it is only looked up, and an unknown
    // name gives 0.
    const uint32_t atom = xcb_.get_atom("TEAMLINE_TEST_ATOM", true);
    ASSERT_NE(atom, 0u);
    EXPECT_EQ(xcb_.get_atom_name(atom), "TEAMLINE_TEST_ATOM");
    EXPECT_EQ(xcb_.get_atom("TEAMLINE_NEVER_MADE_ATOM", false), 0u);
    EXPECT_EQ(xcb_.get_atom_name(0), "");

    const uint32_t window = xcb_.create_window("teamline probe", 0, nullptr);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(xcb_.get_window_name(window), "teamline probe");

    const char value[] = "payload";
    // Seven elements of 8 bits: the text without its terminating null, which is why the reply is
    // compared by length.
    EXPECT_TRUE(xcb_.change_property(XCB_PROP_MODE_REPLACE, window, atom, XCB_ATOM_STRING, 8, 7, value));
    xcb_get_property_reply_t* reply = xcb_.get_property(window, false, atom, XCB_ATOM_STRING, 0, 16);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                          static_cast<size_t>(xcb_get_property_value_length(reply))),
              "payload");
    std::free(reply);
    EXPECT_TRUE(xcb_.delete_property(window, atom));
    reply = xcb_.get_property(window, false, atom, XCB_ATOM_STRING, 0, 16);
    // Reading a deleted property still yields a reply, with length 0, that must be freed. A null
    // pointer is what window 0 gives at the end of this test.
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(xcb_get_property_value_length(reply), 0);
    std::free(reply);

    // WM_CLASS holds two null-terminated strings in a row. sizeof counts 11 bytes here: 4 + 1 for
    // the instance and 5 + 1 for the class, including the final null.
    const char wmClass[] = "inst\0Klass";
    EXPECT_TRUE(xcb_.change_property(XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                     sizeof(wmClass), wmClass));
    std::string instance, klass;
    xcb_.get_wm_class(window, instance, klass);
    EXPECT_EQ(instance, "inst");
    EXPECT_EQ(klass, "Klass");

    const uint32_t selection = xcb_.get_atom("TEAMLINE_TEST_SELECTION", true);
    EXPECT_TRUE(xcb_.set_selection_owner(window, selection, XCB_CURRENT_TIME));
    EXPECT_EQ(xcb_.get_selection_owner(selection), window);

    EXPECT_TRUE(xcb_.set_event_mask(window, XCB_EVENT_MASK_PROPERTY_CHANGE));
    // your_event_mask is the mask of the asking client, so it has to be read over the same
    // connection that set it.
    xcb_get_window_attributes_reply_t* attributes = xcb_.get_window_attributes(window);
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->your_event_mask, static_cast<uint32_t>(XCB_EVENT_MASK_PROPERTY_CHANGE));
    std::free(attributes);

    EXPECT_TRUE(xcb_.destroy_window(window));
    // The window is already gone, so the server reports an error, which the checked request turns
    // into false and a critical message.
    EXPECT_FALSE(xcb_.destroy_window(window));
    EXPECT_TRUE(Logged(QtCriticalMsg, "xcb_destroy_window_checked() failed"));
    EXPECT_FALSE(xcb_.destroy_window(0));
    EXPECT_EQ(xcb_.get_property(0, false, atom, XCB_ATOM_STRING, 0, 1), nullptr);
}

TEST_F(XcbAccessTest, ImagesExtensionsAndServer) {
    xcb_get_image_reply_t* image = xcb_.get_image(XCB_IMAGE_FORMAT_Z_PIXMAP, 0, 0, 4, 4, ~0u);
    ASSERT_NE(image, nullptr);
    // 4 by 4 pixels of 4 bytes each, 64 in all: the root depth is 24, but a pixel takes 32 bits.
    EXPECT_EQ(xcb_get_image_data_length(image), 4 * 4 * 4);
    std::free(image);

    int major = -1, minor = -1;
    EXPECT_TRUE(xcb_.query_xfixes_version(&major, &minor));
    EXPECT_GE(major, 5);
    EXPECT_TRUE(xcb_.query_randr_version(&major, &minor));
    EXPECT_EQ(major, 1);
    EXPECT_TRUE(xcb_.query_shm_version());
    EXPECT_TRUE(xcb_.query_xtest_version(&major, &minor));
    EXPECT_EQ(major, 2);

    xcb_xfixes_get_cursor_image_reply_t* cursor = xcb_.get_cursor_image();
    EXPECT_NE(cursor, nullptr);
    std::free(cursor);

    EXPECT_EQ(xcb_.get_root_depth(), 24);
    EXPECT_EQ(xcb_.get_root_bits_per_pixel(), 32);
    EXPECT_EQ(xcb_.depth_to_format_code(32), 8);
    EXPECT_EQ(xcb_.depth_to_format_code(24), 0);
    EXPECT_GT(xcb_.get_maximum_request_length(), 0u);
    EXPECT_NE(xcb_.get_input_focus(), 0u);
    EXPECT_TRUE(xcb_.fake_motion(10, 10, false));
    // 4 is the X event code for a button press. The button stays down until
    // release_pressed_buttons, and 9 is no button event and is refused.
    EXPECT_TRUE(xcb_.fake_button(1, 4));
    xcb_.release_pressed_buttons();
    EXPECT_FALSE(xcb_.fake_button(1, 9));
    xcb_.sync();
}

TEST_F(XcbAccessTest, XrandrRunsFromAnArgumentVector) {
    UseFakes();
    const std::string args = dir_ / "args";
    setenv("FAKE_ARGS_FILE", args.c_str(), 1);
    EXPECT_TRUE(xcb_.set_framebuffer_size(1920, 1080));
    // The fake writes one argument per line, which shows where each argument begins and ends.
    EXPECT_EQ(testsupport::ReadFile(args), "--fb\n1920x1080\n");
    EXPECT_TRUE(Logged(QtInfoMsg, "xrandr --fb 1920x1080 2>&1"));
    EXPECT_FALSE(xcb_.set_framebuffer_size(0, 1080));

    // Names from the X server stay single arguments; nothing runs them.
    const std::string marker = dir_ / "F";
    // If a shell ever expanded this name, the marker file would appear.
    const std::string evil = "$(touch " + marker + ")";
    EXPECT_TRUE(xcb_.run_xrandr({"--output", evil, "--mode", "a;b\"c"}));
    EXPECT_EQ(testsupport::ReadFile(args), "--output\n" + evil + "\n--mode\na;b\"c\n");
    EXPECT_FALSE(testsupport::FileExists(marker));

    // The error text in the output makes the run count as failed, and it is logged whole, newline
    // included.
    setenv("FAKE_OUTPUT", "xrandr: cannot find output \"VGA-9\"\n", 1);
    EXPECT_FALSE(xcb_.run_xrandr({"--output", "VGA-9", "--mode", "800x600"}));
    EXPECT_TRUE(Logged(QtCriticalMsg, "xrandr: cannot find output \"VGA-9\"\n"));
}

TEST_F(XcbAccessTest, RealXrandrSetsTheFramebuffer) {
    // No fakes here, so PATH leads to the installed xrandr. The size is the one the screen already
    // has, so the other tests keep their geometry.
    EXPECT_TRUE(xcb_.set_framebuffer_size(1920, 1080));
}

TEST(XcbWithoutDisplay, EveryOperationGivesItsEmptyValue) {
    // Never connected, and outside the fixture, so this runs without a display too.
    Xcb xcb;
    EXPECT_EQ(xcb.get_connection(), nullptr);
    EXPECT_EQ(xcb.get_screen(), nullptr);
    EXPECT_EQ(xcb.get_root_window(), 0u);
    EXPECT_EQ(xcb.get_root_bits_per_pixel(), 0);
    EXPECT_EQ(xcb.depth_to_format_code(32), 0);
    EXPECT_EQ(xcb.get_keyboard_mapping(), nullptr);
    EXPECT_EQ(xcb.scancode_to_keycode(0x48, 0, true), 0);
    EXPECT_EQ(xcb.get_keycode(0x61), 0);
    // PRIMARY is predefined in every X server, so 0 can only come from the absent connection.
    EXPECT_EQ(xcb.get_atom("PRIMARY", false), 0u);
    EXPECT_EQ(xcb.get_atom_name(1), "");
    EXPECT_EQ(xcb.create_window("x", 0, nullptr), 0u);
    EXPECT_FALSE(xcb.destroy_window(5));
    EXPECT_EQ(xcb.get_window_name(5), "");
    EXPECT_FALSE(xcb.fake_key(0, 38, 2, 0));
    EXPECT_FALSE(xcb.fake_motion(1, 1, false));
    EXPECT_EQ(xcb.get_image(2, 0, 0, 1, 1, ~0u), nullptr);
    EXPECT_EQ(xcb.get_cursor_image(), nullptr);
    EXPECT_TRUE(xcb.get_monitor_list().empty());
    EXPECT_EQ(xcb.find_monitor_mode(0, 1, 1, 0), 0u);
    EXPECT_FALSE(xcb.set_monitor_resolution(0, 1, 1, 0));
    EXPECT_FALSE(xcb.set_framebuffer_size(1920, 1080));
    EXPECT_FALSE(xcb.run_xrandr({"--fb", "1x1"}));
    EXPECT_FALSE(xcb.query_xtest_version());
    // These return nothing to check; the test passes if they come back without crashing.
    xcb.release_pressed_keys();
    xcb.release_pressed_buttons();
    xcb.flush();
    xcb.sync();
}
