/*
 * Checks the scan code lookup of an X connection wrapper before connecting, after a failed
 * connect, while connected and after disconnecting. Without a usable connection the lookup must
 * give 0. The last test needs a running X server and is skipped without DISPLAY; it compares
 * against a keycode range read over a second connection.
 */
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "CoreTestSupport.h"
#include "core/Xcb.h"

namespace {

// The display's keycode range, asked independently of the class under test.
bool DisplayKeycodes(uint8_t& minKeycode, uint8_t& maxKeycode) {
    // xcb_connect returns an object even when it fails, so success is asked separately and the
    // disconnect below is needed in both cases.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool ok = !xcb_connection_has_error(c);
    if (ok) {
        minKeycode = xcb_get_setup(c)->min_keycode;
        maxKeycode = xcb_get_setup(c)->max_keycode;
    }
    xcb_disconnect(c);
    return ok;
}

}  // namespace

TEST(Xcb, WithoutConnectionEverythingIsZero) {
    Xcb xcb;
    EXPECT_TRUE(xcb.has_error());
    EXPECT_EQ(xcb.get_scancode(38), 0);
    xcb.disconnect();
    EXPECT_TRUE(xcb.has_error());
}

TEST(Xcb, UnreachableDisplayIsAnError) {
    Xcb xcb;
    xcb.connect(":4711");
    EXPECT_TRUE(xcb.has_error());
    EXPECT_EQ(xcb.get_scancode(38), 0);
}

TEST(Xcb, ScanCodeIsKeycodeMinusMinimumKeycode) {
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X server (DISPLAY)";
    uint8_t minKeycode = 0, maxKeycode = 0;
    ASSERT_TRUE(DisplayKeycodes(minKeycode, maxKeycode));
    Xcb xcb;
    xcb.connect(nullptr);
    ASSERT_FALSE(xcb.has_error());
    if (minKeycode == 8) {
        // 38 - 8 = 30, which is 0x1E.
        EXPECT_EQ(xcb.get_scancode(38), 0x1E);  // the "A" key
    }
    EXPECT_EQ(xcb.get_scancode(minKeycode), 0);
    EXPECT_EQ(xcb.get_scancode(maxKeycode), maxKeycode - minKeycode);
    // One below the range would give -1; the result stays at 0.
    EXPECT_EQ(xcb.get_scancode(static_cast<uint8_t>(minKeycode - 1)), 0);

    xcb.disconnect();
    EXPECT_TRUE(xcb.has_error());
    EXPECT_EQ(xcb.get_scancode(38), 0);

    // The object can connect again after a disconnect.
    xcb.connect(nullptr);
    EXPECT_FALSE(xcb.has_error());
    EXPECT_EQ(xcb.get_scancode(static_cast<uint8_t>(minKeycode + 30)), 30);
}
