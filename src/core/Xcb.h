#pragma once
// The program's one object for talking to the local X server directly: the
// connection, the default screen and its RandR resources, and operations on
// keyboards, atoms, windows and properties, selections, synthetic input
// (XTEST), screen and cursor images, RandR monitors and modes, and
// extension versions. Every member runs under the object's mutex, so
// sessions on several threads may share it; the monitor list has a lock of
// its own, always taken before the object's mutex.
//
// Every operation but connect, disconnect and the destructor returns its
// empty value (0, false, null, "") without a usable connection. Replies
// handed out are the caller's to free().
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct _XCBKeySymbols;  // xcb_key_symbols_t

// One local monitor as get_monitor_list finds it.
struct LocalMonitorInfo {
    int32_t index = 0;
    std::string name;  // the EDID model, or the output name when it has none
    std::string output_name;
    std::string manufacturer;
    std::string model;
    bool primary = false;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t width_mm = 0;
    int32_t height_mm = 0;
    uint32_t output = 0;
    uint32_t current_mode = 0;
    uint32_t initial_mode = 0;
    uint32_t preferred_mode = 0;
    uint32_t previous_mode = 0;
    uint16_t rotation = 0;
};

class Xcb {
public:
    Xcb();
    ~Xcb();
    Xcb(const Xcb&) = delete;
    Xcb& operator=(const Xcb&) = delete;

    // ---- Connection, screen and server ----
    // nullptr: the default display.
    void connect(const char* display);
    // True without a connection or when the connection reports an error.
    bool has_error();
    void disconnect();
    xcb_connection_t* get_connection();
    xcb_screen_t* get_screen();
    uint32_t get_root_window();
    uint8_t get_root_depth();
    uint8_t get_bits_per_pixel(uint8_t depth);
    uint8_t get_root_bits_per_pixel();
    int depth_to_format_code(int bits);
    uint32_t get_maximum_request_length();
    bool has_big_requests();
    void flush();
    void sync();

    // ---- Keyboard ----
    const xcb_get_keyboard_mapping_reply_t* get_keyboard_mapping();
    uint8_t get_min_keycode();
    uint8_t get_max_keycode();
    uint8_t get_keysyms_per_keycode();
    // keycode minus the display's minimum keycode; 0 without a usable
    // connection, without a keyboard mapping, or below the minimum keycode.
    int get_scancode(uint8_t keycode);
    uint8_t scancode_to_keycode(uint32_t scanCode, uint32_t virtualKey, bool extended);
    uint32_t get_keysym(uint8_t keycode);
    uint32_t scancode_to_keysym(uint32_t scanCode, uint32_t virtualKey, bool extended);
    uint8_t get_keycode(uint32_t keysym, int* column = nullptr);

    // ---- Atoms, windows, properties, focus and selections ----
    std::string get_atom_name(uint32_t atom);
    xcb_intern_atom_reply_t* intern_atom(const std::string& name, bool create);
    uint32_t get_atom(const std::string& name, bool create);
    uint32_t get_input_focus();
    uint32_t create_window(const std::string& name, uint32_t valueMask, const uint32_t* values);
    bool destroy_window(uint32_t window);
    xcb_get_window_attributes_reply_t* get_window_attributes(uint32_t window);
    bool change_window_attributes(uint32_t window, uint32_t valueMask, const uint32_t* values);
    bool set_event_mask(uint32_t window, uint32_t mask);
    xcb_get_property_reply_t* get_property(uint32_t window, bool del, uint32_t property, uint32_t type,
                                           uint32_t offset, uint32_t length);
    void get_wm_class(uint32_t window, std::string& instance, std::string& wmClass);
    std::string get_window_name(uint32_t window);
    bool change_property(uint8_t mode, uint32_t window, uint32_t property, uint32_t type, uint8_t format,
                         uint32_t count, const void* data);
    bool delete_property(uint32_t window, uint32_t property);
    bool send_event(bool propagate, uint32_t destination, uint32_t eventMask, const char* event);
    uint32_t get_selection_owner(uint32_t selection);
    bool set_selection_owner(uint32_t owner, uint32_t selection, uint32_t time);

    // ---- Synthetic input (XTEST) ----
    // type 2 press, 3 release; flags bit 0 holds Shift around the key.
    bool fake_key(uint32_t root, uint8_t keycode, uint8_t type, uint32_t flags);
    bool fake_motion(int x, int y, bool relative);
    // type 4 press, 5 release.
    bool fake_button(uint8_t button, uint8_t type);
    void release_pressed_buttons();
    // Releases the keys that the synthetic keyboard left down, as xinput
    // reports them.
    void release_pressed_keys();

    // ---- Images and cursor ----
    xcb_get_image_reply_t* get_image(uint8_t format, int16_t x, int16_t y, uint16_t width, uint16_t height,
                                     uint32_t planeMask);
    // Needs query_shm_version first (which allocates the segment id).
    xcb_shm_get_image_reply_t* shm_get_image(uint32_t shmId, int16_t x, int16_t y, uint16_t width, uint16_t height,
                        uint32_t planeMask, uint8_t format);
    xcb_xfixes_get_cursor_image_reply_t* get_cursor_image();

    // ---- RandR monitors and modes ----
    xcb_randr_get_output_info_reply_t* get_output_info(uint32_t output);
    std::string get_output_name(xcb_randr_get_output_info_reply_t* info);
    uint32_t get_primary_output();
    xcb_randr_mode_info_t* get_mode_info(uint32_t mode);
    std::string get_mode_name(const xcb_randr_mode_info_t* mode);
    double get_refresh_rate(const xcb_randr_mode_info_t* mode);
    uint32_t get_preferred_mode(xcb_randr_get_output_info_reply_t* info);
    void get_monitor_edid(uint32_t output, LocalMonitorInfo& record);
    std::vector<LocalMonitorInfo> get_monitor_list();
    uint32_t find_monitor_mode(unsigned index, uint16_t width, uint16_t height, double refresh);
    bool set_monitor_mode(unsigned index, uint32_t mode);
    bool set_monitor_resolution(unsigned index, uint16_t width, uint16_t height, double refresh);
    bool set_framebuffer_size(uint32_t width, uint32_t height);
    // Runs xrandr with these arguments (no shell); false when it printed an
    // error.
    bool run_xrandr(const std::vector<std::string>& args);

    // ---- Extension versions ----
    bool query_xfixes_version(int* major = nullptr, int* minor = nullptr, int* firstError = nullptr,
                              int* firstEvent = nullptr);
    bool query_randr_version(int* major = nullptr, int* minor = nullptr, int* firstError = nullptr,
                             int* firstEvent = nullptr);
    bool query_shm_version(int* major = nullptr, int* minor = nullptr, int* firstError = nullptr,
                           int* firstEvent = nullptr);
    bool query_xtest_version(int* major = nullptr, int* minor = nullptr, int* firstError = nullptr,
                             int* firstEvent = nullptr);

private:
    void DisconnectLocked();
    bool HasErrorLocked() const;
    const xcb_get_keyboard_mapping_reply_t* KeyboardMappingLocked();
    _XCBKeySymbols* KeySymbolsLocked();
    uint8_t GetKeycodeLocked(uint32_t keysym, int* column);
    uint8_t ScancodeToKeycodeLocked(uint32_t scanCode, uint32_t virtualKey, bool extended);
    uint32_t GetKeysymLocked(uint8_t keycode);
    uint32_t GetAtomLocked(const std::string& name, bool create);
    bool CheckedLocked(xcb_void_cookie_t cookie);
    bool FakeKeyLocked(uint32_t root, uint8_t keycode, uint8_t type, uint32_t flags);
    xcb_get_property_reply_t* GetPropertyLocked(uint32_t window, bool del, uint32_t property, uint32_t type,
                                                uint32_t offset, uint32_t length);
    xcb_randr_get_output_info_reply_t* GetOutputInfoLocked(uint32_t output);
    xcb_randr_mode_info_t* GetModeInfoLocked(uint32_t mode);
    std::string GetModeNameLocked(const xcb_randr_mode_info_t* mode);
    uint32_t GetPreferredModeLocked(xcb_randr_get_output_info_reply_t* info);
    void GetMonitorEdidLocked(uint32_t output, LocalMonitorInfo& record);
    uint32_t GetPrimaryOutputLocked();
    bool QueryExtension(const char* which, int* major, int* minor, int* firstError, int* firstEvent);

    std::mutex mutex_;
    std::mutex monitorMutex_;  // taken before mutex_, never after it
    xcb_connection_t* connection_ = nullptr;
    int screenNumber_ = 0;
    xcb_screen_t* screen_ = nullptr;
    uint32_t root_ = 0;
    const xcb_setup_t* setup_ = nullptr;
    xcb_randr_get_screen_resources_reply_t* resources_ = nullptr;
    _XCBKeySymbols* keySymbols_ = nullptr;
    xcb_get_keyboard_mapping_reply_t* keyboardMapping_ = nullptr;
    uint8_t minKeycode_ = 0;
    uint8_t maxKeycode_ = 0;
    uint8_t shiftKeycode_ = 0;
    uint32_t shmSegment_ = 0;
    std::vector<LocalMonitorInfo> monitors_;  // under monitorMutex_
};
