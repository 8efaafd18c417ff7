#pragma once
// The three interfaces through which a session's statistics ticker, its
// video intake and its windows reach the session that owns them. Each is an
// abstract class without data.
#include <cstdint>

class QEvent;

// The Benchmark ticker's owner. Calls run on the ticker thread.
class IBenchmarkListener {
public:
    // Once per tick with the current time in ms (mod 2^32); the owner sends
    // its keep-alive ping carrying it. False ends the ticker for good.
    virtual bool OnSendPing(const uint32_t& nowMs) = 0;
    // After OnSendPing when the Benchmark probes; false (the probe could not
    // be sent) ends the ticker for good.
    virtual bool OnSendLatencyProbe(const uint32_t& sentMs) = 0;
    // Never called by the Benchmark.
    virtual bool IsReady() = 0;
    virtual ~IBenchmarkListener() = default;
};

// Told about every reassembled video packet, on the video intake thread.
class IVideoPlayerListener {
public:
    virtual void OnVideoFrame(const uint32_t& frameFlags) = 0;
    virtual void OnVideoPlayerEvent() = 0;
    virtual ~IVideoPlayerListener() = default;
};

// A session window hands the user's input to its session (GUI thread). The
// window keeps a plain pointer next to its weak session reference.
class IInputListener {
public:
    virtual void OnInputEvent(QEvent* event, int value) = 0;
    virtual uint32_t KeysymToVirtualKey(uint32_t keysym) = 0;
    virtual bool IsExtendedKey(uint32_t keysym) = 0;
    virtual ~IInputListener() = default;
};

// The in-session file-transfer window hears the agent's transfer-direction
// control (command 33) through this.
class SessionStatusListener {
public:
    virtual void OnSessionFileDirectionalControl(int mode) = 0;

protected:
    ~SessionStatusListener() = default;
};

// The notices a session asks its windows to show (the window's ShowUI).
enum SESSION_NOTIFY_UI_WPARAM : uint32_t {
    // The remote side offers to log in without a password: a non-zero value
    // shows the login notice, 0 hides it.
    SESSION_NOTIFY_UI_LOGIN_NOTICE = 2,
    // The remote side reports a status code; the banner shows its texts.
    SESSION_NOTIFY_UI_UAC_STATUS = 3,
};

// The lines of a session window's connecting page that the session sets
// through its host's RenderWindow_UpdateUI while it connects.
enum UI_Type : int {
    UI_TYPE_CONNECTING = 0,         // the main line
    UI_TYPE_CONNECTING_DETAIL = 1,  // the detail line (waiting for the remote user)
};
