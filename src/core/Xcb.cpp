/*
 * Wraps one X server connection for keyboard mapping, windows and properties, synthetic input,
 * screen capture and monitor control. connect() fills the cached setup, screen, key symbols and
 * RandR resources that later calls rely on; on a missing or failed connection, calls return an
 * empty, zero, null or false result. mutex_ guards the connection and is not recursive: methods
 * ending in Locked expect it to be held, and code holding it must not call a method that takes it.
 * monitorMutex_ guards the monitor list and, where both are held, is taken first. Mode changes
 * need get_monitor_list() beforehand, and shared-memory capture needs query_shm_version().
 */
#include "core/Xcb.h"

#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <QtGlobal>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Common/ExternalProgram.h"
#include "common/Logger.h"
#include "core/XcbReaders.h"

namespace {
// Keysym of the left Shift key, from which FakeKeyLocked finds the keycode to press.
constexpr uint32_t kShiftKeysym = 0xFFE1;
// These four values are the X core protocol's event codes, which XTEST also takes as the type of a
// fake event.
constexpr uint8_t kKeyPress = 2;
constexpr uint8_t kKeyRelease = 3;
constexpr uint8_t kButtonPress = 4;
constexpr uint8_t kButtonRelease = 5;
}  // namespace

Xcb::Xcb() = default;

// The monitor lock is released before mutex_ is taken. RandR resources are freed here because
// DisconnectLocked leaves them alone.
Xcb::~Xcb() {
    {
        std::lock_guard<std::mutex> lock(monitorMutex_);
        monitors_.clear();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    DisconnectLocked();
    std::free(resources_);
    resources_ = nullptr;
}

// ---------------------------------------------------------------------------
// Connection, screen and server

void Xcb::connect(const char* display) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated connect() first drops the old connection along with the key tables and screen
    // pointers derived from it.
    DisconnectLocked();
    // Receives the screen number named in the display string, for example 1 for ":0.1".
    int screenNumber = 0;
    connection_ = xcb_connect(display, &screenNumber);
    const int error = xcb_connection_has_error(connection_);
    // The failed connection object stays in connection_, so HasErrorLocked reports the error and
    // the next DisconnectLocked frees it.
    if (error) {
        qCritical("Unable to connect to X server, error = %d", error);
        return;
    }
    screenNumber_ = screenNumber;
    // The setup block belongs to the connection and must not be freed. screen_ points into it too,
    // so both pointers die with the connection.
    setup_ = xcb_get_setup(connection_);
    minKeycode_ = setup_->min_keycode;
    maxKeycode_ = setup_->max_keycode;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup_);
    // Steps to the chosen root: with screen number 1 the iterator advances once. If the server has
    // fewer screens, rem reaches 0 and screen_ becomes null.
    for (int i = 0; it.rem && i < screenNumber; ++i)
        xcb_screen_next(&it);
    screen_ = it.rem ? it.data : nullptr;
    if (!screen_) {
        qCritical("Unable to get default screen");
        return;
    }
    root_ = screen_->root;
    keySymbols_ = xcb_key_symbols_alloc(connection_);
    xcb_randr_get_screen_resources_cookie_t cookie = xcb_randr_get_screen_resources(connection_, root_);
    xcb_randr_get_screen_resources_reply_t* resources =
        xcb_randr_get_screen_resources_reply(connection_, cookie, nullptr);
    if (!resources) {
        qCritical("Unable to get default screen resources");
        return;
    }
    // The old reply is released only once its replacement has arrived. Output lists, mode tables
    // and mode names are read from this stored reply, so they describe the state at connect time.
    std::free(resources_);
    resources_ = resources;
}

// The xcb error state is permanent for a connection: once it is set, only a new connect() makes
// calls work again.
bool Xcb::HasErrorLocked() const { return !connection_ || xcb_connection_has_error(connection_) != 0; }

bool Xcb::has_error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return HasErrorLocked();
}

void Xcb::disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    DisconnectLocked();
}

// Each pointer is cleared after release, so calling this twice, or before any connect(), does
// nothing harmful. Cached values such as the Shift keycode are reset because another server may
// map keys differently.
void Xcb::DisconnectLocked() {
    // The symbol table refers to the connection and may still have a mapping request pending on
    // it, so it has to go before xcb_disconnect.
    if (keySymbols_)
        xcb_key_symbols_free(keySymbols_);
    keySymbols_ = nullptr;
    std::free(keyboardMapping_);
    keyboardMapping_ = nullptr;
    screen_ = nullptr;
    root_ = 0;
    setup_ = nullptr;
    shiftKeycode_ = 0;
    // xcb_connect never returns null; a failed connection is still freed here.
    if (connection_)
        xcb_disconnect(connection_);
    connection_ = nullptr;
}

// The pointer remains owned by this object and dangles after disconnect() or a new connect(). The
// lock is no longer held once the caller has it.
xcb_connection_t* Xcb::get_connection() {
    std::lock_guard<std::mutex> lock(mutex_);
    return HasErrorLocked() ? nullptr : connection_;
}

// Walks the roots again from the stored screen number instead of returning screen_. The result
// points into the connection's setup data, so the caller must not free it or keep it past a
// disconnect.
xcb_screen_t* Xcb::get_screen() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return nullptr;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; it.rem && i < screenNumber_; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        qCritical("Unable to get default screen");
        return nullptr;
    }
    return it.data;
}

uint32_t Xcb::get_root_window() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked() || !screen_)
        return 0;
    return screen_->root;
}

uint8_t Xcb::get_root_depth() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked() || !screen_)
        return 0;
    return screen_->root_depth;
}

namespace {
// Looks up the storage size the server uses for a depth, which can be larger than the depth
// itself: depth 24 is commonly stored in 32 bits per pixel. A depth the server does not list gives
// 0.
uint8_t BitsPerPixel(const xcb_setup_t* setup, uint8_t depth) {
    if (!setup)
        return 0;
    xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup);
    for (; it.rem; xcb_format_next(&it))
        if (it.data->depth == depth)
            return it.data->bits_per_pixel;
    return 0;
}
}  // namespace

uint8_t Xcb::get_bits_per_pixel(uint8_t depth) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    return BitsPerPixel(setup_, depth);
}

uint8_t Xcb::get_root_bits_per_pixel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked() || !screen_)
        return 0;
    // Uses the free helper because get_bits_per_pixel would try to lock mutex_ a second time.
    return BitsPerPixel(setup_, screen_->root_depth);
}

// Takes bits per pixel rather than depth: 32 gives 8, while 24 is not in the table and gives 0. 0
// also stands for a failed connection.
int Xcb::depth_to_format_code(int bits) {
    if (has_error())
        return 0;
    switch (bits) {
    case 8:
        return 1;
    case 16:
        return 2;
    case 32:
        return 8;
    default:
        return 0;
    }
}

// The length is counted in 4-byte units, so 65535 means 262140 bytes. The first call may wait for
// the server's answer about big requests.
uint32_t Xcb::get_maximum_request_length() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    return xcb_get_maximum_request_length(connection_);
}

bool Xcb::has_big_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked() || !setup_)
        return false;
    // The setup block holds the core protocol limit, while xcb reports the larger one when the
    // BIG-REQUESTS extension is in use. A greater value therefore shows that the extension is
    // active.
    return xcb_get_maximum_request_length(connection_) > setup_->maximum_request_length;
}

// Pushes buffered requests to the server without waiting for them to be handled; sync() is the
// call that waits.
void Xcb::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!HasErrorLocked())
        xcb_flush(connection_);
}

void Xcb::sync() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return;
    xcb_flush(connection_);
    // A round trip: every request sent before it has been handled.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

// ---------------------------------------------------------------------------
// Keyboard

const xcb_get_keyboard_mapping_reply_t* Xcb::KeyboardMappingLocked() {
    if (!keyboardMapping_) {
        // One request for the whole keycode range, kept for later calls.
        const uint8_t count = static_cast<uint8_t>(maxKeycode_ - minKeycode_ + 1);
        xcb_get_keyboard_mapping_cookie_t cookie = xcb_get_keyboard_mapping(connection_, minKeycode_, count);
        keyboardMapping_ = xcb_get_keyboard_mapping_reply(connection_, cookie, nullptr);
    }
    return keyboardMapping_;
}

// connect() normally allocates the table; this retries if that allocation failed. The table is
// kept until DisconnectLocked.
_XCBKeySymbols* Xcb::KeySymbolsLocked() {
    if (!keySymbols_) {
        keySymbols_ = xcb_key_symbols_alloc(connection_);
        if (!keySymbols_)
            qCritical("xcb_key_symbols_alloc() failed!");
    }
    return keySymbols_;
}

// Returns the cached reply itself, unlike the methods that hand over a fresh one. The caller must
// not free it or use it after a disconnect.
const xcb_get_keyboard_mapping_reply_t* Xcb::get_keyboard_mapping() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return nullptr;
    return KeyboardMappingLocked();
}

uint8_t Xcb::get_min_keycode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return HasErrorLocked() ? 0 : minKeycode_;
}

uint8_t Xcb::get_max_keycode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return HasErrorLocked() ? 0 : maxKeycode_;
}

// Number of keysym columns stored for each keycode in the mapping reply, needed to step through
// its flat keysym array.
uint8_t Xcb::get_keysyms_per_keycode() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    const xcb_get_keyboard_mapping_reply_t* mapping = KeyboardMappingLocked();
    return mapping ? mapping->keysyms_per_keycode : 0;
}

// Gives the keycode's distance from the lowest one: with a minimum of 8, keycode 38 gives 30. The
// result 0 is ambiguous, since it is both the lowest keycode's own value and the answer for
// failures and for keycodes below the range.
int Xcb::get_scancode(uint8_t keycode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    if (!KeyboardMappingLocked())
        return 0;
    if (keycode < minKeycode_)
        return 0;
    return static_cast<int>(keycode) - static_cast<int>(minKeycode_);
}

uint8_t Xcb::ScancodeToKeycodeLocked(uint32_t scanCode, uint32_t virtualKey, bool extended) {
    if (!KeyboardMappingLocked())
        return 0;
    // The reader's code is relative to the lowest keycode, so the minimum is added back: a code of
    // 30 with a minimum of 8 gives keycode 38. This is the opposite of the subtraction in
    // get_scancode.
    return static_cast<uint8_t>(xcbreaders::ScancodeToCode(scanCode, virtualKey, extended) + minKeycode_);
}

uint8_t Xcb::scancode_to_keycode(uint32_t scanCode, uint32_t virtualKey, bool extended) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    return ScancodeToKeycodeLocked(scanCode, virtualKey, extended);
}

uint32_t Xcb::GetKeysymLocked(uint8_t keycode) {
    _XCBKeySymbols* symbols = KeySymbolsLocked();
    if (!symbols)
        return 0;
    // Column 0 is the keysym without modifiers, so a letter key gives its lower-case symbol
    // whatever the state of Shift.
    return xcb_key_symbols_get_keysym(symbols, keycode, 0);
}

uint32_t Xcb::get_keysym(uint8_t keycode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    return GetKeysymLocked(keycode);
}

uint32_t Xcb::scancode_to_keysym(uint32_t scanCode, uint32_t virtualKey, bool extended) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    // Both steps run under one lock, so a reconnect cannot slip between them. If the mapping is
    // unavailable the keycode is 0, for which the symbol table has no symbol, and the result is 0.
    return GetKeysymLocked(ScancodeToKeycodeLocked(scanCode, virtualKey, extended));
}

uint8_t Xcb::GetKeycodeLocked(uint32_t keysym, int* column) {
    _XCBKeySymbols* symbols = KeySymbolsLocked();
    if (!symbols)
        return 0;
    // The library returns an allocated list that ends with XCB_NO_SYMBOL and has to be freed. When
    // several keys carry the keysym, the first one listed is used.
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
    if (!codes)
        return 0;
    const uint8_t keycode = codes[0] == XCB_NO_SYMBOL ? 0 : codes[0];
    std::free(codes);
    // Callers that need no column pass null. The column is written only when a match is found, so
    // callers should set it to a default beforehand.
    if (keycode && column) {
        for (int c = 0; c < minKeycode_; ++c) {
            if (xcb_key_symbols_get_keysym(symbols, keycode, c) == keysym) {
                *column = c;
                break;
            }
        }
    }
    return keycode;
}

uint8_t Xcb::get_keycode(uint32_t keysym, int* column) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    return GetKeycodeLocked(keysym, column);
}

// ---------------------------------------------------------------------------
// Atoms, windows, properties, focus and selections

bool Xcb::CheckedLocked(xcb_void_cookie_t cookie) {
    xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
    if (!error)
        return true;
    std::free(error);
    return false;
}

std::string Xcb::get_atom_name(uint32_t atom) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked() || atom == 0)
        return {};
    xcb_get_atom_name_reply_t* reply =
        xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr);
    if (!reply)
        return {};
    // The name in the reply carries no terminating zero, so its length has to be passed along.
    std::string name(xcb_get_atom_name_name(reply), static_cast<size_t>(xcb_get_atom_name_name_length(reply)));
    std::free(reply);
    return name;
}

// Hands over the raw reply, which the caller frees with std::free. With create false, an unknown
// name still gives a reply, whose atom is 0.
xcb_intern_atom_reply_t* Xcb::intern_atom(const std::string& name, bool create) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return nullptr;
    return xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, create ? 0 : 1, static_cast<uint16_t>(name.size()), name.data()), nullptr);
}

// 0 means either that the request failed or that the name is unknown and create was false. The two
// cases are not told apart.
uint32_t Xcb::GetAtomLocked(const std::string& name, bool create) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, create ? 0 : 1, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    if (!reply)
        return 0;
    const uint32_t atom = reply->atom;
    std::free(reply);
    return atom;
}

uint32_t Xcb::get_atom(const std::string& name, bool create) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    return GetAtomLocked(name, create);
}

// Besides window ids, the protocol allows focus 0 for none and 1 for the root under the pointer.
// Callers should not treat 1 as a real window, and 0 is also the failure result.
uint32_t Xcb::get_input_focus() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    xcb_generic_error_t* error = nullptr;
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), &error);
    if (!reply) {
        qCritical("xcb_get_input_focus_reply() failed with error = %d", error ? error->error_code : 0);
        std::free(error);
        return 0;
    }
    const uint32_t focus = reply->focus;
    std::free(reply);
    return focus;
}

// Makes a 1 by 1 window at the origin of the default screen and does not map it, so it stays
// invisible. values must hold one entry for each bit set in valueMask, in bit order.
uint32_t Xcb::create_window(const std::string& name, uint32_t valueMask, const uint32_t* values) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked() || !screen_)
        return 0;
    // The id is chosen on the client side, so it exists before the server has accepted the window.
    // It is returned only after the check below succeeds.
    const uint32_t window = xcb_generate_id(connection_);
    xcb_void_cookie_t cookie = xcb_create_window_checked(
        connection_, XCB_COPY_FROM_PARENT, window, screen_->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
        screen_->root_visual, valueMask, values);
    if (!CheckedLocked(cookie)) {
        qCritical("xcb_create_window_checked() failed");
        return 0;
    }
    // Sent unchecked, so a failure to set the title does not fail the call. The request stays
    // buffered until something flushes the connection.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(name.size()), name.data());
    return window;
}

// Window 0 is refused before any request is sent. The server also destroys all children of the
// window.
bool Xcb::destroy_window(uint32_t window) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked() || window == 0)
        return false;
    if (!CheckedLocked(xcb_destroy_window_checked(connection_, window))) {
        qCritical("xcb_destroy_window_checked() failed");
        return false;
    }
    return true;
}

// The reply belongs to the caller, who frees it with std::free. Null stands for window 0, a failed
// connection or a server error.
xcb_get_window_attributes_reply_t* Xcb::get_window_attributes(uint32_t window) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked() || window == 0)
        return nullptr;
    return xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
}

bool Xcb::change_window_attributes(uint32_t window, uint32_t valueMask, const uint32_t* values) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return false;
    if (!CheckedLocked(xcb_change_window_attributes_checked(connection_, window, valueMask, values))) {
        qCritical("xcb_change_window_attributes_checked() failed");
        return false;
    }
    return true;
}

bool Xcb::set_event_mask(uint32_t window, uint32_t mask) {
    // Takes no lock here because change_window_attributes locks mutex_ itself. The address of the
    // parameter is good enough, since the request is finished before that call returns. The mask
    // replaces this client's earlier selection on the window rather than adding to it.
    return change_window_attributes(window, XCB_CW_EVENT_MASK, &mask);
}

// offset and length count 4-byte units, not bytes. The caller frees the reply. A property that
// does not exist still gives a reply, with type 0 and no data; null means window 0 or an error.
// With del set, the server deletes the property only once it has been read to its end.
xcb_get_property_reply_t* Xcb::GetPropertyLocked(uint32_t window, bool del, uint32_t property, uint32_t type,
                                                 uint32_t offset, uint32_t length) {
    if (window == 0)
        return nullptr;
    return xcb_get_property_reply(
        connection_, xcb_get_property(connection_, del ? 1 : 0, window, property, type, offset, length), nullptr);
}

xcb_get_property_reply_t* Xcb::get_property(uint32_t window, bool del, uint32_t property, uint32_t type,
                                            uint32_t offset, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return nullptr;
    return GetPropertyLocked(window, del, property, type, offset, length);
}

void Xcb::get_wm_class(uint32_t window, std::string& instance, std::string& wmClass) {
    // Cleared before any check, so the caller sees empty strings rather than old contents on each
    // failure path.
    instance.clear();
    wmClass.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return;
    xcb_get_property_reply_t* reply =
        GetPropertyLocked(window, false, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, UINT32_MAX / 4);
    if (!reply)
        return;
    if (reply->type == XCB_ATOM_STRING && reply->format == 8) {
        const char* data = static_cast<const char*>(xcb_get_property_value(reply));
        const int length = xcb_get_property_value_length(reply);
        const void* nul = std::memchr(data, '\0', static_cast<size_t>(length));
        // The value holds two zero-terminated strings in a row. For "xterm\0XTerm\0" the length is
        // 12 and the first zero sits at 5, which is below 11, so the instance is "xterm". A lone
        // "xterm\0" has its zero at 5 of 6 bytes, fails the test and leaves both results empty.
        if (nul && static_cast<const char*>(nul) < data + length - 1) {
            const size_t first = static_cast<size_t>(static_cast<const char*>(nul) - data);
            instance.assign(data, first);
            const char* rest = data + first + 1;
            // What follows the first zero: 12 - 5 - 1 = 6 bytes in that example. strnlen stops at
            // the closing zero, or at the end of the data if there is none, and gives "XTerm".
            const size_t restLength = static_cast<size_t>(length) - first - 1;
            wmClass.assign(rest, strnlen(rest, restLength));
        }
    }
    std::free(reply);
}

// Prefers _NET_WM_NAME, which holds UTF-8 text, and turns to the older WM_NAME when that is absent
// or empty. The second read accepts only the STRING type, so a WM_NAME of another type gives an
// empty result.
std::string Xcb::get_window_name(uint32_t window) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return {};
    std::string name;
    const uint32_t netName = GetAtomLocked("_NET_WM_NAME", true);
    if (xcb_get_property_reply_t* reply =
            GetPropertyLocked(window, false, netName, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4)) {
        name.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
    }
    if (name.empty()) {
        if (xcb_get_property_reply_t* reply =
                GetPropertyLocked(window, false, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, UINT32_MAX / 4)) {
            name.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                        static_cast<size_t>(xcb_get_property_value_length(reply)));
            std::free(reply);
        }
    }
    return name;
}

// count is the number of items of format bits each, not bytes: format 32 with a count of 2 reads 8
// bytes from data. format must be 8, 16 or 32, and mode chooses between replacing, prepending and
// appending.
bool Xcb::change_property(uint8_t mode, uint32_t window, uint32_t property, uint32_t type, uint8_t format,
                          uint32_t count, const void* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return false;
    if (!CheckedLocked(
            xcb_change_property_checked(connection_, mode, window, property, type, format, count, data))) {
        qCritical("xcb_change_property_checked() failed");
        return false;
    }
    return true;
}

// Deleting a property the window does not have is no error for the server, so that also returns
// true.
bool Xcb::delete_property(uint32_t window, uint32_t property) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return false;
    if (!CheckedLocked(xcb_delete_property_checked(connection_, window, property))) {
        qCritical("xcb_delete_property_checked() failed");
        return false;
    }
    return true;
}

// event must point to a full 32-byte event, the fixed size xcb copies from it. With an eventMask
// of 0 the event goes to the client that created the destination window.
bool Xcb::send_event(bool propagate, uint32_t destination, uint32_t eventMask, const char* event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked() || !event)
        return false;
    if (!CheckedLocked(xcb_send_event_checked(connection_, propagate ? 1 : 0, destination, eventMask, event))) {
        qCritical("xcb_send_event_checked() failed");
        return false;
    }
    return true;
}

// 0 means that nobody owns the selection, or that the request failed.
uint32_t Xcb::get_selection_owner(uint32_t selection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection), nullptr);
    if (!reply)
        return 0;
    const uint32_t owner = reply->owner;
    std::free(reply);
    return owner;
}

// The server silently ignores a time that is older than the last ownership change or ahead of its
// own clock, and reports no error. True therefore means the request was valid; get_selection_owner
// tells who really owns it.
bool Xcb::set_selection_owner(uint32_t owner, uint32_t selection, uint32_t time) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return false;
    if (!CheckedLocked(xcb_set_selection_owner_checked(connection_, owner, selection, time))) {
        qCritical("xcb_set_selection_owner() failed");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Synthetic input

bool Xcb::FakeKeyLocked(uint32_t root, uint8_t keycode, uint8_t type, uint32_t flags) {
    if (type != kKeyPress && type != kKeyRelease)
        return false;
    // Bit 0 of flags asks for Shift around the key. The Shift keycode is looked up on first use
    // and kept until disconnect.
    const bool shift = (flags & 1u) != 0;
    if (shift && shiftKeycode_ == 0)
        shiftKeycode_ = GetKeycodeLocked(kShiftKeysym, nullptr);
    // Shift goes down before the key so that the key is seen as shifted. The release branch
    // reverses this, key first and then Shift. A caller that sets bit 0 for the press must set it
    // for the release too, or Shift stays down.
    if (type == kKeyPress) {
        if (shift)
            xcb_test_fake_input(connection_, kKeyPress, shiftKeycode_, 0, root, 0, 0, 0);
        xcb_test_fake_input(connection_, kKeyPress, keycode, 0, root, 0, 0, 0);
        xcb_flush(connection_);
        return true;
    }
    xcb_test_fake_input(connection_, kKeyRelease, keycode, 0, root, 0, 0, 0);
    bool ok = true;
    if (shift)
        ok = CheckedLocked(xcb_test_fake_input_checked(connection_, kKeyRelease, shiftKeycode_, 0, root, 0, 0, 0));
    xcb_flush(connection_);
    return ok;
}

bool Xcb::fake_key(uint32_t root, uint8_t keycode, uint8_t type, uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return false;
    return FakeKeyLocked(root, keycode, type, flags);
}

// Moves by an offset, or to a position on the first root window. Coordinates travel as 16-bit
// signed values, so they have to lie within -32768 to 32767.
bool Xcb::fake_motion(int x, int y, bool relative) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return false;
    uint32_t window = 0;
    if (!relative) {
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        window = it.rem ? it.data->root : 0;
    }
    // For motion, the detail field says whether the coordinates are relative (1) or absolute (0).
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, relative ? 1 : 0, 0, window, static_cast<int16_t>(x),
                        static_cast<int16_t>(y), 0);
    xcb_flush(connection_);
    return true;
}

// True means the event was sent, not that the server accepted it, since the request is unchecked.
bool Xcb::fake_button(uint8_t button, uint8_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return false;
    if (type != kButtonPress && type != kButtonRelease)
        return false;
    xcb_test_fake_input(connection_, type, button, 0, XCB_NONE, 0, 0, 0);
    xcb_flush(connection_);
    return true;
}

// Covers buttons 1 to 5, where 4 and 5 are by convention the scroll wheel. Each fake_button call
// takes mutex_ for itself, so none is held here.
void Xcb::release_pressed_buttons() {
    for (uint8_t button = 1; button <= 5; ++button)
        fake_button(button, kButtonRelease);
}

// Finds the keys held down on the XTEST keyboard by running xinput twice, first for the device id
// and then for its state, and releases each one. mutex_ is not held while the programs run, so
// other calls can go on meanwhile.
void Xcb::release_pressed_keys() {
    if (has_error())
        return;
    // xinput runs from an argument vector and its lines are picked out here:
    // no shell and no grep.
    qxcommon::ProgramOptions options;
    options.stderrMode = qxcommon::StderrMode::kMerge;
    const qxcommon::ProgramResult list = qxcommon::RunExternalProgram({"xinput"}, options);
    if (!list.started) {
        qCritical("Failed to query id of XTEST keyboard: %s", list.error.c_str());
        return;
    }
    const int id = xcbreaders::ParseXtestKeyboardId(list.output);
    if (id == 0)
        return;  // no synthetic keyboard: nothing of ours can be down
    const qxcommon::ProgramResult state =
        qxcommon::RunExternalProgram({"xinput", "--query-state", std::to_string(id)}, options);
    if (!state.started) {
        qCritical("Failed to query down keys: %s", state.error.c_str());
        return;
    }
    // Read once before the loop; both this call and fake_key take mutex_ for themselves.
    const uint32_t root = get_root_window();
    for (const xcbreaders::DownKey& key : xcbreaders::ParseDownKeys(state.output)) {
        // An entry whose number could not be read is logged, and the loop goes on with the
        // remaining keys. Keycode 0 is no real key, so it is not sent.
        if (!key.error.empty())
            qCritical("std::stoi(): %s", key.error.c_str());
        qInfo("Release keycode %d", key.keycode);
        // Flags are 0 so that no extra Shift release is added; a held Shift key is released
        // through its own entry in the list.
        if (key.keycode != 0)
            fake_key(root, static_cast<uint8_t>(key.keycode), kKeyRelease, 0);
    }
}

// ---------------------------------------------------------------------------
// Images and cursor

xcb_get_image_reply_t* Xcb::get_image(uint8_t format, int16_t x, int16_t y, uint16_t width, uint16_t height,
                                      uint32_t planeMask) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked() || !screen_)
        return nullptr;
    xcb_get_image_cookie_t cookie =
        xcb_get_image(connection_, format, screen_->root, x, y, width, height, planeMask);
    xcb_flush(connection_);
    return xcb_get_image_reply(connection_, cookie, nullptr);
}

// The pixels land in the shared memory segment from offset 0, and the reply only describes them.
// The caller provides a segment large enough for the area and frees the reply. It returns null
// until query_shm_version() has set shmSegment_.
xcb_shm_get_image_reply_t* Xcb::shm_get_image(uint32_t shmId, int16_t x, int16_t y, uint16_t width,
                                              uint16_t height, uint32_t planeMask, uint8_t format) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked() || !screen_ || shmSegment_ == 0)
        return nullptr;
    // Attached with read-only set to 0 because the server has to write the pixels. The request is
    // unchecked: if it fails, the image request that follows fails as well and its reply is null.
    xcb_shm_attach(connection_, shmSegment_, shmId, 0);
    xcb_shm_get_image_cookie_t cookie =
        xcb_shm_get_image(connection_, screen_->root, x, y, width, height, planeMask, format, shmSegment_, 0);
    xcb_flush(connection_);
    // Waiting for the reply matters before detaching: once it has arrived, the server has finished
    // writing to the segment.
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(connection_, cookie, nullptr);
    xcb_shm_detach(connection_, shmSegment_);
    xcb_flush(connection_);
    return reply;
}

// XFixes expects a client to exchange versions before its other requests, so
// query_xfixes_version() should come first. The caller frees the reply.
xcb_xfixes_get_cursor_image_reply_t* Xcb::get_cursor_image() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return nullptr;
    return xcb_xfixes_get_cursor_image_reply(connection_, xcb_xfixes_get_cursor_image(connection_), nullptr);
}

// ---------------------------------------------------------------------------
// RandR monitors and modes

xcb_randr_get_output_info_reply_t* Xcb::GetOutputInfoLocked(uint32_t output) {
    if (!resources_)
        return nullptr;
    return xcb_randr_get_output_info_reply(
        connection_, xcb_randr_get_output_info(connection_, output, resources_->config_timestamp), nullptr);
}

xcb_randr_get_output_info_reply_t* Xcb::get_output_info(uint32_t output) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return nullptr;
    return GetOutputInfoLocked(output);
}

// Reads only the given reply and does not free it. The name has no terminating zero, hence the
// explicit length.
std::string Xcb::get_output_name(xcb_randr_get_output_info_reply_t* info) {
    if (has_error() || !info)
        return {};
    return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info)),
                       static_cast<size_t>(xcb_randr_get_output_info_name_length(info)));
}

// 0 stands for a failed request and also for a server on which no output is marked primary.
uint32_t Xcb::GetPrimaryOutputLocked() {
    xcb_randr_get_output_primary_reply_t* reply =
        xcb_randr_get_output_primary_reply(connection_, xcb_randr_get_output_primary(connection_, root_), nullptr);
    if (!reply) {
        qWarning("Failed to get primary output!");
        return 0;
    }
    const uint32_t output = reply->output;
    std::free(reply);
    return output;
}

uint32_t Xcb::get_primary_output() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    return GetPrimaryOutputLocked();
}

// Returns an allocated copy rather than a pointer into resources_, so it outlives a reconnect. The
// caller frees it with std::free. Null means the mode is not in the stored list or memory ran out.
xcb_randr_mode_info_t* Xcb::GetModeInfoLocked(uint32_t mode) {
    if (!resources_)
        return nullptr;
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_modes(resources_);
    const int count = xcb_randr_get_screen_resources_modes_length(resources_);
    for (int i = 0; i < count; ++i) {
        if (modes[i].id == mode) {
            auto* copy = static_cast<xcb_randr_mode_info_t*>(std::malloc(sizeof(xcb_randr_mode_info_t)));
            if (copy)
                *copy = modes[i];
            return copy;
        }
    }
    return nullptr;
}

xcb_randr_mode_info_t* Xcb::get_mode_info(uint32_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return nullptr;
    return GetModeInfoLocked(mode);
}

// Only the id of the given mode is used; name lengths come from the stored table. With names of 9
// and 8 characters, such as "1920x1080" and "1280x720", the second starts at offset 9 and ends at
// 17.
std::string Xcb::GetModeNameLocked(const xcb_randr_mode_info_t* mode) {
    if (!resources_ || !mode) {
        qCritical("Failed to get mode's name");
        return {};
    }
    // The names block holds every mode's name back to back, in mode order.
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_modes(resources_);
    const int count = xcb_randr_get_screen_resources_modes_length(resources_);
    const char* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_names(resources_));
    const size_t namesLength = static_cast<size_t>(xcb_randr_get_screen_resources_names_length(resources_));
    size_t offset = 0;
    for (int i = 0; i < count; ++i) {
        if (modes[i].id == mode->id) {
            // Keeps a name that would run past the block from being read; the search then ends as
            // a failure.
            if (offset + modes[i].name_len > namesLength)
                break;
            return std::string(names + offset, modes[i].name_len);
        }
        offset += modes[i].name_len;
    }
    qCritical("Failed to get mode's name");
    return {};
}

std::string Xcb::get_mode_name(const xcb_randr_mode_info_t* mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return {};
    return GetModeNameLocked(mode);
}

// Needs no lock for the calculation, as it reads only the caller's mode. Without a mode or a
// working connection the rate is 0.
double Xcb::get_refresh_rate(const xcb_randr_mode_info_t* mode) {
    if (has_error() || !mode)
        return 0;
    return xcbreaders::RefreshRate(mode->dot_clock, mode->htotal, mode->vtotal, mode->mode_flags);
}

// Gathers the output's known modes and lets PreferredModeIndex pick one from their heights and the
// physical sizes of screen and output. ids and heights grow together, so the index it returns fits
// both.
uint32_t Xcb::GetPreferredModeLocked(xcb_randr_get_output_info_reply_t* info) {
    if (!info || !screen_)
        return 0;
    const xcb_randr_mode_t* modes = xcb_randr_get_output_info_modes(info);
    const int count = xcb_randr_get_output_info_modes_length(info);
    std::vector<uint32_t> ids;
    std::vector<uint16_t> heights;
    int preferred = 0;
    for (int i = 0; i < count; ++i) {
        xcb_randr_mode_info_t* mode = GetModeInfoLocked(modes[i]);
        if (!mode)
            continue;  // the resources do not list it
        // RandR lists an output's preferred modes first. Only those kept are counted: with
        // num_preferred 2 and the first mode unknown, preferred ends at 1, matching the shortened
        // lists.
        if (i < info->num_preferred)
            ++preferred;
        ids.push_back(modes[i]);
        heights.push_back(mode->height);
        std::free(mode);
    }
    const int best = xcbreaders::PreferredModeIndex(heights, preferred, screen_->height_in_pixels,
                                                    screen_->height_in_millimeters,
                                                    static_cast<int>(info->mm_height));
    // A negative index means no mode was chosen, which becomes mode 0.
    return best < 0 ? 0 : ids[static_cast<size_t>(best)];
}

uint32_t Xcb::get_preferred_mode(xcb_randr_get_output_info_reply_t* info) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    return GetPreferredModeLocked(info);
}

// Fills in manufacturer and model from the monitor's EDID data. On each failure path the record
// keeps what it had, and get_monitor_list then falls back to the output name if the model is
// empty.
void Xcb::GetMonitorEdidLocked(uint32_t output, LocalMonitorInfo& record) {
    const uint32_t atom = GetAtomLocked("EDID", false);
    xcb_randr_get_output_property_reply_t* reply = xcb_randr_get_output_property_reply(
        connection_, xcb_randr_get_output_property(connection_, output, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 100, 0, 0),
        nullptr);
    if (!reply) {
        qCritical("Failed to get EDID property for output %d", static_cast<int>(output));
        return;
    }
    const int length = xcb_randr_get_output_property_data_length(reply);
    if (length <= 0) {
        qCritical("Failed to get EDID data for output %d", static_cast<int>(output));
        std::free(reply);
        return;
    }
    xcbreaders::EdidNames names;
    // Starts from the model already recorded, so the old value survives if the decoder sets no
    // model.
    names.model = record.model;
    if (xcbreaders::DecodeEdid(xcb_randr_get_output_property_data(reply), static_cast<size_t>(length), names)) {
        record.manufacturer = names.manufacturer;
        record.model = names.model;
    }
    std::free(reply);
}

void Xcb::get_monitor_edid(uint32_t output, LocalMonitorInfo& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return;
    GetMonitorEdidLocked(output, record);
}

// Rebuilds monitors_ from the outputs known at connect time and returns a copy of it. The other
// monitor methods take positions in this list, so an index is good only until the next call. Both
// locks are held throughout, monitorMutex_ first.
std::vector<LocalMonitorInfo> Xcb::get_monitor_list() {
    std::lock_guard<std::mutex> monitorLock(monitorMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    monitors_.clear();
    if (HasErrorLocked() || !resources_)
        return {};
    const int outputCount = xcb_randr_get_screen_resources_outputs_length(resources_);
    if (outputCount <= 0) {
        qCritical("Failed to get screen outputs!");
        return {};
    }
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_outputs(resources_);
    const uint32_t primary = GetPrimaryOutputLocked();
    int index = -1;
    for (int i = 0; i < outputCount; ++i) {
        xcb_randr_get_output_info_reply_t* info = GetOutputInfoLocked(outputs[i]);
        if (!info)
            continue;
        // Outputs with nothing plugged in, or with no CRTC able to drive them, are left out.
        if (info->connection != XCB_RANDR_CONNECTION_CONNECTED || info->num_crtcs == 0) {
            std::free(info);
            continue;
        }
        xcb_randr_get_crtc_info_reply_t* crtc = xcb_randr_get_crtc_info_reply(
            connection_, xcb_randr_get_crtc_info(connection_, info->crtc, resources_->config_timestamp), nullptr);
        // A connected output that is switched off has no CRTC, so this request fails and the
        // output is left out as well.
        if (!crtc) {
            LOG_ERROR("no information for CRTC {}", info->crtc);
            std::free(info);
            continue;
        }
        LocalMonitorInfo m;
        // Counts listed monitors, not outputs: if the second of three outputs is unplugged, the
        // others get 0 and 1. The index therefore equals the position in monitors_.
        m.index = ++index;
        m.output_name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info)),
                             static_cast<size_t>(xcb_randr_get_output_info_name_length(info)));
        GetMonitorEdidLocked(outputs[i], m);
        m.name = m.model.empty() ? m.output_name : m.model;
        // When there is no primary output, primary is 0, which matches no real output id, so no
        // monitor is marked.
        m.primary = outputs[i] == primary;
        m.x = crtc->x;
        m.y = crtc->y;
        m.width = crtc->width;
        m.height = crtc->height;
        m.current_mode = crtc->mode;
        m.rotation = crtc->rotation;
        m.width_mm = static_cast<int32_t>(info->mm_width);
        m.height_mm = static_cast<int32_t>(info->mm_height);
        m.output = outputs[i];
        // Set on each rebuild, so it means the mode found at the latest listing. A previous_mode
        // stored earlier is lost at the same time.
        m.initial_mode = m.current_mode;
        m.preferred_mode = GetPreferredModeLocked(info);
        qInfo(" Monitor %d: %s %dx%d +%d+%d %dmm x %dmm %s Output: %s", m.index, m.name.c_str(), m.width, m.height,
              m.x, m.y, m.width_mm, m.height_mm, m.primary ? " *primary*" : "", m.output_name.c_str());
        monitors_.push_back(m);
        std::free(crtc);
        std::free(info);
    }
    return monitors_;
}

// Finds the output's mode with exactly this size and the refresh rate nearest to the one asked
// for. A refresh of 0 means any rate and takes the first mode of that size. 0 is returned when
// nothing fits.
uint32_t Xcb::find_monitor_mode(unsigned index, uint16_t width, uint16_t height, double refresh) {
    uint32_t output = 0;
    {
        std::lock_guard<std::mutex> monitorLock(monitorMutex_);
        if (index >= monitors_.size())
            return 0;
        // Only the output id is needed, so the monitor lock is dropped before mutex_ is taken.
        output = monitors_[index].output;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    xcb_randr_get_output_info_reply_t* info = GetOutputInfoLocked(output);
    if (!info) {
        qCritical("%s Failed to find output_info for monitor %d",
                  "xcb_randr_mode_t Xcb::find_monitor_mode(uint, uint16_t, uint16_t, double)", index);
        return 0;
    }
    const xcb_randr_mode_t* modes = xcb_randr_get_output_info_modes(info);
    const int count = xcb_randr_get_output_info_modes_length(info);
    uint32_t found = 0;
    double bestDistance = 0;
    for (int i = 0; i < count; ++i) {
        xcb_randr_mode_info_t* mode = GetModeInfoLocked(modes[i]);
        if (!mode)
            continue;
        if (mode->width == width && mode->height == height) {
            const double distance =
                std::abs(xcbreaders::RefreshRate(mode->dot_clock, mode->htotal, mode->vtotal, mode->mode_flags) -
                         refresh);
            if (found == 0) {
                found = modes[i];
                bestDistance = distance;
            } else if (refresh != 0 && distance < bestDistance) {
                found = modes[i];
                bestDistance = distance;
            }
        }
        std::free(mode);
    }
    std::free(info);
    return found;
}

// Looks up the names of output and mode under mutex_, then has xrandr do the switch. The inner
// block must end before run_xrandr, which takes mutex_ through has_error() and would otherwise
// deadlock.
bool Xcb::set_monitor_mode(unsigned index, uint32_t mode) {
    std::lock_guard<std::mutex> monitorLock(monitorMutex_);
    std::string outputName;
    std::string modeName;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (HasErrorLocked())
            return false;
        if (index >= monitors_.size()) {
            qCritical("monitor index (%d) out of range (monitor size = %ld)", index,
                      static_cast<long>(monitors_.size()));
            return false;
        }
        xcb_randr_mode_info_t* info = GetModeInfoLocked(mode);
        if (!info) {
            qCritical("%s Failed to find mode %d for monitor %d, mode = %d",
                      "bool Xcb::set_monitor_mode(uint, xcb_randr_mode_t)", mode, index, mode);
            return false;
        }
        modeName = GetModeNameLocked(info);
        std::free(info);
        // The reply itself is not used; it only confirms that the server still knows the output.
        xcb_randr_get_output_info_reply_t* output = GetOutputInfoLocked(monitors_[index].output);
        if (!output) {
            qCritical("%s Failed to find output_info for monitor %d",
                      "bool Xcb::set_monitor_mode(uint, xcb_randr_mode_t)", index);
            return false;
        }
        std::free(output);
        outputName = monitors_[index].output_name;
        // Recorded before xrandr runs, so it is set even if the switch then fails.
        monitors_[index].previous_mode = monitors_[index].current_mode;
    }
    // The monitor lock stays held while xrandr switches the mode.
    return run_xrandr({"--output", outputName, "--mode", modeName});
}

bool Xcb::set_monitor_resolution(unsigned index, uint16_t width, uint16_t height, double refresh) {
    {
        std::lock_guard<std::mutex> monitorLock(monitorMutex_);
        if (index >= monitors_.size())
            return false;
    }
    const uint32_t mode = find_monitor_mode(index, width, height, refresh);
    if (mode == 0)
        return false;
    return set_monitor_mode(index, mode);
}

// Passes the size to xrandr as, for example, "1920x1080". A zero in either direction is refused
// before anything runs.
bool Xcb::set_framebuffer_size(uint32_t width, uint32_t height) {
    if (has_error() || width == 0 || height == 0)
        return false;
    return run_xrandr({"--fb", std::to_string(width) + "x" + std::to_string(height)});
}

bool Xcb::run_xrandr(const std::vector<std::string>& args) {
    if (has_error())
        return false;
    // Logged as the command line it stands for; run from an argument vector,
    // so names from the X server (any client may create a mode of any name)
    // stay single arguments.
    std::string line = "xrandr";
    for (const std::string& a : args)
        line += " " + a;
    line += " 2>&1";
    qInfo("%s", line.c_str());
    std::vector<std::string> argv{"xrandr"};
    argv.insert(argv.end(), args.begin(), args.end());
    qxcommon::ProgramOptions options;
    options.stderrMode = qxcommon::StderrMode::kMerge;
    const qxcommon::ProgramResult result = qxcommon::RunExternalProgram(argv, options);
    if (!result.started) {
        qCritical("popen(xrandr) failed: %s", result.error.c_str());
        return false;
    }
    // Success is judged by what xrandr printed, with its error stream merged into the output. An
    // exit code is not looked at here.
    const std::string error = xcbreaders::XrandrErrorText(result.output);
    if (!error.empty()) {
        qCritical("%s", error.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Extension versions

bool Xcb::QueryExtension(const char* which, int* major, int* minor, int* firstError, int* firstEvent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return false;
    const std::string kind = which;
    // A name other than the first three falls through to XTEST, here and in the branches below.
    xcb_extension_t* id = kind == "xfixes" ? &xcb_xfixes_id
                          : kind == "randr" ? &xcb_randr_id
                          : kind == "shm"   ? &xcb_shm_id
                                            : &xcb_test_id;
    // This reply is cached and owned by the connection, so it must not be freed, unlike the
    // version replies below.
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection_, id);
    const bool present = data && data->present;
    if (firstError)
        *firstError = data ? data->first_error : 0;
    if (firstEvent)
        *firstEvent = data ? data->first_event : 0;
    // The version is asked for even when the extension is absent; its
    // failure is what the log shows then.
    xcb_generic_error_t* error = nullptr;
    int vMajor = 0;
    int vMinor = 0;
    bool replied = false;
    if (kind == "xfixes") {
        // The numbers sent are the highest version this client speaks; the server answers with the
        // version to be used.
        if (auto* r = xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 5, 0), &error)) {
            vMajor = static_cast<int>(r->major_version);
            vMinor = static_cast<int>(r->minor_version);
            replied = true;
            std::free(r);
        } else {
            qCritical("xcb_xfixes_query_version_reply() returns err = %d", error ? error->error_code : 0);
        }
    } else if (kind == "randr") {
        if (auto* r = xcb_randr_query_version_reply(connection_, xcb_randr_query_version(connection_, 1, 4), &error)) {
            vMajor = static_cast<int>(r->major_version);
            vMinor = static_cast<int>(r->minor_version);
            replied = true;
            std::free(r);
        } else {
            qCritical("xcb_randr_query_version_reply() returns err = %d", error ? error->error_code : 0);
        }
    } else if (kind == "shm") {
        if (auto* r = xcb_shm_query_version_reply(connection_, xcb_shm_query_version(connection_), &error)) {
            vMajor = r->major_version;
            vMinor = r->minor_version;
            replied = true;
            std::free(r);
        } else {
            qCritical("xcb_shm_query_version_reply() returns err = %d", error ? error->error_code : 0);
        }
        // Reserves the id under which shm_get_image attaches its segment; nothing is attached yet.
        // It is set even when the version request failed, so a nonzero id does not prove that
        // shared memory works.
        shmSegment_ = xcb_generate_id(connection_);
    } else {
        if (auto* r = xcb_test_get_version_reply(connection_, xcb_test_get_version(connection_, 2, 2), &error)) {
            vMajor = r->major_version;
            vMinor = r->minor_version;
            replied = true;
            std::free(r);
        } else {
            qCritical("xcb_test_get_version_reply() returns err = %d", error ? error->error_code : 0);
        }
    }
    // Only one branch ran, so there is at most one error to free; after a reply it is still null,
    // which free accepts.
    std::free(error);
    if (replied) {
        if (major)
            *major = vMajor;
        if (minor)
            *minor = vMinor;
    }
    return present;
}

bool Xcb::query_xfixes_version(int* major, int* minor, int* firstError, int* firstEvent) {
    return QueryExtension("xfixes", major, minor, firstError, firstEvent);
}
bool Xcb::query_randr_version(int* major, int* minor, int* firstError, int* firstEvent) {
    return QueryExtension("randr", major, minor, firstError, firstEvent);
}
bool Xcb::query_shm_version(int* major, int* minor, int* firstError, int* firstEvent) {
    return QueryExtension("shm", major, minor, firstError, firstEvent);
}
bool Xcb::query_xtest_version(int* major, int* minor, int* firstError, int* firstEvent) {
    return QueryExtension("xtest", major, minor, firstError, firstEvent);
}
