#pragma once
// One connection: a connect request to one computer, the session it makes
// and the windows that show it. Everything the program knows about one
// connect lives here, from the request's cancel flag to the windows of its
// monitors, so a close or a sign-out ends it in one place.
//
// The session manager keeps the list of these and the one mutex that guards
// every controller's tables (the members below marked so); the manager takes
// it, the controller's members only read and write under it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ConnectionInfo.h"
#include "cloud/QxsListInfo.h"

class Session;
class VideoPresenter;

class SessionController {
public:
    using SessionPtr = std::shared_ptr<Session>;
    // A window's last release schedules its deletion on the window's thread.
    using WindowHandle = std::shared_ptr<VideoPresenter>;
    using DisplayMap = std::map<uint32_t, WindowHandle>;

    explicit SessionController(std::string connectId) : connectId_(std::move(connectId)) {}
    SessionController(const SessionController&) = delete;
    SessionController& operator=(const SessionController&) = delete;

    const std::string& ConnectId() const { return connectId_; }

    // ---- The connect request (guarded) ----
    // The request's thread runs or its window is still open: it stays
    // listed and answers whether it was cancelled.
    bool requestOpen = false;
    bool cancelled = false;
    bool finished = false;  // the request's thread returned
    bool closed = false;    // its window closed (or sign-out)
    // 1: an existing session was raised (or nothing to do); 2: a new window.
    int windowStep = 0;
    // The request's record: the window made for it reads it until it is
    // gone, and the session's tables know the request by its address.
    std::shared_ptr<QxsInstanceInfo> record;
    // Connect loops running for the request (StartSession).
    int loops = 0;
    // Records carried by queued error notices, kept until the notice ran.
    std::vector<std::shared_ptr<QxsInstanceInfo>> handedOver;

    // ---- The window waiting for its session (guarded) ----
    WindowHandle pendingWindow;
    const QxsInstanceInfo* pendingComputer = nullptr;

    // ---- The session (guarded) ----
    bool hasSession = false;
    const QxsInstanceInfo* key = nullptr;  // identity of the request's record
    QxsInstanceInfo computer;
    ConnectionInfo connection;
    SessionPtr session;

    // ---- Its windows (guarded) ----
    // Connecting: the one window the session was attached to, until the
    // session authenticated.
    SessionPtr connectingSession;
    WindowHandle connectingWindow;
    // Started: one window per shown monitor, by display id.
    bool started = false;
    SessionPtr startedSession;
    DisplayMap windows;
    // Windows that show a connect error after the session was let go; each
    // is released when it closes.
    std::vector<WindowHandle> errorWindows;

    bool IsConnecting() const { return connectingSession != nullptr; }
    // Nothing left: no request, session, window or record in flight.
    bool Empty() const {
        return !requestOpen && loops == 0 && !pendingWindow && !hasSession && !connectingSession &&
               !connectingWindow && !started && errorWindows.empty() && handedOver.empty();
    }

private:
    const std::string connectId_;
};
