#include "core/Xcb.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QtGlobal>
#include <cstdlib>

Xcb::Xcb() = default;

Xcb::~Xcb() {
    std::lock_guard<std::mutex> lock(mutex_);
    DisconnectLocked();
}

void Xcb::connect(const char* display) {
    std::lock_guard<std::mutex> lock(mutex_);
    DisconnectLocked();
    int screenNumber = 0;
    connection_ = xcb_connect(display, &screenNumber);
    const int error = xcb_connection_has_error(connection_);
    if (error) {
        qCritical("Unable to connect to X server, error = %d", error);
        return;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    minKeycode_ = setup->min_keycode;
    maxKeycode_ = setup->max_keycode;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; it.rem && i < screenNumber; ++i)
        xcb_screen_next(&it);
    screen_ = it.rem ? it.data : nullptr;
    if (!screen_) {
        qCritical("Unable to get default screen");
        return;
    }
    keySymbols_ = xcb_key_symbols_alloc(connection_);
    xcb_randr_get_screen_resources_cookie_t cookie =
        xcb_randr_get_screen_resources(connection_, screen_->root);
    resources_ = xcb_randr_get_screen_resources_reply(connection_, cookie, nullptr);
    if (!resources_)
        qCritical("Unable to get default screen resources");
}

bool Xcb::HasErrorLocked() const {
    return !connection_ || xcb_connection_has_error(connection_) != 0;
}

bool Xcb::has_error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return HasErrorLocked();
}

void Xcb::disconnect() {
    std::lock_guard<std::mutex> lock(mutex_);
    DisconnectLocked();
}

void Xcb::DisconnectLocked() {
    if (keySymbols_)
        xcb_key_symbols_free(keySymbols_);
    keySymbols_ = nullptr;
    std::free(keyboardMapping_);
    keyboardMapping_ = nullptr;
    std::free(resources_);
    resources_ = nullptr;
    screen_ = nullptr;
    // xcb_connect never returns null; a failed connection is still freed here.
    if (connection_)
        xcb_disconnect(connection_);
    connection_ = nullptr;
}

int Xcb::get_scancode(uint8_t keycode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasErrorLocked())
        return 0;
    if (!keyboardMapping_) {
        // One request for the whole keycode range, kept for later calls.
        const uint8_t count = static_cast<uint8_t>(maxKeycode_ - minKeycode_ + 1);
        xcb_get_keyboard_mapping_cookie_t cookie =
            xcb_get_keyboard_mapping(connection_, minKeycode_, count);
        keyboardMapping_ = xcb_get_keyboard_mapping_reply(connection_, cookie, nullptr);
    }
    if (!keyboardMapping_)
        return 0;
    if (keycode < minKeycode_)
        return 0;
    return static_cast<int>(keycode) - static_cast<int>(minKeycode_);
}
