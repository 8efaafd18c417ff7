#pragma once
// The X11 connection used to turn keycodes into scan codes. Every member
// runs under the object's mutex, so sessions on several threads may share it.
#include <cstdint>
#include <mutex>

struct xcb_connection_t;
struct xcb_screen_t;
struct _XCBKeySymbols;  // xcb_key_symbols_t
struct xcb_get_keyboard_mapping_reply_t;
struct xcb_randr_get_screen_resources_reply_t;

class Xcb {
public:
    Xcb();
    ~Xcb();
    Xcb(const Xcb&) = delete;
    Xcb& operator=(const Xcb&) = delete;

    // nullptr: the default display.
    void connect(const char* display);
    // True without a connection or when the connection reports an error.
    bool has_error();
    void disconnect();
    // keycode minus the display's minimum keycode; 0 without a usable
    // connection, without a keyboard mapping, or below the minimum keycode.
    int get_scancode(uint8_t keycode);

private:
    void DisconnectLocked();
    bool HasErrorLocked() const;

    std::mutex mutex_;
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_randr_get_screen_resources_reply_t* resources_ = nullptr;
    _XCBKeySymbols* keySymbols_ = nullptr;
    xcb_get_keyboard_mapping_reply_t* keyboardMapping_ = nullptr;
    uint8_t minKeycode_ = 0;
    uint8_t maxKeycode_ = 0;
};
